#!/usr/bin/env python3
"""Load and fault tests against a kdx-dataservice process on 127.0.0.1 (port 0): slow
headers, many connection-per-request clients, keep-alive clients, large unauthenticated
bodies, and requests built to get around the HTTP checks.

    load_test.py --load PATH --seal PATH --service PATH [--sanitized yes|no] [unittest arguments]

With --sanitized yes (a build with KDX_SANITIZE) the RSS bounds are not checked: the
sanitizer's shadow memory and its quarantine of freed blocks keep RSS up.

KDX_LOAD_SCALE (0 < scale <= 1, default 1) shrinks the client and call counts, for slow
builds (sanitizers). Every wait is for an observed state and bounded in time; every test
starts its own service and stops it.
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kdx_service  # noqa: E402
from kdx_service import wait_until  # noqa: E402

LOAD = None
SEAL = None
SERVICE = None
SANITIZED = "no"

MIB = 1048576
SCALE = min(1.0, max(0.01, float(os.environ.get("KDX_LOAD_SCALE", "1"))))


def scaled(n):
    return max(1, int(n * SCALE))


def report(name, figures):
    """The measured figures, on stderr (ctest --output-on-failure / -V shows them)."""
    sys.stderr.write("\n[%s] %s\n" % (name, json.dumps(figures, sort_keys=True)))


def Service(folder, limits, log_level="warn"):
    return kdx_service.Service(SERVICE, folder, limits, log_level=log_level)


class ServiceTest(unittest.TestCase):
    LIMITS = {}
    LOG_LEVEL = "warn"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.service = Service(self.tmp.name, self.LIMITS, log_level=self.LOG_LEVEL)

    def tearDown(self):
        try:
            self.assertEqual(self.service.stop(), 0, "\n".join(self.service.lines[-20:]))
        finally:
            self.tmp.cleanup()

    def load(self, *args, timeout=120):
        """Runs kdx_load against the service; answers its JSON."""
        p = subprocess.run([LOAD, "--url", self.service.url, "--key-file", self.service.key_file]
                           + [str(a) for a in args], capture_output=True, text=True,
                           timeout=timeout)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def seal(self, *args):
        """A request body sealed by kdx_seal (see there for the arguments)."""
        path = os.path.join(self.tmp.name, "sealed.bin")
        subprocess.run([SEAL, "--key-file", self.service.key_file, "--out", path]
                       + [str(a) for a in args], check=True, capture_output=True, timeout=120)
        with open(path, "rb") as f:
            return f.read()

    def run_clients(self, client, count, seconds):
        """Runs client(i) for i in range(count), each on a thread of its own, and waits for
        them (at most `seconds` each)."""
        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=seconds)

    def peak_and_settled_rss(self, start_rss):
        """The service's peak RSS (VmHWM) and its RSS once back within 16 MiB of
        `start_rss`, in KiB (in a sanitized build the RSS as it is: the sanitizer keeps it
        up)."""
        peak = self.service.status_kib("VmHWM")
        if SANITIZED == "yes":
            return peak, self.service.status_kib("VmRSS")
        after = wait_until(lambda: (lambda r: r if r < start_rss + 16 * 1024 else None)(
            self.service.status_kib("VmRSS")), 20, "the service's RSS to fall back")
        return peak, after

    def exchange(self, body, seconds=60):
        """Posts `body` on a connection of its own; answers (status, answer body)."""
        s = self.connect()
        s.settimeout(seconds)
        s.sendall(post(b"Content-Length: %d\r\nConnection: close\r\n" % len(body)) + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, _, answer = data.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
        return (int(m.group(1)) if m else None), answer

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.service.port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


def read_answers(sock, seconds=15):
    """Reads until the service closes the connection; answers the statuses seen and how
    the connection ended ("eof" or "reset")."""
    sock.settimeout(seconds)
    data = b""
    end = "eof"
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "open"
    return [int(s) for s in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)], end


def post(headers, body=b""):
    return b"POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + b"\r\n" + body


def connect_from(address, port):
    """A connection to the service from the loopback address `address` (another client
    address to the service than the probes' 127.0.0.1)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((address, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


def attacker_addresses(count):
    return ["127.0.0.%d" % (2 + i) for i in range(count)]


# ---- load --------------------------------------------------------------------------------

class LoadTest(ServiceTest):
    # Every client here comes from 127.0.0.1, so the per-address limit is raised above the
    # number of connections a test opens.
    LIMITS = {"workers": 8, "header_timeout_s": 3, "max_connections_per_ip": 512}

    def test_slow_headers_hold_no_one_up_and_are_closed_after_the_deadline(self):
        deadline_s = self.LIMITS["header_timeout_s"]
        count = 50
        head = b"POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 64
        slow = []
        for _ in range(count):
            s = self.connect()
            s.sendall(head[:1])
            slow.append({"sock": s, "opened": time.monotonic(), "sent": 1, "closed": None,
                         "end": None})
        probe = subprocess.Popen([LOAD, "--url", self.service.url, "--key-file",
                                  self.service.key_file, "--op", "check", "--calls", "10",
                                  "--pause-ms", "100"], stdout=subprocess.PIPE, text=True)
        probe_ended = None
        # One more header byte on every open socket each 250 ms (far below the deadline's
        # pace: the headers never end), until the service has closed them all.
        give_up = time.monotonic() + deadline_s + 15
        while any(c["closed"] is None for c in slow) and time.monotonic() < give_up:
            open_socks = [c["sock"] for c in slow if c["closed"] is None]
            readable, _, _ = select.select(open_socks, [], [], 0.25)
            now = time.monotonic()
            if probe_ended is None and probe.poll() is not None:
                probe_ended = now
            for c in slow:
                if c["closed"] is not None:
                    continue
                if c["sock"] in readable:
                    try:
                        c["end"] = "eof" if c["sock"].recv(4096) == b"" else "data"
                    except ConnectionResetError:
                        c["end"] = "reset"
                    c["closed"] = now
                    continue
                try:
                    c["sock"].send(head[c["sent"]:c["sent"] + 1])
                    c["sent"] += 1
                except (BrokenPipeError, ConnectionResetError):
                    c["end"], c["closed"] = "reset", now
        out, _ = probe.communicate(timeout=60)
        if probe_ended is None:
            probe_ended = time.monotonic()
        for c in slow:
            c["sock"].close()

        result = json.loads(out)
        lived = sorted(c["closed"] - c["opened"] for c in slow if c["closed"] is not None)
        report("slow headers", {"slow_sockets": count, "probe": result,
                                "closed_after_s": [round(lived[0], 2), round(lived[-1], 2)]
                                if lived else None})
        # The probes were answered, each within 1 s, while the slow sockets were all open.
        self.assertEqual((result["ok"], result["errors"]), (10, {}))
        self.assertLess(result["max_ms"], 1000)
        first_close = min(c["closed"] or give_up for c in slow)
        self.assertLess(probe_ended, first_close, "the probes outlived the slow sockets")
        # Every slow socket was closed by the service (EOF), not before its deadline.
        self.assertEqual([c["end"] for c in slow], ["eof"] * count)
        self.assertGreaterEqual(lived[0], deadline_s - 0.2)
        self.assertLess(lived[-1], deadline_s + 5)

    def test_connection_per_request_clients_are_all_answered(self):
        threads, calls = scaled(200), scaled(10)
        result = self.load("--threads", threads, "--calls", calls, "--op", "dbs")
        report("connection per request", result)
        self.assertEqual(result["errors"], {})
        self.assertEqual((result["ok"], result["failed"]), (threads * calls, 0))

    def test_keep_alive_clients_are_answered_within_a_second(self):
        threads, calls = scaled(100), scaled(50)
        result = self.load("--threads", threads, "--calls", calls, "--op", "dbs",
                           "--keep-alive")
        report("keep-alive", result)
        self.assertEqual(result["errors"], {})
        self.assertEqual((result["ok"], result["failed"]), (threads * calls, 0))
        self.assertLess(result["p99_ms"], 1000)


# ---- memory before authentication ------------------------------------------------------

class MemoryTest(ServiceTest):
    BODY = 32 * MIB
    BUDGET = 96 * MIB
    # Bodies held in memory as they arrive (not staged to files), so that the budget is
    # what limits them.
    LIMITS = {"max_request_bytes": BODY, "max_inflight_request_bytes": BUDGET,
              "body_memory_threshold_bytes": BODY, "max_connections_per_ip": 512}

    def test_large_bodies_without_a_key_stay_within_the_budget(self):
        clients = 8
        start_rss = self.service.status_kib("VmRSS")
        block = os.urandom(MIB)
        # From eight addresses, so that the budget (not one address's share) is what
        # limits them.
        socks = [connect_from(a, self.service.port) for a in attacker_addresses(clients)]
        # Every client's headers arrive before any body: headers hold nothing, so each is
        # taken (Expect: 100-continue makes it wait for the service's word first). Their
        # bytes are charged as they arrive; once the budget is full, a connection whose
        # bytes do not fit is closed ("closed"), which frees what it held for the others.
        for s in socks:
            s.sendall(post(b"Content-Length: %d\r\nExpect: 100-continue\r\n" % self.BODY))
        statuses = [None] * clients

        def client(i):
            s = socks[i]
            s.settimeout(60)
            first = s.recv(4096)
            m = re.match(rb"HTTP/1\.1 (\d{3}) ", first)
            if m and m.group(1) == b"100":
                try:
                    for _ in range(self.BODY // MIB):
                        s.sendall(block)
                    got, end = read_answers(s, 60)
                    statuses[i] = got[0] if got else "closed"
                except (BrokenPipeError, ConnectionResetError):
                    statuses[i] = "closed"
            else:
                statuses[i] = int(m.group(1)) if m else None
            s.close()

        self.run_clients(client, clients, 120)
        peak, after = self.peak_and_settled_rss(start_rss)
        report("memory before authentication", {
            "clients": clients, "body_mib": self.BODY // MIB, "budget_mib": self.BUDGET // MIB,
            "statuses": statuses, "rss_start_mib": round(start_rss / 1024, 1),
            "peak_mib": round(peak / 1024, 1), "rss_after_mib": round(after / 1024, 1)})
        # 400 once the body was read; the others were closed as their bytes passed the
        # budget (or, had their headers come with the budget full, refused 503 at once).
        self.assertTrue(set(statuses) <= {400, 503, "closed"}, statuses)
        self.assertIn(400, statuses)
        self.assertTrue({503, "closed"} & set(statuses), statuses)
        if SANITIZED != "yes":
            self.assertLess(peak * 1024, self.BUDGET + 64 * MIB)
        # The budget is free again: a real call is answered.
        self.assertEqual(self.load("--op", "check")["ok"], 1)


class PlainSizeTest(ServiceTest):
    """Requests that are small on the wire and large once opened: the budget holds them by
    the size they open to, and a request's peak is that size and a bounded working set."""
    PLAIN = 64 * MIB
    BUDGET = 160 * MIB
    LIMITS = {"max_plain_size": PLAIN, "max_inflight_request_bytes": BUDGET,
              "max_connections_per_ip": 512, "workers": 8}

    def test_compressed_requests_stay_within_the_budget_by_their_plain_size(self):
        clients = 8
        # ExecuteSQL whose SQL is a statement and a comment of nearly the plain limit: a few
        # kilobytes on the wire.
        body = self.seal("--method", "ExecuteSQL", "s:demo",
                         "s:select 1; /*{%d}*/" % (self.PLAIN - 4096))
        self.assertLess(len(body), 64 * 1024)
        start_rss = self.service.status_kib("VmRSS")
        answers = [None] * clients

        def client(i):
            answers[i] = self.exchange(body, 120)

        self.run_clients(client, clients, 150)
        # Nothing of a request outlives its call (no buffer kept by a worker thread).
        peak, after = self.peak_and_settled_rss(start_rss)
        statuses = [a[0] if a else None for a in answers]
        report("plain size within the budget", {
            "clients": clients, "plain_mib": self.PLAIN // MIB, "body_bytes": len(body),
            "budget_mib": self.BUDGET // MIB, "statuses": statuses,
            "rss_start_mib": round(start_rss / 1024, 1), "peak_mib": round(peak / 1024, 1),
            "rss_after_mib": round(after / 1024, 1)})
        # Served, or told the service is busy (never dropped, never another error).
        self.assertTrue(set(statuses) <= {200, 503}, statuses)
        self.assertIn(200, statuses)
        for status, answer in answers:
            if status == 503:
                self.assertEqual(answer, b"The service is busy; try again\n")
        if SANITIZED != "yes":
            self.assertLess(peak * 1024, self.BUDGET + 64 * MIB)
        # The budget is whole again: the same request is served.
        self.assertEqual(self.exchange(body, 120)[0], 200)


class LogInjectionTest(ServiceTest):
    LOG_LEVEL = "info"

    def test_names_from_a_request_neither_forge_nor_flood_log_lines(self):
        forged = self.seal("--method", "CheckConnection\n2026-01-01 [info] forged")
        huge = self.seal("--interface", "{%d}" % (50 * 1000 * 1000))
        self.assertLess(len(huge), 64 * 1024)
        mark = self.service.mark()
        for body in (forged, huge):
            status, answer = self.exchange(body)
            self.assertEqual(status, 200)
            # The exception answered quotes a cut name, not the request's 50 MB.
            self.assertLess(len(answer), 1024)
        self.service.wait_log(r"call CheckConnection from .*EROInvalidMessage", start=mark)
        self.service.wait_log(r"call CheckConnection\\x0a2026-01-01 \[info\] forged from ",
                              start=mark)
        lines = self.service.lines[mark:]
        report("names in the log", {"lines": len(lines),
                                    "bytes": sum(len(l) + 1 for l in lines)})
        # The forged text stays inside its line, escaped; no line starts with it.
        self.assertFalse([l for l in lines if l.startswith("2026-01-01")], lines)
        self.assertTrue([l for l in lines if "\\x0a2026-01-01 [info] forged" in l], lines)
        # Two requests, two short lines each (the warning and the call).
        self.assertLessEqual(len(lines), 4, lines)
        self.assertLess(sum(len(l) + 1 for l in lines), 4096)
        self.assertTrue(any(("x" * 64 + "...") in l for l in lines), lines)


# ---- requests built to get around the checks -------------------------------------------

class WalkAroundTest(ServiceTest):
    LIMIT = MIB
    LIMITS = {"max_request_bytes": LIMIT, "header_timeout_s": 2}

    def test_malformed_requests_are_refused(self):
        # (name, bytes sent, the status answered, None: closed without an answer). Either way
        # the connection ends. libmicrohttpd answers malformed lengths itself (MHD below),
        # and its answer repeats the status line and headers: it is built twice (0.9.75);
        # the service's own answers have exactly one.
        chunk = b"100000\r\n" + b"x" * MIB + b"\r\n"
        MHD = "answered by libmicrohttpd"
        cases = [
            ("no Content-Length", post(b""), 411),
            ("negative Content-Length", post(b"Content-Length: -1\r\n"), 400, MHD),
            ("signed Content-Length", post(b"Content-Length: +10\r\n"), 400, MHD),
            ("hex Content-Length", post(b"Content-Length: 0x10\r\n"), 400, MHD),
            ("a list of lengths", post(b"Content-Length: 5, 5\r\n", b"hello"), 400, MHD),
            ("Content-Length over the limit", post(b"Content-Length: %d\r\n" % (self.LIMIT + 1)),
             413),
            ("Content-Length over 64 bits",
             post(b"Content-Length: 99999999999999999999999\r\n"), 413, MHD),
            ("body longer than Content-Length: the rest is not read as a request",
             post(b"Content-Length: 10\r\n", b"0123456789" + b"GARBAGE" * 100 + b"\r\n\r\n"),
             400),
            ("chunked body growing past the limit",
             post(b"Transfer-Encoding: chunked\r\n", chunk + chunk), None),
            ("a transfer coding other than chunked",
             post(b"Transfer-Encoding: xchunked\r\n", b"5\r\nhello\r\n0\r\n\r\n"), 501),
            ("chunked after another coding",
             post(b"Transfer-Encoding: identity, chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n"),
             501),
            ("HTTP/1.1 without Host", b"POST /BIN HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
             400),
            ("CR inside a header value", post(b"X-Note: a\rb\r\nContent-Length: 5\r\n", b"hello"),
             400),
            ("another path", b"POST /bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 404),
            ("another method", b"PUT /BIN HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
             405),
        ]
        for name, sent, expected, *answered_by in cases:
            with self.subTest(name):
                s = self.connect()
                try:
                    s.sendall(sent)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                statuses, end = read_answers(s)
                s.close()
                # Every status line seen is the refusal, once when the service answered.
                self.assertEqual(set(statuses), {expected} if expected else set(), statuses)
                if expected and not answered_by:
                    self.assertEqual(len(statuses), 1, statuses)
                self.assertIn(end, ("eof", "reset"))
        # Nothing of it was dispatched as a call, and the service still answers.
        self.assertEqual(self.load("--op", "check")["ok"], 1)

    def test_a_body_shorter_than_its_content_length_is_closed_after_the_deadline(self):
        s = self.connect()
        opened = time.monotonic()
        s.sendall(post(b"Content-Length: 1000\r\n", b"0123456789"))
        statuses, end = read_answers(s, 30)
        lived = time.monotonic() - opened
        s.close()
        self.assertEqual((statuses, end), ([], "eof"))
        # Closed once it falls behind min_body_bytes_per_s from its first byte, with a
        # second's start: whatever header_timeout_s is.
        self.assertGreaterEqual(lived, 0.9)
        self.assertLess(lived, 3)

    def test_names_holding_a_nul_byte_are_refused(self):
        result = self.load("--op", "nul")
        report("NUL in names", result)
        refused_by = {c["case"]: c["refused_by"] for c in result["cases"]}
        # A data name is sent as it is and refused by the service; identifiers are refused
        # by the library before anything is sent (the service checks them again).
        self.assertEqual(refused_by, {"data name": "service", "data name ending in NUL": "service",
                                      "table name": "library", "field name": "library",
                                      "SQL text": "service"})
        for case in result["cases"]:
            if case["refused_by"] == "service":
                self.assertIn("EKDXArgumentError", case["text"])


# ---- streamed answers whose clients do not read ---------------------------------------

FRAMES = b"application/x-kdx-frames"
# A fetch of about 21 MiB of incompressible rows: far more than the socket buffers of a
# connection hold, so a client that reads nothing stops its answer early.
BIG_ROWS = 80000
BIG_SQL = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
           "SELECT i, randomblob(256) AS b FROM n" % BIG_ROWS)


def sealed_request(key_file, method, values, interface="KDXDataservice"):
    """A request envelope (version 1, which a service takes more than once) made by
    kdx-wire; `values` are (name, type, value) in the contract's order."""
    wire = os.environ.get("KDX_WIRE")
    if not wire:
        raise AssertionError("KDX_WIRE (the kdx-wire program) is not set")
    message = {"kind": "request", "interface": interface, "method": method,
               "values": [{"name": n, "type": t, "value": v} for n, t, v in values]}
    p = subprocess.run([wire, "encode", "--key-text-file", key_file],
                       input=json.dumps(message).encode(), capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return p.stdout


def opened_answer(key_file, envelope):
    """The JSON form of an answer envelope, opened by kdx-wire."""
    p = subprocess.run([os.environ["KDX_WIRE"], "decode", "--compact", "--key-text-file",
                        key_file], input=envelope, capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return json.loads(p.stdout)


def fetch_request(body):
    return post(b"Accept: " + FRAMES + b"\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Length: %d\r\n" % len(body), body)


def read_head(sock, seconds=60):
    """Reads an answer's status line and headers; answers (status, headers as a dict of
    lower-case names, the bytes of the body read with them)."""
    sock.settimeout(seconds)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the connection ended before the answer's headers: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower().decode()] = v.strip()
    return int(lines[0].split()[1]), headers, rest


def read_to_end(sock, seconds=60):
    """The bytes until the service closes the connection (or resets it)."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return data


class StalledReaderTest(ServiceTest):
    """Clients that ask for a streamed answer and then read nothing (a paused pager)."""
    WORKERS = 2
    LIMITS = {"workers": WORKERS, "write_timeout_s": 60, "max_connections_per_ip": 512}

    def setUp(self):
        super().setUp()
        self.staging = os.path.realpath(os.path.join(self.tmp.name, "kdx-staging")) + "/"
        self.body = sealed_request(self.service.key_file, "GetDataAndSchema",
                                   [("vDataname", "String", "demo"), ("vSQL", "String", BIG_SQL),
                                    ("vMaxRows", "Integer", -1)])

    def spill_files(self):
        """Files of the service's staging folder it holds open (the spills)."""
        n = 0
        fd_dir = "/proc/%d/fd" % self.service.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith(self.staging):
                    n += 1
            except OSError:
                pass
        return n

    def stall(self, source="127.0.0.1", reads_later=False):
        """A connection from `source` that sends a framed fetch and reads nothing (yet).
        One that never reads gets a small receive buffer, so the service's writes stop
        after a few MiB; one that reads later keeps the system's (on loopback, a receive
        buffer smaller than a segment makes the sender wait for its window probes, seconds
        at a time)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if not reads_later:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.service.port))
        s.sendall(fetch_request(self.body))
        return s

    def wait_begun(self, socks, seconds=30):
        """Waits until the answer of every socket has begun (its first bytes can be read,
        none is read): the query has run and its worker is free. Answers when each began
        (time.monotonic(), in the order of `socks`)."""
        begun = {}
        end = time.monotonic() + seconds
        while len(begun) < len(socks) and time.monotonic() < end:
            readable, _, _ = select.select([s for s in socks if s not in begun], [], [], 0.05)
            for s in readable:
                begun[s] = time.monotonic()
        self.assertEqual(len(begun), len(socks), "%d of %d answers did not begin within %d s "
                         "(their calls wait for a worker)" % (len(socks) - len(begun),
                                                              len(socks), seconds))
        return [begun[s] for s in socks]

    def probe(self, op, calls=10):
        return self.load("--op", op, "--calls", calls, "--pause-ms", 100)


class StalledReaderLoadTest(StalledReaderTest):
    def test_clients_that_do_not_read_hold_no_worker(self):
        clients = 4 * self.WORKERS
        stalled = [self.stall() for _ in range(clients)]
        try:
            self.wait_begun(stalled)
            # Every stalled answer holds its spill file (and no worker: the probes below).
            held = wait_until(lambda: (lambda n: n if n == clients else None)(self.spill_files()),
                              30, "each stalled answer to hold its spill file")
            check = self.probe("check")
            tables = self.probe("tables")
            still_held = self.spill_files()
        finally:
            for s in stalled:
                s.close()
        # Closed by their clients: the service frees their spills.
        wait_until(lambda: self.spill_files() == 0, 30, "the spills to be freed")
        report("stalled readers", {"workers": self.WORKERS, "stalled_clients": clients,
                                   "spill_files": held, "check": check, "tables": tables})
        for result in (check, tables):
            self.assertEqual((result["ok"], result["errors"]), (10, {}))
            self.assertLess(result["max_ms"], 1000)
        self.assertEqual(still_held, clients, "an answer ended while its client read nothing")


class StalledReaderTimeoutTest(StalledReaderTest):
    WRITE_TIMEOUT = 2
    LIMITS = {"workers": 2, "write_timeout_s": WRITE_TIMEOUT, "max_connections_per_ip": 512}

    def test_a_client_that_reads_nothing_is_closed_after_the_write_timeout(self):
        clients = self.LIMITS["workers"]  # their answers begin together
        stalled = [self.stall() for _ in range(clients)]
        try:
            begun = self.wait_begun(stalled)
            # Each answer holds its spill until it is closed, the write time-out after its
            # last bytes went out (when it began: its client takes nothing).
            seen = {"most": 0, "first_freed": None}

            def all_freed():
                n = self.spill_files()
                if n < seen["most"] and seen["first_freed"] is None:
                    seen["first_freed"] = time.monotonic() - min(begun)
                seen["most"] = max(seen["most"], n)
                return n == 0 and seen["most"] > 0

            wait_until(all_freed, self.WRITE_TIMEOUT + 15, "the stalled answers' spills to be freed")
            most, first_freed = seen["most"], seen["first_freed"]
            freed_after = time.monotonic() - max(begun)
            # The connection was closed before the answer's end: what was sent lacks the
            # chunked body's last chunk.
            ends = [read_to_end(s, 30) for s in stalled]
        finally:
            for s in stalled:
                s.close()
        report("write timeout", {"write_timeout_s": self.WRITE_TIMEOUT,
                                 "first_spill_freed_after_s": first_freed and round(first_freed, 2),
                                 "all_freed_after_s": round(freed_after, 2),
                                 "bytes_received": [len(e) for e in ends]})
        self.assertEqual(most, clients, "the stalled answers did not all hold their spills")
        self.assertIsNotNone(first_freed, "the spills were not freed")
        self.assertGreaterEqual(first_freed, self.WRITE_TIMEOUT - 0.5)
        self.assertLess(freed_after, self.WRITE_TIMEOUT + 5)
        for data in ends:
            self.assertIn(FRAMES, data[:1024])
            self.assertLess(len(data), 19 * MIB)
            self.assertFalse(data.endswith(b"\r\n0\r\n\r\n"))
        self.assertEqual(self.load("--op", "check")["ok"], 1)

    def test_a_stop_lets_a_reading_client_finish_and_closes_the_one_that_does_not_read(self):
        stalled = self.stall()
        paused = self.stall(reads_later=True)  # reads once the stop has begun
        try:
            self.wait_begun([stalled, paused])
            stop_sent = time.monotonic()
            self.service.proc.send_signal(signal.SIGTERM)
            status, headers, rest = read_head(paused)
            data = rest + read_to_end(paused)
            code = self.service.proc.wait(timeout=self.WRITE_TIMEOUT + 30)
            stopped_after = time.monotonic() - stop_sent
        finally:
            stalled.close()
            paused.close()
        report("stop during streamed answers", {"stopped_after_s": round(stopped_after, 2),
                                                "bytes_read_after_stop": len(data)})
        self.assertEqual((status, headers.get("content-type")), (200, FRAMES))
        # The reading client got the whole answer, up to the chunked body's end.
        self.assertGreater(len(data), 19 * MIB)
        self.assertTrue(data.endswith(b"\r\n0\r\n\r\n"))
        self.assertEqual(code, 0, "\n".join(self.service.lines[-20:]))
        self.assertLess(stopped_after, self.WRITE_TIMEOUT + 10)


class SpillLimitTest(StalledReaderTest):
    # Each stalled answer's spill holds about 21 MiB.
    LIMITS = {"workers": 2, "max_spill_bytes_per_address": 32 * MIB,
              "max_spill_bytes": 64 * MIB, "max_connections_per_ip": 512}

    def fetch(self, source):
        """A framed fetch from `source`, read to its end: ("ok", bytes of the body) for a
        streamed answer, or ("exception", (class, text)) for a whole one."""
        s = self.stall(source, reads_later=True)
        try:
            status, headers, rest = read_head(s)
            self.assertEqual(status, 200)
            if headers.get("content-type") == FRAMES:
                data = rest
                s.settimeout(60)
                while not data.endswith(b"\r\n0\r\n\r\n"):
                    chunk = s.recv(1 << 20)
                    self.assertTrue(chunk, "the streamed answer ended early")
                    data += chunk
                return "ok", len(data)
            length = int(headers["content-length"])
            body = rest
            s.settimeout(60)
            while len(body) < length:
                chunk = s.recv(length - len(body))
                self.assertTrue(chunk, "the answer ended early")
                body += chunk
            answer = opened_answer(self.service.key_file, body)
            return answer["kind"], (answer.get("class"), answer.get("message"))
        finally:
            s.close()

    def held(self, n):
        wait_until(lambda: self.spill_files() == n, 30, "%d spill file(s) held" % n)

    def test_spills_are_bounded_per_address_and_in_all(self):
        def refused(whose, mib):
            return ("exception", ("EKDXServerError", "Cannot write the answer's temporary "
                    "file: the answers in progress %s hold the most the service allows (%d "
                    "MiB); try again once they are read, or ask for fewer rows" % (whose, mib)))

        stalled = []
        try:
            # One address holds one answer: a second one from it passes its limit.
            stalled.append(self.stall("127.0.0.2"))
            self.wait_begun(stalled)
            self.held(1)
            self.assertEqual(self.fetch("127.0.0.2"), refused("for one client address", 32))
            # Two more addresses hold one each: a fourth one passes the limit of all.
            stalled += [self.stall("127.0.0.3"), self.stall("127.0.0.4")]
            self.wait_begun(stalled)
            self.held(3)
            self.assertEqual(self.fetch("127.0.0.5"), refused("for all clients together", 64))
            # The refused fetches gave back what they had taken; once a stalled client goes
            # away its spill is freed, and the fourth address is served in full.
            stalled.pop().close()
            self.held(2)
            kind, size = self.fetch("127.0.0.5")
        finally:
            for s in stalled:
                s.close()
        self.held(0)
        self.assertEqual(kind, "ok")
        self.assertGreater(size, 19 * MIB)

# ---- attacks without a key: another client is still answered ---------------------------

class AttackBase(ServiceTest):
    """Each attack runs while a probe from 127.0.0.1 makes CheckConnection calls on fresh
    connections; every probe must be answered, each within 1 s."""
    PROBE_CALLS = 20

    def start_probe(self):
        return subprocess.Popen([LOAD, "--url", self.service.url, "--key-file",
                                 self.service.key_file, "--op", "check", "--calls",
                                 str(self.PROBE_CALLS), "--pause-ms", "100", "--timeout-ms",
                                 "5000"], stdout=subprocess.PIPE, text=True)

    def finish_probe(self, probe):
        out, _ = probe.communicate(timeout=120)
        return json.loads(out)

    def assert_probe_answered(self, result):
        self.assertEqual((result["ok"], result["errors"]), (self.PROBE_CALLS, {}), result)
        self.assertLess(result["max_ms"], 1000, result)

    def hold_while_probing(self, attack, count):
        """Runs attack(stop, lifetimes) on `count` threads while the probe runs; answers the
        probe's result and the lifetimes (seconds) of the attack's closed connections."""
        stop = threading.Event()
        lifetimes = []
        threads = [threading.Thread(target=attack, args=(i, stop, lifetimes))
                   for i in range(count)]
        for t in threads:
            t.start()
        try:
            probe = self.start_probe()
            result = self.finish_probe(probe)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        return result, lifetimes

    def idle_flood(self, address_count, per_address):
        """Opens `per_address` idle connections from each of `address_count` addresses,
        then probes; answers the probe's result, the indexes (in opening order) of the idle
        connections the service had closed by the probe's end, and the seconds the opening
        took."""
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = address_count * per_address + 256
        if soft < need:
            if hard != resource.RLIM_INFINITY and hard < need:
                self.skipTest("the open-file limit %d is below %d" % (hard, need))
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        idle = []
        try:
            began = time.monotonic()
            addresses = attacker_addresses(address_count)
            for i in range(address_count * per_address):
                idle.append(connect_from(addresses[i % address_count], self.service.port))
            opened_s = time.monotonic() - began
            probe = self.start_probe()
            result = self.finish_probe(probe)
            closed = []
            for i, s in enumerate(idle):
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed.append(i)
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed.append(i)
        finally:
            for s in idle:
                s.close()
        return result, closed, opened_s


class AttackTest(AttackBase):
    def test_bodies_announced_and_never_sent_hold_nothing(self):
        # Two connections each announce a 256 MiB body (the largest allowed by default, half
        # the default budget), send none of it, and reconnect once closed.
        addresses = attacker_addresses(2)

        def attack(i, stop, lifetimes):
            while not stop.is_set():
                s = connect_from(addresses[i], self.service.port)
                opened = time.monotonic()
                s.sendall(post(b"Content-Length: %d\r\n" % (256 * MIB)))
                statuses, end = read_answers(s, 10)
                s.close()
                lifetimes.append((time.monotonic() - opened, statuses, end))

        result, lifetimes = self.hold_while_probing(attack, 2)
        lived = sorted(t for t, _, _ in lifetimes)
        report("announced bodies", {"probe": result, "connections_closed": len(lived),
                                    "lived_s": [round(lived[0], 2), round(lived[-1], 2)]
                                    if lived else None})
        self.assert_probe_answered(result)
        # Each was closed without an answer, about a second after its headers.
        self.assertGreaterEqual(len(lived), 2)
        self.assertEqual({(tuple(st), end) for _, st, end in lifetimes}, {((), "eof")})
        self.assertLess(lived[-1], 3)

    def test_trickled_bodies_hold_only_the_bytes_sent(self):
        # Two connections each announce 256 MiB and send 80 KiB a second (above
        # min_body_bytes_per_s: they are served, slowly). They hold what they sent, not what
        # they announced, so the budget stays free for others.
        addresses = attacker_addresses(2)
        piece = b"x" * (8 * 1024)
        sent = [0, 0]

        def attack(i, stop, lifetimes):
            s = connect_from(addresses[i], self.service.port)
            opened = time.monotonic()
            s.sendall(post(b"Content-Length: %d\r\n" % (256 * MIB)))
            next_send = opened
            try:
                while not stop.wait(max(0, next_send - time.monotonic())):
                    s.sendall(piece)
                    sent[i] += len(piece)
                    next_send += 0.1
                # Still open: it kept to the rate.
                s.settimeout(0)
                try:
                    lifetimes.append(("open" if s.recv(1) else "eof", time.monotonic() - opened))
                except BlockingIOError:
                    lifetimes.append(("open", time.monotonic() - opened))
            except (BrokenPipeError, ConnectionResetError):
                lifetimes.append(("closed", time.monotonic() - opened))
            s.close()

        start_rss = self.service.status_kib("VmRSS")
        result, ends = self.hold_while_probing(attack, 2)
        peak = self.service.status_kib("VmHWM")
        report("trickled bodies", {"probe": result, "sent_kib": [n // 1024 for n in sent],
                                   "ends": ends, "rss_start_mib": round(start_rss / 1024, 1),
                                   "peak_mib": round(peak / 1024, 1)})
        self.assert_probe_answered(result)
        self.assertEqual([e for e, _ in ends], ["open", "open"])
        if SANITIZED != "yes":
            self.assertLess((peak - start_rss) * 1024, 64 * MIB)

    def test_idle_connections_from_many_addresses_hold_no_one_up(self):
        # 61 idle connections from each of 18 addresses (1,098), the defaults otherwise
        # (max_connections 4096: none needs to be shed).
        result, closed, opened_s = self.idle_flood(18, 61)
        report("idle connections", {"connections": 18 * 61, "open_s": round(opened_s, 2),
                                    "probe": result, "closed": len(closed)})
        self.assert_probe_answered(result)
        self.assertEqual(closed, [])


class ConnectionLimitTest(AttackBase):
    LIMITS = {"max_connections": 256}

    def test_idle_connections_past_the_connection_limit_are_shed_oldest_first(self):
        # 360 idle connections from 18 addresses against a limit of 256 (idle ones are shed
        # past 240 open): the probes get in, and the connections closed to make room are
        # the oldest ones.
        result, closed, opened_s = self.idle_flood(18, 20)
        report("idle connections past the limit", {
            "connections": 360, "max_connections": 256, "open_s": round(opened_s, 2),
            "probe": result, "closed": len(closed)})
        self.assert_probe_answered(result)
        # At least the connections past the shedding mark, and the probes' own room.
        self.assertGreaterEqual(len(closed), 360 - 240)
        self.assertEqual(closed, list(range(len(closed))), "not the oldest ones")


class OpenFileLimitTest(unittest.TestCase):
    def test_the_open_file_limit_is_raised_to_fit_the_connection_limit(self):
        # (soft, hard open-file limits the service starts with, the soft limit it runs with,
        # the log line that says so). max_connections 4096 wants 4096 + 1024 files.
        cases = [
            (1024, 20000, 5120, r"open-file limit raised from 1024 to 5120 for 4096 connections"),
            (1024, 2048, 2048, r"the open-file limit \(2048, hard 2048\) fits 1024 connections, "
                               r"not max_connections 4096; serving at most 1024"),
        ]
        for soft, hard, running, line in cases:
            with self.subTest(soft=soft, hard=hard), tempfile.TemporaryDirectory() as folder:
                import resource
                if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < hard:
                    self.skipTest("the open-file hard limit is below %d" % hard)
                wrapper = os.path.join(folder, "limited.sh")
                with open(wrapper, "w") as f:
                    f.write("#!/bin/sh\nulimit -Sn %d && ulimit -Hn %d && exec %s \"$@\"\n"
                            % (soft, hard, os.path.abspath(SERVICE)))
                os.chmod(wrapper, 0o755)
                service = kdx_service.Service(wrapper, folder, {}, log_level="info")
                try:
                    service.wait_log(line, 10)
                    with open("/proc/%d/limits" % service.proc.pid) as f:
                        limits = re.search(r"Max open files\s+(\d+)\s+(\d+)", f.read())
                    self.assertEqual(int(limits.group(1)), running)
                    # It serves.
                    p = subprocess.run([LOAD, "--url", service.url, "--key-file",
                                        service.key_file, "--op", "check"],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(json.loads(p.stdout)["ok"], 1, p.stderr)
                finally:
                    self.assertEqual(service.stop(), 0)


class DefaultKeyTest(unittest.TestCase):
    def start(self, folder, key, listen):
        argv = [SERVICE, "--listen", listen, "--data-dir", folder]
        env = dict(os.environ)
        env.pop("KDX_KEY_TEXT", None)
        if key is not None:
            key_file = os.path.join(folder, "key.txt")
            with open(key_file, "w") as f:
                f.write(key + "\n")
            argv += ["--key-file", key_file]
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)

    def test_the_default_key_in_any_case_is_refused_off_loopback(self):
        for key in (None, "8A4F2C71", "8a4f2c71", "8a4F2c71"):
            with self.subTest(key=key), tempfile.TemporaryDirectory() as folder:
                proc = self.start(folder, key, "0.0.0.0:0")
                try:
                    out, err = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(out, "")
                self.assertIn("Refusing to listen on 0.0.0.0 with the default key text", err)
        # On loopback the same key starts.
        with tempfile.TemporaryDirectory() as folder:
            proc = self.start(folder, "8a4f2c71", "127.0.0.1:0")
            try:
                self.assertTrue(proc.stdout.readline().startswith("listening on http://127.0.0.1:"))
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    kdx_service.main(("--load", "--seal", "--service", "--sanitized"))
