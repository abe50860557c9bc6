#!/usr/bin/env python3
"""Runs rwlock_profile_cost and writes what the profile build costs.

Usage: bench/profile_cost.py PROGRAM --out PROFILE_COST.md [--reps N] [--min-time S]
       bench/profile_cost.py --json RESULTS.json --out PROFILE_COST.md

PROGRAM is rwlock_profile_cost (bench/profile_cost.h): each workload plain
and profile in one process, repetition by repetition. The table gives, for
each workload, profile ÷ plain of the times (per operation; the threaded
rows by wall time), the median over the repetitions and, in brackets, the
range, with the goal where there is one: the uncontended pair 1.1 at most,
the hot lock 1.5 at most. With --json, a run's Google Benchmark JSON is
read instead of running the program. Python 3's standard library only.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import aim, fmt_ratio, ratio  # noqa: E402  the report's rules for ranges and aims

GOALS = {"uncontended_read": 1.1, "uncontended_write": 1.1, "hot_lock": 1.5}
TITLES = {
    "uncontended_read": "uncontended read pair (one thread)",
    "uncontended_write": "uncontended write pair (one thread)",
    "failed_try": "failed try for the write hold (one thread)",
    "hot_lock": "one hot lock, 10 % writes",
}


def run(program, reps, min_time):
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    env = dict(os.environ, RWLOCK_PROFILE_FILE=os.devnull)
    subprocess.run([program, f"--benchmark_min_time={min_time}",
                    f"--benchmark_repetitions={reps}", f"--benchmark_out={path}",
                    "--benchmark_out_format=json"], check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(path) as f:
        data = json.load(f)
    os.unlink(path)
    return data


def ratios(data):
    """{(workload, threads): profile ÷ plain as a Ratio over the repetitions}."""
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        parts = b["run_name"].split("/")  # profile_cost/<workload>/<build>[/real_time/threads:N]
        key = (parts[1], b.get("threads", 1))
        times.setdefault(key, {}).setdefault(parts[2], {})[b.get("repetition_index", 0)] = \
            b["real_time"]
    return {key: ratio(builds.get("profile", {}), builds.get("plain", {}))
            for key, builds in times.items()}


def verdict_of(r, goal):
    """A verdict only where the whole range, as printed, lies on one side of
    the goal (the report's rule)."""
    word = aim(r, goal)
    return {"met": "met", "**missed**": "NOT met"}.get(word, "open: the range spans the goal")


def write(data, path):
    context = data.get("context", {})
    reps = {b.get("repetition_index") for b in data["benchmarks"] if b.get("run_type") == "iteration"}
    lines = ["# What the profile build costs", "",
             "Written by `bench/profile_cost.py` from one run of `rwlock_profile_cost` "
             "(`bench/profile_cost.h`): every workload compiled plain and with "
             "`RWLOCK_PROFILE=1` into one program and run in the same process, repetition by "
             "repetition. Profile ÷ plain of the time per operation (the threaded rows by wall "
             "time): the median over the repetitions, in brackets the range.", "",
             f"Machine: {context.get('host_name', platform.node())}, "
             f"{context.get('num_cpus', '?')} CPUs, {context.get('date', '')}, load average "
             f"{' '.join('%.2f' % x for x in context.get('load_avg', []))} at the start; "
             f"{len(reps)} repetitions.", "",
             "| workload | threads | profile ÷ plain | goal | |", "|---|---|---|---|---|"]
    for (workload, threads), r in ratios(data).items():
        goal = GOALS.get(workload)
        if r:
            lines.append(f"| {TITLES.get(workload, workload)} | {threads} | {fmt_ratio(r)} | "
                         f"{'≤ %.1f' % goal if goal else '—'} | "
                         f"{verdict_of(r, goal) if goal else ''} |")
    lines += ["", "The profile adds no instruction to the uncontended pair "
              "(`tests/profile/same_fast_path.py`); the plain build runs its guard wait "
              "inline and saves the registers that wait uses on the uncontended path too, "
              "the profile build calls it. So what the uncontended rows show is those saves "
              "and the two copies' placement in the program, nothing the profile does. A "
              "failed try and a wait pay the profile's clock reads and the counts on the "
              "lock's row.", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", nargs="?")
    parser.add_argument("--json")
    parser.add_argument("--out", required=True)
    parser.add_argument("--reps", type=int, default=8)
    parser.add_argument("--min-time", default="0.2")
    args = parser.parse_args()
    if args.json:
        with open(args.json) as f:
            data = json.load(f)
    elif args.program:
        data = run(args.program, args.reps, args.min_time)
    else:
        parser.error("give PROGRAM or --json")
    write(data, args.out)
    print(f"profile_cost.py: wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
