"""Kills the client with SIGKILL at random moments of a large rewrite of /etc/hosts, many times."""

import os
import random
import re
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
            # A temporary may outlive only the process killed right now (killed between naming
            # it and the rename); the next writer sweeps it, so none accumulate.
            left = set(self.temporaries(box)) - before
            pids = {TEMPORARY.match(name).group(1) for name in left}
            self.assertLessEqual(pids, {str(proc.proc.pid)}, f"temporaries {left} after kill {n}")
            if not own_etc:
                self.assertEqual(left, set(), "a bind-mounted file needs no temporary")
        self.full_run(box, KILLS + 2)
        self.assertEqual(set(self.temporaries(box)) - before, set())

    def test_kills_while_the_file_is_replaced_by_rename(self):
        self.kill_many_times(own_etc=True)

    def test_kills_while_a_bind_mounted_file_is_written_in_place(self):
        self.kill_many_times(own_etc=False)


if __name__ == "__main__":
    unittest.main()
