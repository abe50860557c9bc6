#!/usr/bin/env bash
# Builds and runs the benchmark suite and writes bench/results/REPORT.md and
# its plots (bench/results/*.png). Nothing else in the tree is written but
# the build directory, build/bench/ (the CMake preset bench).
#
#   scripts/bench.sh                 install what is missing, build, run, report
#   scripts/bench.sh --report-only   redraw the report from the last run's JSON
#
# Environment:
#   BENCH_REPS       repetitions of every benchmark, randomly interleaved (8)
#   RWLOCK_BENCH_MS  milliseconds measured per threaded run (100, after a
#                    warm-up of half that; twice as long for oversubscribed runs)
#   BENCH_FILTER     a Google Benchmark filter, to run a subset (all)
#
# Missing packages (Debian's: libtbb-dev, gnuplot-nox, libbenchmark-dev,
# cmake, ninja-build, g++, python3, binutils) are installed with apt-get as
# root; otherwise it stops with the line that installs them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"  # the preset's binaryDir
results="$root/bench/results"
json="$build/results.json"
reps="${BENCH_REPS:-8}"
report_only=0
[[ "${1:-}" == "--report-only" ]] && report_only=1

# shellcheck source=scripts/lib/prerequisites.sh
. "$root/scripts/lib/prerequisites.sh"
bench_prerequisites() {
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  prereq_need "g++" g++ prereq_have g++
  prereq_need "Google Benchmark" libbenchmark-dev prereq_header benchmark/benchmark.h
  prereq_need "oneTBB" libtbb-dev prereq_header oneapi/tbb/spin_rw_mutex.h
  prereq_need "Python 3" python3 prereq_have python3
  prereq_need "objdump" binutils prereq_have objdump
  prereq_need "gnuplot" gnuplot-nox prereq_have gnuplot
}

if [[ "$report_only" == 0 ]]; then
  prereq_ensure "bench.sh" bench_prerequisites || exit 1

  (cd "$root" && cmake --preset bench)
  cmake --build "$build" --target rwlock_bench

  filter=()
  [[ -n "${BENCH_FILTER:-}" ]] && filter=("--benchmark_filter=$BENCH_FILTER")
  echo "bench.sh: running, $reps repetitions (a few minutes)"
  # The machine's load around the run, for the report (1, 5 and 15 minutes).
  cut -d' ' -f1-3 /proc/loadavg >"$build/load_before.txt" 2>/dev/null || : >"$build/load_before.txt"
  "$build/bench/rwlock_bench" "${filter[@]}" \
    --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.1 \
    --benchmark_out="$json" --benchmark_out_format=json \
    | tee "$build/results.txt"
  cut -d' ' -f1-3 /proc/loadavg >"$build/load_after.txt" 2>/dev/null || : >"$build/load_after.txt"
fi

[[ -f "$json" ]] || { echo "bench.sh: no results at $json; run without --report-only" >&2; exit 1; }

# The generated code of the uncontended fast paths, for the report's appendix.
objdump -d --no-show-raw-insn -C "$build/bench/rwlock_bench" |
  awk '/<rwlock_bench_inspect_[a-z_]*>:/ { show = 1 } show { print } /^$/ { show = 0 }' \
  > "$build/inspect.txt" || true

mkdir -p "$results"
rm -f "$results"/*.png  # plots of an earlier run
python3 "$root/bench/report.py" --json "$json" --out "$results" --work "$build/plots" \
  --disasm "$build/inspect.txt" --repetitions "$reps" \
  --load-before "$(cat "$build/load_before.txt" 2>/dev/null || true)" \
  --load-after "$(cat "$build/load_after.txt" 2>/dev/null || true)"
cp "$json" "$results/results.json"
echo "bench.sh: wrote $results/REPORT.md"
