#!/usr/bin/env bash
# Builds and runs the whole test suite, three ways:
#   plain    gcc, warnings as errors, with a smoke run of the benchmarks
#   tsan     ThreadSanitizer (gcc)
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer (clang)
# Build trees go to build/<name>. Ends with one summary line of all three.
# Usage: scripts/test.sh [plain|tsan|asan]...   (default: all three)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(plain tsan asan)

jobs=$(nproc)
total_passed=0
total_failed=0
failed_configs=()

configure_args() {
  case "$1" in
    plain) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DRWLOCK_BUILD_BENCH=ON" ;;
    tsan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DRWLOCK_SANITIZE=thread" ;;
    asan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRWLOCK_SANITIZE=address,undefined -DRWLOCK_BUILD_FUZZ=ON" ;;
    *) echo "unknown configuration '$1' (plain, tsan or asan)" >&2; return 1 ;;
  esac
}

for config in "${configs[@]}"; do
  args=$(configure_args "$config") || exit 2
  dir="$root/build/$config"
  echo "=== $config: configure and build in $dir"
  # shellcheck disable=SC2086
  mkdir -p "$root/build"
  if ! cmake -S "$root" -B "$dir" -G Ninja $args >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    echo "=== $config: configure FAILED"
    failed_configs+=("$config")
    continue
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "=== $config: build FAILED"
    failed_configs+=("$config")
    continue
  fi
  echo "=== $config: tests"
  log="$dir/ctest.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" 2>&1) | tee "$log"
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "=== $config: ctest gave no summary"
    failed_configs+=("$config")
    continue
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  total_passed=$((total_passed + count - failed))
  total_failed=$((total_failed + failed))
  [ "$failed" -ne 0 ] && failed_configs+=("$config")
done

echo
if [ ${#failed_configs[@]} -ne 0 ]; then
  echo "failing configurations: ${failed_configs[*]}"
fi
echo "${total_passed} passed, ${total_failed} failed"
[ ${#failed_configs[@]} -eq 0 ]
