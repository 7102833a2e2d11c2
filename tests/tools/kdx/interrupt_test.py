#!/usr/bin/env python3
"""Interrupted transfers and abandoned calls, end to end: kdx and kdx-dataservice as
processes, stopped with signals mid-way, on SQLite or PostgreSQL.

    interrupt_test.py --kdx PATH --service PATH --backend sqlite|pg [unittest arguments]

With --backend pg the database is KDX_TEST_PG_URI; without it the tests are skipped.
Every wait below is for an observed state (a log line, a file, a process's end, a row
count) and bounded in time.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import kdx_service  # noqa: E402
from kdx_service import wait_until  # noqa: E402

KDX = None
SERVICE = None
BACKEND = "sqlite"

EXIT_TRANSPORT, EXIT_SERVER = 4, 5
IDLE_MS = 1500        # an upload silent this long is discarded
LIMIT_MS = 4000       # the statement limit
MIB = 1048576


def pattern(size, seed):
    block = bytes((i * 131 + seed) % 256 for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


def start_service(folder, uri, port=0):
    limits = {"workers": 1, "upload_idle_ms": IDLE_MS, "statement_timeout_ms": LIMIT_MS}
    return kdx_service.Service(SERVICE, folder, limits, data=["db=" + uri], log_level="info",
                               port=port)


class InterruptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if BACKEND == "pg":
            cls.uri = os.environ.get("KDX_TEST_PG_URI", "")
            if not cls.uri:
                raise unittest.SkipTest("KDX_TEST_PG_URI is not set")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        if BACKEND == "sqlite":
            cls.uri = "sqlite:" + os.path.join(cls.dir, "it.db")
        cls.service = start_service(cls.dir, cls.uri)
        cls.table = "kdx_it_docs_%d" % os.getpid()
        blob = "BYTEA" if BACKEND == "pg" else "BLOB"
        cls.run_kdx(cls, "exec", "db", "DROP TABLE IF EXISTS " + cls.table)
        cls.run_kdx(cls, "exec", "db", "CREATE TABLE %s (id INTEGER PRIMARY KEY, data %s)"
                    % (cls.table, blob))
        cls.run_kdx(cls, "exec", "db", "INSERT INTO %s (id) VALUES (1), (2), (3)" % cls.table)
        cls.big = os.path.join(cls.dir, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(pattern(40 * MIB + 123, 7))

    @classmethod
    def tearDownClass(cls):
        try:
            cls.run_kdx(cls, "exec", "db", "DROP TABLE IF EXISTS " + cls.table)
        finally:
            cls.service.stop()
            cls.tmp.cleanup()

    def run_kdx(self, *args, timeout_ms=None):
        argv = [KDX, "--url", self.service.url, "--key-file", self.service.key_file]
        if timeout_ms:
            argv += ["--timeout-ms", str(timeout_ms)]
        p = subprocess.run(argv + list(args), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def start_kdx(self, *args):
        argv = [KDX, "--url", self.service.url, "--key-file", self.service.key_file, "-q"]
        return subprocess.Popen(argv + list(args), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def ok(self, *args):
        rc, out, err = self.run_kdx(*args)
        self.assertEqual((rc, err), (0, ""), out)
        return out

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, row, data):
        f = self.path("put-%d.bin" % row)
        with open(f, "wb") as out:
            out.write(data)
        self.ok("blob", "put", "--binary", "db", self.table, "id", str(row), "data", f)

    def settled_mark(self):
        """A mark after every line the service has written so far. The log is read by a thread
        of its own and may lag the calls: a call is made and its own line waited for, which
        the service writes after every earlier one."""
        start = self.service.mark()
        self.ok("dbs")
        self.service.wait_log(r"call GetAvailableDatabases ", start=start)
        return self.service.mark()

    def get(self, row):
        f = self.path("get-%d.bin" % row)
        self.ok("blob", "get", "--binary", "db", self.table, "id", str(row), "data", f)
        with open(f, "rb") as data:
            return data.read()

    # ---- uploads ---------------------------------------------------------------------

    def test_an_interrupted_upload_keeps_the_old_value(self):
        old = pattern(50000, 1)
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.put(1, old)
                mark = self.settled_mark()  # the put's own upload lines come before it
                kdx = self.start_kdx("blob", "put", "--binary", "db", self.table, "id", "1",
                                     "data", self.big)
                started = self.service.wait_log(r"upload (\d+) started", start=mark)
                upload = started.group(1)
                kdx.send_signal(sig)
                kdx.wait(timeout=60)
                self.assertEqual(kdx.returncode, -sig)
                abandoned = self.service.wait_log(r"upload %s abandoned after (\d+) bytes" % upload,
                                                  start=mark)
                self.assertLess(int(abandoned.group(1)), os.path.getsize(self.big))
                self.assertNotIn("upload %s stored" % upload,
                                 "\n".join(self.service.lines[mark:]))
                self.assertEqual(self.get(1), old)

    def test_a_file_ending_on_a_full_chunk_round_trips(self):
        for size in (7999, 7999 + MIB):
            with self.subTest(size=size):
                data = pattern(size, size % 251)
                self.put(2, b"x")
                self.put(2, data)  # stored at once by the ending chunk, no idle wait
                self.assertEqual(self.get(2), data)

    def test_a_service_killed_mid_upload_keeps_the_old_value(self):
        old = pattern(20000, 3)
        self.put(3, old)
        mark = self.settled_mark()
        kdx = self.start_kdx("blob", "put", "--binary", "db", self.table, "id", "3", "data",
                             self.big)
        self.service.wait_log(r"upload \d+ started", start=mark)
        port = self.service.port
        self.service.stop(signal.SIGKILL)
        kdx.wait(timeout=60)
        self.assertEqual(kdx.returncode, EXIT_TRANSPORT)
        staging = os.path.join(self.dir, "kdx-staging")
        self.assertTrue(os.listdir(staging))  # the killed upload's staging file
        type(self).service = start_service(self.dir, self.uri, port)
        self.service.wait_log(r"removed 1 staging file")
        self.assertEqual(os.listdir(staging), [])
        self.assertEqual(self.get(3), old)

    # ---- downloads -------------------------------------------------------------------

    def test_a_failed_download_keeps_the_file_it_was_to_replace(self):
        precious = self.path("precious.bin")
        with open(precious, "wb") as f:
            f.write(b"precious bytes")
        rc, out, err = self.run_kdx("blob", "get", "--binary", "db", self.table, "id", "999",
                                    "data", precious)
        self.assertEqual(rc, EXIT_SERVER, err)
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"precious bytes")

        # SIGINT while the pieces arrive: the temporary file grows, the target stays.
        self.put(1, pattern(24 * MIB, 9))
        kdx = self.start_kdx("blob", "get", "--binary", "db", self.table, "id", "1", "data",
                             precious)

        def partial():
            for name in os.listdir(self.dir):
                if name.startswith(".precious.bin.kdx-") and \
                        os.path.getsize(os.path.join(self.dir, name)) > 0:
                    return name
            return None
        wait_until(partial, 60, "the download's temporary file to fill")
        kdx.send_signal(signal.SIGINT)
        kdx.wait(timeout=60)
        self.assertEqual(kdx.returncode, -signal.SIGINT)
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"precious bytes")

    # ---- abandoned calls ---------------------------------------------------------------

    def long_statement(self):
        if BACKEND == "pg":
            return "SELECT pg_sleep(30)"
        return ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                "SELECT count(*) FROM c")

    def service_cpu_ticks(self):
        with open("/proc/%d/stat" % self.service.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def test_an_abandoned_statement_stops_on_the_service(self):
        rc, out, err = self.run_kdx("query", "db", self.long_statement(), timeout_ms=500)
        self.assertEqual(rc, EXIT_TRANSPORT, err)
        # The only worker is free again: the next call is answered.
        self.assertEqual(self.ok("dbs"), "db\n")
        if BACKEND == "pg":
            sql = ("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' "
                   "AND pid <> pg_backend_pid()")
            wait_until(lambda: self.ok("value", "db", sql).strip() == "0", 2,
                       "the statement to leave pg_stat_activity")
        else:
            # The service's CPU time stops rising once the statement is interrupted: the
            # samples taken while waiting show at most 3 ticks over the last 0.3 s.
            samples = []

            def settled():
                now = time.monotonic()
                samples.append((now, self.service_cpu_ticks()))
                older = [ticks for t, ticks in samples if now - t >= 0.3]
                return bool(older) and samples[-1][1] - older[-1] <= 3
            wait_until(settled, 2, "the service's CPU time to stop rising")

    def test_the_statement_limit_stops_a_long_statement(self):
        rc, out, err = self.run_kdx("query", "db", self.long_statement(), timeout_ms=60000)
        self.assertEqual(rc, EXIT_SERVER, err)
        self.assertIn("The statement ran longer than the statement limit of %d ms" % LIMIT_MS,
                      err)


if __name__ == "__main__":
    kdx_service.main(("--kdx", "--service", "--backend"))
