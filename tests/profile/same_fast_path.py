#!/usr/bin/env python3
"""The profile build leaves the uncontended path as the plain build has it.

Usage: same_fast_path.py CC OBJDUMP SOURCE_DIR WORK_DIR

Compiles scripts/lib/inline_ops.c (every inline operation as a function of
its own) plain and with RWLOCK_PROFILE=1, the plain build with its guard
wait called as the profile build's is (RWLOCK_INLINE_WAIT=0: inline, the
wait's register saves would sit on the uncontended path too, which says
nothing of the profile), and follows each function's
machine code from its entry along every branch: the paths that reach a
return without a call (or a jump out of the function) are its uncontended
paths, the ones that got the guard and the lock at the first attempt. Each
function's uncontended paths must be the same instructions, byte for byte
in their text, in both builds, and every function must have one. What the
paths that wait do, and which library function they call, may differ: that
is where the profile build pays. x86-64 only.
"""
import re
import subprocess
import sys

INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(rwlock_inspect_\w+)>:$")
RELOCATION = re.compile(r"^\s+[0-9a-f]+: R_X86_64_")
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]*>")


def functions(cc, objdump, root, work, name, flags):
    obj = f"{work}/{name}.o"
    subprocess.run([cc, "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-Wno-unused-result",
                    f"-I{root}", *flags, "-c", f"{root}/scripts/lib/inline_ops.c", "-o", obj],
                   check=True)
    text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", obj], check=True,
                          capture_output=True, text=True).stdout
    out, current = {}, None
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = out.setdefault(m.group(1), [])
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        if RELOCATION.match(line):
            current[-1][2] = True  # its target is resolved at link time: out of the function
            continue
        m = INSTRUCTION.match(line)
        if m:
            current.append([int(m.group(1), 16), " ".join(m.group(2).split()), False])
    return out


def uncontended_paths(code):
    """Every path from the entry to a return with no call or jump out."""
    at = {offset: i for i, (offset, _, _) in enumerate(code)}
    paths = []

    def walk(i, path, seen):
        while i < len(code):
            offset, text, relocated = code[i]
            mnemonic = text.split(" ")[0]
            if i in seen:
                return  # a loop: a wait, not the uncontended path
            seen = seen | {i}
            if mnemonic == "call" or mnemonic.startswith("ud"):
                return
            if mnemonic in ("ret", "retq"):
                paths.append(tuple(path + [text]))
                return
            if mnemonic.startswith("j"):
                m = TARGET.search(text)
                target = int(m.group(1), 16) if m and not relocated else None
                if target is None or target not in at:
                    return  # a jump out of the function: a tail call
                if mnemonic in ("jmp", "jmpq"):
                    path = path + ["jmp"]
                    i = at[target]
                    continue
                walk(at[target], path + [mnemonic + " taken"], seen)
                path = path + [mnemonic + " not taken"]
                i += 1
                continue
            path = path + [text]
            i += 1

    walk(0, [], frozenset())
    return sorted(set(paths))


def main():
    cc, objdump, root, work = sys.argv[1:5]
    subprocess.run(["mkdir", "-p", work], check=True)
    plain = functions(cc, objdump, root, work, "plain", ["-DRWLOCK_INLINE_WAIT=0"])
    profile = functions(cc, objdump, root, work, "profile", ["-DRWLOCK_PROFILE=1"])
    failed = False
    if len(plain) < 10 or set(plain) != set(profile):
        print(f"FAIL the inline operations found differ: {sorted(plain)} / {sorted(profile)}")
        return 1
    for name in sorted(plain):
        a, b = uncontended_paths(plain[name]), uncontended_paths(profile[name])
        if not a:
            print(f"FAIL {name}: no uncontended path found")
            failed = True
        elif a != b:
            print(f"FAIL {name}: the uncontended paths differ")
            for label, paths in (("plain", a), ("profile", b)):
                for path in paths:
                    print(f"  {label}: " + "; ".join(path))
            failed = True
        else:
            print(f"ok   {name}: {len(a)} uncontended paths, "
                  f"{max(len(p) for p in a)} instructions at most, the same in both builds")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
