#!/usr/bin/env python3
"""Tests of the run's passes: the order rwlock_bench registers its benchmarks
in, pass by pass (bench/registry.h), and bench/passes.py's merge.

  passes_test.py PROGRAM

PROGRAM is rwlock_bench; it is asked only for its list of benchmarks
(--benchmark_list_tests), in the smoke configuration.
"""
import json
import os
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import passes  # noqa: E402

PASSES = 16  # a full round for every row of up to 8 lock types
BLOCKS = [("uncontended/read_pair/*", "uncontended/write_pair/*", "uncontended/guard_step/*")]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def row_of(name):
    parts = name.split("/")
    return name if len(parts) < 3 else "/".join(parts[:2] + ["*"] + parts[3:])


def listing(program, k, seed):
    env = dict(os.environ, RWLOCK_BENCH_SMOKE="1", RWLOCK_BENCH_PASS=str(k),
               RWLOCK_BENCH_SEED=str(seed))
    out = subprocess.run([program, "--benchmark_list_tests"], env=env, check=True,
                         capture_output=True, text=True, timeout=60).stdout
    return [line for line in out.split("\n") if line]


def contiguous(names, members):
    at = [i for i, n in enumerate(names) if n in members]
    return at == list(range(at[0], at[0] + len(at)))


def test_order(program):
    orders = [listing(program, k, 7) for k in range(PASSES)]
    check(listing(program, 3, 7) == orders[3], "pass 3 with seed 7 gave two orders")
    check(sorted(listing(program, 3, 8)) == sorted(orders[3]), "another seed ran other benchmarks")
    for k, names in enumerate(orders):
        check(sorted(names) == sorted(orders[0]), f"pass {k} runs other benchmarks than pass 0")
        check(len(set(names)) == len(names), f"pass {k} runs a benchmark twice")
    rows = defaultdict(list)
    for name in orders[0]:
        rows[row_of(name)].append(name)
    check(len(rows) > 20, f"only {len(rows)} rows")
    check(len(rows["uncontended/read_pair/*"]) >= 5, "the read pairs are not one row")
    row_orders = [[row_of(n) for i, n in enumerate(names)
                   if i == 0 or row_of(names[i - 1]) != row_of(n)] for names in orders]
    check(row_orders[0] != row_orders[1], "the rows ran in the same order in passes 0 and 1")
    for row, members in rows.items():
        n = len(members)
        rounds = n if n % 2 == 0 else 2 * n
        positions, follows = Counter(), Counter()
        for k, names in enumerate(orders):
            check(contiguous(names, set(members)), f"pass {k}: {row} is not back to back")
            if k >= rounds:
                continue
            sequence = [x for x in names if x in set(members)]
            positions.update(enumerate(sequence))
            follows.update(zip(sequence, sequence[1:]))
        if rounds > PASSES or n == 1:
            continue
        each = rounds // n
        check(set(positions.values()) == {each} and len(positions) == n * n,
              f"{row}: not every lock type at every position {each} times in {rounds} passes")
        check(set(follows.values()) == {each} and len(follows) == n * (n - 1),
              f"{row}: not every lock type right after every other {each} times")
    for block in BLOCKS:
        members = {n for r in block for n in rows[r]}
        for k, names in enumerate(orders):
            check(contiguous(names, members), f"pass {k}: the rows {block} are not together")


def entry(name, real_time, **counters):
    return dict(name=name, run_name=name, run_type="iteration", repetitions=1,
                repetition_index=0, threads=1, iterations=1, real_time=real_time,
                cpu_time=real_time, time_unit="ns", **counters)


def test_merge():
    # Three passes of two benchmarks; pass 1's second one failed.
    figures = [(10.0, 100.0), (12.0, None), (20.0, 300.0)]
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for k, (a, b) in enumerate(figures):
            benchmarks = [entry("x/a/one", a, ops_per_s=2 * a)]
            benchmarks.append(entry("x/a/two", b, ops_per_s=2 * b) if b is not None else
                              dict(entry("x/a/two", 0.0), error_occurred=True,
                                   error_message="failed"))
            path = os.path.join(work, f"pass{k}.json")
            with open(path, "w") as f:
                json.dump({"context": {"pass": str(k), "order_seed": "5",
                                       "load_before": f"{k}.00 0.00 0.00"},
                           "benchmarks": benchmarks}, f)
            paths.append(path)
        merged = passes.merge(paths, [1.0, 2.0, 3.0], "9.00 0.00 0.00")
        c = merged["context"]
        check(c["passes"] == "3" and c["order_seed"] == "5" and "pass" not in c, f"context {c}")
        check(c["load_before"] == "0.00 0.00 0.00" and c["load_after"] == "9.00 0.00 0.00",
              "the load is not the one before the first pass and after the last")
        check(c["run_seconds"] == "6" and c["pass_seconds"] == "1.0,2.0,3.0", "the run's length")
        b = merged["benchmarks"]
        reps = [(x["name"], x["repetition_index"], x["repetitions"]) for x in b
                if x["run_type"] == "iteration"]
        check(reps == [("x/a/one", 0, 3), ("x/a/two", 0, 3), ("x/a/one", 1, 3),
                       ("x/a/two", 1, 3), ("x/a/one", 2, 3), ("x/a/two", 2, 3)],
              f"the passes' entries: {reps}")
        check(not any(x["run_type"] != "iteration" for x in b), "aggregates in the merge")
        check(b[3].get("error_occurred") and not b[2].get("error_occurred"),
              "the failed pass's entry is not kept as it was")
        with open(paths[1]) as f:
            other = json.load(f)
        other["context"]["order_seed"] = "6"
        with open(paths[1], "w") as f:
            json.dump(other, f)
        try:
            passes.merge(paths)
            check(False, "passes of different seeds were merged")
        except SystemExit:
            pass


def main():
    test_order(sys.argv[1])
    test_merge()
    for failure in failures:
        print(f"passes_test: {failure}")
    print(f"passes_test: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
