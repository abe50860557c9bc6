#!/usr/bin/env bash
# Builds and runs the benchmark suite and writes bench/results/REPORT.md,
# its plots (bench/results/*.png) and results.json, and the headline block
# of README.md and docs/benchmarks.md (see docs/benchmarks.md); then runs
# rwlock_busy_waits, the waits on a busy machine, which writes
# bench/results/BUSY.md and busy_waits.json, and rwlock_profile_cost, the
# profile build's cost, which writes bench/results/PROFILE_COST.md
# (bench/profile_cost.py). Nothing else in the tree is
# written but the build directory, build/bench/ (the CMake preset bench).
#
#   scripts/bench.sh                 install what is missing, build, run, report
#   scripts/bench.sh --report-only   redraw the report from the last run's JSON
#                                    (the busy-machine waits are not run)
#   scripts/bench.sh --headline      rewrite only the headline blocks, from the
#                                    committed bench/results/results.json
#
# Environment:
#   BENCH_REPS       passes over the suite, each one process that runs every
#                    benchmark once, the lock types of a row back to back in
#                    an order that turns from pass to pass (8)
#   BENCH_SEED       the seed that shuffles the rows of each pass (the clock)
#   RWLOCK_BENCH_MS  milliseconds measured per threaded run (100, after a
#                    warm-up of half that; twice as long for oversubscribed runs)
#   BENCH_FILTER     a Google Benchmark filter, to run a subset (all)
#   RWLOCK_BUSY_ROUNDS    rwlock_busy_waits: the most rounds per lock type in
#                         a row (20)
#   RWLOCK_BUSY_BUDGET_S  rwlock_busy_waits: the run's time budget in seconds,
#                         shared by its rows; 0 runs every row's rounds (180)
#
# Missing packages (Debian's: libtbb-dev, libck-dev, libabsl-dev,
# pkg-config, gnuplot-nox, libbenchmark-dev, cmake, ninja-build, g++,
# python3, binutils) are installed with apt-get as
# root; otherwise it stops with the line that installs them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"  # the preset's binaryDir
results="$root/bench/results"
json="$build/results.json"
reps="${BENCH_REPS:-8}"
min_time=0.1  # seconds per single-thread benchmark
report_only=0
[[ "${1:-}" == "--report-only" ]] && report_only=1
if [[ "${1:-}" == "--headline" ]]; then
  python3 "$root/bench/report.py" --json "$results/results.json" --headline-only \
    --readme "$root/README.md" --docs "$root/docs/benchmarks.md"
  echo "bench.sh: rewrote the headline blocks of README.md and docs/benchmarks.md"
  exit 0
fi

# shellcheck source=scripts/lib/prerequisites.sh
. "$root/scripts/lib/prerequisites.sh"
bench_prerequisites() {
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  prereq_need "g++" g++ prereq_have g++
  prereq_need "Google Benchmark" libbenchmark-dev prereq_header benchmark/benchmark.h
  prereq_need "oneTBB" libtbb-dev prereq_header oneapi/tbb/spin_rw_mutex.h
  prereq_need "Concurrency Kit" libck-dev prereq_header ck_rwlock.h
  prereq_need "abseil" libabsl-dev prereq_header absl/synchronization/mutex.h
  prereq_need "pkg-config" pkg-config prereq_have pkg-config
  prereq_need "Python 3" python3 prereq_have python3
  prereq_need "objdump" binutils prereq_have objdump
  prereq_need "gnuplot" gnuplot-nox prereq_have gnuplot
}

if [[ "$report_only" == 0 ]]; then
  prereq_ensure "bench.sh" bench_prerequisites || exit 1

  (cd "$root" && cmake --preset bench)
  cmake --build "$build" --target rwlock_bench rwlock_bench_reads rwlock_busy_waits \
    rwlock_profile_cost

  filter=()
  [[ -n "${BENCH_FILTER:-}" ]] && filter=("--benchmark_filter=$BENCH_FILTER")
  seed=()
  [[ -n "${BENCH_SEED:-}" ]] && seed=(--seed "$BENCH_SEED")
  echo "bench.sh: running, $reps passes (a few minutes)"
  # Each pass one process, running every benchmark once, the lock types of
  # a row back to back; bench/passes.py merges the passes into one JSON of
  # $reps repetitions with the load before the first pass and after the last.
  python3 "$root/bench/passes.py" --passes "$reps" --out "$json" "${seed[@]}" -- \
    "$build/bench/rwlock_bench" "${filter[@]}" --benchmark_min_time="$min_time" \
    | tee "$build/results.txt"
  # Added to the run's context: the single-thread benchmarks' least time,
  # and the listed form's argument reads as the counting build counts them.
  "$build/bench/rwlock_bench_reads" >"$build/argument_reads.json"
  python3 - "$json" "$build/argument_reads.json" "$min_time" <<'PY'
import json, sys
path, reads, min_time = sys.argv[1:4]
with open(path) as f:
    data = json.load(f)
data["context"]["min_time_s"] = min_time
with open(reads) as f:
    data["argument_reads"] = json.load(f)
with open(path, "w") as f:
    json.dump(data, f, indent=2)
PY
fi

[[ -f "$json" ]] || { echo "bench.sh: no results at $json; run without --report-only" >&2; exit 1; }

# The generated code of the uncontended fast paths, for the report's appendix.
objdump -d --no-show-raw-insn -C "$build/bench/rwlock_bench" |
  awk '/<rwlock_bench_inspect_[a-z_]*>:/ { show = 1 } show { print } /^$/ { show = 0 }' \
  > "$build/inspect.txt" || true

mkdir -p "$results"
rm -f "$results"/*.png  # plots of an earlier run
python3 "$root/bench/report.py" --json "$json" --out "$results" --work "$build/plots" \
  --disasm "$build/inspect.txt" --readme "$root/README.md" --docs "$root/docs/benchmarks.md"
cp "$json" "$results/results.json"
echo "bench.sh: wrote $results/REPORT.md"

# The waits on a busy machine, after the main benchmark: each CPU count in a
# process of its own, pinned to 1 and then 2 of the allowed CPUs (a few
# minutes; rows that want more CPUs than are allowed are skipped).
if [[ "$report_only" == 0 ]]; then
  echo "bench.sh: running rwlock_busy_waits (about 5 minutes)"
  "$build/bench/rwlock_busy_waits" --json "$results/busy_waits.json" \
    --markdown "$results/BUSY.md" | tee "$build/busy_waits.txt"
  echo "bench.sh: wrote $results/BUSY.md"
  echo "bench.sh: running rwlock_profile_cost (about a minute)"
  python3 "$root/bench/profile_cost.py" "$build/bench/rwlock_profile_cost" \
    --out "$results/PROFILE_COST.md" --reps "$reps"
fi
