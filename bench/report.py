#!/usr/bin/env python3
"""Writes bench/results/REPORT.md, its plots and the headline blocks from the
JSON of one run of rwlock_bench (docs/benchmarks.md describes the JSON).

  report.py --json RESULTS.json --out DIR --work DIR [--disasm FILE]
            [--readme README.md] [--docs docs/benchmarks.md]
  report.py --json RESULTS.json --headline-only [--readme ...] [--docs ...]

Every name, label, unit and thread count comes from the run's catalog (the
"catalog" key of its context, written by the binary that ran); every figure
from the run's repetitions (in a run of passes, a repetition is a pass). The
rules, each written once below:
- a figure is the median over the repetitions;
- a ratio of two figures is the median of the ratios taken repetition by
  repetition, with the range of those ratios (`ratio`);
- a verdict (leads or trails, an aim met or missed) only where the whole
  range, as printed, lies on one side of its limit (`side`);
- a range whose ends print alike is printed as one figure (`fmt_ratio`);
- a benchmark the catalog lists that has no figure and no error is an error
  of the run, and no report is written (`Run.missing`).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
from collections import namedtuple

# Every aim of the report, written here once: a limit on a ratio (or a
# percentage), "at most", "at least" or "below" as each line says. The two
# peers the aims name are TBB and SHARED; every other lock is named by its
# role in the run's catalog.
AIMS = {
    "pair_per_two_steps": 1.1,     # our read or write pair ÷ two guard steps, at most
    "pair_per_tbb": 1.0,           # our read or write pair ÷ tbb::spin_rw_mutex's, at most
    "read_per_shared": 0.9,        # our read pair ÷ std::shared_mutex's, at most
    "write_per_shared": 0.6,       # our write pair ÷ std::shared_mutex's, at most
    "multi_3_per_loop": 1.5,       # one call each way on 3 locks ÷ a loop, at most
    "multi_many_per_loop": 1.2,    # one call each way on the many locks ÷ a loop, at most
    "release_per_loop": 1.2,       # the release pair from 30 entries up ÷ the loop's, at most
    "hot_w1_per_tbb": 0.4,         # ours ÷ tbb::spin_rw_mutex, hot lock at 1 % writes, at least
    "library_per_protocol": 0.95,  # ours ÷ the transcription in every threaded cell, at least
    "needless_giveups_pct": 1.0,   # needless upgrade give-ups at 8 threads, % of upgrades, below
}
TBB, SHARED = "tbb::spin_rw_mutex", "std::shared_mutex"  # the peers the aims name
BUSY_LOAD = 1.0  # the 1-minute load average before the run from which the machine is busy
THREADED = ("hot", "table", "oversub")  # the lock workloads, weighed against every peer
GIVEUPS = "BM_UpgradeGiveUps"
HEADLINE_BEGIN, HEADLINE_END = "<!-- bench-headline:begin -->", "<!-- bench-headline:end -->"
OPTION = re.compile(r"^[a-z_]+:[0-9.e+-]+s?$|^(manual|real)_time$")
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

Ratio = namedtuple("Ratio", "median low high")


# ---------------------------------------------------------------------------
# The rules

def spread(values):
    """The median and range of `values`, or None where there are none."""
    values = list(values)
    return Ratio(statistics.median(values), min(values), max(values)) if values else None


def ratio(a, b, scale=1.0):
    """The median and range of a[i] ÷ b[i] × scale over the repetitions i both
    have (a, b: {repetition: figure}), or None."""
    return spread(a[i] / b[i] * scale for i in a if i in b and b[i])


def printed(x):
    return float(f"{x:.2f}")


def side(r, limit):
    """+1 where the whole printed range lies above `limit`, -1 where below, else 0."""
    lo, hi = printed(r.low), printed(r.high)
    return 1 if lo > limit else -1 if hi < limit else 0


def verdict(r):
    return {1: "leads", -1: "trails", 0: "level"}[side(r, 1.0)] if r else "level"


def aim(r, limit, at_least=False, strict=False):
    """met, **missed**, or for a range on both sides "met at the median" or
    "**missed** at the median": met where the whole printed range meets the
    limit (at most it; at least it with `at_least`; `strict`: below or above)."""
    if r is None:
        return "not measured"
    def meets(x):
        x = printed(x)
        return (x > limit if strict else x >= limit) if at_least else \
            (x < limit if strict else x <= limit)
    if meets(r.low) and meets(r.high):
        return "met"
    if not meets(r.low) and not meets(r.high):
        return "**missed**"
    return "met at the median" if meets(r.median) else "**missed** at the median"


def fmt_ratio(r, unit="×"):
    if r is None:
        return "–"
    lo, hi = f"{r.low:.2f}", f"{r.high:.2f}"
    return f"{r.median:.2f}{unit}" + ("" if lo == hi else f" ({lo}–{hi})")


def fmt_ns(x):
    return "–" if x is None else (f"{x:.2f}" if x < 100 else f"{x:,.0f}")


def fmt_mops(x):
    return "–" if x is None else f"{x / 1e6:.2f}"


def fmt_frac(x):
    return f"{x:.2f}" if x >= 0.1 else f"{x:.3f}"


def counts_phrase(some, counts):
    """'at every thread count', 'from 8 threads on' or 'at 4 and 16 threads'."""
    if len(some) > 1 and some == counts:
        return "at every thread count"
    if len(some) > 1 and some == [t for t in counts if t >= some[0]]:
        return f"from {some[0]} threads on"
    items = [str(t) for t in some]
    text = items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]
    return f"at {text} thread{'' if some == [1] else 's'}"


# ---------------------------------------------------------------------------
# The run

def key_of(name):
    """A benchmark's name without the options Google Benchmark appends."""
    return "/".join(p for p in name.split("/") if not OPTION.match(p) or p.startswith("threads:"))


class Run:
    def __init__(self, data, disasm=None):
        self.context = data.get("context", {})
        if "catalog" not in self.context:
            raise SystemExit("report.py: the run's context has no catalog (an old binary's run?)")
        self.catalog = json.loads(self.context["catalog"])
        self.argument_reads = data.get("argument_reads", {})
        self.disasm = disasm
        self.roles = {lock["name"]: lock["role"] for lock in self.catalog["locks"]}
        self.order = [lock["name"] for lock in self.catalog["locks"]]
        self.workloads = {w["name"]: w for w in self.catalog["workloads"]}
        self.reps, self.entries, self.errors = {}, {}, []
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = key_of(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                self.errors.append((name, b.get("error_message", "")))
                continue
            unit = self.workloads.get(name.split("/")[0], {}).get("unit", "ops_per_s")
            value = b["real_time"] * UNITS[b["time_unit"]] if unit == "ns" else b.get(unit)
            if value is not None:
                self.reps.setdefault(name, {})[b.get("repetition_index", 0)] = value
                self.entries.setdefault(name, []).append(b)
        self.ours, self.peers = self.with_role("ours")[0], self.with_role("peer")
        self.floor, self.transcription = self.one("floor"), self.one("transcription")

    def with_role(self, role, names=None):
        return [n for n in (names or self.order) if self.roles.get(n) == role]

    def one(self, role, names=None):
        return (self.with_role(role, names) or [None])[0]

    def missing(self):
        """The benchmarks the catalog lists (those its filter selects) with no
        figure and no error."""
        pattern = self.context.get("filter", "")
        negate = pattern.startswith("-")
        pattern = re.compile(pattern[1:] if negate else pattern)
        failed = {name for name, _ in self.errors}
        return [n for n in self.catalog["benchmarks"]
                if bool(pattern.search(n)) != negate and n not in self.reps and n not in failed]

    def fig(self, name):
        values = self.reps.get(name)
        return statistics.median(values.values()) if values else None

    def counter(self, name, key):
        values = [e[key] for e in self.entries.get(name, []) if key in e]
        return statistics.median(values) if values else None

    def r(self, a, b, scale=1.0):
        return ratio(self.reps.get(a, {}), self.reps.get(b, {}), scale)

    def label(self, workload, case=None):
        w = self.workloads.get(workload, {})
        return w.get("label", workload) if case is None else \
            next((c["label"] for c in w.get("cases", []) if c["name"] == case), case)

    def cases(self, workload):
        return [c["name"] for c in self.workloads.get(workload, {}).get("cases", [])
                if any(n.startswith(f"{workload}/{c['name']}/") for n in self.reps)]

    def threads(self, workload, case=None):
        prefix = f"{workload}/{case}/" if case else f"{workload}/"
        return [t for t in self.workloads.get(workload, {}).get("threads", [])
                if any(n.startswith(prefix) and n.endswith(f"/{t}") for n in self.reps)]

    def locks(self, workload, case):
        """The lock types with a figure in a case, in the catalog's order."""
        return [l for l in self.order if any(n.startswith(f"{workload}/{case}/{l}/") or
                                             n == f"{workload}/{case}/{l}" for n in self.reps)]

    def u(self, case, lock):
        return self.fig(f"uncontended/{case}/{lock}")

    def ur(self, case, a, b, case_b=None, scale=1.0):
        return self.r(f"uncontended/{case}/{a}", f"uncontended/{case_b or case}/{b}", scale)

    def t(self, workload, case, lock, threads):
        return self.fig(f"{workload}/{case}/{lock}/{threads}")

    def tr(self, workload, case, a, b, threads):
        return self.r(f"{workload}/{case}/{a}/{threads}", f"{workload}/{case}/{b}/{threads}")

    def lock_in(self, case, role):
        return self.one(role, self.locks("uncontended", case)) if case else None

    def many(self):
        """The larger multi-lock case, "multi_<n>"."""
        return next((c for c in self.cases("uncontended") if c.startswith("multi_")
                     and c != "multi_3"), None)


# ---------------------------------------------------------------------------
# Tables and plots

def table(header, rows):
    """A Markdown table, or nothing where it has no row."""
    return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)] + \
        ["| " + " | ".join(str(c) for c in row) + " |" for row in rows] + [""] if rows else []


def threaded_table(run, workload, case, shares=False):
    locks = run.locks(workload, case)
    others = [l for l in locks if l not in (run.ours, run.floor) and run.roles[l] != "load-first"]
    locks = [l for l in locks if run.roles[l] != "load-first"]
    header = ["threads"] + [f"`{l}` Mops/s" for l in locks] + [f"ours ÷ `{p}`" for p in others]
    if shares:
        header.append("least thread's share, " + " / ".join(f"`{l}`" for l in [run.ours] + others))
    rows = []
    for t in run.threads(workload, case):
        row = [t] + [fmt_mops(run.t(workload, case, l, t)) for l in locks]
        row += [fmt_ratio(run.tr(workload, case, run.ours, p, t)) for p in others]
        if shares:
            share = [run.counter(f"{workload}/{case}/{l}/{t}", "min_share") for l in [run.ours] + others]
            row.append(" / ".join("–" if s is None else f"{s:.2f}" for s in share))
        rows.append(row)
    return table(header, rows)


def plot(run, out_dir, work_dir, workload, case, title):
    if not out_dir or not shutil.which("gnuplot"):
        return []
    name = f"{workload}_{case.replace('r90-', '')}"
    os.makedirs(work_dir, exist_ok=True)
    lines, counts = [], run.threads(workload, case)
    for i, lock in enumerate(l for l in run.locks(workload, case) if run.roles[l] != "load-first"):
        points = [(t, run.t(workload, case, lock, t)) for t in counts]
        points = [(t, v / 1e6) for t, v in points if v]
        if not points:
            continue
        data = os.path.join(work_dir, f"{name}_{i}.dat")
        with open(data, "w") as f:
            f.writelines(f"{t} {v}\n" for t, v in points)
        style = {"ours": "lw 3", "floor": "lw 1.5 dt 2"}.get(run.roles[lock], "lw 1.5")
        lines.append(f"'{data}' using 1:2 with linespoints {style} pt 7 title '{lock}'")
    if not lines or not counts:
        return []
    script = os.path.join(work_dir, f"{name}.gp")
    with open(script, "w") as f:
        f.write("set terminal pngcairo size 900,560 font 'sans,11' noenhanced\n"
                f"set output '{os.path.join(out_dir, name + '.png')}'\nset title '{title}'\n"
                "set xlabel 'threads'\nset ylabel 'Mops/s (all threads), log scale'\n"
                "set logscale x 2\nset logscale y 10\nset grid\nset key outside right top\n"
                "set xtics (" + ", ".join(f"'{t}' {t}" for t in counts) + ")\n"
                f"set xrange [{counts[0] * 0.9}:{counts[-1] * 1.1}]\n"
                "plot " + ", \\\n     ".join(lines) + "\n")
    subprocess.run(["gnuplot", script], check=True)
    return [f"![{title}]({name}.png)", ""]


# ---------------------------------------------------------------------------
# Sections: each takes the run (and where it writes plots) and returns lines

def fmt_cache(x):
    size, sharing = x.get("size", 0), x.get("num_sharing", 0)
    return (f"L{x.get('level')}{ {'Data': 'd', 'Instruction': 'i'}.get(x.get('type'), '') } "
            + (f"{size // 1048576} MiB" if size >= 1048576 else f"{size // 1024} KiB")
            + (f" per {sharing} CPUs" if sharing > 1 else ""))


def machine_section(run, **_):
    c = run.context
    busy = None
    try:
        busy = float(c.get("load_before", "").split()[0]) >= BUSY_LOAD
    except (IndexError, ValueError):
        pass
    caches = ", ".join(fmt_cache(x) for x in c.get("caches", []))
    seconds = [float(x) for x in c.get("pass_seconds", "").split(",") if x]
    out = ["# Benchmark report", "",
           "Our `RWLock` against the locks users would pick instead, every figure measured "
           "side by side in one process and one run (`scripts/bench.sh`). Ratios are ours ÷ "
           "peer: below 1 is better for times, above 1 for throughput. A ratio is the median "
           "of the ratios taken pass by pass (the two figures of one pass ran back to back), "
           "and in brackets is the range of those per-pass ratios; a verdict (leads, trails, "
           "met, missed) is given only where the whole range lies on one side of its limit, "
           "and an aim whose range lies on both sides is met or missed at the median. "
           f"`{run.floor}` is a guard byte alone: one byte-wide compare-and-exchange and one "
           "release store per acquire or release (a guard step); in the threaded workloads "
           "it is that byte used as an exclusive spin lock with our spin-wait, not a "
           "reader-writer lock.", "",
           f"- Machine: {c.get('cpu_model', 'unknown processor')} (family {c.get('cpu_family')}, "
           f"model {c.get('cpu_model_number')}), {c.get('cpu_mhz', '?')} MHz, "
           f"{c.get('num_cpus', '?')} CPUs; host `{c.get('host_name', '?')}`",
           f"- Caches: {caches}",
           f"- CPUs the run was allowed: {c.get('allowed_cpus', '?')} "
           f"(`{c.get('allowed_cpu_list', '?')}`); every thread count below is against these",
           f"- Load average (1, 5, 15 min) of the whole machine: before the run "
           f"`{c.get('load_before', '?')}`; after it `{c.get('load_after', '?')}`"
           + {True: ": other work was running as the run began, so absolute figures are "
                    "noisy; ratios of figures from the same pass less so, and the ranges show "
                    "how much",
              False: ": less than one CPU's worth of other work was runnable as the run began "
                     "(the figure after it counts the run's own threads)", None: ""}[busy],
           f"- Build: {c.get('build_type')} (`{c.get('build_flags')}`), {c.get('compiler')}; "
           f"{c.get('libc', '')}; oneTBB {c.get('tbb', 'not built')}",
           f"- Date: {c.get('date', '')}" + (f"; the run took {int(c['run_seconds']) // 60} min "
                                             f"{int(c['run_seconds']) % 60} s"
                                             if c.get("run_seconds") else ""),
           f"- Run: {c.get('passes', 1)} passes, one process each"
           + (f", {min(seconds):.0f}–{max(seconds):.0f} s each" if seconds else "")
           + "; in each pass the lock types of a row (one workload, case and thread count) "
           "ran back to back, in an order that turns from pass to pass so that each runs at "
           "each position, and right after each other one, equally often; the rows in an "
           f"order shuffled per pass (seed {c.get('order_seed', '?')}); single-thread "
           f"benchmarks run at least {c.get('min_time_s', '?')} s each; each threaded run is "
           f"measured over {c.get('run_ms', '?')} ms ({c.get('oversub_run_ms', '?')} ms "
           f"oversubscribed) after a {c.get('warmup_ms', '?')} ms warm-up"
           + (", every thread pinned to a CPU of its own (thread t to the t-th allowed CPU, "
              "round robin) except in the oversubscribed runs"
              if c.get("thread_placement") == "one-per-cpu" else ""), ""]
    if run.errors:
        out += ["**Benchmarks that reported an error:** "
                + "; ".join(f"`{n}`: {m}" for n, m in run.errors), ""]
    return out


def trailing(run, workload, case, peer):
    """[(threads, ratio)] where ours trails `peer` over the whole range."""
    return [(t, r) for t in run.threads(workload, case)
            for r in [run.tr(workload, case, run.ours, peer, t)] if verdict(r) == "trails"]


def headline_lines(run, heading="##", report=None, **_):
    c = run.context
    out, rows = [f"{heading} When not to use it", ""], []
    for workload in THREADED:
        for case in run.cases(workload):
            behind = []
            for peer in run.peers:
                tr = trailing(run, workload, case, peer)
                if tr:
                    behind.append(f"behind `{peer}` "
                                  f"{counts_phrase([t for t, _ in tr], run.threads(workload, case))}: "
                                  + ", ".join(f"{fmt_ratio(r)} on {t}" for t, r in tr))
            if behind:
                rows.append(f"- {run.label(workload)}, {run.label(workload, case)}: "
                            + "; ".join(behind))
    out += (["Where this run shows ours behind a peer over every pass (ours ÷ the peer's "
             "throughput below 1 in all of them), that peer is the better choice. The "
             "threaded workloads where it does, with the ratio and its range; thread counts "
             f"are against the {c.get('allowed_cpus', '?')} CPUs the run was allowed:", ""]
            + rows if rows else ["In this run ours trails no peer over every pass in any "
                                 "threaded workload."]) + [""]
    first = run.one("load-first", run.locks("hot", "w1"))
    slow = [t for t, _ in trailing(run, "hot", "w1", TBB)] if first else []
    if slow:
        out += ["On one hot lock the cost is the spin shape: every attempt of our guard's "
                "spin-wait is a full compare-and-exchange, so every waiter takes the record's "
                "cache line from the holder. The same lock with a plain load of the guard "
                f"before each exchange (`{first}`, measured in this run; the library does not "
                f"offer it), at {run.label('hot', 'w1')}, does "
                + ", ".join(f"{fmt_ratio(run.tr('hot', 'w1', first, run.ours, t))} ours and "
                            f"{fmt_ratio(run.tr('hot', 'w1', first, TBB, t))} `{TBB}`'s on {t}"
                            for t in slow) + " throughput.", ""]
    figures = []
    step = run.floor and run.u("guard_step", run.floor)
    if step and run.u("read_pair", run.ours):
        figures.append(
            f"uncontended, one thread: read pair {fmt_ns(run.u('read_pair', run.ours))} ns, "
            f"write pair {fmt_ns(run.u('write_pair', run.ours))} ns, "
            + " and ".join(fmt_ratio(two_steps(run, c)) for c in ("read_pair", "write_pair"))
            + " two guard steps (the least the protocol allows)"
            + "".join(f"; our time ÷ `{p}`'s: read {fmt_ratio(run.ur('read_pair', run.ours, p))}, "
                      f"write {fmt_ratio(run.ur('write_pair', run.ours, p))}"
                      for p in (TBB, SHARED) if run.u("read_pair", p)))
    for case in run.cases("table"):
        ts, parts, lead, trail, count = run.threads("table", case), [], 0, 0, 0
        for peer in run.peers:
            rs = [run.tr("table", case, run.ours, peer, t) for t in ts]
            rs = [r for r in rs if r]
            if rs:
                low, high = f"{min(r.median for r in rs):.2f}×", f"{max(r.median for r in rs):.2f}×"
                parts.append(f"÷ `{peer}` " + (low if low == high else f"{low}–{high}"))
                lead += sum(verdict(r) == "leads" for r in rs)
                trail += sum(verdict(r) == "trails" for r in rs)
                count += len(rs)
        if parts:
            figures.append(f"{run.label('table')}, {run.label('table', case)}, ours ÷ the "
                           f"peer's throughput over {ts[0]} to {ts[-1]} threads (medians): "
                           + ", ".join(parts) + f"; ahead over every pass in {lead} of "
                           f"{count} comparisons, behind in {trail}")
    many = run.many()
    loop = many and run.lock_in(many, "loop")
    for role, form in (("ours", "array"), ("listed", "listed")):
        lock = many and (run.ours if role == "ours" else run.lock_in(many, role))
        if lock and loop:
            figures.append(f"write holds on {many[6:]} idle locks, {form} form ÷ a loop of "
                           f"single calls: {fmt_ratio(run.ur(many, lock, loop))}")
    arguments = many and run.lock_in(many, "arguments")
    if arguments and loop:
        figures[-1] += (f"; of that, passing the {many[6:]} arguments and reading each once, in "
                        f"the two calls, takes {fmt_ratio(run.ur(many, arguments, loop))} the "
                        f"loop by itself (`{arguments}`)")
    if figures:
        out += [f"{heading} Headline figures", "",
                (f"From [the benchmark report]({report}): " if report else "This run: ")
                + f"{c.get('cpu_model', 'unknown processor')}, {c.get('allowed_cpus', '?')} CPUs "
                f"allowed, load average `{c.get('load_before', '?')}` before and "
                f"`{c.get('load_after', '?')}` after the run, {c.get('date', '')[:10]}; in "
                "brackets the range over the passes.", ""] + [f"- {x}" for x in figures] + [""]
    return out


def summary_section(run, **_):
    """Ours against each peer in every workload: leads, level or trails."""
    pairs = ["read_pair", "write_pair", "try_read_pair", "try_write_pair"]
    many = run.many()
    groups = [("uncontended pairs: " + ", ".join(run.label("uncontended", c) for c in pairs),
               [(c, run.ours, run.label("uncontended", c)) for c in pairs]),
              (run.label("uncontended", "upgrade_cycle"),
               [("upgrade_cycle", run.ours, "cycle")]),
              ("write holds on idle locks, ours one call each way, peers a loop",
               [("multi_3", run.ours, "3 listed")] + ([(many, run.ours, f"{many[6:]} array"),
                                                       (many, run.lock_in(many, "listed"),
                                                        f"{many[6:]} listed")] if many else []))]
    rows = []
    for label, cells in groups:   # the peer's time ÷ ours: above 1 ours is ahead
        rows.append((label, {p: [(what, run.ur(c, p, lock)) for c, lock, what in cells
                                 if lock and run.ur(c, p, lock)] for p in run.peers}))
    for workload in THREADED:
        for case in run.cases(workload):
            rows.append((f"{run.label(workload)}, {run.label(workload, case)}",
                         {p: [(f"{t} thread{'s' if t > 1 else ''}", r)
                              for t in run.threads(workload, case)
                              for r in [run.tr(workload, case, run.ours, p, t)] if r]
                          for p in run.peers}))

    def cell(items):
        parts = []
        for word, shown in (("leads", "**leads**"), ("level", "level"), ("trails", "**trails**")):
            these = [f"{what}: {fmt_ratio(r)}" for what, r in items if verdict(r) == word]
            if these:
                parts.append(f"{shown} at " + ", ".join(these))
        return "; ".join(parts) or "–"
    return ["## Where ours leads and where it trails", "",
            "Our advantage over each peer in every workload of this run: the peer's time ÷ "
            "ours for one thread on idle locks, our throughput ÷ the peer's for the threaded "
            "workloads; above 1 ours is ahead. Ours **leads** only where the whole range of "
            "the per-pass ratios lies above 1, **trails** only where it lies below 1, and is "
            f"level otherwise. Thread counts are against the {run.context.get('allowed_cpus')} "
            "CPUs the run was allowed.", ""] + \
        table(["workload"] + [f"against `{p}`" for p in run.peers],
              [[label] + [cell(cells[p]) for p in run.peers] for label, cells in rows])


def two_steps(run, case):
    return run.ur(case, run.ours, run.floor, "guard_step", 0.5)


def uncontended_section(run, **_):
    many = run.many()
    cases = [(c, run.ours, run.label("uncontended", c)) for c in run.cases("uncontended")
             if c.startswith(("read", "write", "try", "failed", "upgrade"))]
    cases += [("multi_3", run.ours, run.label("uncontended", "multi_3") + ", listed form")]
    if many:
        cases += [(many, run.ours, run.label("uncontended", many) + ", array form"),
                  (many, run.lock_in(many, "listed"), run.label("uncontended", many) + ", listed form")]
    rows = [[label, fmt_ns(run.u(c, lock))] + [fmt_ns(run.u(c, p)) for p in run.peers]
            + [fmt_ratio(run.ur(c, lock, p)) for p in run.peers]
            for c, lock, label in cases if lock and run.u(c, lock) is not None]
    out = ["## 1. Uncontended, one thread", "",
           "Nanoseconds per pair (or cycle), and ours ÷ peer. For the multi-lock rows ours is "
           "one `RWLockAcquireWriteMany` + one `RWLockReleaseWriteMany` in the form the row "
           "names; every peer write-acquires the locks one by one in order and releases them "
           "in reverse, as its users would.", ""]
    out += table(["operation", f"`{run.ours}` ns"] + [f"`{p}` ns" for p in run.peers]
                 + [f"ours ÷ `{p}`" for p in run.peers], rows)
    std_lock = run.lock_in("multi_3", "std-lock")
    if std_lock:
        out += [f"`{std_lock}` on three `{SHARED}` (then three unlocks): "
                f"{fmt_ns(run.u('multi_3', std_lock))} ns; ours ÷ it "
                f"{fmt_ratio(run.ur('multi_3', run.ours, std_lock))}.", ""]
    step = run.floor and run.u("guard_step", run.floor)
    if step:
        out += [f"The floor: one guard step takes {fmt_ns(step)} ns, so two, what a pair of "
                f"guard-protocol operations pays at least, {fmt_ns(2 * step)} ns; two steps "
                f"back to back in one loop measure {fmt_ns(run.u('read_pair', run.floor))} ns.", ""]
    aims = [("read pair ÷ two guard steps", two_steps(run, "read_pair"), AIMS["pair_per_two_steps"]),
            ("write pair ÷ two guard steps", two_steps(run, "write_pair"), AIMS["pair_per_two_steps"])]
    for c, shared in (("read_pair", "read_per_shared"), ("write_pair", "write_per_shared")):
        aims += [(f"{c.replace('_', ' ')} ÷ `{TBB}`", run.ur(c, run.ours, TBB), AIMS["pair_per_tbb"]),
                 (f"{c.replace('_', ' ')} ÷ `{SHARED}`", run.ur(c, run.ours, SHARED), AIMS[shared])]
    out += ["### Uncontended aims", ""] + table(
        ["aim", "measured (range)", "limit", ""],
        [[what, fmt_ratio(r), f"≤ {limit:.2f}×", aim(r, limit)] for what, r, limit in aims])
    read = run.u("read_pair", run.ours)
    if step and read:
        notes = [f"≤ {limit:.2f}× `{p}` allows a read pair of {limit * run.u('read_pair', p):.2f} ns "
                 f"({limit * run.u('read_pair', p) / step:.2f} guard steps of {step:.2f} ns)"
                 for p, limit in ((TBB, AIMS["pair_per_tbb"]), (SHARED, AIMS["read_per_shared"]))
                 if run.u("read_pair", p)]
        out += [f"Our read pair takes {read:.2f} ns, {read / step:.2f} guard steps. "
                + "; ".join(notes) + ".", ""]
    return out


def multi_lock_section(run, **_):
    many = run.many()
    loop3 = run.lock_in("multi_3", "loop")
    if not loop3:
        return []
    rows = []
    for case, role, form, limit in (("multi_3", "ours", "listed", "multi_3_per_loop"),
                                    ("multi_3", "array", "array", "multi_3_per_loop"),
                                    (many, "ours", "array", "multi_many_per_loop"),
                                    (many, "listed", "listed", "multi_many_per_loop")):
        lock = case and (run.ours if role == "ours" else run.lock_in(case, role))
        if lock and run.u(case, lock) is not None:
            r = run.ur(case, lock, loop3)
            rows.append([f"{case[6:]} locks, {form} form", fmt_ns(run.u(case, lock)),
                         fmt_ns(run.u(case, loop3)), fmt_ratio(r), f"≤ {AIMS[limit]:.2f}×",
                         aim(r, AIMS[limit])])
    out = ["## 2. Multi-lock operations", "",
           "`RWLockAcquireWriteMany` + `RWLockReleaseWriteMany` on idle locks against a loop "
           "of single `RWLockAcquireWrite` in order and `RWLockReleaseWrite` in reverse "
           f"(`{loop3}`) on the same locks, each lock on a cache line of its own.", ""]
    out += table(["case", "one call each way, ns", "loop, ns", "call ÷ loop", "aim", ""], rows)
    arguments, listed = many and run.lock_in(many, "arguments"), many and run.lock_in(many, "listed")
    if arguments and listed:
        names = [f"uncontended/{many}/{l}" for l in (listed, loop3, arguments)]
        sums = {n: run.reps[n] for n in names}
        both = {i: sums[names[1]][i] + sums[names[2]][i] for i in sums[names[1]] if i in sums[names[2]]}
        out += [f"The listed form's arguments by themselves: two calls (one for each "
                f"direction) that pass the same {many[6:]} arguments and read each once, "
                f"touching no lock (`{arguments}`), take {fmt_ns(run.u(many, arguments))} ns. "
                "Where that cost adds to the guard steps, a listed pair that reads every "
                "argument once in each call costs the loop plus that, "
                f"{fmt_ratio(ratio(both, sums[names[1]]))} the loop in this run; ours takes "
                f"{fmt_ratio(ratio(sums[names[0]], both))} that sum.", ""]
    releases = sorted((c for c in run.cases("uncontended") if c.startswith("release_")),
                      key=lambda c: int(c[8:]))
    if releases:
        reads, rows, aims = run.argument_reads.get("listed_release", {}), [], []
        for c in releases:
            n, loop = int(c[8:]), run.lock_in(c, "loop")
            row = [f"{n:,}", fmt_ns(run.u(c, loop))]
            for role in ("array", "listed"):
                lock = run.lock_in(c, role)
                v, r = lock and run.u(c, lock), lock and run.ur(c, lock, loop)
                row += [fmt_ns(v), fmt_ratio(r), "–" if not v else f"{(v - run.u(c, loop)) / n:.2f}"]
                if r and n >= 30:
                    aims.append(f"{role} at {n:,} {fmt_ratio(r)}: {aim(r, AIMS['release_per_loop'])}")
            row.append(f"{reads[str(n)] / n:.2f}" if run.lock_in(c, "listed") and reads.get(str(n))
                       else "–")
            rows.append(row)
        out += ["### The release against the count", "",
                "The write holds are taken one by one, then dropped by one "
                "`RWLockReleaseWriteMany` (array or listed form) or by single releases in "
                "reverse (the loop); each pair's time includes the acquisitions. The excess "
                "over the loop is the release's own cost beyond the guard steps. The listed "
                "form can only walk its arguments forwards; its argument reads are counted by "
                "a counting build of the library's multi-lock code (`rwlock_bench_reads`), in "
                "the same run.", ""]
        out += table(["entries", "loop ns", "array ns", "array ÷ loop", "array excess per entry, ns",
                      "listed ns", "listed ÷ loop", "listed excess per entry, ns",
                      "listed argument reads per entry"], rows)
        per_entry = [run.u(c, run.lock_in(c, "loop")) / int(c[8:]) for c in releases if int(c[8:]) >= 30]
        if aims:
            out += [f"Aim: the release pair within {AIMS['release_per_loop']:.2f}× of the loop's, "
                    f"{min(per_entry):.2f} to {max(per_entry):.2f} ns per entry, from 30 entries "
                    "up: " + "; ".join(aims) + ".", ""]
    acquire = run.argument_reads.get("listed_acquire", {})
    if acquire:
        once = all(int(k) == v for k, v in acquire.items())
        out += ["The listed acquisition on idle locks reads "
                + ("each argument once: " if once else "its arguments: ")
                + ", ".join(f"{v} reads for {k} entries"
                            for k, v in sorted(acquire.items(), key=lambda kv: int(kv[0]))) + ".", ""]
    return out


def curve_sentence(run, workload, case, lock):
    points = [(t, run.t(workload, case, lock, t)) for t in run.threads(workload, case)]
    points = [(t, v / 1e6) for t, v in points if v]
    if len(points) < 2:
        return []
    peak_t, peak = max(points, key=lambda p: p[1])
    worst, wa, wb = min((b / a, ta, tb) for (ta, a), (tb, b) in zip(points, points[1:]))
    return [f"`{lock}`: {points[0][1]:.2f} Mops/s at {points[0][0]} thread"
            f"{'s' if points[0][0] > 1 else ''}, peak {peak:.2f} at {peak_t}, {points[-1][1]:.2f} "
            f"at {points[-1][0]} ({fmt_frac(points[-1][1] / peak)} of the peak); the steepest "
            f"step, from {wa} to {wb} threads, keeps {fmt_frac(worst)} of the throughput."]


def least_share(run, workload, cases):
    parts = []
    for lock in [run.ours] + run.peers:
        shares = [(run.counter(f"{workload}/{c}/{lock}/{t}", "min_share"), t)
                  for c in cases for t in run.threads(workload, c)]
        shares = [s for s in shares if s[0] is not None]
        if shares:
            parts.append(f"`{lock}` {min(shares)[0]:.2f} (on {min(shares)[1]} threads)")
    return ["The least any thread completed, as a fraction of the mean (0: a thread starved "
            "for the whole run), lowest over these runs: " + ", ".join(parts) + ".", ""] if parts else []


def hot_section(run, out_dir=None, work_dir=None):
    cases = run.cases("hot")
    out = ["## 3. One hot lock", "",
           "All threads share one lock and the sixteen words it protects: a writer increments "
           "all of them, a reader adds them up and checks that they agree. Between operations "
           "each thread does a short chain of sixteen multiply-adds. Throughput is operations "
           "per second of all threads together (Mops/s); the last column is the least any "
           "thread completed as a fraction of the mean.", ""]
    for case in cases:
        out += [f"### {run.label('hot', case)}", ""] + threaded_table(run, "hot", case, shares=True)
        for lock in (run.ours, run.floor, TBB):
            out += curve_sentence(run, "hot", case, lock)
        out += [""] + plot(run, out_dir, work_dir, "hot", case, f"One hot lock, {run.label('hot', case)}")
    out += least_share(run, "hot", cases)
    limit = AIMS["hot_w1_per_tbb"]
    aims = [f"{fmt_ratio(r)} on {t}: {aim(r, limit, at_least=True)}" for t in run.threads("hot", "w1")
            for r in [run.tr("hot", "w1", run.ours, TBB, t)] if r]
    if aims:
        out += [f"Aim: at {run.label('hot', 'w1')}, ours ≥ {limit:.2f}× `{TBB}`'s throughput: "
                + "; ".join(aims) + ".", ""]
    for case in cases:
        first = run.one("load-first", run.locks("hot", case))
        if not first:
            continue
        if "### What the spin shape costs" not in out:
            out += ["### What the spin shape costs", "",
                    "Every attempt of our guard's spin-wait is a full compare-and-exchange, so "
                    "each waiter takes the record's cache line from the holder at every attempt. "
                    f"`{first}` is not offered by the library: it is our record and our "
                    "operations step for step, in the benchmark's own code, with one change: "
                    "its spin-wait reads the guard with a plain load and attempts only when the "
                    "guard looks free. Same workload, same run.", ""]
        out += table([f"threads ({run.label('hot', case)})", "ours Mops/s", f"`{first}` Mops/s",
                      f"`{first}` ÷ ours", f"`{TBB}` Mops/s", f"ours ÷ `{TBB}`", f"`{first}` ÷ `{TBB}`"],
                     [[t, fmt_mops(run.t("hot", case, run.ours, t)), fmt_mops(run.t("hot", case, first, t)),
                       fmt_ratio(run.tr("hot", case, first, run.ours, t)),
                       fmt_mops(run.t("hot", case, TBB, t)), fmt_ratio(run.tr("hot", case, run.ours, TBB, t)),
                       fmt_ratio(run.tr("hot", case, first, TBB, t))] for t in run.threads("hot", case)])
    return out


def table_section(run, out_dir=None, work_dir=None):
    out = ["## 4. Per-object locks", "",
           "Tables of " + ", ".join(run.label("table", c).split(" entries")[0]
                                    for c in run.cases("table")) + " entries, each a lock "
           "and an eight-byte payload (two 32-bit words that writers increment together and "
           "readers check), laid out alike for every lock type: entries back to back from the "
           "start of one shared arena, which starts on a 64-byte cache line. Every thread "
           "picks entries at random, 90 % reads, with the same work between operations as "
           "above.", ""]
    for case in run.cases("table"):
        out += [f"### {run.label('table', case)}", ""] + threaded_table(run, "table", case)
        cells = [(t, p, run.tr("table", case, run.ours, p, t)) for t in run.threads("table", case)
                 for p in run.peers]
        cells = [c for c in cells if c[2]]
        behind = [c for c in cells if verdict(c[2]) != "leads"]
        if cells:
            out += [f"Ours ahead of every peer at every thread count, over the whole range: "
                    f"**{'no' if behind else 'yes'}** ({len(cells) - len(behind)} of {len(cells)} "
                    "comparisons)." + ("" if not behind else " Not ahead throughout: " + "; ".join(
                        f"`{p}` on {t} ({fmt_ratio(r)}, {verdict(r)})" for t, p, r in behind) + "."),
                    ""]
        out += [f"`{run.floor}` ÷ ours: " + ", ".join(
            f"{fmt_ratio(run.tr('table', case, run.floor, run.ours, t))} on {t}"
            for t in run.threads("table", case)) + ".", ""]
        rows = []
        for lock in run.locks("table", case):
            name = next(n for n in run.entries if n.startswith(f"table/{case}/{lock}/"))
            size, entry = run.counter(name, "table_entries"), run.counter(name, "entry_bytes")
            rows.append([f"`{lock}`", f"{run.counter(name, 'lock_bytes'):.0f}", f"{entry:.0f}",
                         f"{entry * size / 1048576:.1f} MiB",
                         f"{run.counter(name, 'table_line_offset') or 0:.0f}"])
        out += table(["lock", "bytes per lock", "bytes per entry", "table size",
                      "table's offset in its cache line"], rows)
        out += plot(run, out_dir, work_dir, "table", case, f"Per-object locks, {run.label('table', case)}")
    return out


def protocol_section(run, **_):
    limit, rows, behind, met, at_median = AIMS["library_per_protocol"], [], [], 0, 0
    for workload in ("hot", "table"):
        for case in run.cases(workload):
            for t in run.threads(workload, case):
                library = run.tr(workload, case, run.ours, run.transcription, t)
                if not library:
                    continue
                best = max(run.peers, key=lambda p: run.t(workload, case, p, t) or 0)
                protocol = run.tr(workload, case, run.transcription, best, t)
                judged = aim(library, limit, at_least=True)
                rows.append([f"{run.label(workload)}, {run.label(workload, case)}", t,
                             fmt_ratio(library), judged, f"`{best}`", fmt_ratio(protocol)])
                met += judged == "met"
                at_median += judged in ("met", "met at the median")
                if verdict(protocol) == "trails":
                    behind.append(f"{rows[-1][0]} on {t} (`{best}`, {fmt_ratio(protocol)})")
    if not rows:
        return []
    tr = run.transcription
    return ["## What the library costs, and what its protocol costs", "",
            f"`{tr}` is not offered by the library: it is our record and our operations written "
            "out bare in the benchmark's own code (bench/locks.h), step for step: the same "
            "compare-and-exchange at every attempt, the same plain field accesses and release "
            "store, the same spin-wait, all inline, with no wait policy, check point or call "
            f"into a library. Ours ÷ it is what the library adds to its protocol; it ÷ the best "
            "peer of the cell (the peer with the highest median throughput there) is what the "
            "protocol itself gives against the strongest alternative. Throughput ratios: above "
            f"1 the first is faster; the aim for the library is ours ÷ `{tr}` ≥ {limit:.2f} in "
            "every cell.", ""] + \
        table(["workload", "threads", f"ours ÷ `{tr}`", f"aim ≥ {limit:.2f}", "best peer",
               f"`{tr}` ÷ best peer"], rows) + \
        [f"Ours ÷ `{tr}` ≥ {limit:.2f} over the whole range in {met} of {len(rows)} cells; at the "
         f"median in {at_median}."] + \
        ([f"The protocol itself is behind the best peer over the whole range in {len(behind)} of "
          f"{len(rows)} cells: " + "; ".join(behind) + "."] if behind else []) + [""]


def oversub_section(run, out_dir=None, work_dir=None):
    cases = run.cases("oversub")
    if not cases:
        return []
    out = [f"## 5. Oversubscribed", "",
           f"One hot lock as in workload 3, {run.label('oversub')}: every thread pinned to "
           "those CPUs. Many threads on few CPUs take turns by time slices of a few "
           "milliseconds, so the window is longer.", ""]
    for case in cases:
        ts = run.threads("oversub", case)
        out += [f"### {run.label('oversub', case)}", ""] + threaded_table(run, "oversub", case, shares=True)
        ends = [(l, run.t("oversub", case, l, ts[0]), run.t("oversub", case, l, ts[-1]))
                for l in (run.ours, TBB, run.floor)]
        out += ["From the fewest threads to the most: " + "; ".join(
            f"`{l}` {a / 1e6:.2f} Mops/s on {ts[0]} threads, {b / 1e6:.2f} on {ts[-1]} "
            f"({fmt_frac(b / a)} of it)" for l, a, b in ends if a and b) + ".", ""]
        out += plot(run, out_dir, work_dir, "oversub", case,
                    f"Oversubscribed: one hot lock, {run.label('oversub', case)}")
    starved = any(run.counter(f"oversub/{c}/{run.ours}/{t}", "min_share") == 0
                  for c in cases for t in run.threads("oversub", c))
    out += least_share(run, "oversub", cases)
    if out[-2].startswith("The least") and not starved:
        out[-2] += " No thread of ours was starved for a whole run."
    return out


def giveups_section(run, **_):
    w = run.workloads.get(GIVEUPS)
    rows = [(t, f"{GIVEUPS}/threads:{t}") for t in (w or {}).get("threads", [])]
    rows = [(t, n) for t, n in rows if n in run.reps]
    out = ["## 6. Upgrade give-ups", ""]
    if not rows:
        return out + [f"Not measured: this run has no `{GIVEUPS}` results.", ""]
    out += [f"The counters of `{GIVEUPS}` (`bench/upgrade_giveups.cpp`), medians over the "
            "passes: upgrades made, upgrades that gave up their read hold, and the give-ups it "
            "counts as needless, also as a percentage of the upgrades.", ""]
    out += table(["threads", "upgrades", "gave up", "needless", "needless %"],
                 [[t] + [f"{run.counter(n, k):,.0f}" for k in ("upgrades", "gave_up", "needless")]
                  + [f"{run.counter(n, 'needless_pct'):.2f}"] for t, n in rows])
    limit, at8 = AIMS["needless_giveups_pct"], run.reps.get(f"{GIVEUPS}/threads:8")
    if at8:
        r = spread(at8.values())
        out += [f"Aim: needless give-ups below {limit:g} % of the upgrades at 8 threads: "
                f"{fmt_ratio(r, ' %')} — {aim(r, limit, strict=True)}.", ""]
    return out


def cxx_section(run, **_):
    mutex = run.one("cxx-mutex")
    guard = run.one("cxx-guard")
    if not mutex:
        return []
    via = {"read_pair": "`std::shared_lock`", "write_pair": "`std::unique_lock`",
           "try_read_pair": "`std::shared_lock`, `std::try_to_lock`",
           "try_write_pair": "`std::unique_lock`, `std::try_to_lock`", "upgrade_cycle": "`scoped_lock`"}
    out = ["## The C++ interface", "",
           f"`{mutex}` (`rwlock/rwlock.hpp`) is one `RWLock` and calls the same inline "
           "operations; its rows come from the same run as the C rows. Nanoseconds per pair "
           "(or cycle).", ""]
    out += table(["operation", "C calls ns", "C++ ns", "through", "C++ ÷ C"],
                 [[run.label("uncontended", c), fmt_ns(run.u(c, run.ours)), fmt_ns(run.u(c, mutex)),
                   v, fmt_ratio(run.ur(c, mutex, run.ours))] for c, v in via.items()
                  if run.u(c, mutex) is not None])
    multi = [c for c in ("multi_3", run.many()) if c and guard and run.u(c, guard) is not None]
    if multi:
        out += [f"`{guard}` (one `RWLockAcquireWriteMany` and one `RWLockReleaseWriteMany`, array "
                "form) beside the array-form C call on the same number of locks and beside a "
                "loop of single write acquisitions:", ""]
        rows = []
        for c in multi:
            array = run.lock_in(c, "array") if c == "multi_3" else run.ours
            loop = run.lock_in(c, "loop")
            rows.append([c[6:], fmt_ns(run.u(c, array)), fmt_ns(run.u(c, guard)), fmt_ns(run.u(c, loop)),
                         fmt_ratio(run.ur(c, guard, array)), fmt_ratio(run.ur(c, guard, loop))])
        out += table(["locks", "array-form C call ns", "guard ns", "loop ns", "guard ÷ C call",
                      "guard ÷ loop"], rows)
    for case in run.cases("chmap"):
        other = [l for l in run.locks("chmap", case) if l != mutex]
        out += [f"### `{run.label('chmap')}`", "",
                f"The same map, workload and run with `{mutex}` and with the map's default "
                f"`{other[0]}` as its mutex: random keys over twice the starting size, "
                f"{run.label('chmap', case)}. Mops/s of all threads.", ""]
        out += table(["threads", f"`{mutex}` Mops/s", f"`{other[0]}` Mops/s", f"ours ÷ `{other[0]}`"],
                     [[t, fmt_mops(run.t("chmap", case, mutex, t)), fmt_mops(run.t("chmap", case, other[0], t)),
                       fmt_ratio(run.tr("chmap", case, mutex, other[0], t))]
                      for t in run.threads("chmap", case)])
    return out


def appendix_section(run, **_):
    text = open(run.disasm).read().strip() if run.disasm and os.path.exists(run.disasm) else ""
    return ["## Appendix: the generated fast paths", "",
            "Out-of-line copies of the uncontended read and write pairs (`bench/inspect.cpp`), "
            "compiled with the benchmarks' flags:", "", "```", text, "```", ""] if text else []


SECTIONS = [machine_section, headline_lines, summary_section, uncontended_section,
            multi_lock_section, hot_section, table_section, protocol_section, oversub_section,
            giveups_section, cxx_section, appendix_section]


def write_headline(path, lines):
    """Replaces the lines between the headline markers of `path`, where it has them."""
    if not path or not os.path.exists(path):
        return
    text = open(path).read().split("\n")
    stripped = [line.strip() for line in text]
    if HEADLINE_BEGIN not in stripped or HEADLINE_END not in stripped:
        return
    begin, end = stripped.index(HEADLINE_BEGIN), stripped.index(HEADLINE_END)
    with open(path, "w") as f:
        f.write("\n".join(text[:begin + 1] + "\n".join(lines).strip("\n").split("\n") + text[end:]))


def main():
    ap = argparse.ArgumentParser()
    for option in ("--json", "--out", "--work", "--disasm", "--readme", "--docs"):
        ap.add_argument(option, required=option == "--json")
    ap.add_argument("--headline-only", action="store_true")
    args = ap.parse_args()
    if not args.headline_only and not (args.out and args.work):
        ap.error("--out and --work are required unless --headline-only")
    with open(args.json) as f:
        run = Run(json.load(f), args.disasm)
    missing = run.missing()
    if missing:
        print(f"report.py: {args.json} lacks {len(missing)} of the benchmarks its catalog "
              "lists: " + ", ".join(missing), file=sys.stderr)
        return 1
    for path, report in ((args.readme, "bench/results/REPORT.md"),
                         (args.docs, "../bench/results/REPORT.md")):
        write_headline(path, headline_lines(run, "###", report))
    if not args.headline_only:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "REPORT.md"), "w") as f:
            f.write("\n".join(line for section in SECTIONS for line in
                              section(run, out_dir=args.out, work_dir=args.work)).rstrip("\n") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
