#!/usr/bin/env python3
"""Turns rwlock_bench's JSON output into bench/results/REPORT.md and plots.

  report.py --json RESULTS.json --out DIR --work DIR [--disasm FILE]
            [--readme README.md] [--docs docs/benchmarks.md]
  report.py --json RESULTS.json --headline-only [--readme ...] [--docs ...]

Reads the medians of the repetitions (or the single run of a benchmark that
has no aggregates) and every repetition's own figure, writes REPORT.md and
one PNG per threaded workload into --out, and its gnuplot data and scripts
into --work. Every figure and every sentence of commentary comes from the
JSON of one run, the machine's description included (the run records it):
a comparison states the figures it compares and the range of its
per-repetition ratios, and where a figure is missing the sentence is left
out. The headline figures are written between the lines HEADLINE_BEGIN and
HEADLINE_END of --readme and --docs, where those files have them.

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
PEERS = ["std::shared_mutex", "pthread_rwlock_t", "tbb::spin_rw_mutex", "ck_rwlock_t",
         "absl::Mutex"]
# Our record and operations written out bare in the benchmark (bench/locks.h):
# ours ÷ it is what the library costs, it ÷ the best peer what the protocol does.
TRANSCRIPTION = "transcription"
THREADED_LOCKS = [OURS] + PEERS + [FLOOR, TRANSCRIPTION]
TBB = "tbb::spin_rw_mutex"
CK = "ck_rwlock_t"
# Every aim of the report, written here once: an upper limit on a ratio of
# times ("at most") or a lower limit on a ratio of throughputs ("at least").
AIMS = {
    "pair_per_two_steps": 1.1,   # our read or write pair ÷ two guard steps, at most
    "pair_per_tbb": 1.0,         # our read or write pair ÷ tbb::spin_rw_mutex's, at most
    "read_per_shared": 0.9,      # our read pair ÷ std::shared_mutex's, at most
    "write_per_shared": 0.6,     # our write pair ÷ std::shared_mutex's, at most
    "multi_3_per_loop": 1.5,     # one call each way on 3 locks ÷ a loop, at most
    "multi_300_per_loop": 1.2,   # one call each way on 300 locks ÷ a loop, at most
    "release_per_loop": 1.2,     # the release pair from 30 entries up ÷ the loop's, at most
    "hot_w1_per_tbb": 0.4,       # ours ÷ tbb::spin_rw_mutex, hot lock at 1 % writes, at least
    "library_per_protocol": 0.95,  # ours ÷ the transcription in every threaded cell, at least
    "needless_giveups_pct": 1.0,   # needless upgrade give-ups at 8 threads, % of upgrades, below
}
LIBRARY_AIM = AIMS["library_per_protocol"]
# The 1-minute load average before the run from which the report calls the
# machine busy.
BUSY_LOAD = 1.0
LOAD_FIRST = "rwlock-load-first"  # a spin-shape variant of ours, hot-lock rows only


# ---------------------------------------------------------------------------
# The run

class Run:
    """One run's figures.

    uncontended  (case, lock) -> ns per pair or cycle
    threaded     (workload, case) -> {(lock, threads): counters}
    spread       (workload, case, lock, threads) -> coefficient of variation of ops_per_s
    reps         run_name -> {repetition index: value} (ns per iteration for the
                 uncontended names, ops_per_s for the threaded ones); in a run of
                 passes (bench/passes.py) the repetition index is the pass, and
                 the same index of two lock types of one row ran back to back
    other        run_name -> the benchmark's median entry (or its only entry), for
                 names outside the uncontended/ and threaded families
    """

    def __init__(self, path, args):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.argument_reads = data.get("argument_reads", {})
        self.reps = defaultdict(dict)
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
            if kind == "iteration":
                value = per_repetition_value(parts, b)
                if value is not None:
                    self.reps[rep_key(parts)][b.get("repetition_index", 0)] = value
            if "repetitions" in b:
                self.context.setdefault("repetitions", b["repetitions"])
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

    def missing_rows(self):
        """The threaded benchmarks the run's context says it ran but its JSON
        lacks, as names: every lock of a workload's case at every thread count
        the context lists for it, every built peer in the lock workloads, and
        every table size. A benchmark that failed is reported, not missing."""
        def listed(key):
            text = str(self.context.get(key, ""))
            return [int(x) for x in text.split(",") if x.strip().isdigit()]

        failed = {"/".join(name.split("/")[:4]) for name, _ in self.errors}
        built = [p for p, key in ((TBB, "tbb"), (CK, "ck"), ("absl::Mutex", "absl"))
                 if self.context.get(key, "not built") != "not built"]
        cases = set(self.threaded)
        cases |= {("table", f"r90-{n}") for n in listed("table_entries")}
        missing = []
        for workload, case in sorted(cases):
            runs = self.threaded.get((workload, case), {})
            counts = set(listed("oversub_threads" if workload == "oversub" else "thread_counts"))
            counts |= {t for _, t in runs}
            locks = {lock for lock, _ in runs}
            if workload in ("hot", "table", "oversub"):
                locks |= {OURS, "std::shared_mutex", "pthread_rwlock_t"} | set(built)
            for lock in sorted(locks):
                for t in sorted(counts):
                    name = tname(workload, case, lock, t)
                    if (lock, t) not in runs and name not in failed:
                        missing.append(name)
        return missing

    def ratio_range(self, a, b, invert=False):
        """The range (low, high) of a's ÷ b's figure over the repetitions both
        have (b ÷ a with invert), or None: each ratio of two figures of one
        repetition, which in a run of passes is one pass."""
        ra, rb = self.reps.get(a, {}), self.reps.get(b, {})
        ratios = []
        for i in set(ra) & set(rb):
            x, y = (rb[i], ra[i]) if invert else (ra[i], rb[i])
            if y:
                ratios.append(x / y)
        return (min(ratios), max(ratios)) if ratios else None

    def runs(self, workload, case):
        return self.threaded.get((workload, case), {})


def per_repetition_value(parts, b):
    if parts[0] == GIVEUPS:
        return b.get("needless_pct")
    if parts[0] == "uncontended":
        unit = b.get("time_unit", "ns")
        return b.get("real_time", 0) * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    return b.get("ops_per_s")


def rep_key(parts):
    """The name reps keeps a benchmark under: uncontended/<case>/<lock>, or
    <workload>/<case>/<lock>/<threads> without the options that follow."""
    if parts[0] == GIVEUPS:
        return "/".join(parts[:2])
    return "/".join(parts[:3] if parts[0] == "uncontended" else parts[:4])


def uname(case, lock):
    return f"uncontended/{case}/{lock}"


def tname(workload, case, lock, threads):
    return f"{workload}/{case}/{lock}/{threads}"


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


def table_cases(run):
    """The per-object table's cases, "r90-<entries>", smallest table first."""
    return sorted((c for (w, c) in run.threaded if w == "table" and "-" in c), key=table_entries)


def table_entries(case):
    return int(case.rsplit("-", 1)[1])


def fmt_range(values, fmt=fmt_ratio):
    lo, hi = min(values), max(values)
    return fmt(lo) if fmt(lo) == fmt(hi) else f"{fmt(lo)}–{fmt(hi)}"


# ---------------------------------------------------------------------------
# Leads and trails: ours against each peer, as "advantage" = how many times
# ours does the work of the peer in the same time (peer's time ÷ ours for
# timed cases, ours ÷ peer's throughput for the threaded ones).

def advantages(run, row):
    """row: (kind, key...) -> {peer: [(label, advantage, spread)]}, spread the
    (low, high) of the per-repetition advantages or None."""
    kind = row[0]
    out = {}
    for peer in PEERS:
        pairs = []
        if kind == "uncontended":
            for case, ours, label in row[1]:
                o, p = run.u(case, ours), run.u(case, peer)
                if o and p:
                    pairs.append((label, p / o,
                                  run.ratio_range(uname(case, ours), uname(case, peer), invert=True)))
        else:
            runs = run.runs(row[1], row[2])
            for t in thread_counts(runs):
                o, p = at(runs, OURS, t), at(runs, peer, t)
                if o and p:
                    pairs.append((t, o / p, run.ratio_range(tname(row[1], row[2], OURS, t),
                                                            tname(row[1], row[2], peer, t))))
        if pairs:
            out[peer] = pairs
    return out


def printed(value):
    """A ratio as fmt_spread prints it: a verdict holds for the printed range."""
    return float(f"{value:.2f}")


def verdict(advantage, spread):
    """"leads" only when every repetition's advantage is above 1, "trails" when
    every one is below, both as printed; otherwise (or with no repetitions to
    tell) "level"."""
    if spread is None:
        return "level"
    lo, hi = printed(spread[0]), printed(spread[1])
    if lo > 1:
        return "leads"
    if hi < 1:
        return "trails"
    return "level"


def fmt_spread(spread):
    """The range as printed: one figure where its ends print alike."""
    if spread is None:
        return "one repetition"
    lo, hi = f"{spread[0]:.2f}", f"{spread[1]:.2f}"
    return lo if lo == hi else f"{lo}–{hi}"


def lead_trail_cell(pairs, unit):
    groups = {"leads": [], "level": [], "trails": []}
    for k, a, spread in pairs:
        groups[verdict(a, spread)].append((k, a, spread))

    def label(k):
        if not isinstance(k, int):
            return str(k)
        return f"{k} thread" if k == 1 else f"{k}{unit}"

    def items(entries):
        return ", ".join(f"{label(k)}: {a:.2f}× ({fmt_spread(sp)})" for k, a, sp in entries)

    parts = []
    for word, entries in groups.items():
        if entries:
            shown = "**trails**" if word == "trails" else ("**leads**" if word == "leads" else word)
            parts.append(f"{shown} at {items(entries)}")
    return "; ".join(parts)


SUMMARY_ROWS = [
    ("uncontended pairs: read, write, try-read, try-write", "",
     ("uncontended", [("read_pair", OURS, "read"), ("write_pair", OURS, "write"),
                      ("try_read_pair", OURS, "try-read"), ("try_write_pair", OURS, "try-write")])),
    ("uncontended upgrade cycle", "", ("uncontended", [("upgrade_cycle", OURS, "cycle")])),
    ("write holds on 3 and on 300 idle locks (ours one call each way, listed or array "
     "form; peers a loop)", "",
     ("uncontended", [("multi_3", OURS, "3 listed"), ("multi_300", OURS, "300 array"),
                      ("multi_300", "rwlock-listed", "300 listed")])),
    ("one hot lock, 1 % writes", " threads", ("threaded", "hot", "w1")),
    ("one hot lock, 10 % writes", " threads", ("threaded", "hot", "w10")),
    ("one hot lock, 50 % writes", " threads", ("threaded", "hot", "w50")),
    ("oversubscribed, 10 % writes", " threads", ("threaded", "oversub", "w10")),
    ("oversubscribed, no writes", " threads", ("threaded", "oversub", "w0")),
]


def summary_rows(run):
    """SUMMARY_ROWS with a row for each size of the per-object table after the
    hot-lock rows."""
    tables = [(f"per-object locks, {table_entries(c):,} entries, 90 % reads", " threads",
               ("threaded", "table", c)) for c in table_cases(run)]
    return SUMMARY_ROWS[:6] + tables + SUMMARY_ROWS[6:]


def summary_section(run):
    rows = []
    for label, unit, row in summary_rows(run):
        adv = advantages(run, row)
        if adv:
            rows.append((label, {p: lead_trail_cell(v, unit) for p, v in adv.items()}))
    if not rows:
        return []
    peers = [p for p in PEERS if any(p in cells for _, cells in rows)]
    out = ["## Where ours leads and where it trails", "",
           "Ours against each peer in every workload of this run. The figure is our "
           "advantage: the peer's time ÷ ours for one thread on idle locks, our throughput "
           "÷ the peer's for the threaded workloads; above 1 ours is ahead. In brackets the "
           "range of the same ratio taken repetition by repetition: ours **leads** only "
           "where the whole range lies above 1, **trails** only where it lies below 1, and "
           "is level otherwise. " + pairing_sentence(run) + " Thread counts are against the "
           f"{run.context.get('allowed_cpus', '?')} CPUs the run was allowed.", "",
           "| workload | " + " | ".join(f"against `{p}`" for p in peers) + " |",
           "|" + "---|" * (1 + len(peers))]
    for label, cells in rows:
        out.append(f"| {label} | " + " | ".join(cells.get(p, "–") for p in peers) + " |")
    out.append("")
    return out


# ---------------------------------------------------------------------------
# Header

def other_work_running(context):
    """Whether other work was runnable as the run began: a 1-minute load
    average before it of at least one CPU's worth (None where unknown)."""
    try:
        return float(str(context.get("load_before", "")).split()[0]) >= BUSY_LOAD
    except (IndexError, ValueError):
        return None


def fmt_caches(caches):
    parts = []
    for c in caches or []:
        size = c.get("size", 0)
        text = f"{size // 1048576} MiB" if size >= 1048576 else f"{size // 1024} KiB"
        kind = {"Data": "d", "Instruction": "i", "Unified": ""}.get(c.get("type"), "")
        sharing = c.get("num_sharing", 0)
        parts.append(f"L{c.get('level')}{kind} {text}"
                     + (f" per {sharing} CPUs" if sharing and sharing > 1 else ""))
    return ", ".join(parts)


def machine_lines(run):
    """Everything here is from the run's JSON: the machine it ran on."""
    c = run.context
    model = c.get("cpu_model") or "unknown processor"
    family = c.get("cpu_family")
    lines = [f"- Machine: {model}"
             + (f" (family {family}, model {c.get('cpu_model_number')})" if family else "")
             + f", {c.get('cpu_mhz') or c.get('mhz_per_cpu', '?')} MHz, "
             f"{c.get('num_cpus', '?')} CPUs; host `{c.get('host_name', '?')}`"]
    caches = fmt_caches(c.get("caches"))
    if caches:
        lines.append(f"- Caches: {caches}")
    lines.append(f"- CPUs the run was allowed: {c.get('allowed_cpus', '?')} "
                 f"(`{c.get('allowed_cpu_list', '?')}`); every thread count below is against "
                 "these")
    load = [f"before the run `{c['load_before']}`" if c.get("load_before") else "",
            f"after it `{c['load_after']}`" if c.get("load_after") else ""]
    load = [x for x in load if x]
    if load:
        busy = other_work_running(c)
        lines.append("- Load average (1, 5, 15 min) of the whole machine: " + "; ".join(load) +
                     {True: ": other work was running as the run began, so absolute figures are "
                            "noisy; ratios of figures from the same run less so, and the ranges "
                            "show how much",
                      False: ": less than one CPU's worth of other work was runnable as the run "
                             "began (the figure after it counts the run's own threads); the "
                             "ranges show how much the figures varied",
                      None: ""}[busy])
    lines.append(f"- Build: {c.get('build_type', 'unknown')} (`{c.get('build_flags', '')}`), "
                 f"{c.get('compiler', 'unknown compiler')}; {c.get('libc', '')}; "
                 f"oneTBB {c.get('tbb', 'not built')}")
    lines.append(f"- Date: {c.get('date', '')}"
                 + (f"; the run took {int(c['run_seconds']) // 60} min "
                    f"{int(c['run_seconds']) % 60} s" if c.get("run_seconds") else ""))
    lines.append(f"- Run: medians of {run_order(run)}; "
                 + (f"single-thread benchmarks run at least {c['min_time_s']} s each; "
                    if c.get("min_time_s") else "")
                 + "threaded runs as each section says")
    return lines


def run_order(run):
    """How the repetitions were taken, for the machine lines."""
    c = run.context
    if not c.get("passes"):
        return f"{c.get('repetitions', '?')} repetitions, randomly interleaved"
    seconds = [float(x) for x in c.get("pass_seconds", "").split(",") if x]
    took = f", {fmt_range(seconds, lambda x: f'{x:.0f}')} s each" if seconds else ""
    return (f"{c['passes']} passes, one process each{took}; in each pass the lock types of "
            "a row ran back to back, in an order that turns from pass to pass, and the rows "
            f"in an order shuffled per pass (seed {c.get('order_seed', '?')})")


def pairing_sentence(run):
    """What a per-repetition ratio compares, in this run."""
    if not run.context.get("passes"):
        return ("The repetitions were randomly interleaved over the whole run, so two "
                "figures of one repetition may have been taken minutes apart, and the range "
                "includes the machine's drift over the run.")
    return ("A repetition is one pass of the suite, in which the lock types of each row "
            "(one workload, case and thread count) ran back to back, so each ratio of the "
            "range compares two figures taken seconds apart. The order within a row turns "
            "from pass to pass, balanced so that over as many passes as the row has lock "
            "types (twice as many for an odd number) each runs at each position, and right "
            "after each other one, equally often.")


def window_sentence(run, oversub=False):
    c = run.context
    window = c.get("oversub_run_ms" if oversub else "run_ms", "?")
    sentence = (f"Each run is measured over {window} ms after a {c.get('warmup_ms', '?')} ms "
                "warm-up.")
    if not oversub and c.get("thread_placement") == "one-per-cpu":
        sentence += (" Every thread is pinned to a CPU of its own: thread t to the t-th CPU the "
                     "run was allowed, round robin past the last.")
    return sentence


HEADLINE_BEGIN = "<!-- bench-headline:begin -->"
HEADLINE_END = "<!-- bench-headline:end -->"


def ratio_text(value, spread):
    return f"{value:.2f}× ({fmt_spread(spread)})"


def lock_ratio(run, workload, case, a, b, t):
    """a's throughput ÷ b's on t threads and its range over the repetitions,
    (value, spread), or None where either has no figure."""
    runs = run.runs(workload, case)
    x, y = at(runs, a, t), at(runs, b, t)
    if not x or not y:
        return None
    return x / y, run.ratio_range(tname(workload, case, a, t), tname(workload, case, b, t))


def threaded_ratios(run, workload, case, peer, threads):
    """[(text, verdict)] of ours ÷ peer at each of `threads` that both have."""
    out = []
    for t in threads:
        measured = lock_ratio(run, workload, case, OURS, peer, t)
        if measured:
            out.append((f"{ratio_text(*measured)} on {t}", verdict(*measured)))
    return out


# The threaded workloads the caveat weighs, and the peers it names.
CAVEAT_ROWS = [("hot", "w1", "one hot lock, 1 % writes"), ("hot", "w10", "one hot lock, 10 % writes"),
               ("hot", "w50", "one hot lock, 50 % writes"),
               ("oversub", "w10", "oversubscribed ({cpus} CPUs), 10 % writes"),
               ("oversub", "w0", "oversubscribed ({cpus} CPUs), no writes")]
CAVEAT_PEERS = [CK, TBB, "absl::Mutex", "std::shared_mutex", "pthread_rwlock_t"]


def caveat_rows(run):
    """CAVEAT_ROWS with each size of the per-object table after the hot lock."""
    tables = [("table", c, f"per-object locks, {table_entries(c):,} entries, 90 % reads")
              for c in table_cases(run)]
    return CAVEAT_ROWS[:3] + tables + CAVEAT_ROWS[3:]


def counts_phrase(some, counts):
    """'at every thread count', 'from 8 threads on' or 'at 4 and 15 threads':
    `some` of the run's `counts`, in words that say no more than they are."""
    if len(some) > 1 and some == counts:
        return "at every thread count"
    if len(some) > 1 and some == [t for t in counts if t >= some[0]]:
        return f"from {some[0]} threads on"
    items = [str(t) for t in some]
    text = items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]
    return f"at {text} thread{'' if some == [1] else 's'}"


def spin_shape_caveat(run):
    """Where ours trails tbb on one hot lock at 1 % writes, what the spin-shape
    variant measured at the same thread counts in the same run."""
    runs = run.runs("hot", "w1")
    ts = [t for t in thread_counts(runs) if at(runs, OURS, t) and at(runs, TBB, t)
          and at(runs, LOAD_FIRST, t)]
    trailing = [t for (_, v), t in zip(threaded_ratios(run, "hot", "w1", TBB, ts), ts)
                if v == "trails"]
    if not trailing:
        return []
    parts = [f"{ratio_text(*lock_ratio(run, 'hot', 'w1', LOAD_FIRST, OURS, t))} ours and "
             f"{ratio_text(*lock_ratio(run, 'hot', 'w1', LOAD_FIRST, TBB, t))} `{TBB}`'s on {t}"
             for t in trailing]
    return [f"On one hot lock the cost is the spin shape: every attempt of our guard's "
            f"spin-wait is a full compare-and-exchange, so every waiter takes the record's "
            f"cache line from the holder. The same lock with a plain load of the guard before "
            f"each exchange (`{LOAD_FIRST}`, measured in this run at 1 % writes; the library "
            f"does not offer it) does " + ", ".join(parts) + " throughput.", ""]


def headline_lines(run, heading, report=None):
    """When not to use the lock, and the headline figures, with the run's
    machine: the block the README and docs/benchmarks.md show (`report` is
    the report's path from there; None within the report). The caveat is
    stated only as far as this run's figures bear it out."""
    c = run.context
    out = [f"{heading} When not to use it", ""]
    rows, workloads = [], []
    for workload, case, label in caveat_rows(run):
        runs = run.runs(workload, case)
        if not runs:
            continue
        label = label.format(cpus=c.get("oversub_cpus", "?"))
        workloads.append(label)
        behind = []
        for peer in CAVEAT_PEERS:
            ts = [t for t in thread_counts(runs) if at(runs, OURS, t) and at(runs, peer, t)]
            r = [(text, t) for (text, v), t in zip(threaded_ratios(run, workload, case, peer, ts), ts)
                 if v == "trails"]
            if r:
                behind.append(f"behind `{peer}` {counts_phrase([t for _, t in r], thread_counts(runs))}"
                              ": " + ", ".join(text for text, _ in r))
        if behind:
            rows.append(f"- {label}: " + "; ".join(behind))
    if rows:
        out += ["Where this run shows ours behind a peer over every repetition (ours ÷ the "
                "peer's throughput below 1 in all of them), that peer is the better choice. "
                "The threaded workloads where it does, with the ratio and its range over the "
                f"repetitions; thread counts are against the {c.get('allowed_cpus', '?')} CPUs "
                "the run was allowed:", ""] + rows + [""]
    elif workloads:
        out += [f"In this run ours trails no peer over every repetition in any threaded "
                f"workload ({'; '.join(workloads)}).", ""]
    out += spin_shape_caveat(run)
    figures = []
    read, write, step = run.u("read_pair", OURS), run.u("write_pair", OURS), run.u("guard_step", FLOOR)
    if read and write and step:
        peers = []
        for p in (TBB, "std::shared_mutex"):
            parts = [f"{what} {versus(run, case, OURS, case, p)[0]}"
                     for case, what in (("read_pair", "read"), ("write_pair", "write"))
                     if run.u(case, p)]
            if parts:
                peers.append(f"our time ÷ `{p}`'s: " + ", ".join(parts))
        two = [two_steps(run, "read_pair"), two_steps(run, "write_pair")]
        figures.append(f"uncontended, one thread: read pair {fmt_ns(read)} ns, write pair "
                       f"{fmt_ns(write)} ns, {ratio_text(*two[0])} and {ratio_text(*two[1])} "
                       "two guard steps (the least the protocol allows)"
                       + "".join(f"; {x}" for x in peers))
    for case in table_cases(run):
        table = run.runs("table", case)
        parts, leads, trails, count = [], 0, 0, 0
        for peer in PEERS:
            r = threaded_ratios(run, "table", case, peer, thread_counts(table))
            values = [ratio(at(table, OURS, t), at(table, peer, t)) for t in thread_counts(table)]
            values = [v for v in values if v]
            if r and values:
                parts.append(f"÷ `{peer}` {fmt_range(values)}")
                leads += sum(v == "leads" for _, v in r)
                trails += sum(v == "trails" for _, v in r)
                count += len(r)
        if parts:
            ts = thread_counts(table)
            figures.append(f"per-object locks, {table_entries(case):,} entries (90 % reads), "
                           f"ours ÷ the peer's throughput over {ts[0]} to {ts[-1]} threads: "
                           + ", ".join(parts) + f"; ahead over every repetition in {leads} of "
                           f"{count} comparisons, behind in {trails}")
    loop = run.u("multi_300", "rwlock-loop")
    for ours, form in ((OURS, "array"), ("rwlock-listed", "listed")):
        v = run.u("multi_300", ours)
        if v and loop:
            figures.append(f"write holds on 300 idle locks, {form} form ÷ a loop of single "
                           f"calls: {ratio_text(v / loop, run.ratio_range(uname('multi_300', ours), uname('multi_300', 'rwlock-loop')))}")
    floor = run.u("multi_300", "arguments-listed")
    if floor and loop and run.u("multi_300", "rwlock-listed"):
        spread = run.ratio_range(uname("multi_300", "arguments-listed"),
                                 uname("multi_300", "rwlock-loop"))
        figures[-1] += (f"; of that, passing the 300 arguments and reading each once, in the "
                        f"two calls, takes {ratio_text(floor / loop, spread)} the loop by itself "
                        f"(`arguments-listed`)")
    if figures:
        out += [f"{heading} Headline figures", "",
                (f"From [the benchmark report]({report}): " if report else "This run: ")
                + f"{c.get('cpu_model', 'unknown processor')}, "
                f"{c.get('allowed_cpus', '?')} CPUs allowed, load average "
                f"`{c.get('load_before', '?')}` before"
                + (f" and `{c['load_after']}` after" if c.get("load_after") else "")
                + f" the run, {c.get('date', '')[:10]}; in brackets the range over the "
                "repetitions.", ""]
        out += [f"- {x}" for x in figures]
        out.append("")
    return out


def write_headline(path, lines):
    """Replaces the lines between the headline markers of `path` (each marker
    a line of its own), if the file exists and has them."""
    if not path or not os.path.exists(path):
        return
    with open(path) as f:
        text = f.read().split("\n")
    stripped = [line.strip() for line in text]
    if HEADLINE_BEGIN not in stripped:
        return
    begin = stripped.index(HEADLINE_BEGIN)
    if HEADLINE_END not in stripped[begin + 1:]:
        return
    end = stripped.index(HEADLINE_END, begin + 1)
    block = "\n".join(lines).strip("\n").split("\n")
    with open(path, "w") as f:
        f.write("\n".join(text[:begin + 1] + block + text[end:]))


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
    md += headline_lines(run, "##")
    if run.errors:
        md.append("**Benchmarks that reported an error:** " +
                  "; ".join(f"`{n}`: {m}" for n, m in run.errors))
        md.append("")
    return md


# ---------------------------------------------------------------------------
# Workload 1: one thread, idle locks

UNCONTENDED_CASES = [
    ("read_pair", OURS, "read acquire + release"),
    ("write_pair", OURS, "write acquire + release"),
    ("try_read_pair", OURS, "try-read + release"),
    ("try_write_pair", OURS, "try-write + release"),
    ("failed_try_read", OURS, "try-read that fails (another thread holds the write hold)"),
    ("failed_try_write", OURS, "try-write that fails (another thread holds the write hold)"),
    ("upgrade_cycle", OURS, "read, upgrade, downgrade, release"),
    ("multi_3", OURS, "write hold on 3 idle locks + release, listed form"),
    ("multi_300", OURS, "write hold on 300 idle locks + release, array form"),
    ("multi_300", "rwlock-listed", "write hold on 300 idle locks + release, listed form"),
]


def uncontended_section(run):
    if not run.uncontended:
        return []
    out = ["## 1. Uncontended, one thread", ""]
    out.append("Nanoseconds per pair (or cycle), and ours ÷ peer with its range over the "
               "repetitions. For the multi-lock rows ours is one `RWLockAcquireWriteMany` + "
               "one `RWLockReleaseWriteMany` in the form the row names; every peer "
               "write-acquires the locks one by one in order and releases them in reverse, as "
               "its users would.")
    out.append("")
    locks = [OURS] + PEERS
    out.append("| operation | " + " | ".join(f"`{l}` ns" for l in locks) + " | " +
               " | ".join(f"ours ÷ `{p}`" for p in PEERS) + " |")
    out.append("|" + "---|" * (1 + len(locks) + len(PEERS)))
    for case, ours, label in UNCONTENDED_CASES:
        if run.u(case, ours) is None:
            continue
        cells = [fmt_ns(run.u(case, ours))] + [fmt_ns(run.u(case, l)) for l in PEERS]
        ratios = [versus(run, case, ours, case, p)[0] for p in PEERS]
        out.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    out.append("")
    if run.u("multi_3", "std::lock") is not None:
        out.append(f"`std::lock` on three `std::shared_mutex` (then three unlocks): "
                   f"{fmt_ns(run.u('multi_3', 'std::lock'))} ns; ours ÷ it "
                   f"{versus(run, 'multi_3', OURS, 'multi_3', 'std::lock')[0]}.")
        out.append("")
    step, pair = run.u("guard_step", FLOOR), run.u("read_pair", FLOOR)
    if step is not None and pair is not None:
        out.append(f"The floor: one guard step takes {fmt_ns(step)} ns, so two, what a pair of "
                   f"guard-protocol operations pays at least, {fmt_ns(2 * step)} ns; two steps "
                   f"back to back in one loop measure {fmt_ns(pair)} ns.")
        out.append("")
    out += uncontended_targets(run)
    return out


def two_steps(run, case):
    """Ours ÷ two guard steps of the same repetition, with its range."""
    o, step = run.u(case, OURS), run.u("guard_step", FLOOR)
    if not o or not step:
        return None
    spread = run.ratio_range(uname(case, OURS), uname("guard_step", FLOOR))
    if spread:
        spread = (spread[0] / 2, spread[1] / 2)
    return o / (2 * step), spread


def uncontended_targets(run):
    rows = [("read pair ÷ two guard steps", two_steps(run, "read_pair"), AIMS["pair_per_two_steps"]),
            ("write pair ÷ two guard steps", two_steps(run, "write_pair"),
             AIMS["pair_per_two_steps"])]
    for case in ("read_pair", "write_pair"):
        shared = AIMS["read_per_shared" if case == "read_pair" else "write_per_shared"]
        for peer, limit in ((TBB, AIMS["pair_per_tbb"]), ("std::shared_mutex", shared)):
            rows.append((f"{case.replace('_', ' ')} ÷ `{peer}`",
                         versus(run, case, OURS, case, peer)[1], limit))
    out = ["### Uncontended aims", "",
           "Met when the whole range over the repetitions meets the limit.", "",
           "| aim | measured (range) | limit | |", "|---|---|---|---|"]
    for what, measured, limit in rows:
        text = "–" if measured is None else ratio_text(*measured)
        out.append(f"| {what} | {text} | ≤ {limit:.2f}× | {aim_verdict(measured, limit)} |")
    out.append("")
    read, step = run.u("read_pair", OURS), run.u("guard_step", FLOOR)
    if not read or not step:
        return out
    # What each peer aim asks for, in guard steps: the figures say whether a
    # lock that pays two guard steps per pair can meet it on this machine.
    notes = []
    for peer, limit in ((TBB, AIMS["pair_per_tbb"]), ("std::shared_mutex", AIMS["read_per_shared"])):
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


def versus(run, case_a, lock_a, case_b, lock_b):
    """a's time ÷ b's, with the range over repetitions, as text."""
    x, y = run.u(case_a, lock_a), run.u(case_b, lock_b)
    r = ratio(x, y)
    if r is None:
        return "–", None
    spread = run.ratio_range(uname(case_a, lock_a), uname(case_b, lock_b))
    return ratio_text(r, spread), (r, spread)


def aim_verdict(measured, limit, above=False, strict=False):
    """met / **missed** / unsure, from the value and its range over repetitions
    as printed: met when the whole range meets the limit (at most it, at least
    it with `above`, below or above it with `strict`), missed when none of it
    does."""
    if measured is None:
        return "not measured"
    value, spread = measured
    value = printed(value)
    lo, hi = (printed(spread[0]), printed(spread[1])) if spread else (value, value)

    def meets(x):
        if above:
            return x > limit if strict else x >= limit
        return x < limit if strict else x <= limit

    if meets(lo) and meets(hi):
        return "met"
    if not meets(lo) and not meets(hi):
        return "**missed**"
    return "met at the median" if meets(value) else "**missed** at the median"


def sums_range(run, above, below):
    """The range over repetitions of (sum of the `above` cases) ÷ (sum of the
    `below` cases), each case a (case, lock) of the uncontended rows, taken
    repetition by repetition."""
    reps_above = [run.reps.get(uname(*key), {}) for key in above]
    reps_below = [run.reps.get(uname(*key), {}) for key in below]
    common = set.intersection(*(set(r) for r in reps_above + reps_below))
    ratios = []
    for i in common:
        denominator = sum(r[i] for r in reps_below)
        if denominator:
            ratios.append(sum(r[i] for r in reps_above) / denominator)
    return (min(ratios), max(ratios)) if ratios else None


def listed_floor_lines(run):
    """What the listed pair pays for passing and reading its arguments alone,
    and the least a listed pair that reads each argument once per call could
    then cost against the loop."""
    listed, loop = ("multi_300", "rwlock-listed"), ("multi_300", "rwlock-loop")
    floor = ("multi_300", "arguments-listed")
    t_listed, t_loop, t_floor = run.u(*listed), run.u(*loop), run.u(*floor)
    if None in (t_listed, t_loop, t_floor) or t_loop == 0:
        return []
    least = ratio_text((t_loop + t_floor) / t_loop, sums_range(run, [loop, floor], [loop]))
    over = ratio_text(t_listed / (t_loop + t_floor), sums_range(run, [listed], [loop, floor]))
    return [f"The listed form's arguments by themselves: two calls (one for each direction) "
            f"that pass the same 300 arguments and read each once, touching no lock "
            f"(`arguments-listed`), take {fmt_ns(t_floor)} ns. Where that cost adds to the guard "
            f"steps, a listed pair that reads every argument once in each call costs the loop "
            f"plus that, {least} the loop in this run; ours takes {over} that sum.", ""]


def load_first_lines(run):
    """The hot-lock rows of the spin-shape variant: what a plain load of the
    guard before each compare-and-exchange would change."""
    out = []
    for case, label in (("w1", "1 % writes"), ("w10", "10 % writes")):
        runs = run.runs("hot", case)
        rows = []
        for t in thread_counts(runs):
            o, v, p = at(runs, OURS, t), at(runs, LOAD_FIRST, t), at(runs, TBB, t)
            if not o or not v:
                continue
            cells = [str(t), f"{o:.2f}", f"{v:.2f}",
                     ratio_text(*lock_ratio(run, "hot", case, LOAD_FIRST, OURS, t))]
            if p:
                cells += [f"{p:.2f}", ratio_text(*lock_ratio(run, "hot", case, OURS, TBB, t)),
                          ratio_text(*lock_ratio(run, "hot", case, LOAD_FIRST, TBB, t))]
            else:
                cells += ["–", "–", "–"]
            rows.append("| " + " | ".join(cells) + " |")
        if rows:
            out += [f"| threads ({label}) | ours Mops/s | `{LOAD_FIRST}` Mops/s | "
                    f"`{LOAD_FIRST}` ÷ ours | `{TBB}` Mops/s | ours ÷ `{TBB}` | "
                    f"`{LOAD_FIRST}` ÷ `{TBB}` |", "|---|---|---|---|---|---|---|"] + rows + [""]
    if not out:
        return []
    return ["### What the spin shape costs", "",
            f"Every attempt of our guard's spin-wait is a full compare-and-exchange, so each "
            f"waiter takes the record's cache line from the holder at every attempt. "
            f"`{LOAD_FIRST}` is not offered by the library: it is our record and our operations "
            f"step for step, in the benchmark's own code, with one change: its spin-wait reads "
            f"the guard with a plain load and attempts only when the guard looks free. Same "
            f"workload, same run; in brackets the range over the repetitions.", ""] + out


def multi_lock_section(run):
    many3, loop3 = run.u("multi_3", OURS), run.u("multi_3", "rwlock-loop")
    many300 = run.u("multi_300", OURS)
    if many3 is None and many300 is None:
        return []
    out = ["## 2. Multi-lock operations", "",
           "`RWLockAcquireWriteMany` + `RWLockReleaseWriteMany` on idle locks against a loop "
           "of single `RWLockAcquireWrite` in order and `RWLockReleaseWrite` in reverse "
           "(`rwlock-loop`) on the same locks, each lock on a cache line of its own. The "
           "ratio's range over the repetitions is in brackets; an aim is met when the whole "
           "range meets it.", "",
           "| case | one call each way, ns | loop, ns | call ÷ loop | aim | |",
           "|---|---|---|---|---|---|"]
    for label, case, ours, limit in (
            ("3 locks, listed form", "multi_3", OURS, AIMS["multi_3_per_loop"]),
            ("3 locks, array form", "multi_3", "rwlock-array", AIMS["multi_3_per_loop"]),
            ("300 locks, array form", "multi_300", OURS, AIMS["multi_300_per_loop"]),
            ("300 locks, listed form", "multi_300", "rwlock-listed", AIMS["multi_300_per_loop"])):
        many, loop = run.u(case, ours), run.u(case, "rwlock-loop")
        if many is None:
            continue
        text, measured = versus(run, case, ours, case, "rwlock-loop")
        out.append(f"| {label} | {fmt_ns(many)} | {fmt_ns(loop)} | {text} | "
                   f"≤ {limit:.2f}× | {aim_verdict(measured, limit)} |")
    out.append("")
    out += listed_floor_lines(run)

    rows = []
    for n in RELEASE_COUNTS:
        loop = run.u(f"release_{n}", "loop")
        if loop is None:
            continue
        rows.append((n, loop, run.u(f"release_{n}", "array"), run.u(f"release_{n}", "listed")))
    if not rows:
        return out
    reads = run.argument_reads.get("listed_release", {})
    out += ["### The release against the count", "",
            "The write holds are taken one by one, then dropped by one "
            "`RWLockReleaseWriteMany` (array or listed form) or by single releases in reverse "
            "(the loop); each pair's time includes the acquisitions. The excess over the loop "
            "is the release's own cost beyond the guard steps. The listed form can only walk "
            "its arguments forwards; its argument reads are counted by a counting build of "
            "the library's multi-lock code (`rwlock_bench_reads`), in the same run.", "",
            "| entries | loop ns | array ns | array ÷ loop | array excess per entry, ns | "
            "listed ns | listed ÷ loop | listed excess per entry, ns | listed argument reads per entry |",
            "|---|---|---|---|---|---|---|---|---|"]
    for n, loop, array, listed in rows:
        def excess(v):
            return "–" if v is None else f"{(v - loop) / n:.2f}"
        count = reads.get(str(n))
        per_entry = f"{count / n:.2f}" if listed is not None and count else "–"
        array_text, _ = versus(run, f"release_{n}", "array", f"release_{n}", "loop")
        listed_text, _ = versus(run, f"release_{n}", "listed", f"release_{n}", "loop")
        out.append(f"| {n:,} | {fmt_ns(loop)} | {fmt_ns(array)} | {array_text} | "
                   f"{excess(array)} | {fmt_ns(listed)} | {listed_text} | "
                   f"{excess(listed)} | {per_entry} |")
    out.append("")
    aims = []
    for n, _, array, listed in rows:
        if n < 30:
            continue
        for form, value in (("array", array), ("listed", listed)):
            if value is None:
                continue
            text, measured = versus(run, f"release_{n}", form, f"release_{n}", "loop")
            aims.append(f"{form} at {n:,} {text}: {aim_verdict(measured, AIMS['release_per_loop'])}")
    if aims:
        per_entry = [loop / n for n, loop, _, _ in rows if n >= 30]
        out.append(f"Aim: the release pair within {AIMS['release_per_loop']:.2f}× of the loop's, {min(per_entry):.2f} to "
                   f"{max(per_entry):.2f} ns per entry, from 30 entries up: " + "; ".join(aims) + ".")
        out.append("")
    acquire = run.argument_reads.get("listed_acquire", {})
    if acquire:
        once = all(int(k) == v for k, v in acquire.items())
        out.append("The listed acquisition on idle locks reads "
                   + ("each argument once: " if once else "its arguments (once each would be as "
                      "many reads as entries): ")
                   + ", ".join(f"{v} reads for {k} entries" for k, v in sorted(
                       acquire.items(), key=lambda kv: int(kv[0]))) + ".")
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
    """The points of each lock for a log-scale plot: a run that counted
    nothing (a very short one) has no point."""
    series = {}
    for l in locks:
        pts = [(t, mops(c)) for (lk, t), c in runs.items() if lk == l and mops(c) > 0]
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


def versus_sentence(run, workload, case, peer):
    """Where ours is ahead of `peer` and where behind, thread count by thread
    count, each decided from the range of the per-repetition ratios."""
    runs = run.runs(workload, case)
    sides = {"ahead of": [], "level with": [], "behind": []}
    for t in thread_counts(runs):
        o, p = at(runs, OURS, t), at(runs, peer, t)
        if not o or not p:
            continue  # missing, or a run too short to count anything
        spread = run.ratio_range(tname(workload, case, OURS, t), tname(workload, case, peer, t))
        side = {"leads": "ahead of", "trails": "behind", "level": "level with"}[verdict(o / p, spread)]
        sides[side].append(f"{ratio_text(o / p, spread)} on {t}")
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
           "(0 means a thread was starved for the whole run). "
           + window_sentence(run) + f" Thread counts are against the "
           f"{run.context.get('allowed_cpus', '?')} CPUs the run was allowed.", ""]
    for case, label in cases:
        runs = run.runs("hot", case)
        out += [f"### {label}", ""]
        out += threaded_table(runs, THREADED_LOCKS, with_share=True)
        out.append("")
        for sentence in (curve_sentence(runs), curve_sentence(runs, FLOOR),
                         curve_sentence(runs, TBB), versus_sentence(run, "hot", case, TBB)):
            if sentence:
                out.append(sentence)
        out.append("")
        png = plot(run, f"hot_{case}", f"One hot lock, {label}", series_of(runs, THREADED_LOCKS))
        if png:
            out += [f"![One hot lock, {label}]({png})", ""]
    sentence = share_sentence([run.runs("hot", c) for c, _ in cases], [OURS] + PEERS)
    if sentence:
        out += [sentence, ""]
    runs = run.runs("hot", "w1")
    aims = []
    for t in thread_counts(runs):
        o, p = at(runs, OURS, t), at(runs, TBB, t)
        if o and p:
            measured = (o / p, run.ratio_range(tname("hot", "w1", OURS, t), tname("hot", "w1", TBB, t)))
            aims.append(f"{ratio_text(*measured)} on {t}: {aim_verdict(measured, AIMS['hot_w1_per_tbb'], above=True)}")
    if aims:
        out += [f"Aim: at 1 % writes, ours ≥ {AIMS['hot_w1_per_tbb']:.2f}× `{TBB}`'s throughput: " + "; ".join(aims) + ".", ""]
    out += load_first_lines(run)
    return out


def table_section(run):
    cases = table_cases(run)
    if not cases:
        return []
    out = ["## 4. Per-object locks", "",
           "Tables of " + ", ".join(f"{table_entries(c):,}" for c in cases) + " entries, each "
           "a lock and an eight-byte payload (two 32-bit "
           "words that writers increment together and readers check), laid out alike for every "
           "lock type: entries back to back from the start of one shared arena, which starts on "
           "a 64-byte cache line. Every thread picks entries at random, 90 % reads, with the "
           "same work between operations as above. " + window_sentence(run), ""]
    for case in cases:
        out += table_case_lines(run, case)
    return out


def table_case_lines(run, case):
    runs = run.runs("table", case)
    entries = table_entries(case)
    out = [f"### {entries:,} entries", ""]
    out += threaded_table(runs, THREADED_LOCKS)
    out.append("")
    ahead = []
    for t in thread_counts(runs):
        for p in PEERS:
            o, q = at(runs, OURS, t), at(runs, p, t)
            if o and q:
                spread = run.ratio_range(tname("table", case, OURS, t), tname("table", case, p, t))
                ahead.append((t, p, o / q, spread, verdict(o / q, spread)))
    if ahead:
        behind = [x for x in ahead if x[4] != "leads"]
        out.append(f"Ours ahead of every peer at every thread count, over the whole range of "
                   f"repetitions: **{'yes' if not behind else 'no'}** "
                   f"({len(ahead) - len(behind)} of {len(ahead)} comparisons; ours ÷ peer from "
                   f"{min(x[2] for x in ahead):.2f}× to {max(x[2] for x in ahead):.2f}×)."
                   + ("" if not behind else " Not ahead throughout: " + "; ".join(
                       f"`{p}` on {t} ({ratio_text(r, sp)}, {v})" for t, p, r, sp, v in behind)
                      + "."))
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
    png = plot(run, f"table_{entries}", f"Per-object locks, {entries:,} entries, 90 % reads",
               series_of(runs, THREADED_LOCKS))
    if png:
        out += [f"![Per-object locks, {entries:,} entries]({png})", ""]
    return out


def best_peer(runs, t):
    """The peer with the highest throughput on t threads, or None."""
    measured = [(at(runs, p, t), p) for p in PEERS if at(runs, p, t)]
    return max(measured)[1] if measured else None


def protocol_cells(run):
    """[(workload label, threads, ours ÷ transcription, transcription ÷ best
    peer, best peer)] over the hot-lock and table cells, each ratio a
    (value, spread) or None."""
    rows = [("hot", c, f"one hot lock, {c[1:]} % writes") for c in ("w1", "w10", "w50")]
    rows += [("table", c, f"per-object locks, {table_entries(c):,} entries") for c in table_cases(run)]
    cells = []
    for workload, case, label in rows:
        runs = run.runs(workload, case)
        for t in thread_counts(runs):
            library = lock_ratio(run, workload, case, OURS, TRANSCRIPTION, t)
            if library is None:
                continue
            peer = best_peer(runs, t)
            protocol = lock_ratio(run, workload, case, TRANSCRIPTION, peer, t) if peer else None
            cells.append((label, t, library, protocol, peer))
    return cells


def protocol_section(run):
    cells = protocol_cells(run)
    if not cells:
        return []
    out = ["## What the library costs, and what its protocol costs", "",
           f"`{TRANSCRIPTION}` is not offered by the library: it is our record and our "
           "operations written out bare in the benchmark's own code (bench/locks.h), step for "
           "step: the same compare-and-exchange at every attempt, the same plain field "
           "accesses and release store, the same spin-wait of cycles of 20 attempts with their "
           "pauses and yield, all inline, with no wait policy, check point or call into a "
           "library. Ours ÷ it is therefore what the library adds to its protocol; it ÷ the "
           "best peer of the cell (the peer with the highest median throughput there) is what "
           "the protocol itself gives against the strongest alternative. Throughput ratios: "
           "above 1 the first is faster. In brackets the range over the repetitions; the aim "
           f"for the library is ours ÷ `{TRANSCRIPTION}` ≥ {LIBRARY_AIM:.2f} in every cell.", "",
           f"| workload | threads | ours ÷ `{TRANSCRIPTION}` | aim ≥ {LIBRARY_AIM:.2f} | "
           f"best peer | `{TRANSCRIPTION}` ÷ best peer |", "|---|---|---|---|---|---|"]
    for label, t, library, protocol, peer in cells:
        out.append(f"| {label} | {t} | {ratio_text(*library)} | "
                   f"{aim_verdict(library, LIBRARY_AIM, above=True)} | "
                   f"{'–' if peer is None else f'`{peer}`'} | "
                   f"{'–' if protocol is None else ratio_text(*protocol)} |")
    out.append("")
    verdicts = [aim_verdict(library, LIBRARY_AIM, above=True) for _, _, library, _, _ in cells]
    met = sum(v == "met" for v in verdicts)
    out.append(f"Ours ÷ `{TRANSCRIPTION}` ≥ {LIBRARY_AIM:.2f} over the whole range in {met} of "
               f"{len(cells)} cells; at the median in "
               f"{sum(printed(library[0]) >= LIBRARY_AIM for _, _, library, _, _ in cells)}.")
    behind = [(label, t, protocol, peer) for label, t, _, protocol, peer in cells
              if protocol and verdict(*protocol) == "trails"]
    if behind:
        out.append(f"The protocol itself is behind the best peer over the whole range in "
                   f"{len(behind)} of {len(cells)} cells: "
                   + "; ".join(f"{label} on {t} (`{peer}`, {ratio_text(*protocol)})"
                               for label, t, protocol, peer in behind) + ".")
    out.append("")
    return out


def oversub_section(run):
    runs10, runs0 = run.runs("oversub", "w10"), run.runs("oversub", "w0")
    if not runs10 and not runs0:
        return []
    cpus = run.context.get("oversub_cpus")
    windows = [str(run.context.get(k, "")) for k in ("oversub_run_ms", "run_ms")]
    longer = all(w.isdigit() for w in windows) and int(windows[0]) > int(windows[1])
    out = ["## 5. Oversubscribed", "",
           f"One hot lock as in workload 3, with every thread pinned to {cpus} CPUs. 10 % "
           "writes, and the same with no writes. Many threads on few CPUs take turns by time "
           "slices of a few milliseconds" + (", so the window is longer. " if longer else ". ")
           + window_sentence(run, oversub=True), ""]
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
        sentence = versus_sentence(run, "oversub", case, TBB)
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
    limit = AIMS["needless_giveups_pct"]
    if at8:
        pct = at8[0]["needless_pct"]
        values = list(run.reps.get(f"{GIVEUPS}/threads:8", {}).values()) or [pct]
        spread = (min(values), max(values))
        word = aim_verdict((pct, spread), limit, strict=True)
        out.append(f"Aim: needless give-ups below {limit:g} % of the upgrades at 8 threads: "
                   f"{pct:.2f} % (repetitions {fmt_spread(spread)} %) — {word}.")
    else:
        out.append(f"Aim: needless give-ups below {limit:g} % at 8 threads — not measured "
                   "(no 8-thread row).")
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

def cxx_interface_section(run):
    """The C++ rows beside the C rows they wrap, and concurrent_hash_map with
    rwlock::SharedSpinMutex beside the same map with tbb::spin_rw_mutex."""
    u, threaded = run.uncontended, run.threaded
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
            out.append(f"| {label} | {fmt_ns(c)} | {fmt_ns(cxx)} | {via} | "
                       f"{versus(run, case, mutex, case, OURS)[0]} |")
    out.append("")
    if multi:
        out += [f"`{guard}` (one `RWLockAcquireWriteMany` and one `RWLockReleaseWriteMany`, "
                "array form) beside the array-form C call on the same number of locks and "
                "beside a loop of single write acquisitions (`rwlock-loop`); ranges over the "
                "repetitions in brackets:", "",
                "| locks | array-form C call ns | guard ns | loop ns | guard ÷ C call | guard ÷ loop |",
                "|---|---|---|---|---|---|"]
        for n, case in multi:
            array = "rwlock-array" if (case, "rwlock-array") in u else OURS
            if array == OURS and n < 30:
                array = None  # ours at 3 is the listed form: no like for like
            c = u.get((case, array)) if array else None
            g, loop = u.get((case, guard)), u.get((case, "rwlock-loop"))
            by_call = versus(run, case, guard, case, array)[0] if array else "–"
            out.append(f"| {n} | {fmt_ns(c)} | {fmt_ns(g)} | {fmt_ns(loop)} | "
                       f"{by_call} | {versus(run, case, guard, case, 'rwlock-loop')[0]} |")
        out.append("")
    if chmap:
        out += ["### `tbb::concurrent_hash_map`", "",
                f"The same map, workload and run with `{mutex}` and with the map's default "
                f"`{tbb}` as its mutex: random keys over twice the starting size, 80 % finds, "
                "10 % inserts that increment the value, 10 % erases. Mops/s of all threads; "
                "ours ÷ theirs with its range over the repetitions. " + window_sentence(run), "",
                f"| threads | `{mutex}` Mops/s | `{tbb}` Mops/s | ours ÷ `{tbb}` |", "|---|---|---|---|"]
        for t in sorted({t for (_, t) in chmap}):
            ours, theirs = mops(chmap.get((mutex, t))), mops(chmap.get((tbb, t)))
            r = ratio(ours, theirs)
            text = "–" if r is None else ratio_text(r, run.ratio_range(
                tname("chmap", "mixed", mutex, t), tname("chmap", "mixed", tbb, t)))
            out.append(f"| {t} | {'–' if ours is None else f'{ours:.2f}'} | "
                       f"{'–' if theirs is None else f'{theirs:.2f}'} | {text} |")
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
    protocol_section,
    oversub_section,
    upgrade_giveups_section,
    cxx_interface_section,
    appendix_section,
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--out")
    ap.add_argument("--work")
    ap.add_argument("--headline-only", action="store_true",
                    help="write only the headline blocks of --readme and --docs")
    ap.add_argument("--disasm")
    ap.add_argument("--readme")
    ap.add_argument("--docs")
    args = ap.parse_args()

    if not args.headline_only and (not args.out or not args.work):
        ap.error("--out and --work are required unless --headline-only")
    run = Run(args.json, args)
    missing = run.missing_rows()
    if missing:
        print(f"report.py: {args.json} lacks {len(missing)} of the benchmarks its context lists: "
              + ", ".join(missing), file=sys.stderr)
        return 1
    blocks = ((args.readme, "###", "bench/results/REPORT.md"),
              (args.docs, "###", "../bench/results/REPORT.md"))
    if args.headline_only:
        for path, heading, report in blocks:
            write_headline(path, headline_lines(run, heading, report))
        return 0
    os.makedirs(args.out, exist_ok=True)
    md = []
    for section in SECTIONS:
        md += section(run)
    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write("\n".join(md).rstrip("\n") + "\n")
    for path, heading, report in blocks:
        write_headline(path, headline_lines(run, heading, report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
