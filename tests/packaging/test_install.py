"""The installed tree (cmake --install) and the Debian packages (cpack) of the build in
TWK_BUILD_DIR; TWK_DESKTOP says whether the desktop face is built."""
import configparser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ["TWK_BUILD_DIR"]
DESKTOP = os.environ.get("TWK_DESKTOP", "ON").upper() in ("ON", "1", "TRUE", "YES")
VERSION = "4.1.0"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
MODULE = "lib/tarnwick/libtarnwick-desktop.so"
GUI_LIBRARIES = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kw)


def files_under(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def needed_libraries(path):
    dynamic = run("readelf", "-d", path)
    assert dynamic.returncode == 0, dynamic.stderr
    return [line.split("[")[1].rstrip("]") for line in dynamic.stdout.splitlines()
            if "(NEEDED)" in line]


def png_header(path):
    with open(path, "rb") as f:
        head = f.read(26)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


class InstalledTree(unittest.TestCase):
    def install(self, *component):
        prefix = tempfile.mkdtemp(prefix="twk-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        done = run("cmake", "--install", BUILD, "--prefix", prefix, *component)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return prefix

    def test_console_alone_runs_without_gui_libraries(self):
        prefix = self.install("--component", "console")
        self.assertEqual(files_under(prefix), {"bin/tarnwick"})
        exe = os.path.join(prefix, "bin", "tarnwick")
        self.assertFalse([lib for lib in needed_libraries(exe) if lib.startswith(GUI_LIBRARIES)])
        version = run(exe, "--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(VERSION, version.stdout)
        # Without the desktop package, starting without a mode says what is missing.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        desktop = run(exe, env=env)
        self.assertEqual(desktop.returncode, 101)
        self.assertIn("libtarnwick-desktop.so is not installed", desktop.stderr)

    @unittest.skipUnless(DESKTOP, "the desktop face is not built")
    def test_everything_with_the_desktop_face(self):
        prefix = self.install()
        expected = {"bin/tarnwick", MODULE, "share/applications/tarnwick.desktop"}
        expected |= {f"share/icons/hicolor/{s}x{s}/apps/tarnwick.png" for s in ICON_SIZES}
        self.assertEqual(files_under(prefix), expected)

        for size in ICON_SIZES:
            path = os.path.join(prefix, f"share/icons/hicolor/{size}x{size}/apps/tarnwick.png")
            self.assertEqual(png_header(path), (size, size, 8, 6), path)  # 8-bit RGBA

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(prefix, "share/applications/tarnwick.desktop"), encoding="utf-8")
        section = entry["Desktop Entry"]
        self.assertEqual(section["Type"], "Application")
        self.assertEqual(section["Name"], "Tarnwick")
        self.assertEqual(section["Exec"], "tarnwick")
        self.assertEqual(section["Icon"], "tarnwick")
        self.assertEqual(section["Categories"], "Network;Utility;")

        # The installed executable finds the installed module: without a display it gets as far
        # as GTK, which then refuses.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        desktop = run(os.path.join(prefix, "bin", "tarnwick"), env=env)
        self.assertEqual(desktop.returncode, 101)
        self.assertNotIn("not installed", desktop.stderr)
        self.assertIn("display", desktop.stderr)


class DebianPackages(unittest.TestCase):
    def test_packages(self):
        out = tempfile.mkdtemp(prefix="twk-cpack-")
        self.addCleanup(shutil.rmtree, out, True)
        done = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def field(deb, name):
            return run("dpkg-deb", "-f", deb, name).stdout.strip()

        def contents(deb):
            listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
            return {line.split()[-1].lstrip("./") for line in listing if not line.endswith("/")}

        console = os.path.join(out, f"tarnwick_{VERSION}_amd64.deb")
        self.assertTrue(os.path.exists(console), os.listdir(out))
        self.assertEqual(field(console, "Package"), "tarnwick")
        self.assertEqual(field(console, "Version"), VERSION)
        self.assertEqual(contents(console), {"usr/bin/tarnwick"})
        depends = field(console, "Depends")
        self.assertIn("libcurl4", depends)
        self.assertFalse([lib for lib in GUI_LIBRARIES if lib in depends], depends)

        if not DESKTOP:
            return
        self.assertIn("tarnwick-desktop", field(console, "Recommends"))
        desktop = os.path.join(out, f"tarnwick-desktop_{VERSION}_amd64.deb")
        self.assertTrue(os.path.exists(desktop), os.listdir(out))
        depends = field(desktop, "Depends")
        for needed in (f"tarnwick (= {VERSION})", "libgtk-3-0", "libwebkit2gtk-4.1-0",
                       "libayatana-appindicator3-1"):
            self.assertIn(needed, depends)
        files = contents(desktop)
        self.assertIn("usr/" + MODULE, files)
        self.assertIn("usr/share/applications/tarnwick.desktop", files)
        self.assertIn("usr/share/icons/hicolor/256x256/apps/tarnwick.png", files)


if __name__ == "__main__":
    unittest.main()
