#!/usr/bin/env python3
"""Tests the report generator's rules on small runs, and that the committed
report is what the generator makes of the committed run.

  report_test.py REPORT_PY RESULTS_JSON

The rules, each on a fixture of a few rows written here:
- a ratio of two lock types is the median of the per-pass ratios, with their
  range, not the ratio of the two medians;
- a verdict (leads, trails; met, missed) only where the whole range, as
  printed, lies on one side of its limit;
- a range is printed as one figure where its ends print alike;
- bench/profile_cost.py judges its goals by the same rule;
- lock names, roles, labels and thread counts come from the run's catalog;
- a benchmark the catalog lists (and the run's filter selects) that has no
  figure is an error that names it; a failed one is not, nor one filtered out.
Then RESULTS_JSON's REPORT.md, and the headline blocks it writes into a
README and docs/benchmarks.md, must equal the committed ones (the appendix,
from a disassembly the run does not keep, aside).

Prints one line per failed check and exits 1 if there is any.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

FAILURES = []


def check(what, got, want):
    if got != want:
        FAILURES.append(f"{what}: got {got!r}, want {want!r}")


def load(path, name):
    """The script at `path` as a module named `name`, its main() not run."""
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module
    with open(path, encoding="utf-8") as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


# ---------------------------------------------------------------------------
# Fixtures: three passes of one hot-lock case at 1 and 2 threads and of the
# uncontended read pair, for the locks given.

LOCKS = [("rwlock", "ours"), ("std::shared_mutex", "peer"), ("pthread_rwlock_t", "peer")]


def fixture(figures, locks=LOCKS, drop=(), fail=(), context=None):
    """figures: {lock: [figure of pass 0, 1, 2]}, the same for every row."""
    names = [f"uncontended/read_pair/{lock}" for lock, _ in locks]
    names += [f"hot/w1/{lock}/{t}" for lock, _ in locks for t in (1, 2)]
    catalog = {"locks": [{"name": n, "role": r} for n, r in locks],
               "workloads": [{"name": "uncontended", "label": "idle", "unit": "ns", "threads": [],
                              "cases": [{"name": "read_pair", "label": "the read pair"}]},
                             {"name": "hot", "label": "a hot lock", "unit": "ops_per_s",
                              "threads": [1, 2], "cases": [{"name": "w1", "label": "few writes"}]}],
               "benchmarks": names}
    benchmarks = []
    for k in range(3):
        for name in names:
            if name in drop:
                continue
            lock = name.split("/")[2]
            entry = {"name": name + "/iterations:1/manual_time", "run_type": "iteration",
                     "repetition_index": k, "real_time": figures[lock][k], "time_unit": "ns",
                     "ops_per_s": figures[lock][k], "min_share": 0.5}
            entry["run_name"] = entry["name"]
            if name in fail:
                entry.update(error_occurred=True, error_message="failed")
            benchmarks.append(entry)
    c = {"allowed_cpus": "2", "load_before": "0.10 0.20 0.30", "passes": "3",
         "catalog": json.dumps(catalog)}
    c.update(context or {})
    return {"context": c, "benchmarks": benchmarks}


def generate(report_py, data, tmp, *extra):
    path = os.path.join(tmp, "results.json")
    with open(path, "w") as f:
        json.dump(data, f)
    out = os.path.join(tmp, "out")
    shutil.rmtree(out, ignore_errors=True)
    result = subprocess.run([sys.executable, report_py, "--json", path, "--out", out, "--work",
                             os.path.join(tmp, "work"), *extra], capture_output=True, text=True,
                            env=dict(os.environ, PATH=""))  # no gnuplot: no plots
    text = ""
    if os.path.exists(os.path.join(out, "REPORT.md")):
        with open(os.path.join(out, "REPORT.md")) as f:
            text = f.read()
    return result, text


# ---------------------------------------------------------------------------
# The rules

def test_ratio(report):
    # Per pass ours ÷ peer is 1, 3 and 0.5: median 1; the medians' ratio would be 2.
    run = report.Run(fixture({"rwlock": [10, 30, 20], "std::shared_mutex": [10, 10, 40],
                              "pthread_rwlock_t": [1, 1, 1]}))
    check("ratio of a cell", run.tr("hot", "w1", "rwlock", "std::shared_mutex", 2),
          report.Ratio(1.0, 0.5, 3.0))
    check("ratio of uncontended times", run.ur("read_pair", "rwlock", "std::shared_mutex"),
          report.Ratio(1.0, 0.5, 3.0))
    check("ratio with a pass missing on one side", report.ratio({0: 2, 1: 4}, {1: 2, 2: 8}),
          report.Ratio(2.0, 2.0, 2.0))
    check("no common pass", report.ratio({0: 1}, {1: 1}), None)
    table = "\n".join(report.threaded_table(run, "hot", "w1"))
    row = [line for line in table.split("\n") if line.startswith("| 2 |")][0]
    check("the table's cell is the median of the per-pass ratios",
          row.split(" | ")[4], "1.00× (0.50–3.00)")


def test_ranges(report):
    R = report.Ratio
    for r, want in ((R(1.0, 0.996, 1.004), "1.00×"), (R(1.0, 0.99, 1.01), "1.00× (0.99–1.01)"),
                    (R(2.5, 2.5, 2.5), "2.50×"), (None, "–")):
        check(f"fmt_ratio{tuple(r) if r else r}", report.fmt_ratio(r), want)


def test_verdicts(report):
    R = report.Ratio
    for r, want in ((R(1.1, 1.01, 1.2), "leads"), (R(1.1, 0.996, 1.2), "level"),
                    (R(0.9, 0.5, 0.994), "trails"), (R(0.9, 0.5, 0.996), "level"),
                    (R(1.0, 0.5, 2.0), "level")):
        check(f"verdict{tuple(r)}", report.verdict(r), want)
    for r, limit, kw, want in (
            (R(1.0, 0.9, 1.1), 1.1, {}, "met"), (R(1.0, 0.9, 1.104), 1.1, {}, "met"),
            (R(1.0, 0.9, 1.2), 1.1, {}, "met at the median"), (R(1.2, 1.11, 1.3), 1.1, {}, "**missed**"),
            (R(0.5, 0.4, 0.6), 0.4, {"at_least": True}, "met"),
            (R(0.5, 0.3, 0.6), 0.4, {"at_least": True}, "met at the median"),
            (R(0.35, 0.3, 0.6), 0.4, {"at_least": True}, "**missed** at the median"),
            (R(0.2, 0.1, 0.3), 0.4, {"at_least": True}, "**missed**"),
            (R(0.0, 0.0, 0.0), 1.0, {"strict": True}, "met"),
            (R(1.0, 1.0, 1.0), 1.0, {"strict": True}, "**missed**"),
            (None, 1.0, {}, "not measured")):
        check(f"aim{tuple(r) if r else r} {limit} {kw}", report.aim(r, limit, **kw), want)


def test_phrases(report):
    for some, counts, want in (([1, 2, 4], [1, 2, 4], "at every thread count"),
                               ([4, 8], [1, 2, 4, 8], "from 4 threads on"),
                               ([2, 8], [1, 2, 4, 8], "at 2 and 8 threads"),
                               ([1], [1, 2], "at 1 thread")):
        check(f"counts_phrase{some, counts}", report.counts_phrase(some, counts), want)


def test_profile_cost(report_py):
    path = os.path.join(os.path.dirname(os.path.abspath(report_py)), "profile_cost.py")
    profile_cost = load(path, "profile_cost")
    R = sys.modules["report"].Ratio
    for r, want in ((R(1.0, 0.9, 1.1), "met"), (R(1.2, 1.11, 1.3), "NOT met"),
                    (R(1.0, 0.9, 1.2), "open: the range spans the goal")):
        check(f"profile_cost.verdict_of{tuple(r)}", profile_cost.verdict_of(r, 1.1), want)


def test_catalog(report_py, tmp):
    figures = {"ours-x": [2e6] * 3, "peer-a": [1e6] * 3, "peer-b": [1e6] * 3}
    locks = [("ours-x", "ours"), ("peer-a", "peer"), ("peer-b", "peer")]
    result, text = generate(report_py, fixture(figures, locks), tmp)
    check("a run with other names renders", (result.returncode, result.stderr), (0, ""))
    check("the peers' names from the catalog", "against `peer-a` | against `peer-b` |" in text, True)
    check("no lock of the report's own in a table", "`std::shared_mutex` ns" in text or
          "against `std::shared_mutex`" in text, False)
    check("the case's label from the catalog", "a hot lock, few writes" in text, True)
    check("a thread count the catalog lists", "| 2 | 2.00 | 1.00 | 1.00 |" in text, True)
    data = fixture(figures, locks)
    del data["context"]["catalog"]
    result, _ = generate(report_py, data, tmp)
    check("a run without a catalog is refused", result.returncode != 0 and "catalog" in
          result.stderr, True)


def test_missing(report_py, tmp):
    figures = {lock: [1, 1, 1] for lock, _ in LOCKS}
    row = "hot/w1/pthread_rwlock_t/2"
    result, _ = generate(report_py, fixture(figures, drop=[row]), tmp)
    check("a missing row is an error", result.returncode, 1)
    check("the error names it", row in result.stderr and "std::shared_mutex/2" not in
          result.stderr, True)
    result, _ = generate(report_py, fixture(figures, fail=[row]), tmp)
    check("a failed row is not missing", result.returncode, 0)
    for pattern in ("^uncontended/", "-pthread"):
        result, _ = generate(report_py, fixture(figures, drop=[row], context={"filter": pattern}),
                             tmp)
        check(f"a row filtered out by {pattern} is not missing", result.returncode, 0)
    result, _ = generate(report_py, fixture(figures, drop=[row], context={"filter": "hot"}), tmp)
    check("a row the filter selects is", result.returncode, 1)


# ---------------------------------------------------------------------------
# The committed report

def comparable(text):
    """The report without its appendix and without the plots' links."""
    lines = [line for line in text.split("## Appendix")[0].rstrip("\n").split("\n")
             if not (line.startswith("![") and line.endswith(".png)"))]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines))


def test_committed(report_py, results, tmp):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(results))))
    copies = []
    for path in (os.path.join(root, "README.md"), os.path.join(root, "docs", "benchmarks.md")):
        copies.append((path, os.path.join(tmp, os.path.basename(path))))
        shutil.copy(path, copies[-1][1])
    with open(results) as f:
        data = json.load(f)
    result, text = generate(report_py, data, tmp, "--readme", copies[0][1], "--docs", copies[1][1])
    check("the committed run renders", (result.returncode, result.stderr), (0, ""))
    with open(os.path.join(os.path.dirname(results), "REPORT.md")) as f:
        check("REPORT.md regenerated from results.json", comparable(text) == comparable(f.read()),
              True)
    for path, copy in copies:
        with open(path) as a, open(copy) as b:
            check(f"the headline block of {os.path.relpath(path, root)}", b.read() == a.read(), True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    report_py, results = sys.argv[1], sys.argv[2]
    report = load(report_py, "report")
    with tempfile.TemporaryDirectory(prefix="report_test.") as tmp:
        test_ratio(report)
        test_ranges(report)
        test_verdicts(report)
        test_phrases(report)
        test_profile_cost(report_py)
        test_catalog(report_py, tmp)
        test_missing(report_py, tmp)
        test_committed(report_py, results, tmp)
    for failure in FAILURES:
        print(failure)
    print(f"report_test: {'FAILED' if FAILURES else 'passed'}")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
