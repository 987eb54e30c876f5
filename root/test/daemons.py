"""Servers that a test runs for itself: each started in the foreground with
its own configuration under the test's temporary folder, and stopped by the
test, by pid, whatever the outcome.

Every server gets the marker VARNEX_TEST_SERVERS=<folder> in its
environment, which the processes it starts inherit (a batch system's job
steps among them), so that those are found and stopped as well; nothing
else on the machine carries it.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
MARKER = "VARNEX_TEST_SERVERS"


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def need(commands, why):
    """Skips unless every command is on the PATH (or in /usr/sbin)."""
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    missing = [c for c in commands if not shutil.which(c, path=path)]
    if missing:
        skip("%s not installed (scripts/setup installs them when run as root): %s"
             % (why, " ".join(missing)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, ready, timeout=30, log=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.2)
    tail = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            tail = "".join(f.readlines()[-20:])
    raise SystemExit("FAIL: %s not ready after %d s\n%s" % (what, timeout, tail))


class Servers:
    """The servers of one test, under one temporary folder, removed with it."""

    def __init__(self, name):
        self.folder = tempfile.mkdtemp(prefix="varnex-%s." % name)
        # Servers that drop to another user ("nobody") read their files here.
        os.chmod(self.folder, 0o755)
        self.env = dict(os.environ, **{MARKER: self.folder})
        self.started = []
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._stopped)

    def _stopped(self, signum, frame):
        raise SystemExit("stopped by signal %d" % signum)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self, argv, log):
        with open(log, "ab") as out:
            proc = subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
        self.started.append(proc)
        return proc

    def check_running(self):
        for proc in self.started:
            if proc.poll() is not None:
                raise SystemExit("FAIL: %s ended with status %d" % (proc.args[0], proc.returncode))

    def marked(self):
        """Pids of processes that carry this test's marker, its servers' children included."""
        want = ("%s=%s" % (MARKER, self.folder)).encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if want in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def stop(self, keep=False):
        """Stops the servers, last started first, then whatever they left."""
        for proc in reversed(self.started):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for _ in range(50):
            left = self.marked()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        else:
            print("FAIL: processes left running: %s" % self.marked())
        if keep:
            print("kept %s" % self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)
