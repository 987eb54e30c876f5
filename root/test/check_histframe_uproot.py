"""Read a HistFrameSink dump with uproot (not ROOT) and check it against the
samples of the frame it was made from (frame.json next to it), and, when a
second argument gives ROOT's compression setting, that it was written so.

The plane of a channel is that of the default anode: U 0-2399, V 2400-4799,
W 4800-8255."""
import json
import pathlib
import sys

import numpy as np
import uproot


def plane_of(channel):
    for ident, (first, last) in enumerate([(0, 2399), (2400, 4799), (4800, 8255)]):
        if first <= channel <= last:
            return ident
    return -1


def expected_planes(frame):
    tick, t0, units = frame["tick"], frame["time"], frame["units"]
    groups = {}
    for trace in frame["traces"]:
        groups.setdefault(plane_of(trace["channel"]), []).append(trace)
    planes = {}
    for plane, traces in groups.items():
        chmin = min(t["channel"] for t in traces)
        chmax = max(t["channel"] for t in traces) + 1
        tmin = min(t["tbin"] for t in traces)
        tmax = max(t["tbin"] + len(t["charge"]) for t in traces)
        values = np.zeros((tmax - tmin, chmax - chmin), dtype=np.float32)
        variances = np.zeros(values.shape, dtype=np.float64)
        for t in traces:
            for i, q in enumerate(t["charge"]):
                w = float(np.float32(q)) / units  # in double, as ROOT's Fill weight
                ix, iy = t["tbin"] - tmin + i, t["channel"] - chmin
                values[ix, iy] = values[ix, iy] + np.float32(w)
                variances[ix, iy] += w * w
        planes[plane] = dict(
            xedges=np.linspace((tmin * tick + t0) / 1000, (tmax * tick + t0) / 1000, tmax - tmin + 1),
            yedges=np.arange(chmin, chmax + 1, dtype=np.float64),
            values=values,
            variances=variances,
            entries=sum(len(t["charge"]) for t in traces),
        )
    return planes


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
    want = expected_planes(frame)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with uproot.open(folder / frame["file"]) as file:
        if compression is not None:
            for fault in compression_faults(folder / frame["file"], file, compression):
                check(False, fault)
        names = sorted(file.keys(cycle=False))
        check(names == sorted(f"plane{p}" for p in want), f"histogram names {names}")
        for plane, exp in want.items():
            name = f"plane{plane}"
            if name not in names:
                continue
            hist = file[name]
            check(hist.classname == "TH2F", f"{name} is a {hist.classname}")
            check(hist.member("fTitle") == f"Plane {plane}", f"{name} title")
            check(hist.axis(0).member("fTitle") == "time [us]", f"{name} x title")
            check(hist.axis(1).member("fTitle") == "channel", f"{name} y title")
            check(np.allclose(hist.axis(0).edges(), exp["xedges"], rtol=0, atol=1e-9),
                  f"{name} x edges {hist.axis(0).edges()} != {exp['xedges']}")
            check(np.array_equal(hist.axis(1).edges(), exp["yedges"]),
                  f"{name} y edges {hist.axis(1).edges()} != {exp['yedges']}")
            check(np.array_equal(hist.values(), exp["values"]),
                  f"{name} contents\n{hist.values()}\n!= {exp['values']}")
            check(np.allclose(hist.variances(), exp["variances"], rtol=1e-12, atol=0),
                  f"{name} squared errors")
            check(hist.member("fEntries") == exp["entries"], f"{name} entries")

    for what in failures:
        print("FAIL:", what)
    print(f"checked {len(want)} planes of {frame['file']}: {'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], *(int(arg) for arg in sys.argv[2:3])))
