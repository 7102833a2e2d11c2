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
    LIMITS = {"max_request_bytes": BODY, "max_inflight_request_bytes": BUDGET,
              "max_connections_per_ip": 512}

    def test_large_bodies_without_a_key_stay_within_the_budget(self):
        clients = 8
        start_rss = self.service.status_kib("VmRSS")
        block = os.urandom(MIB)
        socks = [self.connect() for _ in range(clients)]
        # Every client's headers arrive before any body, so the budget is taken by the
        # first ones and the rest are refused at once. Expect: 100-continue makes each
        # client wait for the service's word before sending its body.
        for s in socks:
            s.sendall(post(b"Content-Length: %d\r\nExpect: 100-continue\r\n" % self.BODY))
        statuses = [None] * clients

        def client(i):
            s = socks[i]
            s.settimeout(60)
            first = s.recv(4096)
            m = re.match(rb"HTTP/1\.1 (\d{3}) ", first)
            if m and m.group(1) == b"100":
                for _ in range(self.BODY // MIB):
                    s.sendall(block)
                got, _ = read_answers(s, 60)
                statuses[i] = got[0] if got else None
            else:
                statuses[i] = int(m.group(1)) if m else None
            s.close()

        workers = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        peak = self.service.status_kib("VmHWM")
        if SANITIZED == "yes":
            after = self.service.status_kib("VmRSS")
        else:
            after = wait_until(lambda: (lambda r: r if r < start_rss + 16 * 1024 else None)(
                self.service.status_kib("VmRSS")), 20, "the service's RSS to fall back")
        report("memory before authentication", {
            "clients": clients, "body_mib": self.BODY // MIB, "budget_mib": self.BUDGET // MIB,
            "statuses": statuses, "rss_start_mib": round(start_rss / 1024, 1),
            "peak_mib": round(peak / 1024, 1), "rss_after_mib": round(after / 1024, 1)})
        # Refused one way or the other: 400 once the body was read, 503 over the budget.
        self.assertTrue(set(statuses) <= {400, 503}, statuses)
        self.assertIn(400, statuses)
        self.assertIn(503, statuses)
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

        workers = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=150)
        peak = self.service.status_kib("VmHWM")
        if SANITIZED == "yes":
            after = self.service.status_kib("VmRSS")
        else:
            # Nothing of a request outlives its call (no buffer kept by a worker thread).
            after = wait_until(lambda: (lambda r: r if r < start_rss + 16 * 1024 else None)(
                self.service.status_kib("VmRSS")), 20, "the service's RSS to fall back")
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
        # the connection ends. libmicrohttpd answers some malformed lengths itself.
        chunk = b"100000\r\n" + b"x" * MIB + b"\r\n"
        cases = [
            ("no Content-Length", post(b""), 411),
            ("negative Content-Length", post(b"Content-Length: -1\r\n"), 400),
            ("signed Content-Length", post(b"Content-Length: +10\r\n"), 400),
            ("hex Content-Length", post(b"Content-Length: 0x10\r\n"), 400),
            ("Content-Length over the limit", post(b"Content-Length: %d\r\n" % (self.LIMIT + 1)),
             413),
            ("Content-Length over 64 bits",
             post(b"Content-Length: 99999999999999999999999\r\n"), 413),
            ("body longer than Content-Length: the rest is not read as a request",
             post(b"Content-Length: 10\r\n", b"0123456789" + b"GARBAGE" * 100 + b"\r\n\r\n"),
             400),
            ("chunked body growing past the limit",
             post(b"Transfer-Encoding: chunked\r\n", chunk + chunk), None),
            ("another path", b"POST /bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 404),
            ("another method", b"PUT /BIN HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
             405),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                s = self.connect()
                try:
                    s.sendall(sent)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                statuses, end = read_answers(s)
                s.close()
                # Every status line seen is the refusal (libmicrohttpd may repeat its own).
                self.assertEqual(set(statuses), {expected} if expected else set(), statuses)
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
        self.assertGreaterEqual(lived, self.LIMITS["header_timeout_s"] - 0.2)
        self.assertLess(lived, self.LIMITS["header_timeout_s"] + 5)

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
