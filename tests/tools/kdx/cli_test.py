#!/usr/bin/env python3
"""The kdx command line against the real kdx-dataservice.

Starts kdx-dataservice on 127.0.0.1 port 0 with a small SQLite fixture and a key file of
its own, runs `kdx` as a user would (through pipes, and through a pseudo-terminal where the
progress line matters) and checks standard output, standard error and the exit codes.

    cli_test.py --kdx PATH --service PATH [unittest arguments]
"""
import fcntl
import http.server
import json
import os
import pty
import re
import select
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import termios
import tempfile
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import kdx_service  # noqa: E402

KDX = None
SERVICE = None
BACKEND = "sqlite"

KEY_TEXT = kdx_service.KEY_TEXT
# The library's text, as kdx shows it: control characters escaped.
UNABLE_SHOWN = "Unable to connect to server. \\r\\nIs the Kedrix Data Service running ?"

# Exit codes of kdx (tools/kdx/main.cc).
EXIT_OK, EXIT_NO, EXIT_USAGE, EXIT_GENERAL, EXIT_TRANSPORT, EXIT_SERVER, EXIT_FILE = range(7)
EXIT_OUTPUT = 9


def read_terminal(master, seconds=60):
    """What the terminal `master` shows until it closes (end of input or EIO) or stays
    silent for `seconds`."""
    seen = b""
    while select.select([master], [], [], seconds)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def make_fixture(path):
    c = sqlite3.connect(path)
    c.executescript("""
        CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), score REAL,
                             note TEXT, pic BLOB);
        INSERT INTO people VALUES (1, 'Ada', 9.5, 'first', NULL),
                                  (2, 'Bob, Jr.', NULL, 'say "hi"', NULL),
                                  (3, 'Zoë', 7, NULL, NULL);
        CREATE VIEW top_people AS SELECT name FROM people WHERE score > 8;
        CREATE TABLE copies (id INTEGER, name VARCHAR(40));
        CREATE TABLE job_out (id INTEGER, name VARCHAR(40));
        CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, data BLOB);
        INSERT INTO docs (id) VALUES (1), (2), (3);
    """)
    c.commit()
    c.close()


class Service:
    """kdx-dataservice on a port of its own choosing, stopped by stop()."""

    def __init__(self, folder):
        self.db = os.path.join(folder, "fx.db")
        make_fixture(self.db)
        self.key_file = os.path.join(folder, "key.txt")
        # The key is the owner's alone, as kdx and the service warn otherwise.
        with open(os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(KEY_TEXT + "\n")
        self.proc = subprocess.Popen(
            [SERVICE, "--listen", "127.0.0.1:0", "--key-file", self.key_file,
             "--data", "fx=sqlite:" + self.db, "--data-dir", folder, "--log-level", "warn"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("kdx-dataservice did not start: %r" % line)
        self.url = line[len("listening on "):].strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)


class Answer500(http.server.BaseHTTPRequestHandler):
    """An HTTP service that fails every request."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"internal failure"
        self.send_response(500)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class AnswerStateUnavailable(Answer500):
    """An HTTP service that answers as kdx-dataservice does while its state database does
    not answer."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"Service unavailable: the state database does not answer\n"
        self.send_response(503)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.service = Service(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def kdx(self, *args, key=True, url=None, env=None, stdin=None):
        """Runs kdx through pipes; answers (exit code, stdout, stderr) with the texts
        decoded as UTF-8 and line ends kept as they are."""
        e = {k: v for k, v in os.environ.items()
             if k not in ("KDX_URL", "KDX_KEY_TEXT", "KDX_KEY_NUMBER", "KDX_JOB_PASSWORD")}
        e.update(env or {})
        argv = [KDX, "--url", url or self.service.url]
        if key:
            argv += ["--key-file", self.service.key_file]
        p = subprocess.run(argv + list(args), capture_output=True, env=e,
                           input=stdin.encode() if stdin is not None else None, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def run_kdx(self, argv, **kw):
        """Runs kdx with exactly `argv` (no options added); answers (exit code, stdout,
        stderr)."""
        p = subprocess.run([KDX] + argv, capture_output=True, timeout=120, **kw)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def ok(self, *args, **kw):
        rc, out, err = self.kdx(*args, **kw)
        self.assertEqual((rc, err), (0, ""), out)
        return out

    def path(self, name):
        return os.path.join(self.dir, name)

    # ---- connection, settings and errors -------------------------------------------

    def test_connect(self):
        self.assertEqual(self.ok("connect"), "connected to %s\n" % self.service.url)
        # The key from the environment instead of a file.
        self.assertEqual(self.kdx("connect", key=False, env={"KDX_KEY_TEXT": KEY_TEXT})[0], 0)

    def test_connection_failures(self):
        # A port that is bound but not listening: refused, and taken by nobody else.
        idle = socket.socket()
        idle.bind(("127.0.0.1", 0))
        refused_url = "http://127.0.0.1:%d/BIN" % idle.getsockname()[1]
        failing = http.server.HTTPServer(("127.0.0.1", 0), Answer500)
        threading.Thread(target=failing.serve_forever, daemon=True).start()
        unavailable = http.server.HTTPServer(("127.0.0.1", 0), AnswerStateUnavailable)
        threading.Thread(target=unavailable.serve_forever, daemon=True).start()
        here = urllib.parse.urlsplit(self.service.url)
        try:
            cases = [
                # (what, kdx options, the start of the cause, a part of the hint)
                ("wrong key", dict(key=False, env={"KDX_KEY_TEXT": "A1B2C3D4"}),
                 "HTTP 400", "the key text (--key-file, $KDX_KEY_TEXT) differs"),
                ("default key", dict(key=False), "HTTP 400", "the key text"),
                ("a key number the service does not hold", dict(env={"KDX_KEY_NUMBER": "7"}),
                 "HTTP 400", "it holds no key number 7 (--key-number, $KDX_KEY_NUMBER), or that "
                 "key's text differs from the key text (--key-file, $KDX_KEY_TEXT)"),
                ("wrong path", dict(url=here._replace(path="/nope").geturl()),
                 "HTTP 404", "path is not the service's"),
                ("refused", dict(url=refused_url), "Failed to connect to 127.0.0.1 port ",
                 "nothing listens at that host and port"),
                ("unknown host", dict(url="http://no-such-host.invalid/BIN"),
                 "Could not resolve host", "unknown host"),
                ("https to http", dict(url=here._replace(scheme="https").geturl()), "",
                 "TLS failed: https:// against an http service"),
                ("HTTP 500", dict(url="http://127.0.0.1:%d/BIN" % failing.server_port),
                 "HTTP 500", "the service failed while answering"),
                ("state database down",
                 dict(url="http://127.0.0.1:%d/BIN" % unavailable.server_port),
                 "HTTP 503 Service Unavailable: Service unavailable: the state database does "
                 "not answer", "the service's state database does not answer"),
            ]
            for what, kw, cause, hint in cases:
                with self.subTest(what):
                    rc, out, err = self.kdx("dbs", **kw)
                    self.assertEqual((rc, out), (EXIT_GENERAL, ""), err)
                    lines = err.split("\n")
                    self.assertEqual(len(lines), 3, err)  # two lines, then the last line end
                    self.assertEqual(lines[0], UNABLE_SHOWN)
                    self.assertTrue(lines[1].startswith("Cause: " + cause), lines[1])
                    self.assertIn("; hint: ", lines[1])
                    self.assertIn(hint, lines[1].split("; hint: ", 1)[1])
                    self.assertNotIn(KEY_TEXT, err)
                    self.assertNotIn("\r", err)
        finally:
            idle.close()
            failing.shutdown()
            failing.server_close()
            unavailable.shutdown()
            unavailable.server_close()
        self.assertEqual(self.kdx("dbs", url="ftp://x"), (EXIT_GENERAL, "", "Invalid URL format\n"))

    def test_server_text_is_escaped(self):
        rc, out, err = self.kdx("query", "fx", 'SELECT * FROM "\x1b[31mred\r"')
        self.assertEqual((rc, out), (EXIT_SERVER, ""))
        self.assertEqual(err, "An exception was raised on the server: "
                              "no such table: \\x1b[31mred\\r\n"
                              "SQLSTATE: 42P01\n")

    def test_cipher(self):
        # The service opens both envelope versions by default; the shell's calls use it too.
        for cipher in ("blowfish", "aes-256-gcm"):
            with self.subTest(cipher):
                self.assertEqual(self.ok("--cipher", cipher, "value", "fx", "SELECT 40 + 2"), "42\n")
                self.assertEqual(self.ok("shell", "fx", "--cipher", cipher, stdin="values (7);\n"),
                                 "column1\n-------\n      7\n(1 row)\n")
        rc, out, err = self.kdx("--cipher", "des", "connect")
        self.assertEqual((rc, out), (EXIT_USAGE, ""))
        self.assertIn("--cipher: des not in {blowfish,aes-256-gcm}", err)

    def test_key_file_errors_never_show_the_key(self):
        rc, out, err = self.kdx("connect", key=False,
                                env={"KDX_KEY_TEXT": "not-hex-secret"})
        self.assertEqual((rc, out), (EXIT_GENERAL, ""))
        self.assertEqual(err, "Invalid key text: 8 to 112 hexadecimal characters, an even number\n")
        missing = self.path("no-such-key")
        rc, out, err = self.kdx("--key-file", missing, "connect", key=False)
        self.assertEqual((rc, out), (EXIT_FILE, ""))
        self.assertEqual(err, 'Cannot open key file "%s". No such file or directory\n' % missing)

    def test_key_file_readable_by_others_is_warned_of(self):
        loose = self.path("loose-key.txt")
        with open(loose, "w") as f:
            f.write(KEY_TEXT + "\n")
        warning = ("kdx: warning: the key file \"%s\" is readable by group or others "
                   "(mode %%s); chmod 600 it\n" % loose)
        for mode, err in ((0o644, warning % "644"), (0o640, warning % "640"), (0o600, "")):
            with self.subTest(oct(mode)):
                os.chmod(loose, mode)
                self.assertEqual(self.kdx("--key-file", loose, "connect", key=False),
                                 (EXIT_OK, "connected to %s\n" % self.service.url, err))
                # The shell reads the key once and warns once, whatever it runs.
                rc, out, got = self.kdx("--key-file", loose, "shell", "fx", key=False,
                                        stdin="select 1 as a;\n.tables\n")
                self.assertEqual((rc, got), (EXIT_OK, err))
        # The service warns on its standard error, once, and starts all the same.
        os.chmod(loose, 0o644)
        p = subprocess.Popen([SERVICE, "--listen", "127.0.0.1:0", "--key-file", loose,
                              "--data-dir", self.dir, "--log-level", "error"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(p.stdout.readline().startswith("listening on "))
        finally:
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=60)
        self.assertEqual(err.count("readable by group or others"), 1, err)
        self.assertIn("the key file %s is readable by group or others (mode 644)" % loose, err)
        self.assertNotIn(KEY_TEXT, err)

    def test_command_suggestions_and_ranges(self):
        cases = [
            (["qurey", "fx", "SELECT 1"], "Unknown command 'qurey'. Did you mean 'query'?\n"),
            (["--quiet", "tabels", "fx"], "Unknown command 'tabels'. Did you mean 'tables'?\n"),
            (["job", "stauts", "external", "1"],
             "Unknown command 'job stauts'. Did you mean 'job status'?\n"),
            (["frobnicate"], "Unknown command 'frobnicate'. Run 'kdx --help' for the commands.\n"),
            (["--timeout-ms", "0", "connect"], "--timeout-ms: must be 1 or more, not 0\n"),
            (["query", "fx", "SELECT 1", "--limit", "-1"], "--limit: must be 0 or more, not -1\n"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                rc, out, err = self.kdx(*args)
                self.assertEqual((rc, out), (EXIT_USAGE, ""))
                self.assertEqual(err.splitlines(keepends=True)[0], first_line)

    def test_global_options_after_the_command(self):
        rc, out, err = self.run_kdx(["value", "fx", "SELECT count(*) FROM people",
                                     "--url", self.service.url,
                                     "--key-file", self.service.key_file, "-q"])
        self.assertEqual((rc, out, err), (EXIT_OK, "3\n", ""))
        rc, out, err = self.run_kdx(["job", "status", "bespoke", "9999", "--timeout-ms", "5000",
                                     "--key-file", self.service.key_file,
                                     "--url", self.service.url])
        self.assertEqual((rc, out, err), (EXIT_OK, "-1\tunknown\tUnknown job id 9999\n", ""))

    def test_version(self):
        for program, name in ((KDX, "kdx"), (SERVICE, "kdx-dataservice")):
            with self.subTest(name):
                p = subprocess.run([program, "--version"], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertRegex(p.stdout, r"^%s \d+\.\d+\.\d+\n$" % name)

    def test_output_that_cannot_be_written(self):
        argv = ["--url", self.service.url, "--key-file", self.service.key_file,
                "query", "fx", "SELECT id FROM people"]
        def close_stdout():
            os.close(1)

        cases = [
            ("full device", dict(), "No space left on device"),
            ("closed", dict(preexec_fn=close_stdout), "Bad file descriptor"),
        ]
        for what, kw, reason in cases:
            with self.subTest(what), open("/dev/full", "wb") as full:
                p = subprocess.run([KDX] + argv, stdout=full, stderr=subprocess.PIPE,
                                   timeout=120, **kw)
                self.assertEqual((p.returncode, p.stderr.decode()),
                                 (EXIT_OUTPUT, "kdx: cannot write the output: %s\n" % reason))
        # A failure keeps its own code; the output's failure is reported too.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([KDX] + argv[:4] + ["exists", "fx", "nope"],
                               stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (EXIT_NO, "kdx: cannot write the output: No space left on device\n"))

    def test_usage_errors(self):
        for args in (["query", "fx"], ["frobnicate"], ["query", "fx", "select 1", "--format", "xml"],
                     ["job", "status", "sideways", "1"], []):
            with self.subTest(args=args):
                rc, out, err = self.kdx(*args)
                self.assertEqual(rc, EXIT_USAGE)
                self.assertNotEqual(err, "")

    # ---- queries and statements --------------------------------------------------

    def test_query_formats(self):
        sql = "SELECT id, name, score, note FROM people ORDER BY id"
        self.assertEqual(self.ok("query", "fx", sql), (
            "id | name     | score | note\n"
            "---+----------+-------+---------\n"
            " 1 | Ada      |   9.5 | first\n"
            " 2 | Bob, Jr. |  NULL | say \"hi\"\n"
            " 3 | Zoë      |     7 | NULL\n"
            "(3 rows)\n"))
        self.assertEqual(self.ok("query", "fx", sql, "--format", "csv"), (
            "id,name,score,note\n"
            "1,Ada,9.5,first\n"
            "2,\"Bob, Jr.\",,\"say \"\"hi\"\"\"\n"
            "3,Zoë,7,\n"))
        rows = json.loads(self.ok("query", "fx", sql, "--format", "json"))
        self.assertEqual(rows, [
            {"id": 1, "name": "Ada", "score": 9.5, "note": "first"},
            {"id": 2, "name": "Bob, Jr.", "score": None, "note": 'say "hi"'},
            {"id": 3, "name": "Zoë", "score": 7.0, "note": None},
        ])
        self.assertEqual(self.ok("query", "fx", sql, "--format", "csv", "--limit", "1"),
                         "id,name,score,note\n1,Ada,9.5,first\n")
        self.assertEqual(self.ok("query", "fx", "SELECT id FROM people WHERE id > 9"),
                         "id\n--\n(0 rows)\n")
        self.assertEqual(self.ok("query", "fx", "SELECT id FROM people WHERE id > 9",
                                 "--format", "json"), "[]\n")

    def test_postgresql_dates_times_and_instants(self):
        # A date shows no time, a time stays a time, an instant shows its offset (UTC);
        # a timestamp without zone stays as it is.
        uri = os.environ.get("KDX_TEST_PG_URI", "")
        if not uri:
            self.skipTest("KDX_TEST_PG_URI is not set")
        folder = tempfile.mkdtemp(dir=self.dir)
        service = kdx_service.Service(SERVICE, folder, {}, data=["pg=" + uri])
        try:
            sql = ("SELECT date '2024-01-02' AS d, time '03:04:05.25' AS t, "
                   "timestamptz '2024-01-02 03:04:05+02' AS tz, "
                   "timestamp '2024-01-02 03:04:05.5' AS ts")
            argv = ["--url", service.url, "--key-file", service.key_file, "query", "pg", sql]
            rc, out, err = self.run_kdx(argv + ["--format", "csv"])
            self.assertEqual((rc, err), (0, ""), out)
            self.assertEqual(out, "d,t,tz,ts\n"
                                  "2024-01-02,03:04:05.25,2024-01-02 01:04:05+00,"
                                  "2024-01-02 03:04:05.500000\n")
            rc, out, err = self.run_kdx(argv + ["--format", "json"])
            self.assertEqual((rc, err), (0, ""), out)
            self.assertEqual(json.loads(out), [{
                "d": "2024-01-02", "t": "03:04:05.25", "tz": "2024-01-02 01:04:05+00",
                "ts": "2024-01-02 03:04:05.500000"}])
        finally:
            service.stop()

    def test_streamed_query_output(self):
        # csv, json and line are written batch by batch as the answer's frames arrive:
        # every row once, in order, one header, json closed once.
        n = 30000
        sql = ("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d) "
               "SELECT i, 'row ' || i AS t FROM c" % n)
        lines = self.ok("query", "fx", sql, "--format", "csv").splitlines()
        self.assertEqual(lines[0], "i,t")
        self.assertEqual(lines[1:], ["%d,row %d" % (i, i) for i in range(1, n + 1)])
        rows = json.loads(self.ok("query", "fx", sql, "--format", "json", "--limit", "5000"))
        self.assertEqual([r["i"] for r in rows], list(range(1, 5001)))
        self.assertEqual(self.ok("query", "fx", sql, "--format", "line", "--limit", "2"),
                         "i = 1\nt = row 1\n\ni = 2\nt = row 2\n")

        # A reader that goes away after the first line: kdx, still writing (the output is
        # far larger than a pipe holds), ends by SIGPIPE, and the service goes on serving.
        big = sql.replace(str(n), "2000000")
        p = subprocess.Popen([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                              "query", "fx", big, "--format", "csv"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.stdout.readline(), b"i,t\n")
        self.assertEqual(p.stdout.readline(), b"1,row 1\n")
        p.stdout.close()
        self.assertEqual(p.wait(timeout=120), -signal.SIGPIPE)
        p.stderr.close()
        self.assertEqual(self.ok("query", "fx", "SELECT count(*) AS n FROM people", "--format", "csv"),
                         "n\n3\n")

    def test_query_errors(self):
        cases = [
            (["query", "fx", "SELECT * FROM nope"], EXIT_SERVER,
             "An exception was raised on the server: no such table: nope\nSQLSTATE: 42P01\n"),
            (["query", "elsewhere", "SELECT 1"], EXIT_SERVER,
             "An exception was raised on the server: Unknown data name \"elsewhere\"\n"),
            (["exec", "fx", "INSERT INTO nope VALUES (1)"], EXIT_SERVER,
             "An exception was raised on the server: no such table: nope\nSQLSTATE: 42P01\n"),
        ]
        for args, code, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.kdx(*args), (code, "", err))

    def test_exec_value_test_exists(self):
        self.assertEqual(self.ok("exec", "fx", "CREATE TABLE scratch (v INTEGER)"), "ok\n")
        self.ok("exec", "fx", "INSERT INTO scratch VALUES (41), (1)")
        self.assertEqual(self.ok("value", "fx", "SELECT sum(v) FROM scratch"), "42\n")
        self.assertEqual(self.ok("value", "--integer", "fx", "SELECT sum(v) FROM scratch"), "42\n")
        self.assertEqual(self.ok("value", "--type", "fx", "SELECT name FROM people WHERE id = 3"),
                         "String\tZoë\n")
        self.assertEqual(self.ok("value", "fx", "SELECT score FROM people WHERE id = 2"), "NULL\n")
        # true: exit 0; false: exit 1, both printed.
        self.assertEqual(self.kdx("exists", "fx", "scratch"), (EXIT_OK, "true\n", ""))
        self.assertEqual(self.kdx("exists", "fx", "nothing_here"), (EXIT_NO, "false\n", ""))
        self.assertEqual(self.kdx("test", "fx", "SELECT * FROM people"), (EXIT_OK, "true\n", ""))
        rc, out, _ = self.kdx("test", "fx", "SELECT * FROM nothing_here")
        self.assertIn(rc, (EXIT_NO, EXIT_SERVER))

    # ---- catalogue ---------------------------------------------------------------

    def test_catalogue(self):
        self.assertEqual(self.ok("dbs"), "fx\n")
        # Other tests add tables of their own.
        tables = self.ok("tables", "fx").splitlines()
        self.assertLessEqual({"copies", "docs", "job_out", "people"}, set(tables))
        self.assertNotIn("top_people", tables)
        self.assertEqual(self.ok("views", "fx"), "top_people\n")
        self.assertEqual(self.ok("procs", "fx"), "")
        self.assertEqual(self.ok("catalog", "fx"), "main\n")
        self.assertEqual(self.kdx("proc-text", "fx", "p"), (
            EXIT_SERVER, "",
            "An exception was raised on the server: SQLite databases have no stored procedures\n"))

    # ---- large fields --------------------------------------------------------------

    def test_blob_round_trips(self):
        text = "line one\nline two, ü\n" * 50
        binary = bytes(range(256)) * 5000  # 1.28 MB: a first chunk and two more
        with open(self.path("in.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        with open(self.path("in.bin"), "wb") as f:
            f.write(binary)
        size_t = len(text.encode())
        self.assertEqual(self.ok("blob", "put", "fx", "docs", "id", "1", "body", self.path("in.txt")),
                         "sent %d bytes from %s\n" % (size_t, self.path("in.txt")))
        self.assertEqual(self.ok("blob", "get", "fx", "docs", "id", "1", "body", self.path("out.txt")),
                         "received %d bytes into %s\n" % (size_t, self.path("out.txt")))
        with open(self.path("out.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        # Piped: no progress line, standard error stays empty (checked by ok()).
        self.ok("blob", "put", "--binary", "fx", "docs", "id", "2", "data", self.path("in.bin"))
        self.ok("blob", "get", "--binary", "fx", "docs", "id", "2", "data", self.path("out.bin"))
        with open(self.path("out.bin"), "rb") as f:
            self.assertEqual(f.read(), binary)
        # Blob columns in the three formats: a size in the table, base64 in CSV and JSON.
        self.ok("exec", "fx", "INSERT INTO docs (id, data) VALUES (9, x'00ff10')")
        sql = "SELECT id, data FROM docs WHERE id IN (2, 9) ORDER BY id"
        self.assertEqual(self.ok("query", "fx", sql),
                         "id | data\n---+----------------\n 2 | <1280000 bytes>\n"
                         " 9 | <3 bytes>\n(2 rows)\n")
        sql = "SELECT id, data FROM docs WHERE id = 9"
        self.assertEqual(self.ok("query", "fx", sql, "--format", "csv"), "id,data\n9,AP8Q\n")
        self.assertEqual(json.loads(self.ok("query", "fx", sql, "--format", "json")),
                         [{"id": 9, "data": "AP8Q"}])

    def test_blob_errors(self):
        missing = self.path("missing.txt")
        self.assertEqual(self.kdx("blob", "put", "fx", "docs", "id", "1", "body", missing), (
            EXIT_FILE, "", 'Cannot open file "%s". No such file or directory\n' % missing))
        target = os.path.join(self.dir, "no-dir", "x.txt")
        self.assertEqual(self.kdx("blob", "get", "fx", "docs", "id", "1", "body", target), (
            EXIT_FILE, "", 'Cannot create file "%s". No such file or directory\n' % target))
        empty = self.path("empty.txt")
        open(empty, "w").close()
        self.assertEqual(self.kdx("blob", "put", "fx", "docs", "id", "1", "body", empty), (
            EXIT_NO, "", "Nothing was stored: the file is empty or the service refused the upload\n"))

    def test_progress_line_only_on_a_terminal(self):
        with open(self.path("tty.bin"), "wb") as f:
            f.write(os.urandom(300000))
        args = [KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                "blob", "put", "--binary", "fx", "docs", "id", "3", "data", self.path("tty.bin")]
        # Standard error on a pseudo-terminal: the progress line is drawn and cleared
        # ("\r\x1b[K" at least once, whatever the transfer's speed).
        master, slave = pty.openpty()
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = read_terminal(master)
        out = p.stdout.read()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=60), 0)
        os.close(master)
        self.assertIn(b"\r\x1b[K", seen)
        self.assertEqual(out, b"sent 300000 bytes from %s\n" % self.path("tty.bin").encode())
        # --quiet: nothing on the terminal.
        master, slave = pty.openpty()
        p = subprocess.run(args[:5] + ["--quiet"] + args[5:], stdout=subprocess.PIPE,
                           stderr=slave, timeout=120)
        os.close(slave)
        try:
            seen = os.read(master, 4096)  # the terminal closed: end of input or EIO
        except OSError:
            seen = b""
        os.close(master)
        self.assertEqual((p.returncode, seen), (0, b""))

    def test_download_progress_counts_the_transfer(self):
        # 5 MB come in 1 MiB pieces: several lines are drawn. The target exists already and
        # is larger: its old size must not show, only what the transfer brought.
        size = 5000000
        with open(self.path("dl.bin"), "wb") as f:
            f.write(os.urandom(size))
        self.ok("blob", "put", "--binary", "fx", "docs", "id", "2", "data", self.path("dl.bin"))
        target = self.path("dl-out.bin")
        with open(target, "wb") as f:
            f.write(b"old" * 3000000)
        master, slave = pty.openpty()
        p = subprocess.Popen([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                              "blob", "get", "--binary", "fx", "docs", "id", "2", "data", target],
                             stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = read_terminal(master)
        out = p.stdout.read()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=60), 0)
        os.close(master)
        self.assertEqual(out, b"received %d bytes into %s\n" % (size, target.encode()))
        lines = [l.decode() for l in seen.split(b"\r\x1b[K") if l]
        self.assertTrue(lines, seen)
        done = []
        for line in lines:
            m = re.match(r"receiving \[[#.]{24}\] +(\d+)%  ([\d.]+) (B|KiB|MiB) / 4\.8 MiB  ", line)
            self.assertIsNotNone(m, line)
            scale = {"B": 1, "KiB": 1024, "MiB": 1048576}[m.group(3)]
            done.append(float(m.group(2)) * scale)
            self.assertLessEqual(done[-1], size * 1.01, line)
        self.assertEqual(done, sorted(done))
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen)

    def test_job_progress_line_fits_the_terminal_and_is_cleared_on_ctrl_c(self):
        # A job that runs until cancelled, waited for on a 30-column terminal.
        job = self.ok("job", "start", "bespoke", "SqlScript", "-", "fx", "",
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "SELECT count(*) FROM c").strip()
        self.addCleanup(self.kdx, "job", "cancel", "bespoke", job)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
        p = subprocess.Popen([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                              "job", "wait", "bespoke", job, "--interval-ms", "20"],
                             stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""

        def drawn():
            nonlocal seen
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                seen += os.read(master, 4096)
            return seen.count(b"\r\x1b[K") >= 3  # a few lines drawn
        try:
            kdx_service.wait_until(drawn, 30, "the job's progress line")
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=60), -signal.SIGINT)
            seen += read_terminal(master, 0.5)
        finally:
            p.stdout.close()
            os.close(master)
        # Every line fits in 29 columns, and the last thing written clears the line.
        lines = seen.split(b"\r\x1b[K")
        self.assertTrue(lines[1].startswith(b"job %s running" % job.encode()), seen)
        self.assertTrue(all(len(l.decode()) <= 29 for l in lines), seen)
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen)

    # ---- pump and jobs -------------------------------------------------------------

    def test_pump(self):
        self.ok("exec", "fx", "DELETE FROM copies")
        self.assertEqual(self.ok("pump", "fx", "fx", "SELECT id, name FROM people ORDER BY id",
                                 "copies", "--source-fields", "id,name",
                                 "--dest-fields", "id,name", "--limit", "2"), "ok\n")
        self.assertEqual(self.ok("query", "fx", "SELECT id, name FROM copies ORDER BY id",
                                 "--format", "csv"), "id,name\n1,Ada\n2,\"Bob, Jr.\"\n")
        rc, out, err = self.kdx("pump", "fx", "fx", "SELECT id FROM people", "copies",
                                "--source-fields", "id", "--dest-fields", "id,name")
        self.assertEqual((rc, out), (EXIT_SERVER, ""))
        self.assertEqual(err, "An exception was raised on the server: The source and destination "
                              "field lists differ in length (1 and 2)\n")

    def test_jobs(self):
        self.ok("exec", "fx", "DELETE FROM job_out")
        # The password comes from the environment; the alias is a data name of the service.
        out = self.ok("job", "start", "external", "fx", "fx", "reader",
                      "INTO job_out SELECT id, name FROM people",
                      env={"KDX_JOB_PASSWORD": "pw"})
        job = out.strip()
        self.assertTrue(job.isdigit(), out)
        rc, out, err = self.kdx("job", "wait", "external", job, "--interval-ms", "20")
        self.assertEqual((rc, err), (EXIT_OK, ""))
        self.assertEqual(out, "2\tfinished\tCopied 3 rows into job_out\n")
        self.assertEqual(self.ok("job", "status", "external", job), out)
        self.assertEqual(self.ok("value", "fx", "SELECT count(*) FROM job_out"), "3\n")

        with open(self.path("pw.txt"), "w") as f:
            f.write("pw\n")
        os.chmod(self.path("pw.txt"), 0o600)
        out = self.ok("job", "start", "bespoke", "SqlScript", "-", "fx", "",
                      "UPDATE job_out SET name = upper(name)")
        rc, out, _ = self.kdx("job", "wait", "bespoke", out.strip(), "--interval-ms", "20")
        self.assertEqual((rc, out), (EXIT_OK, "2\tfinished\tScript done; 3 rows changed\n"))

        # A failing job: wait reports it and exits 1.
        out = self.ok("job", "start", "external", "fx", "fx", "reader",
                      "INTO job_out SELECT nope FROM people",
                      "--password-file", self.path("pw.txt"))
        rc, out, _ = self.kdx("job", "wait", "external", out.strip(), "--interval-ms", "20")
        self.assertEqual(rc, EXIT_NO)
        self.assertTrue(out.startswith("3\tfailed\t"), out)

        self.assertEqual(self.ok("job", "status", "bespoke", "9999"), "-1\tunknown\tUnknown job id 9999\n")
        self.assertEqual(self.kdx("job", "cancel", "external", "9999"), (
            EXIT_SERVER, "", "An exception was raised on the server: Unknown job id 9999\n"))

    # ---- shell ---------------------------------------------------------------------

    def shell(self, script, *args):
        """Runs `kdx shell fx` with `script` on standard input (no terminal)."""
        return self.kdx("shell", "fx", *args, stdin=script)

    def test_shell_statements(self):
        self.ok("exec", "fx", "CREATE TABLE IF NOT EXISTS shell_t (v INTEGER)")
        self.ok("exec", "fx", "DELETE FROM shell_t")
        server = "An exception was raised on the server: "
        cases = [
            # (what, script, standard output, standard error)
            ("a statement over lines, ';' in quotes and comments",
             "select id,\n  name -- the name; not the end\nfrom people\n"
             "where name <> 'x;y' /* ; */ and id < 3 order by id;\n",
             "id | name\n---+---------\n 1 | Ada\n 2 | Bob, Jr.\n(2 rows)\n", ""),
            ("several statements on a line, a comment before a query",
             "values (1); -- first\n/* then */ select 2 as two;\n",
             "column1\n-------\n      1\n(1 row)\ntwo\n---\n  2\n(1 row)\n", ""),
            ("rows changed, and .changes off",
             "insert into shell_t values (1), (2);\nupdate shell_t set v = v + 1 where v = 2;\n"
             ".changes off\ndelete from shell_t where v = 99;\n",
             "ok (2 rows changed)\nok (1 row changed)\nok\n", ""),
            ("statements that yield rows whatever their first word",
             "insert into shell_t values (7) returning v * 2 as twice;\n"
             "pragma table_info(shell_t);\npragma user_version = 3;\n",
             "twice\n-----\n   14\n(1 row)\n"
             "cid | name | type    | notnull | dflt_value | pk\n"
             "----+------+---------+---------+------------+---\n"
             "  0 | v    | INTEGER |       0 | NULL       |  0\n(1 row)\nok\n", ""),
            ("a savepoint outside a transaction is refused by the service",
             "savepoint a;\nselect 1 as one;\n",
             "one\n---\n  1\n(1 row)\n",
             server + "Each call is its own transaction: BEGIN, COMMIT, ROLLBACK and SAVEPOINT "
             "are refused on their own; send the statements of a transaction together in one "
             "call\n"),
            ("the last statement needs no ';' at the end of input",
             "select 'end' as e", "e\n---\nend\n(1 row)\n", ""),
            ("modes, headers and null text",
             ".mode csv\nselect id, note from people where id > 1 order by id;\n"
             ".headers off\n.nullvalue -\nselect id, note from people where id = 3;\n"
             ".headers on\n.nullvalue\n.mode json\nselect id, note from people where id = 3;\n"
             ".mode line\nselect id, name from people where id < 3 order by id;\n"
             ".mode markdown\nselect id, 'a|b' as t from people where id = 1;\n",
             "id,note\n2,\"say \"\"hi\"\"\"\n3,\n3,-\n"
             "[\n{\"id\":3,\"note\":null}\n]\n"
             "  id = 1\nname = Ada\n\n  id = 2\nname = Bob, Jr.\n"
             "|  id | t    |\n| --: | ---- |\n|   1 | a\\|b |\n", ""),
            ("unknown data names and commands, usage",
             ".use nowhere\n.bogus\n.mode xml\n.timer maybe\nselect 1 as still_fx;\n",
             "still_fx\n--------\n       1\n(1 row)\n",
             "Unknown data name \"nowhere\"; .dbs lists them\n"
             "Unknown command .bogus; .help lists the commands\n"
             "Usage: .mode table|csv|json|line|markdown\nUsage: .timer on|off\n"),
            (".use another name, then a failure that does not stop the shell",
             ".use FX\nselect * from nope;\n.views\n",
             "top_people\n", server + "no such table: nope\nSQLSTATE: 42P01\n"),
            (".maxwidth cuts table cells with an ellipsis; a pipe has no limit",
             "select 'abcdefgh' as s, 'ab' as t;\n.maxwidth 4\nselect 'abcdefgh' as s, 'ab' as t;\n"
             ".maxwidth x\n",
             "s        | t\n---------+---\nabcdefgh | ab\n(1 row)\n"
             "s    | t\n-----+---\nabc\u2026 | ab\n(1 row)\n",
             "Usage: .maxwidth N (0: no limit)\n"),
            (".quit ends the input", "select 1 as a;\n.quit\nselect 2 as b;\n",
             "a\n-\n1\n(1 row)\n", ""),
        ]
        for what, script, out, err in cases:
            with self.subTest(what):
                rc, got_out, got_err = self.shell(script)
                self.assertEqual((got_out, got_err), (out, err))
                self.assertEqual(rc, 0 if not err else rc)

    def test_shell_transactions(self):
        """begin ... commit/rollback across statements, in a pipe and in -f files: a script
        never commits what it meant to roll back, nor what a failure left half done."""
        rolled = "The open transaction was rolled back"
        server = "An exception was raised on the server: "
        v = lambda n: "v\n-\n%d\n(1 row)\n" % n
        cases = [
            # (what, script, exit code, standard output, standard error as (line, text)
            #  pairs: a line number when a file's failure names its line, v afterwards)
            ("rollback undoes; a select inside sees the transaction's own update",
             "begin;\nupdate tx_t set v = 2;\nselect v from tx_t;\nrollback;\n"
             "select v from tx_t;\n",
             EXIT_OK, "ok\nok (1 row changed)\n" + v(2) + "ok\n" + v(1), [], 1),
            ("commit keeps, spelt as start transaction and end",
             "start transaction;\nupdate tx_t set v = 3;\nend;\n",
             EXIT_OK, "ok\nok (1 row changed)\nok\n", [], 3),
            ("a savepoint inside",
             "BEGIN TRANSACTION;\nupdate tx_t set v = 4;\nsavepoint a;\nupdate tx_t set v = 5;\n"
             "rollback to a;\ncommit work;\n",
             EXIT_OK, "ok\nok (1 row changed)\nok (0 rows changed)\nok (1 row changed)\n"
             "ok (0 rows changed)\nok\n", [], 4),
            ("a failure inside rolls back and stops the script",
             "begin;\nupdate tx_t set v = 6;\nselect * from nope;\ncommit;\n",
             EXIT_SERVER, "ok\nok (1 row changed)\n",
             [(3, server + "no such table: nope"), (None, "SQLSTATE: 42P01"),
              (None, rolled + " after the failure")], 1),
            ("the end of input rolls back and says so",
             "begin;\nupdate tx_t set v = 7;\n",
             EXIT_OK, "ok\nok (1 row changed)\n",
             [(None, rolled + ": the shell ended before commit")], 1),
            ("commit and rollback without a transaction, begin twice, .use inside",
             "commit;\nrollback;\nbegin;\nupdate tx_t set v = 8;\nbegin;\n.use fx\ncommit;\n",
             EXIT_USAGE, "ok\nok (1 row changed)\n",
             [(1, "There is no transaction open"), (2, "There is no transaction open"),
              (5, "A transaction is open already; commit or roll back first"),
              (6, "A transaction is open on fx; commit or roll back before .use"),
              (None, rolled + " after the failure")], 1),
        ]
        script_file = self.path("tx.sql")
        for what, script, code, out, err, after in cases:
            for how in ("pipe", "-f"):
                with self.subTest(what, input=how):
                    self.ok("exec", "fx", "DROP TABLE IF EXISTS tx_t; CREATE TABLE tx_t (v INTEGER); "
                            "INSERT INTO tx_t VALUES (1)")
                    if how == "pipe":
                        got = self.shell(script)
                    else:
                        with open(script_file, "w") as f:
                            f.write(script)
                        got = self.kdx("shell", "fx", "-f", script_file)
                    where = lambda line: ("%s:%d: " % (script_file, line)
                                          if how == "-f" and line else "")
                    expected_err = "".join(where(line) + text + "\n" for line, text in err)
                    self.assertEqual(got, (code, out, expected_err))
                    self.assertEqual(self.ok("value", "fx", "select v from tx_t"), "%d\n" % after)

    def test_query_of_a_statement_without_columns(self):
        # It ran (and committed): kdx says so as exec does, and succeeds.
        self.ok("exec", "fx", "CREATE TABLE IF NOT EXISTS q_t (v INTEGER)")
        self.ok("exec", "fx", "DELETE FROM q_t")
        for fmt in ("table", "csv"):
            with self.subTest(fmt):
                self.assertEqual(self.ok("query", "--format", fmt, "fx", "insert into q_t values (1)"),
                                 "ok\n")
        self.assertEqual(self.ok("value", "fx", "select count(*) from q_t"), "2\n")

    def test_shell_exit_codes_and_bail(self):
        missing = "An exception was raised on the server: no such table: nope\nSQLSTATE: 42P01\n"
        cases = [
            # (what, arguments, script, exit code, standard output, standard error)
            ("the last failure's code", [], "select * from nope;\n.bogus\nselect 1 as a;\n",
             EXIT_USAGE, "a\n-\n1\n(1 row)\n",
             missing + "Unknown command .bogus; .help lists the commands\n"),
            ("--bail stops at the first failure", ["--bail"],
             "select * from nope;\nselect 1 as a;\n", EXIT_SERVER, "", missing),
            (".bail on", [], "select 1 as a;\n.bail on\n.bogus\nselect 2;\n", EXIT_USAGE,
             "a\n-\n1\n(1 row)\n", "Unknown command .bogus; .help lists the commands\n"),
            ("success", [], ".tables\n", EXIT_OK, None, ""),
        ]
        for what, args, script, code, out, err in cases:
            with self.subTest(what):
                rc, got_out, got_err = self.shell(script, *args)
                self.assertEqual((rc, got_err), (code, err))
                if out is not None:
                    self.assertEqual(got_out, out)

    def test_shell_files(self):
        inner = self.path("inner.sql")
        outer = self.path("outer.sql")
        looping = self.path("loop.sql")
        with open(inner, "w") as f:
            f.write("select 'inner' as f;\n")
        with open(outer, "w") as f:
            f.write("select 'outer' as f;\n.read %s\nselect 'after' as f\n" % inner)
        with open(looping, "w") as f:
            f.write(".read %s\n" % looping)
        table = lambda text: "f\n%s\n%s\n(1 row)\n" % ("-" * len(text), text)
        self.assertEqual(self.kdx("shell", "fx", "-f", outer),
                         (EXIT_OK, table("outer") + table("inner") + table("after"), ""))
        self.assertEqual(self.shell(".read %s\nselect 'next' as f;\n" % inner),
                         (EXIT_OK, table("inner") + table("next"), ""))
        missing = self.path("missing.sql")
        self.assertEqual(self.kdx("shell", "fx", "-f", missing), (
            EXIT_FILE, "", 'Cannot open "%s". No such file or directory\n' % missing))
        rc, out, err = self.shell(".read %s\n" % looping)
        self.assertEqual((rc, out, err), (EXIT_USAGE, "", ".read: files nested deeper than 16\n"))

    def test_shell_output_to_files(self):
        out_file, once_file = self.path("all.txt"), self.path("once.txt")
        with open(out_file, "w") as f:
            f.write("old text\n")  # .output empties the file first
        table = lambda name, value: "%s\n-\n%s\n(1 row)\n" % (name, value)
        script = (".output %s\nselect 1 as a;\n.views\n.output\nselect 2 as b;\n"
                  ".once %s\nselect 3 as c;\nselect 4 as d;\n" % (out_file, once_file))
        self.assertEqual(self.shell(script), (EXIT_OK, table("b", 2) + table("d", 4), ""))
        with open(out_file) as f:
            self.assertEqual(f.read(), table("a", 1) + "top_people\n")
        with open(once_file) as f:
            self.assertEqual(f.read(), table("c", 3))
        missing = self.path("no-such-dir/x.txt")
        self.assertEqual(self.shell(".output %s\nselect 5 as e;\n.once\n" % missing), (
            EXIT_USAGE, table("e", 5),
            'Cannot open "%s". No such file or directory\nUsage: .once FILE\n' % missing))

    def test_shell_scanner_edge_cases(self):
        # Where a statement ends: each script holds exactly the statements listed.
        self.ok("exec", "fx", "CREATE TABLE IF NOT EXISTS trig_t (v INTEGER)")
        self.ok("exec", "fx", "CREATE TABLE IF NOT EXISTS trig_log (v INTEGER)")
        cases = [
            ("a trigger body holds ';'",
             "create trigger if not exists trig_a after insert on trig_t begin\n"
             "  insert into trig_log values (new.v);\n  insert into trig_log values (-new.v);\n"
             "end;\ninsert into trig_t values (5);\nselect sum(v) as s from trig_log;\n",
             "ok (0 rows changed)\nok (1 row changed)\ns\n-\n0\n(1 row)\n"),
            ("quotes of every kind", "select 'a;''b' as \"x;y\", [c;d] from (select 1 as [c;d]);\n",
             "x;y  | c;d\n-----+----\na;'b |   1\n(1 row)\n"),
            ("a comment alone is no statement", "-- nothing; here\n/* nor; here */\n;;\n", ""),
        ]
        for what, script, out in cases:
            with self.subTest(what):
                self.assertEqual(self.shell(script), (EXIT_OK, out, ""))

    def test_text_that_could_steer_a_terminal_is_escaped(self):
        self.ok("exec", "fx", "CREATE TABLE IF NOT EXISTS texts (id INTEGER, s TEXT, b BOOLEAN)")
        self.ok("exec", "fx", "DELETE FROM texts")
        self.ok("exec", "fx", "INSERT INTO texts VALUES (1, 'a' || char(155) || '[31mb', 1), "
                              "(2, '漢字', 0), (3, CAST(x'ff41' AS TEXT), NULL), "
                              "(4, 'e' || char(27) || 'x', 1)")
        sql = "SELECT id, s, b FROM texts ORDER BY id"
        self.assertEqual(self.ok("query", "fx", sql), (
            "id | s            | b\n"
            "---+--------------+------\n"
            " 1 | a\\u009b[31mb | true\n"
            " 2 | 漢字         | false\n"
            " 3 | \\xffA        | NULL\n"
            " 4 | e\\x1bx       | true\n"
            "(4 rows)\n"))
        self.assertEqual(self.ok("query", "fx", sql, "--format", "csv"), (
            "id,s,b\n1,a\\u009b[31mb,true\n2,漢字,false\n3,\\xffA,\n4,e\\x1bx,true\n"))
        rows = json.loads(self.ok("query", "fx", sql, "--format", "json"))
        self.assertEqual([r["s"] for r in rows], ["a\u009b[31mb", "漢字", "\ufffdA", "e\x1bx"])
        self.assertEqual([r["b"] for r in rows], [True, False, None, True])

class BackendTest(unittest.TestCase):
    """The shell's .schema, .describe and .indexes, and its failures in files, on the backend of --backend (sqlite, the default, or
    pg: the database of KDX_TEST_PG_URI, skipped without it)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        if BACKEND == "pg":
            uri = os.environ.get("KDX_TEST_PG_URI", "")
            if not uri:
                raise unittest.SkipTest("KDX_TEST_PG_URI is not set")
        else:
            uri = "sqlite:" + os.path.join(cls.tmp.name, "d.db")
        cls.service = kdx_service.Service(SERVICE, cls.tmp.name, {}, data=["db=" + uri])
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.addClassCleanup(cls.service.stop)
        cls.sql("DROP TABLE IF EXISTS dsc_b", "DROP TABLE IF EXISTS dsc_a",
                "CREATE TABLE dsc_a (id INTEGER PRIMARY KEY, "
                "name VARCHAR(40) NOT NULL DEFAULT 'x', note TEXT)",
                "CREATE UNIQUE INDEX dsc_a_name ON dsc_a (name, note)",
                "CREATE TABLE dsc_b (k TEXT, n INTEGER, PRIMARY KEY (k, n))",
                "DROP TABLE IF EXISTS imp_t",
                "CREATE TABLE imp_t (id INTEGER NOT NULL CHECK (id < 5000), name VARCHAR(40),"
                " score REAL, note TEXT)")
        cls.addClassCleanup(cls.sql, "DROP TABLE IF EXISTS dsc_b", "DROP TABLE IF EXISTS dsc_a",
                            "DROP TABLE IF EXISTS imp_t")

    @classmethod
    def sql(cls, *statements):
        for sql in statements:
            subprocess.run([KDX, "--url", cls.service.url, "--key-file", cls.service.key_file,
                            "exec", "db", sql], check=True, capture_output=True, timeout=60)

    def shell(self, script):
        p = subprocess.run([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                            "shell", "db"], input=script.encode(), capture_output=True,
                           timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def rows(self, sql):
        p = subprocess.run([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                            "query", "db", sql, "--format", "json"], check=True,
                           capture_output=True, timeout=60)
        return [tuple(r.values()) for r in json.loads(p.stdout)]

    def csv_file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def test_describing_commands(self):
        pg = BACKEND == "pg"
        a_pk = "dsc_a,dsc_a_pkey,primary key,id\n" if pg else ""
        b_index = "dsc_b_pkey" if pg else "sqlite_autoindex_dsc_b_1"
        cases = [
            # (what, script, standard output)
            ("columns: type, nullability, default, primary key; then the indexes",
             ".describe dsc_a\n",
             "column,type,nullable,default,primary key\n" +
             ("id,integer,no,,1\nname,character varying(40),no,'x'::character varying,\n"
              "note,text,yes,,\n" if pg else
              "id,INTEGER,no,,1\nname,VARCHAR(40),no,'x',\nnote,TEXT,yes,,\n") +
             "Indexes:\ntable,index,kind,columns\n"
             "dsc_a,dsc_a_name,unique,\"name, note\"\n" + a_pk),
            ("a primary key over two columns, the table named in other letter case",
             ".describe %s\n" % ("dsc_b" if pg else "DSC_B"),
             "column,type,nullable,default,primary key\n" +
             ("k,text,no,,1\nn,integer,no,,2\n" if pg else "k,TEXT,yes,,1\nn,INTEGER,yes,,2\n") +
             "Indexes:\ntable,index,kind,columns\ndsc_b,%s,primary key,\"k, n\"\n" % b_index),
            (".indexes TABLE", ".indexes dsc_a\n",
             "table,index,kind,columns\ndsc_a,dsc_a_name,unique,\"name, note\"\n" + a_pk),
            (".schema TABLE: the CREATE statements, the table's first", ".schema dsc_b\n",
             "CREATE TABLE dsc_b (\n  k text NOT NULL,\n  n integer NOT NULL,\n"
             "  CONSTRAINT dsc_b_pkey PRIMARY KEY (k, n)\n);\n" if pg else
             "CREATE TABLE dsc_b (k TEXT, n INTEGER, PRIMARY KEY (k, n));\n"),
        ]
        for what, script, out in cases:
            with self.subTest(what):
                self.assertEqual(self.shell(".mode csv\n" + script), (EXIT_OK, out, ""))
        # .schema without a table holds every table's statement and the index's.
        rc, out, err = self.shell(".schema\n")
        self.assertEqual((rc, err), (EXIT_OK, ""))
        for piece in ("CREATE TABLE dsc_a (", "CREATE UNIQUE INDEX dsc_a_name ON ",
                      "CREATE TABLE dsc_b ("):
            self.assertIn(piece, out)
        self.assertLess(out.index("CREATE TABLE dsc_a ("), out.index("CREATE TABLE dsc_b ("))

    def test_failures_in_files_name_the_file_and_line(self):
        inner = os.path.join(self.tmp.name, "inner.sql")
        outer = os.path.join(self.tmp.name, "outer.sql")
        with open(inner, "w") as f:
            f.write("-- a comment\n\nselect 1 as a; select\n  xyzzy\n  from dsc_a;\n.bogus\n")
        with open(outer, "w") as f:
            f.write("select 2 as b;\n.read %s\nselect xyzzy2 from dsc_a" % inner)
        p = subprocess.run([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                            "shell", "db", "-f", outer], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, EXIT_SERVER)  # the last failure's
        err = p.stderr.decode()
        server = "An exception was raised on the server: "
        if BACKEND == "pg":
            # PostgreSQL's text runs over lines (its LINE and caret lines): they are kept.
            self.assertEqual(err, (
                "%s:3: " + server + "column \"xyzzy\" does not exist\n"
                "LINE 2:   xyzzy\n          ^\nSQLSTATE: 42703\n"
                "%s:6: Unknown command .bogus; .help lists the commands\n"
                "%s:3: " + server + "column \"xyzzy2\" does not exist\n"
                "LINE 1: select xyzzy2 from dsc_a\n               ^\nSQLSTATE: 42703\n")
                % (inner, inner, outer))
        else:
            self.assertEqual(err, (
                "%s:3: " + server + "no such column: xyzzy\nSQLSTATE: 42703\n"
                "%s:6: Unknown command .bogus; .help lists the commands\n"
                "%s:3: " + server + "no such column: xyzzy2\nSQLSTATE: 42703\n")
                % (inner, inner, outer))

    def test_import_reads_quoting_nulls_and_unicode_back(self):
        self.sql("DELETE FROM imp_t")
        # A byte-order mark, CR LF line ends, the header in other letter case and order
        # (score left out), quotes around commas, doubled quotes, a line end inside quotes,
        # empty fields (NULL, or '' when quoted), blanks around a number, a blank line.
        path = self.csv_file("good.csv", (
            "\ufeffNote,ID,Name\r\n"
            "\"a, b\",1,\"say \"\"hi\"\"\"\r\n"
            "\"two\r\nlines\", 2 ,Zoë 漢字\r\n"
            "\r\n"
            ",3,\"\"\r\n"
            "\"\",-4,\r\n"))
        self.assertEqual(self.shell(".import %s imp_t\n" % path),
                         (EXIT_OK, "ok (4 rows imported)\n", ""))
        self.assertEqual(self.rows("SELECT id, name, score, note FROM imp_t ORDER BY id"), [
            (-4, None, None, ""), (1, 'say "hi"', None, "a, b"),
            (2, "Zoë 漢字", None, "two\r\nlines"), (3, "", None, None)])
        # Several batches in one transaction: a fault on the last line leaves none of the
        # rows sent before it; the same file without that line imports them all.
        lines = ["id,score"] + ["%d,%d.5" % (i, i) for i in range(1200)]
        bad = self.csv_file("many_bad.csv", "\n".join(lines + ["1200,x"]) + "\n")
        self.assertEqual(self.shell(".import %s imp_t\n" % bad), (
            EXIT_FILE, "", "%s:1202: column 2 (score): \"x\" is not a number\n"
            "Nothing was imported\n" % bad))
        self.assertEqual(self.rows("SELECT count(*) AS n FROM imp_t"), [(4,)])
        good = self.csv_file("many.csv", "\n".join(lines))
        self.assertEqual(self.shell(".import %s imp_t\n" % good),
                         (EXIT_OK, "ok (1200 rows imported)\n", ""))
        self.assertEqual(self.rows("SELECT count(*) AS n, sum(score) AS s FROM imp_t"),
                         [(1204, 1200 * 1199 / 2 + 600)])

    def test_import_failures_leave_the_table_unchanged(self):
        self.sql("DELETE FROM imp_t", "INSERT INTO imp_t (id, name) VALUES (7, 'kept')")
        pg = BACKEND == "pg"
        rng = "-2147483648 to 2147483647" if pg else "-9223372036854775808 to 9223372036854775807"
        gone = "\nNothing was imported\n"
        cases = [
            # (what, file's bytes, exit code, standard error after "FILE:")
            ("a quoted field never closed", b'id,name\n1,a\n2,"open\n3,c\n', EXIT_FILE,
             "3: a quoted field (field 2) is not closed before the end of the file" + gone),
            ("a line with more fields than the header", b"id,name\n1,a\n2,b,c\n", EXIT_FILE,
             "3: 3 fields, where the header has 2" + gone),
            ("a quote inside an unquoted field", b'id,name\n1,a"b\n', EXIT_FILE,
             "2: a quote inside an unquoted field (field 2); quote the whole field and double "
             "the quote" + gone),
            ("text after a closing quote", b'id,name\n1,"a"b\n', EXIT_FILE,
             "2: text after the closing quote of field 2" + gone),
            ("text that is not UTF-8, on the line after a quoted line end",
             b'id,name\n1,"a\nb"\n2,\xc3(\n', EXIT_FILE,
             "4: text that is not UTF-8 (byte 3)" + gone),
            ("a word in an integer column", b"id\n1\n 2x\n", EXIT_FILE,
             'column 1 (id): " 2x" is not an integer'.join(["3: ", gone])),
            ("a fraction in an integer column", b"id\n1.5\n", EXIT_FILE,
             '2: column 1 (id): "1.5" is not an integer' + gone),
            ("an integer beyond the column's range", b"id\n9223372036854775808\n", EXIT_FILE,
             '2: column 1 (id): "9223372036854775808" is out of the column\'s range (%s)' % rng +
             gone),
            ("an empty field in a column that takes no NULL", b"name,id\nx,\n", EXIT_FILE,
             "2: column 2 (id): an empty field, and the column takes no NULL" + gone),
            ("an unknown header name", b"id,nmae\n1,a\n", EXIT_FILE,
             '1: unknown column "nmae" in the header; imp_t\'s columns are id, name, score, '
             "note" + gone),
            ("an empty file", b"", EXIT_FILE, "1: the file is empty: a header line is needed" + gone),
        ]
        for what, data, code, err in cases:
            with self.subTest(what):
                path = self.csv_file("bad.csv", data)
                self.assertEqual(self.shell(".import %s imp_t\n" % path),
                                 (code, "", path + ":" + err))
                self.assertEqual(self.rows("SELECT id, name FROM imp_t"), [(7, "kept")])
        # A row the database refuses (its CHECK) names the lines of the batch it was in.
        path = self.csv_file("refused.csv", "id\n1\n\n9999\n")
        rc, out, err = self.shell(".import %s imp_t\n" % path)
        self.assertEqual((rc, out), (EXIT_SERVER, ""))
        self.assertTrue(err.startswith("%s, the rows of lines 2-4: An exception was raised on "
                                       "the server: " % path), err)
        self.assertTrue(err.endswith("\nNothing was imported\n"), err)
        self.assertEqual(self.rows("SELECT id, name FROM imp_t"), [(7, "kept")])
        # The table, the file and the arguments.
        missing = os.path.join(self.tmp.name, "missing.csv")
        cases = [
            (".import %s nope\n" % path, EXIT_NO, 'No table "nope" in db; .tables lists them\n'),
            (".import %s imp_t\n" % missing, EXIT_FILE,
             'Cannot open "%s". No such file or directory\nNothing was imported\n' % missing),
            (".import %s\n" % path, EXIT_USAGE, "Usage: .import FILE TABLE\n"),
            ("begin;\n.import %s imp_t\n" % path, EXIT_USAGE,
             "A transaction is open; commit or roll back before .import, which runs in a "
             "transaction of its own\nThe open transaction was rolled back after the failure\n"),
        ]
        for script, code, err in cases:
            with self.subTest(script):
                rc, _, got_err = self.shell(script)
                self.assertEqual((rc, got_err), (code, err))
        self.assertEqual(self.rows("SELECT id, name FROM imp_t"), [(7, "kept")])

    def test_describing_errors_and_backslash_commands(self):
        hint = "Unknown command %s; kdx's commands start with '.'"
        cases = [
            ("no such table", ".describe nope\n.schema nope\n", EXIT_NO, "",
             'No table or view "nope" in db; .tables lists them\n' * 2),
            ("a table is needed", ".describe\n", EXIT_USAGE, "", "Usage: .describe TABLE\n"),
            # A backslash command gets a hint and does not swallow the lines after it.
            ("psql's commands", "\\d dsc_a\n\\x\n\\zz\nselect 1 as a;\n", EXIT_USAGE,
             "a\n-\n1\n(1 row)\n",
             (hint % "\\d") + ": try .describe TABLE (or .tables) (.help lists them)\n" +
             (hint % "\\x") + ": try .mode line (.help lists them)\n" +
             (hint % "\\zz") + " (.help lists them)\n"),
        ]
        for what, script, code, out, err in cases:
            with self.subTest(what):
                self.assertEqual(self.shell(script), (code, out, err))

    def kdx(self, *args, stdin=None):
        p = subprocess.run([KDX, "--url", self.service.url, "--key-file", self.service.key_file]
                           + list(args), input=stdin.encode() if stdin is not None else None,
                           capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_typed_parameters(self):
        """--param and .bind: values of each form bound to $1, $2, ... as their own types,
        never spliced into the text."""
        pg = BACKEND == "pg"
        self.sql("DROP TABLE IF EXISTS par_t",
                 "CREATE TABLE par_t (id INTEGER, name TEXT, at %s, amount NUMERIC(10,2), "
                 "data %s, flag %s, score REAL)"
                 % (("TIMESTAMP", "BYTEA", "BOOLEAN") if pg else ("TEXT", "BLOB", "INTEGER")))
        self.addCleanup(self.sql, "DROP TABLE IF EXISTS par_t")
        tricky = "O'Brien; drop table par_t; --"
        insert = "INSERT INTO par_t VALUES ($1, $2, $3, $4, $5, $6, $7)"
        self.assertEqual(self.kdx("exec", "db", insert, "--param", "int:1", "--param", tricky,
                                  "--param", "datetime:2024-05-01 12:34:56",
                                  "--param", "decimal:12.50", "--param", "hex:00ff27",
                                  "--param", "bool:yes", "--param", "real:2.5"),
                         (EXIT_OK, "ok\n", ""))
        # A value without a type of ours is text, which the database reads as it reads a
        # quoted literal (PostgreSQL) or by the column's affinity (SQLite): "2" fits an
        # integer column; "a:b" is text, colon and all.
        self.assertEqual(self.kdx("exec", "db", insert, "--param", "2", "--param", "a:b",
                                  "--param", "date:2024-05-02", "--param", "null",
                                  "--param", "null", "--param", "bool:off",
                                  "--param", "null"),
                         (EXIT_OK, "ok\n", ""))
        for what, args, out in [
            ("text with a quote and a semicolon finds its row",
             ["query", "db", "SELECT id, name FROM par_t WHERE name = $1", "--param", tricky,
              "--format", "csv"],
             "id,name\n1,%s\n" % tricky),
            ("every type compared in the database",
             ["value", "db", "SELECT count(*) FROM par_t WHERE id = $1 AND at = $2 AND "
              "amount = $3 AND data = $4 AND flag = $5 AND score = $6",
              "--param", "int:1", "--param", "datetime:2024-05-01T12:34:56",
              "--param", "decimal:12.5", "--param", "hex:00FF27", "--param", "bool:TRUE",
              "--param", "real:2.5"], "1\n"),
            ("the stored values, read back",
             ["query", "db", "SELECT id, name, amount, %s AS n, flag FROM par_t ORDER BY id"
              % ("octet_length(data)" if pg else "length(data)"), "--format", "csv"],
             "id,name,amount,n,flag\n1,%s,%s,3,%s\n2,a:b,,,%s\n"
             % ((tricky, "12.50", "true", "false") if pg else (tricky, "12.5", "1", "0"))),
            # kdx's own date arithmetic, read back as the database shows the value bound.
            ("a date and time with a fraction",
             ["value", "--type", "db", "SELECT $1", "--param", "datetime:2024-05-01 12:34:56.25"],
             "DateTime\t2024-05-01 12:34:56.250000\n" if pg
             else "String\t2024-05-01 12:34:56.25\n"),
            ("a date before 1970", ["value", "db", "SELECT $1", "--param", "date:1969-12-31"],
             "1969-12-31 00:00:00\n"),
            ("a leap day", ["value", "db", "SELECT $1", "--param", "datetime:2024-02-29T23:59:59"],
             "2024-02-29 23:59:59\n"),
            ("a date is midnight; value --type shows the stored type",
             ["value", "--type", "db", "SELECT name FROM par_t WHERE at = $1",
              "--param", "datetime:2024-05-02 00:00:00"], "String\ta:b\n"),
            ("a value with a null result", ["value", "db", "SELECT amount FROM par_t WHERE id = $1",
                                            "--param", "int:2"], "NULL\n"),
            ("no row at all", ["value", "db", "SELECT id FROM par_t WHERE id = $1",
                               "--param", "int:99"], "NULL\n"),
            ("--integer", ["value", "--integer", "db", "SELECT id + 40 FROM par_t WHERE id = $1",
                           "--param", "int:2"], "42\n"),
            ("the table form streams the rows",
             ["query", "db", "SELECT id FROM par_t WHERE id >= $1 ORDER BY id", "--param", "int:1"],
             "id\n--\n 1\n 2\n(2 rows)\n"),
        ]:
            with self.subTest(what):
                self.assertEqual(self.kdx(*args), (EXIT_OK, out, ""))

        # A value too few or too many is refused by the service; the table is still there.
        rc, out, err = self.kdx("query", "db", "SELECT $1, $2", "--param", "int:1")
        self.assertEqual((rc, out), (EXIT_SERVER, ""))
        self.assertIn("The statement refers to $2, but 1 parameter value(s) were given", err)
        rc, out, err = self.kdx("exec", "db", "DELETE FROM par_t", "--param", "int:1")
        self.assertEqual((rc, out), (EXIT_SERVER, ""))
        self.assertIn("Parameter value $1 of 1 is given, but the statement does not use it", err)

        # A value that does not parse is a usage error: nothing is sent.
        for bad in ("int:x", "int:", "int:+-5", "int:99999999999999999999", "real:1,5",
                    "bool:maybe", "date:2024-02-30", "date:2024-05-01 10:00:00",
                    "datetime:2024-05-01 24:00:00", "datetime:2024-05-01 10:00:00.1234567",
                    "decimal:1e5", "decimal:.", "hex:0g", "hex:abc", "null:x"):
            with self.subTest(bad):
                rc, out, err = self.kdx("exec", "db", "DELETE FROM par_t WHERE id = $1",
                                        "--param", bad)
                self.assertEqual((rc, out), (EXIT_USAGE, ""), err)
                self.assertIn('Invalid parameter value "%s"' % bad, err)
        # The value is shown as typed, less what could steer a terminal.
        rc, out, err = self.kdx("exec", "db", "SELECT 1", "--param", "int:\x1b[2J")
        self.assertEqual(rc, EXIT_USAGE)
        self.assertIn('Invalid parameter value "int:\\x1b[2J"', err)
        self.assertNotIn("\x1b", err)
        self.assertEqual(self.kdx("value", "db", "SELECT count(*) FROM par_t"), (EXIT_OK, "2\n", ""))

    def test_shell_bind(self):
        """.bind binds the next statement alone, in a transaction too; .bind alone and a bad
        value bind nothing."""
        self.sql("DROP TABLE IF EXISTS bind_t", "CREATE TABLE bind_t (id INTEGER, name TEXT)",
                 "INSERT INTO bind_t VALUES (1, 'one'), (2, 'two')")
        self.addCleanup(self.sql, "DROP TABLE IF EXISTS bind_t")
        script = (
            ".mode csv\n"
            ".bind int:2\n"
            "select name from bind_t where id = $1;\n"
            # Values left over would be refused here ("... is given, but the statement does
            # not use it"): they were for the statement before.
            "select 'after' as v;\n"
            ".bind \"O'Brien; drop table bind_t\" 'int:1'\n"
            "update bind_t set name = $1 where id = $2;\n"
            ".bind int:2\n"
            ".bind\n"
            "select count(*) as n from bind_t where name like 'O''Brien%';\n"
            "begin;\n"
            ".bind int:2 text:z\n"
            "update bind_t set name = $2 where id = $1;\n"
            ".bind text:z\n"
            "select id from bind_t where name = $1;\n"
            "rollback;\n"
            ".bind int:x\n"
            "select name from bind_t order by id;\n")
        rc, out, err = self.shell(script)
        self.assertEqual(out, "name\ntwo\nv\nafter\nok (1 row changed)\nn\n1\n"
                              "ok\nok (1 row changed)\nid\n2\nok\n"
                              "name\nO'Brien; drop table bind_t\ntwo\n")
        self.assertEqual(rc, EXIT_USAGE)
        self.assertEqual(err, 'Invalid parameter value "int:x": int: takes a whole number from '
                              '-9223372036854775808 to 9223372036854775807; nothing is bound\n')
        # A bound value is not for begin, and a statement that fails still uses it up.
        rc, out, err = self.shell(".mode csv\n.bind int:1\nbegin;\n.bind int:1 int:2\n"
                                  "select $1 as a;\nselect 3 as b;\n")
        self.assertEqual(out, "b\n3\n")
        self.assertIn("Values of .bind are for a statement, not for begin", err)
        self.assertIn("Parameter value $2 of 2 is given, but the statement does not use it", err)



if __name__ == "__main__":
    args = sys.argv[1:]
    rest = []
    while args:
        a = args.pop(0)
        if a == "--kdx":
            KDX = args.pop(0)
        elif a == "--service":
            SERVICE = args.pop(0)
        elif a == "--backend":
            BACKEND = args.pop(0)
        else:
            rest.append(a)
    if BACKEND == "pg" and not os.environ.get("KDX_TEST_PG_URI"):
        print("KDX_TEST_PG_URI is not set: skipped")
        sys.exit(77)  # ctest's SKIP_RETURN_CODE
    if not KDX or not SERVICE:
        sys.exit("usage: cli_test.py --kdx PATH --service PATH [--backend sqlite|pg] "
                 "[unittest arguments]")
    kdx_service.run_tests(sys.modules["__main__"], rest)
