"""The real desktop window under Xvfb, driven through WebKitWebDriver: how the window opens, the IPC
bridge with its permission check, close to tray, quitting. Run inside `xvfb-run` and
`dbus-run-session` (ctest does); each test starts its own application with HOME in a temp folder."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from webdriver import Driver, WebDriverError
from xsession import (SelectionHolder, TrayPanel, find_client_window, send_delete_window,
                      shown_popups, stop_process, wait_until, window_manager_running, wm_state, x)

# How long a window hidden to the tray waits for its icon to be shown again before it comes back
# minimised (the shell's kTrayHostGraceMs).
TRAY_HOST_GRACE = 5.0

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("TWK_BINARY", os.path.join(ROOT, "build", "tarnwick"))
SNI_WATCHER = os.environ.get("TWK_SNI_WATCHER", os.path.join(ROOT, "build", "tests", "sni_watcher"))
# Debian's StatusNotifier watcher and a host for it (scripts/setup.sh installs them).
DEBIAN_WATCHER = shutil.which("status-notifier-watcher")
DEBIAN_HOST = shutil.which("gtk-sni-tray-standalone")

# WebKitWebDriver runs this with its own arguments (--automation); the application is started
# exactly as a user starts it, with a runtime folder of its own, and its exit code and standard
# error are kept.
LAUNCHER = """#!/bin/sh
export HOME="{home}" XDG_RUNTIME_DIR="{runtime}" TARNWICK_WEBDRIVER=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LANG=C.UTF-8
"{binary}" 2>"{dir}/stderr" &
pid=$!
echo $pid > "{dir}/pid"
trap 'kill $pid' TERM INT
wait $pid
echo $? > "{dir}/rc"
"""


class SniWatcher:
    """A StatusNotifier watcher with a host registered, on the session bus (sni_watcher.cpp)."""

    def __init__(self):
        self.proc = subprocess.Popen([SNI_WATCHER], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the StatusNotifier watcher did not start")

    def host_leaves(self):
        self.proc.send_signal(signal.SIGUSR1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


def bus_call(dest, path, method, *args):
    """A method call on the session bus; its reply as gdbus prints it, empty on an error."""
    return x("gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, *args)


class DebianWatcher:
    """Debian's StatusNotifier watcher (status-notifier-watcher). Its name is on the bus a moment
    before its object, and a host that ends leaves it without a signal of any kind; ready once
    its object answers."""

    def __init__(self):
        self.proc = subprocess.Popen([DEBIAN_WATCHER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.properties() or self.proc.poll() is not None, timeout=60) \
                or self.proc.poll() is not None:
            self.close()
            raise RuntimeError("the StatusNotifier watcher did not start")

    def properties(self):
        return bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                        "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierWatcher")

    def host_registered(self):
        return "'IsStatusNotifierHostRegistered': <true>" in self.properties()

    def lists_item_of(self, pid):
        """Whether an item of process `pid` is registered: RegisteredStatusNotifierItems names
        items by their connection (a unique name, maybe followed by the object path)."""
        m = re.search(r"'RegisteredStatusNotifierItems': <(?:@as )?\[(.*?)\]>", self.properties())
        for item in re.findall(r"'([^']+)'", m.group(1) if m else ""):
            owner = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", item.split("/")[0])
            if re.search(rf"\buint32 {pid}\b", owner):
                return True
        return False

    def close(self):
        stop_process(self.proc)


class DebianHost:
    """A host for that watcher: a bar along the bottom of the screen showing the watcher's items
    (gtk-sni-tray-standalone); ready once the watcher has it registered."""

    def __init__(self, watcher):
        self.proc = subprocess.Popen([DEBIAN_HOST, "--bottom"], env={**os.environ, "NO_AT_BRIDGE": "1"},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: watcher.host_registered() or self.proc.poll() is not None, timeout=60) \
                or self.proc.poll() is not None:
            self.close()
            raise RuntimeError("the StatusNotifier host did not start")

    def end(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)

    def close(self):
        stop_process(self.proc)


class App:
    """One running application with its own HOME."""

    def __init__(self, driver, config=None, runtime_files=()):
        self.dir = tempfile.mkdtemp(prefix="twk-window-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        if config is not None:
            with open(os.path.join(self.home, ".tarnwick", "config.yml"), "w") as f:
                f.write(config)
        # $XDG_RUNTIME_DIR, with the folders given made there before the start.
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        for name in runtime_files:
            os.makedirs(os.path.join(self.runtime, name))
            with open(os.path.join(self.runtime, name, "icon.png"), "wb"):
                pass
        self.launcher = os.path.join(self.dir, "launch.sh")
        with open(self.launcher, "w") as f:
            f.write(LAUNCHER.format(home=self.home, runtime=self.runtime, binary=BINARY, dir=self.dir))
        os.chmod(self.launcher, 0o755)
        self.session = driver.session(self.launcher)
        self.pid = int(wait_until(lambda: self._read("pid")))
        self.window = wait_until(self._find_window)
        if not self.window:
            raise AssertionError("the window did not appear")

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip() or None
        except FileNotFoundError:
            return None

    def _find_window(self):
        return find_client_window(self.pid, "main")

    def stderr(self):
        return self._read("stderr") or ""

    def info(self):
        out = x("xwininfo", "-id", self.window)
        get = lambda key: re.search(rf"{key}:\s+(\S+)", out).group(1)
        return {"x": int(get("Absolute upper-left X")), "y": int(get("Absolute upper-left Y")),
                "width": int(get("Width")), "height": int(get("Height")), "map": get("Map State")}

    def viewable(self):
        return self.info()["map"] == "IsViewable"

    def wm_state(self):
        return wm_state(self.window)

    def exit_code(self, timeout=15):
        code = wait_until(lambda: self._read("rc"), timeout=timeout)
        return None if code is None else int(code)

    def alive(self):
        return self._read("rc") is None

    def close(self):
        self.session.delete()
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_until(lambda: not self.alive(), timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver = Driver()

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()

    def start(self, config=None):
        app = App(self.driver, config)
        self.addCleanup(app.close)
        # The page has loaded once the bridge answers.
        if not wait_until(lambda: app.session.execute("return !!window.__TWK_IPC__"), timeout=60):
            raise AssertionError(f"no bridge in the page at {app.session.url()}")
        return app

    def listen_then(self, app, event, command, args=None, count=1, timeout=10):
        """Subscribes to `event`, invokes `command`, and gives the first `count` payloads."""
        return app.session.execute_async(
            """const [event, command, args, count, ms, done] = arguments;
            const got = [];
            window.__TWK_IPC__.listen(event, (p) => { got.push(p); if (got.length === count) done(got); })
              .then(() => window.__TWK_IPC__.invoke(command, args))
              .catch((e) => done(["error", String(e)]));
            setTimeout(() => done(got), ms);""",
            event, command, args or {}, count, timeout * 1000, timeout=timeout)

    def test_window_opens_as_configured(self):
        app = self.start()
        info = app.info()
        self.assertEqual((info["width"], info["height"]), (860, 640))
        self.assertEqual(info["map"], "IsViewable")
        screen = re.search(r"dimensions:\s+(\d+)x(\d+)", x("xdpyinfo")) if shutil.which("xdpyinfo") else None
        if screen:
            self.assertEqual(info["x"], (int(screen.group(1)) - 860) // 2)
            self.assertEqual(info["y"], (int(screen.group(2)) - 640) // 2)
        self.assertNotIn("CRITICAL", app.stderr())
        props = x("xprop", "-id", app.window, "WM_NAME", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS")
        self.assertIn('WM_NAME(STRING) = "Tarnwick"', props)
        # Motif hints: flags 0x2 (decorations given), decorations 0 (none).
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
        self.assertIn("program specified minimum size: 700 by 500", props)

        # Asked for less than the minimum, the window stops at 700 x 500 and says so.
        s = app.session
        resized = self.listen_then(app, "twk://resize", "plugin:window|set_size",
                                   {"width": 300, "height": 200})
        self.assertEqual(resized, [{"width": 700, "height": 500}])
        self.assertEqual(s.invoke("plugin:window|inner_size"), ("ok", {"width": 700, "height": 500}))
        self.assertTrue(wait_until(lambda: (app.info()["width"], app.info()["height"]) == (700, 500)))

    def test_commands_and_permissions(self):
        app = self.start()
        s = app.session
        self.assertEqual(s.invoke("get_version"), ("ok", "4.1.0"))
        self.assertEqual(s.invoke("no_such_command"), ("error", "Command no_such_command not found"))
        self.assertEqual(s.invoke("Get_Version"), ("error", "Command Get_Version not found"))
        for refused in ("plugin:window|maximize", "plugin:window|set_title", "plugin:shell|execute",
                        "plugin:window|set_decorations"):
            self.assertEqual(s.invoke(refused), ("error", f"Command {refused} not allowed by ACL"))
        self.assertEqual(s.invoke("plugin:window|is_maximized"), ("ok", False))
        self.assertEqual(s.invoke("plugin:window|is_fullscreen"), ("ok", False))
        self.assertEqual(s.invoke("plugin:window|outer_size"), ("ok", {"width": 860, "height": 640}))
        monitor = s.invoke("plugin:window|current_monitor")
        self.assertEqual(monitor[0], "ok")
        self.assertGreater(monitor[1]["size"]["width"], 0)
        # An event emitted from the page reaches its listeners.
        self.assertEqual(self.listen_then(app, "twk-test", "plugin:event|emit",
                                          {"event": "twk-test", "payload": {"n": 1}}), [{"n": 1}])
        # Every resize reports the fullscreen state three times.
        self.assertEqual(self.listen_then(app, "window-fullscreen-changed", "plugin:window|set_size",
                                          {"width": 800, "height": 600}, count=3),
                         [False, False, False])
        # The URL opener takes web, mail and telephone addresses only.
        self.assertEqual(s.invoke("plugin:shell|open", {"path": "file:///etc/passwd"}),
                         ("error", "not allowed to open this address: file:///etc/passwd"))

    def test_guessed_token_gets_nothing(self):
        # Pages never leave the application's origin (test_window_frame.py); a script of the page
        # that posts to the channel by hand, without the process's token, gets nowhere.
        app = self.start()
        app.session.execute(
            "for (const cmd of ['quit_app', 'plugin:window|hide'])"
            "  window.webkit.messageHandlers.twk.postMessage("
            "    JSON.stringify({token: 'guess', id: 1, cmd, args: {}}));")
        time.sleep(1.5)
        self.assertTrue(app.alive())
        self.assertTrue(app.viewable())

    def listen_for_close_notices(self, app):
        """Collects "window-closed-to-tray" payloads in the page's window.__events."""
        app.session.execute_async("""const done = arguments[0];
            window.__events = [];
            window.__TWK_IPC__.listen("window-closed-to-tray", (p) => window.__events.push(p))
              .then(() => done(true));""")

    def test_close_to_tray_hides_the_window_later(self):
        panel = TrayPanel()
        self.addCleanup(panel.close)
        app = self.start()  # no config.yml: the defaults close to the tray
        s = app.session
        self.assertTrue(self.icon_shown(app))
        self.listen_for_close_notices(app)
        # The close comes from outside, once, as from the window manager's close button.
        send_delete_window(app.window)
        closed_at = time.monotonic()
        # The map state comes straight from the X server: the window stays up for a while.
        self.assertTrue(wait_until(lambda: not app.viewable(), timeout=15, step=0.02))
        self.assertGreater(time.monotonic() - closed_at, 0.5, "hidden at once; expected a delay")
        self.assertEqual(app.wm_state(), "withdrawn", "hidden, not minimised")
        self.assertEqual(wait_until(lambda: s.execute("return window.__events")), [None])
        self.assertTrue(os.path.exists(os.path.join(app.home, ".tarnwick", "config.yml")))
        self.assertTrue(app.alive())
        # The page lives on while hidden and can bring the window back.
        self.assertEqual(s.invoke("plugin:window|show"), ("ok", None))
        self.assertTrue(wait_until(app.viewable))
        # Docked into the panel, the icon made no noise either.
        self.assertNotIn("CRITICAL", app.stderr())

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_close_without_a_tray_host_minimises(self):
        app = self.start()
        s = app.session
        self.listen_for_close_notices(app)
        send_delete_window(app.window)
        self.assertTrue(wait_until(lambda: app.wm_state() == "iconic"))
        self.assertTrue(self.in_client_list(app))
        self.assertEqual(s.invoke("plugin:window|is_minimized"), ("ok", True))
        time.sleep(1)  # past the moment a close to the tray would hide it
        self.assertEqual(app.wm_state(), "iconic")
        self.assertEqual(s.execute("return window.__events"), [])
        self.assertTrue(app.alive())
        # Activated as from a taskbar, the same window comes back.
        x("xdotool", "windowactivate", app.window)
        self.assertTrue(wait_until(app.viewable))
        self.assertEqual(s.invoke("plugin:window|is_minimized"), ("ok", False))

    def icon_shown(self, app, shown=True, timeout=30):
        """Waits until the shell says its tray icon is shown (or not)."""
        return wait_until(lambda: app.session.invoke("plugin:tray|host_present") == ("ok", shown), timeout=timeout)

    def in_client_list(self, app):
        """Whether the window manager lists the window among its clients (what taskbars show)."""
        ids = re.findall(r"0x[0-9a-f]+", x("xprop", "-root", "_NET_CLIENT_LIST"))
        return int(app.window, 16) in {int(i, 16) for i in ids}

    def caption_ready(self, app):
        return wait_until(lambda: app.session.execute(
            "return !!document.querySelector('[data-testid=caption-close]')"
            " && document.querySelector('[data-testid=title-text]').textContent.includes('V4.1.0')"),
            timeout=60)

    def point_at(self, app, css):
        """Moves the pointer off the element and back onto its centre until the page has seen it
        arrive (a window just mapped again may miss the first crossing)."""
        rect = app.session.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];", css)
        info = app.info()
        hovered = lambda: app.session.execute("return document.querySelector(arguments[0]).matches(':hover')", css)

        def arrive():
            x("xdotool", "mousemove", str(info["x"] + 100), str(info["y"] + 200))
            if not wait_until(lambda: not hovered(), timeout=5):
                return False
            x("xdotool", "mousemove", str(info["x"] + int(rect[0])), str(info["y"] + int(rect[1])))
            return wait_until(hovered, timeout=5)

        self.assertTrue(wait_until(arrive, timeout=60, step=0), f"the page never saw the pointer on {css}")

    def close_label(self, app):
        return app.session.execute(
            "return document.querySelector('[data-testid=caption-close]').getAttribute('aria-label')")

    def close_notice(self, app):
        """The close-to-tray notice: how many toasts show, and the session's flag."""
        return app.session.execute(
            "return [document.querySelectorAll('[data-slot=viewport] li').length,"
            " sessionStorage.getItem('twk_close_tip')]")

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_caption_close_button_follows_the_tray_host(self):
        app = self.start()
        s = app.session
        self.assertTrue(self.caption_ready(app))
        minimise = s.execute(
            "return document.querySelector('[data-testid=caption-minimize]').getAttribute('aria-label')")
        # No tray host: the label says so from the start, before the pointer or the focus came near.
        self.assertEqual(self.close_label(app), minimise)
        # A panel comes and goes: the label follows by itself.
        panel = TrayPanel()
        self.assertTrue(wait_until(lambda: self.close_label(app) not in (minimise, None)), self.close_label(app))
        panel.close()
        self.assertTrue(wait_until(lambda: self.close_label(app) == minimise), self.close_label(app))
        # The tooltip says what the button will do, and a real click minimises.
        self.point_at(app, "[data-testid=caption-close]")
        self.assertTrue(wait_until(lambda: self.close_label(app) == minimise), self.close_label(app))
        x("xdotool", "click", "1")
        self.assertTrue(wait_until(lambda: app.wm_state() == "iconic"), app.wm_state())
        self.assertTrue(self.in_client_list(app))
        self.assertEqual(self.close_notice(app), [0, None])
        time.sleep(1)  # past the moment a close to the tray would hide it
        self.assertEqual(app.wm_state(), "iconic")
        self.assertTrue(self.in_client_list(app))
        # Activated as from a taskbar, the same window comes back.
        x("xdotool", "windowactivate", app.window)
        self.assertTrue(wait_until(app.viewable))

        # A panel with a system tray appears: the tooltip follows when the pointer comes back,
        # and the click hides the window to the tray with the notice.
        panel = TrayPanel()
        self.addCleanup(panel.close)
        self.point_at(app, "[data-testid=caption-close]")
        self.assertTrue(wait_until(lambda: self.close_label(app) not in (minimise, None)))
        x("xdotool", "click", "1")
        self.assertTrue(wait_until(lambda: not app.viewable()))
        self.assertEqual(app.wm_state(), "withdrawn")
        self.assertFalse(self.in_client_list(app))
        self.assertEqual(self.close_notice(app), [1, "1"])
        self.assertEqual(s.invoke("plugin:window|show"), ("ok", None))
        self.assertTrue(wait_until(app.viewable))

        # The panel goes: the page asks again at the click, and the window stays in the taskbar.
        panel.close()
        self.point_at(app, "[data-testid=caption-close]")
        x("xdotool", "click", "1")
        self.assertTrue(wait_until(lambda: app.wm_state() == "iconic"), app.wm_state())
        self.assertTrue(self.in_client_list(app))
        self.assertTrue(app.alive())

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_hide_command_follows_the_tray_host(self):
        # The page's hide command, the door every other hide of the window shares: where the icon
        # is not shown the window goes to the taskbar, where it is the window is withdrawn. A
        # client that holds the tray selection but docks nothing shows no icon.
        app = self.start()
        s = app.session
        trays = {"none": lambda: None, "panel": TrayPanel,
                 "stand-in": lambda: SelectionHolder(TrayPanel.SELECTION)}
        for tray, shown, state, listed in (("none", False, "iconic", True), ("panel", True, "withdrawn", False),
                                           ("stand-in", False, "iconic", True)):
            with self.subTest(tray=tray):
                panel = trays[tray]()
                try:
                    self.assertTrue(self.icon_shown(app, shown))
                    self.assertEqual(s.invoke("plugin:window|hide"), ("ok", None))
                    self.assertTrue(wait_until(lambda: app.wm_state() == state), app.wm_state())
                    self.assertEqual(self.in_client_list(app), listed)
                    self.assertFalse(app.viewable())
                    self.assertEqual(s.invoke("plugin:window|show"), ("ok", None))
                    x("xdotool", "windowactivate", app.window)
                    self.assertTrue(wait_until(app.viewable))
                finally:
                    if panel:
                        panel.close()

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_a_panel_killed_outright_costs_nothing(self):
        # A panel that crashes hands nothing back and takes the icon's window with its own. The
        # application keeps running whatever its window is doing at that moment (shown, closing,
        # hidden to the tray), and its icon docks into the next panel each time.
        app, panels = self.start_docked()
        with self.subTest("window shown"):
            self.crash_and_restart_the_panel(app, panels)
            self.assertTrue(app.viewable())
        with self.subTest("within the close's 600 ms"):
            self.assertTrue(self.icon_shown(app))
            send_delete_window(app.window)
            # No host at the moment of the hide: the window goes to the taskbar instead.
            self.crash_and_restart_the_panel(
                app, panels,
                lambda: self.assertTrue(wait_until(lambda: app.wm_state() == "iconic"), app.wm_state()))
            x("xdotool", "windowactivate", app.window)
            self.assertTrue(wait_until(app.viewable))
        with self.subTest("hidden to the tray"):
            self.assertTrue(self.icon_shown(app))
            send_delete_window(app.window)
            self.assertTrue(wait_until(lambda: app.wm_state() == "withdrawn"), app.wm_state())
            self.crash_and_restart_the_panel(app, panels)
        self.assertTrue(app.alive())
        self.assertNotIn("X Window System error", app.stderr())
        self.assertEqual(app.session.invoke("get_version"), ("ok", "4.1.0"))

    def start_docked(self):
        """The application with its icon docked in a panel; the panels started so far, the
        current one last."""
        panels = [TrayPanel()]
        self.addCleanup(lambda: panels[-1].close())
        app = self.start()
        self.assertTrue(wait_until(lambda: panels[-1].holds(app.pid), timeout=30), "never docked")
        return app, panels

    def crash_and_restart_the_panel(self, app, panels, meanwhile=lambda: None):
        """Kills the current panel as a crash does, runs `meanwhile`, starts another one and
        checks that the application runs on and its icon docks there."""
        panels[-1].kill()
        meanwhile()
        panels.append(TrayPanel())
        self.assertTrue(wait_until(lambda: panels[-1].holds(app.pid) or not app.alive(), timeout=30))
        self.assertTrue(app.alive(), app.stderr())
        self.assertTrue(panels[-1].holds(app.pid), "the icon did not dock again")

    def show_icon_tooltip(self, app, panel):
        """Moves the pointer onto the icon docked in `panel`, to a pixel off its centre and back,
        until the icon's tooltip shows (each move starts the tooltip's delay anew); gives the
        centre."""
        icon = panel.icon(app.pid)
        self.assertIsNotNone(icon, "no icon docked")
        info = x("xwininfo", "-id", icon)
        get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
        cx = get("Absolute upper-left X") + get("Width") // 2
        cy = get("Absolute upper-left Y") + get("Height") // 2

        def shown():
            x("xdotool", "mousemove", str(cx + 1), str(cy))
            x("xdotool", "mousemove", str(cx), str(cy))
            return wait_until(lambda: shown_popups(app.pid, "TOOLTIP"), timeout=10)

        self.assertTrue(wait_until(shown, timeout=60, step=0), "the icon's tooltip never showed")
        return cx, cy

    @unittest.skipUnless(window_manager_running(), "a panel needs a window manager")
    def test_a_panel_killed_under_the_pointer_costs_nothing(self):
        # The pointer on the icon when its panel crashes: the icon vanishes from under it, and its
        # tooltip hides before GDK has learnt that the icon's window is gone, so requests on that
        # window fail. The application runs on and its icon docks into the next panel, whatever
        # the pointer was doing.
        app, panels = self.start_docked()

        def resting(cx, cy):
            return lambda: None

        def after_the_menu(cx, cy):
            x("xdotool", "click", "3")
            self.assertTrue(wait_until(lambda: shown_popups(app.pid, "POPUP_MENU")), "no menu")
            x("xdotool", "key", "Escape")
            self.assertTrue(wait_until(lambda: not shown_popups(app.pid, "POPUP_MENU")), "the menu stayed")
            # The pointer stays on the icon, and its tooltip comes back.
            self.show_icon_tooltip(app, panels[-1])
            return lambda: None

        def moving(cx, cy):
            # Back and forth across the icon until well after the crash.
            stop, moves = threading.Event(), [0]

            def move():
                while not stop.is_set():
                    x("xdotool", "mousemove", str(cx - 8 + moves[0] % 17), str(cy))
                    moves[0] += 1

            mover = threading.Thread(target=move, daemon=True)
            self.addCleanup(stop.set)
            mover.start()
            self.assertTrue(wait_until(lambda: moves[0] >= 5))

            def after_the_crash():
                crashed = moves[0]
                wait_until(lambda: moves[0] >= crashed + 20)
                stop.set()
                mover.join()

            return after_the_crash

        for name, pointer in (("resting on the icon, its tooltip shown", resting),
                              ("left on the icon after its menu was dismissed", after_the_menu),
                              ("moving over the icon", moving)):
            with self.subTest(name):
                cx, cy = self.show_icon_tooltip(app, panels[-1])
                self.crash_and_restart_the_panel(app, panels, pointer(cx, cy))
        self.assertNotIn("X Window System error", app.stderr())
        self.assertEqual(app.session.invoke("get_version"), ("ok", "4.1.0"))

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_window_hidden_to_the_tray_comes_back_when_the_host_goes(self):
        panels = [TrayPanel()]
        self.addCleanup(lambda: panels[-1].close())
        app = self.start()
        hidden = lambda: wait_until(lambda: app.wm_state() == "withdrawn" and not app.viewable())

        # Hidden to the tray; then the panel ends and none comes back: once the grace is over the
        # window is minimised, listed by the window manager, and comes back when activated.
        self.assertTrue(self.icon_shown(app))
        send_delete_window(app.window)
        self.assertTrue(hidden(), app.wm_state())
        panels[-1].close()
        gone = time.monotonic()
        self.comes_back_minimised(app, gone)

        # A panel that restarts: the icon docks into the next one within the grace, and the window
        # stays hidden; when that one goes too, the window comes back as before.
        panels.append(TrayPanel())
        self.assertTrue(self.icon_shown(app))
        send_delete_window(app.window)
        self.assertTrue(hidden(), app.wm_state())
        panels[-1].close()
        gone = time.monotonic()
        panels.append(TrayPanel())
        self.assertTrue(self.icon_shown(app, timeout=TRAY_HOST_GRACE), "the icon did not dock within the grace")
        time.sleep(max(0.0, gone + TRAY_HOST_GRACE + 1.5 - time.monotonic()))  # past the grace
        self.assertEqual(app.wm_state(), "withdrawn")
        self.assertFalse(self.in_client_list(app))
        panels[-1].close()
        self.assertTrue(wait_until(lambda: app.wm_state() == "iconic", timeout=TRAY_HOST_GRACE + 30),
                        app.wm_state())
        self.assertTrue(self.in_client_list(app))
        self.assertTrue(app.alive())

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    def test_window_hidden_to_a_status_notifier_host_comes_back_when_it_goes(self):
        # The other kind of tray: a StatusNotifier host, known through the watcher on the session
        # bus. It goes either way: the host alone, or the watcher with it.
        app = self.start()
        s = app.session
        for how in ("host leaves", "watcher ends"):
            with self.subTest(how):
                watcher = SniWatcher()
                self.addCleanup(watcher.close)
                self.assertTrue(wait_until(lambda: s.invoke("plugin:tray|host_present") == ("ok", True)))
                self.assertEqual(s.invoke("plugin:window|hide"), ("ok", None))
                self.assertTrue(wait_until(lambda: app.wm_state() == "withdrawn" and not app.viewable()),
                                app.wm_state())
                if how == "host leaves":
                    watcher.host_leaves()
                else:
                    watcher.close()
                self.assertTrue(wait_until(lambda: s.invoke("plugin:tray|host_present") == ("ok", False)))
                gone = time.monotonic()
                self.comes_back_minimised(app, gone, margin=1.5)
                watcher.close()

    def comes_back_minimised(self, app, gone, margin=1.0):
        """The window hidden to a tray whose icon went at `gone` (monotonic) comes back minimised
        once the grace is over, listed by the window manager, and shows when activated."""
        self.assertTrue(wait_until(lambda: app.wm_state() == "iconic", timeout=TRAY_HOST_GRACE + 30),
                        app.wm_state())
        self.assertGreater(time.monotonic() - gone, TRAY_HOST_GRACE - margin, "no grace for a host to return")
        self.assertTrue(self.in_client_list(app))
        x("xdotool", "windowactivate", app.window)
        self.assertTrue(wait_until(app.viewable))

    def close_labels(self, app):
        """The caption's close label while the icon is shown, and the minimise label the close
        button takes otherwise."""
        minimise = app.session.execute(
            "return document.querySelector('[data-testid=caption-minimize]').getAttribute('aria-label')")
        return lambda: self.close_label(app) not in (minimise, None), lambda: self.close_label(app) == minimise

    def close_hides_to_the_tray(self, app, watcher, to_tray):
        """With the icon registered with Debian's watcher and shown by its host, a close hides the
        window to the tray."""
        self.assertTrue(self.icon_shown(app))
        self.assertTrue(watcher.lists_item_of(app.pid))
        self.assertTrue(wait_until(to_tray), self.close_label(app))
        send_delete_window(app.window)
        self.assertTrue(wait_until(lambda: app.wm_state() == "withdrawn" and not app.viewable()),
                        app.wm_state())

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    @unittest.skipUnless(DEBIAN_WATCHER and DEBIAN_HOST,
                         "needs status-notifier-watcher and gtk-sni-tray-standalone (scripts/setup.sh)")
    def test_window_hidden_to_a_host_that_ends_unannounced_comes_back(self):
        # Debian's watcher says nothing when its host ends, whether killed or asked to end: the
        # shell still sees the icon go, and the window hidden to it comes back after the grace.
        watcher = DebianWatcher()
        self.addCleanup(watcher.close)
        app = self.start()
        s = app.session
        self.assertTrue(self.caption_ready(app))
        to_tray, to_taskbar = self.close_labels(app)
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                host = DebianHost(watcher)
                self.addCleanup(host.close)
                self.close_hides_to_the_tray(app, watcher, to_tray)
                host.end(sig)
                gone = time.monotonic()
                self.assertTrue(self.icon_shown(app, False))
                self.assertTrue(wait_until(to_taskbar), self.close_label(app))
                self.comes_back_minimised(app, gone)
        self.assertTrue(app.alive())

    @unittest.skipUnless(window_manager_running(), "minimising needs a window manager")
    @unittest.skipUnless(DEBIAN_WATCHER and DEBIAN_HOST,
                         "needs status-notifier-watcher and gtk-sni-tray-standalone (scripts/setup.sh)")
    def test_icon_registers_with_a_watcher_that_starts_later(self):
        # The application starts first. Debian's watcher, started next, refuses the indicator
        # library's first registration (its name is on the bus before its object); the icon is
        # registered all the same. A close hides the window to the tray only once a host shows the
        # icon: before the watcher, and with the watcher but no host yet, it minimises.
        app = self.start()
        s = app.session
        self.assertTrue(self.caption_ready(app))
        to_tray, to_taskbar = self.close_labels(app)

        def close_minimises():
            self.assertTrue(wait_until(to_taskbar), self.close_label(app))
            self.assertEqual(s.invoke("plugin:tray|host_present"), ("ok", False))
            send_delete_window(app.window)
            self.assertTrue(wait_until(lambda: app.wm_state() == "iconic"), app.wm_state())
            self.assertTrue(self.in_client_list(app))
            x("xdotool", "windowactivate", app.window)
            self.assertTrue(wait_until(app.viewable))

        with self.subTest("no watcher"):
            close_minimises()
        watcher = DebianWatcher()
        self.addCleanup(watcher.close)
        with self.subTest("a watcher without a host"):
            self.assertTrue(wait_until(lambda: watcher.lists_item_of(app.pid), timeout=60), watcher.properties())
            close_minimises()
        with self.subTest("and a host"):
            host = DebianHost(watcher)
            self.addCleanup(host.close)
            self.close_hides_to_the_tray(app, watcher, to_tray)
            self.assertEqual(s.invoke("plugin:window|show"), ("ok", None))
            self.assertTrue(wait_until(app.viewable))
        self.assertTrue(app.alive())

    def test_blank_links_go_to_the_default_handler(self):
        app = self.start()
        # The test HOME's default handler for https records what it is given instead of browsing.
        record = os.path.join(app.dir, "opened")
        apps = os.path.join(app.home, ".local", "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "twk-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec=sh -c 'echo \"$1\" >> {record}' sh %u\n"
                    "MimeType=x-scheme-handler/https;\n")
        os.makedirs(os.path.join(app.home, ".config"))
        with open(os.path.join(app.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=twk-recorder.desktop\n")
        s = app.session
        before = s.url()
        s.execute("""document.body.insertAdjacentHTML('beforeend',
            '<a id="twk-out" href="https://example.invalid/page" target="_blank"><span>out</span></a>' +
            '<a id="twk-in" href="#here">in</a>');
            document.querySelector('#twk-out span').click();""")
        def recorded():
            if not os.path.exists(record):
                return None
            with open(record) as f:
                return f.read()

        opened = wait_until(recorded)
        self.assertEqual(opened, "https://example.invalid/page\n")
        self.assertEqual(s.url(), before)  # the page did not navigate
        # Any other link is the web view's own.
        s.execute("document.getElementById('twk-in').click()")
        self.assertEqual(s.url(), before.split("#")[0] + "#here")

    def tray_folders(self, app):
        return sorted(n for n in os.listdir(app.runtime) if n.startswith("tarnwick-tray-"))

    def test_close_without_tray_ends_the_process(self):
        app = self.start(config="close_to_tray: false\n")
        try:
            app.session.invoke("plugin:window|close")
        except WebDriverError:
            pass  # the window may be gone before the driver hears back
        self.assertEqual(app.exit_code(), 0)
        self.assertEqual(self.tray_folders(app), [])

    def test_quit_app_ends_the_process(self):
        # Tray folders left by a process that is gone are swept; a running one's are not.
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale, live = f"tarnwick-tray-{gone.pid}-Ab12Cd", f"tarnwick-tray-{os.getpid()}-Ef34Gh"
        app = App(self.driver, runtime_files=(stale, live))
        self.addCleanup(app.close)
        self.assertTrue(wait_until(lambda: app.session.execute("return !!window.__TWK_IPC__"), timeout=60))
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(app.runtime, stale))))
        own = [n for n in self.tray_folders(app) if n.startswith(f"tarnwick-tray-{app.pid}-")]
        self.assertEqual(len(own), 1, self.tray_folders(app))
        self.assertTrue(os.listdir(os.path.join(app.runtime, own[0])), "the icon image")
        try:
            app.session.invoke("quit_app")
        except WebDriverError:
            pass
        self.assertEqual(app.exit_code(), 0)
        self.assertEqual(self.tray_folders(app), [live])

    def test_sigterm_ends_the_process_and_leaves_no_files(self):
        app = self.start()
        self.assertTrue(wait_until(lambda: self.tray_folders(app)))
        os.kill(app.pid, signal.SIGTERM)
        self.assertEqual(app.exit_code(), 0)
        self.assertEqual(self.tray_folders(app), [])


if __name__ == "__main__":
    unittest.main()
