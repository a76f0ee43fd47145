"""Runs the real executable in a private mount namespace with its own /etc/hosts, HOME and PATH."""

import http.server
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("TWK_BINARY", os.path.join(ROOT, "build", "tarnwick"))

FAKE_PKEXEC = r"""#!/bin/sh
# Records how it was called, keeps a copy of the file it was asked to copy, then answers as told.
printf '%s\n' "$@" > "$TWK_FAKE_DIR/pkexec.args"
[ "$1" = cp ] && [ "$2" = -- ] && cat "$3" > "$TWK_FAKE_DIR/pkexec.copied"
if [ -f "$TWK_FAKE_DIR/pkexec.fail" ]; then cat "$TWK_FAKE_DIR/pkexec.fail" >&2; exit 126; fi
exit 0
"""

FAKE_RESOLVECTL = r"""#!/bin/sh
printf '%s\n' "$@" >> "$TWK_FAKE_DIR/resolvectl.calls"
if [ -f "$TWK_FAKE_DIR/resolvectl.fail" ]; then echo "flush refused" >&2; exit 1; fi
exit 0
"""

# Nothing listens here, so lookups that miss /etc/hosts fail at once and never leave the machine.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ListServer:
    """A loopback HTTP server with a table of path -> (status, body bytes)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                status, body = outer.routes.get(self.path, (404, b"not here"))
                if isinstance(body, str):
                    body = body.encode()
                if callable(body):
                    body(self)
                    return
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Sandbox:
    """A temp folder with HOME, fake programs first in PATH and the file bound over /etc/hosts."""

    def __init__(self, hosts=b"", copy_binary=False, readonly_hosts=False, hosts_missing=False,
                 own_etc=False):
        self.dir = tempfile.mkdtemp(prefix="twk-it-")
        self.home = os.path.join(self.dir, "home")
        self.fake = os.path.join(self.dir, "fake")
        self.bin = os.path.join(self.dir, "bin")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.home, self.fake, self.bin, self.tmp):
            os.makedirs(d)
        self._write_script("pkexec", FAKE_PKEXEC)
        self._write_script("resolvectl", FAKE_RESOLVECTL)
        # own_etc: a private folder is bound over /etc, so /etc/hosts is a plain file there that
        # can be replaced by a rename; otherwise the file itself is bound over /etc/hosts.
        self.own_etc = own_etc
        self.etc = os.path.join(self.dir, "etc")
        os.makedirs(self.etc)
        self.hosts_path = os.path.join(self.etc if own_etc else self.dir, "hosts")
        with open(self.hosts_path, "wb") as f:
            f.write(hosts)
        self.resolv_path = os.path.join(self.etc if own_etc else self.dir, "resolv.conf")
        with open(self.resolv_path, "w") as f:
            f.write(RESOLV_CONF)
        self.readonly_hosts = readonly_hosts
        self.hosts_missing = hosts_missing
        self.binary = BINARY
        self.extra_setup = ""  # more shell commands for inside the namespace, each after " && "
        if copy_binary:
            self.app_dir = os.path.join(self.dir, "app")
            os.makedirs(self.app_dir)
            self.binary = os.path.join(self.app_dir, "tarnwick")
            shutil.copy2(BINARY, self.binary)

    def _write_script(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def env(self):
        env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/bin:/bin:/usr/sbin:/sbin",
            "TMPDIR": self.tmp,
            "TWK_FAKE_DIR": self.fake,
            "LANG": "C.UTF-8",
            "TZ": os.environ.get("TZ", "UTC"),
        }
        return env

    def command(self, args, wrap=()):
        # The shell sets up the mounts inside the new namespace, then becomes the program.
        if self.own_etc:
            setup = 'mount --bind "$TWK_ETC" /etc'
        elif self.hosts_missing:
            # An empty /etc: there is no hosts file to read at all.
            setup = "mount -t tmpfs tmpfs /etc"
        else:
            setup = 'mount --bind "$TWK_HOSTS" /etc/hosts'
            if self.readonly_hosts:
                setup += " && mount -o remount,bind,ro /etc/hosts"
            setup += ' && mount --bind "$TWK_RESOLV" /etc/resolv.conf'
        # wrap: a program that runs the executable inside the namespace (a tracer, say).
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                setup + self.extra_setup + ' && exec "$@"', "sh", *wrap, self.binary] + list(args)

    def start(self, *args, wrap=()):
        env = self.env()
        env["TWK_HOSTS"] = self.hosts_path
        env["TWK_RESOLV"] = self.resolv_path
        env["TWK_ETC"] = self.etc
        return Running(subprocess.Popen(self.command(args, wrap), env=env, cwd=self.dir,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE))

    def run(self, *args, timeout=60):
        env = self.env()
        env["TWK_HOSTS"] = self.hosts_path
        env["TWK_RESOLV"] = self.resolv_path
        env["TWK_ETC"] = self.etc
        return subprocess.run(self.command(args), env=env, cwd=self.dir, capture_output=True,
                              timeout=timeout)

    def hosts(self):
        with open(self.hosts_path, "rb") as f:
            return f.read()

    def fake_file(self, name):
        path = os.path.join(self.fake, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Running:
    """A started process whose standard output is read line by line in the background."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=30):
        """Waits for a line that satisfies predicate (a substring or a function); returns it."""
        test = predicate if callable(predicate) else (lambda line: predicate in line)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self.lines):
                    if test(self.lines[seen]):
                        return self.lines[seen]
                    seen += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and seen >= len(self.lines)
                                 and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {predicate!r}; got:\n" +
                                         "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def interrupt(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def catches(self, sig):
        """Whether the process has a handler of its own for `sig` now (SigCgt in /proc)."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
        except OSError:
            pass
        return False

    def wait_until_catches(self, *sigs, timeout=120):
        """Waits until the process catches each of `sigs` (its stop watcher is in place, however
        long the machine takes to get there); a signal sent before would end it outright."""
        deadline = time.monotonic() + timeout
        while not all(self.catches(s) for s in sigs):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the process never caught {sigs}; got:\n" + "\n".join(self.lines))
            time.sleep(0.02)

    def finish(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stderr(self):
        return self.proc.stderr.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                stream.close()


def strip_time(line):
    """A console line without its "[YYYY-MM-DD HH:MM:SS] " stamp."""
    if line.startswith("[") and line[20:22] == "] ":
        return line[22:]
    return line


class TimestampedLines(unittest.TestCase):
    def assertStamped(self, line):
        self.assertRegex(line, r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ")


class KillTest(unittest.TestCase):
    """A test that kills the client at chosen moments: a list server, and a random source whose
    seed is printed (TWK_CRASH_SEED repeats a run)."""

    def setUp(self):
        self.server = ListServer()
        self.addCleanup(self.server.close)
        seed = int(os.environ.get("TWK_CRASH_SEED", str(time.time_ns())))
        print(f"\nseed {seed}", flush=True)
        self.rng = random.Random(seed)

    def kill_once_written(self, path, before, proc, most=0.004):
        """Kills the process a few milliseconds (up to `most` seconds) after the start of the file
        at `path` stopped being `before`; whether it did before the process ended."""
        deadline = time.monotonic() + 60
        fd = os.open(path, os.O_RDONLY)
        try:
            while os.pread(fd, len(before), 0) == before:
                if proc.proc.poll() is not None or time.monotonic() > deadline:
                    return False
        finally:
            os.close(fd)
        time.sleep(self.rng.uniform(0, most))
        proc.proc.send_signal(signal.SIGKILL)
        return True
