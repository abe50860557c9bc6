# The count of a script's checks and its closing line, shared by
# windows_test.sh and cross_test.sh. Source it after setting tally_name:
# messages read "=== NAME: ...", and finish ends with "NAME: N passed, N
# failed", exiting 0 when nothing failed, else 1; die, for a step after
# which nothing can run, counts one failure more and exits 2.
passed=0
failed=0
failures=()
say() { printf '=== %s: %s\n' "$tally_name" "$*"; }
pass() { passed=$((passed + 1)); say "PASS $*"; }
fail() { failed=$((failed + 1)); failures+=("$1"); say "FAIL $*"; }
finish() {
  echo
  [ ${#failures[@]} -eq 0 ] || say "failed: ${failures[*]}"
  echo "$tally_name: ${passed} passed, ${failed} failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}
die() { say "ERROR: $*"; echo "$tally_name: ${passed} passed, $((failed + 1)) failed"; exit 2; }
elapsed() { echo "$(($(date +%s) - $1))s"; }

# tally_ctest LOG START: adds the tests of a ctest run's log to the count,
# names each failed one, and says how many passed since START (seconds).
tally_ctest() {
  local log=$1 start=$2 summary t_failed t_count name
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    fail unit-tests "ctest ran no test or gave no summary"
    return
  fi
  t_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  t_count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((passed + t_count - t_failed))
  failed=$((failed + t_failed))
  while IFS= read -r name; do failures+=("test:$name"); done < <(
    sed -n -E 's/^[[:space:]]*[0-9]+ - ([^ ]+) \(.*/\1/p' "$log")
  say "tests: $((t_count - t_failed)) of $t_count passed ($(elapsed "$start"))"
}
