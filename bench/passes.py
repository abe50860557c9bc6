#!/usr/bin/env python3
"""Runs rwlock_bench as a number of passes and merges them into the one JSON
that report.py reads.

  passes.py --passes N --out RESULTS.json [--seed S] -- PROGRAM [OPTION...]

Pass k is one process, PROGRAM OPTION... with RWLOCK_BENCH_PASS=k and
RWLOCK_BENCH_SEED=S in its environment, that runs every benchmark once
(--benchmark_repetitions=1, without random interleaving) and writes
RESULTS.json.pass<k>. The program orders its benchmarks by the pass
(bench/registry.h): the lock types of a row back to back, in an order that
turns from pass to pass, so that a ratio of two lock types within one pass
compares runs taken moments apart. The seed (default: the clock) shuffles
the rows; every pass gets the same one.

The merged RESULTS.json is a Google Benchmark JSON of N repetitions:
  context     pass 0's, which records the load before the first pass, with
              passes, order_seed and pairing (how the run was ordered),
              load_after (after the last pass), run_seconds, pass_seconds
              and pass_load_before (each pass's length and load as it
              started, comma- and semicolon-separated)
  benchmarks  every pass's entries in the order they ran, pass by pass, each
              with repetition_index = its pass and repetitions = N; then,
              for every benchmark measured in two passes or more, a "median"
              and a "cv" aggregate as Google Benchmark computes them (the
              median of each figure, even counts averaging the middle two;
              the sample standard deviation ÷ the mean)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

OWN_OPTIONS = ("--benchmark_repetitions", "--benchmark_enable_random_interleaving",
               "--benchmark_out", "--benchmark_out_format")

# Fields of a benchmark entry that are not figures to aggregate.
NOT_FIGURES = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
               "repetitions", "repetition_index", "threads", "iterations", "time_unit",
               "error_occurred", "error_message", "label", "aggregate_name", "aggregate_unit"}

PAIRING = ("each pass runs every benchmark once; the lock types of a row run back to back, "
           "in an order that turns from pass to pass so that each runs first, and right after "
           "each other one, equally often; the rows run in an order shuffled per pass from "
           "order_seed")


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return None


def run_passes(passes, out, seed, command):
    paths, seconds = [], []
    for k in range(passes):
        path = f"{out}.pass{k}"
        print(f"passes.py: pass {k + 1} of {passes} (seed {seed})", flush=True)
        env = dict(os.environ, RWLOCK_BENCH_PASS=str(k), RWLOCK_BENCH_SEED=str(seed))
        started = time.monotonic()
        done = subprocess.run(command + ["--benchmark_repetitions=1",
                                         "--benchmark_enable_random_interleaving=false",
                                         f"--benchmark_out={path}", "--benchmark_out_format=json"],
                              env=env, check=False)
        if done.returncode != 0:
            raise SystemExit(f"passes.py: pass {k} ({' '.join(command)}) exited with "
                             f"{done.returncode}")
        seconds.append(time.monotonic() - started)
        paths.append(path)
    return paths, seconds


def aggregate(entries, name, value_of, unit):
    """The aggregate `name` of a benchmark's iteration entries."""
    first = entries[0]
    out = {key: first[key] for key in ("family_index", "per_family_instance_index", "run_name",
                                       "threads", "time_unit") if key in first}
    out.update(name=f"{first['run_name']}_{name}", run_type="aggregate",
               repetitions=first["repetitions"], aggregate_name=name, aggregate_unit=unit,
               iterations=len(entries))
    figures = [k for k, v in first.items() if k not in NOT_FIGURES and
               isinstance(v, (int, float)) and not isinstance(v, bool)]
    for key in figures:
        values = [e[key] for e in entries if key in e]
        out[key] = value_of(values)
    return out


def cv(values):
    mean = statistics.fmean(values)
    return statistics.stdev(values) / mean if mean else 0.0


def merge(paths, seconds=None, load_after=None):
    """The passes' JSONs (in pass order) as one run of len(paths) repetitions."""
    passes = []
    for path in paths:
        with open(path) as f:
            passes.append(json.load(f))
    context = dict(passes[0].get("context", {}))
    seeds = {p.get("context", {}).get("order_seed") for p in passes}
    if len(seeds) != 1:
        raise SystemExit(f"passes.py: the passes ran with different seeds: {sorted(map(str, seeds))}")
    for k, p in enumerate(passes):
        if p.get("context", {}).get("pass", str(k)) != str(k):
            raise SystemExit(f"passes.py: {paths[k]} is pass {p['context']['pass']}, not {k}")
    context.pop("pass", None)
    context["passes"] = str(len(passes))
    context["pairing"] = PAIRING
    context["pass_load_before"] = ";".join(p.get("context", {}).get("load_before", "unknown")
                                           for p in passes)
    if seconds is not None:
        context["run_seconds"] = str(round(sum(seconds)))
        context["pass_seconds"] = ",".join(f"{s:.1f}" for s in seconds)
    if load_after is not None:
        context["load_after"] = load_after

    benchmarks, by_name = [], {}
    for k, p in enumerate(passes):
        for b in p.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            b = dict(b, repetition_index=k, repetitions=len(passes))
            benchmarks.append(b)
            if not b.get("error_occurred"):
                by_name.setdefault(b.get("run_name", b["name"]), []).append(b)
    for entries in by_name.values():
        if len(entries) >= 2:
            benchmarks.append(aggregate(entries, "median", statistics.median, "time"))
            benchmarks.append(aggregate(entries, "cv", cv, "percentage"))
    return {"context": context, "benchmarks": benchmarks}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--passes", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no program to run (passes.py ... -- PROGRAM [OPTION...])")
    if args.passes < 1:
        ap.error("--passes must be 1 or more")
    for option in command[1:]:
        if option.split("=")[0] in OWN_OPTIONS:
            ap.error(f"{option}: passes.py sets it itself")
    seed = args.seed if args.seed is not None else int(time.time())
    paths, seconds = run_passes(args.passes, args.out, seed, command)
    merged = merge(paths, seconds, load_average())
    with open(args.out, "w") as f:
        json.dump(merged, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
