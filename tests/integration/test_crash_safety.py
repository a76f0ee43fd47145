"""Kills the client with SIGKILL at random moments of a large rewrite of /etc/hosts, many times;
stops it exactly between the steps of a rewrite; lets two clients meet at the same file."""

import os
import random
import re
import shutil
import signal
import threading
import time
import unittest

from harness import ListServer, Sandbox

# The user's own lines: large, already in the form a rewrite keeps (CR LF), so every byte of them
# must survive every kill unchanged.
USER = b"".join(b"10.%d.%d.%d host%06d.example.internal  # user line\r\n" %
                (i >> 16 & 255, i >> 8 & 255, i & 255, i) for i in range(30000))
KILLS = int(os.environ.get("TWK_CRASH_KILLS", "100"))
TEMPORARY = re.compile(r"^hosts\.twk-(\d+)-\d+\.tmp$")


def block(n):
    # Lists of different lengths, so a rewrite both grows and shrinks the block.
    lines = [b"10.200.%d.%d list%d.example" % (n % 250, k, k) for k in range(5 + (n * 7) % 40)]
    return b"\r\n".join(lines) + b"\r\n"


def expected_block(n):
    return b"# tarnwick begin\r\n" + block(n) + b"# tarnwick end\r\n"


def traced(syscall, action):
    """Runs the client under strace, which acts on the client's thread as it enters the call."""
    return ["strace", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
            "-e", f"inject={syscall}:{action}"]


def end_traced(running):
    """Kills a client started under strace: the client first, which strace would leave running."""
    pid = running.proc.pid
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    for child in children:
        os.kill(child, signal.SIGKILL)
    running.kill()


def one_whole_text(content, candidates):
    """Whether the file holds one of the texts whole, followed at most by what counts for nothing:
    no list line and no end marker that a later refresh could take for the user's own."""
    for n in candidates:
        text = USER + expected_block(n)
        if content == text:
            return True
        rest = content[len(text):]
        if content.startswith(text) and b"list" not in rest and b"# tarnwick end" not in rest:
            return True
    return False


class CrashSafety(unittest.TestCase):
    def setUp(self):
        self.server = ListServer()
        self.addCleanup(self.server.close)
        self.rng = random.Random(int(os.environ.get("TWK_CRASH_SEED", str(time.time_ns()))))

    def temporaries(self, box):
        folder = box.etc if box.own_etc else "/etc"
        return [n for n in os.listdir(folder) if TEMPORARY.match(n)]

    def full_run(self, box, n):
        self.server.routes["/hosts.txt"] = (200, block(n))
        proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"))
        try:
            started = time.monotonic()
            line = proc.wait_for(lambda l: "✅" in l or "❌" in l)
            took = time.monotonic() - started
            self.assertIn("✅", line)
        finally:
            proc.kill()
        self.assertEqual(box.hosts(), USER + expected_block(n))
        return took

    def kill_many_times(self, own_etc):
        box = Sandbox(hosts=USER + expected_block(0), own_etc=own_etc)
        self.addCleanup(box.close)
        before = set(self.temporaries(box))
        span = self.full_run(box, 1) * 1.2
        print(f"\n{KILLS} kills within {span * 1000:.0f} ms of the start", flush=True)
        last = 1  # the list whose block the file holds
        killed = set()
        for n in range(2, KILLS + 2):
            self.server.routes["/hosts.txt"] = (200, block(n))
            proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"))
            time.sleep(self.rng.uniform(0, span))
            proc.kill()
            content = box.hosts()
            # (assertTrue, not assertEqual: the file is megabytes long)
            self.assertTrue(content.startswith(USER), f"user lines damaged by kill {n}")
            if own_etc:
                # A rename replaces the file whole: the former text or the new one, nothing between.
                whole = [m for m in (last, n) if content == USER + expected_block(m)]
                self.assertTrue(whole, f"partial file after kill {n}")
                last = whole[-1]
            else:
                # Written in place: at worst the managed block is cut; the next run repairs it.
                self.assertTrue(content[len(USER):].startswith(b"# tarnwick begin\r\n") or
                                content == USER, f"block start damaged by kill {n}")
            # A writer killed between naming its temporary and the rename leaves it behind until
            # the next writer that gets as far as its own write sweeps it; writers killed before
            # that point sweep nothing. So at most one is left, of a writer killed here.
            killed.add(str(proc.proc.pid))
            left = set(self.temporaries(box)) - before
            pids = {TEMPORARY.match(name).group(1) for name in left}
            self.assertLessEqual(len(left), 1, f"temporaries {left} after kill {n}")
            self.assertLessEqual(pids, killed, f"temporaries {left} after kill {n}")
            if not own_etc:
                self.assertEqual(left, set(), "a bind-mounted file needs no temporary")
        self.full_run(box, KILLS + 2)
        self.assertEqual(set(self.temporaries(box)) - before, set())

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_writer_killed_right_before_its_last_step(self):
        # The file's list is longer than the new one, so a rewrite in place ends by shortening.
        for own_etc, last_step in ((False, "ftruncate"), (True, "rename")):
            with self.subTest(last_step=last_step):
                box = Sandbox(hosts=USER + expected_block(5), own_etc=own_etc)
                self.addCleanup(box.close)
                self.server.routes["/hosts.txt"] = (200, block(6))
                proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"),
                                 wrap=traced(last_step, "signal=SIGKILL"))
                proc.finish(timeout=60)
                proc.kill()
                content = box.hosts()
                if own_etc:
                    # Not yet renamed: the former text whole, and the complete temporary beside it.
                    self.assertTrue(content == USER + expected_block(5), "partial file")
                    self.assertEqual(len(self.temporaries(box)), 1)
                    # A writer killed before it gets to write (here while downloading) sweeps
                    # nothing; the temporary stays until one does.
                    held = threading.Event()
                    self.addCleanup(held.set)
                    self.server.routes["/held"] = (200, lambda handler: held.wait(30))
                    waiting = box.start("-m", "client", "-u", self.server.url("/held"))
                    deadline = time.monotonic() + 30
                    while "/held" not in self.server.requests and time.monotonic() < deadline:
                        time.sleep(0.02)
                    waiting.kill()
                    self.assertEqual(len(self.temporaries(box)), 1)
                else:
                    # Written, not yet shortened: the new text, then nothing that counts.
                    self.assertTrue(content.startswith(USER + expected_block(6)),
                                    "new text not in place")
                    self.assertTrue(one_whole_text(content, [6]),
                                    f"left after the new text: {content[len(USER):][-300:]!r}")
                # The next refresh leaves exactly the new text, and no temporary.
                self.full_run(box, 7)
                self.assertEqual(self.temporaries(box), [])

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_two_clients_take_turns_at_a_bind_mounted_file(self):
        box = Sandbox(hosts=USER + expected_block(5))
        self.addCleanup(box.close)
        self.server.routes["/short"] = (200, block(6))  # 7 lines: shortens the file
        self.server.routes["/long"] = (200, block(8))   # 21 lines
        # The first client pauses for seconds right before it shortens the file; the second one
        # comes meanwhile. Taking turns, the second waits and then writes the whole of its text.
        first = box.start("-m", "client", "-u", self.server.url("/short"),
                          wrap=traced("ftruncate", "delay_enter=3000000"))
        self.addCleanup(end_traced, first)
        deadline = time.monotonic() + 30
        while "/short" not in self.server.requests and time.monotonic() < deadline:
            time.sleep(0.02)
        second = box.start("-m", "client", "-u", self.server.url("/long"))
        self.addCleanup(second.kill)
        time.sleep(0.5)
        self.assertTrue(one_whole_text(box.hosts(), [5, 6]), "damaged while the first paused")
        for proc in (first, second):
            self.assertIn("✅", proc.wait_for(lambda l: "✅" in l or "❌" in l, timeout=60))
        # The second one came last, whole.
        self.assertTrue(box.hosts() == USER + expected_block(8),
                        f"damaged: ends with {box.hosts()[len(USER):][-300:]!r}")

    def test_kills_while_the_file_is_replaced_by_rename(self):
        self.kill_many_times(own_etc=True)

    def test_kills_while_a_bind_mounted_file_is_written_in_place(self):
        self.kill_many_times(own_etc=False)


if __name__ == "__main__":
    unittest.main()
