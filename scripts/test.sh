#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   plain    gcc, warnings as errors, the library shared (BUILD_SHARED_LIBS),
#            with a smoke run of the benchmarks, the model check and the
#            consumer tests (the library installed static and shared and
#            used four ways)
#   tsan     ThreadSanitizer (gcc), the library static
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer (clang), static,
#            with a 30 s fuzz run of the log checker
#   checked  gcc, the checked library (RWLOCK_CHECKED): the suite, the stress
#            program and the torture tool must run without a report
#   format   the layout of every C and C++ file (scripts/check_format.sh)
# Build trees go to build/<name>. First it makes sure that every tool and
# package the chosen steps need is there: as root it installs what is missing
# with apt-get; otherwise it stops at once with the line that installs it.
# Nothing is left out silently: each configuration is made with
# RWLOCK_REQUIRE_ALL, so a missing tool fails it instead of dropping tests.
# Ends with "configurations: N of M built and tested" and one summary line,
# "N passed, M failed", where a configuration that does not configure or
# build counts as one failure, and so does a failed format check.
#
# Usage: scripts/test.sh [plain|tsan|asan|checked|format]...   (default: all five)
# Environment: RWLOCK_TEST_JOBS  parallel jobs for builds and ctest (nproc)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(plain tsan asan checked format)
jobs=${RWLOCK_TEST_JOBS:-$(nproc)}

configure_args() {
  local common="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRWLOCK_REQUIRE_ALL=ON"
  case "$1" in
    plain) echo "$common -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBUILD_SHARED_LIBS=ON -DRWLOCK_BUILD_BENCH=ON" ;;
    tsan) echo "$common -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBUILD_SHARED_LIBS=OFF -DRWLOCK_SANITIZE=thread" ;;
    asan) echo "$common -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_SHARED_LIBS=OFF -DRWLOCK_SANITIZE=address,undefined -DRWLOCK_BUILD_FUZZ=ON" ;;
    checked) echo "$common -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBUILD_SHARED_LIBS=OFF -DRWLOCK_CHECKED=ON" ;;
    *) return 1 ;;
  esac
}
for step in "${steps[@]}"; do
  if [ "$step" != format ] && ! configure_args "$step" >/dev/null; then
    echo "unknown step '$step' (plain, tsan, asan, checked or format)" >&2
    exit 2
  fi
done

# ---- Prerequisites -----------------------------------------------------------
# Each check: what it is, its Debian package, and a command that succeeds
# when it is there.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }
header() {  # header NAME: a C++ compiler of the machine finds <NAME>
  local cxx
  for cxx in g++ clang++ c++; do
    have "$cxx" && break
  done
  echo "#include <$1>" | "$cxx" -std=c++17 -E -x c++ - -o /dev/null >/dev/null 2>&1
}
links() {  # links COMPILER FLAGS... < SOURCE
  local compiler=$1
  shift
  "$compiler" -x c - -o "$probe_dir/probe" "$@" >/dev/null 2>&1
}
clang_runtime() {
  echo 'int main(void) { return 0; }' | links clang -fsanitize=address,undefined &&
    echo 'int LLVMFuzzerTestOneInput(const unsigned char *d, unsigned long n) { return d && n; }' |
    links clang -fsanitize=fuzzer
}
gcc_runtime() { echo 'int main(void) { return 0; }' | links gcc -fsanitize=thread; }

missing=() packages=()
check() {  # check WHAT PACKAGE COMMAND...
  local what=$1 package=$2
  shift 2
  if ! "$@" && [[ " ${missing[*]} " != *" $what "* ]]; then
    missing+=("$what")
    [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
  fi
}
check_prerequisites() {
  missing=() packages=()
  local step
  check "cmake" cmake have cmake
  check "ninja" ninja-build have ninja
  for step in "${steps[@]}"; do
    case "$step" in
      plain)
        check "g++" g++ have g++
        check "GoogleTest" libgtest-dev header gtest/gtest.h
        check "Google Benchmark" libbenchmark-dev header benchmark/benchmark.h
        check "oneTBB" libtbb-dev header oneapi/tbb/spin_rw_mutex.h
        check "spin (the model check)" spin have spin
        check "pkg-config" pkg-config have pkg-config
        check "nm and readelf" binutils have readelf
        check "taskset" util-linux have taskset
        check "Python 3 (the benchmark report)" python3 have python3
        ;;
      tsan)
        check "g++" g++ have g++
        check "GoogleTest" libgtest-dev header gtest/gtest.h
        check "gcc's ThreadSanitizer runtime" g++ gcc_runtime
        ;;
      asan) check "GoogleTest" libgtest-dev header gtest/gtest.h ;;
      checked)
        check "g++" g++ have g++
        check "GoogleTest" libgtest-dev header gtest/gtest.h
        check "oneTBB" libtbb-dev header oneapi/tbb/concurrent_hash_map.h
        ;;
    esac
    case "$step" in
      plain | asan)  # the sanitizer build, and fuzz targets where there are any
        check "clang" clang have clang++
        check "clang's sanitizer and fuzzer runtime" libclang-rt-dev clang_runtime
        ;;
      format) check "clang-format" clang-format have clang-format ;;
    esac
  done
}

check_prerequisites
if [ ${#packages[@]} -ne 0 ]; then
  echo "=== prerequisites missing: $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')"
  if [ "$(id -u)" -eq 0 ] && have apt-get; then
    echo "=== installing: ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "${packages[@]}" ||
      { echo "=== prerequisites: apt-get failed"; exit 2; }
    check_prerequisites
    if [ ${#packages[@]} -ne 0 ]; then
      echo "=== prerequisites still missing after the install: ${missing[*]}"
      exit 2
    fi
  else
    echo "Install them and run again (Debian; README.md names them for other systems):"
    echo "  sudo apt-get install --no-install-recommends ${packages[*]}"
    exit 2
  fi
fi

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
  args=$(configure_args "$step")
  dir="$root/build/$step"
  mkdir -p "$root/build"
  echo "=== $step: configure and build in $dir"
  # shellcheck disable=SC2086  # the arguments are words
  if ! cmake -S "$root" -B "$dir" -G Ninja $args >"$dir.configure.log" 2>&1; then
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
