"""Files of our layouts as other programs save them are read as the originals.

Makes a viewer-format file, a prototype file and a Dravel file, has ROOT alone
copy each (root_rewrite) with every compression algorithm, flushed and with
the last baskets left inside the trees, into baskets small enough to be many,
and checks that the reader of the layout gives from each copy what it gives
from the original: the frame dumps of DravelSource and LumrixSource, the
point-cloud trees of the cluster source fed by the blob sources.

usage: check_rewritten_layouts.py BUILD WORK_FOLDER
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

import uproot

build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
varnex = os.path.join(build, "bin", "varnex")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

ALGORITHMS = ["none", "zlib", "lzma", "lz4", "zstd"]
SAVES = ["flushed", "unflushed"]
# Entries of the Dravel copy: its one frame, refilled past many baskets.
DRAVEL_ENTRIES = 1000


def job(components, edges):
    return {"plugins": ["VarnexHost", "VarnexRoot"], "components": components, "edges": edges}


def run(folder, jobdata, *extra):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "job.json"), "w") as f:
        json.dump(jobdata, f)
    done = subprocess.run([varnex, "run", "job.json"] + list(extra), cwd=folder,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("FAIL: job in %s: %s" % (folder, done.stderr))
    return done


# Ten channels of each plane.
FRAME = {"ident": 7, "seed": 5, "ticks": 40, "channels": [[0, 9], [2400, 2409], [4800, 4809]],
         "tracks": 2, "noise": 0.2, "tags": ["orig"],
         "masks": {"bad": {"3": [[1, 4]], "2405": [[0, 9]]}}}


def make_bases():
    base = os.path.join(work, "base")
    run(base, job([{"type": "AnodePlane"}, {"type": "SyntheticFrameSource", "data": FRAME},
                   {"type": "DravelFrameSink", "data": {
                       "output_filename": "dravel.root", "frames": ["orig"],
                       "cmmtree": ["bad"], "nsamples": 40}}],
                  [{"tail": "SyntheticFrameSource", "head": "DravelFrameSink"}]))
    run(base, job([{"type": "AnodePlane"},
                   {"type": "DravelSource", "data": {"filename": "dravel.root"}},
                   {"type": "LumrixSink", "data": {
                       "output_filename": "lumrix.root", "frames": ["orig"],
                       "cmmtree": [["bad", "T_bad"]],
                       "input_filename": "dravel.root",
                       "runinfo": {"eventNo": 0, "Dravel": 1, "detector": "3"}}}],
                  [{"tail": "DravelSource", "head": "LumrixSink"}]))
    subprocess.run([os.path.join(build, "bin", "make_tamrel_file"),
                    os.path.join(base, "tamrel.root"), "6", "4", "3"], check=True)
    return base


def dump_of(folder, source):
    """The frame dump a source gives, as {histogram: values}."""
    run(folder, job([{"type": "AnodePlane"}, source,
                     {"type": "HistFrameSink", "data": {"filename": "dump-%d.root"}}],
                    [{"tail": source["type"], "head": "HistFrameSink"}]))
    dumps = sorted(f for f in os.listdir(folder) if f.startswith("dump-"))
    out = {}
    for name in dumps:
        with uproot.open(os.path.join(folder, name)) as f:
            for key in f.keys(cycle=False):
                out[name + "/" + key] = f[key].values().tolist()
    if not out:
        raise SystemExit("FAIL: no frame dumped in %s" % folder)
    return out


def read(layout, fname, folder, entry=0):
    if layout == "dravel":
        return dump_of(folder, {"type": "DravelSource", "data": {
            "filename": fname, "entry": entry}})
    if layout == "lumrix":
        return dump_of(folder, {"type": "LumrixSource", "data": {
            "filename": fname, "frames": ["orig"], "cmmtree": [["bad", "T_bad"]]}})
    views = ["uvw", "uv", "vw", "uw"]
    comps = [{"type": "AnodePlane"}, {"type": "BlobSampler"}]
    comps += [{"type": "TamrelBlobSource", "name": v,
               "data": {"input": fname, "kind": "live", "views": v}} for v in views]
    comps += [{"type": "BlobSetMerge", "data": {"multiplicity": 4}},
              {"type": "TamrelClusterSource", "data": {
                  "input": fname, "sampler": "BlobSampler", "light": "light", "flash": "flash",
                  "flashlight": "flashlight"}},
              {"type": "TensorSetFileSink", "data": {"filename": "out.npz"}}]
    edges = [{"tail": "TamrelBlobSource:" + v, "head": "BlobSetMerge", "port": i}
             for i, v in enumerate(views)]
    edges += [{"tail": "BlobSetMerge", "head": "TamrelClusterSource"},
              {"tail": "TamrelClusterSource", "head": "TensorSetFileSink"}]
    run(folder, job(comps, edges))
    done = subprocess.run([varnex, "pctree", "--json", "out.npz"], cwd=folder, capture_output=True,
                          text=True)
    if done.returncode != 0 or done.stdout.count("\"ident\"") < 6:
        raise SystemExit("FAIL: pctree in %s: %s%s" % (folder, done.stdout[:300], done.stderr))
    return done.stdout


def check_copy(base, layout, algorithm, save):
    name = "%s-%s-%s" % (layout, algorithm, save)
    folder = os.path.join(work, name)
    os.makedirs(folder)
    copy = os.path.join(folder, layout + ".root")
    extra = [str(DRAVEL_ENTRIES)] if layout == "dravel" else []
    subprocess.run([os.path.join(build, "bin", "root_rewrite"), os.path.join(base, layout + ".root"),
                    copy, algorithm, save] + extra, check=True)
    entries = [0, DRAVEL_ENTRIES - 1] if layout == "dravel" else [0]
    failures = []
    for entry in entries:
        want = read(layout, os.path.join(base, layout + ".root"),
                    os.path.join(folder, "want-%d" % entry))
        got = read(layout, copy, os.path.join(folder, "got-%d" % entry), entry)
        if got != want:
            failures.append("%s entry %d reads otherwise than the original" % (name, entry))
    return name, failures


def main():
    base = make_bases()
    cases = [(layout, a, s) for layout in ["dravel", "lumrix", "tamrel"] for a in ALGORITHMS
             for s in SAVES]
    failures = []
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        for name, fails in pool.map(lambda c: check_copy(base, *c), cases):
            failures += fails
            print("%s: %s" % (name, "FAIL" if fails else "read as the original"))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
