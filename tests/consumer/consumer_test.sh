#!/usr/bin/env bash
# The library as its users get it: installed, or taken in from its sources.
#
#   consumer_test.sh install WORK SOURCE
#     Builds the library from SOURCE twice, static and shared, installs each
#     into a staging prefix, deletes the build tree and moves the prefix to
#     WORK/installed/static or WORK/installed/shared, so that nothing can work through a path
#     into the build tree, the staging prefix or (for headers) the sources.
#     Then checks what was installed.
#   consumer_test.sh WAY WORK SOURCE     (after install, for the first two)
#     find_package   the C and C++ programs of this folder built with CMake
#                    against each installed prefix (find_package CONFIG)
#     pkg_config     the same programs built with cc and c++, flags from
#                    pkg-config, against each installed prefix
#     subdirectory   built with CMake, add_subdirectory(SOURCE), static and
#                    shared (BUILD_SHARED_LIBS)
#     fetchcontent   built with CMake, FetchContent from SOURCE, static and
#                    shared
#   Each program is run, with every symbol bound at load time (LD_BIND_NOW),
#   and its dynamic dependencies are checked: librwlock.so.N for shared,
#   none for static.
set -uo pipefail
way=$1 work=$2 source=$3
here=$(cd "$(dirname "$0")" && pwd)
kinds=(static shared)
installed="$work/installed"  # the install step's own: the other steps run beside it

fail() { echo "FAIL ($way): $*" >&2; exit 1; }
# Runs a command quietly; on failure shows its output and fails.
quiet() {
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; fail "command failed: $*"; }
}

header="$source/rwlock/rwlock.h"
version_part() { sed -nE "s/^#define RWLOCK_VERSION_$1 +([0-9]+) *$/\1/p" "$header"; }
version="$(version_part MAJOR).$(version_part MINOR).$(version_part PATCH)"
major=$(version_part MAJOR)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in $header"

shared_flag() { [ "$1" = shared ] && echo ON || echo OFF; }

# check_program KIND PROGRAM [ENV...]: runs it and checks how it links the library.
check_program() {
  local kind=$1 program=$2 output needed
  shift 2
  [ -x "$program" ] || fail "no program $program"
  output=$(env LD_BIND_NOW=1 "$@" "$program" 2>&1) || fail "$program failed: $output"
  echo "  $output"
  needed=$(readelf -d "$program" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
  if [ "$kind" = shared ]; then
    grep -qx "librwlock.so.$major" <<<"$needed" || fail "$program does not load librwlock.so.$major"
  elif grep -q librwlock <<<"$needed"; then
    fail "$program loads a shared rwlock library, expected the static one"
  fi
}

# cmake_consumer KIND DIR ARGS...: configures, builds and runs this folder's project.
cmake_consumer() {
  local kind=$1 dir=$2
  shift 2
  rm -rf "$dir"
  quiet cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DRWLOCK_EXPECT_KIND="$kind" -DRWLOCK_EXPECT_VERSION="$version" "$@"
  quiet cmake --build "$dir"
  check_program "$kind" "$dir/consumer_c"
  check_program "$kind" "$dir/consumer_cxx"
}

check_installed() {
  local kind=$1 prefix=$2 libdir file
  libdir=$(sed -nE 's/^libdir=\$\{prefix\}\/(.*)/\1/p' "$prefix"/lib*/pkgconfig/rwlock.pc 2>/dev/null)
  [ -n "$libdir" ] && [ -d "$prefix/$libdir" ] || fail "$kind: no rwlock.pc with a libdir under the prefix"
  # The public headers, and nothing that they do not need.
  [ -f "$prefix/include/rwlock/rwlock.h" ] || fail "$kind: rwlock/rwlock.h not installed"
  for file in wait_policy.h spin_wait.hpp platform.h; do
    [ -z "$(find "$prefix" -name "$file")" ] || fail "$kind: internal header $file installed"
  done
  for file in "$prefix"/include/rwlock/*; do
    while read -r included; do
      [ -f "$prefix/include/$included" ] ||
        fail "$kind: $(basename "$file") includes $included, which is not installed"
    done < <(sed -nE 's/^#include [<"]((rwlock|platform)\/[^>"]*)[>"].*/\1/p' "$file")
  done
  for file in rwlockConfig.cmake rwlockConfigVersion.cmake rwlockTargets.cmake; do
    [ -f "$prefix/$libdir/cmake/rwlock/$file" ] || fail "$kind: $libdir/cmake/rwlock/$file not installed"
  done
  if [ "$kind" = shared ]; then
    [ -f "$prefix/$libdir/librwlock.so.$version" ] || fail "shared: no librwlock.so.$version"
    [ "$(readlink "$prefix/$libdir/librwlock.so.$major")" = "librwlock.so.$version" ] ||
      fail "shared: librwlock.so.$major does not name librwlock.so.$version"
    [ "$(readlink "$prefix/$libdir/librwlock.so")" = "librwlock.so.$major" ] ||
      fail "shared: librwlock.so does not name librwlock.so.$major"
    readelf -d "$prefix/$libdir/librwlock.so.$version" | grep -q "Library soname: \[librwlock.so.$major\]" ||
      fail "shared: soname is not librwlock.so.$major"
    bash "$here/check_symbols.sh" exports "$prefix/$libdir/librwlock.so.$version" \
      "$prefix"/include/rwlock/* || exit 1
    [ ! -e "$prefix/$libdir/librwlock.a" ] || fail "shared: a static library was installed too"
  else
    [ -f "$prefix/$libdir/librwlock.a" ] || fail "static: no librwlock.a"
    [ -z "$(find "$prefix" -name 'librwlock.so*')" ] || fail "static: a shared library was installed"
  fi
}

case "$way" in
  install)
    rm -rf "$installed" "$work/tmp"
    mkdir -p "$installed" "$work/tmp"
    for kind in "${kinds[@]}"; do
      build="$work/tmp/build-$kind" stage="$work/tmp/stage-$kind"
      quiet cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS="$(shared_flag "$kind")" -DRWLOCK_BUILD_TESTS=OFF \
        -DRWLOCK_BUILD_STRESS=OFF -DRWLOCK_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$stage"
      quiet cmake --build "$build"
      quiet cmake --install "$build"
      rm -rf "$build"
      mv "$stage" "$installed/$kind"
      # No installed file may point back to where it was built or staged.
      stale=$(grep -rlF -e "$work/tmp" -e "$source" "$installed/$kind")
      [ -z "$stale" ] || fail "$kind: installed files name the build, the staging prefix or the sources: $stale"
      check_installed "$kind" "$installed/$kind"
      echo "  $kind: rwlock $version installed and moved to $installed/$kind"
    done
    rm -rf "$work/tmp"
    ;;
  find_package)
    for kind in "${kinds[@]}"; do
      [ -d "$installed/$kind" ] || fail "nothing installed in $installed/$kind (run the install step first)"
      cmake_consumer "$kind" "$work/find_package-$kind" -DRWLOCK_CONSUMER_WAY=find_package \
        -DCMAKE_PREFIX_PATH="$installed/$kind"
    done
    ;;
  pkg_config)
    for kind in "${kinds[@]}"; do
      prefix="$installed/$kind" dir="$work/pkg_config-$kind"
      [ -d "$prefix" ] || fail "nothing installed in $prefix (run the install step first)"
      pc_dir=$(dirname "$(find "$prefix" -name rwlock.pc)")
      # Only this prefix's packages: no rwlock.pc of the system can answer.
      export PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH=""
      [ "$(pkg-config --modversion rwlock)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion rwlock)"
      static=()
      [ "$kind" = static ] && static=(--static)
      rm -rf "$dir"
      mkdir -p "$dir"
      # shellcheck disable=SC2046  # the flags are words
      quiet cc -std=c11 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags rwlock) \
        "$here/consumer.c" -o "$dir/consumer_c" $(pkg-config --libs "${static[@]}" rwlock)
      # shellcheck disable=SC2046
      quiet c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -pthread $(pkg-config --cflags rwlock) \
        "$here/consumer.cpp" -o "$dir/consumer_cxx" $(pkg-config --libs "${static[@]}" rwlock)
      libdir=$(pkg-config --variable=libdir rwlock)
      check_program "$kind" "$dir/consumer_c" LD_LIBRARY_PATH="$libdir"
      check_program "$kind" "$dir/consumer_cxx" LD_LIBRARY_PATH="$libdir"
    done
    ;;
  subdirectory | fetchcontent)
    for kind in "${kinds[@]}"; do
      cmake_consumer "$kind" "$work/$way-$kind" -DRWLOCK_CONSUMER_WAY="$way" \
        -DRWLOCK_SOURCE_DIR="$source" -DBUILD_SHARED_LIBS="$(shared_flag "$kind")"
    done
    ;;
  *)
    fail "unknown step (install, find_package, pkg_config, subdirectory or fetchcontent)"
    ;;
esac
echo "$way ok"
