#!/usr/bin/env python3
"""Waits that never hold a worker for long, and bulkheads per data name: a kdx-dataservice
on 127.0.0.1 with a PostgreSQL data name "pg" (KDX_TEST_PG_URI; those cases skip without
it), a SQLite data name "lite" whose write lock is taken, and a SQLite data name "probe"
that a probe calls all along.

    waits_test.py --load PATH --service PATH [unittest arguments]

Each case holds something a call would wait for (a PostgreSQL table lock, every pooled
connection of "pg", SQLite's write lock) and sends callers that wait or give up. The
probe's calls on "probe" are each answered within 1 s; every waiter ends within its
bound (the lock or pool time-out) with the busy error (SQLSTATE 55P03, "try again") or
the pool's EKDXLimitError naming the data name. Requests are sealed and answers opened
by kdx-wire (KDX_WIRE); the holders and callers come from other loopback addresses
(127.0.0.2, ...) than the probe. Every wait is for an observed state, bounded in time.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import kdx_service  # noqa: E402
from load_test import (connect_from, opened_answer, post, read_to_end, report,  # noqa: E402
                       sealed_request)

LOAD = None
SERVICE = None

PG_URI = os.environ.get("KDX_TEST_PG_URI", "")
LOCK_TIMEOUT_MS = 2000
POOL_WAIT_TIMEOUT_MS = 2000
WORKERS = 8
# What the service's settings promise, plus room for a loaded machine: every waiter's
# answer comes within this of its request.
WAIT_BOUND_S = (LOCK_TIMEOUT_MS + POOL_WAIT_TIMEOUT_MS) / 1000 + 3


class WaitsTest(unittest.TestCase):
    POOL_SIZE = 4
    PROBE_CALLS = 20

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        data = ["lite=sqlite:" + os.path.join(self.tmp.name, "lite.db"),
                "probe=sqlite:" + os.path.join(self.tmp.name, "probe.db")]
        if PG_URI:
            data.append("pg=" + PG_URI)
        self.service = kdx_service.Service(
            SERVICE, self.tmp.name,
            {"workers": WORKERS, "pool_size": self.POOL_SIZE, "lock_timeout_ms": LOCK_TIMEOUT_MS,
             "pool_wait_timeout_ms": POOL_WAIT_TIMEOUT_MS, "max_connections_per_ip": 512},
            data=data)
        self.sealed = {}
        self.held = []  # sockets of calls left running on purpose, closed at the end
        self.table = "kdx_waits_%d" % os.getpid()
        self.pg_table = False

    def tearDown(self):
        for s in self.held:
            s.close()
        try:
            if self.pg_table:
                self.ok(self.execute("pg", "DROP TABLE IF EXISTS %s" % self.table))
        finally:
            self.stop_service()

    def stop_service(self):
        try:
            self.assertEqual(self.service.stop(), 0, "\n".join(self.service.lines[-20:]))
        finally:
            self.tmp.cleanup()

    # ---- calls --------------------------------------------------------------------------

    def body(self, method, *values, interface="KDXDataservice"):
        key = (interface, method, values)
        if key not in self.sealed:
            self.sealed[key] = sealed_request(self.service.key_file, method, list(values),
                                              interface=interface)
        return self.sealed[key]

    def send(self, body, source):
        """Sends a request from `source` on a connection of its own; answers the socket."""
        s = connect_from(source, self.service.port)
        s.sendall(post(b"KDX-Features: sql-state\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: %d\r\nConnection: close\r\n" % len(body), body))
        return s

    def answer(self, s, seconds=60):
        """The opened answer of a request sent on `s` (a dict: kind, values or class,
        message, sql_state), and the seconds it took to come."""
        start = time.monotonic()
        data = read_to_end(s, seconds)
        s.close()
        head, _, envelope = data.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
        self.assertIsNotNone(m, data[:200])
        if int(m.group(1)) != 200:
            return {"kind": "http", "status": int(m.group(1)), "message": envelope.decode()}, \
                time.monotonic() - start
        return opened_answer(self.service.key_file, envelope), time.monotonic() - start

    def call(self, body, source="127.0.0.2", seconds=60):
        return self.answer(self.send(body, source), seconds)

    def ok(self, body, source="127.0.0.2"):
        a, _ = self.call(body, source)
        self.assertEqual(a["kind"], "response", a)
        return a["values"][0]["value"] if a["values"] else None

    def execute(self, data, sql):
        return self.body("ExecuteSQL", ("vDataname", "String", data), ("vSQL", "String", sql))

    def integer(self, data, sql):
        return self.body("GetIntegerFromSQL", ("vDataname", "String", data),
                         ("vSQL", "String", sql))

    def begin(self, data, source):
        return self.ok(self.body("BeginTransaction", ("vDataname", "String", data),
                                 interface="KDXTransactions"), source)

    def tx_execute(self, tx, sql, source):
        return self.ok(self.body("TxExecuteSQL", ("vTransactionID", "String", tx),
                                 ("vSQL", "String", sql), interface="KDXTransactions"), source)

    def rollback(self, tx, source):
        self.ok(self.body("RollbackTransaction", ("vTransactionID", "String", tx),
                          interface="KDXTransactions"), source)

    # ---- the probe and the waiters --------------------------------------------------------

    def start_probe(self):
        """The probe from 127.0.0.1: GetTableNames on "probe" every 100 ms on fresh
        connections (kdx_load), running beside what the case does."""
        return subprocess.Popen([LOAD, "--url", self.service.url, "--key-file",
                                 self.service.key_file, "--op", "tables", "--data", "probe",
                                 "--calls", str(self.PROBE_CALLS), "--pause-ms", "100",
                                 "--timeout-ms", "5000"], stdout=subprocess.PIPE, text=True)

    def finish_probe(self, probe):
        out, _ = probe.communicate(timeout=120)
        self.assertEqual(probe.returncode, 0)
        return json.loads(out)

    def probe(self):
        return self.finish_probe(self.start_probe())

    def assert_probe_answered(self, result):
        self.assertEqual((result["ok"], result["errors"]), (self.PROBE_CALLS, {}), result)
        self.assertLess(result["max_ms"], 1000, result)

    def waiters(self, body, count, source="127.0.0.3", give_up_s=None):
        """Sends `body` `count` times at once from `source`; with `give_up_s` each caller
        closes its connection after that long. Answers a thread to join and the list its
        callers fill with (answer, seconds); a caller that gave up adds none."""
        outcomes = []
        lock = threading.Lock()

        def one():
            s = self.send(body, source)
            if give_up_s is not None:
                time.sleep(give_up_s)  # the client's own patience, not a wait on the service
                s.close()
                return
            a = self.answer(s)
            with lock:
                outcomes.append(a)

        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()

        class Joiner:
            @staticmethod
            def join():
                for t in threads:
                    t.join(timeout=120)
        return Joiner, outcomes

    def assert_bounded_busy(self, outcomes, count, lock_text, data):
        """Every waiter was answered within the bound with the busy error or the pool's
        limit error; answers the counts of each kind, for the figures."""
        self.assertEqual(len(outcomes), count)
        kinds = {}
        for a, seconds in outcomes:
            self.assertEqual(a["kind"], "exception", a)
            self.assertLess(seconds, WAIT_BOUND_S, a)
            if a["class"] == "EKDXLimitError":
                self.assertIn('data name "%s"' % data, a["message"])
                self.assertIn("pool_wait_timeout_ms", a["message"])
                kind = "pool time-out"
            else:
                self.assertEqual((a["class"], a.get("sql_state")), ("EDatabaseError", "55P03"), a)
                self.assertIn("try again", a["message"])
                kind = ("lock time-out" if a["message"] == lock_text else
                        "refused: waiters" if "max_waiting_calls" in a["message"] else
                        "refused: calls" if "max_calls" in a["message"] else a["message"])
            kinds[kind] = kinds.get(kind, 0) + 1
        return kinds

    def lock_text(self):
        return ("The statement waited longer than the lock time-out of %d ms (lock_timeout_ms) "
                "for a lock that another transaction holds; try again" % LOCK_TIMEOUT_MS)

    def require_pg(self):
        if not PG_URI:
            self.skipTest("KDX_TEST_PG_URI is not set")
        self.ok(self.execute("pg", "DROP TABLE IF EXISTS %s" % self.table))
        self.ok(self.execute("pg", "CREATE TABLE %s (x INTEGER)" % self.table))
        self.pg_table = True

    # ---- cases ----------------------------------------------------------------------------

    def test_a_postgres_lock_held_by_an_idle_transaction_holds_no_worker_for_long(self):
        self.require_pg()
        tx = self.begin("pg", "127.0.0.2")
        self.tx_execute(tx, "LOCK TABLE %s IN ACCESS EXCLUSIVE MODE" % self.table, "127.0.0.2")
        readers = 10
        start = time.monotonic()
        joiner, outcomes = self.waiters(self.integer("pg", "SELECT count(*) FROM %s"
                                                     % self.table), readers)
        gave_up_joiner, _ = self.waiters(self.integer("pg", "SELECT count(*) FROM %s"
                                                      % self.table), 4, "127.0.0.4", give_up_s=0.5)
        probe = self.probe()
        joiner.join()
        gave_up_joiner.join()
        last = time.monotonic() - start
        kinds = self.assert_bounded_busy(outcomes, readers, self.lock_text(), "pg")
        self.assertIn("lock time-out", kinds)
        report("pg lock", {"readers": readers, "outcomes": kinds, "probe_ok": probe["ok"],
                           "probe_max_ms": probe["max_ms"], "last_answer_s": round(last, 2)})
        self.assert_probe_answered(probe)
        # The lock's holder is unharmed and the data name serves again once it ends.
        self.rollback(tx, "127.0.0.2")
        self.assertEqual(self.ok(self.integer("pg", "SELECT count(*) FROM %s" % self.table)), 0)

    def test_a_full_postgres_pool_makes_callers_wait_a_bounded_time_or_be_refused(self):
        self.require_pg()
        # Transactions from three addresses take every connection but one (one address
        # alone may take only half of them), a long statement the last one.
        txs = [(self.begin("pg", a), a) for a in ("127.0.0.2", "127.0.0.5", "127.0.0.6")]
        sleeper = self.send(self.execute("pg", "SELECT pg_sleep(60)"), "127.0.0.7")
        self.held.append(sleeper)
        probe = self.start_probe()
        callers = 10
        start = time.monotonic()
        joiner, outcomes = self.waiters(self.integer("pg", "SELECT 1"), callers)
        joiner.join()
        last = time.monotonic() - start
        # Callers that give up while they wait: their waits end with them, so that a later
        # caller finds a place to wait again (not the refusal of a full queue).
        gave_up_joiner, _ = self.waiters(self.integer("pg", "SELECT 1"), 6, "127.0.0.4",
                                         give_up_s=0.5)
        gave_up_joiner.join()
        later = None
        for _ in range(5):
            later, _ = self.call(self.integer("pg", "SELECT 1"), "127.0.0.3")
            if later.get("class") == "EKDXLimitError":
                break
        probe = self.finish_probe(probe)
        kinds = self.assert_bounded_busy(outcomes, callers, self.lock_text(), "pg")
        self.assertIn("pool time-out", kinds)
        self.assertEqual(later.get("class"), "EKDXLimitError", later)
        report("pg pool", {"callers": callers, "outcomes": kinds, "probe_ok": probe["ok"],
                           "probe_max_ms": probe["max_ms"], "last_answer_s": round(last, 2)})
        self.assert_probe_answered(probe)
        sleeper.close()  # the client goes away: its statement is cancelled
        for tx, a in txs:
            self.rollback(tx, a)
        self.assertEqual(self.ok(self.integer("pg", "SELECT 1")), 1)

    def test_one_address_cannot_take_every_transaction_slot_of_a_data_name(self):
        # Four connections: transactions take at most three, one address at most one.
        first = self.begin("lite", "127.0.0.2")
        a, _ = self.call(self.body("BeginTransaction", ("vDataname", "String", "lite"),
                                   interface="KDXTransactions"), "127.0.0.2")
        self.assertEqual(a["class"], "EKDXLimitError", a)
        self.assertIn('the most one address may hold there', a["message"])
        self.assertIn('data name "lite"', a["message"])
        if PG_URI:
            # SQLite's write lock keeps a second transaction of the file out anyway; on
            # PostgreSQL another address begins one beside the first address's.
            pg_first = self.begin("pg", "127.0.0.2")
            pg_other = self.begin("pg", "127.0.0.3")
            self.rollback(pg_other, "127.0.0.3")
            self.rollback(pg_first, "127.0.0.2")
        self.rollback(first, "127.0.0.2")

    def test_sqlite_write_lock_held_by_a_transaction_stalls_neither_reads_nor_other_names(self):
        self.ok(self.execute("lite", "CREATE TABLE t (x INTEGER)"))
        tx = self.begin("lite", "127.0.0.2")  # holds the write lock until it ends
        self.tx_execute(tx, "INSERT INTO t VALUES (1)", "127.0.0.2")
        writers = 8
        start = time.monotonic()
        joiner, outcomes = self.waiters(self.execute("lite", "INSERT INTO t VALUES (2)"), writers)
        # Reads of the same file while the writers wait.
        reads = []
        for _ in range(5):
            a, seconds = self.call(self.integer("lite", "SELECT count(*) FROM t"), "127.0.0.5")
            self.assertEqual(a["kind"], "response", a)
            reads.append(seconds)
        probe = self.probe()
        joiner.join()
        last = time.monotonic() - start
        kinds = self.assert_bounded_busy(outcomes, writers, self.lock_text(), "lite")
        self.assertIn("lock time-out", kinds)
        self.assertIn("refused: waiters", kinds)
        report("sqlite write lock", {"writers": writers, "outcomes": kinds,
                                     "read_max_ms": round(max(reads) * 1000),
                                     "probe_ok": probe["ok"], "probe_max_ms": probe["max_ms"],
                                     "last_answer_s": round(last, 2)})
        self.assertLess(max(reads), 1.0, reads)
        self.assert_probe_answered(probe)
        self.rollback(tx, "127.0.0.2")
        self.ok(self.execute("lite", "INSERT INTO t VALUES (3)"))


if __name__ == "__main__":
    kdx_service.main(("--load", "--service"))
