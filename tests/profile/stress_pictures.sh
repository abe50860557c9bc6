#!/usr/bin/env bash
# The pictures of a real stress run in the profile build: rwlock_stress runs
# once in WORK_DIR, writing its profile at exit; rwlock_logcheck checks its
# log; scripts/stress_timeline.py draws the log as a timeline and
# scripts/profile_chart.py the profile as a bar chart. Both must be valid
# SVG with a mark for every operation and a bar for every lock that waited.
#
# Usage: stress_pictures.sh STRESS LOGCHECK PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
stress=$1 logcheck=$2 python=$3 root=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
RWLOCK_PROFILE_FILE="$work/profile.txt" "$stress" >console.txt
"$logcheck" logfile.txt console.txt | tee check.txt
"$python" "$root/scripts/stress_timeline.py" logfile.txt -o timeline.svg --check check.txt
"$python" "$root/scripts/profile_chart.py" profile.txt.jsonl -o profile.svg
"$python" - "$work" <<'PY'
import json, sys
import xml.etree.ElementTree as ElementTree
work = sys.argv[1]
svg = "{http://www.w3.org/2000/svg}"
timeline = ElementTree.parse(f"{work}/timeline.svg").getroot()
ops = [r for r in timeline.iter(svg + "rect") if r.get("class") == "op"]
red = [r for r in ops if r.get("fill") == "#e74c3c"]
assert timeline.tag == svg + "svg", "the timeline is not an SVG"
assert len(ops) == 2800, f"{len(ops)} operations drawn, not 50 workers' 56 each"
assert not red, f"{len(red)} operations drawn as unfinished in a sound run"
with open(f"{work}/profile.txt.jsonl") as f:
    locks = [json.loads(line) for line in f][1:]
chart = ElementTree.parse(f"{work}/profile.svg").getroot()
bars = chart.findall(svg + "g")
assert chart.tag == svg + "svg", "the chart is not an SVG"
assert len(bars) == len([l for l in locks if l["wait_ns"] > 0]), "a bar per lock that waited"
names = {l["lock"] for l in locks}
assert names <= {"dataLock", "gateLock", "logLock"}, f"locks not named: {names}"
print(f"timeline: {len(ops)} operations; chart: {len(bars)} locks ({', '.join(sorted(names))})")
PY
