"""varnex plot and varnex ls through the real runner, on the three frame files
the writers make (histogram dump, Dravel, viewer format), a prototype-like
file and a file of no layout of ours.

usage: check_frame_pictures.py VARNEX FOLDER"""
import array
import json
import pathlib
import shutil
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
TAGS = ["a.b", "a_b", "a b", "a+20b", "t" * 300, "t" * 299 + "u"]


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


def write_twice(path):
    """A viewer file written by ROOT twice, the second time in UPDATE mode:
    each frame of 100 channels by 50 ticks with its summary, run information
    and a mask on a channel of its own."""
    import ROOT
    for mode, event, masked, value in (("RECREATE", 1, 10, 1.0), ("UPDATE", 2, 60, -1.0)):
        out = ROOT.TFile(path, mode)
        hist = ROOT.TH2F("hu_orig", "hu_orig", 100, -0.5, 99.5, 50, 0, 50)
        summary = ROOT.TH1F("hu_orig", "hu_orig", 100, 0, 100)
        hist.SetDirectory(ROOT.nullptr)
        summary.SetDirectory(ROOT.nullptr)
        for ch in range(1, 101):
            summary.SetBinContent(ch, value)
            for tick in range(1, 51):
                hist.SetBinContent(ch, tick, value * (ch % 7))
        run = ROOT.TTree("Trun", "run information")
        number = array.array("i", [event])
        run.Branch("eventNo", number, "eventNo/I")
        run.Fill()
        mask = ROOT.TTree("T_bad", "masks")
        row = {name: array.array("i", [v]) for name, v in
               (("chid", masked), ("plane", 0), ("start_time", 5), ("end_time", 45))}
        for name, buf in row.items():
            mask.Branch(name, buf, f"{name}/I")
        mask.Fill()
        # The frame and its summary share a name: each is written by itself.
        for obj in (hist, summary, run, mask):
            out.WriteTObject(obj)
        out.Close()


def write_no_events(path):
    """A Dravel file whose event tree has its branches and no entries."""
    import ROOT
    out = ROOT.TFile(path, "RECREATE")
    out.mkdir("Event").cd()
    tree = ROOT.TTree("Sim", "no events")
    event = array.array("i", [0])
    channels = ROOT.std.vector("int")()
    waveforms = ROOT.TClonesArray("TH1F")
    tree.Branch("eventNo", event, "eventNo/I")
    tree.Branch("raw_channelId", channels)
    tree.Branch("raw_wf", waveforms)
    tree.Write()
    out.Close()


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
    write_twice("twice.root")
    write_no_events("no-events.root")
    # Viewer-format files of another writer, in the toolkit's units: one
    # channel of 10 mV and one of 0.1 mV among 3000 quiet ones, a mask on a
    # third; and tags a picture name cannot hold as they are.
    thin = np.zeros((3000, 100))
    thin[1000, :] = 10e-9
    thin[2000, :] = 0.1e-9
    with uproot.recreate("thin.root") as out:
        out["hu_thin"] = (thin, np.arange(3001) - 0.5, np.arange(101.0))
        out.mktree("T_bad", {"chid": "i4", "plane": "i4", "start_time": "i4", "end_time": "i4"}).extend(
            {"chid": np.array([1500], "i4"), "plane": np.array([0], "i4"),
             "start_time": np.array([0], "i4"), "end_time": np.array([100], "i4")})
    with uproot.recreate("names.root") as out:
        for tag in TAGS:
            out[f"hu_{tag}"] = (np.ones((4, 5)), np.arange(5) - 0.5, np.arange(6.0))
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

    # Each frame of the twice-written file with its event; the newest shown,
    # with its own mask only, unless another entry is asked for.
    twice = c.ls("twice.root")
    c.expect(twice.get("events") == [{"event": 1}, {"event": 2}] and twice.get("entry") == 1,
             f"twice.root events {twice.get('events')}, entry {twice.get('entry')}")
    c.expect(twice.get("masks") == {"T_bad": {"channels": [60], "ranges": 1}},
             f"twice.root masks {twice.get('masks')}")
    older = json.loads(c.run("ls", "--json", "--entry", "0", "twice.root").stdout or "{}")
    c.expect(older.get("entry") == 0 and older.get("masks") == {"T_bad": {"channels": [10], "ranges": 1}},
             f"twice.root entry 0: {older.get('entry')}, masks {older.get('masks')}")
    text = c.run("ls", "twice.root").stdout
    c.expect("events: 2 (frames stored as cycles; entry 1 shown below)\n  0: event 1\n  1: event 2\n" in text
             and "other objects" not in text, f"ls twice.root: {text!r}")
    done = c.run("ls", "--entry", "2", "twice.root", want=1)
    c.expect("no entry 2: it holds 2 frames as cycles (entries 0 to 1)" in done.stderr,
             f"ls --entry 2 twice.root: {done.stderr!r}")

    empty = c.ls("no-events.root")
    c.expect(empty.get("layout") == "dravel" and empty.get("events") == [] and empty.get("frames") == []
             and empty.get("tags") == ["orig"], f"no-events.root: {empty}")
    text = c.run("ls", "no-events.root").stdout
    c.expect("events: 0 (the file holds no events)" in text, f"ls no-events.root: {text!r}")

    # Several files, each listed; one that cannot be read does not stop the rest.
    done = c.run("ls", "--json", "other.root", "twice.root")
    lines = done.stdout.splitlines()
    c.expect([json.loads(line).get("file") for line in lines] == ["other.root", "twice.root"],
             f"ls --json of two files: {done.stdout[:200]!r}")
    done = c.run("ls", "other.root", "absent.root", "twice.root", want=1)
    c.expect("other.root: other layout" in done.stdout and "twice.root: viewer layout" in done.stdout
             and "absent.root" in done.stderr, f"ls of three files, one absent: {done.stdout!r} {done.stderr!r}")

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
    # Ranges: channels of one plane draw that plane alone; an open end runs
    # to the data's end.
    for args, want in [(["--channels", "0:99"], ["hu_orig.png"]),
                       (["--channels", "5000:"], ["hw_orig.png"]),
                       (["--channels", ":2400"], ["hu_orig.png", "hv_orig.png"]),
                       (["--ticks", "200:"], ["hu_orig.png", "hv_orig.png", "hw_orig.png"]),
                       (["--ticks", ":20", "--channels", "8000:"], ["hw_orig.png"]),
                       (["--zrange", ":0.5"], ["hu_orig.png", "hv_orig.png", "hw_orig.png"])]:
        folder = out / "ranges"
        done = c.run("plot", "viewer.root", *args, "--size", "640x480", "-o", str(folder))
        c.expect([pathlib.Path(p).name for p in done.stdout.split()] == want,
                 f"plot {args} drew {done.stdout!r}, want {want}")

    # The frames of a file written twice: each entry its own picture.
    pictures = []
    for entry in ([], ["--entry", "0"], ["--entry", "1"]):
        folder = out / ("twice" + "".join(entry))
        c.run("plot", "twice.root", "--tag", "orig", "--size", "640x480", "-o", str(folder), *entry)
        pictures.append(read_png(folder / "hu_orig.png")[3])
    c.expect(pictures[0] == pictures[2] != pictures[1], "twice.root: entries 0 and 1 drew the same")

    # Refusals: one line naming what is wrong, nothing drawn.
    for args, want, text in [
        (["viewer.root", "--tag", "gauss"], 1, "no tag \"gauss\" (its tags: orig)"),
        (["dravel.root", "--entry", "1"], 1, "no entry 1"),
        (["viewer.root", "--entry", "1"], 1, "no entry 1: it holds one frame (entry 0)"),
        (["dump-03.root", "--entry", "0"], 1, "--entry picks an event of a Dravel file"),
        (["no-events.root"], 1, "no-events.root holds no frame to draw (it holds no events)"),
        (["no-events.root", "--entry", "0"], 1, "no entry 0 in /Event/Sim, which has none"),
        (["viewer.root", "--channels", "9000:9100"], 1,
         "no frame in channels 9000 to 9100: its frames hold channels 0 to 8255 and ticks 0 to 240"),
        (["viewer.root", "--channels", "9000:"], 1, "no frame in channels from 9000: its frames hold"),
        (["viewer.root", "--ticks", ":0"], 1, "no frame in ticks up to 0: its frames hold"),
        (["viewer.root", "--ticks", "240:"], 1, "no frame in ticks from 240"),
        (["viewer.root", "--zrange", "500:"], 1, "the colour range values from 500 leaves nothing"),
        (["viewer.root", "--size", "200x150"], 1, "200 x 150 pixels has no room for 1 plane; the smallest that works is"),
        (["viewer.root", "--waveform", "9000"], 1, "no channel 9000 in tag \"orig\": its frames hold channels 0 to 8255"),
        (["viewer.root", "--waveform", "10", "--planes"], 1, "\"waveform\" names its channels"),
        (["viewer.root", "--waveform", "1x"], 2, "--waveform: \"1x\" is not a number"),
        (["viewer.root", "--reduce", "median"], 1, "\"reduce\" is \"median\"; peak or mean"),
        (["viewer.root", "--palette", "rainbow"], 1, "\"palette\" is \"rainbow\"; sequential or diverging"),
        (["viewer.root", "--ticks", "5:5"], 2, "--ticks wants LO:HI with LO below HI"),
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


def pixels(path):
    """The middle of a 640x480 picture of one plane, inside its frame, as
    rows of (r, g, b)."""
    width, height, bpp, rows = read_png(path)
    return [[tuple(row[x:x + 3]) for x in range(80 * bpp, 420 * bpp, bpp)] for row in rows[120:300]]


def check_views(c):
    """What the pictures show: units, reduction, masks, scales, names, sizes."""
    out = pathlib.Path("pictures") / "views"

    def plot(name, *args, size="640x480"):
        folder = out / "-".join(a.strip("-").replace(":", "_").replace(",", "_") for a in args)
        done = c.run("plot", name, "--size", size, "-o", str(folder), *args)
        return folder, [pathlib.Path(p).name for p in done.stdout.split()]

    def darkest_red(picture):
        """Pixels of the top colour of the palette."""
        return sum(1 for row in picture for p in row if p[0] < 110 and p[0] > 60 and p[1] < 20 and p[2] < 30)

    # A one-channel track at the default reduction keeps its full value (the
    # top of the colour scale); the mean of its cell is a fraction of it.
    folder, _ = plot("thin.root", "--zrange", "0:10")
    peak = pixels(folder / "hu_thin.png")
    folder, _ = plot("thin.root", "--zrange", "0:10", "--reduce", "mean")
    mean = pixels(folder / "hu_thin.png")
    c.expect(darkest_red(peak) > 100 and darkest_red(mean) == 0,
             f"thin track: {darkest_red(peak)} top-colour pixels at peak, {darkest_red(mean)} at mean")
    # The masked channel is a grey band a few pixels wide, the whole height.
    grey = [x for x, p in enumerate(peak[len(peak) // 2]) if p[0] == p[1] == p[2] and 90 < p[0] < 200]
    c.expect(len(grey) >= 3, f"masked channel: {len(grey)} grey pixels across")
    # --zrange is in mV: 0 to 20 leaves the 10 mV track at mid-scale.
    folder, _ = plot("thin.root", "--zrange", "0:20")
    half = pixels(folder / "hu_thin.png")
    c.expect(darkest_red(half) == 0, f"--zrange in mV: {darkest_red(half)} top-colour pixels at 0:20")
    # The 0.1 mV channel is all but white on a linear scale, coloured on a log one.
    def weak(picture):
        return sum(1 for row in picture for p in row if p[2] < 200 and p[0] > 150)
    folder, _ = plot("thin.root", "--zrange", "0:10", "--log")
    logged = pixels(folder / "hu_thin.png")
    c.expect(weak(logged) > weak(peak) + 100, f"--log: {weak(logged)} vs {weak(peak)} tinted pixels")

    # A sequential palette for signed data: no blue.
    folder, _ = plot("viewer.root", "--tag", "orig", "--channels", "6000:", "--palette", "sequential")
    shown = pixels(folder / "hw_orig.png")
    red = sum(1 for row in shown for r, g, b in row if r > 150 and g < 90 and b < 90)
    blue = sum(1 for row in shown for r, g, b in row if b > 90 and r < 60 and g < 120)
    c.expect(red > 20 and blue == 0, f"--palette sequential: {red} red, {blue} blue")
    folder, _ = plot("positive.root", "--palette", "diverging")
    c.expect((folder / "hu_adc.png").exists(), "--palette diverging on data never negative")

    # Every tag its own picture, whatever its characters; long ones shortened.
    folder, listed = plot("names.root")
    c.expect(len(set(listed)) == len(TAGS) and all((folder / n).exists() for n in listed)
             and {"hu_a+2eb.png", "hu_a_b.png", "hu_a+20b.png", "hu_a+2b20b.png"} <= set(listed)
             and all(len(n) < 140 for n in listed), f"names.root pictures {listed}")

    # The smallest size a refusal names is one that works.
    done = c.run("plot", "viewer.root", "--size", "200x150", "-o", str(out / "small"), want=1)
    smallest = done.stderr.strip().rsplit(" ", 1)[-1]
    folder, listed = plot("viewer.root", "--tag", "orig", "--channels", "0:10", size=smallest)
    c.expect(listed == ["hu_orig.png"] and colours(folder / "hu_orig.png")[0] == tuple(map(int, smallest.split("x"))),
             f"the smallest size {smallest!r}: {listed}")

    # Waveforms, and every option, on every frame layout.
    for name in ("viewer.root", "dump-03.root", "dravel.root"):
        folder, listed = plot(name, "--waveform", "10,7000", "--ticks", "20:")
        want = "waveform_10_7000.png" if name.startswith("dump") else "waveform_orig_10_7000.png"
        c.expect(listed == [want] and colours(folder / want)[0] == (640, 480), f"{name} --waveform: {listed}")
        args = ["--log", "--reduce", "mean", "--palette", "sequential", "--zrange", "-5:5",
                "--planes", "--channels", "2000:5000", "--ticks", ":120"]
        folder, listed = plot(name, *args)
        c.expect(len(listed) == 1 and colours(folder / listed[0])[0] == (640, 480),
                 f"plot {name} {args}: {listed}")


def main(varnex, folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    import os
    os.chdir(folder)
    # Pictures of an earlier run would pass for this one's.
    shutil.rmtree("pictures", ignore_errors=True)
    c = Checks(varnex)
    make_files(c)
    if not c.failures:
        check_listings(c)
        check_pictures(c)
        check_views(c)
    for what in c.failures:
        print("FAIL:", what)
    print("varnex plot and ls:", "ok" if not c.failures else "FAILED")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
