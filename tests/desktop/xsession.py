"""The X side of the desktop tests: waiting for conditions, window properties, close requests the
way a window manager sends them, and a system tray panel to dock into."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def x(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout


def wait_until(predicate, timeout=15, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# Xlib's own handler ends the process on an X error, such as a request on a window that went away
# with the application under test: the tests report what they see instead.
_ON_X_ERROR = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, error: 0)


class _Xlib:
    """The few Xlib calls the tests make directly."""

    def __init__(self):
        lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XFlush.argtypes = lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + [
            ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        lib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        lib.XSetErrorHandler(ctypes.cast(_ON_X_ERROR, ctypes.c_void_p))
        self.lib = lib

    def __enter__(self):
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the display")
        return self

    def __exit__(self, *exc):
        self.lib.XCloseDisplay(self.display)

    def atom(self, name):
        return self.lib.XInternAtom(self.display, name.encode(), 0)


def send_delete_window(window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    with _Xlib() as xl:
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(window, 16)
        ev.xclient.message_type = xl.atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data[0] = xl.atom("WM_DELETE_WINDOW")
        xl.lib.XSendEvent(xl.display, int(window, 16), 0, 0, ctypes.byref(ev))
        xl.lib.XFlush(xl.display)


def selection_owner(name):
    """The window owning the selection `name`, or 0."""
    with _Xlib() as xl:
        return xl.lib.XGetSelectionOwner(xl.display, xl.atom(name))


def find_client_window(pid, role):
    """The window with this WM_WINDOW_ROLE whose _NET_WM_PID is exactly `pid`, at any depth (a
    window manager puts clients inside its frames). GTK names every toplevel of the process after
    the application (the client leader, the tray icon's own window), so the name only narrows
    the search."""
    for line in x("xwininfo", "-root", "-tree").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "Tarnwick"', line)
        if not m:
            continue
        props = x("xprop", "-id", m.group(1), "WM_WINDOW_ROLE", "_NET_WM_PID")
        if (re.search(r'^WM_WINDOW_ROLE\(STRING\) = "(.*)"$', props, re.M) or [None, None])[1] != role:
            continue
        if (re.search(r"^_NET_WM_PID\(CARDINAL\) = (\d+)$", props, re.M) or [None, None])[1] == str(pid):
            return m.group(1)
    return None


def wm_state(window):
    """The ICCCM state a window manager keeps on a client: "normal", "iconic", or "withdrawn"
    (also when there is no WM_STATE at all)."""
    out = x("xprop", "-id", window, "WM_STATE")
    m = re.search(r"window state: (\w+)", out)
    return m.group(1).lower() if m else "withdrawn"


def shown_popups(pid, kind):
    """The mapped top-levels of process `pid` whose _NET_WM_WINDOW_TYPE is `kind` ("TOOLTIP",
    "POPUP_MENU"). GTK names them after the application, which narrows the search."""
    found = []
    for line in x("xwininfo", "-root", "-children").splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "Tarnwick"', line)
        if not m:
            continue
        props = x("xprop", "-id", m.group(1), "_NET_WM_WINDOW_TYPE", "_NET_WM_PID")
        if (re.search(rf"= _NET_WM_WINDOW_TYPE_{kind}$", props, re.M)
                and re.search(rf"^_NET_WM_PID\(CARDINAL\) = {pid}$", props, re.M)
                and "IsViewable" in x("xwininfo", "-id", m.group(1))):
            found.append(m.group(1))
    return found


def window_manager_running():
    return "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")


def children(pid):
    """Process ids and names of the direct children of `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found[int(entry)] = name
    return found


def stop_process(proc, timeout=10):
    """Asks a child to end, and kills it when it has not within `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class SelectionHolder:
    """Another client owning a selection until closed: for the tray selection, a panel as far as
    anyone asking for one can tell, that embeds nothing."""

    def __init__(self, name):
        self.xl = _Xlib().__enter__()
        lib, d = self.xl.lib, self.xl.display
        window = lib.XCreateSimpleWindow(d, lib.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
        lib.XSetSelectionOwner(d, self.xl.atom(name), window, 0)
        lib.XFlush(d)
        if not wait_until(lambda: selection_owner(name) == window, timeout=10):
            raise RuntimeError(f"could not take {name}")

    def close(self):
        if self.xl:
            self.xl.__exit__(None, None, None)
            self.xl = None


class TrayPanel:
    """A tint2 panel holding only a system tray (an XEmbed tray host, the kind AppIndicator falls
    back to without a StatusNotifier host); ready once it owns the tray selection."""

    SELECTION = "_NET_SYSTEM_TRAY_S0"

    def __init__(self, timeout=60):
        if selection_owner(self.SELECTION):
            raise RuntimeError("another system tray is already running")
        self.home = tempfile.mkdtemp(prefix="twk-panel-")
        self.log = open(os.path.join(self.home, "tint2.log"), "w")
        self.proc = subprocess.Popen(["tint2", "-c", os.path.join(HERE, "tint2rc")],
                                     env={**os.environ, "HOME": self.home},
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: selection_owner(self.SELECTION) or self.proc.poll() is not None,
                          timeout=timeout) or self.proc.poll() is not None:
            self.close()
            raise RuntimeError("the tray panel did not start")

    def icon(self, pid):
        """The window of the icon of process `pid` docked in the panel (a window of that process
        inside the panel's own), or None."""
        for line in x("xwininfo", "-root", "-tree").splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "tint2"', line)
            if not m:
                continue
            for inner in re.findall(r"^\s*(0x[0-9a-f]+) ", x("xwininfo", "-tree", "-id", m.group(1)), re.M):
                if re.search(rf"^_NET_WM_PID\(CARDINAL\) = {pid}$", x("xprop", "-id", inner, "_NET_WM_PID"), re.M):
                    return inner
        return None

    def holds(self, pid):
        """Whether an icon of process `pid` is docked in the panel."""
        return self.icon(pid) is not None

    def kill(self):
        """Ends the panel as a crash does (SIGKILL): nothing is handed back."""
        self.proc.kill()
        self.close()

    def close(self):
        stop_process(self.proc)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
        # The selection goes with the panel's connection.
        wait_until(lambda: not selection_owner(self.SELECTION), timeout=10)
