#!/usr/bin/env bash
# Builds the project for 32-bit Windows and tests it under Wine.
#
#   1. install  the i686 mingw-w64 cross compiler, Wine and its 32-bit part
#               (only what is missing, as root; otherwise it stops with the
#               apt-get line)
#   2. build    the cross build, the CMake preset i686-windows, in
#               build/i686-windows/ (every target, tests included) and,
#               natively in build/host/, the log checker rwlock_logcheck
#   3. tests    every unit-test program under Wine, through ctest
#   4. stress   rwlock_stress.exe under Wine in a temporary directory, then its
#               log and console checked by the native rwlock_logcheck
#
# Runs without a display and without input; every Wine run is bounded by a
# timeout. Exits 0 when everything passed, else 1 (2 when it cannot even
# install or configure), and ends with one line "windows: N passed, N failed".
#
# Environment:
#   RWLOCK_WIN32_BUILD_DIR  cross build tree   (default: <repo>/build/i686-windows)
#   RWLOCK_HOST_BUILD_DIR   native build tree  (default: <repo>/build/host)
#   RWLOCK_WIN32_BUILD_TYPE CMAKE_BUILD_TYPE of the cross build (Release)
#   RWLOCK_TEST_TIMEOUT     seconds per unit-test program         (600)
#   RWLOCK_STRESS_TIMEOUT   seconds for the stress run            (600)
#   RWLOCK_WIN32_NO_INSTALL set to 1 to skip the install step
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win_dir=${RWLOCK_WIN32_BUILD_DIR:-$root/build/i686-windows}
host_dir=${RWLOCK_HOST_BUILD_DIR:-$root/build/host}
build_type=${RWLOCK_WIN32_BUILD_TYPE:-Release}
test_timeout=${RWLOCK_TEST_TIMEOUT:-600}
stress_timeout=${RWLOCK_STRESS_TIMEOUT:-600}
jobs=$(nproc)

tally_name=windows
# shellcheck source=scripts/lib/tally.sh
. "$root/scripts/lib/tally.sh"

# ---- 1. install ---------------------------------------------------------------
# shellcheck source=scripts/lib/prerequisites.sh
. "$root/scripts/lib/prerequisites.sh"
windows_prerequisites() {
  prereq_need "i686-w64-mingw32-g++-posix" g++-mingw-w64-i686 prereq_have i686-w64-mingw32-g++-posix
  prereq_need "wine" wine prereq_have wine
  prereq_need "Wine's 32-bit part" wine32:i386 prereq_installed wine32:i386
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  prereq_need "g++" g++ prereq_have g++
  prereq_need "the GoogleTest sources" googletest test -f /usr/src/googletest/CMakeLists.txt
}

install_tools() {
  local start
  start=$(date +%s)
  prereq_ensure "=== windows: install" windows_prerequisites || die "install failed"
  say "install: everything present ($(elapsed "$start"))"
}

logs="$win_dir/logs"
mkdir -p "$logs" "$host_dir" || die "cannot create $logs or $host_dir"
if [ "${RWLOCK_WIN32_NO_INSTALL:-0}" = 1 ]; then
  say "install: skipped (RWLOCK_WIN32_NO_INSTALL=1)"
else
  install_tools
fi
wine_bin=$(command -v wine) || die "wine is not installed"

# ---- Wine: a fresh prefix of our own, no display, no dialogs -------------------
export WINEPREFIX="$win_dir/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installer when the prefix is created: nothing here needs
# them, and they would wait for a window.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
stop_wine
rm -rf "$WINEPREFIX"
trap stop_wine EXIT

start=$(date +%s)
if timeout -k 10 300 wineboot -i </dev/null >"$logs/wineboot.log" 2>&1 &&
  timeout -k 10 120 wineserver -w; then
  say "wine: prefix $WINEPREFIX ready in $(elapsed "$start") ($("$wine_bin" --version))"
else
  cat "$logs/wineboot.log"
  die "wine: wineboot -i failed or timed out for $WINEPREFIX"
fi

# ---- 2. build -----------------------------------------------------------------
start=$(date +%s)
say "cross build ($build_type) in $win_dir"
if ! (cd "$root" && cmake --preset i686-windows -B "$win_dir" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine_bin") >"$logs/cross-configure.log" 2>&1; then
  cat "$logs/cross-configure.log"
  die "cross build: configure failed"
fi
if cmake --build "$win_dir" -j "$jobs" >"$logs/cross-build.log" 2>&1; then
  pass "cross build ($(elapsed "$start"))"
else
  tail -n 60 "$logs/cross-build.log"
  fail cross-build "(log: $logs/cross-build.log)"
  finish
fi

# Every program of the cross build must be a 32-bit Windows program.
while IFS= read -r exe; do
  if ! i686-w64-mingw32-objdump -f "$exe" | grep -q 'file format pei-i386'; then
    fail "not-32-bit:${exe#"$win_dir"/}" "$exe is not a 32-bit Windows program"
  fi
done < <(find "$win_dir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path "$WINEPREFIX/*")

# The log checker runs on this machine: a native build with no tests.
start=$(date +%s)
host_checker=""
if grep -qE 'add_executable\(\s*rwlock_logcheck\b' "$root/stress/CMakeLists.txt" 2>/dev/null; then
  if cmake -S "$root" -B "$host_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DRWLOCK_BUILD_TESTS=OFF -DRWLOCK_BUILD_BENCH=OFF >"$logs/host-configure.log" 2>&1 &&
    cmake --build "$host_dir" -j "$jobs" --target rwlock_logcheck >"$logs/host-build.log" 2>&1; then
    host_checker="$host_dir/stress/rwlock_logcheck"
    pass "native rwlock_logcheck ($(elapsed "$start"))"
  else
    tail -n 60 "$logs/host-configure.log" "$logs/host-build.log" 2>/dev/null
    fail host-logcheck "native build of rwlock_logcheck failed (logs: $logs/host-*.log)"
  fi
fi

# ---- 3. unit tests under Wine -------------------------------------------------
start=$(date +%s)
say "unit tests under Wine (ctest -j $jobs, ${test_timeout}s each)"
ctest_log="$logs/ctest.log"
(cd "$win_dir" && ctest --output-on-failure -j "$jobs" --timeout "$test_timeout" 2>&1) | tee "$ctest_log"
tally_ctest "$ctest_log" "$start"
# Every test program in the tree should be one that ctest ran.
(cd "$win_dir" && ctest -N) >"$logs/ctest-list.txt" 2>&1
while IFS= read -r exe; do
  name=$(basename "$exe" .exe)
  grep -qE "Test +#[0-9]+: $name\$" "$logs/ctest-list.txt" ||
    fail "unregistered:$name" "$exe is a test program that ctest does not run"
done < <(find "$win_dir/tests" "$win_dir/stress/tests" -name '*_test.exe' -not -path '*/CMakeFiles/*' 2>/dev/null)

# ---- 4. stress run under Wine, checked natively -------------------------------
stress_exe="$win_dir/stress/rwlock_stress.exe"
if [ ! -f "$stress_exe" ]; then
  fail stress "the cross build made no $stress_exe"
elif [ -z "$host_checker" ] || [ ! -x "$host_checker" ]; then
  fail stress "no native rwlock_logcheck to check the run with"
else
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/rwlock-stress-win32.XXXXXX")
  start=$(date +%s)
  say "stress: wine rwlock_stress.exe in $run_dir (${stress_timeout}s limit)"
  (cd "$run_dir" && timeout -k 10 "$stress_timeout" "$wine_bin" "$stress_exe" \
    </dev/null >console.txt 2>stderr.txt)
  rc=$?
  say "stress: exit status $rc ($(elapsed "$start"))"
  if [ -s "$run_dir/stderr.txt" ]; then
    say "stress: standard error:"
    head -n 40 "$run_dir/stderr.txt"
  fi
  # Wine hands back the low 8 bits of the Windows exit code: main's -1
  # (closing the log failed) arrives as 255.
  keep=0
  case $rc in
    0) pass "stress run" ;;
    255) keep=1; fail stress "exit status 255: the program returned -1 (closing its log failed)" ;;
    124|137) keep=1; fail stress "did not finish within ${stress_timeout}s (deadlock?)" ;;
    *) keep=1; fail stress "exit status $rc" ;;
  esac
  # The program puts standard output in binary mode, so the console bytes
  # are checked as captured, as on Linux.
  if [ ! -f "$run_dir/logfile.txt" ]; then
    keep=1; fail stress-log "the run left no logfile.txt"
  elif "$host_checker" "$run_dir/logfile.txt" "$run_dir/console.txt"; then
    pass "stress log and console checked"
  else
    keep=1; fail stress-log "rwlock_logcheck found the run unsound"
  fi
  if [ "$keep" = 1 ]; then
    say "stress: files kept in $run_dir"
  else
    rm -rf "$run_dir"
  fi
fi

# ---- 5. a run whose log cannot be written must not report success ------------
# logfile.txt is a link to /dev/full, which Wine writes through: every flush
# of the log fails, so main returns -1, which arrives here as 255.
if [ -f "$stress_exe" ] && [ -w /dev/full ]; then
  full_dir=$(mktemp -d "${TMPDIR:-/tmp}/rwlock-stress-win32-full.XXXXXX")
  ln -s /dev/full "$full_dir/logfile.txt"
  start=$(date +%s)
  (cd "$full_dir" && timeout -k 10 "$stress_timeout" "$wine_bin" "$stress_exe" \
    </dev/null >console.txt 2>stderr.txt)
  rc=$?
  say "stress on a full disk: exit status $rc ($(elapsed "$start"))"
  if [ "$rc" -eq 255 ] && grep -q '^Ended thread 49$' "$full_dir/console.txt"; then
    pass "full-disk run reports failure (255)"
    rm -rf "$full_dir"
  else
    fail stress-full "exit status $rc (expected 255, the program's -1), files kept in $full_dir"
  fi
fi

finish
