# The opening of the cross test scripts, shared by cross_test.sh and
# windows_test.sh: reads the target's facts from its preset and toolchain
# file (cmake/cross_targets.cmake, which needs cmake, so cmake is installed
# first when missing) and sets up the count of checks (tally.sh).
#
#   root=...                  # the source tree
#   preset=${1:-}             # the preset asked for
#   cross_preset_system=Linux # the system its scripts' targets run (Windows)
#   . "$root/scripts/lib/cross_preset.sh"
#
# A preset that is missing, unknown or of another system ends the script
# with a usage line listing that system's presets, exit status 2. Otherwise
# it leaves the facts of cross_targets.cmake as variables (cross_triple,
# cross_emulator_arch, cross_c_compiler, ...), the target's Debian packages
# as the array target_packages, and the functions of prerequisites.sh and
# tally.sh, whose messages read "=== <preset>: ...".

# shellcheck source=scripts/lib/prerequisites.sh
. "$root/scripts/lib/prerequisites.sh"
need_cmake() { prereq_need "cmake" cmake prereq_have cmake; }
prereq_ensure "=== $(basename "$0" .sh)" need_cmake || exit 2
cross_presets() {
  cmake -P "$root/cmake/cross_targets.cmake" | awk -v want="$cross_preset_system" '$2 == want { print $1 }'
}
if [ -z "$preset" ] || ! facts=$(cmake -DRWLOCK_PRESET="$preset" -P "$root/cmake/cross_targets.cmake") ||
  ! grep -qx "cross_system='$cross_preset_system'" <<<"$facts"; then
  echo "usage: $0 PRESET, one of: $(cross_presets | paste -sd' ' -)" >&2
  exit 2
fi
eval "$facts"
read -r -a target_packages <<<"$cross_packages"

tally_name=$preset
# shellcheck source=scripts/lib/tally.sh
. "$root/scripts/lib/tally.sh"
