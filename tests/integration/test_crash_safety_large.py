"""Kills the client during the first refresh of a large /etc/hosts with LF line ends, bound over
/etc/hosts (so it is rewritten in place, and every line changes: each gets CR LF), then lets one
refresh run to its end: every user line must be there, once, in order, with exactly one block.

Two kinds of kill: at a random moment of the refresh, and a few milliseconds after the file's
first bytes changed, which cuts the one large write part-way (a signal injected at a system
call's entry would come before the write or after it, never inside it). Some of the refreshes that
finish a stopped write are killed as well. Half of the runs give the writer a read-only /etc, so it
keeps what it needs to finish an interrupted write elsewhere."""

import os
import time
import unittest

from harness import KillTest, Sandbox

LINES = int(os.environ.get("TWK_CRASH_LARGE_LINES", "1000000"))
KILLS = int(os.environ.get("TWK_CRASH_LARGE_KILLS", "18"))


def user_lines(first, count):
    # Distinct lines of different lengths; a few with blanks, tabs and comments of their own.
    return [b"10.%d.%d.%d host%07d.lan%s" % (i >> 16 & 255, i >> 8 & 255, i & 255, i,
                                              b"  \t# mine %d" % i if i % 97 == 0 else b"")
            for i in range(first, first + count)]


BEFORE = user_lines(0, LINES * 3 // 4)
AFTER = user_lines(LINES * 3 // 4, LINES - LINES * 3 // 4)
OLD_BLOCK = [b"# tarnwick begin", b"10.200.0.1 old.example", b"# tarnwick end"]
# The file as the user left it: LF line ends, an old block between the user's lines, and a last
# line without a line end.
ORIGINAL = b"\n".join(BEFORE + OLD_BLOCK + AFTER)
# The user's lines as every refresh leaves them.
USER = b"".join(line + b"\r\n" for line in BEFORE + AFTER)


def block(n):
    return b"".join(b"10.201.%d.%d list%d.example\r\n" % (n % 250, k, k) for k in range(3 + n % 5))


def expected(n):
    return USER + b"# tarnwick begin\r\n" + block(n) + b"# tarnwick end\r\n"


def first_difference(a, b):
    """Where two byte strings first differ (a bisection: the files are tens of megabytes)."""
    lo, hi = 0, min(len(a), len(b))
    if a[:hi] == b[:hi]:
        return hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid
    return lo


class KillsDuringALargeInPlaceRewrite(KillTest):
    def sandbox(self, readonly_etc):
        box = Sandbox(hosts=ORIGINAL)
        if readonly_etc:
            # /etc itself read-only (its mounts, /etc/hosts among them, stay writable).
            box.extra_setup = " && mount --rbind /etc /etc && mount -o remount,bind,ro /etc"
        self.addCleanup(box.close)
        return box

    def reset(self, box):
        with open(box.hosts_path, "r+b") as f:  # in place: the bound file keeps its identity
            f.write(ORIGINAL)
            f.truncate()

    def leftovers(self, box):
        """What a writer left beside the file or in a temporary folder for this file."""
        info = os.stat(box.hosts_path)
        prefix = f".hosts.{info.st_dev}.{info.st_ino}."  # other tests may write records too
        return [n for folder in ("/etc", "/tmp", "/var/tmp", "/dev/shm")
                for n in os.listdir(folder)
                if n.startswith(prefix) and n.endswith(".twk-redo")] + os.listdir(box.tmp)

    def refresh(self, box, n):
        """One complete refresh; gives its duration."""
        self.server.routes["/hosts.txt"] = (200, block(n))
        started = time.monotonic()
        proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"))
        try:
            line = proc.wait_for(lambda l: "✅" in l or "❌" in l, timeout=120)
            self.assertIn("✅", line)
        finally:
            proc.kill()
        return time.monotonic() - started

    def test_no_user_line_is_lost_whenever_the_writer_is_killed(self):
        lost = []
        runs = 0
        for readonly_etc in (False, True):
            box = self.sandbox(readonly_etc)
            span = self.refresh(box, 0)  # a whole first refresh, converting every line
            self.assertTrue(box.hosts() == expected(0), "the first refresh left a wrong file")
            self.assertEqual(self.leftovers(box), [])
            for k in range(KILLS // 2):
                runs += 1
                n = runs * 2
                self.reset(box)
                self.server.routes["/hosts.txt"] = (200, block(n))
                proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"))
                watched = k % 3 != 2
                if watched:
                    written = self.kill_once_written(box.hosts_path, ORIGINAL[:256], proc)
                else:
                    time.sleep(self.rng.uniform(0, span))
                    written = None
                proc.kill()
                if watched and k % 3 == 1:
                    # The refresh that finishes the stopped write is killed too, at some moment.
                    again = box.start("-m", "client", "-u", self.server.url("/hosts.txt"))
                    time.sleep(self.rng.uniform(0, span / 2))
                    again.kill()
                # The next refresh finishes or drops whatever the killed one left.
                self.refresh(box, n + 1)
                content = box.hosts()
                if content != expected(n + 1):
                    at = first_difference(content, expected(n + 1))
                    lost.append(f"run {runs} ({'read-only /etc, ' if readonly_etc else ''}"
                                f"{'killed after the write began' if watched else 'random kill'}"
                                f"{'' if written in (None, True) else ', never written'}): "
                                f"differs at byte {at} of {len(content)}: "
                                f"{content[max(0, at - 40):at + 40]!r}")
                left = self.leftovers(box)
                if left:
                    lost.append(f"run {runs}: left behind {left}")
        print(f"{runs} kills, {len(lost)} failed", flush=True)
        self.assertEqual(lost, [], "\n".join(lost))


if __name__ == "__main__":
    unittest.main()
