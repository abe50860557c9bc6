#!/usr/bin/env bash
# Builds the project for Linux on another processor with Debian's cross
# compiler and runs its tests under qemu-user.
#
# Usage: scripts/cross_test.sh PRESET
#   PRESET: a Linux cross preset of CMakePresets.json (cmake -P
#   cmake/cross_targets.cmake lists them all); its toolchain file names the
#   compiler, qemu's processor and the packages
#
#   1. install   the target's packages (g++-TRIPLE with the target's C
#                library, qemu-user-static), the GoogleTest sources (built
#                for the target), cmake, ninja: only what is missing, as
#                root; otherwise it stops with the apt-get line
#   2. start     finds how the kernel can start a program of the target
#                directly, as GoogleTest's death tests (which run the test
#                program again) and the test scripts need: through a
#                binfmt_misc entry that the machine already has, else
#                through a private binfmt_misc inside a user and mount
#                namespace (unshare; Linux 6.7 or later), else, as root,
#                through an entry registered for this run and removed at its
#                end
#   3. build     the preset (build/<preset>)
#   4. tests     every ctest entry under qemu: the unit tests, the torture
#                runs, the stress program with its log check; the host's
#                tests that the cross build does not have are named, each
#                with its reason
#   5. inline    what the guard's compare-and-exchange compiles to; on
#                aarch64 with -march=armv8.1-a it must be an instruction,
#                not a call
#   6. consumer  a C and a C++ program built against the installed library
#                through find_package and pkg-config, run under qemu (the
#                libatomic that riscv64 needs comes with the library)
#
# Measures nothing: qemu's timing says nothing about the target. Ends with
# one line "<preset>: N passed, N failed"; exits 0 when everything passed,
# else 1 (2 when it cannot install, configure or build).
#
# Environment:
#   RWLOCK_TEST_JOBS     parallel jobs for the build and ctest (nproc)
#   RWLOCK_CROSS_START   force a way of starting the target's programs:
#                        machine, private, register or none (the first that
#                        works)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-}
jobs=${RWLOCK_TEST_JOBS:-$(nproc)}

cross_preset_system=Linux
# shellcheck source=scripts/lib/cross_preset.sh
. "$root/scripts/lib/cross_preset.sh"
triple=$cross_triple qemu_arch=$cross_emulator_arch
sysroot=/usr/$triple
build="$root/build/$preset"
logs="$root/build/$preset-logs"
mkdir -p "$logs" || exit 2

# ---- 1. install ---------------------------------------------------------------
cross_prerequisites() {
  local package
  prereq_need "cmake" cmake prereq_have cmake
  prereq_need "ninja" ninja-build prereq_have ninja
  for package in "${target_packages[@]}"; do
    prereq_need "$package" "$package" prereq_installed "$package"
  done
  prereq_need "$cross_cxx_compiler" "${target_packages[0]}" prereq_have "$cross_cxx_compiler"
  prereq_need "qemu-$qemu_arch-static" qemu-user-static prereq_have "qemu-$qemu_arch-static"
  prereq_need "the GoogleTest sources" googletest test -f /usr/src/googletest/CMakeLists.txt
  prereq_need "pkg-config" pkg-config prereq_have pkg-config
  prereq_need "g++ (the host's test list)" g++ prereq_have g++
  prereq_need "GoogleTest (the host's test list)" libgtest-dev prereq_header gtest/gtest.h
  prereq_need "unshare" util-linux prereq_have unshare
  prereq_need "Python 3 (the host's test list)" python3 prereq_have python3
}
start=$(date +%s)
prereq_ensure "=== $preset: install" cross_prerequisites || die "install failed"
say "install: everything present ($(elapsed "$start"))"
runner=$(command -v "qemu-$qemu_arch-static")
runner_name="qemu-$qemu_arch"
# qemu finds the target's dynamic loader and libraries in the sysroot, also
# when the kernel starts it through binfmt_misc (without the emulator's -L
# and -E). The guest's LD_LIBRARY_PATH keeps the loader off the build
# machine's libraries of the same processor (libc6:i386 where Wine is
# installed), another build of the C library than the loader's own.
export QEMU_LD_PREFIX=$sysroot
export QEMU_SET_ENV=LD_LIBRARY_PATH=/lib

# ---- 2. how the kernel starts a program of the target -------------------------
probe_dir=$(mktemp -d)
registered="" mounted=""
cleanup() {
  rm -rf "$probe_dir"
  [ -z "$registered" ] || echo -1 >"$registered" 2>/dev/null || true
  [ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true
}
trap cleanup EXIT
echo 'int main(void) { return 42; }' >"$probe_dir/probe.c"
"$cross_c_compiler" "$probe_dir/probe.c" -o "$probe_dir/probe" 2>"$logs/probe.log" ||
  { cat "$logs/probe.log"; die "$cross_c_compiler cannot build a program"; }

# A binfmt_misc entry for ELF programs of the target: class, little-endian,
# version 1; executable or position-independent (e_type 2 or 3); e_machine.
# The class (byte 4) and the machine (bytes 18 and 19) are the probe's own.
elf_byte() { od -A n -t x1 -j "$1" -N 1 "$probe_dir/probe" | tr -d ' '; }
elf_class=$(elf_byte 4)
elf_machine="\\x$(elf_byte 18)\\x$(elf_byte 19)"
[ "$(elf_byte 5)" = 01 ] || die "the probe is not a little-endian ELF program"
magic="\\x7fELF\\x$elf_class\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00$elf_machine"
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
entry_name="rwlock-$preset"
# F: the kernel opens the runner now, so the entry works in any mount
# namespace.
entry=":$entry_name:M::$magic:$mask:$runner:F"

# Commands that, run in the given way, start a program of the target.
private_prefix=(unshare --user --map-root-user --mount)
private_setup="mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
  printf '%s' '$entry' >/proc/sys/fs/binfmt_misc/register"
run_private() { "${private_prefix[@]}" bash -c "$private_setup && exec \"\$@\"" bash "$@"; }
starts() { "$@" "$probe_dir/probe" 2>/dev/null; [ $? -eq 42 ]; }

binfmt=/proc/sys/fs/binfmt_misc
start_way=""
for way in ${RWLOCK_CROSS_START:-machine private register none}; do
  case "$way" in
    machine)
      # An x86-64 kernel starts i386 programs itself, with the machine's
      # own i386 libraries where it has them: not the target's.
      [ "$qemu_arch" != i386 ] && starts env && start_way=machine
      ;;
    private) starts run_private && start_way=private ;;
    register)
      [ "$(id -u)" -eq 0 ] || continue
      if [ ! -w "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || continue
        mounted=$binfmt
      fi
      [ ! -e "$binfmt/$entry_name" ] || echo -1 >"$binfmt/$entry_name" 2>/dev/null
      printf '%s' "$entry" >"$binfmt/register" 2>/dev/null || continue
      registered="$binfmt/$entry_name"
      starts env && start_way=register
      ;;
    none) start_way=none ;;
  esac
  [ -n "$start_way" ] && break
done
case "$start_way" in
  machine) say "start: the machine starts the target's programs itself" ;;
  private) say "start: a private binfmt_misc (unshare --user --map-root-user --mount) for $runner_name" ;;
  register) say "start: binfmt_misc entry $entry_name registered for this run (removed at its end${mounted:+, and binfmt_misc unmounted})" ;;
  *)
    start_way=none
    say "start: the kernel cannot start a program of the target (no binfmt_misc entry, no private"
    say "  binfmt_misc: Linux $(uname -r), and not root): the death tests and the scripts that"
    say "  start the programs cannot run"
    ;;
esac
in_start_way() {
  if [ "$start_way" = private ]; then run_private "$@"; else "$@"; fi
}
starts_directly=OFF
[ "$start_way" = none ] || starts_directly=ON

# ---- 3. build -----------------------------------------------------------------
start=$(date +%s)
say "configure (preset $preset) and build in $build"
if ! (cd "$root" && cmake --preset "$preset" -DRWLOCK_CROSS_BINFMT="$starts_directly") \
  >"$logs/configure.log" 2>&1; then
  cat "$logs/configure.log"
  die "configure failed"
fi
grep -E '^-- .*(not tested|not checked|not built|built without|libatomic)' "$logs/configure.log" |
  sed "s/^-- /=== $preset: /"
if ! cmake --build "$build" -j "$jobs" >"$logs/build.log" 2>&1; then
  tail -n 60 "$logs/build.log"
  die "build failed (log: $logs/build.log)"
fi
pass "build ($(elapsed "$start"))"

# ---- 4. tests under qemu ------------------------------------------------------
# The host's tests that a cross build leaves out, and why. Every other test
# of the host's plain configuration must be in the cross build.
declare -A host_only=(
  [model_check]="spin explores the model on the build machine; it models the lock, not a processor"
  [memory_model]="Relacy runs the lock's source under the C++ memory model on the build machine; it checks the source's orderings, not a processor"
  [memory_model_fault_release_relaxed]="as memory_model"
  [memory_model_fault_acquire_relaxed]="as memory_model"
  [memory_model_fault_writer_cleared_after_release]="as memory_model"
  [memory_model_fault_drain_without_guard]="as memory_model"
  [consumer_install]="installs and builds other projects with the build machine's compilers (step 6 does it for the target)"
  [consumer_find_package]="as consumer_install"
  [consumer_pkg_config]="as consumer_install"
  [consumer_subdirectory]="as consumer_install"
  [consumer_fetchcontent]="as consumer_install"
  [shared_exports]="reads a shared build's symbols with the build machine's nm; the cross build is static"
  [header_names]="reads the symbols of a host object with the build machine's nm"
  [guard_accesses]="counts the record accesses in x86-64 machine code"
  [spin_routines_test]="counts the spin-waits' attempts with the x86-64 trap flag"
  [thread_safety]="compiles the annotations with the build machine's clang and gcc; they do not depend on the target"
  [cxx_hash_map_test]="oneTBB is not installed for the target; the C++ interface's own tests run"
  [one_cpu_test_busy_one_cpu]="busy-machine runs load the host's CPUs, which the emulator shares; the idle runs go"
  [one_cpu_test_busy_two_cpus]="as one_cpu_test_busy_one_cpu"
  [torture_try_spin_one_cpu_busy]="as one_cpu_test_busy_one_cpu"
  [torture_try_spin_two_cpus_busy]="as one_cpu_test_busy_one_cpu"
)
# Every test of the benchmarks' folder (bench/): not built for a cross target.
bench_reason="benchmarks are not built: nothing is measured under qemu"
start=$(date +%s)
say "tests through $runner_name (ctest -j $jobs)"
ctest_log="$logs/ctest.log"
(cd "$build" && in_start_way ctest --output-on-failure -j "$jobs" 2>&1) | tee "$ctest_log"
tally_ctest "$ctest_log" "$start"

# The host's list: the plain preset's tests (configured only, benchmarks
# included, with whatever tools this machine has).
list_tests() { (cd "$1" && ctest -N) | sed -n -E 's/^ *Test +#[0-9]+: ([^ ]+)$/\1/p' | sort; }
# The plain preset, configured in a tree of its own, so that a tree the
# suite built stays as it is; what this machine lacks (benchmarks, oneTBB)
# is left out of the list rather than failing it.
host_tree="$root/build/$preset-host-list"
if (cd "$root" && cmake --preset plain -B "$host_tree" -DRWLOCK_REQUIRE_ALL=OFF \
  -DRWLOCK_BUILD_BENCH="$(prereq_header benchmark/benchmark.h && echo ON || echo OFF)") \
  >"$logs/host-list.log" 2>&1; then
  cross_tests=$(list_tests "$build")
  while IFS= read -r name; do
    host_only[$name]=$bench_reason
  done < <((cd "$host_tree" && ctest --show-only=json-v1) | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    for prop in test.get("properties", []):
        if prop["name"] == "WORKING_DIRECTORY" and prop["value"].endswith("/bench"):
            print(test["name"])')
  while IFS= read -r name; do
    grep -qx "$name" <<<"$cross_tests" || say "not run on $preset: $name (${host_only[$name]})"
  done < <(printf '%s\n' "${!host_only[@]}" | sort)
  while IFS= read -r name; do
    grep -qx "$name" <<<"$cross_tests" && continue
    [ -n "${host_only[$name]:-}" ] && continue
    fail "dropped:$name" "the host runs $name, the cross build does not, and no reason is given"
  done < <(list_tests "$host_tree")
else
  tail -n 20 "$logs/host-list.log"
  fail host-list "the host's test list could not be made (log: $logs/host-list.log)"
fi

# ---- 5. the guard's compare-and-exchange in object code -----------------------
inline_cc=$cross_c_compiler inline_objdump=$triple-objdump inline_dir=$probe_dir inline_logs=$logs
# shellcheck source=scripts/lib/inline_check.sh
. "$root/scripts/lib/inline_check.sh"
if calls=$(inline_check default); then
  say "inline (default flags): $(inline_describe default "$calls")"
  pass "inline operations compile (default flags)"
else
  fail inline "scripts/lib/inline_ops.c does not compile for $triple"
fi
if [ "$cross_processor" = aarch64 ]; then
  # The control: Debian's default -moutline-atomics makes the guard's
  # compare-and-exchange a call to libgcc's helper, which the check sees.
  if grep -qx '__aarch64_cas1_acq_rel' <<<"${calls:-}"; then
    pass "inline: default flags call __aarch64_cas1_acq_rel (the check sees calls)"
  else
    fail inline-default "expected a call to __aarch64_cas1_acq_rel with default flags, saw: ${calls:-none}"
  fi
  if lse_calls=$(inline_check lse -march=armv8.1-a); then
    say "inline (-march=armv8.1-a): $(inline_describe lse "$lse_calls")"
    if [ -z "$lse_calls" ] && grep -q casalb "$logs/inline-lse.txt"; then
      pass "inline: -march=armv8.1-a: casalb, no call on the uncontended path"
    else
      fail inline-lse "-march=armv8.1-a: calls ${lse_calls:-none}, casalb $(grep -c casalb "$logs/inline-lse.txt")"
    fi
  else
    fail inline-lse "scripts/lib/inline_ops.c does not compile with -march=armv8.1-a"
  fi
fi

# ---- 6. the installed library in a user's program -----------------------------
consumer_dir="$root/build/$preset-consumer"
rm -rf "$consumer_dir"
prefix="$consumer_dir/prefix"
if cmake --install "$build" --prefix "$prefix" >"$logs/install.log" 2>&1; then
  pc_dir=$(dirname "$(find "$prefix" -name rwlock.pc | head -n 1)")
  flags=$(PKG_CONFIG_LIBDIR="$pc_dir" pkg-config --define-prefix --cflags --libs rwlock)
  # shellcheck disable=SC2086  # pkg-config's flags are words
  if "$cross_c_compiler" -std=c11 -Wall -Wextra -Werror "$root/tests/consumer/consumer.c" \
    -o "$consumer_dir/consumer_pc" $flags >"$logs/consumer-pc.log" 2>&1 &&
    "$runner" "$consumer_dir/consumer_pc" >>"$logs/consumer-pc.log" 2>&1; then
    pass "consumer through pkg-config ($flags)"
  else
    cat "$logs/consumer-pc.log"
    fail consumer-pkg-config "a C program built with pkg-config's flags ($flags)"
  fi
  if cmake -S "$root/tests/consumer" -B "$consumer_dir/find_package" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$cross_toolchain" \
    -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH=/ \
    -DRWLOCK_EXPECT_KIND=static >"$logs/consumer-cmake.log" 2>&1 &&
    cmake --build "$consumer_dir/find_package" >>"$logs/consumer-cmake.log" 2>&1 &&
    "$runner" "$consumer_dir/find_package/consumer_c" >>"$logs/consumer-cmake.log" 2>&1 &&
    "$runner" "$consumer_dir/find_package/consumer_cxx" >>"$logs/consumer-cmake.log" 2>&1; then
    pass "consumer through find_package"
  else
    tail -n 40 "$logs/consumer-cmake.log"
    fail consumer-find-package "a C and a C++ program built with find_package(rwlock)"
  fi
else
  tail -n 20 "$logs/install.log"
  fail consumer-install "cmake --install failed"
fi

finish
