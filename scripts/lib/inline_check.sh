# What a target's compiler makes of the inline operations, shared by
# cross_test.sh and windows_test.sh. scripts/lib/inline_ops.c holds every
# inline operation out of line. The inline operations call the library only
# on their contended paths (a busy guard, a hold to wait for, a failed try);
# any other call, such as an atomics helper, is one that the uncontended
# path makes too.
#
# Set before use: inline_cc (the target's C compiler), inline_objdump (its
# objdump), inline_dir (scratch objects), inline_logs (the disassembly,
# kept as inline-NAME.txt), root (the repository).

# inline_check NAME FLAGS...: compiles inline_ops.c with FLAGS and prints
# the calls besides the library's, one a line; fails when it does not
# compile.
inline_check() {
  local name=$1 object="$inline_dir/inline-$1.o"
  shift
  "$inline_cc" -std=c11 -O2 -I"$root" "$@" -c "$root/scripts/lib/inline_ops.c" -o "$object" \
    2>"$inline_logs/inline-$name.log" || { cat "$inline_logs/inline-$name.log"; return 1; }
  "$inline_objdump" -dr --no-show-raw-insn "$object" >"$inline_logs/inline-$name.txt" || return 1
  # The targets of the call and jump relocations (ELF's, and PE's DISP32 and
  # IMAGE_REL_AMD64_REL32), but local labels and the library's own names
  # (with the leading underscore of 32-bit Windows' C names, or through
  # 64-bit mingw's .refptr. pointer to the library's data, which a PC32 or
  # REL32 relocation reads as it reads a call's target).
  sed -n -E 's/.*[[:space:]](R_[A-Z0-9_]*(CALL|JUMP|PLT|REL24|PC32)[A-Z0-9_]*|DISP32|IMAGE_REL_[A-Z0-9_]*REL32)[[:space:]]+([^+[:space:]]+).*/\3/p' \
    "$inline_logs/inline-$name.txt" | grep -v -E '^\.L|^(\.refptr\.)?_?RWLock' | sort -u
  return 0
}

# inline_instructions NAME: the compare-and-exchange instructions, with counts.
inline_instructions() {
  grep -o -E '(lock cmpxchg|casalb|casab|ldaxrb|stlxrb|lbarx|stbcx\.|lr\.w[a-z.]*|sc\.w[a-z.]*)' \
    "$inline_logs/inline-$1.txt" | sort | uniq -c | awk '{ print $2 " " $3 " x" $1 }' | sed 's/  / /' |
    paste -sd, - | sed 's/,/, /g'
}

# inline_describe NAME CALLS: one line for the log.
inline_describe() {
  local instructions
  instructions=$(inline_instructions "$1")
  echo "guard compare-and-exchange: ${instructions:-no inline instruction}; calls besides the library's: $(
    echo "${2:-none}" | paste -sd, - | sed 's/,/, /g')"
}
