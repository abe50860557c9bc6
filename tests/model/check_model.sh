#!/usr/bin/env bash
# Checks the lock model (rwlock.pml) with spin, one configuration at a time:
#   safety    every interleaving: assertions and invalid end states (pan);
#   liveness  no cycle under weak fairness in which a thread never finishes
#             (pan -l -f: a non-progress cycle, i.e. a deadlock or livelock);
#   reached   every branch the configuration must take was taken somewhere
#             in the search (the model prints "reached: NAME" once per
#             branch), so that a model that never gets there fails.
# The good configurations must pass all three. The known faults must fail,
# and are reported as expected failures. Two configurations run at a time.
#
# Usage: check_model.sh SPIN MODEL WORKDIR [CC]
#        check_model.sh SPIN MODEL WORKDIR CC NAME...   only the named ones
set -uo pipefail
spin=$1 model=$2 work=$3 cc=${4:-cc}
shift $(($# < 4 ? $# : 4))
only=("$@")

if ! command -v "$spin" >/dev/null 2>&1; then
  echo "spin is not installed: the lock model cannot be checked (apt-get install spin)"
  exit 1
fi
rm -rf "$work" && mkdir -p "$work" || exit 1
model=$(cd "$(dirname "$model")" && pwd)/$(basename "$model")
work=$(cd "$work" && pwd)

# name | expected | defines | branches that must be reached (';'-separated);
# the longest search first
configs=(
"group-full|pass|-DCONFIG_GROUP_FULL -DEXACT_SCAN|an upgrade gives up: every place of its group holds another lock;\
an upgrade waits beside another lock's waiting upgrade;an upgrade converts after waiting;\
an upgrade gives up: an upgrade of its lock waits already;an upgrade that gave up waits to claim;\
an upgrade that gave up waits for read holds to drain"
"upgrade|pass|-DCONFIG_UPGRADE|an upgrade converts at once;an upgrade converts after waiting;\
an upgrade waits for the other read holds;an upgrade gives up: a claim at its first look;\
an upgrade gives up: a claim while it waits;an upgrade gives up: an upgrade of its lock waits already;\
an upgrade waits beside another lock's waiting upgrade;\
an upgrade gives up: its scan finds no free place while places change;\
an upgrade that gave up waits to claim;an upgrade that gave up waits for read holds to drain;\
RWLockDowngrade;RWLockRelease drops a read hold;RWLockRelease drops the write hold;\
a reader waits for a writer's flag;a writer waits for another's flag;\
a writer waits for read holds to drain"
"mixed|pass|-DCONFIG_MIXED|an upgrade gives up: a claim at its first look;\
an upgrade gives up: a claim while it waits;an upgrade gives up: an upgrade of its lock waits already;\
an upgrade waits beside another lock's waiting upgrade;an upgrade converts after waiting;\
a multi-lock pass finds a lock claimed by another and goes on;\
a multi-lock pass keeps a claim whose read holds have not drained;\
a multi-lock acquisition yields between passes"
"kill|pass|-DCONFIG_KILL|RWLockKill finds the lock in use, frees the guard and yields;\
RWLockKill retires the lock;a reader waits at a retired lock's guard;\
a writer waits at a retired lock's guard;\
an upgrade converts at once;an upgrade gives up: a claim at its first look;RWLockDowngrade"
"multi|pass|-DCONFIG_MULTI|a multi-lock pass finds a lock claimed by another and goes on;\
a multi-lock pass keeps a claim whose read holds have not drained;\
a multi-lock acquisition yields between passes"
"one-cpu|pass|-DCONFIG_ONE_CPU|a reader is preempted while it holds its read hold;\
RWLockKill finds the lock in use, frees the guard and yields;RWLockKill retires the lock"
"try-one-cpu|pass|-DCONFIG_TRY_ONE_CPU|a try finds a hold in its way and yields after freeing the guard;\
a time slice ends while its thread holds the guard;a thread waits for a guard that a preempted thread holds"
"naive-upgrade|fail|-DCONFIG_UPGRADE -DFAULT_NAIVE|"
"upgrade-ignores-claim|fail|-DCONFIG_UPGRADE -DFAULT_NO_CLAIM|"
"upgrade-waits-unseen|fail|-DCONFIG_GROUP_FULL -DEXACT_SCAN -DFAULT_UNSEEN|"
"scan-fails-waits-unseen|fail|-DCONFIG_UPGRADE -DFAULT_UNSEEN|"
"give-up-claims-at-once|fail|-DCONFIG_UPGRADE -DFAULT_GIVE_UP_CLAIMS|"
"multi-lock-cycle|fail|-DCONFIG_MULTI -DFAULT_CYCLE|"
"kill-without-yield|fail|-DCONFIG_ONE_CPU -DFAULT_KILL_SPINS|"
"try-without-yield|fail|-DCONFIG_TRY_ONE_CPU -DFAULT_TRY_SPINS|"
)

# check NAME EXPECTED DEFINES REACHED: writes its verdict to NAME/verdict.
check() {
  local name=$1 expected=$2 defines=$3 reached=$4
  local dir="$work/$name"
  SECONDS=0
  mkdir -p "$dir" && cd "$dir" || return
  cp "$model" model.pml
  # shellcheck disable=SC2086
  if ! "$spin" $defines -a model.pml >spin.out 2>&1; then
    echo "FAIL: spin could not read the model: $(head -3 spin.out)" >verdict
    return
  fi
  "$cc" -O1 -w -DMEMLIM=1024 -o pan_safety pan.c &&
    "$cc" -O1 -w -DMEMLIM=1024 -DNP -DNFAIR=4 -o pan_liveness pan.c || {
    echo "FAIL: pan does not compile" >verdict
    return
  }
  local found="" detail=""
  ./pan_safety -m200000 >safety.out 2>&1
  if ! grep -q 'errors: 0$' safety.out; then
    found=safety detail=$(grep -m1 -E '^pan:[0-9]+:|^pan: ' safety.out)
  else
    ./pan_liveness -m200000 -l -f >liveness.out 2>&1
    if ! grep -q 'errors: 0$' liveness.out; then
      found=liveness detail=$(grep -m1 -E '^pan:[0-9]+:|^pan: ' liveness.out)
    fi
  fi
  local states
  states=$(grep -m1 -oE '[0-9.e+]+ states, stored' safety.out | cut -d' ' -f1)
  if [ "$expected" = fail ]; then
    if [ -n "$found" ]; then
      echo "expected failure ($found: ${detail#pan:1: }; ${SECONDS} s)" >verdict
    else
      echo "FAIL: a known fault passed every check" >verdict
    fi
    return
  fi
  if [ -n "$found" ]; then
    {
      echo "FAIL: $found: $detail; trail:"
      # shellcheck disable=SC2086
      "$spin" $defines -t -p -g model.pml 2>&1 | tail -40
    } >verdict
    return
  fi
  for out in safety.out liveness.out; do
    if grep -q 'search not completed\|max search depth too small\|out of memory' "$out"; then
      echo "FAIL: the search did not cover the whole state space ($out)" >verdict
      return
    fi
  done
  local missing=() branch
  IFS=';' read -ra branches <<<"$reached"
  for branch in "${branches[@]}"; do
    grep -qxF "reached: $branch" safety.out || missing+=("$branch")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    {
      echo "FAIL: ${#missing[@]} branch(es) never reached:"
      printf '    %s\n' "${missing[@]}"
    } >verdict
    return
  fi
  echo "ok ($states states; ${#branches[@]} branches reached; live under weak fairness; ${SECONDS} s)" >verdict
}

selected() {
  [ ${#only[@]} -eq 0 ] && return 0
  local n
  for n in "${only[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

running=0
for entry in "${configs[@]}"; do
  IFS='|' read -r name expected defines reached <<<"$entry"
  selected "$name" || continue
  (check "$name" "$expected" "$defines" "$reached") &
  running=$((running + 1))
  if [ "$running" -ge 2 ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for entry in "${configs[@]}"; do
  IFS='|' read -r name expected defines _ <<<"$entry"
  selected "$name" || continue
  verdict=$(cat "$work/$name/verdict" 2>/dev/null || echo "FAIL: no verdict")
  printf '%-24s %-52s %s\n' "$name" "[$defines]" "$(head -1 <<<"$verdict")"
  if [[ $verdict == FAIL* ]]; then
    failed=$((failed + 1))
    tail -n +2 <<<"$verdict"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "model check: $failed configuration(s) did not behave as expected"
  exit 1
fi
echo "model check: every configuration behaved as expected"
