#!/usr/bin/env python3
"""Counts the record accesses each inline operation makes while it holds the guard.

Usage: guard_accesses.py OBJDUMP OBJECT

OBJECT is guard_accesses.cpp compiled for x86-64: one out-of-line function
per operation. For each function the machine code is followed along every
path from a guard compare-and-exchange (lock cmpxchg on offset 0 of the
record) to the guard's release store (movb $0x0 to offset 0) or a return,
and the loads and stores of writer (offset 1) and readers (offset 2) on the
path are counted. The most that any one path makes must equal the table
below, which says what each operation needs per hold of the guard. A call
on such a path (other than the guard's own wait), a loop that never frees
the guard, or any other access of the record fails the check too.

Prints one line per function and exits 0 when all agree, 1 when one does
not, 77 (skipped, with the reason) on another architecture.
"""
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
    out = subprocess.run([objdump, "-d", "-r", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            current = []
            functions[m.group(1)] = current
            continue
        if current is None:
            continue
        m = re.match(r"^\s+[0-9a-f]+: R_X86_64_\w+\s+([^+\-\s]+)", line)
        if m and current:
            current[-1].relocation = m.group(1)
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(.+)$", line)
        if m:
            current.append(Instruction(int(m.group(1), 16), m.group(2).strip()))
    return out, functions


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


def analyse(name, code):
    """The most accesses any guarded path makes, and the faults found."""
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
                faults.append("a loop at %x never frees the guard" % code[i].address)
                return
            seen = seen | {i}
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

    for i, ins in enumerate(code):
        if ins.mnemonic != "lock cmpxchg" or len(ins.operands) != 2:
            continue
        guard = memory_operand(ins.operands[1])
        if guard is None or guard[0] != 0:
            continue
        holds += 1
        # The record's address arrives in %rdi (the functions' one argument);
        # the code before the attempt, read in order, says where else it is.
        base, slots = frozenset({"rdi"}), frozenset()
        for before in code[:i]:
            base, slots = follow_address(before, base, slots)
        counts = {key: 0 for key in most}
        # The attempt's own jump on failure leads to the wait, which returns
        # holding the guard; every path from here on holds it.
        walk(i + 1, base | {guard[1]}, slots, counts, frozenset())
    if holds == 0:
        faults.append("no guard compare-and-exchange found")
    return most, faults


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    objdump, path = sys.argv[1], sys.argv[2]
    header = subprocess.run([objdump, "-f", path], check=True, capture_output=True,
                            text=True).stdout
    if "x86-64" not in header:
        arch = re.search(r"architecture: ([^,\n]+)", header)
        print("skipped: the check reads x86-64 code; %s is %s"
              % (path, arch.group(1) if arch else "another architecture"))
        return 77
    _, functions = disassemble(objdump, path)
    failed = False
    for name, ((wr, ww), (rr, rw)) in NEEDS.items():
        if name not in functions:
            print("FAIL %s: not in %s" % (name, path))
            failed = True
            continue
        most, faults = analyse(name, functions[name])
        got = ((most[("writer", "read")], most[("writer", "write")]),
               (most[("readers", "read")], most[("readers", "write")]))
        verdict = "ok" if got == ((wr, ww), (rr, rw)) and not faults else "FAIL"
        failed |= verdict != "ok"
        print("%-4s %-31s writer %d read %d written, readers %d read %d written"
              " (needs %d/%d, %d/%d)" % (verdict, name, got[0][0], got[0][1], got[1][0],
                                         got[1][1], wr, ww, rr, rw))
        for fault in faults:
            print("     %s" % fault)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
