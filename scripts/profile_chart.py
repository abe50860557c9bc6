#!/usr/bin/env python3
"""Draws a lock profile as a ranked horizontal bar chart of time waited.

Usage: scripts/profile_chart.py PROFILE [-o OUT.svg] [--top N] [--title TEXT]

PROFILE is the machine-readable form of a profile build's profile
(RWLOCK_PROFILE_DATA, or the ".jsonl" file beside RWLOCK_PROFILE_FILE):
JSON lines, or CSV when its name ends in ".csv". The chart has one bar per
lock, the locks that waited longest first (20 by default, --top 0 for all),
each labelled with the lock's name (else its address), its time waited and
its share of all the waiting. It is written to OUT.svg, by default the
profile's name with ".svg" in place of its suffix, beside it. Python 3's
standard library only; the SVG is written directly.
"""
import argparse
import csv
import json
import os
import sys
from xml.sax.saxutils import escape

BAR_HEIGHT = 18
GAP = 6
LABEL_WIDTH = 300
BAR_WIDTH = 520
VALUE_WIDTH = 170
TOP_MARGIN = 48
COLOURS = ("#c0392b", "#e67e22", "#2e86c1")  # the first, the next four, the rest


def read_profile(path):
    """The lock rows of a profile, as dicts with lock, wait_ns, share, waits."""
    rows = []
    if path.endswith(".csv"):
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                rows.append({"lock": row["lock"], "wait_ns": int(row["wait_ns"]),
                             "share": float(row["share"]), "waits": int(row["waits"]),
                             "forgotten": row["forgotten"] == "1"})
        return rows
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as error:
                sys.exit(f"{path}:{number}: not a JSON line: {error}")
            if record.get("kind") == "lock":
                rows.append(record)
    return rows


def duration(ns):
    """Three figures and a unit, as the profile's table writes them."""
    if ns < 1000:
        return f"{ns} ns"
    value, unit = ns / 1000.0, "us"
    for bigger in ("ms", "s"):
        if value < 1000.0:
            break
        value, unit = value / 1000.0, bigger
    text = f"{value:.0f}" if value >= 100 else f"{value:.1f}" if value >= 10 else f"{value:.2f}"
    return f"{text} {unit}"


def draw(rows, title):
    rows = sorted(rows, key=lambda r: (-r["wait_ns"], -r["waits"], r["lock"]))
    longest = max((r["wait_ns"] for r in rows), default=0)
    width = LABEL_WIDTH + BAR_WIDTH + VALUE_WIDTH + 20
    height = TOP_MARGIN + max(len(rows), 1) * (BAR_HEIGHT + GAP) + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="20" font-size="15" font-weight="bold">{escape(title)}</text>',
           f'<text x="10" y="38" fill="#555">time waited per lock, longest first; '
           f'bars to scale, the first is {escape(duration(longest))}</text>']
    if not rows:
        out.append(f'<text x="10" y="{TOP_MARGIN + 14}">no lock waited</text>')
    for rank, row in enumerate(rows):
        y = TOP_MARGIN + rank * (BAR_HEIGHT + GAP)
        length = 0 if longest == 0 else max(1.0, BAR_WIDTH * row["wait_ns"] / longest)
        colour = COLOURS[0 if rank == 0 else 1 if rank < 5 else 2]
        label = row["lock"] + (" (forgotten)" if row.get("forgotten") else "")
        if len(label) > 44:
            label = label[:43] + "\u2026"
        out.append(f'<g class="lock"><title>{escape(row["lock"])}: {duration(row["wait_ns"])}, '
                   f'{row["waits"]} waits</title>')
        out.append(f'<text x="{LABEL_WIDTH - 8}" y="{y + 13}" text-anchor="end">'
                   f'{escape(label)}</text>')
        out.append(f'<rect x="{LABEL_WIDTH}" y="{y}" width="{length:.1f}" height="{BAR_HEIGHT}" '
                   f'fill="{colour}"/>')
        out.append(f'<text x="{LABEL_WIDTH + length + 6:.1f}" y="{y + 13}">'
                   f'{duration(row["wait_ns"])}, {100 * row["share"]:.1f}%</text></g>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("profile")
    parser.add_argument("-o", "--out")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--title", default="Lock profile: time waited")
    args = parser.parse_args()
    rows = [r for r in read_profile(args.profile) if r["wait_ns"] > 0]
    rows.sort(key=lambda r: (-r["wait_ns"], -r["waits"], r["lock"]))
    if args.top > 0:
        rows = rows[:args.top]
    out = args.out or os.path.splitext(args.profile)[0] + ".svg"
    with open(out, "w", encoding="utf-8") as f:
        f.write(draw(rows, args.title))
    print(f"{out}: {len(rows)} locks")


if __name__ == "__main__":
    main()
