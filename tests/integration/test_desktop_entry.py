"""How the executable reaches the desktop face: the console roles never load GTK or WebKitGTK, and
a desktop start without its module or without a display ends with exit code 101 and a message."""

import os
import socket
import subprocess
import time
import unittest

from harness import BINARY, Sandbox, free_port

DESKTOP_LIBRARIES = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup")
MODULE = os.path.join(os.path.dirname(BINARY), "libtarnwick-desktop.so")


def wait_for_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"nothing listens on {port}")


class DesktopEntry(unittest.TestCase):
    def sandbox(self, **kw):
        box = Sandbox(**kw)
        self.addCleanup(box.close)
        return box

    def test_executable_does_not_link_desktop_libraries(self):
        out = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
        for lib in DESKTOP_LIBRARIES:
            self.assertNotIn(lib, out)

    def test_running_server_has_no_desktop_library_mapped(self):
        box = self.sandbox(copy_binary=True)
        port = free_port()
        proc = box.start("-m", "server", "-p", str(port))
        self.addCleanup(proc.kill)
        wait_for_port(port)
        with open(f"/proc/{proc.proc.pid}/maps") as f:
            maps = f.read()
        for lib in DESKTOP_LIBRARIES + ("libtarnwick-desktop",):
            self.assertNotIn(lib, maps)

    def test_desktop_start_without_module_exits_101(self):
        box = self.sandbox(copy_binary=True)  # a folder without libtarnwick-desktop.so
        result = box.run()
        self.assertEqual(result.returncode, 101)
        err = result.stderr.decode()
        self.assertIn("the desktop application cannot be started", err)
        self.assertIn("libtarnwick-desktop.so", err)
        self.assertIn("--mode", err)

    @unittest.skipUnless(os.path.exists(MODULE), "built without the desktop face")
    def test_desktop_start_without_display_exits_101(self):
        box = self.sandbox()
        result = box.run()  # the sandbox's environment names no display
        self.assertEqual(result.returncode, 101)
        self.assertIn("cannot open the display", result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
