#!/usr/bin/python3
"""scripts/pagora-dask on a real Dask scheduler and two real worker processes on the
loopback address, started and stopped here: the files are those of one machine's
pagora-cli batch, byte for byte, and a worker killed in the middle of a task (the task
run again on the other) still leaves every file complete and one journal line per
document.

Usage: pagora_dask_test.py PAGORA-CLI PAGORA-DASK CORPUS-FOLDER
Exits 77 (skipped) when Debian's python3-distributed is missing.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PYTHON = "/usr/bin/python3"
SKIPPED = 77

try:
    import distributed  # noqa: F401
except ImportError:
    print("SKIP: %s cannot import distributed; scripts/install-deps.sh installs Debian's "
          "python3-distributed for /usr/bin/python3" % sys.executable)
    sys.exit(SKIPPED)

CLI, DRIVER, CORPUS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
SETTINGS = ["--format", "png", "--dpi", "12"]
TREE = {
    "a/paper.pdf": "vector-only-1p.pdf",
    "b/paper.pdf": "page-sizes-mixed-3p.pdf",
    "long/report.pdf": "latin-irs-instructions-50p.pdf",
}
BAD = {"bad/broken.pdf": b"%PDF-1.4\n%%EOF\n"}
# Every step that waits, waits at most this long.
DEADLINE = 90


def wait_until(condition, what, seconds=DEADLINE):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for %s after %d s" % (what, seconds))


def files_under(folder):
    """Every file under `folder` but journals and the driver's own folder, with its bytes."""
    files = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = [d for d in dirnames if d != ".pagora-dask"]
        for name in filenames:
            if not name.endswith(".jsonl"):
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, folder)] = f.read()
    return files


def journal(path):
    """The journal's lines, each read by json; a document twice fails the test."""
    entries = {}
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n"), "the journal does not end with a line end"
    for line in data.split(b"\n")[:-1]:
        entry = json.loads(line.decode("utf-8"))
        assert entry["document"] not in entries, "twice: %s" % entry["document"]
        entries[entry["document"]] = entry
    return entries


def command_line(pid):
    """The arguments of process `pid` as bytes, empty when it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def process_state(pid):
    """The state letter of process `pid` ("T" stopped), empty when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


def pending_signals(pid):
    """The signals waiting for process `pid` (its own and its thread group's)."""
    pending = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")):
                pending |= int(line.split()[1], 16)
    return {signal.Signals(n) for n in range(1, 65) if pending & (1 << (n - 1)) and
            n in signal.Signals._value2member_map_}


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


class Cluster:
    """A scheduler and two workers (one thread each, no nanny) on 127.0.0.1, ports chosen
    by the system."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        self.log = open(os.path.join(folder, "cluster.log"), "wb")
        scheduler_file = os.path.join(folder, "scheduler.json")
        self.scheduler = self.start([PYTHON, "-m", "distributed.cli.dask_scheduler",
                                     "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                     "--scheduler-file", scheduler_file])
        wait_until(lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file),
                   "the scheduler")
        time.sleep(0.1)  # the file is written whole by then
        with open(scheduler_file) as f:
            self.address = json.load(f)["address"]
        self.workers = [self.start_worker("w%d" % i) for i in range(2)]
        self.wait_for_workers(2)

    def start(self, command):
        process = subprocess.Popen(command, stdout=self.log, stderr=self.log,
                                   stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def start_worker(self, name):
        return self.start([PYTHON, "-m", "distributed.cli.dask_worker", self.address,
                           "--nthreads", "1", "--no-nanny", "--no-dashboard",
                           "--host", "127.0.0.1", "--name", name,
                           "--local-directory", os.path.join(self.folder, name)])

    def wait_for_workers(self, count):
        with distributed.Client(self.address, timeout=DEADLINE) as client:
            client.wait_for_workers(count, timeout=DEADLINE)

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()


class PagoraDaskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pagora-dask-test-")
        cls.cluster = None
        try:
            cls.input = os.path.join(cls.folder, "in")
            for relative, corpus in TREE.items():
                os.makedirs(os.path.dirname(os.path.join(cls.input, relative)), exist_ok=True)
                shutil.copyfile(os.path.join(CORPUS, corpus), os.path.join(cls.input, relative))
            for relative, data in BAD.items():
                os.makedirs(os.path.dirname(os.path.join(cls.input, relative)), exist_ok=True)
                with open(os.path.join(cls.input, relative), "wb") as f:
                    f.write(data)
            # One machine's run: what the cluster must write.
            cls.reference = os.path.join(cls.folder, "reference")
            done = subprocess.run([CLI, "batch", cls.input, "--out", cls.reference] + SETTINGS,
                                  stderr=subprocess.PIPE, timeout=DEADLINE)
            assert done.returncode == 1, done.stderr
            cls.cluster = Cluster(cls.folder)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.cluster is not None:
            cls.cluster.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def drive(self, out, *extra, input_data=None):
        command = [PYTHON, DRIVER, "--out", out, "--pagora-cli", CLI] + list(extra) + SETTINGS
        return subprocess.run(command, input=input_data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DEADLINE)

    def assert_like_reference(self, out, documents, rerun=False):
        """The files and the merged journal are those of one machine's batch; after a
        rerun, what was done is skipped."""
        expected = {path: data for path, data in files_under(self.reference).items()
                    if any(path.startswith(d[:-4] + "/") for d in documents)}
        got = files_under(out)
        self.assertEqual(sorted(got), sorted(expected))
        for path in expected:
            self.assertTrue(got[path] == expected[path], "%s differs" % path)
        reference = journal(os.path.join(self.reference, "pagora-batch.jsonl"))
        merged = journal(os.path.join(out, "pagora-batch.jsonl"))
        self.assertEqual(sorted(merged), sorted(documents))
        for document in documents:
            mine, theirs = merged[document], reference[document]
            for field in ("pages", "size", "mtime_ns", "settings", "page_list"):
                self.assertEqual(mine[field], theirs[field], "%s: %s" % (document, field))
            status = "skipped" if rerun and theirs["status"] == "done" else theirs["status"]
            self.assertEqual(mine["status"], status, document)
            self.assertEqual(sorted(f["path"] for f in mine["files"]),
                             sorted(f["path"] for f in theirs["files"]))

    def test_a_scheduler_writes_what_one_machine_writes(self):
        out = os.path.join(self.folder, "out-a")
        run = self.drive(out, self.input, "--scheduler", self.cluster.address,
                         "--chunk-pages", "10")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"batch: 4 documents (3 done, 0 skipped, 1 failed), 54 pages", run.stderr)
        self.assert_like_reference(out, list(TREE) + list(BAD))
        # A second run finds everything done.
        again = self.drive(out, self.input, "--scheduler", self.cluster.address,
                           "--chunk-pages", "10")
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn(b"(0 done, 3 skipped, 1 failed), 0 pages", again.stderr)
        self.assert_like_reference(out, list(TREE) + list(BAD), rerun=True)

    def test_a_local_cluster_from_a_list(self):
        out = os.path.join(self.folder, "out-b")
        listing = "".join(os.path.join(self.input, d) + "\n" for d in ("a/paper.pdf",
                                                                        "b/paper.pdf"))
        run = self.drive(out, "-", "--workers", "2", input_data=listing.encode())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_like_reference(out, ["a/paper.pdf", "b/paper.pdf"])

    def test_b_refuses_bad_options_before_any_task(self):
        out = os.path.join(self.folder, "out-usage")
        cases = [
            ([self.input], 2, b"--format is wanted"),
            ([self.input, "--format", "png", "--chunk-pages", "0"], 2, b"--chunk-pages wants"),
            ([self.input, "--format", "png", "--chunk-pages", "x"], 2, b"--chunk-pages"),
            ([self.input, "--format", "png", "--chunk-pages", "5", "--text"], 2, b"--text does"),
            ([self.input, "--format", "png", "--shard", "1/2"], 2, b"set by pagora-dask"),
            ([self.input, "--format", "png", "--dpi"], 2, b"--dpi wants a value"),
            ([self.input, "--format", "png", "--bogus"], 2, b"unknown option --bogus"),
            ([self.input, "--format", "png", "--scheduler", "host:1"], 2, b"tcp://"),
            ([self.input, "--format", "png", "--workers", "0"], 2, b"--workers wants"),
            ([os.path.join(self.folder, "missing.txt"), "--format", "png"], 1, b"missing.txt"),
            ([os.path.join(self.input, "a/paper.pdf"), "--format", "png"], 2, b"PDF document"),
        ]
        for args, status, message in cases:
            run = subprocess.run([PYTHON, DRIVER, "--out", out, "--pagora-cli", CLI] + args,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=DEADLINE)
            self.assertEqual(run.returncode, status, (args, run.stderr))
            self.assertIn(message, run.stderr, args)
            self.assertFalse(os.path.exists(out), args)

    def test_c_a_worker_killed_in_a_task_loses_nothing(self):
        out = os.path.join(self.folder, "out-c")
        listing = os.path.join(self.folder, "long.txt")
        with open(listing, "w") as f:
            f.write(os.path.join(self.input, "long/report.pdf") + "\n")
        command = [PYTHON, DRIVER, listing, "--root", self.input, "--out", out, "--pagora-cli",
                   CLI, "--scheduler", self.cluster.address, "--chunk-pages", "5"] + SETTINGS
        driver = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        victim = self.cluster.workers[0]
        report = os.path.join(out, "long", "report")
        caught = {}

        def catch_a_task_half_done():
            # Stops the worker's pagora-cli where it is; a range it has not
            # finished is the one to cut, any other goes on.
            for child in children_of(victim.pid):
                arguments = command_line(child).split(b"\0")
                if b"batch" not in arguments or b"--pages" not in arguments:
                    continue
                first, last = map(int, arguments[arguments.index(b"--pages") + 1].split(b"-"))
                os.kill(child, signal.SIGSTOP)
                wait_until(lambda: process_state(child) in ("T", ""), "pagora-cli to stop")
                if process_state(child) != "T":
                    continue  # it had ended
                missing = [p for p in range(first, last + 1)
                           if not os.path.exists(os.path.join(report, "report_%d.png" % p))]
                if missing:
                    caught.update(child=child, missing=missing)
                    return True
                os.kill(child, signal.SIGCONT)
            return False

        try:
            wait_until(catch_a_task_half_done, "a task half done on the first worker")
            victim.kill()
            victim.wait()
            # The worker's death sent its pagora-cli SIGTERM, which waits
            # while it is stopped; woken, it removes its file and ends.
            self.assertIn(signal.SIGTERM, pending_signals(caught["child"]))
            os.kill(caught["child"], signal.SIGCONT)
            stdout, stderr = driver.communicate(timeout=DEADLINE)
        finally:
            if driver.poll() is None:
                driver.kill()
                driver.wait()
        self.assertEqual(driver.returncode, 0, stderr)
        self.assertIn(b"batch: 1 document (1 done, 0 skipped, 0 failed), 50 pages", stderr)
        self.assert_like_reference(out, ["long/report.pdf"])
        self.assertEqual(journal(os.path.join(out, "pagora-batch.jsonl"))["long/report.pdf"]
                         ["pages"], [[1, 50]])
        # The pages the killed task had not written are there: its task ran
        # again on the other worker.
        for page in caught["missing"]:
            self.assertTrue(os.path.exists(os.path.join(report, "report_%d.png" % page)), page)
        orphans = [caught["child"]]
        # The killed worker's pagora-cli went with it.
        wait_until(lambda: not any(b"pagora-cli" in command_line(c) for c in orphans),
                   "the orphaned pagora-cli to end", 30)
        for dirpath, _, filenames in os.walk(out):
            self.assertFalse([n for n in filenames if n.endswith(".part")], dirpath)
        # Back to two workers for whatever runs next.
        self.cluster.workers[0] = self.cluster.start_worker("w0b")
        self.cluster.wait_for_workers(2)


if __name__ == "__main__":
    if CLI is None:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=sys.argv[:1], verbosity=2)
