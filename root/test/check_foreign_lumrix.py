"""A viewer-format file written by uproot, not ROOT, is read by LumrixSource.

The readers check a file's records before ROOT streams them; a file from
another writer must pass those checks and read back right, with each
compression uproot writes and a mask tree of many baskets.

usage: check_foreign_lumrix.py VARNEX WORK_FOLDER
"""
import json
import os
import subprocess
import sys

import numpy as np
import uproot

varnex, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
os.chdir(work)

# Channels 0-2 per plane, 4 ticks; cell (channel, tick) holds 10 * channel + tick.
cells = np.add.outer(10 * np.arange(3), np.arange(4)).astype(np.float32)
COMPRESSIONS = {"none": None, "zlib": uproot.ZLIB(1), "lzma": uproot.LZMA(1),
                "lz4": uproot.LZ4(1), "zstd": uproot.ZSTD(1)}


def write(path, compression):
    with uproot.recreate(path, compression=compression) as f:
        for letter in "uvw":
            f[f"h{letter}_raw"] = (cells, np.arange(4) - 0.5, np.arange(5, dtype=np.float64))
        trun = f.mktree("Trun", {"eventNo": np.int32, "total_time_bin": np.int32})
        trun.extend({"eventNo": np.array([5], np.int32),
                     "total_time_bin": np.array([4], np.int32)})
        mask = f.mktree("T_bad", {k: np.int32 for k in ("chid", "plane", "start_time",
                                                         "end_time")})
        # One basket per call: channel 1 masked over ticks 0-2 and 5-7, many times over.
        for _ in range(3):
            n = 400
            mask.extend({"chid": np.ones(n, np.int32), "plane": np.zeros(n, np.int32),
                         "start_time": np.tile(np.array([0, 5], np.int32), n // 2),
                         "end_time": np.tile(np.array([2, 7], np.int32), n // 2)})


for name, compression in COMPRESSIONS.items():
    fname = "foreign-%s.root" % name
    write(fname, compression)
    job = {
        "plugins": ["VarnexHost", "VarnexRoot"],
        "components": [
            {"type": "LumrixSource",
             "data": {"filename": fname, "frames": ["raw"], "cmmtree": [["bad", "T_bad"]]}},
            {"type": "HistFrameSink", "data": {"filename": "dump-%s-%%d.root" % name,
                                               "units": 1.0}},
        ],
        "edges": [{"tail": "LumrixSource", "head": "HistFrameSink"}],
    }
    with open("job.json", "w") as f:
        json.dump(job, f)
    run = subprocess.run([varnex, "run", "-l", "debug", "job.json"], capture_output=True,
                         text=True)
    assert run.returncode == 0, (name, run.stderr)
    assert "loading channel mask \"bad\" from tree \"T_bad\"" in run.stderr, run.stderr

    # The frame number comes from Trun; channels are renumbered 0-8 over u, v, w
    # (all on the default anode's U plane), each trace one sample per tick bin.
    dump = uproot.open("dump-%s-5.root" % name)
    assert [k.split(";")[0] for k in dump.keys()] == ["plane0"], dump.keys()
    got = dump["plane0"].values()  # time on x, channel on y
    assert got.shape == (4, 9), got.shape
    assert np.array_equal(got.T, np.vstack([cells] * 3)), got.T
    print("foreign viewer-format file (%s) read back: frame 5, all 36 samples" % name)
