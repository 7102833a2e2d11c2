#!/usr/bin/env python3
"""Transactions held across calls (KDXTransactions) against a kdx-dataservice process on
127.0.0.1, on its SQLite demo data name: what a held transaction may keep from others.

    txhold_test.py --service PATH [unittest arguments]

KDX_WIRE (environment) names the kdx-wire program that seals the requests and opens the
answers. Every client talks to the service from a loopback address of its own; every wait
is for an answer or a log line and bounded in time; each test starts its own service.
"""
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kdx_service  # noqa: E402
from load_test import (connect_from, opened_answer, post, read_head, report,  # noqa: E402
                       sealed_request)

SERVICE = None

TX = "KDXTransactions"
DS = "KDXDataservice"
RETRY = "roll the transaction back and retry it)"


class Client:
    """One client's calls, each on a connection of its own from `address` (a connection
    kept between calls would meet the header time-out while its client waits); each answer
    is the JSON form kdx-wire opens it to. `took` is how long the last call's exchange took
    (from its connection to its answer, without the sealing and opening)."""

    def __init__(self, service, address):
        self.service = service
        self.address = address
        self.took = None

    def call(self, interface, method, values, seconds=30):
        body = sealed_request(self.service.key_file, method, values, interface=interface)
        start = time.monotonic()
        sock = connect_from(self.address, self.service.port)
        try:
            sock.sendall(post(b"Content-Type: application/octet-stream\r\n"
                              b"KDX-Features: sql-state\r\nConnection: close\r\n"
                              b"Content-Length: %d\r\n" % len(body), body))
            status, headers, answer = read_head(sock, seconds)
            length = int(headers["content-length"])
            while len(answer) < length:
                chunk = sock.recv(length - len(answer))
                if not chunk:
                    raise AssertionError("the answer of %s ended early" % method)
                answer += chunk
        finally:
            sock.close()
        self.took = time.monotonic() - start
        if status != 200:
            raise AssertionError("%s was answered %d" % (method, status))
        return opened_answer(self.service.key_file, answer)

    def begin(self):
        answer = self.call(TX, "BeginTransaction", [("vDataname", "String", "demo")])
        if answer["kind"] != "response":
            raise AssertionError("BeginTransaction failed: %r" % answer)
        return answer["values"][0]["value"]

    def tx_sql(self, tx, sql):
        """TxExecuteSQL; answers (None, None) or the failure's (class, message, sql_state)."""
        return failure(self.call(TX, "TxExecuteSQL", [("vTransactionID", "String", tx),
                                                     ("vSQL", "String", sql)]))

    def end(self, tx, method="CommitTransaction"):
        return failure(self.call(TX, method, [("vTransactionID", "String", tx)]))

    def exec_sql(self, sql):
        return failure(self.call(DS, "ExecuteSQL", [("vDataname", "String", "demo"),
                                                   ("vSQL", "String", sql)]))

    def value(self, sql):
        answer = self.call(DS, "GetValueFromSQL", [("vDataname", "String", "demo"),
                                                   ("vSQL", "String", sql)])
        if answer["kind"] != "response":
            raise AssertionError("GetValueFromSQL failed: %r" % answer)
        return answer["values"][0]["value"]["value"]


def failure(answer):
    if answer["kind"] == "response":
        return None
    return (answer["class"], answer["message"], answer.get("sql_state"))


class TxHoldTest(unittest.TestCase):
    """A service of its own per test, with `LIMITS`; its clients come from 127.0.0.2 on."""
    LIMITS = {"workers": 4, "transaction_lock_timeout_ms": 500}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.service = kdx_service.Service(SERVICE, self.tmp.name, self.LIMITS, log_level="info")
        self.clients = []
        setup = self.client(1)
        self.assertIsNone(setup.exec_sql("CREATE TABLE kdx_txhold (id integer primary key, "
                                         "who text)"))

    def tearDown(self):
        try:
            self.assertEqual(self.service.stop(), 0, "\n".join(self.service.lines[-20:]))
        finally:
            self.tmp.cleanup()

    def client(self, n):
        """A client from 127.0.0.(1 + n)."""
        c = Client(self.service, "127.0.0.%d" % (1 + n))
        self.clients.append(c)
        return c

    def rows(self):
        return int(self.clients[0].value("SELECT count(*) FROM kdx_txhold"))


class LifetimeTest(TxHoldTest):
    # Short limits, with room between two calls for a slow (sanitized) kdx-wire.
    LIFETIME_S = 8
    LIMITS = dict(TxHoldTest.LIMITS, transaction_idle_timeout_s=5,
                  transaction_max_lifetime_s=LIFETIME_S)

    def test_cheap_statements_do_not_keep_a_transaction_past_its_lifetime(self):
        # Each client keeps its transaction busy with a statement that returns at once, far
        # more often than the idle limit: the lifetime still ends it. The first one writes
        # (SQLite has one writer), holding the write lock meanwhile.
        count = 4
        pace_s = 0.2
        mark = self.service.mark()
        outcomes = [None] * count
        errors = []
        clients = [self.client(10 + i) for i in range(count)]

        def hold(i):
            try:
                c = clients[i]
                tx = c.begin()
                begun = time.monotonic()
                failed = c.tx_sql(tx, "INSERT INTO kdx_txhold (who) VALUES ('h')" if i == 0
                                  else "SELECT count(*) FROM kdx_txhold")
                if failed:
                    raise AssertionError("the first statement failed: %r" % (failed,))
                calls = 0
                while time.monotonic() < begun + self.LIFETIME_S + 10:
                    failed = c.tx_sql(tx, "SELECT 1")
                    calls += 1
                    if failed:
                        outcomes[i] = (time.monotonic() - begun, calls, failed)
                        return
                    time.sleep(pace_s)  # the pace of the cheap statements, not a wait
            except Exception as e:  # noqa: BLE001 (reported by the test's thread)
                errors.append("client %d: %r" % (i, e))

        threads = [threading.Thread(target=hold, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=self.LIFETIME_S + 30)
        lost_text = ("Transaction lost: it was open longer than the lifetime of %d s "
                     "(transaction_max_lifetime_s) and was rolled back; nothing of it was "
                     "committed" % self.LIFETIME_S)
        self.assertEqual(errors, [])
        for i, outcome in enumerate(outcomes):
            self.assertIsNotNone(outcome, "transaction %d outlived its lifetime" % i)
            held_s, calls, failed = outcome
            self.assertEqual(failed[:2], ("EKDXTransactionLost", lost_text))
            # Ended at its lifetime (the client's clock starts after the service's), and
            # not much later: the next statements after it.
            self.assertGreaterEqual(held_s, self.LIFETIME_S - 0.5)
            self.assertLess(held_s, self.LIFETIME_S + 5)
        for _ in range(count):
            self.service.wait_log(r"was rolled back \(lifetime limit\)", start=mark)
        self.assertEqual(self.rows(), 0)
        # Their connections are back: a write from another client goes through.
        self.assertIsNone(self.client(2).exec_sql("INSERT INTO kdx_txhold (who) VALUES ('w')"))
        report("txhold.lifetime", {"lifetime_s": self.LIFETIME_S, "pace_s": pace_s,
                                   "held_s": [round(o[0], 2) for o in outcomes],
                                   "calls": [o[1] for o in outcomes]})


class ConflictTest(TxHoldTest):
    def test_reading_transactions_keep_no_writer_waiting(self):
        # Open transactions that have read hold a snapshot, not the write lock: writers and
        # readers outside them, and another transaction's write, are answered at once.
        readers = []
        for i in range(4):
            c = self.client(10 + i)
            tx = c.begin()
            self.assertIsNone(c.tx_sql(tx, "SELECT count(*) FROM kdx_txhold"))
            readers.append((c, tx))
        writer = self.client(2)
        other = self.client(3)
        took = []
        for i in range(8):
            self.assertIsNone(writer.exec_sql("INSERT INTO kdx_txhold (who) VALUES ('w%d')" % i))
            took.append(writer.took)
        tx = other.begin()
        took.append(other.took)
        self.assertIsNone(other.tx_sql(tx, "INSERT INTO kdx_txhold (who) VALUES ('t')"))
        took.append(other.took)
        self.assertIsNone(other.end(tx))
        took.append(other.took)
        self.assertEqual(self.rows(), 9)
        took.append(self.clients[0].took)
        # Liveness: each answered within 2 s (on main a writer waited the 10 s busy time-out
        # of a reader's write lock, and then failed).
        self.assertLess(max(took), 2.0, took)
        for c, tx in readers:
            self.assertIsNone(c.end(tx))
        report("txhold.readers", {"readers": len(readers), "max_call_s": round(max(took), 3)})

    def test_a_write_upgrade_conflict_is_refused_at_once_with_a_retryable_error(self):
        # A transaction that has read and then writes: refused at once when another
        # connection committed a write after its read (40001) or holds the write lock
        # (55P03), with a text that says to retry; retried, it goes through.
        cases = [("committed", "40001"), ("holds the lock", "55P03")]
        figures = {}
        for n, (what, state) in enumerate(cases):
            with self.subTest(what):
                a = self.client(10 + n)
                b = self.client(20 + n)
                tx = a.begin()
                self.assertIsNone(a.tx_sql(tx, "SELECT count(*) FROM kdx_txhold"))
                held = None
                if state == "40001":
                    self.assertIsNone(b.exec_sql("INSERT INTO kdx_txhold (who) VALUES ('b')"))
                else:
                    held = b.begin()
                    self.assertIsNone(b.tx_sql(held, "INSERT INTO kdx_txhold (who) VALUES ('b')"))
                failed = a.tx_sql(tx, "INSERT INTO kdx_txhold (who) VALUES ('a')")
                took = a.took
                self.assertIsNotNone(failed)
                self.assertEqual((failed[0], failed[2]), ("EDatabaseError", state), failed[1])
                self.assertTrue(failed[1].endswith(RETRY), failed[1])
                self.assertLess(took, 2.0)  # liveness: refused, not kept waiting
                self.assertIsNone(a.end(tx, "RollbackTransaction"))
                if held:
                    self.assertIsNone(b.end(held))
                retry = a.begin()
                self.assertIsNone(a.tx_sql(retry, "SELECT count(*) FROM kdx_txhold"))
                self.assertIsNone(a.tx_sql(retry, "INSERT INTO kdx_txhold (who) VALUES ('a')"))
                self.assertIsNone(a.end(retry))
                figures[state] = round(took, 3)
        self.assertEqual(self.rows(), 4)
        report("txhold.upgrade", {"refused_in_s": figures})


if __name__ == "__main__":
    kdx_service.main(("--service",))
