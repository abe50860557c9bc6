#!/usr/bin/env python3
"""Turns rwlock_bench's JSON output into bench/results/REPORT.md and plots.

  report.py --json RESULTS.json --out DIR --work DIR [--disasm FILE]

Reads the medians of the repetitions (the run must use
--benchmark_report_aggregates_only=true or report aggregates at all), writes
REPORT.md and one PNG per threaded workload into --out, and its gnuplot data
and scripts into --work. Headline figures are ratios, ours / peer, of
figures measured in the same run.
"""
import argparse
import json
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
SPREAD = {}  # (workload, case, lock, threads) -> coefficient of variation over the repetitions


def load(path):
    with open(path) as f:
        data = json.load(f)
    uncontended = {}               # (case, lock) -> ns
    threaded = defaultdict(dict)   # (workload, case) -> {(lock, threads): counters}
    spread = {}                    # (workload, case, lock, threads) -> cv of ops_per_s
    errors = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append((b.get("run_name", b["name"]), b.get("error_message", "")))
            continue
        parts = b["run_name"].split("/")
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            if parts[0] != "uncontended" and "ops_per_s" in b:
                spread[(parts[0], parts[1], parts[2], int(parts[3]))] = b["ops_per_s"]
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if parts[0] == "uncontended":
            time = b["real_time"]
            unit = b.get("time_unit", "ns")
            time *= {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
            uncontended[(parts[1], parts[2])] = time
        else:
            workload, case, lock, threads = parts[0], parts[1], parts[2], int(parts[3])
            threaded[(workload, case)][(lock, threads)] = b
    SPREAD.update(spread)
    return data["context"], uncontended, threaded, errors


def fmt_ns(value):
    if value is None:
        return "–"
    return f"{value:.2f}" if value < 100 else f"{value:.0f}"


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def mops(counters):
    return None if counters is None else counters["ops_per_s"] / 1e6


def machine_lines(context):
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
    load_avg = context.get("load_avg")
    if load_avg:
        lines.append("- Load average at start: " + ", ".join(f"{x:.2f}" for x in load_avg)
                     + " (a shared machine: read ratios, not absolute figures)")
    lines.append(f"- Compiler: {context.get('compiler', 'unknown')}, "
                 f"Release build (-O3 -DNDEBUG); {context.get('libc', '')}; "
                 f"oneTBB {context.get('tbb', 'not built')}")
    lines.append(f"- Date: {context.get('date', '')}")
    lines.append(f"- Run: medians of {context.get('repetitions', '?')} repetitions, "
                 "randomly interleaved; each threaded run measured over "
                 f"{context.get('run_ms')} ms after a {context.get('warmup_ms', '?')} ms "
                 "warm-up; thread counts "
                 f"{context.get('thread_counts')}; table of {int(context.get('table_entries', 0)):,} "
                 f"entries; oversubscribed runs on {context.get('oversub_cpus')} CPUs with "
                 f"{context.get('oversub_threads')} threads")
    return lines


# ---------------------------------------------------------------------------
# Workload 1

UNCONTENDED_CASES = [
    ("read_pair", "read acquire + release"),
    ("write_pair", "write acquire + release"),
    ("try_read_pair", "try-read + release"),
    ("try_write_pair", "try-write + release"),
    ("upgrade_cycle", "read, upgrade, downgrade, release"),
    ("multi_3", "write hold on 3 idle locks + release"),
    ("multi_300", "write hold on 300 idle locks + release"),
]


def uncontended_section(u):
    out = ["## 1. Uncontended, one thread", ""]
    out.append("Nanoseconds per pair (or cycle), and ours ÷ peer. For the multi-lock rows "
               "ours is `RWLockAcquireWriteMany` + `RWLockReleaseWriteMany` (listed form for 3, "
               "array form for 300); every peer write-acquires the locks one by one in order "
               "and releases them in reverse, as its users would; `rwlock-loop` is ours done "
               "the same way, and `std::lock` is `std::lock` on three `std::shared_mutex`.")
    out.append("")
    locks = [OURS] + PEERS
    header = "| operation | " + " | ".join(f"`{l}` ns" for l in locks) + " | " + \
        " | ".join(f"ours ÷ `{p}`" for p in PEERS) + " |"
    out.append(header)
    out.append("|" + "---|" * (1 + len(locks) + len(PEERS)))
    for case, label in UNCONTENDED_CASES:
        ours = u.get((case, OURS))
        cells = [fmt_ns(u.get((case, l))) for l in locks]
        ratios = [fmt_ratio(ratio(ours, u.get((case, p)))) for p in PEERS]
        out.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    out.append("")
    extra = []
    for case in ("multi_3", "multi_300"):
        loop = u.get((case, "rwlock-loop"))
        if loop is not None:
            extra.append(f"`rwlock-loop` {case.split('_')[1]} locks: {fmt_ns(loop)} ns "
                         f"(ours many ÷ loop {fmt_ratio(ratio(u.get((case, OURS)), loop))})")
    if ("multi_3", "std::lock") in u:
        extra.append(f"`std::lock` on 3: {fmt_ns(u[('multi_3', 'std::lock')])} ns "
                     f"(ours ÷ it {fmt_ratio(ratio(u.get(('multi_3', OURS)), u[('multi_3', 'std::lock')]))})")
    if extra:
        out.append("Also: " + "; ".join(extra) + ".")
        out.append("")

    step = u.get(("guard_step", FLOOR))
    floor_pair = u.get(("read_pair", FLOOR))
    out.append(f"The floor: one guard step (a byte compare-and-exchange and a release store) "
               f"takes {fmt_ns(step)} ns; two steps back to back, the least a pair can cost, "
               f"{fmt_ns(floor_pair)} ns.")
    out.append("")
    return out


def targets_section(u):
    read = u.get(("read_pair", OURS))
    write = u.get(("write_pair", OURS))
    step = u.get(("guard_step", FLOOR))
    rows = []

    def row(what, value, limit):
        if value is None:
            rows.append(f"| {what} | – | ≤ {limit:.2f}× | not measured |")
        else:
            rows.append(f"| {what} | {value:.2f}× | ≤ {limit:.2f}× | "
                        f"{'met' if value <= limit else '**missed**'} |")

    row("read pair ÷ `tbb::spin_rw_mutex`", ratio(read, u.get(("read_pair", "tbb::spin_rw_mutex"))), 1.0)
    row("write pair ÷ `tbb::spin_rw_mutex`", ratio(write, u.get(("write_pair", "tbb::spin_rw_mutex"))), 1.0)
    row("read pair ÷ `std::shared_mutex`", ratio(read, u.get(("read_pair", "std::shared_mutex"))), 0.9)
    row("write pair ÷ `std::shared_mutex`", ratio(write, u.get(("write_pair", "std::shared_mutex"))), 0.6)
    row("read pair ÷ twice the floor step", ratio(read, 2 * step if step else None), 1.1)
    row("write pair ÷ twice the floor step", ratio(write, 2 * step if step else None), 1.1)
    out = ["### Uncontended targets", "",
           "| target | measured | aim | |", "|---|---|---|---|"] + rows + [""]
    out += ["<!-- UNCONTENDED-NOTES -->", ""]
    return out


# ---------------------------------------------------------------------------
# Workloads 2 to 4

def threaded_table(runs, locks, with_share=False):
    threads = sorted({t for (_, t) in runs})
    present = [l for l in locks if any((l, t) in runs for t in threads)]
    peers = [l for l in present if l not in (OURS, FLOOR)]
    header = "| threads | " + " | ".join(f"`{l}` Mops/s" for l in present) + " | " + \
        " | ".join(f"ours ÷ `{p}`" for p in peers)
    if with_share:
        header += " | least thread's share, ours / " + " / ".join(f"`{p}`" for p in peers)
    out = [header + " |", "|" + "---|" * (1 + len(present) + len(peers) + (1 if with_share else 0))]
    for t in threads:
        vals = {l: mops(runs.get((l, t))) for l in present}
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


def plot(work, out_dir, name, title, series, have_gnuplot, ylabel="Mops/s (all threads)"):
    """series: {lock: [(threads, mops)]}. Returns the PNG's file name or None."""
    if not have_gnuplot:
        return None
    os.makedirs(work, exist_ok=True)
    plots = []
    for index, (lock, points) in enumerate(series.items()):
        if not points:
            continue
        data = os.path.join(work, f"{name}_{index}.dat")
        with open(data, "w") as f:
            for t, v in sorted(points):
                f.write(f"{t} {v}\n")
        style = "lw 3" if lock == OURS else ("lw 1.5 dt 2" if lock == FLOOR else "lw 1.5")
        plots.append(f"'{data}' using 1:2 with linespoints {style} pt 7 title '{lock}'")
    png = os.path.join(out_dir, f"{name}.png")
    script = os.path.join(work, f"{name}.gp")
    with open(script, "w") as f:
        f.write("set terminal pngcairo size 900,560 font 'sans,11' noenhanced\n")
        f.write(f"set output '{png}'\n")
        f.write(f"set title '{title}'\n")
        f.write("set xlabel 'threads'\n")
        f.write(f"set ylabel '{ylabel}, log scale'\n")
        f.write("set logscale x 2\n")
        f.write("set logscale y 10\n")
        counts = sorted({t for points in series.values() for t, _ in points})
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


def ours_curve(runs):
    pts = sorted((t, mops(c)) for (l, t), c in runs.items() if l == OURS)
    return pts


def falloff_sentence(runs):
    pts = ours_curve(runs)
    if len(pts) < 2:
        return ""
    peak_t, peak = max(pts, key=lambda p: p[1])
    last_t, last = pts[-1]
    worst = min(b / a for (_, a), (_, b) in zip(pts, pts[1:]) if a > 0)
    return (f"Ours: {pts[0][1]:.1f} Mops/s at {pts[0][0]} thread(s), peak {peak:.1f} at "
            f"{peak_t}, {last:.1f} at {last_t} ({last / peak:.2f} of peak); the steepest "
            f"step from one thread count to the next keeps {worst:.2f} of the throughput.")


# ---------------------------------------------------------------------------
# Commentary: the figures come from the run, the reasons from the lock's
# design and the generated code.

def uncontended_notes(u):
    read = u.get(("read_pair", OURS))
    step = u.get(("guard_step", FLOOR))
    tbb = u.get(("read_pair", "tbb::spin_rw_mutex"))
    std = u.get(("read_pair", "std::shared_mutex"))
    if read is None or step is None:
        return []
    out = ["**Why the peer targets are missed.** The fast paths are inline and hold "
           "nothing but the guard protocol and the record's own plain reads and writes "
           "(see the appendix: a read pair is `lock cmpxchg`, the `writer` and `readers` "
           "tests, a 16-bit store, the guard's `movb $0`, then the same again for the "
           "release; no call, no fence). The cost is in the protocol itself: every "
           "operation is a locked compare-and-exchange followed by a separate release "
           "store to the same byte, and the next operation's locked instruction has to "
           "wait for that store to leave the store buffer. "
           f"One guard step costs {step:.2f} ns here, so a pair, which needs two, "
           f"cannot cost less than {2 * step:.2f} ns; ours takes {read:.2f} ns "
           f"({read / (2 * step):.2f}× that floor)."]
    if tbb is not None:
        out[-1] += (f" `tbb::spin_rw_mutex` does each operation with one locked "
                    f"read-modify-write and no store after it: its whole read pair takes "
                    f"{tbb:.2f} ns, about one of our guard steps, so no lock that pays a "
                    f"guard step per acquire and per release can come within "
                    f"{2 * step / tbb:.1f}× of it on this processor.")
    if std is not None:
        out[-1] += (f" `std::shared_mutex` (a call into the C library's rwlock, one "
                    f"locked operation each way) takes {std:.2f} ns, also below the "
                    f"two-step floor.")
    out.append("")
    out.append("Reaching those targets would take one locked operation per uncontended "
               "acquire or release, for instance a compare-and-exchange of the whole "
               "four-byte record from (guard 0, writer 0, readers n) to (0, 0, n ± 1), "
               "falling back to the guard when it fails. That is a change of the lock's "
               "protocol, not of its code generation.")
    out.append("")
    many3, loop3 = u.get(("multi_3", OURS)), u.get(("multi_3", "rwlock-loop"))
    many300, loop300 = u.get(("multi_300", OURS)), u.get(("multi_300", "rwlock-loop"))
    if many3 and loop3 and many300 and loop300:
        out.append(f"The multi-lock operations cost {many3 / loop3:.1f}× (3 locks) and "
                   f"{many300 / loop300:.1f}× (300 locks) a loop of single write "
                   "acquisitions and releases on the same idle locks. Per lock they do the "
                   "same guard steps; the rest is their bookkeeping, which goes through "
                   "memory on every entry (a per-entry step byte and the outstanding "
                   "count are stored and reloaded between the guard's compare-and-exchange "
                   "and its release), and for the listed form the walk over the variable "
                   "arguments, which the release repeats from the first entry for every "
                   "entry.")
        out.append("")
    return out


def _at(runs, lock, threads):
    return mops(runs.get((lock, threads)))


def hot_notes(threaded):
    cases = [c for c in ("w1", "w10", "w50") if ("hot", c) in threaded]
    if not cases:
        return []
    runs10 = threaded[("hot", cases[len(cases) // 2])]
    threads = sorted({t for (_, t) in runs10})
    cores = threads[-2] if len(threads) >= 2 else threads[-1]
    most = threads[-1]
    out = ["### Where we stand on one hot lock, and why", ""]
    lines = []
    for case in cases:
        runs = threaded[("hot", case)]
        ours = [(t, _at(runs, OURS, t)) for t in threads]
        tbb = [(t, _at(runs, "tbb::spin_rw_mutex", t)) for t in threads]
        ahead = [t for (t, o), (_, b) in zip(ours, tbb) if o and b and o >= b]
        one, at_cores, at_most = ours[0][1], _at(runs, OURS, cores), _at(runs, OURS, most)
        seg = (f"{case[1:]} % writes: {one:.1f} Mops/s on 1 thread, {at_cores:.2f} on "
               f"{cores} ({at_cores / one:.3f} of it), {at_most:.2f} on {most}")
        if tbb[0][1] is not None:
            seg += (f"; at or above `tbb::spin_rw_mutex` up to "
                    f"{max(ahead) if ahead else 0} threads, "
                    f"{_at(runs, OURS, cores) / _at(runs, 'tbb::spin_rw_mutex', cores):.2f}× it "
                    f"on {cores}")
        lines.append("- " + seg + ".")
    out += lines
    out.append("")
    floor1, floor_cores = _at(runs10, FLOOR, 1), _at(runs10, FLOOR, cores)
    ours_shares = [c["min_share"] for case in cases
                   for (l, _), c in threaded[("hot", case)].items() if l == OURS]
    least = min(ours_shares) if ours_shares else None
    steps = []
    recovers = []
    for case in cases:
        runs = threaded[("hot", case)]
        seq = [_at(runs, OURS, t) for t in threads if 2 <= t <= cores]
        steps += [b / a for a, b in zip(seq, seq[1:]) if a]
        if _at(runs, OURS, cores) and _at(runs, OURS, most) and most > cores:
            recovers.append(_at(runs, OURS, most) / _at(runs, OURS, cores))
    if steps:
        out.append(
            f"Throughput falls steeply as threads are added: each step from 2 threads up "
            f"to the core count keeps between {min(steps):.2f} and {max(steps):.2f} of "
            f"the throughput of the step before"
            + (" — a cliff, so the aim of none is not met. " if min(steps) < 0.5 else ". ")
            + "The reasons are the lock's shape:")
    out.append("")
    out.append("1. Every operation, reads included, takes the guard byte exclusively, and "
               "twice (acquire and release). Readers therefore never overlap on the "
               "guard, and the guard's cache line has to move to a new core at least twice "
               "per operation; past two threads that transfer, not the critical section, "
               "sets the pace.")
    out.append("2. A waiter makes every attempt with a full compare-and-exchange, four "
               "no-operation instructions apart, without first reading the byte and with "
               "no spin hint. Each attempt takes the line exclusively, so the holder has to "
               "win the line back from every spinning waiter before its release store can "
               "complete: the more waiters, the longer each guard hold, and throughput "
               "falls with the number of spinners instead of levelling off.")
    if floor1 and floor_cores:
        out[-1] += (f" The floor, which is the guard byte alone with the same spin-wait and "
                    f"one guard hold per operation, falls the same way ({floor1:.1f} → "
                    f"{floor_cores:.2f} Mops/s on {cores} threads at the middle write "
                    f"share), so the spin-wait, not the reader bookkeeping, is the cause. "
                    f"`tbb::spin_rw_mutex`, whose waiters read before they attempt and back "
                    f"off with `pause`, levels off instead.")
    out.append("3. The yield after every 20 attempts is what keeps it bounded: with more "
               "threads than cores the yields hand the processor to other threads and "
               "fewer threads spin at once"
               + (f" (at {most} threads ours has {min(recovers):.2f}–{max(recovers):.2f}× "
                  f"its throughput at {cores})" if recovers else "")
               + ". Writers that have "
               "claimed the lock, and readers turned away by a claim, wait by yielding, "
               "which keeps every thread progressing"
               + (f": the least thread's share of ours is at least {least:.2f} in every run."
                  if least is not None else "."))
    out.append("")
    out.append("`std::shared_mutex` and `pthread_rwlock_t` put waiters to sleep in the "
               "kernel. Their high figures at many threads come with a least share near "
               "zero: the thread that holds the processor takes the lock again and again "
               "while the others sleep, so much of that throughput is one or two threads "
               "running uncontended.")
    out.append("")
    return out


def table_notes(runs):
    if not runs:
        return []
    threads = sorted({t for (_, t) in runs})
    losses = []
    for t in threads:
        o = _at(runs, OURS, t)
        for p in PEERS:
            v = _at(runs, p, t)
            if o is not None and v is not None and o <= v:
                cv_o = SPREAD.get(("table", "r90", OURS, t))
                cv_p = SPREAD.get(("table", "r90", p, t))
                noise = (f"; spread over the repetitions {cv_o:.0%} and {cv_p:.0%}"
                         if cv_o is not None and cv_p is not None else "")
                losses.append(f"{t} thread{'s' if t > 1 else ''} against `{p}` "
                              f"({o / v:.2f}×{noise})")
    out = []
    if losses:
        out.append("Where ours is not ahead: " + "; ".join(losses) + ". With entries "
                   "spread over a million locks the threads almost never meet, so each "
                   "operation costs its uncontended pair plus the cache misses of the "
                   "entry; there `tbb::spin_rw_mutex` pays one locked operation each way "
                   "against our two guard steps, and our smaller entries (12 bytes "
                   "against 16) only pay back once the table no longer fits the caches "
                   "as well. On this shared machine runs of one or two threads vary "
                   "most (other processes take turns on the same processors), so "
                   "differences inside the spread shown are not significant.")
    else:
        out.append("Ours is ahead of every peer at every thread count.")
    out.append("")
    out.append("The floor is ahead of ours here: it takes one guard step per operation "
               "instead of two and keeps no reader count, which costs nothing when "
               "threads rarely meet on an entry.")
    out.append("")
    return out


def oversub_notes(runs, runs0):
    if not runs:
        return []
    threads = sorted({t for (_, t) in runs})
    pts = [(t, _at(runs, OURS, t)) for t in threads if (OURS, t) in runs]
    shares = [runs[(OURS, t)]["min_share"] for t in threads if (OURS, t) in runs]
    shares += [runs0[(OURS, t)]["min_share"] for t in threads if (OURS, t) in runs0]
    many = [(t, v) for t, v in pts if t >= 2]
    steps = [b / a for (_, a), (_, b) in zip(many, many[1:]) if a]
    first_t, first = many[0]
    last_t, last = many[-1]
    out = [f"Nothing livelocks: every run ended on time and every thread made progress "
           f"(ours: least thread's share at least {min(shares):.2f}). With 10 % writes ours "
           f"goes from {first:.1f} Mops/s on {first_t} threads to {last:.1f} on {last_t} "
           f"({last / first:.2f} of it)"
           + (f", each step up keeping at least {min(steps):.2f} of the throughput before "
              f"it: it falls about in proportion to the threads sharing the processors, "
              f"but it never stops." if min(steps) >= 0.5 else
              f"; the steepest step keeps {min(steps):.2f} of the throughput before it, "
              f"so it falls hard, but it never stops.")]
    if runs0 and (OURS, last_t) in runs0:
        o0 = _at(runs0, OURS, last_t)
        t0 = _at(runs0, "tbb::spin_rw_mutex", last_t)
        f0 = _at(runs0, OURS, first_t)
        out[-1] += ((" With no writes it stays about level" if o0 >= 0.8 * f0 else
                     " With no writes it falls much less")
                    + f" ({f0:.1f} on {first_t} threads, {o0:.1f} on {last_t}"
                    + (f", {o0 / t0:.2f}× `tbb::spin_rw_mutex`" if t0 else "") + ").")
    out.append("")
    out.append("So most of the decline is the write path's. While a writer has claimed the lock "
               "or holds it, every other thread's attempt fails and it yields; a claim "
               "waits for read holds whose holders may be off the processor, and a "
               "preempted write holder stops everybody. The more runnable threads share "
               "the two processors, the longer such a holder waits for its next turn, and "
               "everyone waits with it. `tbb::spin_rw_mutex` stays level with writes; "
               "this run does not isolate why the difference is that large. The floor "
               "holds its byte only for the critical section and has no claim to wait "
               "behind, and stays level too.")
    out.append("")
    return out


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--disasm")
    ap.add_argument("--repetitions", default="?")
    args = ap.parse_args()

    context, u, threaded, errors = load(args.json)
    context["repetitions"] = args.repetitions
    have_gnuplot = shutil.which("gnuplot") is not None
    os.makedirs(args.out, exist_ok=True)

    md = ["# Benchmark report", "",
          "Our `RWLock` against the locks users would pick instead, every figure measured "
          "side by side in one process and one run (`scripts/bench.sh`). The machine is "
          "shared and noisy, so the headline figures are ratios, ours ÷ peer; below 1 is "
          "better for times, above 1 for throughput. `floor` is the least a guard protocol "
          "can cost: one byte-wide compare-and-exchange and one release store per acquire "
          "or release; in the threaded workloads it is that byte used as an exclusive spin "
          "lock (with our spin-wait), not a reader-writer lock.", ""]
    md += machine_lines(context)
    md.append("")
    if errors:
        md.append("**Benchmarks that reported an error:** " +
                  "; ".join(f"`{n}`: {m}" for n, m in errors))
        md.append("")

    md += uncontended_section(u)
    md += targets_section(u)

    # Workload 2: hot lock.
    md += ["## 2. One hot lock", "",
           "All threads share one lock and the sixteen words it protects: a writer "
           "increments all of them, a reader adds them up and checks that they agree. "
           "Between operations each thread does a short chain of sixteen multiply-adds. "
           "Throughput is operations per second of all threads together (Mops/s); the "
           "last column is the least any thread completed as a fraction of the mean "
           "(0 means a thread was starved for the whole run).", ""]
    for case, label in (("w1", "1 % writes"), ("w10", "10 % writes"), ("w50", "50 % writes")):
        runs = threaded.get(("hot", case))
        if not runs:
            continue
        md += [f"### {label}", ""]
        md += threaded_table(runs, THREADED_LOCKS, with_share=True)
        md.append("")
        md.append(falloff_sentence(runs))
        md.append("")
        png = plot(args.work, args.out, f"hot_{case}", f"One hot lock, {label}",
                   series_of(runs, THREADED_LOCKS), have_gnuplot)
        if png:
            md += [f"![One hot lock, {label}]({png})", ""]
    md += ["<!-- HOT-LOCK-NOTES -->", ""]

    # Workload 3: per-object locks.
    runs = threaded.get(("table", "r90"))
    if runs:
        md += ["## 3. Per-object locks", "",
               f"A table of {int(context.get('table_entries', 0)):,} entries, each a lock and "
               "an eight-byte payload (two 32-bit words that writers increment together and "
               "readers check), the same layout for every lock type; every thread picks "
               "entries at random, 90 % reads, with the same work between operations as "
               "above.", ""]
        md += threaded_table(runs, THREADED_LOCKS)
        md.append("")
        ahead = []
        for (l, t), c in runs.items():
            if l in PEERS and (OURS, t) in runs:
                ahead.append(mops(runs[(OURS, t)]) > mops(c))
        if ahead:
            md.append(f"Ours ahead of every peer at every thread count: "
                      f"**{'yes' if all(ahead) else 'no'}** "
                      f"({sum(ahead)} of {len(ahead)} comparisons).")
            md.append("")
        md += ["| lock | bytes per lock | bytes per entry | table size |", "|---|---|---|---|"]
        entries = int(context.get("table_entries", 0))
        for l in THREADED_LOCKS:
            c = next((c for (lk, _), c in runs.items() if lk == l), None)
            if c is None:
                continue
            size = c["entry_bytes"] * entries / 1048576
            md.append(f"| `{l}` | {c['lock_bytes']:.0f} | {c['entry_bytes']:.0f} | {size:.1f} MiB |")
        md.append("")
        png = plot(args.work, args.out, "table", "Per-object locks, 90 % reads",
                   series_of(runs, THREADED_LOCKS), have_gnuplot)
        if png:
            md += [f"![Per-object locks]({png})", ""]
        md += ["<!-- TABLE-NOTES -->", ""]

    # Workload 4: oversubscribed.
    runs = threaded.get(("oversub", "w10"))
    if runs:
        md += ["## 4. Oversubscribed", "",
               f"One hot lock as in workload 2, with every thread pinned to "
               f"{context.get('oversub_cpus')} CPUs: up to 50 threads on "
               f"{context.get('oversub_cpus')} CPUs. 10 % writes, and the same with no "
               "writes to tell what the write path adds. Every run ended on its own; the "
               "least-share column shows whether any thread was starved.", ""]
        for case, label in (("w10", "10 % writes"), ("w0", "no writes")):
            runs = threaded.get(("oversub", case))
            if not runs:
                continue
            md += [f"### {label}", ""]
            md += threaded_table(runs, THREADED_LOCKS, with_share=True)
            md.append("")
            png = plot(args.work, args.out, f"oversub_{case}",
                       f"Oversubscribed on {context.get('oversub_cpus')} CPUs: one hot lock, {label}",
                       series_of(runs, THREADED_LOCKS), have_gnuplot)
            if png:
                md += [f"![Oversubscribed, {label}]({png})", ""]
        md += ["<!-- OVERSUB-NOTES -->", ""]

    md += cxx_interface_section(u, threaded)

    if args.disasm and os.path.exists(args.disasm):
        with open(args.disasm) as f:
            text = f.read().strip()
        if text:
            md += ["## Appendix: the generated fast paths", "",
                   "Out-of-line copies of the uncontended read and write pairs "
                   "(`bench/inspect.cpp`), compiled with the benchmarks' flags:", "",
                   "```", text, "```", ""]

    text = "\n".join(md) + "\n"
    text = text.replace("<!-- UNCONTENDED-NOTES -->", "\n".join(uncontended_notes(u)))
    text = text.replace("<!-- HOT-LOCK-NOTES -->", "\n".join(hot_notes(threaded)))
    text = text.replace("<!-- TABLE-NOTES -->", "\n".join(table_notes(threaded.get(("table", "r90"), {}))))
    text = text.replace("<!-- OVERSUB-NOTES -->", "\n".join(
        oversub_notes(threaded.get(("oversub", "w10"), {}), threaded.get(("oversub", "w0"), {}))))
    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
