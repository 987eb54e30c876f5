"""Reads with uproot, which shares no code with ROOT, what the example job
frames-per-file.json left in a folder: three frames as three Dravel files,
three viewer files, and one Dravel file updated with all three frames, one
entry each. Each frame's noise is its own, so no two files may hold the same
histograms.
"""

import sys

import numpy as np
import uproot  # a missing uproot fails this test

CHANNELS = list(range(0, 100)) + list(range(2400, 2500)) + list(range(4800, 4900))


def check(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def main(folder):
    for ident in (1, 2, 3):
        name = f"{folder}/dravel-{ident:02d}.root"
        with uproot.open(name) as f:
            tree = f["Event/Sim"]
            check(tree.num_entries == 1, f"{name}: {tree.num_entries} entries, not 1")
            got = tree["raw_channelId"].array(library="np")[0].tolist()
            check(got == CHANNELS, f"{name}: raw_channelId {got[:5]}...")

    planes = []
    for ident in (1, 2, 3):
        name = f"{folder}/lumrix-{ident:02d}.root"
        with uproot.open(name) as f:
            hists = {p: f[f"h{p}_orig"].values() for p in "uvw"}
        for p, values in hists.items():
            check(values.shape == (100, 1000), f"{name}: h{p}_orig of shape {values.shape}")
            check(np.any(values != 0), f"{name}: h{p}_orig is empty")
        planes.append(hists)
    for a in range(3):
        for b in range(a + 1, 3):
            check(not np.array_equal(planes[a]["u"], planes[b]["u"]),
                  f"lumrix files of frames {a + 1} and {b + 1} hold the same hu_orig")

    name = f"{folder}/dravel-all.root"
    with uproot.open(name) as f:
        tree = f["Event/Sim"]
        check(tree.num_entries == 3, f"{name}: {tree.num_entries} entries, not 3")
        for column in ("raw_channelId", "eventNo", "runNo", "subRunNo"):
            check(tree[column].num_entries == 3, f"{name}: {column} has "
                  f"{tree[column].num_entries} entries")
        for entry, got in enumerate(tree["raw_channelId"].array(library="np")):
            check(got.tolist() == CHANNELS, f"{name}: entry {entry} raw_channelId {got[:5]}...")
    print("frames-per-file: 7 files read by uproot")


if __name__ == "__main__":
    main(sys.argv[1])
