#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is laid out as .clang-format
# says (clang-format 14), and names the files that are not.
# Usage: scripts/check_format.sh          check (exit 1 when a file differs)
#        scripts/check_format.sh --fix    rewrite the files that differ
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 2

format=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then
    format=$candidate
    break
  fi
done
if [ -z "$format" ]; then
  echo "format: clang-format not found; install it with: apt-get install --no-install-recommends clang-format" >&2
  exit 2
fi
version=$("$format" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
[ "$version" = 14 ] || echo "format: note: $format is version $version; .clang-format is written for 14" >&2

# The tree's own files, tracked or new, without build trees and ignored files
# (every file but build trees when the tree is not a git checkout).
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.c' '*.h' '*.cc' '*.cpp' '*.hpp' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . \( -path './build*' -o -path './.git' \) -prune -o -type f \
    \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -print |
    sed 's|^\./||' | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "format: no C or C++ file found" >&2; exit 2; }

if [ "${1:-}" = "--fix" ]; then
  "$format" -i --style=file "${files[@]}"
  echo "format: ${#files[@]} files formatted with $format"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$format" --dry-run --Werror --style=file "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -ne 0 ]; then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${differ[@]}"
  echo "format: see the changes with: $format --dry-run --style=file FILE;" \
       "fix them all with: bash scripts/check_format.sh --fix"
  exit 1
fi
echo "format: ${#files[@]} files ok"
