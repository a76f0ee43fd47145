"""The installed tree (cmake --install) and the Debian packages (cpack) of the build in
TWK_BUILD_DIR; TWK_DESKTOP says whether the desktop face is built."""
import configparser
import os
import socket
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["TWK_BUILD_DIR"]
DESKTOP = os.environ.get("TWK_DESKTOP", "ON").upper() in ("ON", "1", "TRUE", "YES")
VERSION = "4.1.0"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
MODULE = "lib/tarnwick/libtarnwick-desktop.so"
GUI_LIBRARIES = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana")
DOCS = ("copyright", "changelog.gz")
# How long the package installs wait for another package manager's lock.
DPKG_LOCK_WAIT = 300


def docs_of(package):
    return {f"share/doc/{package}/{name}" for name in DOCS}


def run(*args, timeout=300, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kw)


def files_under(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def files_and_folders(root):
    out = set()
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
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
        self.assertEqual(files_under(prefix), {"bin/tarnwick"} | docs_of("tarnwick"))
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
        expected |= docs_of("tarnwick") | docs_of("tarnwick-desktop")
        expected |= {f"share/icons/hicolor/{s}x{s}/apps/tarnwick.png" for s in ICON_SIZES}
        self.assertEqual(files_under(prefix), expected)

        for size in ICON_SIZES:
            path = os.path.join(prefix, f"share/icons/hicolor/{size}x{size}/apps/tarnwick.png")
            self.assertEqual(png_header(path), (size, size, 8, 6), path)  # 8-bit RGBA

        entry_path = os.path.join(prefix, "share/applications/tarnwick.desktop")
        valid = run("desktop-file-validate", entry_path)
        self.assertEqual((valid.returncode, valid.stdout + valid.stderr), (0, ""))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path, encoding="utf-8")
        section = entry["Desktop Entry"]
        self.assertEqual(section["Type"], "Application")
        self.assertEqual(section["Name"], "Tarnwick")
        self.assertEqual(section["Exec"], "tarnwick")
        self.assertEqual(section["Icon"], "tarnwick")
        self.assertEqual(section["Categories"], "Network;")

        # The installed executable finds the installed module: without a display it gets as far
        # as GTK, which then refuses.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        desktop = run(os.path.join(prefix, "bin", "tarnwick"), env=env)
        self.assertEqual(desktop.returncode, 101)
        self.assertNotIn("not installed", desktop.stderr)
        self.assertIn("display", desktop.stderr)


# Inside a mount namespace with /usr, /etc and /var overlaid by temporary folders, so that the
# packages are installed, run and purged for real without touching the machine's own system.
INSTALL_RUN_PURGE = r"""
set -eu
for d in usr etc var; do
  mkdir -p "$W/$d/upper" "$W/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$W/$d/upper,workdir=$W/$d/work" "/$d"
done
# Only github.com resolves, from the hosts file; other names fail at once on loopback.
rm -f /etc/hosts /etc/resolv.conf
printf '127.0.0.1 localhost\n140.82.112.3 github.com\n' > /etc/hosts
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > /etc/resolv.conf
# dpkg refuses at once while another dpkg or apt holds its lock: wait for it, at most
# DPKG_LOCK_WAIT seconds, and say how long.
dpkg_in_turn() {
  log=$1
  shift
  waited=0
  until dpkg "$@" > "$log" 2>&1; do
    grep -q "locked by another process" "$log" && [ "$waited" -lt "$DPKG_LOCK_WAIT" ] || return 1
    sleep 1
    waited=$((waited + 1))
  done
  if [ "$waited" -gt 0 ]; then
    echo "dpkg $1 waited ${waited} s for the dpkg lock" >> "$W/dpkg-lock.log"
  fi
}
# Another package manager holds the lock for the first moments.
python3 -c 'import fcntl, sys, time
f = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[1], "w").close()
time.sleep(2)' "$W/lock-held" &
until [ -e "$W/lock-held" ]; do sleep 0.05; done
dpkg_in_turn "$W/dpkg-install.log" -i "$@"
HOME="$W/home" /usr/bin/tarnwick -m server -p "$PORT" > "$W/server.log" 2>&1 &
server=$!
for _ in $(seq 600); do
  [ -s "$W/home/.tarnwick/server/hosts.txt" ] && break
  sleep 0.1
done
python3 - "$PORT" > "$W/served.txt" <<'PY'
import sys, time, urllib.request
for _ in range(100):
    try:
        sys.stdout.write(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/hosts.txt",
                                                timeout=10).read().decode())
        break
    except OSError:
        time.sleep(0.1)
PY
kill -INT "$server"
wait "$server" || true
dpkg_in_turn "$W/dpkg-purge.log" --purge tarnwick-desktop tarnwick
"""


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="twk-cpack-")
        done = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.out)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.console = os.path.join(cls.out, f"tarnwick_{VERSION}_amd64.deb")
        cls.desktop = os.path.join(cls.out, f"tarnwick-desktop_{VERSION}_amd64.deb")
        cls.debs = [cls.console] + ([cls.desktop] if DESKTOP else [])
        for deb in cls.debs:
            assert os.path.exists(deb), os.listdir(cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def test_packages(self):
        def field(deb, name):
            return run("dpkg-deb", "-f", deb, name).stdout.strip()

        def contents(deb):
            listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
            return {line.split()[-1].lstrip("./") for line in listing if not line.endswith("/")}

        console = self.console
        self.assertEqual(field(console, "Package"), "tarnwick")
        self.assertEqual(field(console, "Version"), VERSION)
        self.assertRegex(field(console, "Maintainer"), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertEqual(contents(console),
                         {"usr/bin/tarnwick"} | {"usr/" + d for d in docs_of("tarnwick")})
        depends = field(console, "Depends")
        self.assertIn("libcurl4", depends)
        self.assertFalse([lib for lib in GUI_LIBRARIES if lib in depends], depends)

        if not DESKTOP:
            return
        self.assertIn("tarnwick-desktop", field(console, "Recommends"))
        desktop = self.desktop
        depends = field(desktop, "Depends")
        for needed in (f"tarnwick (= {VERSION})", "libgtk-3-0", "libwebkit2gtk-4.1-0",
                       "libayatana-appindicator3-1"):
            self.assertIn(needed, depends)
        files = contents(desktop)
        self.assertIn("usr/" + MODULE, files)
        self.assertIn("usr/share/applications/tarnwick.desktop", files)
        self.assertIn("usr/share/icons/hicolor/256x256/apps/tarnwick.png", files)
        self.assertLessEqual({"usr/" + d for d in docs_of("tarnwick-desktop")}, files)

    def test_lintian_finds_no_errors(self):
        # Warnings may remain (listed in the output); an error tag fails, and makes lintian
        # end with a code other than 0.
        done = run("lintian", "--no-cfg", *self.debs)
        errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], done.stdout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_installed_server_writes_into_home_and_purge_leaves_nothing(self):
        work = tempfile.mkdtemp(prefix="twk-deb-")
        self.addCleanup(shutil.rmtree, work, True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, W=work, PORT=str(port), DPKG_LOCK_WAIT=str(DPKG_LOCK_WAIT))
        done = run("unshare", "-m", "--propagation", "private", "sh", "-c", INSTALL_RUN_PURGE,
                   "sh", *self.debs, env=env, timeout=2 * DPKG_LOCK_WAIT + 300)

        def text(name):
            path = os.path.join(work, name)
            if not os.path.exists(path):
                return ""
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()

        logs = "\n".join(f"--- {n}\n{text(n)}" for n in
                         ("dpkg-lock.log", "dpkg-install.log", "server.log", "dpkg-purge.log"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + logs)
        # The install waited for the lock that was held, and said so.
        waits = text("dpkg-lock.log")
        sys.stderr.write(waits)
        self.assertRegex(waits, r"^dpkg -i waited \d+ s for the dpkg lock\n")

        # Run as root, the installed server keeps its files in the home folder and serves them.
        written = os.path.join(work, "home", ".tarnwick", "server", "hosts.txt")
        self.assertTrue(os.path.exists(written), logs)
        with open(written, encoding="utf-8") as f:
            hosts = f.read()
        self.assertRegex(hosts, r"\n140\.82\.112\.3 +github\.com\n")
        self.assertEqual(text("served.txt"), hosts)

        # Nothing new remains under /usr once both packages are purged: what the overlay holds
        # is either gone or a changed system file (the caches that package triggers rebuild).
        upper = os.path.join(work, "usr", "upper")
        left = sorted(path for path in files_and_folders(upper)
                      if not os.path.lexists(os.path.join("/usr", path)))
        self.assertEqual(left, [], logs)


if __name__ == "__main__":
    unittest.main()
