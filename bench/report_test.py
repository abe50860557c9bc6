#!/usr/bin/env python3
"""Tests the report generator's rules on small runs, and that the committed
report is what the generator makes of the committed run.

  report_test.py REPORT_PY RESULTS_JSON

The rules, each on a fixture of a few rows written here:
- a verdict (leads, trails; met, missed) only where the whole range over the
  repetitions, as printed, lies on one side of its limit; level or "at the
  median" otherwise;
- a range is printed as one figure where its ends print alike;
- bench/profile_cost.py judges its goals by the same rule;
- thread counts are "from N threads on" only where every count from N up is
  named; the machine is busy from a load average of one before the run;
- a benchmark the run's context lists but its JSON lacks is an error that
  names it, a failed one is not, and neither is a peer the build left out.
Then RESULTS_JSON's REPORT.md, and the headline blocks it writes into a
README and docs/benchmarks.md, must equal the committed ones (the appendix,
from a disassembly the run does not keep, aside).

Prints one line per failed check and exits 1 if there is any.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types

FAILURES = []


def check(what, got, want):
    if got != want:
        FAILURES.append(f"{what}: got {got!r}, want {want!r}")


def load(path, name="report"):
    """The script at `path` as a module named `name`, its main() not run."""
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


# ---------------------------------------------------------------------------
# Fixtures: a run of the lock workloads at 1 and 2 threads, three locks, and
# a few uncontended pairs; each figure given by its repetitions.

LOCKS = ["rwlock", "std::shared_mutex", "pthread_rwlock_t"]
CONTEXT = {"thread_counts": "1,2", "oversub_threads": "4", "table_entries": "1000",
           "tbb": "not built", "ck": "not built", "absl": "not built", "allowed_cpus": "2",
           "allowed_cpu_list": "0-1", "load_before": "0.10 0.20 0.30"}


def entries(name, field, reps, unit=None):
    """The iterations and the median Google Benchmark writes for `name`."""
    out = []
    for i, value in enumerate(reps):
        b = {"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(reps),
             "repetition_index": i, field: value}
        if unit:
            b["time_unit"] = unit
        out.append(b)
    median = dict(out[0], run_type="aggregate", aggregate_name="median")
    median[field] = sorted(reps)[len(reps) // 2]
    out.append(median)
    return out


def fixture(ours=(1.0, 1.0, 1.0), drop=(), fail=(), context=None):
    """Every lock at 1e6 ops/s in every repetition, ours scaled by `ours`
    repetition by repetition; uncontended pairs the same in ns (10 ns, ours
    divided by `ours`). Names in `drop` are left out, names in `fail` fail."""
    benchmarks = []
    for workload, case, counts in (("hot", "w1", (1, 2)), ("table", "r90-1000", (1, 2)),
                                   ("oversub", "w10", (4,))):
        for lock in LOCKS:
            for t in counts:
                name = f"{workload}/{case}/{lock}/{t}"
                if name in drop:
                    continue
                if name in fail:
                    benchmarks.append({"name": name, "run_name": name, "run_type": "iteration",
                                       "error_occurred": True, "error_message": "stalled"})
                    continue
                scale = ours if lock == "rwlock" else (1.0,) * len(ours)
                benchmarks += entries(name, "ops_per_s", [1e6 * s for s in scale])
                for b in benchmarks[-len(scale) - 1:]:
                    b.update(min_share=1.0, lock_bytes=4.0, entry_bytes=64.0)
    for case in ("read_pair", "write_pair"):
        for lock in LOCKS:
            scale = ours if lock == "rwlock" else (1.0,) * len(ours)
            benchmarks += entries(f"uncontended/{case}/{lock}", "real_time",
                                  [10.0 / s for s in scale], unit="ns")
    return {"context": dict(CONTEXT, **(context or {})), "benchmarks": benchmarks}


def write(tmp, data, name="results.json"):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        json.dump(data, f)
    return path


def run_of(report, tmp, data):
    args = argparse.Namespace(out=tmp, work=tmp, disasm=None)
    return report.Run(write(tmp, data), args)


def generate(report_py, json_path, out, readme=None, docs=None, plots=False):
    command = [sys.executable, report_py, "--json", json_path, "--out", out,
               "--work", os.path.join(out, "work")]
    if readme:
        command += ["--readme", readme]
    if docs:
        command += ["--docs", docs]
    env = dict(os.environ) if plots else dict(os.environ, PATH="/nonexistent")
    return subprocess.run(command, capture_output=True, text=True, env=env)


# ---------------------------------------------------------------------------
# The rules

def test_verdicts(report, tmp):
    # (ours ÷ peer repetition by repetition, the verdict of the leads/trails table)
    cases = [
        ((1.10, 1.20, 1.30), "leads"),
        ((0.70, 0.80, 0.90), "trails"),
        ((0.90, 1.20, 1.30), "level"),   # one repetition behind: the range spans 1
        ((1.004, 1.20, 1.30), "level"),  # its low end prints as 1.00
        ((0.80, 0.90, 0.996), "level"),  # its high end prints as 1.00
    ]
    for ours, want in cases:
        run = run_of(report, tmp, fixture(ours=ours))
        for row in (("threaded", "hot", "w1"), ("threaded", "table", "r90-1000"),
                    ("uncontended", [("read_pair", "rwlock", "read")])):
            for peer, pairs in report.advantages(run, row).items():
                for label, advantage, spread in pairs:
                    check(f"verdict of ours ÷ {peer} at {label} in {row[1]}, repetitions {ours}",
                          report.verdict(advantage, spread), want)
    check("verdict without repetitions", report.verdict(1.5, None), "level")


def test_aims(report):
    # (value, range, limit, at least?) -> verdict
    cases = [
        ((0.90, (0.85, 0.95)), 1.0, False, "met"),
        ((1.05, (1.01, 1.10)), 1.0, False, "**missed**"),
        ((0.98, (0.90, 1.10)), 1.0, False, "met at the median"),
        ((1.02, (0.90, 1.10)), 1.0, False, "**missed** at the median"),
        ((0.99, (0.98, 1.004)), 1.0, False, "met"),  # the high end prints as 1.00
        ((1.20, (1.10, 1.30)), 0.95, True, "met"),
        ((0.90, (0.80, 0.94)), 0.95, True, "**missed**"),
        ((0.96, (0.90, 1.00)), 0.95, True, "met at the median"),
        (None, 1.0, False, "not measured"),
    ]
    for measured, limit, above, want in cases:
        check(f"aim {'≥' if above else '≤'} {limit} of {measured}",
              report.aim_verdict(measured, limit, above=above), want)
    # below the limit (strict): a range that reaches it does not meet it
    for measured, want in (((0.00, (0.00, 0.00)), "met"), ((0.50, (0.20, 0.994)), "met"), ((0.50, (0.20, 0.996)), "met at the median"),
                           ((0.80, (0.20, 1.00)), "met at the median"),
                           ((1.00, (0.20, 1.40)), "**missed** at the median"),
                           ((1.00, (1.00, 1.40)), "**missed**")):
        check(f"aim < 1 of {measured}", report.aim_verdict(measured, 1.0, strict=True), want)
    for name, limit in getattr(report, "AIMS", {"(no table of aims)": None}).items():
        check(f"aim {name} is a positive number", isinstance(limit, float) and limit > 0, True)


def test_ranges(report):
    cases = [
        ((1.05, (0.91, 1.26)), "1.05× (0.91–1.26)"),
        ((1.00, (1.001, 1.004)), "1.00× (1.00)"),
        ((2.50, (2.504, 2.496)), "2.50× (2.50)"),
        ((1.00, None), "1.00× (one repetition)"),
    ]
    for (value, spread), want in cases:
        check(f"ratio {value} over {spread}", report.ratio_text(value, spread), want)
    check("figures alike", report.fmt_range([79.1, 79.4], lambda x: f"{x:.0f}"), "79")
    check("figures apart", report.fmt_range([79.1, 80.0], lambda x: f"{x:.0f}"), "79–80")


def test_phrases(report):
    counts = [1, 2, 4, 8, 16]
    cases = [
        ([1, 2, 4, 8, 16], "at every thread count"),
        ([4, 8, 16], "from 4 threads on"),
        ([16], "at 16 threads"),
        ([1], "at 1 thread"),
        ([2, 16], "at 2 and 16 threads"),      # not every count from 2 on
        ([1, 4, 8], "at 1, 4 and 8 threads"),  # nor from 1 on
    ]
    for some, want in cases:
        check(f"the thread counts {some} of {counts}", report.counts_phrase(some, counts), want)
    for load, want in (("0.99 5.00 9.00", False), ("1.00 0.00 0.00", True),
                       ("23.63 23.62 21.76", True), ("unknown", None), ("", None)):
        check(f"other work running at load {load!r}",
              report.other_work_running({"load_before": load}), want)


def test_profile_cost(report_py):
    """bench/profile_cost.py, beside the report, judges its goals by the same rule."""
    path = os.path.join(os.path.dirname(os.path.abspath(report_py)), "profile_cost.py")
    profile_cost = load(path, "profile_cost")
    cases = [
        ((1.02, 0.98, 1.08, 1.1), "met"),
        ((1.05, 0.98, 1.1004, 1.1), "met"),  # the high end prints as 1.10
        ((1.05, 0.98, 1.12, 1.1), "open: the range spans the goal"),
        ((1.60, 1.52, 1.70, 1.5), "NOT met"),
    ]
    for (median, low, high, goal), want in cases:
        check(f"profile goal ≤ {goal} of {median} ({low}–{high})",
              profile_cost.verdict_of(median, low, high, goal), want)


def test_missing(report, report_py, tmp):
    cases = [
        # (fixture arguments, the names that must be reported missing)
        ({}, []),
        ({"drop": ["hot/w1/pthread_rwlock_t/2"]}, ["hot/w1/pthread_rwlock_t/2"]),
        ({"drop": ["table/r90-1000/rwlock/1", "table/r90-1000/rwlock/2"]},
         ["table/r90-1000/rwlock/1", "table/r90-1000/rwlock/2"]),
        ({"fail": ["hot/w1/rwlock/2"]}, []),
        # a thread count the context lists but no lock ran
        ({"context": {"thread_counts": "1,2,3"}},
         [f"{w}/{c}/{lock}/3" for w, c in (("hot", "w1"), ("table", "r90-1000"))
          for lock in sorted(LOCKS)]),
        # a table size the context lists but no lock ran
        ({"context": {"table_entries": "1000,2000"}},
         [f"table/r90-2000/{lock}/{t}" for lock in sorted(LOCKS) for t in (1, 2)]),
        # a peer the build has is a row of every lock workload
        ({"context": {"ck": "built"}},
         [f"{w}/{c}/ck_rwlock_t/{t}" for w, c, counts in
          (("hot", "w1", (1, 2)), ("oversub", "w10", (4,)), ("table", "r90-1000", (1, 2)))
          for t in counts]),
    ]
    for arguments, want in cases:
        data = fixture(**arguments)
        run = run_of(report, tmp, data)
        check(f"missing rows of {arguments}", sorted(getattr(run, "missing_rows", list)()),
              sorted(want))
        result = generate(report_py, write(tmp, data), os.path.join(tmp, "out"))
        check(f"exit status of the report with {arguments}", result.returncode, 1 if want else 0)
        for name in want:
            check(f"the error names {name}", name in result.stderr, True)


# ---------------------------------------------------------------------------
# The committed report

def comparable(text):
    """The report without its appendix (from a disassembly the run does not
    keep) and without the plots' links (written only where gnuplot is)."""
    lines, skip = [], False
    for line in text.split("## Appendix")[0].rstrip("\n").split("\n"):
        if skip and line == "":
            skip = False
            continue
        skip = line.startswith("![") and line.endswith(".png)")
        if not skip:
            lines.append(line)
    return "\n".join(lines)


def test_committed(report_py, results, tmp):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(results))))
    committed = os.path.join(os.path.dirname(results), "REPORT.md")
    blocks = [os.path.join(root, "README.md"), os.path.join(root, "docs", "benchmarks.md")]
    copies = []
    for path in blocks:
        copy = os.path.join(tmp, os.path.basename(path))
        shutil.copy(path, copy)
        copies.append(copy)
    out = os.path.join(tmp, "committed")
    result = generate(report_py, results, out, *copies, plots=True)
    check("the committed run renders", (result.returncode, result.stderr), (0, ""))
    if result.returncode:
        return
    with open(committed) as a, open(os.path.join(out, "REPORT.md")) as b:
        check("REPORT.md regenerated from results.json", comparable(b.read()) ==
              comparable(a.read()), True)
    for path, copy in zip(blocks, copies):
        with open(path) as a, open(copy) as b:
            check(f"the headline block of {os.path.relpath(path, root)}", b.read() == a.read(),
                  True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    report_py, results = sys.argv[1], sys.argv[2]
    report = load(report_py)
    with tempfile.TemporaryDirectory(prefix="report_test.") as tmp:
        test_verdicts(report, tmp)
        test_aims(report)
        test_ranges(report)
        test_phrases(report)
        test_profile_cost(report_py)
        test_missing(report, report_py, tmp)
        test_committed(report_py, results, tmp)
    for failure in FAILURES:
        print(failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
