#!/usr/bin/env python3
"""The profile build's profile, as a program of the size users run gets it.

Usage: profile_check.py WORKLOAD CHART_SCRIPT WORK_DIR CASE

WORKLOAD is tests/profile/profile_workload.cpp built against the profile
library; CHART_SCRIPT is scripts/profile_chart.py. CASE is one of:

  hot    1,000 named cold locks and one named hot lock that 8 threads fight
         over: the table's first row is the hot lock and every cold lock is
         below it; the JSON lines parse, rank the locks by time waited, and
         their counts add up, within each row and against the program's own
         count of acquisitions (acquisitions = contended + uncontended); the
         chart drawn from them is a valid SVG whose first bar is the hot lock
  csv    the same run's CSV form, chosen by RWLOCK_PROFILE_DATA's suffix:
         it parses, and its counts add up
  top    RWLOCK_PROFILE_TOP=3: three rows and a line that says how many more
  idle   a program that never waits: standard error gets the table, with
         the line that says no lock waited, and nothing else
"""
import csv
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TABLE_ROW = re.compile(r"^\s*(\d+)\s+\S+ \S+\s+\S+%\s+\S+ \S+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(workload, case, env_extra, work):
    env = dict(os.environ)
    for name in ("RWLOCK_PROFILE_FILE", "RWLOCK_PROFILE_DATA", "RWLOCK_PROFILE_TOP"):
        env.pop(name, None)
    env.update(env_extra)
    args = [workload, case] + ([os.path.join(work, "tally.txt")] if case == "hot" else [])
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done


def table_rows(text):
    """(rank, waits, read, write, guard, tries, lock) for each row of a table."""
    rows = []
    for line in text.splitlines():
        m = TABLE_ROW.match(line)
        if m:
            rows.append((int(m.group(1)),) + tuple(int(m.group(i)) for i in range(2, 7)) +
                        (m.group(7),))
    return rows


def tally(work):
    counts = {}
    with open(os.path.join(work, "tally.txt")) as f:
        for line in f:
            name, count = line.rstrip("\n").rsplit(" ", 1)
            counts[name] = int(count)
    return counts


def add_up(lock, acquisitions):
    """The counts of one lock row, within the row and against the program's."""
    name = lock["lock"]
    check(lock["contended"] == lock["contended_read"] + lock["contended_write"],
          f"{name}: contended {lock['contended']} is not reads + writes")
    sites = lock["sites"] if "sites" in lock else None
    if sites is not None:
        other = lock["other_sites"]
        check(lock["waits"] == sum(s["waits"] for s in sites) + other["waits"],
              f"{name}: waits do not add up over the sites")
        check(lock["wait_ns"] == sum(s["wait_ns"] for s in sites) + other["wait_ns"],
              f"{name}: wait_ns does not add up over the sites")
        check(lock["longest_ns"] == max([s["longest_ns"] for s in sites] + [other["longest_ns"]]),
              f"{name}: longest_ns is not the longest site's")
    # Every contended acquisition is one timed wait; the other timed waits
    # are guard waits outside them.
    check(lock["contended"] <= lock["waits"] <= lock["contended"] + lock["guard_waits"],
          f"{name}: waits {lock['waits']} not between contended and contended + guard waits")
    check(lock["longest_ns"] <= lock["wait_ns"], f"{name}: longest wait above the total")
    if name in acquisitions:
        uncontended = acquisitions[name] - lock["contended"]
        check(uncontended >= 0 and acquisitions[name] == lock["contended"] + uncontended,
              f"{name}: {lock['contended']} contended of {acquisitions[name]} acquisitions")


def case_hot(workload, chart, work):
    table_path = os.path.join(work, "hot-profile.txt")
    run(workload, "hot", {"RWLOCK_PROFILE_FILE": table_path, "RWLOCK_PROFILE_TOP": "0"}, work)
    with open(table_path) as f:
        table = f.read()
    rows = table_rows(table)
    if not check(rows, f"no rows in the table:\n{table}"):
        return
    check(rows[0][6].startswith("hot lock ("), f"the first row is not the hot lock: {rows[0]}")
    check(all(r[6].startswith("cold lock ") for r in rows[1:]),
          "a row below the first is not a cold lock")
    check([r[0] for r in rows] == list(range(1, len(rows) + 1)), "the ranks are not 1, 2, ...")

    acquisitions = tally(work)
    lines_path = table_path + ".jsonl"
    records = []
    with open(lines_path) as f:
        for number, line in enumerate(f, 1):
            try:
                records.append(json.loads(line))
            except ValueError as error:
                failures.append(f"{lines_path}:{number}: does not parse: {error}")
                return
    summary, locks = records[0], records[1:]
    check(summary["kind"] == "summary" and all(r["kind"] == "lock" for r in locks),
          "the lines are not a summary and then locks")
    check(summary["locks_known"] == 1001, f"locks known {summary['locks_known']}, not 1001")
    check(summary["locks_waited"] == len(locks) == len(rows),
          "the lines, the summary and the table disagree on the locks that waited")
    check(summary["wait_ns"] == sum(r["wait_ns"] for r in locks), "the total is not the sum")
    check(locks[0]["lock"] == "hot lock" and locks[0]["contended"] > 0,
          f"the first lock line is not the hot lock, contended: {locks[0]['lock']}")
    # The program keeps its symbol table: the site names the function.
    check("Work" in locks[0]["longest_site"] and "Work" in locks[0]["most_site"],
          f"the hot lock's sites are not named: {locks[0]['longest_site']}")
    check(all(a["wait_ns"] >= b["wait_ns"] for a, b in zip(locks, locks[1:])),
          "the lock lines are not ranked by time waited")
    check(abs(sum(r["share"] for r in locks) - 1.0) < 1e-3, "the shares do not add up to 1")
    for lock in locks:
        add_up(lock, acquisitions)
    for row, lock in zip(rows, locks):
        check(row[1:6] == (lock["waits"], lock["contended_read"], lock["contended_write"],
                           lock["guard_waits"], lock["failed_tries"]),
              f"the table and the lines disagree on {lock['lock']}")

    svg_path = os.path.join(work, "hot-profile.svg")
    subprocess.run([sys.executable, chart, lines_path, "-o", svg_path], check=True,
                   capture_output=True)
    root = ElementTree.parse(svg_path).getroot()
    check(root.tag == "{http://www.w3.org/2000/svg}svg", "the chart is not an SVG")
    bars = root.findall("{http://www.w3.org/2000/svg}g")
    check(bars and bars[0].find("{http://www.w3.org/2000/svg}title").text.startswith("hot lock"),
          "the chart's first bar is not the hot lock")
    print(f"hot: {len(locks)} locks waited; the hot lock {locks[0]['wait_ns']} ns in "
          f"{locks[0]['contended']} of {acquisitions['hot lock']} acquisitions")


def case_csv(workload, chart, work):
    data_path = os.path.join(work, "hot-profile.csv")
    run(workload, "hot", {"RWLOCK_PROFILE_FILE": os.path.join(work, "csv-table.txt"),
                          "RWLOCK_PROFILE_DATA": data_path}, work)
    check(not os.path.exists(os.path.join(work, "csv-table.txt.jsonl")),
          "RWLOCK_PROFILE_DATA set, and the lines were still written beside the table")
    with open(data_path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not check(rows, "no rows in the CSV"):
        return
    acquisitions = tally(work)
    check(rows[0]["lock"] == "hot lock", f"the first CSV row is {rows[0]['lock']}")
    for row in rows:
        lock = {k: (int(v) if k in ("contended", "contended_read", "contended_write", "waits",
                                    "guard_waits", "wait_ns", "longest_ns") else v)
                for k, v in row.items()}
        add_up(lock, acquisitions)
    svg_path = os.path.join(work, "csv-profile.svg")
    subprocess.run([sys.executable, chart, data_path, "-o", svg_path], check=True,
                   capture_output=True)
    ElementTree.parse(svg_path)
    print(f"csv: {len(rows)} rows")


def case_top(workload, chart, work):
    done = run(workload, "hot", {"RWLOCK_PROFILE_TOP": "3"}, work)
    rows = table_rows(done.stderr)
    heading = re.match(r"rwlock profile: (\d+) of \d+ known locks waited", done.stderr)
    if not check(heading, f"no heading: {done.stderr[:200]!r}"):
        return
    waited = int(heading.group(1))
    check(len(rows) == min(3, waited), f"RWLOCK_PROFILE_TOP=3 gave {len(rows)} rows of {waited}")
    more = re.search(r"^\((\d+) more locks waited; RWLOCK_PROFILE_TOP=0 lists all\)$", done.stderr,
                     re.M)
    if waited > 3:
        check(more and int(more.group(1)) == waited - 3, "no line names the locks left out")
    else:
        check(more is None, "a line names locks left out, and none was")
    print(f"top: {len(rows)} rows of {waited}")


def case_idle(workload, chart, work):
    done = run(workload, "idle", {}, work)
    lines = done.stderr.splitlines()
    check(len(lines) == 3, f"the idle table is not three lines: {done.stderr!r}")
    check(lines and lines[0].startswith("rwlock profile: 0 of 1 known locks waited"),
          f"heading: {lines[:1]}")
    check(lines[-1:] == ["no lock waited"], f"no line says that no lock waited: {done.stderr!r}")
    check(not table_rows(done.stderr), "rows in the table of a program that never waited")
    print("idle: " + " / ".join(lines))


def main():
    workload, chart, work, case = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    {"hot": case_hot, "csv": case_csv, "top": case_top, "idle": case_idle}[case](
        workload, chart, work)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
