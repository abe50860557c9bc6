#!/usr/bin/env bash
# End-to-end runs of rwlock_stress in a temporary directory, judged by the
# exit status, the console and the log checker.
# Usage: stress_run_test.sh CASE STRESS LOGCHECK [ALLOWED_CPUS]
#   whole   a whole run over an existing, larger logfile.txt (truncated)
#   pinned  a whole run pinned to one processor of those it may use, the
#           first that the program ALLOWED_CPUS (rwlock_allowed_cpus) names
#   full    the log on a full disk: the run must not report success
#   nolog   the log cannot be created: a message, a failure, nothing started
set -uo pipefail
case_name=$1 stress=$2 logcheck=$3 allowed_cpus=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }
run() { timeout 300 "$@" >console.txt 2>stderr.txt; }

expect_sound_run() {
  local status=$1
  [ "$status" -eq 0 ] || { cat stderr.txt >&2; fail "exit status $status, expected 0"; }
  "$logcheck" logfile.txt console.txt || fail "the log checker rejected the run"
  [ "$(head -c 33 console.txt)" = "Starting to write to logfile.txt" ] || fail "console's first line"
  printf 'killed3\r\n*****Killed global RWLocks*********\r\n' >expected_end.txt
  tail -c "$(stat -c %s expected_end.txt)" console.txt | cmp -s - expected_end.txt ||
    fail "console's last two lines"
}

case "$case_name" in
  whole)
    head -c 8000000 /dev/zero | tr '\0' 'x' >logfile.txt  # larger than any run's log
    run "$stress"; status=$?
    expect_sound_run "$status"
    size=$(stat -c %s logfile.txt)
    [ "$size" -lt 8000000 ] || fail "logfile.txt was not truncated ($size bytes)"
    ;;
  pinned)
    command -v taskset >/dev/null || fail "taskset is missing"
    # The first CPU of the set this script may run on, never one outside it.
    [ -n "$allowed_cpus" ] || fail "no program to ask for the allowed CPUs"
    allowed=$("$allowed_cpus") || fail "$allowed_cpus failed"
    cpu=${allowed%% *}
    [[ "$cpu" =~ ^[0-9]+$ ]] || fail "no CPU in the allowed list '$allowed'"
    run taskset -c "$cpu" "$stress"; status=$?
    expect_sound_run "$status"
    ;;
  full)
    [ -w /dev/full ] || fail "/dev/full is not available"
    ln -s /dev/full logfile.txt
    run "$stress"; status=$?
    [ "$status" -eq 255 ] || fail "exit status $status, expected 255 (-1) for a log that could not be written"
    grep -q '^Ended thread 49$' console.txt || fail "the run did not complete"
    ;;
  nolog)
    mkdir logfile.txt  # a directory where the file should be
    run "$stress"; status=$?
    [ "$status" -ne 0 ] || fail "exit status 0 although the log could not be created"
    grep -q 'cannot create logfile.txt' stderr.txt || fail "no message naming the file: $(cat stderr.txt)"
    [ ! -s console.txt ] || fail "the run went on without a log: $(head -c 200 console.txt)"
    ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
