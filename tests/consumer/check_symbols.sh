#!/usr/bin/env bash
# Checks the names the library shows to the programs that use it.
#   check_symbols.sh exports LIBRARY HEADER...
#     The shared LIBRARY exports exactly the functions (and the variables,
#     RWLOCK_API extern) that the public HEADERs declare with RWLOCK_API
#     (nm -D --defined-only): nothing without the RWLock prefix, no internal
#     function, none of the API missing.
#   check_symbols.sh includer OBJECT...
#     Objects compiled from files that include the header (at -O0, so that
#     the inline operations stay out of line) name nothing without the
#     RWLock prefix or outside namespace rwlock, other than the standard
#     library's (std::, and __ names of the compiler). The includer's own
#     functions have the prefix too.
set -uo pipefail
mode=$1
shift

fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

case "$mode" in
  exports)
    library=$1
    shift
    headers=("$@")
    [ -f "$library" ] || fail "no library $library"
    [ ${#headers[@]} -gt 0 ] || fail "no header"
    exported=$(nm -D --defined-only "$library" | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u)
    # The C headers through the preprocessor, so that declarations under a
    # condition count only where it holds (RWLOCK_CHECKED=1 in the
    # environment's RWLOCK_DEFINES for a checked library); RWLOCK_API is
    # kept as it is written.
    declared=$(for header in "${headers[@]}"; do
      case "$header" in
        *.h) cc -E -P -x c -I"$(dirname "$header")/.." -DRWLOCK_API=RWLOCK_API ${RWLOCK_DEFINES:-} "$header" ;;
        *) cat "$header" ;;
      esac
    done | sed -nE -e 's/^RWLOCK_API [^(]*[ *](RWLock[A-Za-z0-9_]*)\(.*/\1/p' \
      -e 's/^RWLOCK_API extern [^(]*[ *](RWLock[A-Za-z0-9_]*);$/\1/p' | sort -u)
    [ -n "$declared" ] || fail "no RWLOCK_API function found in ${headers[*]}"
    unprefixed=$(grep -v '^RWLock' <<<"$exported")
    [ -z "$unprefixed" ] || fail "$library exports names without the RWLock prefix:"$'\n'"$unprefixed"
    extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
    [ -z "$extra" ] || fail "$library exports functions that no public header declares:"$'\n'"$extra"
    missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
    [ -z "$missing" ] || fail "$library does not export:"$'\n'"$missing"
    echo "exports ok: $(wc -l <<<"$exported") functions, each declared with RWLOCK_API"
    ;;
  includer)
    [ $# -gt 0 ] || fail "no object"
    names=$(nm -C "$@" | awk 'NF >= 2 && $0 !~ /:$/ {sub(/^ *[0-9a-f]* *[A-Za-z?-] /, ""); print}' | sort -u)
    [ -n "$names" ] || fail "no symbol in $*"
    grep -q '^RWLockGuardTryAcquire$' <<<"$names" ||
      fail "the inline operations were not emitted out of line (compile at -O0)"
    bad=$(grep -vE '^(RWLock|rwlock::|std::|__)' <<<"$names")
    [ -z "$bad" ] || fail "names without the RWLock prefix:"$'\n'"$bad"
    echo "includer ok: $(wc -l <<<"$names") names, every one prefixed, in namespace rwlock or the standard library's"
    ;;
  *)
    fail "unknown mode (exports or includer)"
    ;;
esac
