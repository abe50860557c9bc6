# Prerequisites of the scripts: probe for each tool and package, install
# what is missing with apt-get when running as root, and otherwise stop with
# the exact line that installs it. Sourced by test.sh, bench.sh,
# windows_test.sh and cross_test.sh.
#
#   probe() {                       # a function of the caller's
#     prereq_need "cmake" cmake prereq_have cmake
#     prereq_need "GoogleTest" libgtest-dev prereq_header gtest/gtest.h
#   }
#   prereq_ensure "=== test" probe || exit 2
#
# prereq_need WHAT PACKAGE COMMAND... records WHAT as missing, to be
# installed with the Debian PACKAGE, when COMMAND fails. A package of a
# foreign architecture (wine32:i386) has dpkg add that architecture first.
# prereq_ensure runs the probe, installs, runs it again, and returns 0 when
# nothing is missing, else 2 (after saying why).

prereq_have() { command -v "$1" >/dev/null 2>&1; }

# prereq_installed PACKAGE: dpkg has PACKAGE installed.
prereq_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# prereq_header NAME: a C++ compiler of the machine finds <NAME>.
prereq_header() {
  local cxx
  for cxx in g++ clang++ c++; do
    prereq_have "$cxx" && break
  done
  echo "#include <$1>" | "$cxx" -std=c++17 -E -x c++ - -o /dev/null >/dev/null 2>&1
}

# prereq_links COMPILER FLAGS... < SOURCE: the C source compiles and links.
prereq_links() {
  local compiler=$1 out
  shift
  out=$(mktemp)
  "$compiler" -x c - -o "$out" "$@" >/dev/null 2>&1
  local status=$?
  rm -f "$out"
  return $status
}

prereq_missing=()
prereq_packages=()
prereq_need() {
  local what=$1 package=$2
  shift 2
  if ! "$@" && [[ " ${prereq_missing[*]} " != *" $what "* ]]; then
    prereq_missing+=("$what")
    [[ " ${prereq_packages[*]} " == *" $package "* ]] || prereq_packages+=("$package")
  fi
}

# The foreign architectures that the recorded packages need (i386 for
# wine32:i386), each once.
prereq_architectures() {
  local package arch
  for package in "${prereq_packages[@]}"; do
    [[ $package == *:* ]] || continue
    arch=${package##*:}
    dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$arch" || echo "$arch"
  done | sort -u
}

prereq_run_probe() {
  prereq_missing=()
  prereq_packages=()
  "$1"
}

# prereq_ensure TAG PROBE: messages start with TAG (such as "=== windows").
prereq_ensure() {
  local tag=$1 probe=$2 arch log
  prereq_run_probe "$probe"
  [ ${#prereq_packages[@]} -eq 0 ] && return 0
  echo "$tag: missing: $(IFS=,; echo "${prereq_missing[*]}" | sed 's/,/, /g')"
  local architectures
  architectures=$(prereq_architectures)
  if [ "$(id -u)" -ne 0 ] || ! prereq_have apt-get; then
    echo "$tag: install them and run again (Debian):"
    for arch in $architectures; do
      echo "  sudo dpkg --add-architecture $arch && sudo apt-get update"
    done
    echo "  sudo apt-get install --no-install-recommends ${prereq_packages[*]}"
    return 2
  fi
  echo "$tag: installing ${prereq_packages[*]}"
  log=$(mktemp "${TMPDIR:-/tmp}/rwlock-apt.XXXXXX")
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get -y -q -o DPkg::Lock::Timeout=600)
  for arch in $architectures; do
    dpkg --add-architecture "$arch" >>"$log" 2>&1 ||
      { tail -n 20 "$log"; echo "$tag: dpkg --add-architecture $arch failed"; return 2; }
  done
  # Recommended packages (fonts, documentation, GUI helpers) are not needed
  # and would multiply the time.
  if ! { "${apt[@]}" update >>"$log" 2>&1 &&
    "${apt[@]}" install --no-install-recommends "${prereq_packages[@]}" >>"$log" 2>&1; }; then
    tail -n 30 "$log"
    echo "$tag: apt-get failed (log: $log)"
    return 2
  fi
  rm -f "$log"
  prereq_run_probe "$probe"
  if [ ${#prereq_packages[@]} -ne 0 ]; then
    echo "$tag: still missing after the install: ${prereq_missing[*]}"
    return 2
  fi
  echo "$tag: installed"
}
