#!/usr/bin/env python3
"""Runs the shell commands of README.md and docs/*.md as a reader would, against the
programs of this build.

    docs_test.py --root SOURCE_DIR --bin kdx=P,kdx-dataservice=P,kdx-wire=P
                 [--build-dir BUILD_DIR] [--sanitized] [unittest args]

What is run: every fenced block marked ```sh or ```bash, in the order of its file, each
file in a fresh folder of its own (blocks of one file share it, as a reader's terminal
would). A block that cannot run in a test carries, on the line before its fence,

    <!-- docs-test: not run: REASON -->

and is listed as not run with its reason; nothing is left out silently.

How the reader's machine is stood in for:
- PATH starts with the build's kdx, kdx-dataservice and kdx-wire, and build/rel/... paths
  of the docs name them too (build/rel/server/kdx-dataservice, build/rel/tools/kdx/kdx);
  with --build-dir, build/rel is this build's folder itself, so that `cmake --install
  build/rel` installs what this build made, and examples/ is the source tree's;
- HOME is the file's folder, and LD_LIBRARY_PATH is unset, so that an installed host
  program finds the library only as the docs tell it to;
- port 8000 of the docs becomes a free port chosen at run time;
- a command put in the background with "&" is followed by a bounded wait until that port
  accepts connections, and whatever a block put in the background is stopped when the
  block ends;
- a block that talks to port 8000 without starting kdx-dataservice itself finds one
  there: the test starts it in the file's folder, with the folder's key.txt when there is
  one (the docs create it in an earlier block), and stops it after the file.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import kdx_service  # noqa: E402
from kdx_service import wait_until  # noqa: E402

ROOT = None
BIN = None
BUILD_DIR = None
# A sanitized build's library cannot be loaded by a host program built without the
# sanitizer (its runtime must come first), so the blocks that build hosts against the
# installed package are left to the unsanitized build's run.
SANITIZED = False
HOST_BLOCK = re.compile(r"cmake --install|pkg-config")

SKIP = re.compile(r"<!--\s*docs-test:\s*not run:\s*(.+?)\s*-->")
FENCE = re.compile(r"^```(sh|bash)\s*$")
DOC_PORT = "8000"


def blocks_of(path):
    """[(first line number, text, reason not to run or None)] of the shell blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            reason = None
            if i > 0:
                m = SKIP.search(lines[i - 1])
                reason = m.group(1) if m else None
            j = i + 1
            while j < len(lines) and lines[j].strip() != "```":
                j += 1
            found.append((i + 1, "\n".join(lines[i + 1:j]), reason))
            i = j
        i += 1
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def script_of(text, port):
    """The block as a bash script: the port put in, a wait after each background start."""
    text = text.replace(":" + DOC_PORT, ":%d" % port)
    logical, current = [], ""
    for line in text.split("\n"):
        current += line
        if current.endswith("\\"):
            current += "\n"  # bash joins the lines itself
            continue
        logical.append(current)
        current = ""
    if current:
        logical.append(current)
    out = ["set -eo pipefail",
           "trap 'j=$(jobs -p); [ -z \"$j\" ] || kill $j 2>/dev/null; wait || true' EXIT",
           "docs_wait() { for _ in $(seq 300); do "
           "(exec 3<>/dev/tcp/127.0.0.1/%d) 2>/dev/null && return 0; sleep 0.1; done; "
           "echo 'nothing listens on port %d' >&2; return 1; }" % (port, port)]
    for line in logical:
        out.append(line)
        code = line.split("#", 1)[0].rstrip()
        if code.endswith("&") and not code.endswith("&&"):
            out.append("docs_wait")
    return "\n".join(out) + "\n"


class DocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.bin = os.path.join(cls.tmp.name, "bin")
        os.makedirs(cls.bin)
        for name in ("kdx", "kdx-dataservice", "kdx-wire"):
            os.symlink(os.path.join(BIN[name]), os.path.join(cls.bin, name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def folder(self, name):
        """A fresh folder for one markdown file, with build/rel/... naming this build."""
        d = os.path.join(self.tmp.name, name.replace("/", "_"))
        if BUILD_DIR:
            os.makedirs(os.path.join(d, "build"))
            os.symlink(BUILD_DIR, os.path.join(d, "build", "rel"))
            os.symlink(os.path.join(ROOT, "examples"), os.path.join(d, "examples"))
            return d
        os.makedirs(os.path.join(d, "build", "rel", "server"))
        os.makedirs(os.path.join(d, "build", "rel", "tools", "kdx"))
        os.symlink(BIN["kdx-dataservice"], os.path.join(d, "build/rel/server/kdx-dataservice"))
        os.symlink(BIN["kdx"], os.path.join(d, "build/rel/tools/kdx/kdx"))
        return d

    def env(self, folder):
        e = {k: v for k, v in os.environ.items()
             if not k.startswith("KDX_") and not k.startswith("PG")
             and k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH")}
        e["PATH"] = self.bin + os.pathsep + e.get("PATH", "")
        e["HOME"] = folder
        return e

    def run_file(self, relative):
        path = os.path.join(ROOT, relative)
        blocks = blocks_of(path)
        folder = self.folder(relative)
        port = free_port()
        service = None
        not_run = []
        try:
            for line, text, reason in blocks:
                where = "%s:%d" % (relative, line)
                if reason is not None:
                    self.assertTrue(reason.strip(), where + ": a block not run needs a reason")
                    not_run.append("%s (%s)" % (where, reason))
                    continue
                if SANITIZED and HOST_BLOCK.search(text):
                    not_run.append("%s (hosts are built against the unsanitized build's "
                                   "install)" % where)
                    continue
                talks = (":" + DOC_PORT) in text
                starts = "kdx-dataservice" in text and "--listen" in text
                if talks and not starts and service is None:
                    service = self.start_service(folder, port)
                with self.subTest(where):
                    p = subprocess.run(["bash", "-c", script_of(text, port)], cwd=folder,
                                       env=self.env(folder), stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=300)
                    self.assertEqual(p.returncode, 0, "%s failed:\n%s\nstdout:\n%s\nstderr:\n%s"
                                     % (where, text, p.stdout, p.stderr))
        finally:
            if service:
                service.send_signal(signal.SIGTERM)
                service.wait(timeout=60)
        for item in not_run:
            print("not run: " + item)
        return blocks, folder

    def start_service(self, folder, port):
        argv = [BIN["kdx-dataservice"], "--listen", "127.0.0.1:%d" % port, "--data-dir", folder,
                "--log-level", "warn"]
        key = os.path.join(folder, "key.txt")
        if os.path.exists(key):
            argv += ["--key-file", key]
        p = subprocess.Popen(argv, cwd=folder, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(port) or p.poll() is not None, 30, "the service to listen")
        self.assertIsNone(p.poll(), "kdx-dataservice did not start")
        return p

    def test_readme(self):
        blocks, folder = self.run_file("README.md")
        # The two set-up commands stay at the top of the README.
        self.assertEqual([l for l in blocks[0][1].split("\n") if l.strip()][:2],
                         ["bash scripts/demo.sh   # main job: builds, starts kdx-dataservice on "
                          "SQLite, runs the client against it",
                          "bash scripts/test.sh   # all tests: release and sanitizer builds, "
                          "PostgreSQL included, fuzzers"])
        if not BUILD_DIR or SANITIZED:
            return
        # The build line builds every program and library that `cmake --install` installed
        # (the install above stops on the first one missing).
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            m = re.search(r"^cmake --build build/rel --target (.+)$", f.read(), re.M)
        self.assertIsNotNone(m, "the README's build line")
        prefix = os.path.join(folder, "kdx")
        installed = set(os.listdir(os.path.join(prefix, "bin")))
        for lib in os.listdir(os.path.join(prefix, "lib")):
            if lib.endswith(".so"):
                installed.add(lib[len("lib"):-len(".so")])
        self.assertIn("kdxserviceif", installed)
        self.assertLessEqual(installed, set(m.group(1).split()))

    def test_docs(self):
        docs = os.path.join(ROOT, "docs")
        for name in sorted(os.listdir(docs)):
            if name.endswith(".md"):
                self.run_file(os.path.join("docs", name))


if __name__ == "__main__":
    args = sys.argv[1:]
    rest = []
    while args:
        a = args.pop(0)
        if a == "--root":
            ROOT = args.pop(0)
        elif a == "--build-dir":
            BUILD_DIR = os.path.abspath(args.pop(0))
        elif a == "--sanitized":
            SANITIZED = True
        elif a == "--bin":
            BIN = {}
            for pair in args.pop(0).split(","):
                name, _, path = pair.partition("=")
                BIN[name] = path
        else:
            rest.append(a)
    if not ROOT or not BIN:
        sys.exit("usage: docs_test.py --root SOURCE_DIR --bin kdx=P,kdx-dataservice=P,"
                 "kdx-wire=P [unittest arguments]")
    kdx_service.run_tests(sys.modules["__main__"], rest)
