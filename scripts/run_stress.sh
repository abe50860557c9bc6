#!/usr/bin/env bash
# Builds rwlock_stress and rwlock_logcheck (the CMake preset release, in
# build/release/) and runs the program once in DIR (default: stress-run/),
# where it leaves logfile.txt; then checks the run with rwlock_logcheck.
# Usage: scripts/run_stress.sh [DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-stress-run}
build="$root/build/release"  # the preset's binaryDir

(cd "$root" && cmake --preset release) >/dev/null
cmake --build "$build" --target rwlock_stress rwlock_logcheck >/dev/null

mkdir -p "$dir"
cd "$dir"
status=0
"$build/stress/rwlock_stress" | tee console.txt || status=$?
echo "rwlock_stress exited with status $status; log in $(pwd)/logfile.txt"
"$build/stress/rwlock_logcheck" logfile.txt console.txt
exit "$status"
