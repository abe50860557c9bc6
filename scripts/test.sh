#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   plain    gcc, warnings as errors, the library shared (BUILD_SHARED_LIBS),
#            with a smoke run of the benchmarks, the model check, the
#            memory-model check and the consumer tests (the library
#            installed static and shared and used four ways)
#   tsan     ThreadSanitizer (gcc), the library static
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer (clang), static,
#            with a 30 s fuzz run of the log checker
#   checked  gcc, the checked library (RWLOCK_CHECKED): the suite, the stress
#            program and the torture tool must run without a report
#   profile  gcc, the profile library (RWLOCK_PROFILE): the suite, the
#            profile's own tests (tests/profile/) and the pictures of a stress
#            run
#   format   the layout of every C and C++ file (scripts/check_format.sh)
# Each configuration is the CMake preset of its name (CMakePresets.json);
# build trees go to build/<name>. First it makes sure that every tool and
# package the chosen steps need is there: as root it installs what is missing
# with apt-get; otherwise it stops at once with the line that installs it.
# Nothing is left out silently: each configuration is made with
# RWLOCK_REQUIRE_ALL, so a missing tool fails it instead of dropping tests.
# Ends with "configurations: N of M built and tested" and one summary line,
# "N passed, M failed", where a configuration that does not configure or
# build counts as one failure, and so does a failed format check.
#
# Usage: scripts/test.sh [plain|tsan|asan|checked|profile|format]...   (default: all six)
# Environment: RWLOCK_TEST_JOBS  parallel jobs for builds and ctest (nproc)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(plain tsan asan checked profile format)
jobs=${RWLOCK_TEST_JOBS:-$(nproc)}

# The configurations are CMakePresets.json's presets of these names.
known_steps=" plain tsan asan checked profile format "
for step in "${steps[@]}"; do
  if [[ $known_steps != *" $step "* ]]; then
    echo "unknown step '$step' (plain, tsan, asan, checked, profile or format)" >&2
    exit 2
  fi
done

# ---- Prerequisites -----------------------------------------------------------
# shellcheck source=scripts/lib/prerequisites.sh
. "$root/scripts/lib/prerequisites.sh"
clang_runtime() {
  echo 'int main(void) { return 0; }' | prereq_links clang -fsanitize=address,undefined &&
    echo 'int LLVMFuzzerTestOneInput(const unsigned char *d, unsigned long n) { return d && n; }' |
    prereq_links clang -fsanitize=fuzzer
}
gcc_runtime() { echo 'int main(void) { return 0; }' | prereq_links gcc -fsanitize=thread; }

suite_prerequisites() {
  local step
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  for step in "${steps[@]}"; do
    case "$step" in
      plain)
        prereq_need "g++" g++ prereq_have g++
        prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h
        prereq_need "Google Benchmark" libbenchmark-dev prereq_header benchmark/benchmark.h
        prereq_need "oneTBB" libtbb-dev prereq_header oneapi/tbb/spin_rw_mutex.h
        prereq_need "Concurrency Kit" libck-dev prereq_header ck_rwlock.h
        prereq_need "abseil" libabsl-dev prereq_header absl/synchronization/mutex.h
        prereq_need "spin (the model check)" spin prereq_have spin
        prereq_need "Relacy (the memory-model check)" relacy-dev prereq_header relacy/relacy_std.hpp
        prereq_need "pkg-config" pkg-config prereq_have pkg-config
        prereq_need "nm and readelf" binutils prereq_have readelf
        prereq_need "taskset" util-linux prereq_have taskset
        prereq_need "Python 3 (the benchmark report)" python3 prereq_have python3
        ;;
      tsan)
        prereq_need "g++" g++ prereq_have g++
        prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h
        prereq_need "gcc's ThreadSanitizer runtime" g++ gcc_runtime
        ;;
      asan) prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h ;;
      profile)
        prereq_need "g++" g++ prereq_have g++
        prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h
        prereq_need "oneTBB" libtbb-dev prereq_header oneapi/tbb/concurrent_hash_map.h
        prereq_need "Python 3 (the profile's checks and pictures)" python3 prereq_have python3
        prereq_need "objdump" binutils prereq_have objdump
        ;;
      checked)
        prereq_need "g++" g++ prereq_have g++
        prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h
        prereq_need "oneTBB" libtbb-dev prereq_header oneapi/tbb/concurrent_hash_map.h
        ;;
    esac
    case "$step" in
      plain | asan)  # the sanitizer build, and fuzz targets where there are any
        prereq_need "clang" clang prereq_have clang++
        prereq_need "clang's sanitizer and fuzzer runtime" libclang-rt-dev clang_runtime
        ;;
      format) prereq_need "clang-format" clang-format prereq_have clang-format ;;
    esac
  done
}
prereq_ensure "=== prerequisites" suite_prerequisites || exit 2

# ---- Steps -------------------------------------------------------------------
total_passed=0
total_failed=0
failed_steps=()
configs=0
configs_ok=0
elapsed() { echo "$(($(date +%s) - $1))s"; }

for step in "${steps[@]}"; do
  started=$(date +%s)
  if [ "$step" = format ]; then
    echo "=== format: bash scripts/check_format.sh"
    if bash "$root/scripts/check_format.sh"; then
      total_passed=$((total_passed + 1))
    else
      total_failed=$((total_failed + 1))
      failed_steps+=(format)
    fi
    continue
  fi

  configs=$((configs + 1))
  dir="$root/build/$step"  # the preset's binaryDir
  mkdir -p "$root/build"
  echo "=== $step: configure (preset $step) and build in $dir"
  if ! (cd "$root" && cmake --preset "$step") >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    echo "=== $step: configure FAILED (counted as one failure)"
    total_failed=$((total_failed + 1))
    failed_steps+=("$step")
    continue
  fi
  # Whatever a configuration leaves out, it says so.
  grep -E '^-- .*(not tested|not checked|not built|built without)' "$dir.configure.log" |
    sed "s/^-- /=== $step: /"
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "=== $step: build FAILED (counted as one failure)"
    total_failed=$((total_failed + 1))
    failed_steps+=("$step")
    continue
  fi
  echo "=== $step: tests"
  log="$dir/ctest.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1) | tee "$log"
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "=== $step: ctest gave no summary (counted as one failure)"
    total_failed=$((total_failed + 1))
    failed_steps+=("$step")
    continue
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  # A test that did not run is named; in CI it counts as a failure. ctest
  # counts a skipped test in its total (as passed), a disabled one not at all.
  skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
  disabled=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Disabled\)$' "$log")
  grep -E '^[[:space:]]+[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" |
    sed -E "s/^[[:space:]]+[0-9]+ - (.*) \((Skipped|Disabled)\)$/=== $step: did not run: \1 (\2)/"
  count=$((count - skipped))
  if [ "${CI:-}" = true ] && [ $((skipped + disabled)) -ne 0 ]; then
    echo "=== $step: $((skipped + disabled)) tests did not run: failures in CI"
    failed=$((failed + skipped + disabled))
    count=$((count + skipped + disabled))
  fi
  total_passed=$((total_passed + count - failed))
  total_failed=$((total_failed + failed))
  configs_ok=$((configs_ok + 1))
  [ "$failed" -ne 0 ] && failed_steps+=("$step")
  echo "=== $step: done in $(elapsed "$started")"
done

echo
if [ ${#failed_steps[@]} -ne 0 ]; then
  echo "failing steps: ${failed_steps[*]}"
fi
echo "configurations: ${configs_ok} of ${configs} built and tested"
echo "${total_passed} passed, ${total_failed} failed"
[ ${#failed_steps[@]} -eq 0 ]
