#!/usr/bin/env python3
"""Three kdx-dataservice instances behind HAProxy sharing one state database
(scripts/cluster.sh), driven end to end with the kdx command line.

    cluster_test.py --kdx PATH --service PATH --logs DIR [unittest arguments]

The instances' logs are kept in DIR (emptied at the start) and scanned for sanitizer
reports once the instances have stopped: one fails the run. Skipped when HAProxy is not
installed. Every wait is for an observed state (a log line, a
job's status, a process's end) and bounded in time; every load is bounded in calls.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import kdx_service  # noqa: E402
from kdx_service import wait_until  # noqa: E402

CLUSTER = os.path.join(HERE, "..", "..", "scripts", "cluster.sh")
KDX = None
SERVICE = None
LOGS = None

# What a sanitizer writes into an instance's log (stderr) when it finds a fault, also at exit.
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|LeakSanitizer")


def sanitizer_reports(folder):
    """The sanitizer report lines of the logs in `folder`, each as "FILE: LINE"."""
    found = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            found += ["%s: %s" % (name, l.rstrip("\n")) for l in f if SANITIZER_REPORT.search(l)]
    return found

EXIT_CONNECT = 3  # the first call of a kdx process failed (the cause follows)
EXIT_TRANSPORT = 4
MIB = 1048576
OWNER_TIMEOUT_MS = 2000  # job_owner_timeout_ms in the config cluster.sh writes


def pattern(size, seed):
    block = bytes((i * 131 + seed) % 256 for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


class Load:
    """`threads` clients, each inserting rows of its own through the balancer, one kdx
    process per call, until stop() or `per_thread` calls. Records each call's exit code."""

    def __init__(self, test, table, threads=4, per_thread=400):
        self.test, self.table = test, table
        self.results = {}  # row id -> (exit code, stderr)
        self.lock = threading.Lock()
        self.halt = threading.Event()
        self.workers = [threading.Thread(target=self._run, args=(t, per_thread))
                        for t in range(threads)]
        for w in self.workers:
            w.start()

    def _run(self, t, per_thread):
        for i in range(per_thread):
            if self.halt.is_set():
                return
            row = t * 100000 + i
            rc, _, err = self.test.kdx(self.test.url, "exec", "db",
                                       "INSERT INTO %s VALUES (%d)" % (self.table, row))
            with self.lock:
                self.results[row] = (rc, err)

    def done(self):
        with self.lock:
            return len(self.results)

    def stop(self):
        self.halt.set()
        for w in self.workers:
            w.join(timeout=120)
        return dict(self.results)


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("haproxy"):
            raise unittest.SkipTest("haproxy is not installed (scripts/setup.sh)")
        cls.logs = LOGS or os.path.abspath("cluster-instance-logs")
        shutil.rmtree(cls.logs, ignore_errors=True)
        os.makedirs(cls.logs)
        out = subprocess.run(["bash", CLUSTER, "start", SERVICE], capture_output=True, text=True,
                             timeout=180)
        lines = dict(l.split(" ", 1) for l in out.stdout.splitlines() if " " in l)
        if out.returncode != 0 or "dir" not in lines:
            raise RuntimeError("cluster.sh start failed: %s %s" % (out.stdout, out.stderr))
        cls.dir = lines["dir"]
        cls.url = lines["balancer"]
        cls.instances = {}
        for l in out.stdout.splitlines():
            m = re.match(r"instance (\d+) (\S+)", l)
            if m:
                cls.instances[int(m.group(1))] = m.group(2)
        cls.key = os.path.join(cls.dir, "key.txt")
        try:
            cls.ok(cls.url, "exec", "db", "CREATE TABLE docs (id INTEGER PRIMARY KEY, data BYTEA)")
            cls.ok(cls.url, "exec", "db",
                   "INSERT INTO docs (id, data) VALUES (1, 'one'), (2, 'two')")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # The logs are copied out before the cluster's folder goes, and scanned only once
        # the instances have ended: a leak is reported at exit.
        subprocess.run(["bash", CLUSTER, "stop", cls.dir, cls.logs], timeout=180)
        reports = sanitizer_reports(cls.logs)
        if reports:
            raise AssertionError("sanitizer reports in the instances' logs (kept in %s):\n%s"
                                 % (cls.logs, "\n".join(reports[:20])))

    # ---- helpers -------------------------------------------------------------------------

    @classmethod
    def kdx(cls, url, *args):
        p = subprocess.run([KDX, "-q", "--url", url, "--key-file", cls.key] + list(args),
                           capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    @classmethod
    def ok(cls, url, *args):
        rc, out, err = cls.kdx(url, *args)
        if rc != 0:
            raise AssertionError("kdx %s: exit %d: %s" % (" ".join(args), rc, err))
        return out

    def path(self, name):
        return os.path.join(self.dir, name)

    def log(self, n):
        with open(self.path("instance-%d.log" % n), errors="replace") as f:
            return f.read()

    def log_sizes(self):
        return {n: os.path.getsize(self.path("instance-%d.log" % n)) for n in self.instances}

    def log_since(self, n, sizes):
        return self.log(n)[sizes[n]:]

    def value(self, row):
        f = self.path("get-%d.bin" % row)
        self.ok(self.url, "blob", "get", "--binary", "db", "docs", "id", str(row), "data", f)
        with open(f, "rb") as data:
            return data.read()

    def job_status(self, url, job):
        status, _, message = self.ok(url, "job", "status", "bespoke", str(job)).rstrip("\n").split("\t", 2)
        return int(status), message

    def pid(self, n):
        with open(self.path("instance-%d.pid" % n)) as f:
            return int(f.read())

    def rows(self, table):
        out = self.ok(self.url, "query", "--format", "csv", "db", "SELECT id FROM %s" % table)
        return {int(x) for x in out.split()[1:]}

    # ---- tests -------------------------------------------------------------------------------

    def test_1_an_upload_spread_over_every_instance_round_trips(self):
        data = pattern(20 * MIB, 5)
        f = self.path("put.bin")
        with open(f, "wb") as out:
            out.write(data)
        sizes = self.log_sizes()
        self.ok(self.url, "blob", "put", "--binary", "db", "docs", "id", "1", "data", f)
        for n in self.instances:
            with self.subTest(instance=n):
                self.assertRegex(self.log_since(n, sizes), r"call SaveLargeBlobFieldAddChunk .*: ok")
        self.assertEqual(self.value(1), data)

    def test_2_a_job_started_on_one_instance_is_polled_and_cancelled_on_the_others(self):
        one, two, three = (self.instances[n] for n in (1, 2, 3))
        job = int(self.ok(one, "job", "start", "bespoke", "SqlScript", "", "db", "",
                          "UPDATE docs SET data = 'job' WHERE id = 2; SELECT pg_sleep(60)"))
        wait_until(lambda: self.job_status(two, job) == (1, "Running the script"), 30,
                   "the job to run")
        cancelled_at = time.monotonic()
        self.ok(three, "job", "cancel", "bespoke", str(job))
        status = wait_until(lambda: (lambda s: s if s[0] != 1 else None)(self.job_status(two, job)),
                            10, "the job to end")
        print("\ncancel through another instance: ended %.0f ms after the cancel call began" %
              ((time.monotonic() - cancelled_at) * 1000), file=sys.stderr)
        self.assertEqual(status, (4, "Cancelled; its changes were rolled back"))
        self.assertEqual(self.value(2), b"two")
        busy = ("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
                "AND pid <> pg_backend_pid()")
        wait_until(lambda: self.ok(three, "value", "db", busy).strip() == "0", 10,
                   "the statement to leave PostgreSQL")

    def test_3_an_instance_killed_mid_load_loses_no_completed_call(self):
        self.ok(self.url, "exec", "db", "CREATE TABLE killed (id INTEGER PRIMARY KEY)")
        victim = 2
        # Long jobs on every instance's workers (two each): the victim's are its own.
        sizes = self.log_sizes()
        jobs = [int(self.ok(self.url, "job", "start", "bespoke", "SqlScript", "", "db", "",
                            "SELECT pg_sleep(120)")) for _ in range(6)]

        def owners():
            found = {}
            for n in self.instances:
                for m in re.finditer(r"job (\d+) started on this instance",
                                     self.log_since(n, sizes)):
                    found[int(m.group(1))] = n
            return found if len(found) == len(jobs) else None
        owner = wait_until(owners, 30, "every job to start")
        victims_jobs = [j for j in jobs if owner[j] == victim]
        self.assertTrue(victims_jobs)

        # An upload under way when the victim dies: it ends whole or leaves the old value.
        big = self.path("big.bin")
        with open(big, "wb") as out:
            out.write(pattern(40 * MIB, 9))
        upload = subprocess.Popen([KDX, "-q", "--url", self.url, "--key-file", self.key, "blob",
                                   "put", "--binary", "db", "docs", "id", "2", "data", big],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        load = Load(self, "killed")
        wait_until(lambda: load.done() >= 20, 60, "the load to get going")
        wait_until(lambda: "call SaveLargeBlobFieldAddChunk" in self.log_since(victim, sizes), 60,
                   "the upload to reach the victim")
        # A call surely in flight on the victim: a slow statement sent to it directly.
        slow = subprocess.Popen([KDX, "-q", "--url", self.instances[victim], "--key-file",
                                 self.key, "value", "db", "SELECT 1 FROM pg_sleep(30)"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        sleeping = ("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' "
                    "AND pid <> pg_backend_pid()")
        wait_until(lambda: self.ok(self.url, "value", "db", sleeping).strip() == "1", 30,
                   "the slow call to run")
        balancer_log = os.path.getsize(self.path("haproxy.log"))
        os.kill(self.pid(victim), signal.SIGKILL)
        killed_at = load.done()
        wait_until(lambda: load.done() >= killed_at + 40, 120, "the load to go on")
        results = load.stop()
        upload_err = upload.communicate(timeout=120)[1].decode()

        slow_err = slow.communicate(timeout=60)[1].decode()
        self.assertEqual(slow.returncode, EXIT_TRANSPORT, slow_err)

        failed = {row: r for row, r in results.items() if r[0] != 0}
        # The calls the balancer had in flight on the victim, as its log shows them: an
        # answer of 5xx from server s<victim>.
        with open(self.path("haproxy.log"), errors="replace") as f:
            f.seek(balancer_log)
            lost = [l for l in f if re.search(r" kdx/s%d \S+ 5\d\d " % victim, l)]
        print("\nkill: %d calls, %d failed, %d cut at the balancer, upload exit %d, "
              "victim's jobs %s" % (len(results), len(failed), len(lost), upload.returncode,
                                    victims_jobs), file=sys.stderr)
        # Exactly the calls the victim had in flight fail, each with a transport error.
        self.assertEqual(len(failed) + (upload.returncode != 0), len(lost))
        # A load call is a kdx process of its own: when the cut call was its first (the
        # connection check), kdx reports a failed first contact (exit 3) with the balancer's
        # 502 as its cause; a later call fails as a transport error (exit 4).
        for row, (rc, err) in failed.items():
            self.assertIn(rc, (EXIT_CONNECT, EXIT_TRANSPORT), err)
            if rc == EXIT_CONNECT:
                self.assertIn("HTTP 502", err)
        stored = self.rows("killed")
        self.assertEqual({r for r, (rc, _) in results.items() if rc == 0} - stored, set())
        if upload.returncode == 0:
            self.assertEqual(self.value(2), pattern(40 * MIB, 9))
        else:
            self.assertEqual(upload.returncode, EXIT_TRANSPORT, upload_err)
            self.assertEqual(self.value(2), b"two")

        # The victim's jobs fail once its heartbeat is older than the owner timeout; the
        # others run on.
        for j in victims_jobs:
            status = wait_until(lambda: (lambda s: s if s[0] != 1 else None)(
                self.job_status(self.url, j)), OWNER_TIMEOUT_MS / 1000 + 10, "job %d to fail" % j)
            self.assertEqual(status[0], 3)
            self.assertIn("stopped (no heartbeat for %d ms)" % OWNER_TIMEOUT_MS, status[1])
        for j in set(jobs) - set(victims_jobs):
            self.assertEqual(self.job_status(self.url, j)[0], 1)
            self.ok(self.url, "job", "cancel", "bespoke", str(j))
        subprocess.run(["bash", CLUSTER, "up", self.dir, str(victim)], check=True, timeout=120)

    def test_4_a_rolling_restart_under_load_loses_no_completed_call(self):
        self.ok(self.url, "exec", "db", "CREATE TABLE rolled (id INTEGER PRIMARY KEY)")
        load = Load(self, "rolled", per_thread=1000)
        wait_until(lambda: load.done() >= 20, 60, "the load to get going")
        restarted = {}
        for n in sorted(self.instances):
            before = self.pid(n)
            subprocess.run(["bash", CLUSTER, "restart", self.dir, str(n)], check=True,
                           timeout=180)
            restarted[n] = self.pid(n) != before
        at_end = load.done()
        wait_until(lambda: load.done() >= at_end + 20, 60, "calls after the restart")
        results = load.stop()
        self.assertEqual(restarted, {n: True for n in self.instances})
        failed = {row: r for row, r in results.items() if r[0] != 0}
        print("\nrolling restart: %d calls, %d failed" % (len(results), len(failed)),
              file=sys.stderr)
        self.assertEqual(failed, {})
        self.assertEqual(set(results) - self.rows("rolled"), set())

    def balancer_state(self, n):
        """UP, DOWN, MAINT... of instance n in HAProxy's view (its admin socket)."""
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.path("haproxy.sock"))
        s.sendall(b"show stat\n")
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        for line in out.decode().splitlines():
            f = line.split(",")
            if len(f) > 17 and f[0] == "kdx" and f[1] == "s%d" % n:
                return f[17]
        return None

    def test_5_a_transaction_stays_on_its_instance_and_is_lost_with_it(self):
        self.ok(self.url, "exec", "db", "CREATE TABLE held (id INTEGER PRIMARY KEY)")
        sizes = self.log_sizes()
        shell = subprocess.Popen([KDX, "-q", "--url", self.url, "--key-file", self.key, "shell",
                                  "db"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, bufsize=1)
        try:
            def say(line, answer):
                shell.stdin.write(line + "\n")
                shell.stdin.flush()
                self.assertEqual(shell.stdout.readline(), answer)
            say("begin;", "ok\n")
            for i in range(6):
                say("insert into held values (%d);" % i, "ok (1 row changed)\n")
            # Meanwhile calls outside the transaction are balanced as before.
            for _ in range(6):
                self.ok(self.url, "value", "db", "select 1")
            calls = {n: self.log_since(n, sizes) for n in self.instances}
            holders = [n for n in self.instances if "call BeginTransaction" in calls[n]]
            self.assertEqual(len(holders), 1)
            holder = holders[0]
            # Every call of the transaction reached the instance that holds it.
            self.assertEqual({n: len(re.findall(r"call TxExecuteSQL ", calls[n]))
                              for n in self.instances},
                             {n: 6 if n == holder else 0 for n in self.instances})
            self.assertGreater(len([n for n in self.instances
                                    if re.search(r"call (CheckConnection|GetValueFromSQL) ",
                                                 calls[n])]), 1)
            self.assertEqual(self.rows("held"), set())  # nothing visible before commit

            os.kill(self.pid(holder), signal.SIGKILL)
            wait_until(lambda: self.balancer_state(holder) == "DOWN", 30,
                       "HAProxy to see instance %d down" % holder)
            shell.stdin.write("insert into held values (99);\ncommit;\n")
            out, err = shell.communicate(timeout=120)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
        print("\ntransaction on instance %d, which was killed: %s" % (holder, err.strip()),
              file=sys.stderr)
        # The client is told, and nothing of the transaction was committed.
        self.assertIn("Transaction lost: this service instance holds no transaction of that id",
                      err)
        self.assertIn("There is no transaction open", err)
        self.assertEqual(out, "")
        self.assertEqual(shell.returncode, 3)
        self.assertEqual(self.rows("held"), set())
        subprocess.run(["bash", CLUSTER, "up", self.dir, str(holder)], check=True, timeout=120)


if __name__ == "__main__":
    kdx_service.main(("--kdx", "--service", "--logs"))
