#!/usr/bin/env python3
"""Counts the record accesses the lock's code makes while it holds the guard.

Usage: guard_accesses.py OBJDUMP OBJECT [LIBRARY_OBJECT...]

OBJECT is guard_accesses.cpp compiled for x86-64: one out-of-line function
per inline operation, checked one by one against NEEDS. Of the library's
objects, those that LOOPS names (the upgrade, the spin waits) are checked
as a whole: every hold of the guard in the object, in whatever function the
compiler left it.

A hold starts at a successful byte-wide compare-and-exchange on offset 0 of
the record (lock cmpxchg) and ends at the guard's release store (movb $0x0
to offset 0) or at a return (a retired lock). The machine code is followed
along every path in between, into other functions of the same section too
(a tail call keeps the guard held), and the loads and stores of writer
(offset 1) and readers (offset 2) on each path are counted; the most that
any path makes must equal the table, which says what the code needs per
hold. A call on such a path (other than the guard's own wait), a loop that
goes round the record's fields again, or any other access of the record
fails the check too. The paths are not told apart by the values the code
tests, so a branch on a flag that is known on a path counts both ways.

Prints one line per checked function or object and exits 0 when all agree,
1 when one does not, 77 (skipped, with the reason) on another architecture.
"""
import os
import re
import subprocess
import sys

# writer (reads, writes), readers (reads, writes): the most per hold.
NEEDS = {
    "RWLockAccessesTryAcquireRead": ((1, 0), (1, 1)),
    "RWLockAccessesAcquireRead": ((1, 0), (1, 1)),
    "RWLockAccessesReleaseRead": ((0, 0), (1, 1)),
    "RWLockAccessesTryAcquireWrite": ((1, 1), (1, 0)),
    "RWLockAccessesAcquireWrite": ((1, 1), (1, 0)),
    "RWLockAccessesReleaseWrite": ((0, 1), (0, 0)),
    "RWLockAccessesRelease": ((0, 1), (1, 1)),
    "RWLockAccessesDowngrade": ((0, 1), (1, 1)),
    "RWLockAccessesTryUpgrade": ((1, 1), (1, 1)),
    "RWLockAccessesKill": ((1, 0), (1, 0)),
    "RWLockAccessesTryLockSharedFor": ((1, 0), (1, 1)),
    "RWLockAccessesTryLockFor": ((1, 1), (1, 0)),
}
# The library's out-of-line loops, by object: the most any hold makes.
LOOPS = {
    "upgrade": ((1, 1), (1, 1)),
    "wait_policy": ((0, 0), (0, 0)),
}
FIELDS = {1: "writer", 2: "readers"}
# The guard's own wait: called after a failed attempt, returns holding it.
GUARD_WAIT = "RWLockWaitForGuard"
CALLER_SAVED = {"rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"}
READ_ONLY = ("cmp", "test", "bt")
READ_MODIFY_WRITE = ("add", "sub", "inc", "dec", "and", "or", "xor", "neg", "not", "xadd")


def family(register):
    """The 64-bit register that a register name is part of."""
    r = register.lstrip("%")
    legacy = {"a": "rax", "b": "rbx", "c": "rcx", "d": "rdx"}
    m = re.fullmatch(r"[re]?([abcd])[xlh]", r)
    if m:
        return legacy[m.group(1)]
    m = re.fullmatch(r"[re]?(si|di|bp|sp)l?", r)
    if m:
        return "r" + m.group(1)
    m = re.fullmatch(r"(r\d+)[dwb]?", r)
    if m:
        return m.group(1)
    return r


def split_operands(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


class Instruction:
    def __init__(self, address, text):
        self.address = address
        self.text = text
        fields = text.split(None, 1)
        self.mnemonic = fields[0] if fields else ""
        rest = fields[1] if len(fields) > 1 else ""
        if self.mnemonic == "lock":  # "lock cmpxchg %dl,(%rdi)"
            inner = rest.split(None, 1)
            self.mnemonic = "lock " + inner[0]
            rest = inner[1] if len(inner) > 1 else ""
        rest = re.sub(r"\s*<[^>]*>", "", rest).strip()
        self.operands = split_operands(rest) if rest else []
        self.relocation = None


def disassemble(objdump, path):
    """{function: (its section's instructions, first index, end index)}."""
    out = subprocess.run([objdump, "-d", "-r", "-C", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    functions, section, name = {}, None, None
    for line in out.splitlines():
        if line.startswith("Disassembly of section"):
            section, name = [], None
            continue
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m and section is not None:
            name = m.group(1)
            functions[name] = (section, len(section), len(section))
            continue
        if name is None:
            continue
        m = re.match(r"^\s+[0-9a-f]+: R_X86_64_\w+\s+([^+\-\s]+)", line)
        if m and section:
            section[-1].relocation = m.group(1)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(.+)$", line)
        if m:
            section.append(Instruction(int(m.group(1), 16), m.group(2).strip()))
            code, start, _ = functions[name]
            functions[name] = (code, start, len(section))
    return functions


def memory_operand(operand):
    """(displacement, base family) of a plain memory operand, else None."""
    m = re.fullmatch(r"(-?0x[0-9a-f]+|-?\d+)?\((%\w+)\)", operand)
    if not m:
        return None
    displacement = int(m.group(1), 0) if m.group(1) else 0
    return displacement, family(m.group(2))


def follow_address(ins, base, slots):
    """Where the record's address lives after `ins`: the registers in `base`
    and the stack slots (offsets from %rsp) in `slots`."""
    mn, ops = ins.mnemonic, ins.operands
    if mn.startswith("call"):
        return base - CALLER_SAVED, slots
    if mn.startswith("mov") and len(ops) == 2:
        source, destination = ops
        src_mem, dst_mem = memory_operand(source), memory_operand(destination)
        if source.startswith("%") and family(source) in base:
            if dst_mem and dst_mem[1] == "rsp":
                return base, slots | {dst_mem[0]}
            if destination.startswith("%"):
                return base | {family(destination)}, slots
        elif src_mem and src_mem[1] == "rsp" and src_mem[0] in slots and \
                destination.startswith("%"):
            return base | {family(destination)}, slots
        elif destination.startswith("%"):
            return base - {family(destination)}, slots
    elif ops and ops[-1].startswith("%") and not mn.startswith(READ_ONLY) and \
            not mn.startswith("lock"):
        return base - {family(ops[-1])}, slots
    return base, slots


def analyse(code, start, end):
    """The most accesses any guarded path from an attempt at the guard in
    code[start:end] makes, and the faults found. A path may go on into other
    functions of the section (a tail call keeps the guard held)."""
    index = {ins.address: i for i, ins in enumerate(code)}
    most = {(f, kind): 0 for f in FIELDS.values() for kind in ("read", "write")}
    faults = []
    holds = 0

    def target(ins):
        m = re.fullmatch(r"([0-9a-f]+)", ins.operands[0]) if ins.operands else None
        return int(m.group(1), 16) if m else None

    def walk(i, base, slots, counts, seen):
        while True:
            if i >= len(code):
                faults.append("a guarded path runs off the end")
                return
            if i in seen:
                # A loop under the guard, such as a scan of a small table:
                # harmless unless it goes round the record's fields again.
                if seen[i] != counts:
                    faults.append("a loop at %x accesses the record again" % code[i].address)
                return
            seen = dict(seen)
            seen[i] = counts
            ins = code[i]
            ops = ins.operands
            mn = ins.mnemonic
            memory = [(k, memory_operand(op)) for k, op in enumerate(ops)]
            on_record = [(k, m) for k, m in memory if m is not None and m[1] in base]
            if mn.startswith("mov") and len(ops) == 2 and ops[0] == "$0x0" and \
                    on_record and on_record[0][1][0] == 0 and mn in ("movb", "mov"):
                for key, value in counts.items():
                    most[key] = max(most[key], value)
                return  # the guard's release store
            for k, (displacement, _) in on_record:
                field = FIELDS.get(displacement)
                if field is None:
                    faults.append("%x: other access of the record: %s" % (ins.address, ins.text))
                    continue
                last = k == len(ops) - 1 and len(ops) > 1
                if mn.startswith(READ_ONLY) or not last and len(ops) > 1:
                    kinds = ["read"]
                elif mn.startswith("mov"):
                    kinds = ["write"]
                elif mn.startswith(READ_MODIFY_WRITE) or len(ops) == 1:
                    kinds = ["read", "write"]
                else:
                    kinds = ["read"]
                counts = dict(counts)
                for kind in kinds:
                    counts[(field, kind)] += 1
            if mn in ("ret", "retq", "repz ret"):
                for key, value in counts.items():
                    most[key] = max(most[key], value)
                return  # returns holding the guard (a retired lock)
            if mn.startswith("call") or (mn.startswith("jmp") and ins.relocation):
                if ins.relocation != GUARD_WAIT:
                    faults.append("%x: a call under the guard: %s %s"
                                  % (ins.address, ins.text, ins.relocation or ""))
                    return
                base, slots = follow_address(ins, base, slots)
                if mn.startswith("jmp"):
                    return
                i += 1
                continue
            base, slots = follow_address(ins, base, slots)
            if mn.startswith("j"):
                address = target(ins)
                if address is None or address not in index:
                    faults.append("%x: a jump out of the function under the guard" % ins.address)
                    return
                if mn.startswith("jmp"):
                    i = index[address]
                    continue
                walk(index[address], base, slots, counts, seen)
            i += 1

    for i in range(start, end):
        ins = code[i]
        # The guard is a byte: a wider compare-and-exchange is on something else.
        if ins.mnemonic != "lock cmpxchg" or len(ins.operands) != 2 or \
                not re.fullmatch(r"%(?:[abcd]l|[sd]il|[sb]pl|r\d+b)", ins.operands[0]):
            continue
        guard = memory_operand(ins.operands[1])
        if guard is None or guard[0] != 0:
            continue
        holds += 1
        # The record's address arrives in %rdi (the functions' one argument);
        # the code before the attempt, read in order, says where else it is.
        base, slots = frozenset({"rdi"}), frozenset()
        for before in code[start:i]:
            base, slots = follow_address(before, base, slots)
        counts = {key: 0 for key in most}
        # The path on which the attempt succeeded: past its jump on failure,
        # or along its jump on success.
        after = i + 1
        if after < len(code) and code[after].mnemonic in ("jne", "jnz"):
            after += 1
        elif after < len(code) and code[after].mnemonic in ("je", "jz"):
            after = index.get(target(code[after]), len(code))
        walk(after, base | {guard[1]}, slots, counts, {})
    if holds == 0:
        faults.append("no guard compare-and-exchange found")
    return most, faults


def report(name, most, faults, needs):
    (wr, ww), (rr, rw) = needs
    got = ((most[("writer", "read")], most[("writer", "write")]),
           (most[("readers", "read")], most[("readers", "write")]))
    verdict = "ok" if got == needs and not faults else "FAIL"
    print("%-4s %-31s writer %d read %d written, readers %d read %d written"
          " (needs %d/%d, %d/%d)" % (verdict, name, got[0][0], got[0][1], got[1][0],
                                     got[1][1], wr, ww, rr, rw))
    for fault in faults:
        print("     %s" % fault)
    return verdict == "ok"


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    objdump, path, library = sys.argv[1], sys.argv[2], sys.argv[3:]
    header = subprocess.run([objdump, "-f", path], check=True, capture_output=True,
                            text=True).stdout
    if "x86-64" not in header:
        arch = re.search(r"architecture: ([^,\n]+)", header)
        print("skipped: the check reads x86-64 code; %s is %s"
              % (path, arch.group(1) if arch else "another architecture"))
        return 77
    functions = disassemble(objdump, path)
    failed = False
    for name, needs in NEEDS.items():
        if name not in functions:
            print("FAIL %s: not in %s" % (name, path))
            failed = True
            continue
        most, faults = analyse(*functions[name])
        failed |= not report(name, most, faults, needs)
    found = set()
    for object_path in library:
        stem = os.path.basename(object_path).split(".")[0]
        if stem not in LOOPS:
            continue
        found.add(stem)
        most, faults = {}, []
        for code, start, end in disassemble(objdump, object_path).values():
            counts, more = analyse(code, start, end)
            faults += [f for f in more if f != "no guard compare-and-exchange found"]
            for key, value in counts.items():
                most[key] = max(most.get(key, 0), value)
        failed |= not report(stem + " (every hold)", most, faults, LOOPS[stem])
    if library:
        for stem in sorted(set(LOOPS) - found):
            print("FAIL %s: no such object among the library's" % stem)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
