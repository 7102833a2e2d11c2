"""kdx-dataservice reads its keys again on SIGHUP (docs/service.md "Keys and grants"): a
removed key is refused from then on, an added one works at once, a file that does not
load leaves the keys as they were, and a data name listed in read_only_data or taken off
it writes nothing or writes again from then on. Runs the real kdx-dataservice on 127.0.0.1
and seals the requests with kdx-wire."""
import json
import os
import signal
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

KEYS = {1: "1111222233334444", 2: "5555666677778888"}


def write_secret(path, text):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text + "\n")


def keys_toml(numbers, data='["*"]'):
    return "".join('[[keys]]\nnumber = %d\nname = "k%d"\nkey_file = "k%d.key"\ndata = %s\n'
                   % (n, n, n, data) for n in numbers)


def seal(folder, number, method, values=()):
    """A request of KDXDataservice `method` sealed with key `number`'s text and number;
    `values` are (name, type, value)."""
    message = {"kind": "request", "interface": "KDXDataservice", "method": method,
               "values": [{"name": n, "type": t, "value": v} for n, t, v in values]}
    p = subprocess.run([WIRE, "encode", "--key-text-file", os.path.join(folder, "k%d.key" % number),
                        "--key-number", str(number)],
                       input=json.dumps(message).encode(), capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return p.stdout


def check_connection(folder, number):
    """The status of a CheckConnection sealed with key `number`'s text and number."""
    return seal(folder, number, "CheckConnection")


def execute(url, folder, sql):
    """The answer of an ExecuteSQL on data name db sealed with key 1, as kdx-wire decodes it
    (JSON)."""
    request = urllib.request.Request(
        url, data=seal(folder, 1, "ExecuteSQL", [("vDataname", "String", "db"),
                                                 ("vSQL", "String", sql)]),
        method="POST", headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(request, timeout=30) as r:
        answer = r.read()
    p = subprocess.run([WIRE, "decode", "--compact", "--key-text-file",
                        os.path.join(folder, "k1.key")],
                       input=answer, capture_output=True, timeout=30)
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())
    return json.loads(p.stdout)


def post(url, body):
    request = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


class KeysReload(unittest.TestCase):
    def test_sighup_removes_adds_and_keeps_the_keys_of_a_broken_file(self):
        with tempfile.TemporaryDirectory() as folder:
            for n, text in KEYS.items():
                write_secret(os.path.join(folder, "k%d.key" % n), text)
            data = ["db=sqlite:" + os.path.join(folder, "db.sqlite")]
            service = kdx_service.Service(SERVICE, folder, {"workers": 2}, data=data,
                                          log_level="info", top=keys_toml([1]))

            def rewrite(top):
                with open(service.config, "w") as f:
                    f.write(top + "[limits]\nworkers = 2\n")

            try:
                self.assertEqual(post(service.url, check_connection(folder, 1)), 200)
                self.assertEqual(post(service.url, check_connection(folder, 2)), 400)
                service.wait_log(r"call CheckConnection from 127\.0\.0\.1 key=k1: ok")

                # Key 1 removed, key 2 added.
                mark = service.mark()
                rewrite(keys_toml([2]))
                service.proc.send_signal(signal.SIGHUP)
                service.wait_log(r"SIGHUP: keys read again from ", start=mark)
                service.wait_log(r"key 1 \(k1\) removed: 0 transaction\(s\) rolled back", start=mark)
                self.assertEqual(post(service.url, check_connection(folder, 1)), 400)
                self.assertEqual(post(service.url, check_connection(folder, 2)), 200)

                # A grant of a data name that does not exist: the keys stay as they were.
                mark = service.mark()
                rewrite(keys_toml([1, 2], data='["nosuch"]'))
                service.proc.send_signal(signal.SIGHUP)
                service.wait_log(r"SIGHUP: the keys of .*kdx\.toml do not load, the keys stay as "
                                 r"they were: .*kdx\.toml:1: keys\.data: no data name \"nosuch\"",
                                 start=mark)
                self.assertEqual(post(service.url, check_connection(folder, 1)), 400)
                self.assertEqual(post(service.url, check_connection(folder, 2)), 200)
                # No key text reaches the log.
                for text in KEYS.values():
                    self.assertFalse(any(text in line for line in service.lines), text)
            finally:
                self.assertEqual(service.stop(), 0)

    def test_sighup_serves_a_data_name_read_only_and_read_write_again(self):
        with tempfile.TemporaryDirectory() as folder:
            write_secret(os.path.join(folder, "k1.key"), KEYS[1])
            data = ["db=sqlite:" + os.path.join(folder, "db.sqlite")]
            service = kdx_service.Service(SERVICE, folder, {"workers": 2}, data=data,
                                          log_level="info", top=keys_toml([1]))

            def reload(top, line):
                mark = service.mark()
                with open(service.config, "w") as f:
                    f.write(top + keys_toml([1]) + "[limits]\nworkers = 2\n")
                service.proc.send_signal(signal.SIGHUP)
                service.wait_log(line, start=mark)
                service.wait_log(r"SIGHUP: keys read again from ", start=mark)

            try:
                created = execute(service.url, folder, "CREATE TABLE t (id INTEGER)")
                self.assertEqual(created["kind"], "response")
                self.assertEqual(execute(service.url, folder, "INSERT INTO t VALUES (1)")["kind"],
                                 "response")
                reload('read_only_data = ["db"]\n',
                       r"data name db is served read-only from now on")
                refused = execute(service.url, folder, "INSERT INTO t VALUES (2)")
                self.assertEqual((refused["kind"], refused.get("message")),
                                 ("exception", "attempt to write a readonly database"))
                reload("", r"data name db is served read-write from now on")
                self.assertEqual(execute(service.url, folder, "INSERT INTO t VALUES (3)")["kind"],
                                 "response")
            finally:
                self.assertEqual(service.stop(), 0)


if __name__ == "__main__":
    kdx_service.main(("--service", "--wire"))
