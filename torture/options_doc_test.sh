#!/usr/bin/env bash
# Checks that the option table of a markdown file (its rows that begin with
# "| `-") lists the options of `rwlock_torture --help`, in the same order,
# with the same defaults and meanings.
# Usage: options_doc_test.sh PATH/TO/rwlock_torture PATH/TO/docs/torture.md
set -euo pipefail
tool=$1
doc=$2

# --help gives each option as "  --name VALUE (default D)" with its meaning
# on the indented lines below it; each becomes "| `--name VALUE` | D | meaning |".
expected=$("$tool" --help | awk '
  function flush() { if (name != "") printf "| `%s` | %s | %s |\n", name, dflt, meaning }
  /^  -/ {
    flush()
    line = substr($0, 3); dflt = ""; meaning = ""
    if (match(line, / \(default .*\)$/)) {
      dflt = substr(line, RSTART + 10, RLENGTH - 11)
      line = substr(line, 1, RSTART - 1)
    }
    name = line
    next
  }
  /^      / { sub(/^ +/, ""); meaning = meaning (meaning == "" ? "" : " ") $0 }
  END { flush() }')
documented=$(grep '^| `-' "$doc" || true)

if [ -z "$expected" ]; then
  echo "options_doc_test: rwlock_torture --help listed no options" >&2
  exit 1
fi
if [ "$expected" != "$documented" ]; then
  echo "options_doc_test: the option table of $doc differs from rwlock_torture --help" >&2
  echo "(lines with - are in the file, lines with + are what --help gives):" >&2
  diff <(echo "$documented") <(echo "$expected") >&2 || true
  exit 1
fi
echo "options_doc_test: $(wc -l <<<"$expected") options, as --help gives them"
