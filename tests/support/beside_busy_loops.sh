#!/usr/bin/env bash
# Runs a command on a busy machine: pinned to the first CPUS processors the
# process may run on, beside LOOPS CPU-bound busy loops on each of them (at
# the same priority), so that runnable threads outnumber processors as they
# do in a container with a CPU quota or on a build server.
#
# Usage: beside_busy_loops.sh CPUS LOOPS COMMAND [ARGUMENT...]
# Exits with the command's status; with 0 and a note when fewer than CPUS
# processors are allowed (nothing to test). Every busy loop ends with the
# script, and by itself after 15 minutes should the script be killed first.
set -uo pipefail
cpus=$1
loops=$2
shift 2

allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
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
