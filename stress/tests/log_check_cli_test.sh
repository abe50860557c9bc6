#!/usr/bin/env bash
# rwlock_logcheck on files that are no log of a run: each case must end, on
# its own and soon, with its exit status and a message naming the file and
# line, never a crash, a hang or a read of the whole of a huge file.
# Usage: log_check_cli_test.sh LOGCHECK
set -uo pipefail
logcheck=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
# check NAME STATUS MESSAGE CMD...: runs CMD with stderr in err.txt and wants
# the exit status and MESSAGE (a fixed string) at the start of stderr.
check() {
  local name=$1 want_status=$2 want_message=$3
  shift 3
  timeout 60 "$@" >out.txt 2>err.txt
  local status=$?
  if [ "$status" -ne "$want_status" ] || [ "$(head -c ${#want_message} err.txt)" != "$want_message" ]; then
    echo "FAIL ($name): exit status $status (want $want_status), stderr: $(head -c 300 err.txt)"
    failures=$((failures + 1))
  else
    echo "ok ($name): $(head -c 120 err.txt)"
  fi
}

ready='*****Global RWLocks are ready******'
creating='======= creating thread ======='

: >empty.log
printf '%s\r\n%s' "$ready" '======= creat' >cut_in_line.log
printf '%s\r\n%s\r\n%s\r\n%s\r\n' "$ready" "$creating" "$creating" "$creating" >cut_after_line.log
printf 'Read\0Start 0\r\n' >nul.log
printf '\xff\xfe\r\n' >invalid.log
printf '%s\r\n\x80%s\r\n' "$ready" "$creating" >invalid_second_line.log
printf '%s\r\n%s\r\n' "$ready" "$creating" | tr '\n' '\r' >no_line_feed.log
head -c 5000 /dev/zero | tr '\0' 'A' >long_line.log && printf '\r\n' >>long_line.log
head -c 100000000 /dev/zero | tr '\0' 'A' >huge_line.log  # 100 MB, one line
truncate -s 100M huge_nul.log                              # 100 MB of NUL bytes
mkdir directory.log

check empty 1 "empty.log:1: the log is empty" "$logcheck" empty.log
check cut_in_line 1 "cut_in_line.log:2: the log ends inside line '======= creat'" \
  "$logcheck" cut_in_line.log
check cut_after_line 1 "cut_after_line.log:5: the log ends after 3 of 50 creating lines" \
  "$logcheck" cut_after_line.log
check nul 1 "nul.log:1: binary data: byte '\\x00' at column 5 of 'Read\\x00Start 0\\r'" \
  "$logcheck" nul.log
check invalid 1 "invalid.log:1: binary data: byte '\\xff' at column 1" "$logcheck" invalid.log
check invalid_second_line 1 "invalid_second_line.log:2: binary data: byte '\\x80' at column 1" \
  "$logcheck" invalid_second_line.log
check no_line_feed 1 "no_line_feed.log:1: the log ends inside line" "$logcheck" no_line_feed.log
check long_line 1 "long_line.log:1: line longer than 4096 bytes, beginning 'AAAA" \
  "$logcheck" long_line.log
check huge_line 1 "huge_line.log:1: line longer than 4096 bytes, beginning 'AAAA" \
  "$logcheck" huge_line.log
check huge_nul 1 "huge_nul.log:1: binary data: byte '\\x00' at column 1" "$logcheck" huge_nul.log
check endless_nul 1 "/dev/zero:1: binary data: byte '\\x00' at column 1" "$logcheck" /dev/zero
check endless_line 1 "/dev/stdin:1: line longer than 4096 bytes, beginning 'yyyy" \
  bash -c 'yes | tr -d "\n" | "$1" /dev/stdin' _ "$logcheck"
check directory 2 "rwlock_logcheck: cannot read 'directory.log'" "$logcheck" directory.log
check missing 2 "rwlock_logcheck: cannot open 'missing.log'" "$logcheck" missing.log
check missing_console 2 "rwlock_logcheck: cannot open 'missing.txt'" \
  "$logcheck" empty.log missing.txt
check no_arguments 2 "usage: rwlock_logcheck" "$logcheck"
check three_arguments 2 "usage: rwlock_logcheck" "$logcheck" empty.log empty.log empty.log

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
