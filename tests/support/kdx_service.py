"""What the Python tests share: kdx-dataservice as a process on 127.0.0.1 with its log kept
line by line, a bounded wait for an observed state, and the scripts' command lines."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

KEY_TEXT = "00112233445566778899AABBCCDDEEFF"

# The exit code of a script whose every test skipped itself: ctest reports it as skipped
# (the scripts' tests carry SKIP_RETURN_CODE 77), not as passed.
SKIP_CODE = 77


def wait_until(predicate, seconds, what, poll=0.02):
    """Polls `predicate` until it answers something true, and answers that; fails the test
    after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(poll)
    raise AssertionError("gave up waiting for " + what)


class Service:
    """kdx-dataservice listening on 127.0.0.1 (port 0: one of its own choosing), started
    from a TOML file holding `limits` as its [limits] table, with a key file of its own.
    `data` is a list of NAME=URI flags; `port` reuses a port a stopped service had; `top`
    is TOML written before [limits] (top-level settings, [[keys]])."""

    def __init__(self, service, folder, limits, data=(), log_level="warn", port=0, top=""):
        self.key_file = os.path.join(folder, "key.txt")
        # The key is the owner's alone, as kdx and the service warn otherwise.
        with open(os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(KEY_TEXT + "\n")
        config = os.path.join(folder, "kdx.toml")
        self.config = config
        with open(config, "w") as f:
            f.write(top)
            f.write("[limits]\n")
            for k, v in limits.items():
                f.write("%s = %d\n" % (k, v))
        argv = [service, "--config", config, "--listen", "127.0.0.1:%d" % port,
                "--key-file", self.key_file, "--data-dir", folder, "--log-level", log_level]
        for d in data:
            argv += ["--data", d]
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("kdx-dataservice did not start: %r %r" % (line, self.lines))
        self.url = line[len("listening on "):].strip()
        self.port = int(re.search(r":(\d+)/", self.url).group(1))

    def _read_log(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        """The number of log lines so far: a start for wait_log."""
        with self.cond:
            return len(self.lines)

    def wait_log(self, regex, seconds=30, start=0):
        """The first match of `regex` in the log lines from `start` on."""
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    m = re.search(regex, line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line %r in %r" % (regex, self.lines[start:]))
                self.cond.wait(left)

    def status_kib(self, field):
        """A kB figure of /proc/PID/status (VmRSS, VmHWM)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s in /proc/%d/status" % (field, self.proc.pid))

    def stop(self, sig=signal.SIGTERM):
        """Stops the service with `sig`; answers its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=60)
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def main(options):
    """Runs the unittest script, first taking each `--NAME VALUE` of `options` into the
    calling module's global NAME (upper case)."""
    caller = sys.modules["__main__"]
    args = sys.argv[1:]
    rest = []
    i = 0
    while i < len(args):
        if args[i] in options:
            setattr(caller, args[i][2:].upper(), args[i + 1])
            i += 2
        else:
            rest.append(args[i])
            i += 1
    run_tests(caller, rest)


def run_tests(module, args):
    """Runs the unittest cases of `module` with the command-line arguments `args` and exits:
    0 when they passed, 1 when one failed, SKIP_CODE when every case skipped itself."""
    program = unittest.main(module=module, argv=[sys.argv[0]] + args, verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # A class that skips itself in setUpClass counts as one skip and runs no case.
    skipped_cases = sum(1 for case, _ in result.skipped if isinstance(case, unittest.TestCase))
    if result.skipped and result.testsRun == skipped_cases:
        sys.exit(SKIP_CODE)
    sys.exit(0)
