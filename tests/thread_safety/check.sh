#!/usr/bin/env bash
# The lock's annotations against real compilers: the correct-use files
# compile clean under clang's thread-safety analysis, every misuse case is
# rejected with the diagnostic the table names, and the nodiscard cases
# also with gcc.
#
# Usage: check.sh CLANG CLANGXX GCC GXX SOURCE_ROOT
set -uo pipefail
export LC_ALL=C  # gcc quotes names with ' ' here, not with typographic quotes
clang=$1 clangxx=$2 gcc=$3 gxx=$4 root=$5
here="$root/tests/thread_safety"
flags=(-I"$root" -Wall -Wextra -Werror)
tsa=(-Wthread-safety)
failed=0 passed=0

compile() {  # compile COMPILER ARGS...: the diagnostics on standard output, and the status
  local compiler=$1
  shift
  "$compiler" "$@" -c -o /dev/null 2>&1
}

clean() {  # clean WHAT COMPILER ARGS...
  local what=$1
  shift
  if out=$(compile "$@"); then
    passed=$((passed + 1))
  else
    echo "FAIL: $what does not compile clean:"$'\n'"$out"
    failed=$((failed + 1))
  fi
}

rejected() {  # rejected WHAT EXPECTED COMPILER ARGS...
  local what=$1 expected=$2
  shift 2
  if out=$(compile "$@"); then
    echo "FAIL: $what compiles, but must be rejected ($expected)"
    failed=$((failed + 1))
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $what is rejected, but without \"$expected\":"$'\n'"$out"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

clean "correct_use.cpp (clang)" "$clangxx" -std=c++17 "${flags[@]}" "${tsa[@]}" "$here/correct_use.cpp"
clean "correct_use.cpp (gcc)" "$gxx" -std=c++17 "${flags[@]}" "$here/correct_use.cpp"
clean "correct_use.c (clang)" "$clang" -std=c11 "${flags[@]}" "${tsa[@]}" "$here/correct_use.c"
clean "correct_use.c (gcc)" "$gcc" -std=c11 "${flags[@]}" "$here/correct_use.c"
clean "misuse.cpp without a case" "$clangxx" -std=c++17 "${flags[@]}" "${tsa[@]}" "$here/misuse.cpp"
clean "misuse.c without a case" "$clang" -std=c11 "${flags[@]}" "${tsa[@]}" "$here/misuse.c"

# case|diagnostic, for misuse.cpp under clang's analysis
while IFS='|' read -r case expected; do
  rejected "misuse.cpp case $case" "$expected" "$clangxx" -std=c++17 "${flags[@]}" "${tsa[@]}" \
    -DRWLOCK_MISUSE="$case" "$here/misuse.cpp"
done <<'CASES'
1|reading variable 'table' requires holding SharedSpinMutex 'tableMutex'
2|writing variable 'table' requires holding SharedSpinMutex 'tableMutex' exclusively
3|calling function 'WriteCell' requires holding SharedSpinMutex 'tableMutex' exclusively
4|mutex 'tableMutex' is still held at the end of function
5|releasing mutex 'tableMutex' that was not held
6|cannot call function 'Sum' while SharedSpinMutex 'tableMutex' is held
7|releasing mutex 'tableMutex' using exclusive access, expected shared access
8|writing variable 'table' requires holding SharedSpinMutex 'tableMutex' exclusively
9|reading variable 'count' requires holding RWLock 'countLock'
10|writing variable 'count' requires holding RWLock 'countLock' exclusively
11|mutex 'countLock' is still held at the end of function
12|releasing RWLock 'countLock' that was not held
13|writing variable 'count' requires holding RWLock 'countLock' exclusively
14|mutex 'tableMutex' is still held at the end of function
CASES

# The same for misuse.c, compiled as C.
while IFS='|' read -r case expected; do
  rejected "misuse.c case $case" "$expected" "$clang" -std=c11 "${flags[@]}" "${tsa[@]}" \
    -DRWLOCK_MISUSE="$case" "$here/misuse.c"
done <<'CASES'
1|reading variable 'table' requires holding RWLock 'tableLock'
2|writing variable 'table' requires holding RWLock 'tableLock' exclusively
3|mutex 'tableLock' is still held at the end of function
4|releasing RWLock 'tableLock' that was not held
CASES

# nodiscard, with both compilers: case|what clang says|what gcc says
while IFS='|' read -r case from_clang from_gcc; do
  rejected "misuse.cpp case $case (clang)" "$from_clang" "$clangxx" -std=c++17 "${flags[@]}" \
    -DRWLOCK_MISUSE="$case" "$here/misuse.cpp"
  rejected "misuse.cpp case $case (gcc)" "$from_gcc" "$gxx" -std=c++17 "${flags[@]}" \
    -DRWLOCK_MISUSE="$case" "$here/misuse.cpp"
done <<'CASES'
20|ignoring return value of function declared with 'nodiscard'|declared with attribute 'nodiscard'
21|ignoring temporary created by a constructor declared with 'nodiscard'|declared with attribute 'nodiscard'
22|ignoring return value of function declared with 'nodiscard'|declared with attribute 'nodiscard'
23|ignoring return value of function declared with 'nodiscard'|declared with attribute 'nodiscard'
CASES
rejected "misuse.c case 20 (clang)" "declared with 'warn_unused_result'" "$clang" -std=c11 \
  "${flags[@]}" -DRWLOCK_MISUSE=20 "$here/misuse.c"
rejected "misuse.c case 20 (gcc)" "declared with attribute 'warn_unused_result'" "$gcc" -std=c11 \
  "${flags[@]}" -DRWLOCK_MISUSE=20 "$here/misuse.c"

echo "thread_safety: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
