#!/usr/bin/env bash
# Runs a command on a busy machine: pinned to the first CPUS processors the
# process may run on, as the program ALLOWED_CPUS (rwlock_allowed_cpus)
# names them, beside LOOPS CPU-bound busy loops on each of them (at the same
# priority), so that runnable threads outnumber processors as they do in a
# container with a CPU quota or on a build server.
#
# Usage: beside_busy_loops.sh ALLOWED_CPUS CPUS LOOPS COMMAND [ARGUMENT...]
# Exits with the command's status; with 0 and a note when fewer than CPUS
# processors are allowed (nothing to test); with 2 and a message when the
# arguments are wrong or ALLOWED_CPUS fails. Every busy loop ends with the
# script, and by itself after 15 minutes should the script be killed first.
set -uo pipefail
usage() {
  echo "beside_busy_loops: $*" >&2
  echo "usage: $0 ALLOWED_CPUS CPUS LOOPS COMMAND [ARGUMENT...]" >&2
  exit 2
}
[ $# -ge 4 ] || usage "too few arguments"
allowed_cpus=$1 cpus=$2 loops=$3
shift 3
[ -x "$allowed_cpus" ] || usage "'$allowed_cpus' is not a program (rwlock_allowed_cpus)"
[[ "$cpus" =~ ^[1-9][0-9]*$ ]] || usage "CPUS '$cpus' is not a positive number"
[[ "$loops" =~ ^[0-9]+$ ]] || usage "LOOPS '$loops' is not a number"

allowed=$("$allowed_cpus") || usage "$allowed_cpus failed"
read -r -a allowed <<<"$allowed"
if [ "${#allowed[@]}" -lt "$cpus" ]; then
  echo "beside_busy_loops: fewer than $cpus CPUs allowed (${#allowed[@]}): nothing to test"
  exit 0
fi
chosen=("${allowed[@]:0:$cpus}")
list=$(IFS=,; echo "${chosen[*]}")

pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
for cpu in "${chosen[@]}"; do
  for ((i = 0; i < loops; ++i)); do
    timeout --signal=KILL 900 taskset -c "$cpu" sh -c 'while :; do :; done' &
    pids+=($!)
  done
done

echo "beside_busy_loops: CPUs $list, $loops busy loops on each: $*"
SECONDS=0
taskset -c "$list" "$@"
status=$?
echo "beside_busy_loops: status $status after $SECONDS s"
exit "$status"
