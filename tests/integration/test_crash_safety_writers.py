"""A client killed in the middle of the in-place rewrite of a large /etc/hosts (bound over it, with
LF line ends, so every line moves), and the next writer someone else: another user who may write
the file, root after that user, a writer with another environment, a desktop user who writes
through the elevated copy. Whoever comes next, no user line may be lost: it finishes the write,
or reads the text the write was making.

Each kill comes a few milliseconds after the file's first bytes changed, which cuts the one large
write part-way."""

import os
import shutil
import subprocess
import unittest

from harness import KillTest, Running, Sandbox

LINES = int(os.environ.get("TWK_CRASH_WRITERS_LINES", "400000"))
KILLS = int(os.environ.get("TWK_CRASH_WRITERS_KILLS", "3"))
NOBODY = 65534
AS_NOBODY = ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")
TEMP_FOLDERS = ("/tmp", "/var/tmp", "/dev/shm")


def user_lines(count):
    return [b"10.%d.%d.%d host%07d.lan%s" % (i >> 16 & 255, i >> 8 & 255, i & 255, i,
                                              b"  # mine" if i % 89 == 0 else b"")
            for i in range(count)]


USER_LF = user_lines(LINES)
ORIGINAL = b"\n".join(USER_LF) + b"\n# tarnwick begin\n10.200.0.1 old.example\n# tarnwick end\n"
USER = b"".join(line + b"\r\n" for line in USER_LF)


def block(n):
    return b"".join(b"10.201.%d.%d list%d.example\r\n" % (n % 250, k, k) for k in range(3 + n % 5))


def expected(n):
    return USER + b"# tarnwick begin\r\n" + block(n) + b"# tarnwick end\r\n"


class NextWriterAfterAKill(KillTest):
    def setUp(self):
        super().setUp()
        self.n = 0

    def sandbox(self, mode=0o666):
        box = Sandbox(hosts=ORIGINAL)
        self.addCleanup(box.close)
        # Other users reach the sandbox (its fake programs, HOME) and may write the file or not.
        os.chmod(box.dir, 0o755)
        for d in (box.home, box.fake, box.tmp):
            os.chmod(d, 0o777)
        os.chmod(box.hosts_path, mode)
        self.addCleanup(lambda: [os.remove(r) for r in self.records(box)])
        return box

    def start(self, box, as_user=False, readonly_etc=False, tmpdir=True, readonly_temp=False):
        setup = ""
        if readonly_etc:
            # /etc itself read-only (its mounts, /etc/hosts among them, stay writable).
            setup += " && mount --rbind /etc /etc && mount -o remount,bind,ro /etc"
        if readonly_temp:
            # Read-only too, but for the sandbox's own folders (the elevated copy's temporary file
            # and the stand-in programs' notes), which are mounts of their own.
            for folder in (box.tmp, box.fake):
                setup += f' && mount --bind "{folder}" "{folder}"'
            for folder in TEMP_FOLDERS:
                setup += f" && mount --rbind {folder} {folder} && mount -o remount,bind,ro {folder}"
        box.extra_setup = setup
        env = box.env()
        if not tmpdir:
            del env["TMPDIR"]
        env.update(TWK_HOSTS=box.hosts_path, TWK_RESOLV=box.resolv_path, TWK_ETC=box.etc)
        self.n += 1
        self.server.routes["/hosts.txt"] = (200, block(self.n))
        args = ("-m", "client", "-u", self.server.url("/hosts.txt"))
        return Running(subprocess.Popen(box.command(args, AS_NOBODY if as_user else ()), env=env,
                                        cwd=box.dir, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE))

    def refresh(self, box, **how):
        """One complete refresh; gives its result line."""
        proc = self.start(box, **how)
        try:
            return proc.wait_for(lambda l: "✅" in l or "❌" in l, timeout=120)
        finally:
            proc.kill()

    def killed(self, box, **how):
        """A refresh killed a few milliseconds after the file's first bytes changed."""
        with open(box.hosts_path, "r+b") as f:  # in place: the bound file keeps its identity
            f.write(ORIGINAL)
            f.truncate()
        proc = self.start(box, **how)
        written = self.kill_once_written(box.hosts_path, ORIGINAL[:256], proc, most=0.003)
        proc.kill()
        self.assertTrue(written, "the killed refresh never wrote: " + "\n".join(proc.lines))

    def records(self, box):
        info = os.stat(box.hosts_path)
        prefix = f".hosts.{info.st_dev}.{info.st_ino}."
        found = []
        for folder in ("/etc", *TEMP_FOLDERS, box.tmp):
            found += [os.path.join(folder, n) for n in os.listdir(folder)
                      if n.startswith(prefix) and n.endswith(".twk-redo")]
        return found

    def check(self, box, line, what):
        self.assertIn("✅", line, what)
        content = box.hosts()
        want = expected(self.n)
        if content != want:
            lo, hi = 0, min(len(content), len(want))  # where they first differ
            while hi - lo > 1:
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if content[:mid] == want[:mid] else (lo, mid)
            self.fail(f"{what}: the file is not the user's lines and one block ({len(content)} "
                      f"bytes, differs at byte {lo}: {content[max(0, lo - 40):lo + 40]!r})")

    def test_root_killed_then_a_user_who_may_write_the_file_then_root(self):
        box = self.sandbox(0o666)
        for k in range(KILLS):
            self.killed(box)
            self.check(box, self.refresh(box, as_user=True), f"run {k}: the user after root")
            self.check(box, self.refresh(box), f"run {k}: root after the user")
            self.killed(box, as_user=True)
            self.check(box, self.refresh(box), f"run {k}: root after the user was killed")
        self.assertEqual(self.records(box), [])

    def test_the_next_writer_has_another_environment(self):
        box = self.sandbox(0o644)
        for k in range(KILLS):
            # Killed with TMPDIR set and /etc read-only, so the record is kept elsewhere; the next
            # writer has no TMPDIR (as sudo gives), then /etc writable again.
            self.killed(box, readonly_etc=True, tmpdir=True)
            self.check(box, self.refresh(box, readonly_etc=True, tmpdir=False), f"run {k}")
            self.assertEqual(self.records(box), [])

    def test_a_folder_at_a_known_name_does_not_turn_the_protection_off(self):
        box = self.sandbox(0o644)
        info = os.stat(box.hosts_path)
        # Another user's folders at the names a record would once have had, where root may not
        # remove them by the usual means.
        name = f".hosts.{info.st_dev}.{info.st_ino}.twk-redo"
        for folder in ("/tmp", box.tmp):  # box.tmp: the writer's TMPDIR
            squat = os.path.join(folder, name)
            os.mkdir(squat)
            with open(os.path.join(squat, "keep"), "w"):
                pass
            os.chown(squat, NOBODY, NOBODY)
            self.addCleanup(shutil.rmtree, squat, True)
        for k in range(KILLS):
            self.killed(box, readonly_etc=True)
            self.check(box, self.refresh(box, readonly_etc=True), f"run {k}")

    def test_a_desktop_user_who_writes_through_the_elevated_copy(self):
        box = self.sandbox(0o644)
        for k in range(KILLS):
            self.killed(box)
            left = box.hosts()
            # The user may not write the file: the elevated copy gets the whole new text, the
            # file and the record stay for a writer who may (the stand-in copies nothing).
            line = self.refresh(box, as_user=True)
            self.assertIn("✅", line)
            self.assertTrue(box.fake_file("pkexec.copied") == expected(self.n),
                            f"run {k}: the elevated copy was not the user's lines and one block")
            self.assertTrue(box.hosts() == left)
            self.check(box, self.refresh(box), f"run {k}: root after the user")
        self.assertEqual(self.records(box), [])

    def test_without_a_place_for_a_record_no_kept_line_is_rewritten_in_place(self):
        box = self.sandbox(0o644)
        self.check(box, self.refresh(box), "the first refresh")
        with open(box.hosts_path, "r+b") as f:
            f.write(ORIGINAL)
            f.truncate()
        # Every line would move: nothing is written in place, the elevated copy takes over.
        line = self.refresh(box, readonly_etc=True, readonly_temp=True)
        self.assertIn("✅", line)
        self.assertTrue(box.hosts() == ORIGINAL)
        self.assertTrue(box.fake_file("pkexec.copied") == expected(self.n))
        os.remove(os.path.join(box.fake, "pkexec.copied"))
        # Only the block changes: written in place as before.
        with open(box.hosts_path, "r+b") as f:
            f.write(expected(self.n))
            f.truncate()
        self.check(box, self.refresh(box, readonly_etc=True, readonly_temp=True), "a new block")
        self.assertIsNone(box.fake_file("pkexec.copied"))


if __name__ == "__main__":
    unittest.main()
