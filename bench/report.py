#!/usr/bin/env python3
"""Turns rwlock_bench's JSON output into bench/results/REPORT.md and plots.

  report.py --json RESULTS.json --out DIR --work DIR [--disasm FILE]
            [--repetitions N] [--load-before TEXT] [--load-after TEXT]

Reads the medians of the repetitions (or the single run of a benchmark that
has no aggregates), writes REPORT.md and one PNG per threaded workload into
--out, and its gnuplot data and scripts into --work. Every figure and every
sentence of commentary comes from the JSON of one run: a comparison states
the figures it compares, and where a figure is missing the sentence is left
out.

The report is a list of sections (SECTIONS, at the end). A section is a
function that takes the Run and returns its Markdown lines, or [] to leave
itself out; adding one is one function and one entry in that list.
"""
import argparse
import json
import math
import os
import platform
import shutil
import subprocess
import sys
from collections import defaultdict

OURS = "rwlock"
FLOOR = "floor"
PEERS = ["std::shared_mutex", "pthread_rwlock_t", "tbb::spin_rw_mutex"]
THREADED_LOCKS = [OURS] + PEERS + [FLOOR]
TBB = "tbb::spin_rw_mutex"


# ---------------------------------------------------------------------------
# The run

class Run:
    """One run's figures.

    uncontended  (case, lock) -> ns per pair or cycle
    threaded     (workload, case) -> {(lock, threads): counters}
    spread       (workload, case, lock, threads) -> coefficient of variation of ops_per_s
    other        run_name -> the benchmark's median entry (or its only entry), for
                 names outside the uncontended/ and threaded families
    """

    def __init__(self, path, args):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.context["repetitions"] = args.repetitions
        self.load_before = args.load_before
        self.load_after = args.load_after
        self.uncontended = {}
        self.threaded = defaultdict(dict)
        self.spread = {}
        self.other = {}
        self.errors = []
        self.out_dir = args.out
        self.work_dir = args.work
        self.disasm = args.disasm
        self.have_gnuplot = shutil.which("gnuplot") is not None

        chosen = {}  # run_name -> entry: the median if there is one, else the last iteration
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("error_occurred"):
                self.errors.append((name, b.get("error_message", "")))
                continue
            kind = b.get("run_type", "iteration")
            aggregate = b.get("aggregate_name")
            parts = name.split("/")
            if kind == "aggregate" and aggregate == "cv":
                if parts[0] in ("hot", "table", "oversub") and len(parts) >= 4 \
                        and parts[3].isdigit() and "ops_per_s" in b:
                    self.spread[(parts[0], parts[1], parts[2], int(parts[3]))] = b["ops_per_s"]
                continue
            if kind == "aggregate" and aggregate != "median":
                continue
            if kind == "aggregate" or name not in chosen or \
                    chosen[name].get("run_type") != "aggregate":
                chosen[name] = b

        for name, b in chosen.items():
            parts = name.split("/")
            if parts[0] == "uncontended" and len(parts) >= 3:
                unit = b.get("time_unit", "ns")
                ns = b["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
                self.uncontended[(parts[1], parts[2])] = ns
            elif parts[0] in ("hot", "table", "oversub", "chmap") and len(parts) >= 4 \
                    and parts[3].isdigit():
                self.threaded[(parts[0], parts[1])][(parts[2], int(parts[3]))] = b
            else:
                self.other[name] = b

    def u(self, case, lock):
        return self.uncontended.get((case, lock))

    def runs(self, workload, case):
        return self.threaded.get((workload, case), {})


# ---------------------------------------------------------------------------
# Formatting helpers

def fmt_ns(value):
    if value is None:
        return "–"
    return f"{value:.2f}" if value < 100 else f"{value:,.0f}"


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def mops(counters):
    return None if counters is None else counters["ops_per_s"] / 1e6


def at(runs, lock, threads):
    return mops(runs.get((lock, threads)))


def thread_counts(runs):
    return sorted({t for (_, t) in runs})


def fmt_range(values, fmt=fmt_ratio):
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else f"{fmt(lo)}–{fmt(hi)}"


def aim_row(what, value, limit, note=""):
    if value is None:
        return f"| {what} | – | ≤ {limit:.2f}× | not measured |"
    verdict = "met" if value <= limit else "**missed**"
    return f"| {what} | {value:.2f}×{note} | ≤ {limit:.2f}× | {verdict} |"


# ---------------------------------------------------------------------------
# Leads and trails: ours against each peer, as "advantage" = how many times
# ours does the work of the peer in the same time (peer's time ÷ ours for
# timed cases, ours ÷ peer's throughput for the threaded ones).

def advantages(run, row):
    """row: (kind, key...) -> {peer: [(label, advantage)]}."""
    kind = row[0]
    out = {}
    for peer in PEERS:
        pairs = []
        if kind == "uncontended":
            for case in row[1]:
                o, p = run.u(case, OURS), run.u(case, peer)
                if o and p:
                    pairs.append((case, p / o))
        else:
            runs = run.runs(row[1], row[2])
            for t in thread_counts(runs):
                o, p = at(runs, OURS, t), at(runs, peer, t)
                if o and p:
                    pairs.append((t, o / p))
        if pairs:
            out[peer] = pairs
    return out


CASE_LABELS = {
    "read_pair": "read", "write_pair": "write", "try_read_pair": "try-read",
    "try_write_pair": "try-write", "upgrade_cycle": "upgrade cycle",
    "multi_3": "3 locks", "multi_300": "300 locks",
}


def lead_trail_cell(pairs, unit):
    pairs = [(CASE_LABELS.get(k, k), a) for k, a in pairs]
    leads = [(k, a) for k, a in pairs if a >= 1.005]
    trails = [(k, a) for k, a in pairs if a <= 0.995]
    level = [(k, a) for k, a in pairs if 0.995 < a < 1.005]

    def part(word, items):
        keys = ", ".join(str(k) for k, _ in items)
        suffix = unit[:-1] if unit.endswith("s") and [k for k, _ in items] == [1] else unit
        return f"{word} at {keys}{suffix} ({fmt_range([a for _, a in items])})"

    every = "" if len(pairs) == 1 else (" at both" if len(pairs) == 2 else f" at all {len(pairs)}")
    if len(leads) == len(pairs):
        return f"**leads**{every} ({fmt_range([a for _, a in leads])})"
    if len(trails) == len(pairs):
        return f"**trails**{every} ({fmt_range([a for _, a in trails])})"
    parts = []
    if leads:
        parts.append(part("leads", leads))
    if level:
        parts.append(part("level", level))
    if trails:
        parts.append(part("**trails**", trails))
    return "; ".join(parts)


SUMMARY_ROWS = [
    ("uncontended pairs: read, write, try-read, try-write", "",
     ("uncontended", ["read_pair", "write_pair", "try_read_pair", "try_write_pair"])),
    ("uncontended upgrade cycle", "", ("uncontended", ["upgrade_cycle"])),
    ("write holds on 3 and on 300 idle locks (ours one call each way, peers a loop)", "",
     ("uncontended", ["multi_3", "multi_300"])),
    ("one hot lock, 1 % writes", " threads", ("threaded", "hot", "w1")),
    ("one hot lock, 10 % writes", " threads", ("threaded", "hot", "w10")),
    ("one hot lock, 50 % writes", " threads", ("threaded", "hot", "w50")),
    ("per-object locks, 90 % reads", " threads", ("threaded", "table", "r90")),
    ("oversubscribed, 10 % writes", " threads", ("threaded", "oversub", "w10")),
    ("oversubscribed, no writes", " threads", ("threaded", "oversub", "w0")),
]


def summary_section(run):
    rows = []
    for label, unit, row in SUMMARY_ROWS:
        adv = advantages(run, row)
        if adv:
            rows.append((label, {p: lead_trail_cell(v, unit) for p, v in adv.items()}))
    if not rows:
        return []
    peers = [p for p in PEERS if any(p in cells for _, cells in rows)]
    out = ["## Where ours leads and where it trails", "",
           "Ours against each peer in every workload of this run. The figure is our "
           "advantage: the peer's time ÷ ours for one thread on idle locks, our throughput "
           "÷ the peer's for the threaded workloads; above 1 ours is ahead. \"at 1, 2 "
           "threads\" lists the thread counts (or cases) of each side.", "",
           "| workload | " + " | ".join(f"against `{p}`" for p in peers) + " |",
           "|" + "---|" * (1 + len(peers))]
    for label, cells in rows:
        out.append(f"| {label} | " + " | ".join(cells.get(p, "–") for p in peers) + " |")
    out.append("")
    return out


# ---------------------------------------------------------------------------
# Header

def machine_lines(run):
    context = run.context
    lines = []
    model = ""
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = f"{int(line.split()[1]) / 1048576:.0f} GiB"
    except OSError:
        pass
    lines.append(f"- Machine: {model or platform.processor() or 'unknown processor'}, "
                 f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz"
                 f"{', ' + mem + ' memory' if mem else ''}; "
                 f"{platform.system()} {platform.release()}")
    load = []
    if context.get("load_avg") and not run.load_before:
        load.append("at the start " + ", ".join(f"{x:.2f}" for x in context["load_avg"]))
    if run.load_before:
        load.append(f"before the run `{run.load_before}`")
    if run.load_after:
        load.append(f"after it `{run.load_after}`")
    if load:
        lines.append("- Load average (1, 5, 15 min): " + "; ".join(load) +
                     f" on {context.get('num_cpus')} CPUs shared with other work: "
                     "absolute figures are noisy, ratios of figures from the same run less so")
    lines.append(f"- Compiler: {context.get('compiler', 'unknown')}, "
                 f"Release build (-O3 -DNDEBUG); {context.get('libc', '')}; "
                 f"oneTBB {context.get('tbb', 'not built')}")
    lines.append(f"- Date: {context.get('date', '')}")
    lines.append(f"- Run: medians of {context.get('repetitions', '?')} repetitions, "
                 "randomly interleaved; each threaded run measured over "
                 f"{context.get('run_ms')} ms after a {context.get('warmup_ms', '?')} ms "
                 "warm-up; thread counts "
                 f"{context.get('thread_counts')}; table of "
                 f"{int(context.get('table_entries', 0)):,} entries; oversubscribed runs on "
                 f"{context.get('oversub_cpus')} CPUs with {context.get('oversub_threads')} threads")
    return lines


def header_section(run):
    md = ["# Benchmark report", "",
          "Our `RWLock` against the locks users would pick instead, every figure measured "
          "side by side in one process and one run (`scripts/bench.sh`). Ratios are ours ÷ "
          "peer: below 1 is better for times, above 1 for throughput. `floor` is a guard "
          "byte alone: one byte-wide compare-and-exchange and one release store per "
          "acquire or release (a guard step); in the threaded workloads it is that byte "
          "used as an exclusive spin lock with our spin-wait, not a reader-writer lock.", ""]
    md += machine_lines(run)
    md.append("")
    if run.errors:
        md.append("**Benchmarks that reported an error:** " +
                  "; ".join(f"`{n}`: {m}" for n, m in run.errors))
        md.append("")
    return md


# ---------------------------------------------------------------------------
# Workload 1: one thread, idle locks

UNCONTENDED_CASES = [
    ("read_pair", "read acquire + release"),
    ("write_pair", "write acquire + release"),
    ("try_read_pair", "try-read + release"),
    ("try_write_pair", "try-write + release"),
    ("upgrade_cycle", "read, upgrade, downgrade, release"),
    ("multi_3", "write hold on 3 idle locks + release"),
    ("multi_300", "write hold on 300 idle locks + release"),
]


def uncontended_section(run):
    if not run.uncontended:
        return []
    out = ["## 1. Uncontended, one thread", ""]
    out.append("Nanoseconds per pair (or cycle), and ours ÷ peer. For the multi-lock rows "
               "ours is `RWLockAcquireWriteMany` + `RWLockReleaseWriteMany` (listed form for 3, "
               "array form for 300); every peer write-acquires the locks one by one in order "
               "and releases them in reverse, as its users would.")
    out.append("")
    locks = [OURS] + PEERS
    out.append("| operation | " + " | ".join(f"`{l}` ns" for l in locks) + " | " +
               " | ".join(f"ours ÷ `{p}`" for p in PEERS) + " |")
    out.append("|" + "---|" * (1 + len(locks) + len(PEERS)))
    for case, label in UNCONTENDED_CASES:
        if run.u(case, OURS) is None:
            continue
        cells = [fmt_ns(run.u(case, l)) for l in locks]
        ratios = [fmt_ratio(ratio(run.u(case, OURS), run.u(case, p))) for p in PEERS]
        out.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    out.append("")
    if run.u("multi_3", "std::lock") is not None:
        out.append(f"`std::lock` on three `std::shared_mutex` (then three unlocks): "
                   f"{fmt_ns(run.u('multi_3', 'std::lock'))} ns; ours ÷ it "
                   f"{fmt_ratio(ratio(run.u('multi_3', OURS), run.u('multi_3', 'std::lock')))}.")
        out.append("")
    step, pair = run.u("guard_step", FLOOR), run.u("read_pair", FLOOR)
    if step is not None and pair is not None:
        out.append(f"The floor: one guard step takes {fmt_ns(step)} ns, so two, what a pair of "
                   f"guard-protocol operations pays at least, {fmt_ns(2 * step)} ns; two steps "
                   f"back to back in one loop measure {fmt_ns(pair)} ns.")
        out.append("")
    out += uncontended_targets(run)
    return out


def uncontended_targets(run):
    read, write = run.u("read_pair", OURS), run.u("write_pair", OURS)
    step = run.u("guard_step", FLOOR)
    floor2 = 2 * step if step else None
    rows = [
        aim_row("read pair ÷ two guard steps", ratio(read, floor2), 1.1),
        aim_row("write pair ÷ two guard steps", ratio(write, floor2), 1.1),
        aim_row(f"read pair ÷ `{TBB}`", ratio(read, run.u("read_pair", TBB)), 1.0),
        aim_row(f"write pair ÷ `{TBB}`", ratio(write, run.u("write_pair", TBB)), 1.0),
        aim_row("read pair ÷ `std::shared_mutex`", ratio(read, run.u("read_pair", "std::shared_mutex")), 0.9),
        aim_row("write pair ÷ `std::shared_mutex`", ratio(write, run.u("write_pair", "std::shared_mutex")), 0.6),
    ]
    out = ["### Uncontended aims", "", "| aim | measured | limit | |", "|---|---|---|---|"]
    out += rows
    out.append("")
    if not read or not step:
        return out
    # What each peer aim asks for, in guard steps: the figures say whether a
    # lock that pays two guard steps per pair can meet it on this machine.
    notes = []
    for peer, limit in ((TBB, 1.0), ("std::shared_mutex", 0.9)):
        p = run.u("read_pair", peer)
        if p is None:
            continue
        allowed = limit * p
        notes.append(f"≤ {limit:.2f}× `{peer}` allows a read pair of {allowed:.2f} ns "
                     f"({allowed / step:.2f} guard steps of {step:.2f} ns)")
    if notes:
        out.append(f"Our read pair takes {read:.2f} ns, {read / step:.2f} guard steps. " +
                   "; ".join(notes) + ".")
        out.append("")
    return out


# ---------------------------------------------------------------------------
# Multi-lock operations

RELEASE_COUNTS = [3, 30, 300, 3000]


def listed_release_reads(n, short=16, checkpoints=32, shortest_run=8):
    """Arguments read by the listed release of n entries (rwlock/multi_lock.cpp)."""
    def run_reads(length):
        if length > short:
            return long_reads(length)
        return sum(p + 1 for p in range(1, length)) + 1

    def long_reads(size):
        run = max(shortest_run, -(-size // checkpoints))
        runs = -(-size // run)
        return (runs - 1) * run + run_reads(size - (runs - 1) * run) + (runs - 1) * run_reads(run)

    return n * (n + 1) // 2 if n <= short else long_reads(n)


def multi_lock_section(run):
    many3, loop3 = run.u("multi_3", OURS), run.u("multi_3", "rwlock-loop")
    many300, loop300 = run.u("multi_300", OURS), run.u("multi_300", "rwlock-loop")
    listed300 = run.u("multi_300", "rwlock-listed")
    if many3 is None and many300 is None:
        return []
    out = ["## 2. Multi-lock operations", "",
           "`RWLockAcquireWriteMany` + `RWLockReleaseWriteMany` on idle locks against a loop "
           "of single `RWLockAcquireWrite` in order and `RWLockReleaseWrite` in reverse "
           "(`rwlock-loop`) on the same locks, each lock on a cache line of its own.", "",
           "| case | one call each way, ns | loop, ns | call ÷ loop | limit | |",
           "|---|---|---|---|---|---|"]
    for label, many, loop, limit in (
            ("3 locks, listed form", many3, loop3, 1.5),
            ("300 locks, array form", many300, loop300, 1.2),
            ("300 locks, listed form", listed300, loop300, 1.2)):
        if many is None:
            continue
        r = ratio(many, loop)
        verdict = "–" if r is None else ("met" if r <= limit else "**missed**")
        out.append(f"| {label} | {fmt_ns(many)} | {fmt_ns(loop)} | {fmt_ratio(r)} | "
                   f"≤ {limit:.2f}× | {verdict} |")
    out.append("")

    rows = []
    for n in RELEASE_COUNTS:
        loop = run.u(f"release_{n}", "loop")
        if loop is None:
            continue
        rows.append((n, loop, run.u(f"release_{n}", "array"), run.u(f"release_{n}", "listed")))
    if not rows:
        return out
    out += ["### The release against the count", "",
            "The write holds are taken one by one, then dropped by one "
            "`RWLockReleaseWriteMany` (array or listed form) or by single releases in reverse "
            "(the loop). The excess over the loop is the release's own cost beyond the "
            "guard steps; the listed form's argument reads are counted from its algorithm.", "",
            "| entries | loop ns | array ns | array ÷ loop | array excess per entry, ns | "
            "listed ns | listed ÷ loop | listed excess per entry, ns | listed argument reads per entry |",
            "|---|---|---|---|---|---|---|---|---|"]
    for n, loop, array, listed in rows:
        def excess(v):
            return "–" if v is None else f"{(v - loop) / n:.2f}"
        reads = f"{listed_release_reads(n) / n:.2f}" if listed is not None else "–"
        out.append(f"| {n:,} | {fmt_ns(loop)} | {fmt_ns(array)} | {fmt_ratio(ratio(array, loop))} | "
                   f"{excess(array)} | {fmt_ns(listed)} | {fmt_ratio(ratio(listed, loop))} | "
                   f"{excess(listed)} | {reads} |")
    out.append("")
    arrays = [(n, ratio(a, l)) for n, l, a, _ in rows
              if a is not None and n >= 30 and ratio(a, l) is not None]
    if arrays:
        worst = max(r for _, r in arrays)
        out.append(f"Aim: the array release linear in the count, taken as its pair staying "
                   f"within 1.20× of the loop's (which is linear) from 30 entries up to the "
                   f"largest count: "
                   + ", ".join(f"{r:.2f}× at {n:,}" for n, r in arrays)
                   + f" — **{'met' if worst <= 1.2 else 'missed'}**. At 3 entries, where the "
                   "call's fixed cost counts most: "
                   + ", ".join(f"{fmt_ratio(ratio(a, l))} (array) and {fmt_ratio(ratio(v, l))} (listed)"
                               for n, l, a, v in rows if n == 3) + ".")
        out.append("")
    listed = [(n, (v - l) / n, listed_release_reads(n) / n) for n, l, _, v in rows if v is not None]
    if listed:
        out.append("The listed form can only walk its arguments forwards. Up to 16 entries it "
                   "reaches each one from the first argument; a longer list is split into at "
                   "most 32 runs of at least 8, with a copy of the `va_list` kept at the start of "
                   "each (a run longer than 16 is split again), and each entry is reached from the start of "
                   "its run. Per entry it reads at most 8.5 arguments within a run plus one for "
                   "each level of splitting (one level up to 512 entries, two up to 16,384), so "
                   "its reads grow as n·log n, slowly: per entry "
                   + ", ".join(f"{r:.2f} at {n:,}" for n, _, r in listed)
                   + " (the array form reads each entry once); in this run its excess over the "
                   "loop per entry is "
                   + ", ".join(f"{e:.2f} ns at {n:,}" for n, e, _ in listed) + ".")
        out.append("")
    return out


# ---------------------------------------------------------------------------
# Workloads 2 to 4: threaded

def threaded_table(runs, locks, with_share=False):
    threads = thread_counts(runs)
    present = [l for l in locks if any((l, t) in runs for t in threads)]
    peers = [l for l in present if l not in (OURS, FLOOR)]
    header = "| threads | " + " | ".join(f"`{l}` Mops/s" for l in present) + " | " + \
        " | ".join(f"ours ÷ `{p}`" for p in peers)
    if with_share:
        header += " | least thread's share, ours / " + " / ".join(f"`{p}`" for p in peers)
    out = [header + " |", "|" + "---|" * (1 + len(present) + len(peers) + (1 if with_share else 0))]
    for t in threads:
        vals = {l: at(runs, l, t) for l in present}
        cells = [("–" if vals[l] is None else f"{vals[l]:.2f}") for l in present]
        ratios = [fmt_ratio(ratio(vals.get(OURS), vals[p])) for p in peers]
        line = f"| {t} | " + " | ".join(cells) + " | " + " | ".join(ratios)
        if with_share:
            shares = []
            for l in [OURS] + peers:
                c = runs.get((l, t))
                shares.append("–" if c is None else f"{c['min_share']:.2f}")
            line += " | " + " / ".join(shares)
        out.append(line + " |")
    return out


def plot(run, name, title, series, ylabel="Mops/s (all threads)"):
    """series: {lock: [(threads, mops)]}. Returns the PNG's file name or None."""
    if not run.have_gnuplot or not series:
        return None
    os.makedirs(run.work_dir, exist_ok=True)
    plots = []
    for index, (lock, points) in enumerate(series.items()):
        data = os.path.join(run.work_dir, f"{name}_{index}.dat")
        with open(data, "w") as f:
            for t, v in sorted(points):
                f.write(f"{t} {v}\n")
        style = "lw 3" if lock == OURS else ("lw 1.5 dt 2" if lock == FLOOR else "lw 1.5")
        plots.append(f"'{data}' using 1:2 with linespoints {style} pt 7 title '{lock}'")
    png = os.path.join(run.out_dir, f"{name}.png")
    script = os.path.join(run.work_dir, f"{name}.gp")
    counts = sorted({t for points in series.values() for t, _ in points})
    with open(script, "w") as f:
        f.write("set terminal pngcairo size 900,560 font 'sans,11' noenhanced\n")
        f.write(f"set output '{png}'\n")
        f.write(f"set title '{title}'\n")
        f.write("set xlabel 'threads'\n")
        f.write(f"set ylabel '{ylabel}, log scale'\n")
        f.write("set logscale x 2\n")
        f.write("set logscale y 10\n")
        f.write("set xtics (" + ", ".join(f"'{t}' {t}" for t in counts) + ")\n")
        f.write(f"set xrange [{counts[0] * 0.9}:{counts[-1] * 1.1}]\n")
        f.write("set grid\n")
        f.write("set key outside right top\n")
        f.write("plot " + ", \\\n     ".join(plots) + "\n")
    subprocess.run(["gnuplot", script], check=True)
    return os.path.basename(png)


def series_of(runs, locks):
    series = {}
    for l in locks:
        pts = [(t, mops(c)) for (lk, t), c in runs.items() if lk == l]
        if pts:
            series[l] = pts
    return series


def fmt_frac(value):
    return f"{value:.2f}" if value >= 0.1 else f"{value:.3f}"


def curve_sentence(runs, lock=OURS):
    pts = sorted((t, mops(c)) for (l, t), c in runs.items() if l == lock)
    if len(pts) < 2:
        return ""
    peak_t, peak = max(pts, key=lambda p: p[1])
    last_t, last = pts[-1]
    steps = [(b / a, ta, tb) for (ta, a), (tb, b) in zip(pts, pts[1:]) if a > 0]
    if not steps or peak <= 0:
        return ""  # a run too short to have counted anything (the smoke run)
    worst, wa, wb = min(steps)
    name = "Ours" if lock == OURS else f"`{lock}`"
    return (f"{name}: {pts[0][1]:.2f} Mops/s at {pts[0][0]} thread{'s' if pts[0][0] > 1 else ''}, "
            f"peak {peak:.2f} at {peak_t}, {last:.2f} at {last_t} ({fmt_frac(last / peak)} of the "
            f"peak); the steepest step, from {wa} to {wb} threads, keeps {fmt_frac(worst)} of the "
            "throughput.")


def versus_sentence(runs, peer):
    """Where ours is ahead of `peer` and where behind, thread count by thread count."""
    sides = {"above": [], "level with": [], "below": []}
    for t in thread_counts(runs):
        o, p = at(runs, OURS, t), at(runs, peer, t)
        if not o or not p:
            continue  # missing, or a run too short to count anything
        r = o / p
        side = "above" if r >= 1.005 else ("below" if r <= 0.995 else "level with")
        sides[side].append(f"{r:.2f}× on {t}")
    parts = [f"{side} it " + ", ".join(items) for side, items in sides.items() if items]
    if not parts:
        return ""
    return f"Ours against `{peer}`: " + "; ".join(parts) + "."


def share_sentence(runs_list, locks):
    """The least thread's share in every run of each lock, over the given runs."""
    parts = []
    for l in locks:
        shares = [(c["min_share"], t) for runs in runs_list for (lk, t), c in runs.items() if lk == l]
        if shares:
            least, t = min(shares)
            parts.append(f"`{l}` {least:.2f} (on {t} threads)")
    if not parts:
        return ""
    return ("The least any thread completed, as a fraction of the mean, lowest over these "
            "runs: " + ", ".join(parts) + ".")


def hot_section(run):
    cases = [(c, label) for c, label in (("w1", "1 % writes"), ("w10", "10 % writes"),
                                         ("w50", "50 % writes")) if run.runs("hot", c)]
    if not cases:
        return []
    out = ["## 3. One hot lock", "",
           "All threads share one lock and the sixteen words it protects: a writer "
           "increments all of them, a reader adds them up and checks that they agree. "
           "Between operations each thread does a short chain of sixteen multiply-adds. "
           "Throughput is operations per second of all threads together (Mops/s); the "
           "last column is the least any thread completed as a fraction of the mean "
           "(0 means a thread was starved for the whole run).", ""]
    for case, label in cases:
        runs = run.runs("hot", case)
        out += [f"### {label}", ""]
        out += threaded_table(runs, THREADED_LOCKS, with_share=True)
        out.append("")
        for sentence in (curve_sentence(runs), curve_sentence(runs, FLOOR),
                         curve_sentence(runs, TBB), versus_sentence(runs, TBB)):
            if sentence:
                out.append(sentence)
        out.append("")
        png = plot(run, f"hot_{case}", f"One hot lock, {label}", series_of(runs, THREADED_LOCKS))
        if png:
            out += [f"![One hot lock, {label}]({png})", ""]
    sentence = share_sentence([run.runs("hot", c) for c, _ in cases], [OURS] + PEERS)
    if sentence:
        out += [sentence, ""]
    return out


def table_section(run):
    runs = run.runs("table", "r90")
    if not runs:
        return []
    entries = int(run.context.get("table_entries", 0))
    out = ["## 4. Per-object locks", "",
           f"A table of {entries:,} entries, each a lock and an eight-byte payload (two 32-bit "
           "words that writers increment together and readers check), laid out alike for every "
           "lock type: entries back to back from the start of one shared arena, which starts on "
           "a 64-byte cache line. Every thread picks entries at random, 90 % reads, with the "
           "same work between operations as above.", ""]
    out += threaded_table(runs, THREADED_LOCKS)
    out.append("")
    ahead = [(t, p, at(runs, OURS, t) / at(runs, p, t)) for t in thread_counts(runs)
             for p in PEERS if at(runs, OURS, t) and at(runs, p, t)]
    if ahead:
        behind = [(t, p, r) for t, p, r in ahead if r <= 1]
        out.append(f"Ours ahead of every peer at every thread count: "
                   f"**{'yes' if not behind else 'no'}** ({len(ahead) - len(behind)} of "
                   f"{len(ahead)} comparisons; ours ÷ peer from {min(r for *_, r in ahead):.2f}× "
                   f"to {max(r for *_, r in ahead):.2f}×)."
                   + ("" if not behind else " Not ahead: " + "; ".join(
                       f"`{p}` on {t} ({r:.2f}×"
                       + (f", spread over the repetitions {run.spread[('table', 'r90', OURS, t)]:.0%} "
                          f"and {run.spread[('table', 'r90', p, t)]:.0%}"
                          if ('table', 'r90', OURS, t) in run.spread
                          and ('table', 'r90', p, t) in run.spread else "") + ")"
                       for t, p, r in behind) + "."))
        out.append("")
    floor = [(t, at(runs, FLOOR, t) / at(runs, OURS, t)) for t in thread_counts(runs)
             if at(runs, FLOOR, t) and at(runs, OURS, t)]
    if floor:
        out.append("The floor ÷ ours: " + ", ".join(f"{r:.2f}× on {t}" for t, r in floor) + ".")
        out.append("")
    out += ["| lock | bytes per lock | bytes per entry | table size | table's offset in its cache line |",
            "|---|---|---|---|---|"]
    for l in THREADED_LOCKS:
        c = next((c for (lk, _), c in runs.items() if lk == l), None)
        if c is None:
            continue
        offset = c.get("table_line_offset")
        out.append(f"| `{l}` | {c['lock_bytes']:.0f} | {c['entry_bytes']:.0f} | "
                   f"{c['entry_bytes'] * entries / 1048576:.1f} MiB | "
                   f"{'–' if offset is None else f'{offset:.0f}'} |")
    out.append("")
    png = plot(run, "table", "Per-object locks, 90 % reads", series_of(runs, THREADED_LOCKS))
    if png:
        out += [f"![Per-object locks]({png})", ""]
    return out


def oversub_section(run):
    runs10, runs0 = run.runs("oversub", "w10"), run.runs("oversub", "w0")
    if not runs10 and not runs0:
        return []
    cpus = run.context.get("oversub_cpus")
    out = ["## 5. Oversubscribed", "",
           f"One hot lock as in workload 3, with every thread pinned to {cpus} CPUs. 10 % "
           "writes, and the same with no writes.", ""]
    for case, label, runs in (("w10", "10 % writes", runs10), ("w0", "no writes", runs0)):
        if not runs:
            continue
        out += [f"### {label}", ""]
        out += threaded_table(runs, THREADED_LOCKS, with_share=True)
        out.append("")
        lines = []
        for lock in (OURS, TBB, FLOOR):
            ts = [t for t in thread_counts(runs) if (lock, t) in runs]
            if len(ts) >= 2:
                first, last = at(runs, lock, ts[0]), at(runs, lock, ts[-1])
                lines.append(f"`{lock}` {first:.2f} Mops/s on {ts[0]} threads, {last:.2f} on "
                             f"{ts[-1]} ({fmt_frac(last / first)} of it)")
        if lines:
            out.append("From the fewest threads to the most: " + "; ".join(lines) + ".")
        sentence = versus_sentence(runs, TBB)
        if sentence:
            out.append(sentence)
        out.append("")
        png = plot(run, f"oversub_{case}", f"Oversubscribed on {cpus} CPUs: one hot lock, {label}",
                   series_of(runs, THREADED_LOCKS))
        if png:
            out += [f"![Oversubscribed, {label}]({png})", ""]
    sentence = share_sentence([runs10, runs0], [OURS] + PEERS)
    if sentence:
        starved = [l for l in [OURS] + PEERS
                   for r in (runs10, runs0) for (lk, _), c in r.items()
                   if lk == l and c["min_share"] == 0]
        out += [sentence + (" No thread of ours was starved for a whole run."
                            if OURS not in starved else ""), ""]
    return out


# ---------------------------------------------------------------------------
# Upgrade give-ups (bench/upgrade_giveups.cpp)

GIVEUPS = "BM_UpgradeGiveUps"


def upgrade_giveups_section(run):
    out = ["## 6. Upgrade give-ups", ""]
    rows = []
    for name, b in run.other.items():
        if not name.startswith(GIVEUPS):
            continue
        threads = b.get("threads")
        for part in name.split("/"):
            if part.startswith("threads:") and part[8:].isdigit():
                threads = int(part[8:])
        if threads is None:
            continue
        rows.append((int(threads), name, b))
    if not rows:
        out += [f"Not measured: this run has no `{GIVEUPS}` results.", ""]
        return out
    rows.sort()
    out += [f"The counters of `{GIVEUPS}` (`bench/upgrade_giveups.cpp`): upgrades made, "
            "upgrades that gave up their read hold, and the give-ups it counts as needless, "
            "also as a percentage of the upgrades.", "",
            "| threads | upgrades | gave up | needless | needless % |", "|---|---|---|---|---|"]

    def cell(b, key, fmt=None):
        if key not in b:
            return "–"
        value = b[key]
        if fmt is None:
            fmt = "{:,.0f}" if float(value).is_integer() else "{:,.1f}"
        return fmt.format(value)

    for threads, _, b in rows:
        out.append(f"| {threads} | {cell(b, 'upgrades')} | {cell(b, 'gave_up')} | "
                   f"{cell(b, 'needless')} | {cell(b, 'needless_pct', '{:.2f}')} |")
    out.append("")
    at8 = [b for threads, _, b in rows if threads == 8 and "needless_pct" in b]
    if at8:
        pct = at8[0]["needless_pct"]
        out.append(f"Aim: needless give-ups below 1 % of the upgrades at 8 threads: {pct:.2f} % — "
                   f"**{'met' if pct < 1 else 'missed'}**.")
    else:
        out.append("Aim: needless give-ups below 1 % at 8 threads — not measured (no 8-thread row).")
    out.append("")
    return out


# ---------------------------------------------------------------------------
# Appendix

def appendix_section(run):
    if not run.disasm or not os.path.exists(run.disasm):
        return []
    with open(run.disasm) as f:
        text = f.read().strip()
    if not text:
        return []
    return ["## Appendix: the generated fast paths", "",
            "Out-of-line copies of the uncontended read and write pairs "
            "(`bench/inspect.cpp`), compiled with the benchmarks' flags:", "",
            "```", text, "```", ""]


# ---------------------------------------------------------------------------
# The C++ interface (bench/cxx_interface.cpp)

def cxx_interface_section(u, threaded):
    """The C++ rows beside the C rows they wrap, and concurrent_hash_map with
    rwlock::SharedSpinMutex beside the same map with tbb::spin_rw_mutex."""
    mutex, guard, tbb = "rwlock::SharedSpinMutex", "rwlock::WriteLockAll", "tbb::spin_rw_mutex"
    pairs = [("read_pair", "read pair", "`std::shared_lock`"),
             ("write_pair", "write pair", "`std::unique_lock`"),
             ("try_read_pair", "try-read pair", "`std::shared_lock`, `std::try_to_lock`"),
             ("try_write_pair", "try-write pair", "`std::unique_lock`, `std::try_to_lock`"),
             ("upgrade_cycle", "read, upgrade, downgrade, release", "`scoped_lock`")]
    multi = sorted((int(case.split("_")[1]), case) for (case, lock) in u
                   if lock == guard and case.startswith("multi_"))
    chmap = threaded.get(("chmap", "mixed"), {})
    if not any((case, mutex) in u for case, _, _ in pairs) and not multi and not chmap:
        return []
    out = ["## The C++ interface", "",
           f"`{mutex}` (`rwlock/rwlock.hpp`) is one `RWLock` and calls the same inline "
           "operations; its rows come from the same run as the C rows. Nanoseconds per "
           "pair (or cycle).", "",
           "| operation | C calls ns | C++ ns | through | C++ ÷ C |", "|---|---|---|---|---|"]
    for case, label, via in pairs:
        c, cxx = u.get((case, OURS)), u.get((case, mutex))
        if cxx is not None:
            out.append(f"| {label} | {fmt_ns(c)} | {fmt_ns(cxx)} | {via} | {fmt_ratio(ratio(cxx, c))} |")
    out.append("")
    if multi:
        out += [f"`{guard}` (one `RWLockAcquireWriteMany` and one `RWLockReleaseWriteMany`, "
                "array form) beside the C call and beside a loop of single write "
                "acquisitions (`rwlock-loop`):", "",
                "| locks | C call ns | guard ns | loop ns | guard ÷ C call | guard ÷ loop |",
                "|---|---|---|---|---|---|"]
        for n, case in multi:
            c, g, loop = u.get((case, OURS)), u.get((case, guard)), u.get((case, "rwlock-loop"))
            out.append(f"| {n} | {fmt_ns(c)} | {fmt_ns(g)} | {fmt_ns(loop)} | "
                       f"{fmt_ratio(ratio(g, c))} | {fmt_ratio(ratio(g, loop))} |")
        out.append("")
    if chmap:
        out += ["### `tbb::concurrent_hash_map`", "",
                f"The same map, workload and run with `{mutex}` and with the map's default "
                f"`{tbb}` as its mutex: random keys over twice the starting size, 80 % finds, "
                "10 % inserts that increment the value, 10 % erases. Mops/s of all threads.", "",
                f"| threads | `{mutex}` Mops/s | `{tbb}` Mops/s | ours ÷ `{tbb}` |", "|---|---|---|---|"]
        for t in sorted({t for (_, t) in chmap}):
            ours, theirs = mops(chmap.get((mutex, t))), mops(chmap.get((tbb, t)))
            out.append(f"| {t} | {'–' if ours is None else f'{ours:.2f}'} | "
                       f"{'–' if theirs is None else f'{theirs:.2f}'} | {fmt_ratio(ratio(ours, theirs))} |")
        out.append("")
    return out

# The report, in order. Each entry: Run -> list of Markdown lines.
SECTIONS = [
    header_section,
    summary_section,
    uncontended_section,
    multi_lock_section,
    hot_section,
    table_section,
    oversub_section,
    upgrade_giveups_section,
    lambda run: cxx_interface_section(run.uncontended, run.threaded),
    appendix_section,
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--disasm")
    ap.add_argument("--repetitions", default="?")
    ap.add_argument("--load-before", default="")
    ap.add_argument("--load-after", default="")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    run = Run(args.json, args)
    md = []
    for section in SECTIONS:
        md += section(run)
    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write("\n".join(md).rstrip("\n") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
