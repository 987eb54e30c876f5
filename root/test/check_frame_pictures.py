"""varnex plot and varnex ls through the real runner, on the three frame files
the writers make (histogram dump, Dravel, viewer format), a prototype-like
file and a file of no layout of ours.

usage: check_frame_pictures.py VARNEX FOLDER"""
import json
import pathlib
import struct
import subprocess
import sys
import zlib

import awkward
import numpy as np
import uproot

FRAME = {"type": "SyntheticFrameSource",
         "data": {"ident": 3, "seed": 11, "ticks": 240, "tags": ["orig"], "summaries": True,
                  "masks": {"bad": {"10": [[20, 80]], "2450": [[0, 30], [100, 140]]}}}}
PLANES = {"u": [0, 2399], "v": [2400, 4799], "w": [4800, 8255]}


def job(name, *components, edges):
    path = pathlib.Path(f"{name}.json")
    path.write_text(json.dumps({"plugins": ["VarnexHost", "VarnexRoot"],
                                "components": [{"type": "AnodePlane"}, *components],
                                "edges": [{"tail": t, "head": h} for t, h in edges]}))
    return str(path)


def read_png(path):
    """(width, height, rows of RGB(A) bytes) of an 8-bit RGB or RGBA PNG."""
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = head[:4]
    assert depth == 8 and colour in (2, 6), f"{path}: depth {depth}, colour type {colour}"
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def colours(path):
    """Counts of strongly red and strongly blue pixels, and of distinct colours."""
    width, height, bpp, rows = read_png(path)
    red = blue = 0
    seen = set()
    for row in rows:
        for x in range(0, width * bpp, bpp):
            r, g, b = row[x], row[x + 1], row[x + 2]
            seen.add((r, g, b))
            red += r > 150 and g < 90 and b < 90
            blue += b > 90 and r < 60 and g < 120
    return (width, height), red, blue, len(seen)


class Checks:
    def __init__(self, varnex):
        self.varnex, self.failures = varnex, []

    def run(self, *args, want=0):
        done = subprocess.run([self.varnex, *args], capture_output=True, text=True)
        if done.returncode != want:
            self.fail(f"varnex {' '.join(args)}: exit {done.returncode}, want {want}: {done.stderr}")
        return done

    def fail(self, what):
        self.failures.append(what)

    def expect(self, cond, what):
        if not cond:
            self.fail(what)

    def ls(self, path):
        done = self.run("ls", "--json", path)
        try:
            return json.loads(done.stdout)
        except json.JSONDecodeError as err:
            self.fail(f"ls --json {path}: {err}: {done.stdout[:200]!r}")
            return {}


def make_files(c):
    c.run("run", job("dump", FRAME, {"type": "HistFrameSink", "data": {"filename": "dump-%02d.root"}},
                     edges=[("SyntheticFrameSource", "HistFrameSink")]))
    c.run("run", job("dravel", FRAME,
                     {"type": "DravelFrameSink", "data": {"output_filename": "dravel.root",
                                                          "frames": ["orig"], "summaries": ["orig"],
                                                          "cmmtree": ["bad"], "nsamples": 240,
                                                          "nrebin": 4}},
                     edges=[("SyntheticFrameSource", "DravelFrameSink")]))
    c.run("run", job("viewer",
                     {"type": "DravelSource", "data": {"filename": "dravel.root", "time_scale": 4,
                                                       "in_branch_thresholds": ["channelThreshold"]}},
                     {"type": "LumrixSink", "data": {"output_filename": "viewer.root", "frames": ["orig"],
                                                     "summaries": ["orig"], "cmmtree": [["bad", "T_bad"]],
                                                     "input_filename": "dravel.root",
                                                     "runinfo": {"eventNo": 0, "Dravel": 1, "gain": 14}}},
                     edges=[("DravelSource", "LumrixSink")]))
    with uproot.recreate("other.root") as out:
        out.mktree("events", {"x": "f8"}).extend({"x": np.array([1.0, 2.0, 3.0])})
    # A viewer-format file of another writer, with data that are never negative.
    counts = np.outer(np.arange(40) % 7, np.ones(30)) * 5.0
    with uproot.recreate("positive.root") as out:
        out["hu_adc"] = (counts, np.arange(41) - 0.5 + 100, np.arange(31.0))
    with uproot.recreate("prototype.root") as out:
        out.mktree("Trun", {"runNo": "i4", "subRunNo": "i4", "eventNo": "i4"}).extend(
            {"runNo": np.array([7], "i4"), "subRunNo": np.array([0], "i4"),
             "eventNo": np.array([9], "i4")})
        out.mktree("TC", {"cluster_id": "var * int32"}).extend(
            {"cluster_id": awkward.Array([[4, 4, 6]])})


def check_listings(c):
    dump = c.ls("dump-03.root")
    c.expect(dump.get("layout") == "histframe", f"dump layout {dump.get('layout')}")
    c.expect(dump.get("planes") == PLANES, f"dump planes {dump.get('planes')}")
    c.expect(all(f["tick_us"] == 0.5 and f["ticks"] == [0, 240] and f["quantity"] == "signal [mV]"
                 for f in dump.get("frames", [])), f"dump frames {dump.get('frames')}")

    dravel = c.ls("dravel.root")
    c.expect(dravel.get("layout") == "dravel", f"dravel layout {dravel.get('layout')}")
    c.expect(dravel.get("events") == [{"run": 0, "subrun": 0, "event": 0}], f"dravel events {dravel.get('events')}")
    c.expect(dravel.get("tags") == ["orig"] and dravel.get("planes") == PLANES,
             f"dravel tags/planes {dravel.get('tags')} {dravel.get('planes')}")
    c.expect(dravel.get("masks") == {"bad": {"channels": [10, 2450], "ranges": 3}},
             f"dravel masks {dravel.get('masks')}")
    c.expect(all(f["ticks_per_bin"] == 4 and f["bins"] == 60 and f.get("summary") == "channelThreshold"
                 for f in dravel.get("frames", [])), f"dravel frames {dravel.get('frames')}")

    viewer = c.ls("viewer.root")
    c.expect(viewer.get("layout") == "viewer", f"viewer layout {viewer.get('layout')}")
    c.expect(viewer.get("events") == [{"run": 0, "subrun": 0, "event": 0}], f"viewer events {viewer.get('events')}")
    c.expect(viewer.get("tags") == ["orig"] and viewer.get("planes") == PLANES,
             f"viewer tags/planes {viewer.get('tags')} {viewer.get('planes')}")
    c.expect(viewer.get("masks") == {"T_bad": {"channels": [10, 2450], "ranges": 3}},
             f"viewer masks {viewer.get('masks')}")
    c.expect(sorted(f["object"] for f in viewer.get("frames", []) if f.get("summary")) ==
             ["hu_orig", "hv_orig", "hw_orig"], f"viewer summaries {viewer.get('frames')}")

    other = c.ls("other.root")
    c.expect(other.get("layout") == "other" and other.get("events") == [] and other.get("planes") == {}
             and [(k["name"], k["class"]) for k in other.get("keys", [])] == [("events", "TTree")],
             f"other {other}")
    text = c.run("ls", "other.root").stdout
    c.expect("TTree  events;1" in text, f"ls other.root: {text!r}")
    # The prototype layout's lists are vectors; uproot writes counted arrays.
    done = c.run("ls", "prototype.root", want=1)
    c.expect("cannot bind branch cluster_id of tree TC in prototype.root" in done.stderr,
             f"ls prototype.root: {done.stderr!r}")


def check_pictures(c):
    out = pathlib.Path("pictures")
    for name, want in [("dump-03.root", ["plane0", "plane1", "plane2"]),
                       ("dravel.root", ["hu_orig", "hv_orig", "hw_orig"]),
                       ("viewer.root", ["hu_orig", "hv_orig", "hw_orig"])]:
        folder = out / name.split(".")[0]
        done = c.run("plot", name, "--size", "640x480", "-o", str(folder))
        listed = sorted(pathlib.Path(p).stem for p in done.stdout.split())
        c.expect(listed == want, f"plot {name} listed {listed}, want {want}")
        for stem in want:
            size, red, blue, ncolours = colours(folder / f"{stem}.png")
            c.expect(size == (640, 480), f"{name} {stem}: size {size}")
            # Bipolar signals on a diverging palette: both signs show.
            c.expect(red > 20 and blue > 20 and ncolours > 50,
                     f"{name} {stem}: {red} red, {blue} blue pixels, {ncolours} colours")

    # Never negative: white to dark red, no blue.
    done = c.run("plot", "positive.root", "--size", "640x480", "-o", str(out / "positive"))
    size, red, blue, ncolours = colours(out / "positive" / "hu_adc.png")
    c.expect(size == (640, 480) and red > 100 and blue == 0,
             f"positive data: {size}, {red} red, {blue} blue pixels")

    # Options change what is drawn.
    full = read_png(out / "viewer" / "hw_orig.png")[3]
    for args in (["--channels", "5000:5400"], ["--ticks", "0:100"], ["--zrange", "-1:1"]):
        folder = out / "zoom"
        c.run("plot", "viewer.root", "--tag", "orig", "--size", "640x480", "-o", str(folder), *args)
        zoomed = read_png(folder / "hw_orig.png")[3]
        c.expect(zoomed != full, f"plot {args} drew the same picture as without")
    side = out / "side"
    done = c.run("plot", "dravel.root", "--planes", "--size", "1200x500", "-o", str(side))
    c.expect(done.stdout.split() == [str(side / "planes_orig.png")], f"--planes listed {done.stdout!r}")
    c.expect(colours(side / "planes_orig.png")[0] == (1200, 500), "--planes size")
    # Channels of one plane draw that plane alone.
    done = c.run("plot", "viewer.root", "--channels", "0:99", "--size", "640x480", "-o", str(out / "u"))
    c.expect([pathlib.Path(p).name for p in done.stdout.split()] == ["hu_orig.png"],
             f"--channels 0:99 drew {done.stdout!r}")

    # Refusals: one line naming what is wrong, nothing drawn.
    for args, want, text in [
        (["viewer.root", "--tag", "gauss"], 1, "no tag \"gauss\" (its tags: orig)"),
        (["dravel.root", "--entry", "1"], 1, "no entry 1"),
        (["viewer.root", "--entry", "1"], 1, "--entry picks an event of a Dravel file"),
        (["viewer.root", "--channels", "9000:9100"], 1, "no frame in the asked channels"),
        (["viewer.root", "--channels", "7"], 2, "--channels wants LO:HI"),
        (["viewer.root", "--size", "640"], 2, "--size wants WIDTHxHEIGHT"),
        (["viewer.root", "--size", "50x50"], 1, "50 x 50 pixels"),
        (["other.root"], 1, "is not a frame file"),
        (["prototype.root"], 1, "of the prototype layout"),
        (["absent.root"], 1, "absent.root"),
    ]:
        done = c.run("plot", *args, "-o", str(out / "refused"), want=want)
        c.expect(text in done.stderr, f"plot {args}: {done.stderr!r} lacks {text!r}")
    c.expect(not list((out / "refused").glob("*.png")), "a refused plot drew a picture")


def main(varnex, folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    import os
    os.chdir(folder)
    c = Checks(varnex)
    make_files(c)
    if not c.failures:
        check_listings(c)
        check_pictures(c)
    for what in c.failures:
        print("FAIL:", what)
    print("varnex plot and ls:", "ok" if not c.failures else "FAILED")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
