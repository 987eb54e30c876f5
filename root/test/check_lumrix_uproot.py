"""Read a LumrixSink file with uproot (not ROOT) and check it against the
frame and settings it was made from (frame.json next to it) and against the
input file its copies come from; when a second argument gives ROOT's
compression setting, also that the file was written so.

The plane of a channel is that of the default anode: U 0-2399, V 2400-4799,
W 4800-8255."""
import json
import pathlib
import sys

import numpy as np
import uproot

PLANES = [(0, 2399), (2400, 4799), (4800, 8255)]


def plane_of(channel):
    for index, (first, last) in enumerate(PLANES):
        if first <= channel <= last:
            return index
    return -1


def frame_hists(frame, tag, nrebin):
    traces = [frame["traces"][i] for i in frame["tags"][tag]]
    tmin = min(t["tbin"] for t in traces)
    tmax = max(t["tbin"] + len(t["charge"]) for t in traces)
    ny = max(1, (tmax - tmin) // nrebin)
    out = {}
    for plane in range(3):
        mine = [t for t in traces if plane_of(t["channel"]) == plane]
        if not mine:
            continue
        chmin = min(t["channel"] for t in mine)
        chmax = max(t["channel"] for t in mine)
        values = np.zeros((chmax - chmin + 3, ny + 2), dtype=np.float32)
        for t in mine:
            for k, q in enumerate(t["charge"]):
                x, y = t["channel"] - chmin + 1, (t["tbin"] + k - tmin) // nrebin + 1
                values[x, y] = values[x, y] + np.float32(q)
        out["h" + "uvw"[plane] + "_" + tag] = dict(
            xedges=np.arange(chmin - 0.5, chmax + 1.0, 1.0),
            yedges=np.linspace(tmin, tmax, ny + 1),
            values=values,
            entries=sum(len(t["charge"]) for t in mine))
    return out


def summary_hists(frame, tag):
    traces = [frame["traces"][i] for i in frame["tags"][tag]]
    byplane = {}
    for t, v in zip(traces, frame["summary"]["values"]):
        byplane.setdefault(plane_of(t["channel"]), []).append((t["channel"], v))
    out = {}
    for plane, pairs in byplane.items():
        lo = min(c for c, _ in pairs)
        hi = max(c for c, _ in pairs)
        values = np.zeros(hi - lo + 1, dtype=np.float32)
        for c, v in pairs:  # the operator "set": the last value wins
            values[c - lo] = v
        out["h" + "uvw"[plane] + "_" + tag] = dict(edges=np.arange(lo, hi + 2.0), values=values)
    return out


# The first bytes of every compressed block name its algorithm.
MAGIC = {1: b"ZL", 2: b"XZ", 4: b"L4", 5: b"ZS"}


def compression_faults(path, directory, expected):
    """What differs from ROOT's setting expected (100 x algorithm + level)
    in the file's header and in the keys of the top directory."""
    faults = []
    if directory.file.fCompress != expected:
        faults.append(f"file setting {directory.file.fCompress} != {expected}")
    with open(path, "rb") as raw:
        for name in directory.keys():
            key = directory.key(name)
            stored = key.fNbytes - key.fKeylen
            raw.seek(key.fSeekKey + key.fKeylen)
            magic = raw.read(2)
            if expected == 0 and stored != key.fObjlen:
                faults.append(f"{name} is compressed")
            elif expected and stored < key.fObjlen and magic != MAGIC[expected // 100]:
                faults.append(f"{name} compressed as {magic}, not {MAGIC[expected // 100]}")
    return faults


def main(folder, compression=None):
    folder = pathlib.Path(folder)
    frame = json.loads((folder / "frame.json").read_text())
    cfg = frame["config"]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    out = uproot.open(folder / cfg["output_filename"])
    if compression is not None:
        for fault in compression_faults(folder / cfg["output_filename"], out, compression):
            check(False, fault)
    inp = uproot.open(folder / cfg["input_filename"])
    classes = out.classnames()

    # Frame histograms, cycle 1 of a name that a summary shares.
    want_frames = {}
    for tag in cfg["frames"]:
        want_frames.update(frame_hists(frame, tag, cfg["nrebin"]))
    for name, exp in want_frames.items():
        key = name + ";1"
        check(classes.get(key) == "TH2F", f"{key} is {classes.get(key)}")
        if classes.get(key) != "TH2F":
            continue
        hist = out[key]
        check(hist.member("fTitle") == name, f"{key} title")
        check(np.array_equal(hist.axis(0).edges(), exp["xedges"]), f"{key} x edges")
        check(np.allclose(hist.axis(1).edges(), exp["yedges"], rtol=0, atol=1e-12),
              f"{key} y edges {hist.axis(1).edges()}")
        got = hist.values(flow=True)
        check(got.dtype == np.float32, f"{key} cells are {got.dtype}")
        check(np.array_equal(got, exp["values"]), f"{key} contents\n{got}\n!= {exp['values']}")
        check(hist.member("fEntries") == exp["entries"], f"{key} entries")
    for plane in "uvw":
        for tag in cfg["frames"]:
            name = f"h{plane}_{tag}"
            if name not in want_frames:
                check(not any(k.startswith(name + ";") and classes[k] == "TH2F" for k in classes),
                      f"{name} written for a plane without traces")

    # Summary histograms come after the frame histograms of the same name.
    for name, exp in summary_hists(frame, cfg["summaries"][0]).items():
        key = name + (";2" if name in want_frames else ";1")
        check(classes.get(key) == "TH1F", f"{key} is {classes.get(key)}")
        if classes.get(key) == "TH1F":
            hist = out[key]
            check(np.array_equal(hist.axis().edges(), exp["edges"]), f"{key} edges")
            check(np.array_equal(hist.values(), exp["values"]), f"{key} values {hist.values()}")

    # Run information: the configured members by name, then the looked-up numbers.
    trun = out["Trun"]
    runs = inp["Event/Sim"].arrays(library="np")
    match = list(runs["eventNo"]).index(cfg["runinfo"]["eventNo"])
    want_trun = [("big", "float", 3e9), ("eventNo", "int32_t", 8), ("gain", "float", 1.5),
                 ("label", "int32_t", 7), ("scale", "int32_t", 2),
                 ("runNo", "int32_t", runs["runNo"][match]),
                 ("subRunNo", "int32_t", runs["subRunNo"][match])]
    check(trun.keys() == [n for n, _, _ in want_trun], f"Trun branches {trun.keys()}")
    check(trun.num_entries == 1, f"Trun has {trun.num_entries} entries")
    for name, typename, value in want_trun:
        if name in trun.keys():
            check(trun[name].typename == typename, f"Trun {name} is {trun[name].typename}")
            check(trun[name].array(library="np")[0] == np.float32(value), f"Trun {name} value")

    # The mask tree: one entry per range, channels ascending, ranges in order.
    bad = out["T_bad"]
    check(bad.keys() == ["chid", "plane", "start_time", "end_time"], f"T_bad {bad.keys()}")
    want_rows = sorted((int(ch), plane_of(int(ch)), i, r[0], r[1])
                       for ch, ranges in frame["masks"]["bad"].items()
                       for i, r in enumerate(ranges))
    got = bad.arrays(library="np")
    rows = list(zip(*(got[b].tolist() for b in bad.keys())))
    check(rows == [(c, p, s, e) for c, p, _, s, e in want_rows], f"T_bad rows {rows}")
    check(all(bad[b].typename == "int32_t" for b in bad.keys()), "T_bad types")

    # Copies: every entry of a tree, every bin of a histogram as in the input.
    tree_a, tree_b = inp["Tcopy"], out["Tcopy"]
    check(tree_a.keys() == tree_b.keys(), "Tcopy branches")
    arrays_a, arrays_b = tree_a.arrays(library="ak"), tree_b.arrays(library="ak")
    for b in tree_a.keys():
        check(arrays_a[b].tolist() == arrays_b[b].tolist(), f"Tcopy {b}")
    for name in ["hu_orig", "h2copy"]:
        a, b = inp[name], out[name]
        check(a.classname == b.classname, f"{name} class")
        check(a.member("fTitle") == b.member("fTitle"), f"{name} title")
        check(np.array_equal(a.values(flow=True), b.values(flow=True)), f"{name} contents")
        for axis in range(len(a.axes)):
            check(np.array_equal(a.axis(axis).edges(), b.axis(axis).edges()), f"{name} axis")
        check(a.member("fEntries") == b.member("fEntries"), f"{name} entries")
    # The input's own "Trun" is not copied over ours.
    check(len([k for k in classes if k.startswith("Trun;")]) == 1, "one Trun")

    for what in failures:
        print("FAIL:", what)
    print(f"checked {len(want_frames)} frame histograms of {cfg['output_filename']}: "
          f"{'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], *(int(arg) for arg in sys.argv[2:3])))
