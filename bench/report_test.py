#!/usr/bin/env python3
"""Checks that the benchmark report states nothing its own figures contradict.

  report_test.py REPORT_PY RESULTS_JSON

From RESULTS_JSON (a full run, every row present) it makes runs of other
machines: another CPU, 2, 4, 8 or 64 allowed CPUs with the thread counts the
benchmark program would take there, other load and build flags, and figures
reshaped so that the verdicts must change (ours ahead of every peer, behind
every peer, a mix, a spread too wide to tell, aims met and missed, peers and
rows missing, rows of locks the report does not know). For each it runs
REPORT_PY without gnuplot and reads REPORT.md and the headline block it writes
into a README: the machine lines, every verdict ("leads", "trails", "level",
"ahead", "behind", "met", "missed"), every "N of M", every thread count and
every ratio with its range are recomputed here from that run's JSON.

Prints one line per contradicted statement and exits 1 if there is any.
"""
import copy
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

OURS = "rwlock"
TBB = "tbb::spin_rw_mutex"
SHARED = "std::shared_mutex"
PEERS = [SHARED, "pthread_rwlock_t", TBB, "ck_rwlock_t", "absl::Mutex"]
FLOOR = "floor"
TRANSCRIPTION = "transcription"
GIVEUPS = "BM_UpgradeGiveUps"
THREADED = ("hot", "table", "oversub", "chmap")

# The committed run's machine: none of it may appear in a report of another.
COMMITTED = ["AMD EPYC", "15 CPUs", "0.04 4.21 7.94", "8.31 8.39 8.72", "2445", "`0-14`",
             "32 MiB", "gcc 12.2.0", "2026-12-22", "host `vm`", "(`-O3 -DNDEBUG`)"]

RATIO = r"(\d+\.\d\d)× \((\d+\.\d\d)–(\d+\.\d\d)\)"
AIM_WORD = r"(met at the median|\*\*missed\*\* at the median|met|\*\*missed\*\*|not measured)"


# ---------------------------------------------------------------------------
# Synthetic runs

def value_field(name):
    family = name.split("/")[0]
    if family == "uncontended":
        return "real_time"
    if family == GIVEUPS:
        return "needless_pct"
    return "ops_per_s"


def program_thread_counts(cpus):
    """The hot-lock and table thread counts the benchmark program takes."""
    counts, n = [], 1
    while n < cpus:
        counts.append(n)
        n *= 2
    return counts + [cpus, 2 * cpus]


def program_giveup_counts(cpus):
    counts = [1, 2]
    n = 4
    while n <= 8 and n <= 2 * cpus:
        counts.append(n)
        n *= 2
    if 2 * cpus > 8:
        counts.append(2 * cpus)
    return counts


class Synth:
    """A run being reshaped: every repetition of every benchmark, by name."""

    def __init__(self, base):
        self.context = copy.deepcopy(base["context"])
        self.argument_reads = copy.deepcopy(base.get("argument_reads", {}))
        self.reps = defaultdict(list)
        for b in base["benchmarks"]:
            if b.get("run_type") == "iteration":
                self.reps[b["run_name"]].append(copy.deepcopy(b))
        for entries in self.reps.values():
            entries.sort(key=lambda e: e.get("repetition_index", 0))

    def find(self, prefix):
        return next((n for n in self.reps if n == prefix or n.startswith(prefix + "/")), None)

    def rename(self, old, new, threads=None):
        entries = self.reps.pop(old)
        for e in entries:
            e["name"] = e["run_name"] = new
            if threads is not None:
                e["threads"] = float(threads)
        self.reps[new] = entries

    def drop(self, predicate):
        for name in [n for n in self.reps if predicate(n)]:
            del self.reps[name]

    def copy_lock(self, prefix, old_lock, new_lock):
        """Rows of another lock, a copy of old_lock's under prefix."""
        for name in [n for n in self.reps if n.startswith(prefix)]:
            parts = name.split("/")
            if parts[2] == old_lock:
                parts[2] = new_lock
                new = "/".join(parts)
                self.reps[new] = copy.deepcopy(self.reps[name])
                for e in self.reps[new]:
                    e["name"] = e["run_name"] = new

    def to_json(self):
        benchmarks = []
        for name in sorted(self.reps):
            entries = self.reps[name]
            benchmarks += entries
            numeric = [k for k, v in entries[0].items()
                       if isinstance(v, (int, float)) and k not in (
                           "repetition_index", "family_index", "per_family_instance_index",
                           "repetitions")]
            for aggregate in ("mean", "median", "stddev", "cv"):
                b = {k: v for k, v in entries[0].items() if k != "repetition_index"}
                b.update(name=f"{name}_{aggregate}", run_type="aggregate",
                         aggregate_name=aggregate, repetitions=len(entries))
                for k in numeric:
                    values = [e[k] for e in entries]
                    mean = statistics.fmean(values)
                    sd = statistics.stdev(values) if len(values) > 1 else 0.0
                    b[k] = {"mean": mean, "median": statistics.median(values), "stddev": sd,
                            "cv": sd / mean if mean else float("nan")}[aggregate]
                benchmarks.append(b)
        return {"context": self.context, "benchmarks": benchmarks,
                "argument_reads": self.argument_reads}


def move_to(s, cpus, total, cpu_list, model, family, model_number, mhz, caches, load_before,
            load_after, build_type, flags, compiler, host, date):
    """The run as the benchmark program would record it on another machine:
    thread counts follow the allowed CPUs; each new count takes the figures of
    the committed count at the same place in the list."""
    c = s.context
    c.update(cpu_model=model, cpu_family=family, cpu_model_number=model_number,
             cpu_mhz=mhz, mhz_per_cpu=int(float(mhz)), num_cpus=total, caches=caches,
             allowed_cpus=str(cpus), allowed_cpu_list=cpu_list, load_before=load_before,
             load_after=load_after, load_avg=[float(x) for x in load_before.split()],
             build_type=build_type, build_flags=flags, compiler=compiler, host_name=host,
             date=date, oversub_cpus=str(min(2, cpus)))
    counts = program_thread_counts(cpus)
    c["thread_counts"] = ",".join(map(str, counts))

    def remap(groups, new_counts, make_name):
        for key, by_threads in groups.items():
            old = sorted(by_threads)
            moved = {}
            for i, t in enumerate(new_counts):
                j = round(i * (len(old) - 1) / (len(new_counts) - 1)) if len(new_counts) > 1 else 0
                moved[t] = copy.deepcopy(s.reps[by_threads[old[j]]])
            for name in by_threads.values():
                del s.reps[name]
            for t, entries in moved.items():
                name = make_name(key, t)
                s.reps[name] = entries
                for e in entries:
                    e["name"] = e["run_name"] = name
                    e["threads"] = float(t)

    groups = defaultdict(dict)
    for name in s.reps:
        parts = name.split("/")
        if parts[0] in ("hot", "table", "chmap"):
            groups[tuple(parts[:3]) + tuple(parts[4:])][int(parts[3])] = name
    remap(groups, counts,
          lambda key, t: "/".join(list(key[:3]) + [str(t)] + list(key[3:])))
    giveups = {}
    for name in s.reps:
        parts = name.split("/")
        if parts[0] == GIVEUPS:
            giveups[int(parts[1].split(":")[1])] = name
    if giveups:
        remap({"": giveups}, program_giveup_counts(cpus),
              lambda _, t: f"{GIVEUPS}/threads:{t}/iterations:1/manual_time")


# Per-repetition factors: ours against the best peer (above 1) or the worst
# (below 1) of each repetition. LEVEL crosses 1 in both directions.
FACTORS = {
    "lead": [1.3, 1.5, 1.2, 1.4, 1.6, 1.25, 1.35, 1.45],
    "trail": [0.5, 0.7, 0.6, 0.8, 0.55, 0.65, 0.75, 0.85],
    "level": [2.5, 0.4, 1.9, 0.3, 3.0, 0.5, 2.2, 0.6],
}


def shape(s, ours, others, mode, higher_is_better):
    """Sets every repetition of `ours` to lead, trail or straddle `others`."""
    if ours is None or ours not in s.reps:
        return
    refs = [s.reps[o] for o in others if o and o in s.reps]
    if not refs:
        return
    field = value_field(ours)
    for i, e in enumerate(s.reps[ours]):
        values = [r[i % len(r)][field] for r in refs]
        f = FACTORS[mode][i % len(FACTORS[mode])]
        if higher_is_better:
            e[field] = (max(values) if f > 1 else min(values)) * f
        else:
            e[field] = (min(values) if f > 1 else max(values)) / f


def scale(s, name, base, factors):
    """Every repetition of `name` as `base`'s times the factor."""
    if name not in s.reps or base not in s.reps:
        return
    field = value_field(name)
    for i, e in enumerate(s.reps[name]):
        e[field] = s.reps[base][i % len(s.reps[base])][field] * factors[i % len(factors)]


UNCONTENDED_OURS = [("read_pair", OURS), ("write_pair", OURS), ("try_read_pair", OURS),
                    ("try_write_pair", OURS), ("upgrade_cycle", OURS), ("multi_3", OURS),
                    ("multi_300", OURS), ("multi_300", "rwlock-listed")]


def shape_all(s, uncontended_mode, threaded_mode):
    """uncontended_mode(case, lock) and threaded_mode(workload, case, threads,
    index of threads) give each row's mode, or None to keep its figures."""
    for case, lock in UNCONTENDED_OURS:
        mode = uncontended_mode(case, lock)
        if mode:
            shape(s, f"uncontended/{case}/{lock}", [f"uncontended/{case}/{p}" for p in PEERS],
                  mode, higher_is_better=False)
    groups = defaultdict(dict)
    for name in s.reps:
        parts = name.split("/")
        if parts[0] in ("hot", "table", "oversub"):
            groups[(parts[0], parts[1], int(parts[3]))][parts[2]] = name
    counts = defaultdict(set)
    for wl, case, t in groups:
        counts[(wl, case)].add(t)
    for (wl, case, t), locks in groups.items():
        mode = threaded_mode(wl, case, t, sorted(counts[(wl, case)]).index(t))
        if mode:
            shape(s, locks.get(OURS), [locks.get(p) for p in PEERS], mode, higher_is_better=True)


def machine(s, kind):
    m = MACHINES[kind]
    move_to(s, **m)


def caches(*levels):
    """(type, level, KiB, CPUs sharing it) -> the run's list of caches."""
    return [{"type": t, "level": level, "size": kib * 1024, "num_sharing": n}
            for t, level, kib, n in levels]


MACHINES = {
    "2cpu": dict(cpus=2, total=4, cpu_list="2-3", model="Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz",
                 family="6", model_number="142", mhz="1800.000",
                 caches=caches(("Data", 1, 32, 2), ("Instruction", 1, 32, 2), ("Unified", 2, 256, 2),
                               ("Unified", 3, 6144, 8)),
                 load_before="1.52 1.20 0.98", load_after="2.61 1.73 1.20",
                 build_type="RelWithDebInfo", flags="-O2 -g -DNDEBUG", compiler="clang 16.0.6",
                 host="laptop", date="2027-03-04T05:06:07+00:00"),
    "4cpu": dict(cpus=4, total=28, cpu_list="4-5,9,11",
                 model="Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", family="6", model_number="79",
                 mhz="2399.998",
                 caches=caches(("Data", 1, 32, 2), ("Unified", 2, 256, 2), ("Unified", 3, 35840, 28)),
                 load_before="0.00 0.01 0.05", load_after="3.90 1.12 0.40",
                 build_type="Release", flags="-O2 -march=native -DNDEBUG", compiler="gcc 13.2.0",
                 host="build-box", date="2027-01-15T10:00:00+00:00"),
    "8cpu": dict(cpus=8, total=8, cpu_list="0-7", model="Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz",
                 family="6", model_number="158", mhz="3600.000",
                 caches=caches(("Data", 1, 32, 1), ("Unified", 2, 256, 1), ("Unified", 3, 12288, 8)),
                 load_before="6.10 5.80 5.02", load_after="9.75 7.11 5.60",
                 build_type="Release", flags="-O3 -DNDEBUG -fno-plt", compiler="gcc 14.1.0",
                 host="desk", date="2027-02-01T01:02:03+00:00"),
    "64cpu": dict(cpus=64, total=128, cpu_list="0-63",
                  model="AMD Ryzen Threadripper 3990X 64-Core Processor", family="23",
                  model_number="49", mhz="2900.000",
                  caches=caches(("Data", 1, 32, 2), ("Instruction", 1, 32, 2), ("Unified", 2, 512, 2),
                                ("Unified", 3, 16384, 8)),
                  load_before="0.30 0.44 0.51", load_after="41.20 12.00 4.70",
                  build_type="none", flags="-O1", compiler="clang 18.1.8", host="big",
                  date="2027-05-06T07:08:09+00:00"),
}


def scenarios(base):
    """(name, Synth) for every run the report is checked on."""
    out = []

    def make(name, kind):
        s = Synth(base)
        machine(s, kind)
        out.append((name, s))
        return s

    # The committed figures, moved to other machines.
    make("committed figures, 4 CPUs", "4cpu")
    s = make("committed figures, 64 CPUs, a shorter window", "64cpu")
    s.context.update(run_ms="50", warmup_ms="25", oversub_run_ms="100")

    s = make("ours ahead of every peer everywhere", "64cpu")
    shape_all(s, lambda c, l: "lead", lambda w, c, t, i: "lead")
    s = make("ours behind every peer everywhere", "2cpu")
    shape_all(s, lambda c, l: "trail", lambda w, c, t, i: "trail")
    s = make("a mix", "8cpu")
    modes = ["lead", "trail", "level"]
    shape_all(s, lambda c, l: modes[len(c + l) % 3],
              lambda w, c, t, i: modes[(i + len(w) + len(c)) % 3])
    s = make("the hot lock ahead at 8 threads", "8cpu")
    shape_all(s, lambda c, l: None,
              lambda w, c, t, i: "lead" if w == "hot" and t == 8 else
              ("trail" if w == "hot" and t > 2 else None))
    s = make("a spread too wide to tell (level everywhere), one window for all", "4cpu")
    shape_all(s, lambda c, l: "level", lambda w, c, t, i: "level")
    s.context.update(run_ms="100", warmup_ms="50", oversub_run_ms="100")
    for i, e in enumerate(s.reps[s.find(f"{GIVEUPS}/threads:8")]):
        e["needless_pct"] = [0.2, 0.9991, 0.5, 0.7, 0.3, 0.6, 0.4, 0.8][i % 8]

    s = make("the listed form meeting its aims", "4cpu")
    for case in ("multi_3", "multi_300"):
        scale(s, f"uncontended/{case}/" + (OURS if case == "multi_3" else "rwlock-listed"),
              f"uncontended/{case}/rwlock-loop", [0.9, 1.05, 1.1, 0.95, 1.0, 1.08, 0.97, 1.02])
    for n in (3, 30, 300, 3000):
        scale(s, f"uncontended/release_{n}/listed", f"uncontended/release_{n}/loop",
              [1.02, 1.1, 0.98, 1.15, 1.05, 1.0, 1.12, 0.99])
        scale(s, f"uncontended/release_{n}/array", f"uncontended/release_{n}/loop",
              [1.3, 1.4, 1.25, 1.5, 1.35, 1.45, 1.28, 1.33])
    s.argument_reads["listed_release"] = {"3": 3, "30": 30, "300": 300}
    s.argument_reads["listed_acquire"] = {"3": 6, "300": 600}

    s = make("uncontended pairs above 1.1x two guard steps", "2cpu")
    for case in ("read_pair", "write_pair"):
        scale(s, f"uncontended/{case}/{OURS}", f"uncontended/guard_step/{FLOOR}",
              [2.6, 2.7, 2.5, 2.8, 2.65, 2.55, 2.75, 2.9])

    s = make("a run of passes", "2cpu")
    s.context.update(passes="8", pairing="passes", order_seed="12345",
                     pass_seconds="41.0,44.5,39.9,40.2,43.0,42.1,40.8,41.7",
                     pass_load_before=";".join(["1.52 1.20 0.98"] * 8))
    s.context.pop("repetitions", None)

    s = make("no oneTBB", "8cpu")
    s.context["tbb"] = "not built"
    s.drop(lambda n: TBB in n)

    s = make("missing rows and rows of locks the report does not know", "4cpu")
    s.drop(lambda n: n.startswith("hot/w50/") or n.startswith("chmap/")
           or n.startswith("uncontended/guard_step/") or n.startswith("uncontended/release_3000/")
           or n.startswith(f"{GIVEUPS}/threads:8/") or n.startswith("table/r90-1000/pthread_rwlock_t/1/")
           or n.startswith(f"uncontended/write_pair/{SHARED}"))
    s.argument_reads.pop("listed_acquire", None)
    s.copy_lock("hot/w1/", TBB, "rwlock-load-first")
    s.copy_lock("hot/w10/", TBB, "rwlock-load-first")
    s.copy_lock("hot/", TBB, "rwlock-other")
    s.copy_lock("uncontended/multi_300/", "rwlock-loop", "arguments-listed")
    s.copy_lock("uncontended/read_pair/", OURS, "rwlock-other")
    return out


# ---------------------------------------------------------------------------
# The figures of a run, read here from its JSON

class Figures:
    def __init__(self, data):
        self.context = data["context"]
        self.argument_reads = data.get("argument_reads", {})
        self.median = {}
        self.entry = {}
        self.reps = defaultdict(dict)
        for b in data["benchmarks"]:
            key = self.key(b["run_name"])
            unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            field = value_field(b["run_name"])
            value = b.get(field)
            if value is not None and field == "real_time":
                value *= unit
            if b.get("run_type") == "iteration":
                self.reps[key][b.get("repetition_index", 0)] = value
            elif b.get("aggregate_name") == "median":
                self.median[key] = value
                self.entry[key] = b

    @staticmethod
    def key(name):
        parts = name.split("/")
        if parts[0] == "uncontended":
            return "/".join(parts[:3])
        if parts[0] == GIVEUPS:
            return "/".join(parts[:2])
        return "/".join(parts[:4])

    def compare(self, a, b, halve=False):
        """a ÷ b of the medians and the range of a ÷ b repetition by
        repetition, or None where either is missing or zero."""
        x, y = self.median.get(a), self.median.get(b)
        if not x or not y:
            return None
        ra, rb = self.reps[a], self.reps[b]
        ratios = [ra[i] / rb[i] for i in ra if i in rb and rb[i]]
        d = 2 if halve else 1
        return x / y / d, ((min(ratios) / d, max(ratios) / d) if ratios else None)

    def counts(self, workload, case=None):
        return sorted({int(k.split("/")[3]) for k in self.median
                       if k.split("/")[0] == workload and (case is None or k.split("/")[1] == case)})

    def mops(self, workload, case, lock, t):
        v = self.median.get(f"{workload}/{case}/{lock}/{t}")
        return None if v is None else v / 1e6

    def share(self, workload, case, lock, t):
        e = self.entry.get(f"{workload}/{case}/{lock}/{t}")
        return None if e is None else e.get("min_share")


def table_cases(fig):
    """The per-object table's cases, "r90-<entries>", smallest first."""
    return sorted({k.split("/")[1] for k in fig.median if k.split("/")[0] == "table"},
                  key=lambda c: int(c.rsplit("-", 1)[1]))


def entries(case):
    return int(case.rsplit("-", 1)[1])


def u(case, lock):
    return f"uncontended/{case}/{lock}"


def tk(workload, case, lock, t):
    return f"{workload}/{case}/{lock}/{t}"


def printed(v):
    """A figure as the report prints it: a verdict must agree with the
    printed range too."""
    return float(f"{v:.2f}")


def side(spread):
    lo, hi = printed(spread[0]), printed(spread[1])
    return "leads" if lo > 1 else ("trails" if hi < 1 else "level")


def aim_word(measured, limit, above=False):
    if measured is None:
        return "not measured"
    value, (lo, hi) = printed(measured[0]), map(printed, measured[1])
    if (lo >= limit) if above else (hi <= limit):
        return "met"
    if (hi < limit) if above else (lo > limit):
        return "**missed**"
    return "met at the median" if ((value >= limit) if above else (value <= limit)) \
        else "**missed** at the median"


def f2(v):
    return f"{v:.2f}"


def frac(v):
    return f"{v:.2f}" if v >= 0.1 else f"{v:.3f}"


def ns(v):
    return f"{v:.2f}" if v < 100 else f"{v:,.0f}"


def listing(numbers):
    """"4", "4 and 8", "4, 8 and 15"."""
    items = [str(n) for n in numbers]
    if not items:
        return ""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


# ---------------------------------------------------------------------------
# The checks

class Checker:
    def __init__(self, scenario, fig):
        self.scenario = scenario
        self.fig = fig
        self.failures = []
        self.checked = 0

    def fail(self, where, text):
        self.failures.append(f"{self.scenario}: {where}: {text}")

    def ratio(self, where, printed, measured):
        """printed: (median, lo, hi) as text; measured: (value, (lo, hi)) or None."""
        self.checked += 1
        if measured is None or measured[1] is None:
            self.fail(where, f"prints {printed[0]}× ({printed[1]}–{printed[2]}) for a "
                      "comparison the run does not have")
            return False
        value, (lo, hi) = measured
        want = (f2(value), f2(lo), f2(hi))
        if tuple(printed) != want:
            self.fail(where, f"prints {printed[0]}× ({printed[1]}–{printed[2]}), the run gives "
                      f"{want[0]}× ({want[1]}–{want[2]})")
            return False
        return True

    def ratio_cell(self, where, cell, measured):
        """A table cell: a ratio with its range, or "–" where the run has none."""
        r = re.match(RATIO, cell)
        if r:
            self.ratio(where, r.groups(), measured)
        else:
            self.equal(where, "a comparison the run does not have", measured, None)

    def equal(self, where, what, printed, want):
        self.checked += 1
        if printed != want:
            self.fail(where, f"{what}: prints {printed!r}, the run gives {want!r}")

    # -- sections -----------------------------------------------------------

    def machine(self, lines):
        c = self.fig.context
        text = "\n".join(lines)
        caches = []
        for cache in c.get("caches", []):
            size = cache["size"]
            kind = {"Data": "d", "Instruction": "i"}.get(cache["type"], "")
            caches.append(f"L{cache['level']}{kind} " +
                          (f"{size // 1048576} MiB" if size >= 1048576 else f"{size // 1024} KiB"))
        for want in [c["cpu_model"], f"family {c['cpu_family']}", f"model {c['cpu_model_number']}",
                     f"{c['cpu_mhz']} MHz", f"{c['num_cpus']} CPUs",
                     f"CPUs the run was allowed: {c['allowed_cpus']} (`{c['allowed_cpu_list']}`)",
                     f"`{c['load_before']}`", f"`{c['load_after']}`",
                     f"{c['build_type']} (`{c['build_flags']}`)", c["compiler"]] + caches:
            self.checked += 1
            if want not in text:
                self.fail("machine lines", f"do not name {want!r}")
        run_line = next((l for l in lines if l.startswith("- Run:")), "")
        if c.get("passes"):
            seconds = [float(x) for x in c["pass_seconds"].split(",")]
            lo, hi = f"{min(seconds):.0f}", f"{max(seconds):.0f}"
            took = lo if lo == hi else f"{lo}–{hi}"
            want = f"{c['passes']} passes, one process each, {took} s each"
        else:
            want = f"medians of {max(len(r) for r in self.fig.reps.values())} repetitions"
        self.checked += 1
        if want not in run_line:
            self.fail("machine lines", f"the run line does not say {want!r}: {run_line!r}")
        load = next((l for l in lines if "Load average" in l), "")
        one_minute = float(c["load_before"].split()[0])
        self.checked += 1
        if re.search(r"other work (shared|was running)", load) and one_minute < 1:
            self.fail("machine lines", f"say other work shared the machine, with a load of "
                      f"{one_minute} before the run")
        if re.search(r"idle|quiet", load) and one_minute >= 1:
            self.fail("machine lines", f"call the machine idle, with a load of {one_minute} "
                      "before the run")

    def no_committed_machine(self, where, text):
        for leak in COMMITTED:
            self.checked += 1
            if leak in text:
                self.fail(where, f"names the committed run's {leak!r}")

    def thread_counts_named(self, where, text, counts):
        for m in re.finditer(r"\b(\d+) threads?\b", text):
            self.checked += 1
            if int(m.group(1)) not in counts:
                self.fail(where, f"names {m.group(0)!r}, a count the run does not have "
                          f"({', '.join(map(str, counts))})")

    def windows(self, where, text, oversub=False):
        c = self.fig.context
        want = (f"Each run is measured over {c['oversub_run_ms' if oversub else 'run_ms']} ms "
                f"after a {c['warmup_ms']} ms warm-up.")
        self.checked += 1
        if "Each run is measured" in text and want not in text:
            self.fail(where, f"does not say {want!r}")

    def allowed_sentence(self, where, text):
        for m in re.finditer(r"against the (\d+) CPUs", text):
            self.equal(where, "allowed CPUs", m.group(1), self.fig.context["allowed_cpus"])

    # The rows "When not to use it" weighs: the threaded workloads.
    @property
    def CAVEAT_ROWS(self):
        return [("hot", "w1"), ("hot", "w10"), ("hot", "w50")] + \
            [("table", c) for c in table_cases(self.fig)] + [("oversub", "w10"), ("oversub", "w0")]

    def caveat_label(self, workload, case):
        cpus = self.fig.context.get("oversub_cpus")
        if workload == "table":
            return f"per-object locks, {entries(case):,} entries, 90 % reads"
        return {("hot", "w1"): "one hot lock, 1 % writes",
                ("hot", "w10"): "one hot lock, 10 % writes",
                ("hot", "w50"): "one hot lock, 50 % writes",
                ("oversub", "w10"): f"oversubscribed ({cpus} CPUs), 10 % writes",
                ("oversub", "w0"): f"oversubscribed ({cpus} CPUs), no writes"}[(workload, case)]

    def trailing(self, workload, case, peer):
        out = []
        for t in self.fig.counts(workload, case):
            m = self.fig.compare(tk(workload, case, OURS, t), tk(workload, case, peer, t))
            if m and m[1] and side(m[1]) == "trails":
                out.append(t)
        return out

    def caveats(self, where, lines):
        """The "When not to use it" block: exactly the rows where ours trails
        a peer over every repetition, with figures and thread counts."""
        expected = {}
        for workload, case in self.CAVEAT_ROWS:
            peers = {p: self.trailing(workload, case, p) for p in PEERS}
            peers = {p: ts for p, ts in peers.items() if ts}
            if peers:
                expected[self.caveat_label(workload, case)] = (workload, case, peers)
        text = "\n".join(lines)
        rows = [l for l in lines if l.startswith("- ")]
        self.checked += 1
        if not expected:
            if not re.search(r"(trails|behind) no peer", text):
                self.fail(where, "ours trails no peer over every repetition here, and the "
                          "block does not say so")
            return
        if re.search(r"(trails|behind) no peer", text):
            self.fail(where, "says ours trails no peer, but it does: " + ", ".join(expected))
        intro = " ".join(l for l in lines if not l.startswith("- ") and not l.startswith("#"))
        for m in re.finditer(r"(\d+) or more threads|from (\d+) threads", intro):
            n = int(m.group(1) or m.group(2))
            for workload, case in (("hot", "w1"), ("hot", "w10"), ("hot", "w50")):
                counts = [t for t in self.fig.counts(workload, case) if t >= n]
                behind = set().union(*[self.trailing(workload, case, p) for p in PEERS])
                self.checked += 1
                if counts and not set(counts) <= behind:
                    self.fail(where, f"says {m.group(0)!r}, but at "
                              f"{listing(sorted(set(counts) - behind))} threads of "
                              f"{self.caveat_label(workload, case)} ours trails no peer")
        seen = set()
        for row in rows:
            label, _, rest = row[2:].partition(": ")
            if label not in expected:
                self.fail(where, f"names {label!r}, where ours trails no peer over every "
                          "repetition" if any(label == self.caveat_label(w, c)
                                              for w, c in self.CAVEAT_ROWS)
                          else f"names a row it should not: {row[:80]!r}")
                continue
            seen.add(label)
            workload, case, peers = expected[label]
            named = set()
            for seg in re.split(r"; (?=behind `)", rest):
                m = re.match(r"behind `([^`]+)` (from (\d+) threads on|at every thread count"
                             r"|at ([\d, and]+) threads?): (.*)$", seg)
                if not m:
                    self.fail(where, f"{label}: cannot read {seg[:90]!r} as 'behind `peer` "
                              "from N threads on / at N, M threads: figures'")
                    continue
                peer = m.group(1)
                named.add(peer)
                listed = [int(x) for x in re.findall(r"on (\d+)", m.group(5))]
                counts = self.fig.counts(workload, case)
                want = peers.get(peer, [])
                self.checked += 1
                if listed != want:
                    self.fail(where, f"{label}: behind `{peer}` on {listed}, the run shows it "
                              f"behind over every repetition on {want}")
                if m.group(3):
                    n = int(m.group(3))
                    self.checked += 1
                    if want != [t for t in counts if t >= n] or n != want[0]:
                        self.fail(where, f"{label}: says {m.group(2)!r} against `{peer}`, but "
                                  f"it trails at {want} of {counts}")
                elif m.group(2) == "at every thread count":
                    self.checked += 1
                    if want != counts:
                        self.fail(where, f"{label}: 'at every thread count' against `{peer}`, "
                                  f"but it trails at {want} of {counts}")
                else:
                    self.equal(where, f"{label}: thread counts against `{peer}`",
                               m.group(4), listing(want))
                for r in re.finditer(RATIO + r" on (\d+)", m.group(5)):
                    t = int(r.group(4))
                    self.ratio(f"{where}: {label}, `{peer}` on {t}", r.groups()[:3],
                               self.fig.compare(tk(workload, case, OURS, t),
                                                tk(workload, case, peer, t)))
            for peer in set(peers) - named:
                self.fail(where, f"{label}: ours trails `{peer}` at {peers[peer]} threads, and "
                          "the block does not say so")
        for label in set(expected) - seen:
            self.fail(where, f"does not name {label!r}, where ours trails "
                      + ", ".join(f"`{p}` at {ts}" for p, ts in expected[label][2].items()))
        self.spin_shape(where, lines)

    def spin_shape(self, where, lines):
        """The spin-shape sentence: the variant's ratios at exactly the counts
        where ours trails tbb at 1 % writes and the variant was measured."""
        variant = "rwlock-load-first"
        want = [t for t in self.trailing("hot", "w1", TBB)
                if self.fig.median.get(tk("hot", "w1", variant, t))]
        said = [l for l in lines if f"`{variant}`" in l]
        self.checked += 1
        if not want:
            if said:
                self.fail(where, "has the spin-shape sentence where ours trails tbb nowhere "
                          "the variant was measured")
            return
        if not said:
            self.fail(where, f"has no spin-shape sentence, though ours trails tbb at {want} "
                      "threads where the variant was measured")
            return
        found = list(re.finditer(RATIO + r" ours and " + RATIO + rf" `{re.escape(TBB)}`'s on (\d+)",
                                 said[0]))
        self.equal(where, "spin-shape thread counts", [int(m.group(7)) for m in found], want)
        for m in found:
            t = int(m.group(7))
            self.ratio(f"{where}: `{variant}` ÷ ours on {t}", m.groups()[0:3],
                       self.fig.compare(tk("hot", "w1", variant, t), tk("hot", "w1", OURS, t)))
            self.ratio(f"{where}: `{variant}` ÷ tbb on {t}", m.groups()[3:6],
                       self.fig.compare(tk("hot", "w1", variant, t), tk("hot", "w1", TBB, t)))

    def headline(self, where, lines):
        """The headline figures: every ratio and range recomputed."""
        fig, c = self.fig, self.fig.context
        intro = next((l for l in lines if "CPUs allowed" in l), None)
        if intro is None:
            self.fail(where, "has no line naming the machine")
        else:
            for want in (c["cpu_model"], f"{c['allowed_cpus']} CPUs allowed",
                         f"`{c['load_before']}` before", f"`{c['load_after']}` after",
                         c["date"][:10]):
                self.checked += 1
                if want not in intro:
                    self.fail(where, f"the machine line does not name {want!r}")
        verified = 0
        for line in (l for l in lines if l.startswith("- ")):
            if line.startswith("- uncontended, one thread:"):
                m = re.search(r"read pair ([\d.,]+) ns, write pair ([\d.,]+) ns, " + RATIO +
                              " and " + RATIO + " two guard steps", line)
                if not m:
                    self.fail(where, f"cannot read {line[:80]!r}")
                    continue
                self.equal(where, "read pair ns", m.group(1), ns(fig.median[u("read_pair", OURS)]))
                self.equal(where, "write pair ns", m.group(2), ns(fig.median[u("write_pair", OURS)]))
                verified += self.ratio(where + ": read pair ÷ two guard steps", m.groups()[2:5],
                                       fig.compare(u("read_pair", OURS), u("guard_step", FLOOR), True))
                verified += self.ratio(where + ": write pair ÷ two guard steps", m.groups()[5:8],
                                       fig.compare(u("write_pair", OURS), u("guard_step", FLOOR), True))
                for seg in re.finditer(r"our time ÷ `([^`]+)`'s: ([^;]*)", line):
                    for r in re.finditer(r"(read|write) " + RATIO, seg.group(2)):
                        case = f"{r.group(1)}_pair"
                        verified += self.ratio(f"{where}: {case} ÷ `{seg.group(1)}`", r.groups()[1:],
                                               fig.compare(u(case, OURS), u(case, seg.group(1))))
            elif line.startswith("- per-object locks"):
                size = re.match(r"- per-object locks, ([\d,]+) entries", line)
                case = f"r90-{size.group(1).replace(',', '')}" if size else "?"
                counts = fig.counts("table", case)
                m = re.search(r"over (\d+) to (\d+) threads", line)
                self.equal(where, "per-object thread range", m and (int(m.group(1)), int(m.group(2))),
                           (counts[0], counts[-1]))
                for r in re.finditer(r"÷ `([^`]+)` (\d+\.\d\d)×(?:–(\d+\.\d\d)×)?", line):
                    values = [fig.compare(tk("table", case, OURS, t), tk("table", case, r.group(1), t))
                              for t in counts]
                    values = [v[0] for v in values if v]
                    lo, hi = f2(min(values)), f2(max(values))
                    self.equal(where, f"per-object ÷ `{r.group(1)}`",
                               (r.group(2), r.group(3) or r.group(2)), (lo, hi))
                m = re.search(r"in (\d+) of (\d+) comparisons, behind in (\d+)", line)
                spreads = [fig.compare(tk("table", case, OURS, t), tk("table", case, p, t))
                           for p in PEERS for t in counts]
                spreads = [s for s in spreads if s and s[1]]
                self.equal(where, "per-object comparisons ahead and behind",
                           m and (int(m.group(1)), int(m.group(2)), int(m.group(3))),
                           (sum(side(s[1]) == "leads" for s in spreads), len(spreads),
                            sum(side(s[1]) == "trails" for s in spreads)))
                self.thread_counts_named(where, line, counts)
            elif line.startswith("- write holds on 300 idle locks"):
                m = re.search(r"(array|listed) form ÷ a loop of single calls: " + RATIO, line)
                if not m:
                    self.fail(where, f"cannot read {line[:80]!r}")
                    continue
                lock = OURS if m.group(1) == "array" else "rwlock-listed"
                verified += self.ratio(where + f": 300 locks, {m.group(1)} form", m.groups()[1:],
                                       fig.compare(u("multi_300", lock), u("multi_300", "rwlock-loop")))
                f = re.search(r"takes " + RATIO + r" the loop by itself \(`arguments-listed`\)", line)
                if f:
                    verified += self.ratio(where + ": the listed arguments alone", f.groups(),
                                           fig.compare(u("multi_300", "arguments-listed"),
                                                       u("multi_300", "rwlock-loop")))
            else:
                continue
            total = len(re.findall(RATIO, line))
            self.checked += 1
            if verified != total:
                self.fail(where, f"{total - verified} figure(s) with a range in {line[:60]!r} "
                          "have no source in the run")
            verified = 0

    def summary(self, lines):
        where = "summary"
        fig = self.fig
        rows = {
            "uncontended pairs: read, write, try-read, try-write":
                {"read": ("read_pair", OURS), "write": ("write_pair", OURS),
                 "try-read": ("try_read_pair", OURS), "try-write": ("try_write_pair", OURS)},
            "uncontended upgrade cycle": {"cycle": ("upgrade_cycle", OURS)},
            "one hot lock, 1 % writes": ("hot", "w1"), "one hot lock, 10 % writes": ("hot", "w10"),
            "one hot lock, 50 % writes": ("hot", "w50"),
            "oversubscribed, 10 % writes": ("oversub", "w10"),
            "oversubscribed, no writes": ("oversub", "w0"),
        }
        for c in table_cases(fig):
            rows[f"per-object locks, {entries(c):,} entries, 90 % reads"] = ("table", c)
        multi = {"3 listed": ("multi_3", OURS), "300 array": ("multi_300", OURS),
                 "300 listed": ("multi_300", "rwlock-listed")}
        self.allowed_sentence(where, "\n".join(lines))
        header, table = parse_table(lines, "| workload |")
        peers = [re.search(r"`([^`]+)`", h).group(1) for h in header[1:]]
        for cells in table:
            label = cells[0]
            row = multi if label.startswith("write holds on 3 and on 300") else rows.get(label)
            if row is None:
                continue
            for peer, cell in zip(peers, cells[1:]):
                expected = {}
                if isinstance(row, dict):
                    for item, (case, lock) in row.items():
                        m = fig.compare(u(case, peer), u(case, lock))
                        if m:
                            expected[item] = m
                else:
                    for t in fig.counts(*row):
                        m = fig.compare(tk(*row, OURS, t), tk(*row, peer, t))
                        if m:
                            expected[f"{t} thread" + ("s" if t != 1 else "")] = m
                got = {}
                for word, items in re.findall(
                        r"(\*\*leads\*\*|\*\*trails\*\*|level) at (.*?)(?=; (?:\*\*leads\*\*|\*\*trails\*\*|level) at |$)",
                        cell):
                    for item in re.finditer(r"([\w\- ]+): " + RATIO, items):
                        name = item.group(1).strip()
                        got[name] = True
                        m = expected.get(name)
                        w = f"{where}: {label}, `{peer}`, {name}"
                        if m is None:
                            self.fail(w, "a comparison the run does not have")
                            continue
                        self.ratio(w, item.groups()[1:], m)
                        self.equal(w, "verdict", word.strip("*"), side(m[1]))
                self.checked += 1
                if set(got) != set(expected):
                    self.fail(f"{where}: {label}, `{peer}`",
                              f"shows {sorted(got)}, the run has {sorted(expected)}")

    def uncontended(self, lines):
        where = "uncontended"
        fig = self.fig
        labels = {"read acquire + release": ("read_pair", OURS),
                  "write acquire + release": ("write_pair", OURS),
                  "try-read + release": ("try_read_pair", OURS),
                  "try-write + release": ("try_write_pair", OURS),
                  "try-read that fails (another thread holds the write hold)": ("failed_try_read", OURS),
                  "try-write that fails (another thread holds the write hold)": ("failed_try_write", OURS),
                  "read, upgrade, downgrade, release": ("upgrade_cycle", OURS),
                  "write hold on 3 idle locks + release, listed form": ("multi_3", OURS),
                  "write hold on 300 idle locks + release, array form": ("multi_300", OURS),
                  "write hold on 300 idle locks + release, listed form": ("multi_300", "rwlock-listed")}
        header, table = parse_table(lines, "| operation | `rwlock` ns")
        for cells in table:
            if cells[0] not in labels:
                continue
            case, ours = labels[cells[0]]
            for h, cell in zip(header, cells):
                m = re.match(r"ours ÷ `([^`]+)`", h)
                if not m:
                    continue
                self.ratio_cell(f"{where}: {cells[0]} ÷ `{m.group(1)}`", cell,
                                fig.compare(u(case, ours), u(case, m.group(1))))
        header, table = parse_table(lines, "| aim |")
        for cells in table:
            what, measured_text, limit_text, word = cells[:4]
            limit = float(re.search(r"([\d.]+)×", limit_text).group(1))
            m = re.match(r"(read|write) pair ÷ (two guard steps|`([^`]+)`)", what)
            if not m:
                continue
            case = f"{m.group(1)}_pair"
            measured = (fig.compare(u(case, OURS), u("guard_step", FLOOR), True) if m.group(3) is None
                        else fig.compare(u(case, OURS), u(case, m.group(3))))
            w = f"{where}: aim {what}"
            r = re.match(RATIO, measured_text)
            if r:
                self.ratio(w, r.groups(), measured)
            self.equal(w, "verdict", word, aim_word(measured, limit))
        text = "\n".join(lines)
        m = re.search(r"Our read pair takes ([\d.]+) ns, ([\d.]+) guard steps", text)
        if m:
            read, step = fig.median[u("read_pair", OURS)], fig.median[u("guard_step", FLOOR)]
            self.equal(where, "read pair in guard steps", (m.group(1), m.group(2)),
                       (f2(read), f2(read / step)))

    def multi_lock(self, lines):
        where = "multi-lock"
        fig = self.fig
        forms = {"3 locks, listed form": ("multi_3", OURS), "3 locks, array form": ("multi_3", "rwlock-array"),
                 "300 locks, array form": ("multi_300", OURS),
                 "300 locks, listed form": ("multi_300", "rwlock-listed")}
        _, table = parse_table(lines, "| case |")
        for cells in table:
            if cells[0] not in forms:
                continue
            case, lock = forms[cells[0]]
            measured = fig.compare(u(case, lock), u(case, "rwlock-loop"))
            w = f"{where}: {cells[0]}"
            self.ratio_cell(w, cells[3], measured)
            limit = float(re.search(r"([\d.]+)×", cells[4]).group(1))
            self.equal(w, "verdict", cells[5], aim_word(measured, limit))
        _, table = parse_table(lines, "| entries |")
        reads = self.fig.argument_reads.get("listed_release", {})
        for cells in table:
            n = int(cells[0].replace(",", ""))
            for form, col in (("array", 3), ("listed", 6)):
                self.ratio_cell(f"{where}: release {n}, {form}", cells[col],
                                fig.compare(u(f"release_{n}", form), u(f"release_{n}", "loop")))
            count = reads.get(str(n))
            if cells[8] != "–":
                self.equal(f"{where}: release {n}", "argument reads per entry", cells[8],
                           f2(count / n) if count else None)
        per_entry = [fig.median[u(f"release_{n}", "loop")] / n
                     for n in (30, 300, 3000) if u(f"release_{n}", "loop") in fig.median]
        for line in lines:
            if line.startswith("Aim: the release pair"):
                self.checked += 1
                if "linear in the count" in line and max(per_entry) > 1.25 * min(per_entry):
                    self.fail(where, "calls the loop linear in the count, but it costs "
                              f"{f2(min(per_entry))} to {f2(max(per_entry))} ns per entry")
                m = re.search(r"the loop's, ([\d.]+) to ([\d.]+) ns per entry", line)
                if m:
                    self.equal(where, "the loop's cost per entry", m.groups(),
                               (f2(min(per_entry)), f2(max(per_entry))))
                for m in re.finditer(r"(array|listed) at ([\d,]+) " + RATIO + ": " + AIM_WORD, line):
                    n = int(m.group(2).replace(",", ""))
                    measured = fig.compare(u(f"release_{n}", m.group(1)), u(f"release_{n}", "loop"))
                    w = f"{where}: release aim, {m.group(1)} at {n}"
                    self.ratio(w, m.groups()[2:5], measured)
                    self.equal(w, "verdict", m.group(6), aim_word(measured, 1.2))
            if line.startswith("The listed acquisition"):
                acquire = self.fig.argument_reads.get("listed_acquire", {})
                pairs = re.findall(r"(\d+) reads for (\d+) entries", line)
                self.equal(where, "listed acquisition reads", {n: int(v) for v, n in pairs},
                           {k: int(v) for k, v in acquire.items()})
                self.checked += 1
                if "reads each argument once" in line and any(int(k) != v for k, v in acquire.items()):
                    self.fail(where, "says the listed acquisition reads each argument once, but "
                              "it reads " + ", ".join(f"{v} for {k}" for k, v in acquire.items()))

    def load_first(self, lines):
        """The spin-shape variant's tables: every ratio with its range."""
        fig, variant = self.fig, "rwlock-load-first"
        for label, case in (("1 % writes", "w1"), ("10 % writes", "w10")):
            header, table = parse_table(lines, f"| threads ({label}) |")
            for cells in table:
                t = int(cells[0])
                for h, cell in zip(header, cells):
                    m = re.match(r"`?([^`÷]+?)`? ÷ `?([^`]+?)`?$", h)
                    r = re.match(RATIO, cell)
                    if not m or not r:
                        continue
                    a, b = (OURS if x == "ours" else x for x in m.groups())
                    self.ratio(f"spin shape, {label}, {h} on {t}", r.groups(),
                               fig.compare(tk("hot", case, a, t), tk("hot", case, b, t)))
        for line in lines:
            m = re.search(r"\(`arguments-listed`\), take ([\d.,]+) ns\..*plus that, " + RATIO +
                          " the loop in this run; ours takes " + RATIO + " that sum", line)
            if not m:
                continue
            listed, loop, floor = (u("multi_300", x) for x in ("rwlock-listed", "rwlock-loop",
                                                               "arguments-listed"))
            self.equal("argument passing", "ns", m.group(1), ns(fig.median[floor]))
            reps = [i for i in fig.reps[loop] if i in fig.reps[floor] and i in fig.reps[listed]]
            least = [(fig.reps[loop][i] + fig.reps[floor][i]) / fig.reps[loop][i] for i in reps]
            over = [fig.reps[listed][i] / (fig.reps[loop][i] + fig.reps[floor][i]) for i in reps]
            total = fig.median[loop] + fig.median[floor]
            self.ratio("argument passing: loop plus arguments ÷ loop", m.groups()[1:4],
                       (total / fig.median[loop], (min(least), max(least))))
            self.ratio("argument passing: listed ÷ loop plus arguments", m.groups()[4:7],
                       (fig.median[listed] / total, (min(over), max(over))))

    def threaded_block(self, where, workload, case, lines, peers_of_aim=None):
        fig = self.fig
        counts = fig.counts(workload, case)
        text = "\n".join(lines)
        self.thread_counts_named(where, text, counts)
        header, table = parse_table(lines, "| threads |")
        for cells in table:
            t = int(cells[0])
            self.checked += 1
            if t not in counts:
                self.fail(where, f"a row for {t} threads, which the run does not have")
                continue
            for h, cell in zip(header, cells):
                m = re.match(r"`([^`]+)` Mops/s", h)
                if m and cell != "–":
                    self.equal(f"{where}, {t} threads", f"`{m.group(1)}` Mops/s", cell,
                               f2(fig.mops(workload, case, m.group(1), t)))
                m = re.match(r"ours ÷ `([^`]+)`", h)
                if m:
                    r = fig.compare(tk(workload, case, OURS, t), tk(workload, case, m.group(1), t))
                    self.equal(f"{where}, {t} threads", f"ours ÷ `{m.group(1)}`", cell,
                               "–" if r is None else f"{r[0]:.2f}×")
        for line in lines:
            m = re.match(r"Ours against `([^`]+)`: (.*)\.$", line)
            if m:
                peer = m.group(1)
                shown = []
                for word, items in re.findall(r"(ahead of|level with|behind) it (.*?)(?=; (?:ahead of|level with|behind) it |$)",
                                              m.group(2)):
                    for r in re.finditer(RATIO + r" on (\d+)", items):
                        t = int(r.group(4))
                        shown.append(t)
                        measured = fig.compare(tk(workload, case, OURS, t), tk(workload, case, peer, t))
                        w = f"{where}: against `{peer}` on {t}"
                        if self.ratio(w, r.groups()[:3], measured):
                            want = {"leads": "ahead of", "trails": "behind", "level": "level with"}
                            self.equal(w, "verdict", word, want[side(measured[1])])
                want = [t for t in counts if fig.compare(tk(workload, case, OURS, t),
                                                          tk(workload, case, peer, t))]
                self.equal(f"{where}: against `{peer}`", "thread counts", sorted(shown), want)
            m = re.match(r"(Ours|`([^`]+)`): ([\d.]+) Mops/s at (\d+) threads?, peak ([\d.]+) at (\d+), "
                         r"([\d.]+) at (\d+) \(([\d.]+) of the peak\); the steepest step, from (\d+) to "
                         r"(\d+) threads, keeps ([\d.]+) of the throughput\.$", line)
            if m:
                lock = m.group(2) or OURS
                pts = [(t, fig.mops(workload, case, lock, t)) for t in counts]
                pts = [p for p in pts if p[1] is not None]
                peak = max(pts, key=lambda p: p[1])
                steps = [(b / a, ta, tb) for (ta, a), (tb, b) in zip(pts, pts[1:]) if a > 0]
                worst = min(steps)
                self.equal(f"{where}: `{lock}`'s curve", "figures", m.groups()[2:],
                           (f2(pts[0][1]), str(pts[0][0]), f2(peak[1]), str(peak[0]), f2(pts[-1][1]),
                            str(pts[-1][0]), frac(pts[-1][1] / peak[1]), str(worst[1]), str(worst[2]),
                            frac(worst[0])))
            if line.startswith("From the fewest threads to the most:"):
                for r in re.finditer(r"`([^`]+)` ([\d.]+) Mops/s on (\d+) threads, ([\d.]+) on (\d+) "
                                     r"\(([\d.]+) of it\)", line):
                    lock = r.group(1)
                    ts = [t for t in counts if fig.mops(workload, case, lock, t) is not None]
                    first, last = fig.mops(workload, case, lock, ts[0]), fig.mops(workload, case, lock, ts[-1])
                    self.equal(f"{where}: `{lock}` fewest to most", "figures", r.groups()[1:],
                               (f2(first), str(ts[0]), f2(last), str(ts[-1]), frac(last / first)))

    def hot_aim(self, lines):
        fig = self.fig
        for line in lines:
            m = re.match(r"Aim: at 1 % writes, ours ≥ ([\d.]+)× `([^`]+)`'s throughput: (.*)\.$", line)
            if not m:
                continue
            limit, peer = float(m.group(1)), m.group(2)
            shown = []
            for r in re.finditer(RATIO + r" on (\d+): " + AIM_WORD, m.group(3)):
                t = int(r.group(4))
                shown.append(t)
                measured = fig.compare(tk("hot", "w1", OURS, t), tk("hot", "w1", peer, t))
                w = f"hot-lock aim on {t}"
                if self.ratio(w, r.groups()[:3], measured):
                    self.equal(w, "verdict", r.group(5), aim_word(measured, limit, above=True))
            self.equal("hot-lock aim", "thread counts", shown, fig.counts("hot", "w1"))

    def shares(self, where, lines, runs):
        fig = self.fig
        for line in lines:
            if line.startswith("The least any thread completed"):
                for r in re.finditer(r"`([^`]+)` ([\d.]+) \(on (\d+) threads\)", line):
                    lock = r.group(1)
                    values = [(fig.share(w, c, lock, t), t) for w, c in runs for t in fig.counts(w, c)]
                    values = [v for v in values if v[0] is not None]
                    least = f2(min(values)[0])
                    self.equal(f"{where}: least share of `{lock}`", "value", r.group(2), least)
                    self.checked += 1
                    if int(r.group(3)) not in {t for v, t in values if f2(v) == least}:
                        self.fail(where, f"least share of `{lock}` is not on {r.group(3)} threads")
                starved = any(fig.share(w, c, OURS, t) == 0 for w, c in runs for t in fig.counts(w, c))
                self.checked += 1
                if "No thread of ours was starved" in line and starved:
                    self.fail(where, "says no thread of ours was starved, but one was")

    def table_sentences(self, lines, case):
        where = f"per-object locks, {case}"
        fig = self.fig
        counts = fig.counts("table", case)
        comparisons = []
        for t in counts:
            for p in PEERS:
                m = fig.compare(tk("table", case, OURS, t), tk("table", case, p, t))
                if m and m[1]:
                    comparisons.append((t, p, m))
        for line in lines:
            m = re.match(r"Ours ahead of every peer at every thread count, over the whole range of "
                         r"repetitions: \*\*(yes|no)\*\* \((\d+) of (\d+) comparisons; ours ÷ peer from "
                         r"([\d.]+)× to ([\d.]+)×\)\.(.*)$", line)
            if not m:
                continue
            behind = [(t, p, c) for t, p, c in comparisons if side(c[1]) != "leads"]
            self.equal(where, "ahead everywhere", m.group(1), "no" if behind else "yes")
            self.equal(where, "N of M", (int(m.group(2)), int(m.group(3))),
                       (len(comparisons) - len(behind), len(comparisons)))
            self.equal(where, "range", (m.group(4), m.group(5)),
                       (f2(min(c[0] for *_, c in comparisons)), f2(max(c[0] for *_, c in comparisons))))
            shown = []
            for r in re.finditer(r"`([^`]+)` on (\d+) \(" + RATIO + r", (level|trails)\)", m.group(6)):
                peer, t = r.group(1), int(r.group(2))
                shown.append((t, peer))
                measured = fig.compare(tk("table", case, OURS, t), tk("table", case, peer, t))
                if self.ratio(f"{where}: `{peer}` on {t}", r.groups()[2:5], measured):
                    self.equal(f"{where}: `{peer}` on {t}", "verdict", r.group(6), side(measured[1]))
            self.equal(where, "the comparisons not ahead", sorted(shown),
                       sorted((t, p) for t, p, _ in behind))

    def protocol(self, lines):
        """The library against its transcription, and the transcription
        against the best peer of each cell, row by row."""
        where = "the library against its protocol"
        fig = self.fig
        cells = [("hot", c, f"one hot lock, {c[1:]} % writes") for c in ("w1", "w10", "w50")]
        cells += [("table", c, f"per-object locks, {entries(c):,} entries") for c in table_cases(fig)]
        want = []
        for workload, case, label in cells:
            for t in fig.counts(workload, case):
                library = fig.compare(tk(workload, case, OURS, t), tk(workload, case, TRANSCRIPTION, t))
                if library is None:
                    continue
                measured = [(fig.median.get(tk(workload, case, p, t)), p) for p in PEERS]
                measured = [m for m in measured if m[0]]
                peer = max(measured)[1] if measured else None
                protocol = peer and fig.compare(tk(workload, case, TRANSCRIPTION, t),
                                                tk(workload, case, peer, t))
                want.append((label, t, library, peer, protocol))
        _, table = parse_table(lines, "| workload | threads |")
        self.equal(where, "rows", [(c[0], int(c[1])) for c in table], [(w[0], w[1]) for w in want])
        for cells_, (label, t, library, peer, protocol) in zip(table, want):
            w = f"{where}: {label} on {t}"
            self.ratio_cell(w + ", ours ÷ transcription", cells_[2], library)
            if library and library[1]:
                self.equal(w, "aim", cells_[3], aim_word(library, 0.95, above=True))
            self.equal(w, "best peer", cells_[4], "–" if peer is None else f"`{peer}`")
            self.ratio_cell(w + ", transcription ÷ best peer", cells_[5], protocol or None)
        for line in lines:
            m = re.match(r"Ours ÷ `transcription` ≥ 0.95 over the whole range in (\d+) of (\d+) "
                         r"cells; at the median in (\d+)\.$", line)
            if m:
                self.equal(where, "cells met", (int(m.group(1)), int(m.group(2)), int(m.group(3))),
                           (sum(aim_word(w[2], 0.95, above=True) == "met" for w in want
                                if w[2][1]), len(want),
                            sum(printed(w[2][0]) >= 0.95 for w in want)))

    def giveups(self, lines):
        where = "upgrade give-ups"
        fig = self.fig
        counts = sorted(int(k.split(":")[1]) for k in fig.median if k.startswith(GIVEUPS + "/"))
        _, table = parse_table(lines, "| threads | upgrades")
        self.equal(where, "thread counts", [int(c[0]) for c in table], counts)
        for line in lines:
            if not line.startswith("Aim: needless give-ups"):
                continue
            if 8 not in counts:
                self.checked += 1
                if "not measured" not in line:
                    self.fail(where, "an aim at 8 threads, which the run does not have")
                continue
            m = re.search(r"([\d.]+) % \(repetitions ([\d.]+)–([\d.]+) %\) — (.*)\.$", line)
            pct = fig.median[f"{GIVEUPS}/threads:8"]
            reps = list(fig.reps[f"{GIVEUPS}/threads:8"].values())
            lo, hi = min(reps), max(reps)
            lo, hi, pct = printed(lo), printed(hi), printed(pct)
            word = "met" if hi < 1 else ("**missed**" if lo >= 1 else
                                         ("met at the median" if pct < 1 else "**missed** at the median"))
            self.equal(where, "aim", m and m.groups(), (f2(pct), f2(lo), f2(hi), word))

    def cxx(self, lines):
        where = "C++ interface"
        fig = self.fig
        mutex, guard = "rwlock::SharedSpinMutex", "rwlock::WriteLockAll"
        cases = {"read pair": "read_pair", "write pair": "write_pair", "try-read pair": "try_read_pair",
                 "try-write pair": "try_write_pair", "read, upgrade, downgrade, release": "upgrade_cycle"}
        _, table = parse_table(lines, "| operation | C calls")
        for cells in table:
            if cells[0] in cases:
                r = re.match(RATIO, cells[4])
                if r:
                    self.ratio(f"{where}: {cells[0]}", r.groups(),
                               fig.compare(u(cases[cells[0]], mutex), u(cases[cells[0]], OURS)))
        _, table = parse_table(lines, "| locks |")
        for cells in table:
            case = f"multi_{cells[0]}"
            array = "rwlock-array" if u(case, "rwlock-array") in fig.median else OURS
            for col, other in ((4, array), (5, "rwlock-loop")):
                r = re.match(RATIO, cells[col])
                if r:
                    self.ratio(f"{where}: guard on {cells[0]} ÷ `{other}`", r.groups(),
                               fig.compare(u(case, guard), u(case, other)))
        _, table = parse_table(lines, "| threads | `rwlock::SharedSpinMutex`")
        for cells in table:
            t = int(cells[0])
            r = re.match(RATIO, cells[3])
            self.checked += 1
            if t not in fig.counts("chmap"):
                self.fail(where, f"a concurrent_hash_map row for {t} threads, which the run does not have")
            if r:
                self.ratio(f"{where}: concurrent_hash_map on {t}", r.groups(),
                           fig.compare(tk("chmap", "mixed", mutex, t), tk("chmap", "mixed", TBB, t)))


def parse_table(lines, header_prefix):
    """The first Markdown table whose header starts with header_prefix:
    (header cells, [row cells])."""
    for i, line in enumerate(lines):
        if line.startswith(header_prefix):
            header = [c.strip() for c in line.strip("|").split(" | ")]
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split(" | ")])
            return header, rows
    return [], []


def sections(lines, level="## "):
    """{heading: lines under it} of the headings of one level; "" is what
    comes before the first."""
    out, current = defaultdict(list), ""
    for line in lines:
        if line.startswith(level):
            current = line[len(level):]
        else:
            out[current].append(line)
    return out


def check_report(scenario, data, report, block):
    fig = Figures(data)
    ck = Checker(scenario, fig)
    lines = report.split("\n")
    top = sections(lines)
    ck.no_committed_machine("REPORT.md", report)
    ck.no_committed_machine("README block", block)
    ck.machine([l for l in top[""] if l.startswith("- ")])
    for name, text in (("REPORT.md", lines), ("README block", block.split("\n"))):
        parts = sections(text, "## " if name == "REPORT.md" else "### ")
        if "When not to use it" not in parts:
            ck.fail(name, "has no 'When not to use it'")
        else:
            ck.caveats(f"{name}: When not to use it", parts["When not to use it"])
        if "Headline figures" in parts:
            ck.headline(f"{name}: headline figures", parts["Headline figures"])
        elif fig.median.get(u("read_pair", OURS)):
            ck.fail(name, "has no headline figures")
    everything = sorted({int(k.split("/")[3]) for k in fig.median if k.split("/")[0] in THREADED}
                        | {int(k.split(":")[1]) for k in fig.median if k.startswith(GIVEUPS + "/")})
    ck.thread_counts_named("REPORT.md", "\n".join(l for l in lines
                                                  if not l.startswith("Aim: needless give-ups")),
                           everything)
    for heading, body in top.items():
        if heading.startswith("Where ours leads"):
            ck.summary(body)
        elif heading.startswith("1. Uncontended"):
            ck.uncontended(body)
        elif heading.startswith("2. Multi-lock"):
            ck.multi_lock(body)
            ck.load_first(body)
        elif heading.startswith("3. One hot lock"):
            ck.allowed_sentence("hot lock", "\n".join(body))
            ck.windows("hot lock", "\n".join(body))
            subs = sections(body, "### ")
            for label, case in (("1 % writes", "w1"), ("10 % writes", "w10"), ("50 % writes", "w50")):
                if label in subs:
                    ck.threaded_block(f"hot lock, {label}", "hot", case, subs[label])
            ck.hot_aim(body)
            ck.load_first(body)
            ck.shares("hot lock", body, [("hot", c) for c in ("w1", "w10", "w50")])
        elif heading.startswith("4. Per-object"):
            ck.windows("per-object locks", "\n".join(body))
            subs = sections(body, "### ")
            for case in table_cases(fig):
                label = f"{entries(case):,} entries"
                if label in subs:
                    ck.threaded_block(f"per-object locks, {label}", "table", case, subs[label])
                    ck.table_sentences(subs[label], case)
        elif heading.startswith("What the library costs"):
            ck.protocol(body)
        elif heading.startswith("5. Oversubscribed"):
            ck.windows("oversubscribed", "\n".join(body), oversub=True)
            c = fig.context
            ck.checked += 1
            if "the window is longer" in "\n".join(body) and \
                    int(c["oversub_run_ms"]) <= int(c["run_ms"]):
                ck.fail("oversubscribed", f"says the window is longer, but it is "
                        f"{c['oversub_run_ms']} ms against {c['run_ms']} ms")
            subs = sections(body, "### ")
            for label, case in (("10 % writes", "w10"), ("no writes", "w0")):
                if label in subs:
                    ck.threaded_block(f"oversubscribed, {label}", "oversub", case, subs[label])
            ck.shares("oversubscribed", body, [("oversub", "w10"), ("oversub", "w0")])
        elif heading.startswith("6. Upgrade"):
            ck.giveups(body)
        elif heading.startswith("The C++ interface"):
            ck.windows("concurrent_hash_map", "\n".join(body))
            ck.cxx(body)
    return ck


README = """# A project

Before the block.

<!-- bench-headline:begin -->
stale
<!-- bench-headline:end -->

After the block.
"""


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    report_py, results = sys.argv[1:3]
    with open(results) as f:
        base = json.load(f)
    failures, checked = [], 0
    keep = os.environ.get("REPORT_TEST_KEEP")  # a directory to keep every run's files in
    with tempfile.TemporaryDirectory() as scratch:
        tmp = keep or scratch
        no_gnuplot = os.path.join(scratch, "bin")
        os.makedirs(no_gnuplot)
        env = dict(os.environ, PATH=no_gnuplot)
        for index, (name, synth) in enumerate(scenarios(base)):
            work = os.path.join(tmp, str(index))
            os.makedirs(work, exist_ok=True)
            data = synth.to_json()
            path = os.path.join(work, "results.json")
            with open(path, "w") as f:
                json.dump(data, f)
            readme = os.path.join(work, "README.md")
            with open(readme, "w") as f:
                f.write(README)
            run = subprocess.run([sys.executable, report_py, "--json", path, "--out", work,
                                  "--work", os.path.join(work, "plots"), "--readme", readme],
                                 env=env, capture_output=True, text=True)
            if run.returncode != 0:
                failures.append(f"{name}: report.py failed:\n{run.stderr}")
                continue
            with open(os.path.join(work, "REPORT.md")) as f:
                report = f.read()
            with open(readme) as f:
                text = f.read()
            outside = text.split("<!-- bench-headline:begin -->")[0] + \
                text.split("<!-- bench-headline:end -->")[-1]
            if outside != README.split("<!-- bench-headline:begin -->")[0] + \
                    README.split("<!-- bench-headline:end -->")[-1] or "stale" in text:
                failures.append(f"{name}: the README outside its headline block changed, or the "
                                "block was not rewritten")
            block = text.split("<!-- bench-headline:begin -->")[1].split("<!-- bench-headline:end -->")[0]
            ck = check_report(name, data, report, block)
            failures += ck.failures
            checked += ck.checked
    for line in failures:
        print(line)
    print(f"report_test: {checked} statements checked, {len(failures)} contradicted")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
