#!/usr/bin/env bash
# Builds the project for Windows with mingw-w64 and tests it under Wine.
#
# Usage: scripts/windows_test.sh PRESET
#   PRESET: a Windows cross preset of CMakePresets.json (cmake -P
#   cmake/cross_targets.cmake lists them all); its toolchain file names the
#   compiler, the Wine prefix's architecture and the packages
#
#   1. install  the target's packages (the mingw-w64 cross compiler, Wine
#               and its part for the target's word size), cmake, ninja, the
#               GoogleTest sources (only what is missing, as root; otherwise
#               it stops with the apt-get line)
#   2. build    the preset, in build/<preset>/ (every target, tests
#               included), and the preset release, in build/release/, for
#               the log checker rwlock_logcheck that runs on this machine;
#               every program of the cross build is one of the target's
#   3. inline   what the guard's compare-and-exchange compiles to: one
#               lock cmpxchg, no call on the uncontended path
#   4. tests    every unit-test program under Wine, through ctest
#   5. stress   rwlock_stress.exe under Wine in a temporary directory, then its
#               log and console checked by the native rwlock_logcheck
#   6. full     the stress run once more on a full disk: it must fail
#
# Runs without a display and without input; every Wine run is bounded by a
# timeout. Exits 0 when everything passed, else 1 (2 when it cannot even
# install or configure), and ends with one line "<preset>: N passed, N
# failed".
#
# Environment:
#   RWLOCK_TEST_JOBS        parallel jobs for the build and ctest (nproc)
#   RWLOCK_TEST_TIMEOUT     seconds per unit-test program         (600)
#   RWLOCK_STRESS_TIMEOUT   seconds for the stress run            (600)
#   RWLOCK_WIN32_NO_INSTALL set to 1 to skip the install step
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-}
jobs=${RWLOCK_TEST_JOBS:-$(nproc)}
test_timeout=${RWLOCK_TEST_TIMEOUT:-600}
stress_timeout=${RWLOCK_STRESS_TIMEOUT:-600}

cross_preset_system=Windows
# shellcheck source=scripts/lib/cross_preset.sh
. "$root/scripts/lib/cross_preset.sh"
triple=$cross_triple
win_dir="$root/build/$preset"  # the preset's binaryDir
host_dir="$root/build/release"
# What objdump -f calls the target's programs: pei-i386, pei-x86-64.
case "$cross_emulator_arch" in
  win32) pe_format=pei-i386 ;;
  *) pe_format=pei-x86-64 ;;
esac

# ---- 1. install ---------------------------------------------------------------
windows_prerequisites() {
  local package
  for package in "${target_packages[@]}"; do
    prereq_need "$package" "$package" prereq_installed "$package"
  done
  prereq_need "$cross_cxx_compiler" "${target_packages[0]}" prereq_have "$cross_cxx_compiler"
  prereq_need "wine" wine prereq_have wine
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  prereq_need "g++" g++ prereq_have g++
  prereq_need "the GoogleTest sources" googletest test -f /usr/src/googletest/CMakeLists.txt
}

install_tools() {
  local start
  start=$(date +%s)
  prereq_ensure "=== $preset: install" windows_prerequisites || die "install failed"
  say "install: everything present ($(elapsed "$start"))"
}

logs="$win_dir/logs"
mkdir -p "$logs" || die "cannot create $logs"
if [ "${RWLOCK_WIN32_NO_INSTALL:-0}" = 1 ]; then
  say "install: skipped (RWLOCK_WIN32_NO_INSTALL=1)"
else
  install_tools
fi
wine_bin=$(command -v wine) || die "wine is not installed"

# ---- Wine: a fresh prefix of our own, no display, no dialogs -------------------
export WINEPREFIX="$win_dir/wineprefix"
export WINEARCH=$cross_emulator_arch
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
say "configure (preset $preset) and build in $win_dir"
if ! (cd "$root" && cmake --preset "$preset" -DCMAKE_CROSSCOMPILING_EMULATOR="$wine_bin") \
  >"$logs/cross-configure.log" 2>&1; then
  cat "$logs/cross-configure.log"
  die "cross build: configure failed"
fi
grep -E '^-- .*(not tested|not checked|not built|built without)' "$logs/cross-configure.log" |
  sed "s/^-- /=== $preset: /"
if cmake --build "$win_dir" -j "$jobs" >"$logs/cross-build.log" 2>&1; then
  pass "cross build ($(elapsed "$start"))"
else
  tail -n 60 "$logs/cross-build.log"
  fail cross-build "(log: $logs/cross-build.log)"
  finish
fi

# Every program of the cross build must be one of the target's.
while IFS= read -r exe; do
  if ! "$triple-objdump" -f "$exe" | grep -q "file format $pe_format\$"; then
    fail "not-$pe_format:${exe#"$win_dir"/}" "$exe is not a $pe_format program"
  fi
done < <(find "$win_dir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path "$WINEPREFIX/*")

# The log checker runs on this machine: the release preset's.
start=$(date +%s)
host_checker=""
if (cd "$root" && cmake --preset release) >"$logs/host-configure.log" 2>&1 &&
  cmake --build "$host_dir" -j "$jobs" --target rwlock_logcheck >"$logs/host-build.log" 2>&1; then
  host_checker="$host_dir/stress/rwlock_logcheck"
  pass "native rwlock_logcheck ($(elapsed "$start"))"
else
  tail -n 60 "$logs/host-configure.log" "$logs/host-build.log" 2>/dev/null
  fail host-logcheck "native build of rwlock_logcheck failed (logs: $logs/host-*.log)"
fi

# ---- 3. the guard's compare-and-exchange in object code -----------------------
inline_dir=$(mktemp -d)
inline_cc=$cross_c_compiler inline_objdump=$triple-objdump inline_logs=$logs
# shellcheck source=scripts/lib/inline_check.sh
. "$root/scripts/lib/inline_check.sh"
if calls=$(inline_check default); then
  say "inline: $(inline_describe default "$calls")"
  if [ -z "$calls" ] && grep -q 'lock cmpxchg' "$logs/inline-default.txt"; then
    pass "inline: lock cmpxchg, no call on the uncontended path"
  else
    fail inline "calls ${calls:-none}, lock cmpxchg $(grep -c 'lock cmpxchg' "$logs/inline-default.txt")"
  fi
else
  fail inline "scripts/lib/inline_ops.c does not compile for $triple"
fi
rm -rf "$inline_dir"

# ---- 4. unit tests under Wine -------------------------------------------------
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

# ---- 5. stress run under Wine, checked natively -------------------------------
stress_exe="$win_dir/stress/rwlock_stress.exe"
if [ ! -f "$stress_exe" ]; then
  fail stress "the cross build made no $stress_exe"
elif [ -z "$host_checker" ] || [ ! -x "$host_checker" ]; then
  fail stress "no native rwlock_logcheck to check the run with"
else
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/rwlock-stress-$preset.XXXXXX")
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

# ---- 6. a run whose log cannot be written must not report success ------------
# logfile.txt is a link to /dev/full, which Wine writes through: every flush
# of the log fails, so main returns -1, which arrives here as 255.
if [ -f "$stress_exe" ] && [ -w /dev/full ]; then
  full_dir=$(mktemp -d "${TMPDIR:-/tmp}/rwlock-stress-$preset-full.XXXXXX")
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
