#!/usr/bin/env python3
"""`kdx shell` on a pseudo-terminal, typed at as a person would: line editing, history kept
across sessions, statements over several lines, Ctrl-C at the prompt and during a long
call (which the service must stop), and Ctrl-D.

    shell_tty_test.py --kdx PATH --service PATH [unittest arguments]

Every wait is for something observed (text on the terminal, a log line of the service, the
service's CPU time) and bounded in time.
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import kdx_service  # noqa: E402
from kdx_service import wait_until  # noqa: E402

KDX = None
SERVICE = None

CTRL_C, CTRL_D, CTRL_E = b"\x03", b"\x04", b"\x05"
LEFT, UP = b"\x1b[D", b"\x1b[A"
# Counts without end: only an interrupt stops it.
ENDLESS = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT count(*) FROM c;")


class Terminal:
    """kdx shell on a pseudo-terminal of its own, with HOME set to `home`."""

    def __init__(self, argv, home, size=None, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["HOME"] = home
            os.environ["TERM"] = "xterm"
            for name in ("KDX_KEY_TEXT", "KDX_PAGER", "PAGER"):
                os.environ.pop(name, None)
            os.environ.update(env or {})
            os.execv(argv[0], argv)
        if size:  # (rows, columns); a new pseudo-terminal has none
            fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
        self.seen = b""
        self.code = None

    def _read(self, seconds):
        r, _, _ = select.select([self.fd], [], [], seconds)
        if not r:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # the other side closed
            return False
        self.seen += chunk
        return bool(chunk)

    def expect(self, pattern, seconds=30):
        """Waits for `pattern` (a regular expression on the text seen from `start`);
        answers the match and forgets the text up to its end."""
        end = time.monotonic() + seconds
        while True:
            text = self.seen.decode("utf-8", "replace")
            m = re.search(pattern, text)
            if m:
                self.seen = text[m.end():].encode()
                return m
            left = end - time.monotonic()
            if left <= 0 or (not self._read(min(left, 0.2)) and self.code is not None):
                raise AssertionError("no %r on the terminal; seen %r" % (pattern, text))

    def type(self, data):
        os.write(self.fd, data)

    def wait(self, seconds=30):
        """Waits for the shell to end; answers its exit code."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._read(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.code = os.waitstatus_to_exitcode(status)
                return self.code
        raise AssertionError("the shell did not end; seen %r" % self.seen)

    def close(self):
        if self.code is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class ShellTtyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        # One worker: after a cancelled call the next is answered only if the worker is free.
        limits = {"workers": 1, "statement_timeout_ms": 120000}
        cls.service = kdx_service.Service(
            SERVICE, cls.dir, limits, data=["db=sqlite:" + os.path.join(cls.dir, "db.sqlite")],
            log_level="debug")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.dir)

    def shell(self, size=None, env=None):
        t = Terminal([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                      "shell", "db"], self.home, size, env)
        self.addCleanup(t.close)
        t.expect(r"kdx db> $")
        return t

    def test_statements_over_lines_and_line_editing(self):
        t = self.shell()
        t.type(b"select 1 as a,\r")
        t.expect(r"\n {3}\.\.\.> $")  # the continuation prompt, as wide as the first
        t.type(b"2 as b;\r")
        t.expect(r"a \| b\r\n--\+--\r\n1 \| 2\r\n\(1 row\)\r\nkdx db> $")
        # The cursor moved left, a digit put in before the last one, then to the end.
        t.type(b"select 3" + LEFT + b"4" + CTRL_E + b" as n;\r")
        t.expect(r"\r\n43\r\n\(1 row\)\r\nkdx db> $")
        # The arrow up brings the last line back.
        t.type(UP + b"\r")
        t.expect(r"\r\n43\r\n\(1 row\)\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_a_transaction_shows_in_the_prompt_and_rolls_back(self):
        t = self.shell()
        t.type(b"create table if not exists tty_tx (v integer); delete from tty_tx;\r")
        t.expect(r"kdx db> $")
        t.type(b"insert into tty_tx values (1);\r")
        t.expect(r"kdx db> $")
        t.type(b"begin;\r")
        t.expect(r"ok\r\nkdx db\*> $")
        t.type(b"update tty_tx set v = 2;\r")
        t.expect(r"ok \(1 row changed\)\r\nkdx db\*> $")
        t.type(b"select v from tty_tx;\r")
        t.expect(r"\r\n2\r\n\(1 row\)\r\nkdx db\*> $")
        t.type(b"rollback;\r")
        t.expect(r"ok\r\nkdx db> $")
        t.type(b"select v from tty_tx;\r")
        t.expect(r"\r\n1\r\n\(1 row\)\r\nkdx db> $")
        # Leaving with one open rolls it back and says so.
        t.type(b"begin;\r")
        t.expect(r"kdx db\*> $")
        t.type(b"update tty_tx set v = 3;\r")
        t.expect(r"kdx db\*> $")
        t.type(CTRL_D)
        t.expect(r"The open transaction was rolled back: the shell ended before commit")
        self.assertEqual(t.wait(), 0)
        t2 = self.shell()
        t2.type(b"select v from tty_tx;\r")
        t2.expect(r"\r\n1\r\n\(1 row\)\r\nkdx db> $")

    def test_ctrl_c_at_the_prompt_drops_the_line_and_ctrl_d_leaves(self):
        t = self.shell()
        t.type(b"select 99 as dropped")
        t.expect(r"dropped$")
        t.type(CTRL_C)
        t.expect(r"kdx db> $")
        # An unfinished statement over lines is dropped too.
        t.type(b"select 98 as also_dropped,\r")
        t.expect(r"\.\.\.> $")
        t.type(CTRL_C)
        t.expect(r"kdx db> $")
        t.type(b"select 5 as kept;\r")
        m = t.expect(r"kept\r\n----\r\n   5\r\n\(1 row\)\r\nkdx db> $")
        self.assertNotIn("dropped", m.string)
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_ctrl_c_cancels_a_long_call_on_the_service(self):
        t = self.shell()
        start = self.service.mark()
        before = cpu_ticks(self.service.proc.pid)
        t.type(ENDLESS.encode() + b"\r")
        # The statement runs: the service spends CPU time on it.
        wait_until(lambda: cpu_ticks(self.service.proc.pid) - before > 20, 30,
                   "the service to run the statement")
        t.type(CTRL_C)
        t.expect(r"Interrupted: the call was cancelled\r\nkdx db> $")
        # The service saw the connection close and interrupted the statement.
        self.service.wait_log(r"the client went away; its call is cancelled", start=start)
        self.service.wait_log(r"call GetDataAndSchema on db .*: EDatabaseError", start=start)
        # Its only worker is free: the next statement is answered.
        t.type(b"select 7 as next;\r")
        t.expect(r"next\r\n----\r\n   7\r\n\(1 row\)\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 130)  # the code of the last failure: the interrupted call

    def test_ctrl_c_ends_a_shell_reading_a_file(self):
        script = os.path.join(self.home, "endless.sql")
        with open(script, "w") as f:
            f.write("select 'first' as f;\n" + ENDLESS + "\nselect 'never' as f;\n")
        start = self.service.mark()
        t = Terminal([KDX, "--url", self.service.url, "--key-file", self.service.key_file,
                      "shell", "db", "-f", script], self.home)
        self.addCleanup(t.close)
        t.expect(r"first\r\n\(1 row\)\r\n")
        self.service.wait_log(r"call CheckConnection", start=start)
        before = cpu_ticks(self.service.proc.pid)
        wait_until(lambda: cpu_ticks(self.service.proc.pid) - before > 20, 30,
                   "the service to run the statement")
        t.type(CTRL_C)
        t.expect(r"Interrupted: the call was cancelled\r\n")
        self.assertEqual(t.wait(), 130)
        self.assertNotIn(b"never", t.seen)
        self.service.wait_log(r"call GetDataAndSchema on db .*: EDatabaseError", start=start)

    def test_history_is_kept_across_sessions(self):
        t = self.shell()
        t.type(b"select 'remembered' as h;\r")
        t.expect(r"\(1 row\)\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)
        history = os.path.join(self.home, ".kdx_history")
        self.assertEqual(os.stat(history).st_mode & 0o777, 0o600)
        t = self.shell()
        t.type(UP + b"\r")
        t.expect(r"remembered\r\n\(1 row\)\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_history_by_statement_search_and_tab_completion(self):
        t = self.shell()
        steps = [
            # (what is typed, what the terminal shows then)
            (b"select 'needle' as n;\r", r"needle\r\n\(1 row\)\r\nkdx db> $"),
            (b"create table tabby (whiskers integer);\r", r"ok \(0 rows changed\)\r\nkdx db> $"),
            # Tab: a dot-command, a keyword in the word's letter case, column and table names
            # (asked of the service; the table made just now among them). libedit writes
            # the rest of the word after moving the cursor.
            (b".desc\t", r"ribe $"),
            (b"tabby\r", r"whiskers \| INTEGER .*\r\nkdx db> $"),
            (b"sel\t", r"ect $"),
            (b"whi\t", r"skers $"),
            (b"FR\t", r"OM $"),
            (b"tabb\t", r"y $"),
            (b";\r", r"whiskers\r\n--------\r\n\(0 rows\)\r\nkdx db> $"),
            # Ctrl-R finds an earlier statement by a part of it (libedit's "bck:" prompt
            # redrawn for each letter, the last at column 9).
            (b"\x12", r"bck:"),
            (b"needl", r"(?s)select 'needle' as n;.*\x1b\[9Gl"),
            # Enter ends the search and, typed at once, may only end it: a second Enter runs
            # the statement found, or, when the first ran it, is an empty line.
            (b"\r\r", r"needle\r\n\(1 row\)\r\nkdx db> "),
            (b"select 'two' as t,\r", r"\.\.\.> $"),
            (b"2 as m;\r", r"two \| 2\r\n\(1 row\)\r\nkdx db> $"),
        ]
        for typed, shown in steps:
            t.type(typed)
            t.expect(shown)
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)
        # A new session: the arrow up brings back the whole statement, not its last line.
        t = self.shell()
        t.type(UP + b"\r")
        t.expect(r"two \| 2\r\n\(1 row\)\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_pager_for_results_taller_than_the_terminal(self):
        # A pager that marks its lines shows where the output went.
        rows = lambda n: ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "LIMIT %d) SELECT x FROM c;\r" % n).encode()
        cases = [
            # (what, environment, commands before, rows, paged)
            ("taller: $KDX_PAGER", {"KDX_PAGER": "sed 's/^/paged: /'", "PAGER": "false"},
             b"", 30, True),
            ("taller: $PAGER", {"PAGER": "sed 's/^/paged: /'"}, b"", 30, True),
            ("fits: no pager", {"KDX_PAGER": "sed 's/^/paged: /'"}, b"", 3, False),
            (".pager off", {"KDX_PAGER": "sed 's/^/paged: /'"}, b".pager off\r", 30, False),
        ]
        for what, env, before, n, paged in cases:
            with self.subTest(what):
                t = self.shell(size=(12, 80), env=env)
                if before:
                    t.type(before)
                    t.expect(r"kdx db> $")
                t.type(rows(n))
                m = t.expect(r"\(%d rows\)\r\nkdx db> $" % n)
                text = m.string[:m.end()]
                self.assertEqual("paged: x\r\n" in text, paged, text)
                self.assertEqual("paged: (%d rows)" % n in text, paged, text)
                t.type(CTRL_D)
                self.assertEqual(t.wait(), 0)
        # A pager left early stops the read; that is no failure.
        t = self.shell(size=(12, 80), env={"KDX_PAGER": "head -n 2"})
        t.type(b".mode csv\r")
        t.expect(r"kdx db> $")
        t.type(rows(1000000))
        t.expect(r"\r\nx\r\n1\r\nkdx db> $")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_wide_cells_are_cut_to_the_terminal_or_maxwidth(self):
        t = self.shell(size=(40, 20))
        t.type(b"select 1 as n, printf('%.50c', 'w') as wide;\r")
        # One cell alone may take the terminal's width: 19 w and an ellipsis.
        t.expect("n \\| wide\r\n--\\+-+\r\n1 \\| %s\u2026\r\n\\(1 row\\)\r\nkdx db> $"
                 % ("w" * 19))
        t.type(b".maxwidth 5\r")
        t.expect(r"kdx db> $")
        t.type(b"select printf('%.50c', 'w') as wide;\r")
        t.expect("wide\r\n-----\r\nwwww\u2026\r\n\\(1 row\\)\r\nkdx db> $")
        t.type(b".maxwidth 0\r")
        t.expect(r"kdx db> $")
        t.type(b"select printf('%.50c', 'w') as wide;\r")
        t.expect("\r\n%s\r\n\\(1 row\\)\r\nkdx db> $" % ("w" * 50))
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_table_mode_counts_rows_while_they_arrive(self):
        t = self.shell(size=(40, 80))
        t.type(b".pager off\r")
        t.expect(r"kdx db> $")
        t.type(b"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000) "
               b"SELECT x FROM c;\r")
        # The count is drawn on the terminal and cleared before the table is written.
        m = t.expect(r"\(300000 rows\)\r\nkdx db> $", 120)
        text = m.string
        self.assertRegex(text, r"\r\x1b\[K\d+ rows received")
        self.assertLess(text.rindex("rows received"), text.index("x\r\n-"))
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)

    def test_import_counts_rows_while_it_runs(self):
        path = os.path.join(self.dir, "count.csv")
        with open(path, "w") as f:
            f.write("x\n" + "".join("%d\n" % i for i in range(300000)))
        t = self.shell(size=(40, 80))
        t.type(b"create table imported (x integer);\r")
        t.expect(r"kdx db> $")
        t.type(b".import " + path.encode() + b" imported\r")
        # The count is drawn while the rows go and cleared before the answer.
        m = t.expect(r"ok \(300000 rows imported\)\r\nkdx db> $", 120)
        self.assertRegex(m.string, r"\r\x1b\[K\d+ rows\r\x1b\[Kok \(300000")
        t.type(CTRL_D)
        self.assertEqual(t.wait(), 0)


if __name__ == "__main__":
    kdx_service.main(("--kdx", "--service"))
