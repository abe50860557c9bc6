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
              with repetition_index = its pass and repetitions = N (the
              report takes its medians and per-pass ratios from these)
"""
import argparse
import json
import os
import subprocess
import sys
import time

OWN_OPTIONS = ("--benchmark_repetitions", "--benchmark_enable_random_interleaving",
               "--benchmark_out", "--benchmark_out_format")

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

    benchmarks = [dict(b, repetition_index=k, repetitions=len(passes))
                  for k, p in enumerate(passes) for b in p.get("benchmarks", [])
                  if b.get("run_type", "iteration") == "iteration"]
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
