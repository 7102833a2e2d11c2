#!/usr/bin/env python3
"""Load and fault tests of large request bodies and of answers that wait for their reader,
against a kdx-dataservice process on 127.0.0.1 (port 0):

- many slow large bodies without a key, from several addresses, are staged to files and
  leave the in-memory budget to the other calls;
- a streamed answer whose reader pauses longer than header_timeout_s (shorter than
  write_timeout_s) is delivered whole and its connection kept; one whose reader takes
  nothing is closed after write_timeout_s, not header_timeout_s.

    bodies_test.py --load PATH --service PATH [--sanitized yes|no] [unittest arguments]

The streamed answers' requests are sealed with kdx-wire (KDX_WIRE in the environment).
Every wait is for an observed state and bounded in time; every test starts its own service
and stops it.
"""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import kdx_service  # noqa: E402
import load_test  # noqa: E402
from kdx_service import wait_until  # noqa: E402
from load_test import (MIB, AttackBase, ServiceTest, attacker_addresses, connect_from,  # noqa: E402
                       fetch_request, post, read_head, report, sealed_request)

LOAD = None
SERVICE = None
SANITIZED = "no"


def setUpModule():
    # The helpers of load_test read its own globals.
    load_test.LOAD, load_test.SERVICE, load_test.SANITIZED = LOAD, SERVICE, SANITIZED


def open_fds_under(pid, folder):
    """Files under `folder` that process `pid` holds open."""
    n = 0
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).startswith(folder):
                n += 1
        except OSError:
            pass
    return n


class SlowLargeBodiesTest(AttackBase):
    """64 connections from 4 addresses announce large bodies and send 100 KiB/s each (above
    min_body_bytes_per_s, so they are kept). Scaled down from 256 MiB bodies and the 512
    MiB budget: together they send more than the in-memory budget within a few seconds,
    which, held in memory, would answer every other call 503 from then on."""
    BODY = 16 * MIB
    BUDGET = 32 * MIB  # each address's share: BODY (a quarter of the budget is less)
    CONNECTIONS = 64
    ADDRESSES = 4
    LIMITS = {"max_request_bytes": BODY, "max_inflight_request_bytes": BUDGET}

    def test_slow_large_bodies_without_a_key_leave_small_calls_answered(self):
        staging = os.path.realpath(os.path.join(self.tmp.name, "kdx-staging")) + "/"
        addresses = attacker_addresses(self.ADDRESSES)
        piece = b"x" * (10 * 1024)
        sent = [0] * self.CONNECTIONS
        ends = [None] * self.CONNECTIONS
        stop = threading.Event()
        # Every connection's headers arrive before any body byte, so that each is taken
        # (headers hold nothing of either budget).
        headers_sent = threading.Barrier(self.CONNECTIONS)

        def attack(i):
            s = connect_from(addresses[i % self.ADDRESSES], self.service.port)
            try:
                s.sendall(post(b"Content-Length: %d\r\n" % self.BODY))
                headers_sent.wait(timeout=30)
                next_send = time.monotonic()
                while not stop.wait(max(0, next_send - time.monotonic())):
                    s.sendall(piece)
                    sent[i] += len(piece)
                    next_send += 0.1
                s.setblocking(False)
                try:
                    ends[i] = "open" if s.recv(1) else "eof"
                except BlockingIOError:
                    ends[i] = "open"
            except (BrokenPipeError, ConnectionResetError):
                ends[i] = "closed"
            except threading.BrokenBarrierError:
                ends[i] = "not started"
            finally:
                s.close()

        start_rss = self.service.status_kib("VmRSS")
        threads = [threading.Thread(target=attack, args=(i,)) for i in range(self.CONNECTIONS)]
        for t in threads:
            t.start()
        try:
            # Each body has its staging file, and together they have sent more than the
            # in-memory budget holds.
            wait_until(lambda: open_fds_under(self.service.proc.pid, staging) == self.CONNECTIONS,
                       30, "every body to have its staging file")
            wait_until(lambda: sum(sent) > 2 * self.BUDGET, 60,
                       "the bodies to pass twice the in-memory budget")
            result = self.finish_probe(self.start_probe())
            sent_at_probe_end = sum(sent)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        peak = self.service.status_kib("VmHWM")
        # Closed by their clients: their files go.
        wait_until(lambda: open_fds_under(self.service.proc.pid, staging) == 0, 30,
                   "the staging files to be closed")
        report("slow large bodies", {
            "connections": self.CONNECTIONS, "addresses": self.ADDRESSES,
            "budget_mib": self.BUDGET // MIB, "sent_mib": round(sent_at_probe_end / MIB, 1),
            "probe": result, "ends": sorted(set(e for e in ends if e)),
            "rss_start_mib": round(start_rss / 1024, 1), "peak_mib": round(peak / 1024, 1)})
        self.assert_probe_answered(result)
        # Every sender kept to the rate and was kept.
        self.assertEqual(set(ends), {"open"})
        if SANITIZED != "yes":
            # Their bytes went to files, not to memory.
            self.assertLess((peak - start_rss) * 1024, self.BUDGET)
        # The budget was never the senders': a real call goes on being answered.
        self.assertEqual(self.load("--op", "check")["ok"], 1)


# A fetch of about 2 MiB of incompressible rows: a paused reader's socket buffers (its
# receive buffer kept small) leave most of it in the service's send queue, so the service
# has written the whole answer long before its reader has taken it.
PAUSED_ROWS = 8000
PAUSED_SQL = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
              "SELECT i, randomblob(256) AS b FROM n" % PAUSED_ROWS)
CHUNKED_END = b"\r\n0\r\n\r\n"


class PausedReaderTest(ServiceTest):
    HEADER_TIMEOUT = 1
    WRITE_TIMEOUT = 5
    PAUSE = 3  # longer than header_timeout_s, shorter than write_timeout_s
    LIMITS = {"header_timeout_s": HEADER_TIMEOUT, "write_timeout_s": WRITE_TIMEOUT}

    def setUp(self):
        # The service's send queue must be able to hold the whole answer.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            wmem_max = int(f.read().split()[2])
        if wmem_max < 3 * MIB:
            self.skipTest("net.ipv4.tcp_wmem allows a send queue of %d bytes only" % wmem_max)
        super().setUp()
        self.request = fetch_request(sealed_request(
            self.service.key_file, "GetDataAndSchema",
            [("vDataname", "String", "demo"), ("vSQL", "String", PAUSED_SQL),
             ("vMaxRows", "Integer", -1)]))

    def asker(self):
        """A connection with a small receive buffer that has sent the fetch."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.connect(("127.0.0.1", self.service.port))
        s.sendall(self.request)
        return s

    def service_side(self, sock):
        """The service's end of `sock` in /proc/net/tcp: (state, bytes in its send queue),
        or None once it is gone. States: 1 established, 4 fin-wait-1 (the service closed
        it with bytes still to send), ..."""
        client_port = sock.getsockname()[1]
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if (int(local.split(":")[1], 16) == self.service.port
                        and int(remote.split(":")[1], 16) == client_port):
                    return int(fields[3], 16), int(fields[4].split(":")[0], 16)
        return None

    def read_answer(self, sock, rest=b""):
        """The rest of a streamed answer, up to its end (the chunked body's last chunk)."""
        data = rest
        sock.settimeout(60)
        while not data.endswith(CHUNKED_END):
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        return data

    def test_a_paused_reader_gets_its_whole_answer_and_a_silent_one_waits_out_the_write_timeout(self):
        paused, silent = self.asker(), self.asker()
        try:
            # Both answers are written: what the readers' buffers do not hold waits in the
            # service's send queues.
            sent_at = wait_until(
                lambda: time.monotonic() if all(
                    (lambda side: side and side[1] > MIB)(self.service_side(s))
                    for s in (paused, silent)) else None,
                30, "both answers to wait in the service's send queues")
            # The pause under test: longer than the idle time of a connection.
            time.sleep(self.PAUSE)
            silent_during_pause = self.service_side(silent)
            status, headers, rest = read_head(paused)
            first = self.read_answer(paused, rest)
            # The connection was kept: the next request on it is answered too.
            paused.sendall(self.request)
            status2, _, rest2 = read_head(paused)
            second = self.read_answer(paused, rest2)
            # The silent reader's connection is closed once write_timeout_s has passed
            # without its taking a byte.
            wait_until(lambda: (lambda side: side is None or side[0] != 1)(
                self.service_side(silent)), self.WRITE_TIMEOUT + 15,
                "the silent reader's connection to be closed")
            silent_closed_after = time.monotonic() - sent_at
        finally:
            paused.close()
            silent.close()
        report("paused readers", {
            "header_timeout_s": self.HEADER_TIMEOUT, "write_timeout_s": self.WRITE_TIMEOUT,
            "pause_s": self.PAUSE, "answer_bytes": len(first), "second_answer_bytes": len(second),
            "silent_during_pause": silent_during_pause,
            "silent_closed_after_s": round(silent_closed_after, 2)})
        self.assertEqual((status, headers.get("content-type")), (200, load_test.FRAMES))
        self.assertTrue(first.endswith(CHUNKED_END), "the paused reader's answer was cut")
        self.assertGreater(len(first), 2 * MIB - 256 * 1024)
        self.assertEqual(status2, 200)
        self.assertTrue(second.endswith(CHUNKED_END))
        self.assertGreater(len(second), 2 * MIB - 256 * 1024)
        self.assertIsNotNone(silent_during_pause)
        self.assertEqual(silent_during_pause[0], 1, "closed after header_timeout_s")
        self.assertGreaterEqual(silent_closed_after, self.WRITE_TIMEOUT - 0.5)
        self.assertLess(silent_closed_after, self.WRITE_TIMEOUT + 10)


if __name__ == "__main__":
    kdx_service.main(("--load", "--service", "--sanitized"))
