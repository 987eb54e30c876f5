"""Every reader gives from a file served by XRootD (root://) what it gives
from the same file on disk; writers refuse a root:// output at configure;
a damaged file is refused over root:// as it is on disk.

Starts its own xrootd on a free port over a folder of files made by our
writers (xrootd refuses to run as root: run as root, it serves as the user
nobody), and stops it whatever the outcome.

usage: check_remote_files.py BUILD EXAMPLES
"""
import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import sys

import uproot

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemons  # noqa: E402
from check_frame_pictures import read_png  # noqa: E402
from fixture_jobs import small_dravel  # noqa: E402

build, examples = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
varnex = os.path.join(build, "bin", "varnex")
failures = []


def varnex_run(folder, args, job=None):
    os.makedirs(folder, exist_ok=True)
    return subprocess.run([varnex] + args, cwd=folder, input=json.dumps(job) if job else None,
                          capture_output=True, text=True, timeout=120)


def ran(folder, args, job=None):
    done = varnex_run(folder, args, job)
    if done.returncode != 0:
        raise SystemExit("FAIL: varnex %s in %s: %s" % (" ".join(args), folder, done.stderr))
    return done


def objects(path):
    """What a ROOT file holds, as plain values: class, title, cells and edges
    of histograms, every branch of trees."""
    out = {}
    with uproot.open(path) as f:
        for key, cls in sorted(f.classnames().items()):
            obj = f[key]
            if cls.startswith("TH"):
                out[key] = (cls, obj.title, obj.values(flow=True).tolist(),
                            [ax.edges().tolist() for ax in obj.axes])
            elif cls == "TTree":
                out[key] = (cls, obj.title, {b: branch(obj[b]) for b in obj.keys()})
            else:
                out[key] = (cls,)
    return out


def branch(b):
    # uproot reads no TClonesArray of histograms: such a branch is known by
    # its entries and the bytes of its baskets before compression.
    try:
        return b.array(library="ak").to_list()
    except (ValueError, uproot.deserialization.DeserializationError):
        return (b.num_entries, b.member("fTotBytes"))


def compare(what, local, remote):
    if local != remote:
        failures.append("%s: the root:// file gives otherwise than the local one" % what)
    else:
        print("%s: as the local file" % what)


def job(components, edges):
    return {"plugins": ["VarnexHost", "VarnexRoot"], "components": components, "edges": edges}


def make_files(data):
    ran(data, ["run", "-"], json.loads(small_dravel("dravel.root", 7)))
    ran(data, ["run", os.path.join(examples, "road-2-lumrix.json")])
    subprocess.run([os.path.join(build, "bin", "make_tamrel_file"),
                    os.path.join(data, "tamrel-input.root"), "2"], check=True)
    # Cut short of the length its header gives.
    with open(os.path.join(data, "dravel.root"), "rb") as f:
        whole = f.read()
    with open(os.path.join(data, "cut.root"), "wb") as f:
        f.write(whole[:len(whole) // 2])
    for name in os.listdir(data):
        os.chmod(os.path.join(data, name), 0o644)


def start_xrootd(servers, data):
    port = daemons.free_port()
    admin = servers.path("admin")
    os.makedirs(admin)
    cfg = servers.path("xrootd.cfg")
    with open(cfg, "w") as f:
        f.write("xrd.port %d\nall.export %s\nall.adminpath %s\nall.pidpath %s\n"
                % (port, data, admin, admin))
    # Beside its pid file xrootd writes a file of its settings, in /tmp when it has none.
    argv = ["xrootd", "-c", cfg, "-l", os.path.join(admin, "xrootd.log"),
            "-s", os.path.join(admin, "xrootd.pid")]
    if os.getuid() == 0:
        shutil.chown(admin, "nobody")
        argv += ["-R", "nobody"]
    servers.start(argv, servers.path("xrootd.out"))
    url = "root://localhost:%d/%s" % (port, data)

    def ready():
        servers.check_running()
        # The client waits minutes for a server that does not answer yet.
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) != 0:
                return False
        return subprocess.run(["xrdfs", "localhost:%d" % port, "stat", data + "/dravel.root"],
                              capture_output=True).returncode == 0
    daemons.wait_for("xrootd on port %d" % port, ready, log=os.path.join(admin, "xrootd.log"))
    return url


def dump(folder, source, *options):
    """The frame dumps a source gives, read with uproot."""
    ran(folder, ["run", *options, "-"], job([{"type": "AnodePlane"}, source,
                                   {"type": "HistFrameSink", "data": {"filename": "dump-%d.root"}}],
                                  [{"tail": source["type"], "head": "HistFrameSink"}]))
    return {n: objects(os.path.join(folder, n)) for n in sorted(os.listdir(folder))
            if n.startswith("dump-")}


def tamrel(folder, fname):
    with open(os.path.join(examples, "tamrel.json")) as f:
        text = f.read().replace("tamrel-input.root", fname)
    ran(folder, ["run", "-"], json.loads(text))
    return ran(folder, ["pctree", "--json", "tamrel-tensorsets.npz"]).stdout


def readers(work, data, url):
    """Each reader on the local file and on its root:// twin, a few cases at a time."""
    cases = []

    def both(what, give):
        cases.append((what, give))

    def run(case):
        what, give = case
        return (what, give(os.path.join(work, what, "local"), data),
                give(os.path.join(work, what, "remote"), url))

    dravel = {"type": "DravelSource", "data": {
        "filename": "dravel.root", "in_branch_thresholds": ["channelThreshold"]}}
    lumrix = {"type": "LumrixSource", "data": {
        "filename": "lumrix.root", "frames": ["orig"], "cmmtree": [["bad", "T_bad"]]}}
    for source in (dravel, lumrix):
        def read(d, at, *options, source=source):
            named = dict(source, data=dict(source["data"], filename=at + "/" +
                                           source["data"]["filename"]))
            return dump(d, named, *options)
        both(source["type"], read)
        # Reading on ROOT's threads, the file's reads are shared by them.
        both(source["type"] + " on 4 threads", lambda d, at, read=read: read(d, at, "-t", "4"))

    # LumrixSink's run-information lookup and copied tree, from the input.
    def lumrix(d, at):
        ran(d, ["run", "-A", "input=" + at + "/dravel.root", "-A", "output=out.root",
                os.path.join(examples, "dravel-to-lumrix.jsonnet")])
        return objects(os.path.join(d, "out.root"))
    both("LumrixSink input and shunt", lumrix)
    both("TamrelBlobSource and TamrelClusterSource",
         lambda d, at: tamrel(d, at + "/tamrel-input.root"))

    # The file's name aside, ls says the same of both.
    for name in ("dravel.root", "lumrix.root", "tamrel-input.root"):
        both("ls " + name, lambda d, at, name=name: json.loads(
            ran(d, ["ls", "--json", at + "/" + name]).stdout.replace(at + "/", "")))

    def pictures(d, at):
        ran(d, ["plot", at + "/lumrix.root", "--size", "400x300", "-o", "pictures"])
        names = sorted(os.listdir(os.path.join(d, "pictures")))
        if not names:
            raise SystemExit("FAIL: no picture from %s" % at)
        # Below the title band, which names the file.
        return {n: read_png(os.path.join(d, "pictures", n))[3][52:] for n in names}
    both("plot lumrix.root", pictures)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for what, local, remote in pool.map(run, cases):
            compare(what, local, remote)


def refusals(work, url):
    """A writer given a root:// output refuses it at configure, naming it."""
    remote = url + "/out.root"
    frame = {"type": "SyntheticFrameSource", "data": {"ticks": 10, "channels": [[0, 3]]}}
    cases = [
        ("DravelFrameSink", "output_filename", {"output_filename": remote, "nsamples": 10}),
        ("LumrixSink", "output_filename", {"output_filename": remote}),
        ("HistFrameSink", "filename", {"filename": url + "/hist-%d.root"}),
        ("RootfileCreation_frames", "output_filename", {"output_filename": remote}),
    ]
    for writer, key, cfg in cases:
        folder = os.path.join(work, "refuse-" + writer)
        done = varnex_run(folder, ["run", "-"], job(
            [{"type": "AnodePlane"}, frame, {"type": writer, "data": cfg}],
            [{"tail": "SyntheticFrameSource", "head": writer}]))
        want = '%s: "%s" is "%s' % (writer, key, url)
        made = [n for n in os.listdir(folder) if n != "job.json"]
        if done.returncode != 1 or want not in done.stderr or made:
            failures.append("%s given a root:// output: status %d, made %s, %s"
                            % (writer, done.returncode, made, done.stderr.strip()))
        else:
            print("%s: refuses a root:// output at configure" % writer)


def damaged(work, data, url):
    """The probe sees a remote file as it sees a local one."""
    def error(at, name):
        # ROOT names a remote file by the path its server reads.
        folder = os.path.join(work, "damaged", name)
        done = varnex_run(folder, ["run", "-"], job(
            [{"type": "AnodePlane"}, {"type": "DravelSource", "data": {"filename": at + "/" + name}},
             {"type": "HistFrameSink", "data": {"filename": "dump-%d.root"}}],
            [{"tail": "DravelSource", "head": "HistFrameSink"}]))
        lines = [ln for ln in done.stderr.splitlines() if ln.startswith("varnex: error:")]
        return (done.returncode, [ln.replace(at + "/", "").replace(data + "/", "") for ln in lines],
                done.stderr)

    local = error(data, "cut.root")[:2]
    remote = error(url, "cut.root")[:2]
    if local[0] != 1 or "is truncated" not in " ".join(local[1]) or remote != local:
        failures.append("a cut file: local %s, root:// %s" % (local, remote))
    else:
        print("a cut file: refused over root:// as on disk: %s" % remote[1][0])
    # Opened once: a server that does not answer is waited for once.
    status, lines, said = error(url, "absent.root")
    if status != 1 or not any("absent.root" in ln for ln in lines) or \
            said.count("Unable to open") != 1:
        failures.append("an absent root:// file: status %d, %s" % (status, said))
    else:
        print("an absent root:// file: %s" % lines[0])


def main():
    daemons.need(["xrootd", "xrdfs"], "XRootD's server and client (xrootd-server, xrootd-client)")
    servers = daemons.Servers("xrootd")
    try:
        data = servers.path("data")
        os.makedirs(data)
        make_files(data)
        url = start_xrootd(servers, data)
        work = servers.path("work")
        readers(work, data, url)
        refusals(work, url)
        damaged(work, data, url)
        servers.check_running()
    finally:
        servers.stop()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
