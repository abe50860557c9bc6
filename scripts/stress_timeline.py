#!/usr/bin/env python3
"""Draws a stress run's log as a timeline: one row per worker, a mark per
operation, in the order the log holds them.

Usage: scripts/stress_timeline.py LOGFILE [-o OUT.svg] [--check CHECKER_OUTPUT]

LOGFILE is rwlock_stress's logfile.txt. Every line of it was written under
the log lock, so its order is the order in which the steps happened; the log
holds no clock, and the timeline's axis is that order, the log's line
numbers. Each worker's row shows its operations as bars from their Start to
their Done line, reads blue, writes orange, reads upgraded to writes purple,
the part under the hold (Working to Stopping) darker. An operation that
never reached its Done line is drawn red to the end of the log, and the main
thread's lines (the gate opening, the killing of the locks) are grey rules.
With --check, the output of rwlock_logcheck on the same log: each finding
("FILE:LINE: message") is a red rule at its line, with its message. A run
that stalled shows as red bars that run off the end.

The log's texts come from stress/log_texts.h, the one list that the program
and its checker share. Python 3's standard library only; the SVG is written
directly. Prints a summary line; exits 1 when the log cannot be read.
"""
import argparse
import os
import re
import sys
from xml.sax.saxutils import escape

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEXTS = os.path.join(ROOT, "stress", "log_texts.h")

ROW = 9
LEFT = 70
WIDTH = 1100
TOP = 60
KINDS = {  # kind: (light colour, hold colour)
    "Read": ("#aed6f1", "#2e86c1"),
    "Write": ("#f5cba7", "#d35400"),
    "ReadToWrite": ("#d7bde2", "#7d3c98"),
}
FAILED = "#e74c3c"


def log_texts():
    """The log lines of stress/log_texts.h by constant name, without line end."""
    texts = {}
    with open(TEXTS, encoding="utf-8") as f:
        for name, text in re.findall(r'inline constexpr char k(\w+)Line\[\] = "((?:[^"\\]|\\.)*)";',
                                     f.read()):
            texts[name] = text.encode().decode("unicode_escape").rstrip("\r\n")
    return texts


def matchers(texts):
    """(regex, kind, step) for each worker line; the number is group 1."""
    out = []
    for name, text in texts.items():
        if "%d" not in text:
            continue
        kind = next(k for k in ("ReadToWrite", "Write", "Read") if name.startswith(k))
        step = name[len(kind):]
        before, after = text.split("%d")
        out.append((re.compile(re.escape(before) + r"(\d+)" + re.escape(after) + "$"), kind, step))
    return out


def parse(path, texts):
    """Operations [worker, kind, start, hold, release, done], main-thread rules."""
    patterns = matchers(texts)
    main_lines = {texts[n]: n for n in ("Ready", "Killing", "Killed1", "Killed2") if n in texts}
    open_ops, ops, rules, lines = {}, [], [], 0
    with open(path, "rb") as f:
        for lines, raw in enumerate(f, 1):
            line = raw.decode("latin-1").rstrip("\r\n")
            if line in main_lines:
                rules.append((lines, line))
                continue
            for pattern, kind, step in patterns:
                m = pattern.match(line)
                if not m:
                    continue
                worker = int(m.group(1))
                if step == "Start":
                    op = [worker, kind, lines, None, None, None]
                    open_ops[worker] = op
                    ops.append(op)
                elif worker in open_ops:
                    op = open_ops[worker]
                    if step in ("Working", "Upgraded"):
                        op[3] = op[3] or lines
                    elif step == "Stopping":
                        op[4] = lines
                    elif step == "Done":
                        op[5] = lines
                        del open_ops[worker]
                break
    return ops, rules, lines


def findings(path):
    """(line, message) for each "FILE:LINE: message" of the checker's output."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            m = re.match(r"^.*?:(\d+): (.*)$", text.rstrip("\n"))
            if m:
                out.append((int(m.group(1)), m.group(2)))
    return out


def draw(ops, rules, lines, found, title):
    workers = sorted({op[0] for op in ops}) or [0]
    row_of = {w: i for i, w in enumerate(workers)}
    height = TOP + len(workers) * ROW + 40 + 16 * len(found)
    scale = WIDTH / max(lines, 1)

    def x(line):
        return LEFT + (line - 1) * scale

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LEFT + WIDTH + 20}" '
           f'height="{height}" font-family="sans-serif" font-size="10">',
           f'<rect width="{LEFT + WIDTH + 20}" height="{height}" fill="white"/>',
           f'<text x="10" y="18" font-size="14" font-weight="bold">{escape(title)}</text>',
           f'<text x="10" y="34" fill="#555">one row per worker; left to right the log\'s '
           f'{lines} lines in order; blue reads, orange writes, purple upgrades, darker under '
           f'the hold; red: unfinished, or a finding of the log checker</text>']
    bottom = TOP + len(workers) * ROW
    for line, text in rules:
        out.append(f'<line x1="{x(line):.1f}" y1="{TOP - 6}" x2="{x(line):.1f}" y2="{bottom}" '
                   f'stroke="#999"><title>line {line}: {escape(text)}</title></line>')
    for worker in workers:
        y = TOP + row_of[worker] * ROW
        out.append(f'<text x="{LEFT - 4}" y="{y + ROW - 1}" text-anchor="end" '
                   f'font-size="8">{worker}</text>')
    unfinished = 0
    for worker, kind, start, hold, release, done in ops:
        y = TOP + row_of[worker] * ROW
        light, dark = KINDS[kind]
        end = done if done is not None else lines
        colour = light if done is not None else FAILED
        if done is None:
            unfinished += 1
        out.append(f'<rect class="op" x="{x(start):.2f}" y="{y}" '
                   f'width="{max(scale * (end - start + 1), 0.6):.2f}" height="{ROW - 1}" '
                   f'fill="{colour}"><title>worker {worker}: {kind}, lines {start} to '
                   f'{done if done is not None else "the end (unfinished)"}</title></rect>')
        if hold is not None and done is not None:
            stop = release if release is not None else end
            out.append(f'<rect x="{x(hold):.2f}" y="{y + 1}" '
                       f'width="{max(scale * (stop - hold + 1), 0.6):.2f}" height="{ROW - 3}" '
                       f'fill="{dark}"/>')
    for i, (line, message) in enumerate(found):
        out.append(f'<line class="finding" x1="{x(line):.1f}" y1="{TOP - 6}" x2="{x(line):.1f}" '
                   f'y2="{bottom}" stroke="{FAILED}" stroke-width="2"/>')
        out.append(f'<text x="10" y="{bottom + 30 + 16 * i}" fill="{FAILED}">line {line}: '
                   f'{escape(message)}</text>')
    out.append(f'<text x="{LEFT}" y="{bottom + 14}" fill="#555">line 1</text>')
    out.append(f'<text x="{LEFT + WIDTH}" y="{bottom + 14}" text-anchor="end" '
               f'fill="#555">line {lines}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n", unfinished


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("log")
    parser.add_argument("-o", "--out")
    parser.add_argument("--check", help="rwlock_logcheck's output on the same log")
    parser.add_argument("--title", default="Stress run: operations by worker, in log order")
    args = parser.parse_args()
    try:
        ops, rules, lines = parse(args.log, log_texts())
        found = findings(args.check) if args.check else []
    except OSError as error:
        print(f"stress_timeline: {error}", file=sys.stderr)
        return 1
    svg, unfinished = draw(ops, rules, lines, found, args.title)
    out = args.out or os.path.splitext(args.log)[0] + ".svg"
    with open(out, "w", encoding="utf-8") as f:
        f.write(svg)
    workers = len({op[0] for op in ops})
    print(f"{out}: {workers} workers, {len(ops)} operations over {lines} lines, "
          f"{unfinished} unfinished, {len(found)} findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
