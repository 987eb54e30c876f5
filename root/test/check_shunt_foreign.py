"""LumrixSink copies from another program's file only what ROOT can copy.

The input (foreign_classes_writer) holds objects of classes that only the
program that wrote it has a dictionary for. The sink, run through the
runner, must copy the plain tree and histogram unchanged and skip the rest,
each with a warning naming the object and saying why, without reading it.

usage: check_shunt_foreign.py VARNEX WRITER WORK_FOLDER
"""
import json
import os
import subprocess
import sys

import uproot

varnex, writer, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
os.chdir(work)
subprocess.run([writer, "in.root"], check=True)

names = ["track", "tracks", "hforeign", "plain", "hplain"]
job = {
    "plugins": ["VarnexHost", "VarnexRoot"],
    "components": [
        {"type": "AnodePlane"},
        {"type": "SyntheticFrameSource", "data": {"ticks": 10, "channels": [0, 3], "tags": ["orig"]}},
        {"type": "LumrixSink", "data": {"output_filename": "out.root", "frames": ["orig"],
                                        "input_filename": "in.root", "shunt": names}},
    ],
    "edges": [{"tail": "SyntheticFrameSource", "head": "LumrixSink"}],
}
with open("job.json", "w") as f:
    json.dump(job, f)
run = subprocess.run([varnex, "run", "job.json"], capture_output=True, text=True)
failures = []
if run.returncode != 0:
    raise SystemExit("FAIL: exit %d\n%s" % (run.returncode, run.stderr))

skipped = {
    "track": 'not copying object of unknown type: "track"',
    "tracks": 'not copying tree "tracks": branch "hits" holds a collection '
              "vector<VarnexForeign::Hit> that ROOT has no dictionary for",
    "hforeign": 'not copying "hforeign": ROOT has no dictionary for its class VarnexForeign::Hist',
}
for name, warning in skipped.items():
    if run.stderr.count(warning) != 1:
        failures.append("no single warning for %s (%s)" % (name, warning))

out = uproot.open("out.root")
keys = sorted(k.split(";")[0] for k in out.keys(recursive=False))
if keys != ["hplain", "hu_orig", "plain"]:
    failures.append("output keys %s" % keys)
else:
    if out["plain"]["number"].array(library="np").tolist() != [0, 10, 20, 30, 40]:
        failures.append("plain copied otherwise")
    if out["hplain"].values().tolist() != [0, 0, 1]:
        failures.append("hplain copied otherwise")
for f in failures:
    print("FAIL:", f)
if failures:
    print(run.stderr)
    sys.exit(1)
print("copied plain and hplain; skipped track, tracks and hforeign with a warning each")
