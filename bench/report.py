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


def load(path):
    with open(path) as f:
        data = json.load(f)
    uncontended = {}               # (case, lock) -> ns
    threaded = defaultdict(dict)   # (workload, case) -> {(lock, threads): counters}
    errors = []
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append((b.get("run_name", b["name"]), b.get("error_message", "")))
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if parts[0] == "uncontended":
            time = b["real_time"]
            unit = b.get("time_unit", "ns")
            time *= {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
            uncontended[(parts[1], parts[2])] = time
        else:
            workload, case, lock, threads = parts[0], parts[1], parts[2], int(parts[3])
            threaded[(workload, case)][(lock, threads)] = b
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
                 "randomly interleaved; threaded runs "
                 f"{context.get('run_ms')} ms each; thread counts "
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
        f.write("set terminal pngcairo size 900,560 font 'sans,11'\n")
        f.write(f"set output '{png}'\n")
        f.write(f"set title '{title}'\n")
        f.write("set xlabel 'threads'\n")
        f.write(f"set ylabel '{ylabel}'\n")
        f.write("set logscale x 2\n")
        f.write("set yrange [0:*]\n")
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
               f"One hot lock, 10 % writes, as in workload 2, with every thread pinned to "
               f"{context.get('oversub_cpus')} CPUs: up to 50 threads on 2 CPUs. Every run "
               "ended on its own; the least-share column shows whether any thread was "
               "starved.", ""]
        md += threaded_table(runs, THREADED_LOCKS, with_share=True)
        md.append("")
        md.append(falloff_sentence(runs))
        md.append("")
        png = plot(args.work, args.out, "oversub",
                   f"Oversubscribed: one hot lock, 10 % writes, {context.get('oversub_cpus')} CPUs",
                   series_of(runs, THREADED_LOCKS), have_gnuplot)
        if png:
            md += [f"![Oversubscribed]({png})", ""]
        md += ["<!-- OVERSUB-NOTES -->", ""]

    if args.disasm and os.path.exists(args.disasm):
        with open(args.disasm) as f:
            text = f.read().strip()
        if text:
            md += ["## Appendix: the generated fast paths", "",
                   "Out-of-line copies of the uncontended read and write pairs "
                   "(`bench/inspect.cpp`), compiled with the benchmarks' flags:", "",
                   "```", text, "```", ""]

    notes_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_notes.md")
    text = "\n".join(md) + "\n"
    if os.path.exists(notes_path):
        # Commentary kept with the suite, placed at the markers above.
        with open(notes_path) as f:
            notes = f.read()
        for marker in ("HOT-LOCK-NOTES", "TABLE-NOTES", "OVERSUB-NOTES", "UNCONTENDED-NOTES"):
            start = notes.find(f"<!-- {marker} -->")
            if start < 0:
                continue
            end = notes.find("<!-- END -->", start)
            body = notes[start + len(marker) + 9:end if end >= 0 else None].strip()
            text = text.replace(f"<!-- {marker} -->", body)
    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
