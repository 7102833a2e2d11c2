"""A version-2 request captured and sent again after kdx-dataservice was killed (SIGKILL)
and started again on the same data folder is refused, and its statement ran once: the
service's accepted salts outlive the process (docs/service.md "Envelope versions and
replay"). Runs the real kdx-dataservice on 127.0.0.1 and seals the request with kdx-wire."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import kdx_service  # noqa: E402

SERVICE = None
WIRE = None


def seal(key_file, method, values):
    """A version-2 request envelope of `method` with `values` (name, type, value triples)."""
    message = {"kind": "request", "interface": "KDXDataservice", "method": method,
               "values": [{"name": n, "type": t, "value": v} for n, t, v in values]}
    p = subprocess.run([WIRE, "encode", "--key-text-file", key_file, "--cipher", "aes256gcm"],
                       input=json.dumps(message).encode(), capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return p.stdout


def post(url, body):
    """The status and body of one POST."""
    request = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def execute(key_file, sql):
    return seal(key_file, "ExecuteSQL", [("vDataname", "String", "db"), ("vSQL", "String", sql)])


class ReplayAfterKill(unittest.TestCase):
    def test_a_request_accepted_before_a_kill_is_refused_after_the_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            data = ["db=sqlite:" + os.path.join(folder, "db.sqlite")]
            first = kdx_service.Service(SERVICE, folder, {"workers": 2}, data=data)
            try:
                self.assertEqual(post(first.url, execute(first.key_file,
                                                         "create table t (a integer)"))[0], 200)
                insert = execute(first.key_file, "insert into t values (1)")
                self.assertEqual(post(first.url, insert)[0], 200)
                self.assertEqual(post(first.url, insert), (400, b"Bad request envelope\n"))
            finally:
                self.assertEqual(first.stop(signal.SIGKILL), -signal.SIGKILL)
            second = kdx_service.Service(SERVICE, folder, {"workers": 2}, data=data,
                                         log_level="info")
            try:
                second.wait_log(r"replay: \d+ salt\(s\) accepted before the start are remembered")
                self.assertEqual(post(second.url, insert), (400, b"Bad request envelope\n"))
                second.wait_log(r"refused a request envelope from 127\.0\.0\.1: the request was "
                                r"sent before")
                # A request sealed afresh is new.
                self.assertEqual(post(second.url, execute(second.key_file,
                                                          "insert into t values (2)"))[0], 200)
            finally:
                self.assertEqual(second.stop(), 0)
            with sqlite3.connect(os.path.join(folder, "db.sqlite")) as db:
                self.assertEqual(db.execute("select a from t order by a").fetchall(), [(1,), (2,)])


if __name__ == "__main__":
    kdx_service.main(("--service", "--wire"))
