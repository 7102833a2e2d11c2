#!/usr/bin/env python3
"""What a call makes the service hold beyond its request: whole (not framed) answers far
larger than the in-memory budget, and SQL texts whose bytes the database keeps a copy of.
kdx-dataservice runs on 127.0.0.1 (port 0); clients come from other loopback addresses.

    answers_test.py --load PATH --seal PATH --service PATH [--sanitized yes|no] [unittest arguments]

With --sanitized yes the RSS bounds are not checked (the sanitizer keeps RSS up).
KDX_LOAD_SCALE (0 < scale <= 1) shrinks the answers' size. KDX_WIRE names kdx-wire, which
seals the fetches and opens the answers checked here.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kdx_service  # noqa: E402
import load_test  # noqa: E402
from load_test import MIB, connect_from, attacker_addresses, post, read_head, report  # noqa: E402

LOAD = None
SEAL = None
SERVICE = None
SANITIZED = "no"


def setUpModule():
    # load_test's helpers read their programs from load_test's own globals.
    load_test.LOAD, load_test.SEAL, load_test.SERVICE = LOAD, SEAL, SERVICE
    load_test.SANITIZED = SANITIZED


def read_whole_answer(sock, seconds=120):
    """Reads one answer that is not framed: answers (status, Content-Length, the bytes of
    the body received, its first 8 bytes)."""
    status, headers, rest = read_head(sock, seconds)
    length = int(headers.get("content-length", b"-1"))
    first = rest[:8]
    got = len(rest)
    while got < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        if len(first) < 8:
            first = (first + chunk)[:8]
        got += len(chunk)
    return status, length, got, first, headers.get("content-type", b"")


class BudgetTest(load_test.ServiceTest):
    def peak_growth(self, start_rss, name, figures):
        """Reports `figures` with the service's peak RSS (VmHWM) and its growth over
        `start_rss` (KiB); answers the growth in bytes."""
        peak = self.service.status_kib("VmHWM")
        growth = (peak - start_rss) * 1024
        figures.update({"budget_mib": self.BUDGET // MIB,
                        "rss_start_mib": round(start_rss / 1024, 1),
                        "peak_mib": round(peak / 1024, 1), "growth_mib": round(growth / MIB, 1)})
        report(name, figures)
        return growth

    def send_from_addresses(self, body, clients):
        """Sends `body` at once from `clients` loopback addresses, each on a connection of
        its own; answers (the raw answers, their HTTP statuses (None: no status line))."""
        answers = [None] * clients

        def client(i):
            s = connect_from(attacker_addresses(clients)[i], self.service.port)
            s.settimeout(120)
            s.sendall(post(b"Content-Length: %d\r\nConnection: close\r\n" % len(body), body))
            answers[i] = load_test.read_to_end(s, 120)
            s.close()

        self.run_clients(client, clients, 150)
        statuses = [int(m.group(1)) if m else None for m in
                    (re.match(rb"HTTP/1\.1 (\d{3}) ", a or b"") for a in answers)]
        return answers, statuses

    def assert_within_budget(self, growth, settles=True):
        """The growth is at most the budget + 64 MiB; with `settles`, the RSS falls back
        to where it started (the calls' buffers are large enough to be given back to the
        system; the allocator keeps smaller ones warm, server/allocator.h)."""
        if SANITIZED != "yes":
            self.assertLessEqual(growth, self.BUDGET + 64 * MIB)
        if settles:
            self.peak_and_settled_rss(self.start_rss)


class WholeAnswerTest(BudgetTest):
    """Four fetches from four addresses, each answered whole (no Accept: frames) with far
    more bytes than the budget: the service's peak grows by at most the budget + 64 MiB."""
    BUDGET = 64 * MIB
    ANSWER = max(16 * MIB, int(128 * MIB * load_test.SCALE))
    LIMITS = {"max_inflight_request_bytes": BUDGET, "max_connections_per_ip": 512,
              "workers": 8}

    def test_four_large_whole_answers_stay_within_the_budget(self):
        clients = 4
        rows = self.ANSWER // 65536
        # Rows that do not compress: the sealed answer is as large as the rows.
        sql = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
               "SELECT i, randomblob(65536) AS b FROM n" % rows)
        body = load_test.sealed_request(self.service.key_file, "GetDataAndSchema",
                                        [("vDataname", "String", "demo"),
                                         ("vSQL", "String", sql), ("vMaxRows", "Integer", -1)])
        start_rss = self.start_rss = self.service.status_kib("VmRSS")
        socks = [connect_from(a, self.service.port) for a in attacker_addresses(clients)]
        answers = [None] * clients

        def client(i):
            s = socks[i]
            s.sendall(post(b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                           % len(body), body))
            answers[i] = read_whole_answer(s, 180)
            s.close()

        self.run_clients(client, clients, 240)
        growth = self.peak_growth(start_rss, "whole answers within the budget", {
            "clients": clients, "answer_mib": self.ANSWER // MIB,
            "answers": [a[:3] if a else None for a in answers]})
        for a in answers:
            self.assertIsNotNone(a)
            status, length, got, first, content_type = a
            # One envelope (version 1, as the request), whole, with its Content-Length.
            self.assertEqual((status, content_type), (200, b"application/octet-stream"))
            self.assertEqual(got, length)
            self.assertGreater(length, self.ANSWER)
            self.assertEqual(first[:5], b"KDXE\x01")
        self.assert_within_budget(growth, settles=False)
        # The spills are gone with their answers: a small fetch of the same kind still opens
        # to its rows.
        small = load_test.sealed_request(self.service.key_file, "GetDataAndSchema",
                                         [("vDataname", "String", "demo"),
                                          ("vSQL", "String", "SELECT 42 AS answer"),
                                          ("vMaxRows", "Integer", -1)])
        status, envelope = self.exchange(small)
        self.assertEqual(status, 200)
        self.assertEqual(load_test.opened_answer(self.service.key_file, envelope)["kind"],
                         "response")


class SqlCopyTest(BudgetTest):
    """ExecuteSQL requests of a few KiB on the wire whose SQL text, once opened, is nearly
    the plain-size limit, its bytes a comment inside the statement (`select 1 /* ... */ + 1`),
    so that the database keeps two copies of all of them (the statement's text and the
    result column's): eight at once from eight addresses stay within the budget + 64 MiB,
    each served or told the service is busy."""
    PLAIN = 64 * MIB
    BUDGET = 512 * MIB
    LIMITS = {"max_plain_size": PLAIN, "max_sql_bytes": PLAIN,
              "max_inflight_request_bytes": BUDGET, "max_connections_per_ip": 512,
              "workers": 8}

    def test_sql_texts_copied_by_the_database_stay_within_the_budget(self):
        clients = 8
        body = self.seal("--method", "ExecuteSQL", "s:demo",
                         "s:select 1 /*{%d}*/ + 1" % (self.PLAIN - 4096))
        self.assertLess(len(body), 64 * 1024)
        start_rss = self.start_rss = self.service.status_kib("VmRSS")
        answers, statuses = self.send_from_addresses(body, clients)
        growth = self.peak_growth(start_rss, "SQL copied by the database within the budget", {
            "clients": clients, "sql_mib": self.PLAIN // MIB, "body_bytes": len(body),
            "statuses": statuses})
        self.assertTrue(set(statuses) <= {200, 503}, statuses)
        self.assertIn(200, statuses)
        for status, data in zip(statuses, answers):
            if status == 200:
                envelope = data.partition(b"\r\n\r\n")[2]
                opened = load_test.opened_answer(self.service.key_file, envelope)
                self.assertEqual(opened["kind"], "response", opened)
        self.assert_within_budget(growth)


class SqlNestedTest(BudgetTest):
    """The same with the comment four sub-selects deep: SQLite copies the result column's
    text once more for each (five copies of the text, measured), which the charge
    follows by the text's nesting. Eight at once stay within the budget + 64 MiB; one
    sent alone afterwards is served."""
    PLAIN = 64 * MIB
    BUDGET = 512 * MIB
    LIMITS = SqlCopyTest.LIMITS

    def test_nested_sql_texts_stay_within_the_budget(self):
        clients = 8
        depth = 4
        head = "select " + "(select " * depth + "1 /*"
        tail = "*/ + 1" + ")" * depth
        body = self.seal("--method", "ExecuteSQL", "s:demo",
                         "s:%s{%d}%s" % (head, self.PLAIN - 4096, tail))
        start_rss = self.start_rss = self.service.status_kib("VmRSS")
        _, statuses = self.send_from_addresses(body, clients)
        growth = self.peak_growth(start_rss, "nested SQL copied by the database", {
            "clients": clients, "sql_mib": self.PLAIN // MIB, "depth": depth,
            "body_bytes": len(body), "statuses": statuses})
        self.assertTrue(set(statuses) <= {200, 503}, statuses)
        self.assert_within_budget(growth)
        status, envelope = self.exchange(body, 120)
        self.assertEqual(status, 200)
        self.assertEqual(load_test.opened_answer(self.service.key_file, envelope)["kind"],
                         "response")


class SqlLimitTest(BudgetTest):
    """The case as it was seen: eight 8 KB requests whose 256 MiB SQL holds its comment
    inside the statement, with the default limits. The text is refused by max_sql_bytes
    (64 MiB) before it reaches the database, and the service grows by at most the budget
    + 64 MiB."""
    BUDGET = 512 * MIB
    LIMITS = {"max_connections_per_ip": 512, "workers": 8}

    def test_an_sql_text_over_the_limit_is_refused_with_its_reason(self):
        clients = 8
        sql_bytes = 256 * MIB - 4096
        body = self.seal("--method", "ExecuteSQL", "s:demo", "s:select 1 /*{%d}*/ + 1"
                         % (sql_bytes - len("select 1 /**/ + 1")))
        self.assertLess(len(body), 64 * 1024)
        start_rss = self.start_rss = self.service.status_kib("VmRSS")
        answers, statuses = self.send_from_addresses(body, clients)
        growth = self.peak_growth(start_rss, "SQL over max_sql_bytes", {
            "clients": clients, "sql_mib": round(sql_bytes / MIB, 1), "body_bytes": len(body),
            "statuses": statuses})
        self.assertTrue(set(statuses) <= {200, 503}, statuses)
        self.assertIn(200, statuses)
        for status, data in zip(statuses, answers):
            if status == 200:
                envelope = data.partition(b"\r\n\r\n")[2]
                opened = str(load_test.opened_answer(self.service.key_file, envelope))
                self.assertIn("EKDXLimitError", opened)
                self.assertIn("The SQL text (%d bytes) is longer than the service's limit of "
                              "67108864 bytes (max_sql_bytes)" % sql_bytes, opened)
        self.assert_within_budget(growth)


if __name__ == "__main__":
    kdx_service.main(("--load", "--seal", "--service", "--sanitized"))
