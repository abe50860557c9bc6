#!/usr/bin/env bash
# Soaks the lock library with rwlock_torture: run after run, cycling through
# a list of configurations with a new seed each time, until the runs together
# have made at least SOAK_TARGET operations (default 10^8). Stops at the
# first run that does not end clean and keeps its output. Ends with one
# summary line.
#
# Usage: scripts/soak.sh [PATH/TO/rwlock_torture]
#   Without a path it builds rwlock_torture with the CMake preset release
#   (build/release/) first.
# Settings (environment):
#   SOAK_TARGET   operations to reach in all (default 100000000)
#   SOAK_SECONDS  seconds per run (default 20)
#   SOAK_CONFIGS  runs as CPUS:THREADS[:LOCKS], cycled in order
#                 (default "1:8 2:4 2:30:3 4:4 4:16:64 1:30:16"); entries
#                 that need more CPUs than the process may use are skipped
#   SOAK_SEED     seed of the first run, the next run's is one more
#                 (default: from the clock)
#   SOAK_LOG      directory for each run's output (default build/soak-logs)
# On a shared machine run it under nice, with CPU counts that leave room.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${SOAK_TARGET:-100000000}
seconds=${SOAK_SECONDS:-20}
configs=(${SOAK_CONFIGS:-1:8 2:4 2:30:3 4:4 4:16:64 1:30:16})
seed=${SOAK_SEED:-$(date +%s)}
logs=${SOAK_LOG:-$root/build/soak-logs}

if [ $# -ge 1 ]; then
  tool=$1
else
  tree=$root/build/release  # the preset's binaryDir
  mkdir -p "$root/build"
  (cd "$root" && cmake --preset release) >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 2; }
  cmake --build "$tree" --target rwlock_torture -j "$(nproc)" >/dev/null || exit 2
  tool=$tree/torture/rwlock_torture
fi
[ -x "$tool" ] || { echo "soak: no rwlock_torture at $tool" >&2; exit 2; }

available=$(nproc)
usable=()
for config in "${configs[@]}"; do
  IFS=: read -r cpus threads locks <<<"$config"
  if [ "$cpus" -le "$available" ]; then usable+=("$config"); else echo "soak: skipping $config ($available CPUs)"; fi
done
[ ${#usable[@]} -ne 0 ] || { echo "soak: no configuration fits $available CPUs" >&2; exit 2; }

mkdir -p "$logs"
echo "soak: target $target operations, $seconds s per run, first seed $seed, logs in $logs"
runs=0 total=0 violations=0 least= most=0 elapsed=0 status=0
while [ "$total" -lt "$target" ]; do
  config=${usable[$((runs % ${#usable[@]}))]}
  IFS=: read -r cpus threads locks <<<"$config"
  locks=${locks:-8}
  log=$logs/run-$runs-seed-$seed.txt
  "$tool" --cpus "$cpus" --threads "$threads" --locks "$locks" --seed "$seed" \
    --seconds "$seconds" >"$log" 2>&1
  status=$?
  summary=$(grep -E '^operations [0-9]+, violations [0-9]+, per thread least [0-9]+ most [0-9]+, [0-9.]+ s$' "$log")
  if [ "$status" -ne 0 ] || [ -z "$summary" ]; then
    echo "soak: run $runs (--cpus $cpus --threads $threads --locks $locks --seed $seed) FAILED with status $status; output in $log:"
    head -n 60 "$log"
    [ "$status" -ne 0 ] || status=1
    break
  fi
  read -r ops v few many secs < <(sed -E 's/^operations ([0-9]+), violations ([0-9]+), per thread least ([0-9]+) most ([0-9]+), ([0-9.]+) s$/\1 \2 \3 \4 \5/' <<<"$summary")
  echo "run $runs: --cpus $cpus --threads $threads --locks $locks --seed $seed: $summary"
  runs=$((runs + 1))
  total=$((total + ops))
  violations=$((violations + v))
  if [ -z "$least" ] || [ "$few" -lt "$least" ]; then least=$few; fi
  if [ "$many" -gt "$most" ]; then most=$many; fi
  elapsed=$(awk -v a="$elapsed" -v b="$secs" 'BEGIN { printf "%.2f", a + b }')
  seed=$((seed + 1))
done

echo "soak: $runs runs, operations $total, violations $violations, per thread least ${least:-0} most $most, ${elapsed} s"
exit "$status"
