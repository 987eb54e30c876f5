"""The README's batch examples, run as written: the Slurm job arrays on a
one-node Slurm of the test's own (munged, slurmctld, slurmd under a
temporary folder, on free ports, stopped whatever the outcome), the rerun of
only the failed tasks, one task per event of a file joined by hadd, and the
HTCondor submit description rendered and run as HTCondor runs a job, in a
scratch folder of its own with the files it transfers.

usage: check_batch_examples.py BUILD SOURCE
"""
import glob
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import time

import uproot

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemons  # noqa: E402
from fixture_jobs import small_dravel  # noqa: E402

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
varnex = os.path.join(build, "bin", "varnex")
failures = []
PLANES = ("hu_orig", "hv_orig", "hw_orig")


def expect(ok, what):
    if not ok:
        failures.append(what)
    return ok


def readme_blocks():
    """The README's batch blocks by name: a "<!-- batch: NAME -->" line, then a fenced block."""
    with open(os.path.join(source, "README.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- batch: (\S+) -->\n```[a-z]*\n(.*?)```\n", text, re.S))


def hadd_folder():
    found = shutil.which("hadd")
    if not found:
        found = next(iter(glob.glob(os.path.join(sys.prefix, "lib", "python*", "site-packages",
                                                 "ROOT", "bin", "hadd"))), None)
    if not found:
        daemons.skip("ROOT's hadd not found")
    return os.path.dirname(found)


class Slurm:
    def __init__(self, servers):
        self.servers = servers
        self.env = dict(servers.env, SLURM_CONF=servers.path("slurm.conf"))

    def start(self):
        s = self.servers
        munge = s.path("munge")
        os.makedirs(munge, mode=0o700)
        with open(os.path.join(munge, "key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(os.path.join(munge, "key"), 0o400)
        sock = os.path.join(munge, "socket")
        s.start(["munged", "-F", "-f", "--socket=" + sock, "--key-file=" + munge + "/key",
                 "--pid-file=" + munge + "/pid", "--log-file=" + munge + "/log",
                 "--seed-file=" + munge + "/seed"], s.path("munged.out"))
        daemons.wait_for("munged", lambda: s.check_running() or os.path.exists(sock),
                         log=munge + "/log")
        host = socket.gethostname().split(".")[0]
        for d in ("state", "spool"):
            os.makedirs(s.path(d))
        ports = set()
        while len(ports) < 2:
            ports.add(daemons.free_port())
        ctld_port, slurmd_port = sorted(ports)
        conf = {
            "ClusterName": "varnextest", "SlurmctldHost": "%s(127.0.0.1)" % host,
            "SlurmUser": "root", "SlurmdUser": "root",
            "SlurmctldPort": ctld_port, "SlurmdPort": slurmd_port,
            "AuthType": "auth/munge", "CredType": "cred/munge", "AuthInfo": "socket=" + sock,
            "StateSaveLocation": s.path("state"), "SlurmdSpoolDir": s.path("spool"),
            "SlurmctldPidFile": s.path("slurmctld.pid"), "SlurmdPidFile": s.path("slurmd.pid"),
            "SlurmctldLogFile": s.path("slurmctld.log"), "SlurmdLogFile": s.path("slurmd.log"),
            "PlugStackConfig": s.path("plugstack.conf"),
            "ProctrackType": "proctrack/linuxproc", "TaskPlugin": "task/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "AccountingStorageType": "accounting_storage/none", "JobCompType": "jobcomp/none",
            "SelectType": "select/cons_tres", "SelectTypeParameters": "CR_CPU",
            "MpiDefault": "none", "ReturnToService": 2, "SlurmdParameters": "config_overrides",
            "MinJobAge": 600,
        }
        with open(s.path("plugstack.conf"), "w"):
            pass
        with open(self.env["SLURM_CONF"], "w") as f:
            f.writelines("%s=%s\n" % kv for kv in conf.items())
            f.write("NodeName=%s NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN\n" % host)
            f.write("PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP\n" % host)
        s.start(["slurmctld", "-D", "-i", "-f", self.env["SLURM_CONF"]], s.path("slurmctld.out"))
        s.start(["slurmd", "-D", "-f", self.env["SLURM_CONF"]], s.path("slurmd.out"))

        def idle():
            s.check_running()
            done = subprocess.run(["sinfo", "-h", "-o", "%T"], env=self.env, capture_output=True,
                                  text=True)
            return done.returncode == 0 and done.stdout.strip() == "idle"
        daemons.wait_for("the Slurm node", idle, timeout=60, log=s.path("slurmd.log"))

    def shell(self, folder, script, env):
        done = subprocess.run(["bash", "-eo", "pipefail", "-c", script], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise SystemExit("FAIL: %s\n%s%s" % (script, done.stdout, done.stderr))
        return done.stdout

    def submitted(self, out):
        """The job of `Submitted batch job N`, waited for until it has no task left."""
        found = re.findall(r"Submitted batch job (\d+)", out)
        if len(found) != 1:
            raise SystemExit("FAIL: no job submitted: %s" % out)
        job = found[0]

        def finished():
            self.servers.check_running()
            done = subprocess.run(["squeue", "-h", "-j", job, "-o", "%i"], env=self.env,
                                  capture_output=True, text=True)
            return done.returncode == 0 and not done.stdout.strip()
        daemons.wait_for("job %s" % job, finished, timeout=180, log=self.servers.path("slurmd.log"))
        return job

    def states(self, job):
        """Task number to its final state, as the controller keeps them."""
        done = subprocess.run(["scontrol", "-o", "show", "job", job], env=self.env,
                              capture_output=True, text=True, check=True)
        return {int(t): st for t, st in
                re.findall(r"ArrayTaskId=(\d+) .*?JobState=(\S+)", done.stdout)}


def lumrix_planes(path):
    """The planes of a viewer file (and that it is whole: run information, mask tree)."""
    if not expect(os.path.exists(path), "%s was not written" % path):
        return None
    with uproot.open(path) as f:
        names = set(f.keys(cycle=False))
        if not expect({"Trun", "T_bad", *PLANES} <= names, "%s holds %s" % (path, sorted(names))):
            return None
        return {p: f[p].values().tolist() for p in PLANES}


def check_logs(work, job, tasks, want):
    """Each task's log: the file it wrote, or its failure naming the input."""
    logs = sorted(os.path.basename(p) for p in glob.glob(os.path.join(work, "logs", job + "_*")))
    expect(logs == ["%s_%d.log" % (job, t) for t in sorted(tasks)],
           "job %s left the logs %s for the tasks %s" % (job, logs, sorted(tasks)))
    for task, text in want.items():
        path = os.path.join(work, "logs", "%s_%d.log" % (job, task))
        log = open(path).read() if os.path.exists(path) else ""
        expect(text in log, "%s does not say %r:\n%s" % (path, text, log))


def slurm_per_file(slurm, blocks, work, env):
    inputs = ["run1.root", "run2.root", "missing.root", "run3.root"]
    with open(os.path.join(work, "list.txt"), "w") as f:
        f.write("".join(n + "\n" for n in inputs))
    job = slurm.submitted(slurm.shell(work, blocks["submit"], env))
    states = slurm.states(job)
    expect(states == {1: "COMPLETED", 2: "COMPLETED", 3: "FAILED", 4: "COMPLETED"},
           "job %s: task states %s" % (job, states))
    check_logs(work, job, [1, 2, 3, 4], {
        1: "wrote run1-lumrix.root", 2: "wrote run2-lumrix.root", 4: "wrote run3-lumrix.root",
        3: "failed: task 3: missing.root"})
    log3 = os.path.join(work, "logs", job + "_3.log")
    expect(os.path.exists(log3) and 'varnex: error: DravelSource: cannot open ROOT file '
           '"missing.root"' in open(log3).read(), "task 3's log names no missing input")
    planes = {}
    for n in (1, 2, 3):
        planes[n] = lumrix_planes(os.path.join(work, "run%d-lumrix.root" % n))
    print("job %s: one task per file, task 3 failed naming its input" % job)

    # The failed input made good, only its task runs again.
    shutil.copy(os.path.join(work, "run1.root"), os.path.join(work, "missing.root"))
    again = slurm.submitted(slurm.shell(work, blocks["rerun"].replace("JOB", job), env))
    expect(slurm.states(again) == {3: "COMPLETED"},
           "rerun %s: task states %s" % (again, slurm.states(again)))
    check_logs(work, again, [3], {3: "wrote missing-lumrix.root"})
    expect(lumrix_planes(os.path.join(work, "missing-lumrix.root")) == planes[1],
           "the rerun's output differs from that of the same input")
    print("job %s: the failed task alone, run again" % again)
    return planes


def slurm_per_event(slurm, blocks, work, env, planes):
    job = slurm.submitted(slurm.shell(work, blocks["events"], env))
    with open(os.path.join(work, "events.txt")) as f:
        events = f.read().splitlines()
    expect(events == ["many.root %d 0" % e for e in range(3)], "events.txt: %s" % events)
    states = slurm.states(job)
    expect(states == {1: "COMPLETED", 2: "COMPLETED", 3: "COMPLETED"},
           "job %s: task states %s" % (job, states))
    check_logs(work, job, [1, 2, 3], {t: "wrote many-%d-lumrix.root" % (t - 1) for t in (1, 2, 3)})
    # Entry e of the joined file is the event of run e+1.
    for entry in range(3):
        got = lumrix_planes(os.path.join(work, "many-%d-lumrix.root" % entry))
        expect(got == planes[entry + 1],
               "many-%d-lumrix.root differs from run%d-lumrix.root" % (entry, entry + 1))
    print("job %s: one task per event of the file joined by hadd" % job)


def condor_value(value, macros):
    value = re.sub(r"\$F([a-z]+)\((\w+)\)", lambda m: condor_file(m.group(1), macros[m.group(2)]),
                   value)
    return re.sub(r"\$\((\w+)\)", lambda m: str(macros[m.group(1)]), value)


def condor_file(flags, path):
    """HTCondor's $F(...) parts of a file name: n its name, x its extension."""
    base = os.path.basename(path)
    stem, ext = os.path.splitext(base)
    return (stem if "n" in flags else "") + (ext if "x" in flags else "")


def htcondor(blocks, work, submit_text):
    """Each job of the submit description as HTCondor would run it: its files
    copied into a scratch folder, the program run there, what it made copied back."""
    lines = [ln.split("#")[0].strip() for ln in submit_text.splitlines()]
    desc, queue = {}, None
    for ln in lines:
        if ln.startswith("queue "):
            queue = ln
        elif "=" in ln:
            key, value = (p.strip() for p in ln.split("=", 1))
            desc[key.lower()] = value
    m = re.fullmatch(r"queue (\w+) from (\S+)", queue or "")
    if not expect(m, "convert.sub: queue line %r" % queue):
        return
    expect(desc.get("should_transfer_files") == "YES" and
           desc.get("when_to_transfer_output") == "ON_EXIT",
           "convert.sub transfers no files: %s" % desc)
    expect(desc["executable"].endswith("/bin/varnex") and desc["transfer_executable"] == "false",
           "convert.sub: executable %s" % desc["executable"])
    with open(os.path.join(work, m.group(2))) as f:
        items = f.read().split()
    for process, item in enumerate(items):
        macros = {m.group(1): item, "Process": process, "Cluster": 1}
        scratch = os.path.join(work, "condor", str(process))
        os.makedirs(scratch)
        for name in condor_value(desc["transfer_input_files"], macros).split(","):
            shutil.copy(os.path.join(work, name.strip()), scratch)
        before = set(os.listdir(scratch))
        arguments = condor_value(desc["arguments"], macros)
        expect(arguments.startswith('"') and arguments.endswith('"'), "arguments not quoted")
        out = {k: os.path.join(work, condor_value(desc[k], macros)) for k in ("output", "error")}
        for path in out.values():
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(out["output"], "w") as so, open(out["error"], "w") as se:
            done = subprocess.run([varnex] + shlex.split(arguments[1:-1]), cwd=scratch,
                                  stdout=so, stderr=se, timeout=120)
        made = sorted(set(os.listdir(scratch)) - before)
        want = os.path.splitext(os.path.basename(item))[0] + "-lumrix.root"
        if expect(done.returncode == 0 and made == [want],
                  "HTCondor job %d (%s): status %d, made %s: %s" %
                  (process, item, done.returncode, made, open(out["error"]).read())):
            expect(lumrix_planes(os.path.join(scratch, want)) is not None, want)
    print("HTCondor: %d jobs run in their scratch folders with the files they transfer"
          % len(items))


def main():
    blocks = readme_blocks()
    for name in ("convert.sh", "convert-events.sh", "convert.sub"):
        with open(os.path.join(source, "examples", "batch", name)) as f:
            expect(blocks.get(name) == f.read(),
                   "the README's %s is not examples/batch/%s" % (name, name))
    missing = [n for n in ("submit", "rerun", "events", "convert.sh", "convert-events.sh",
                           "convert.sub") if n not in blocks]
    if missing or failures:
        raise SystemExit("FAIL: the README has no batch block %s" % missing if missing else
                         "FAIL: " + "\nFAIL: ".join(failures))
    if os.getuid() != 0:
        daemons.skip("Slurm's daemons run as root only")
    daemons.need(["munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "sinfo"],
                 "Slurm and munge (munge, slurmctld, slurmd, slurm-client)")
    path = os.pathsep.join([os.path.dirname(varnex), hadd_folder(), os.environ["PATH"]])
    servers = daemons.Servers("slurm")
    try:
        work = servers.path("work")
        os.makedirs(work)
        for name in ("convert.sh", "convert-events.sh"):
            with open(os.path.join(work, name), "w") as f:
                f.write(blocks[name])
        shutil.copy(os.path.join(source, "examples", "dravel-to-lumrix.jsonnet"), work)
        for n in (1, 2, 3):
            subprocess.run([varnex, "run", "-"], input=small_dravel("run%d.root" % n, n), text=True,
                           cwd=work, check=True, capture_output=True)
        slurm = Slurm(servers)
        started = time.monotonic()
        slurm.start()
        print("one-node Slurm up in %.1f s" % (time.monotonic() - started))
        env = dict(slurm.env, PATH=path)
        planes = slurm_per_file(slurm, blocks, work, env)
        slurm_per_event(slurm, blocks, work, env, planes)
        servers.check_running()
        htcondor(blocks, work, blocks["convert.sub"])
    finally:
        servers.stop(keep=bool(failures))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
