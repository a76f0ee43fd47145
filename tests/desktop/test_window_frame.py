"""The frameless window on a desktop with a window manager (openbox, started here when the display
has none): it stays on the application's page, resizes from its edges, moves only while the title
bar is held, titles the page's dialogs like itself and comes back after its web process dies.
Run inside `xvfb-run` and `dbus-run-session` (ctest does)."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from test_window import BINARY, App, wait_until, x
from webdriver import Driver, WebDriverError
from xsession import children, stop_process


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, timeout=20)


def window_manager_running():
    return "window id #" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")


DRAG_SOURCE = os.environ.get("TWK_DRAG_SOURCE",
                             os.path.join(os.path.dirname(BINARY), "tests", "drag_source"))


class DragSource:
    """tests/desktop/drag_source: another X client's window to drag a web link from, with what it
    reports of each drag."""

    def __init__(self, url):
        self.lines = []
        self.proc = subprocess.Popen([DRAG_SOURCE, url], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_until(lambda: any(l.startswith("ready") for l in self.lines), timeout=60):
            self.close()
            raise AssertionError("the drag source did not appear")
        self.window = wait_until(lambda: (x("xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                                            "--name", "^drag source$").split() or [None])[0])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def centre(self):
        out = x("xwininfo", "-id", self.window)
        get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
        return (get("Absolute upper-left X") + get("Width") // 2,
                get("Absolute upper-left Y") + get("Height") // 2)

    def saw(self, prefix):
        return [l for l in self.lines if l.startswith(prefix)]

    def close(self):
        stop_process(self.proc)


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("openbox"), "needs xdotool and openbox")
class WindowFrame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.openbox = None
        if not window_manager_running():
            cls.openbox = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
            if not wait_until(window_manager_running, timeout=30):
                cls.tearDownClass()
                raise AssertionError("openbox did not start")
        cls.driver = Driver()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.close()
        if cls.openbox:
            stop_process(cls.openbox, timeout=20)

    def start(self, config=None):
        app = App(self.driver, config)
        self.addCleanup(app.close)
        self.assertTrue(wait_until(lambda: self.page_ready(app), timeout=240), "the page did not load")
        # Mapped and placed by the window manager.
        self.assertTrue(wait_until(app.viewable))
        return app

    @staticmethod
    def page_ready(app):
        # A loaded machine may take long to answer; a request given up halfway can take the
        # driver down with it, so this one waits as long as the page may take.
        try:
            return app.session.call("POST", "/execute/sync", {"script":
                "return !!window.__TWK_IPC__ && !!document.querySelector('[data-testid=title-text]')"
                " && document.querySelector('[data-testid=title-text]').textContent.includes('V4.1.0')",
                "args": []}, timeout=240)
        except (WebDriverError, OSError):
            return False

    def record_default_handler(self, app):
        """Makes a recorder the test HOME's handler of web and mail addresses; gives a function
        that reads what it was handed."""
        record = os.path.join(app.dir, "opened")
        apps = os.path.join(app.home, ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "twk-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec=sh -c 'echo \"$1\" >> {record}' sh %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
        os.makedirs(os.path.join(app.home, ".config"), exist_ok=True)
        with open(os.path.join(app.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                f"x-scheme-handler/{s}=twk-recorder.desktop\n" for s in ("http", "https", "mailto")))

        def opened():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        return opened

    def screen_point(self, app, css, index=0):
        """The centre of the index-th element matching css, in screen coordinates."""
        rect = app.session.execute(
            "const r = document.querySelectorAll(arguments[0])[arguments[1]].getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];", css, index)
        info = app.info()
        return info["x"] + int(rect[0]), info["y"] + int(rect[1])

    def selected_tab(self, app):
        try:
            return app.session.execute(
                "return [...document.querySelectorAll('[role=tab]')]"
                ".findIndex((t) => t.getAttribute('aria-selected') === 'true')")
        except WebDriverError:
            return None

    def test_the_page_never_leaves_the_app(self):
        app = self.start()
        s = app.session
        opened = self.record_default_handler(app)
        requests = []

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = b"<!doctype html><title>remote</title><p>remote page"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        remote = f"http://127.0.0.1:{server.server_address[1]}/page"

        before = s.url()
        s.execute("window.__twkMark = 1; setTimeout(() => { location.href = 'file:///etc/hostname'; }, 0)")
        # After the file, a link without a target and then a script navigation: both web
        # addresses go to the system's handler, one after the other.
        s.execute("""const a = document.createElement('a');
            a.id = 'twk-out'; a.href = arguments[0] + '?link'; a.textContent = 'out'; document.body.append(a);
            setTimeout(() => a.click(), 0);""", remote)
        self.assertTrue(wait_until(lambda: opened() == [remote + "?link"], timeout=30), opened())
        s.execute("setTimeout(() => { location.href = arguments[0] + '?script'; }, 0)", remote)
        self.assertTrue(wait_until(lambda: len(opened()) == 2, timeout=30), opened())
        self.assertEqual(opened()[1], remote + "?script")
        self.assertEqual(requests, [])
        self.assertEqual(s.url(), before)
        self.assertEqual(s.execute("return window.__twkMark"), 1)  # the same document
        self.assertEqual(s.invoke("get_version"), ("ok", "4.1.0"))
        # A file dropped on the page is taken by the window everywhere but in a text field that
        # can be edited: a number field, a disabled or read-only field takes nothing.
        taken = {"title": True, "input": False, "text": False, "search": False, "url": False,
                 "textarea": False, "contenteditable": False, "number": True, "checkbox": True,
                 "disabled": True, "readonly": True}
        self.assertEqual(s.execute("""const drop = (target) => {
                const e = new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: new DataTransfer()});
                target.dispatchEvent(e);
                return e.defaultPrevented;
            };
            const make = (html) => {
                const box = document.createElement('div'); box.innerHTML = html; document.body.append(box);
                return box.firstElementChild;
            };
            const fields = {
                input: '<input>', text: '<input type="text">', search: '<input type="search">',
                url: '<input type="url">', textarea: '<textarea></textarea>',
                contenteditable: '<div contenteditable><span>x</span></div>', number: '<input type="number">',
                checkbox: '<input type="checkbox">', disabled: '<input type="text" disabled>',
                readonly: '<textarea readonly></textarea>',
            };
            const seen = {title: drop(document.querySelector('[data-testid=title-text]'))};
            for (const [name, html] of Object.entries(fields)) {
                const field = make(html);
                seen[name] = drop(field.firstElementChild || field);
            }
            return seen;"""), taken)

    def drag_link(self, app, source, css):
        """Drags the source's link with the real pointer onto the element and lets go as soon as
        the page has seen the drag reach it (a drop right after the pointer arrived)."""
        s = app.session
        s.execute("window.__twkDragAt = null;"
                  "for (const type of ['dragenter', 'dragover'])"
                  "  addEventListener(type, (e) => { window.__twkDragAt = e.target; }, true);")
        tx, ty = self.screen_point(app, css)
        sx, sy = source.centre()
        ends = len(source.saw("end"))
        xdo("mousemove", sx, sy)
        xdo("mousedown", 1)
        try:
            moved = [0]

            def begun():  # past GTK's drag threshold
                moved[0] += 3
                xdo("mousemove", sx + moved[0], sy + moved[0])
                return len(source.saw("begin")) > ends

            self.assertTrue(wait_until(begun, timeout=30), source.lines)
            # Over the page next to the element first, until the page follows the drag there
            # (the pointer nudged by a pixel each time), then onto it in one move.
            near = (tx, ty + 40)
            for i in range(1, 11):
                xdo("mousemove", sx + (near[0] - sx) * i // 10, sy + (near[1] - sy) * i // 10)
            at = lambda: s.execute(
                "const at = window.__twkDragAt;"
                "return !at ? 'none' : document.querySelector(arguments[0]).contains(at) ? 'target' : 'near'", css)
            nudge = [0]

            def arrived():
                if at() != "near":
                    nudge[0] ^= 1
                    xdo("mousemove", near[0] + nudge[0], near[1])
                    if not wait_until(lambda: at() == "near", timeout=2):
                        return False
                xdo("mousemove", tx, ty)
                return wait_until(lambda: at() == "target", timeout=5)

            self.assertTrue(wait_until(arrived, timeout=60, step=0), f"the page did not see the drag over {css}")
        finally:
            xdo("mouseup", 1)
        self.assertTrue(wait_until(lambda: len(source.saw("end")) > ends, timeout=30), source.lines)

    def test_a_dropped_link_does_nothing_but_in_text_fields(self):
        app = self.start()
        s = app.session
        opened = self.record_default_handler(app)
        source = DragSource("https://example.invalid/x")
        self.addCleanup(source.close)
        before = s.url()
        s.execute("window.__twkMark = 1;"
                  "const field = document.createElement('input'); field.id = 'twk-field';"
                  "document.querySelector('.form-card').prepend(field);")
        for css in ("[data-testid=title-text]", "[data-testid=client-start]",
                    "[data-testid=language-button]", "label[for=client-interval]"):
            with self.subTest(css=css):
                self.drag_link(app, source, css)
                # What reaches the system's handler after the drop comes in order: the drop's own
                # address first, had the drop started anything.
                sentinel = f"https://example.invalid/after?{len(opened())}"
                s.execute("window.__TWK_IPC__.invoke('plugin:shell|open', {path: arguments[0]})", sentinel)
                self.assertTrue(wait_until(lambda: sentinel in opened(), timeout=30), opened())
                self.assertNotIn("https://example.invalid/x", opened())
                self.assertEqual(s.url(), before)
                self.assertEqual(s.execute("return window.__twkMark"), 1)
        # Text dropped into a text field still goes in.
        self.drag_link(app, source, "#twk-field")
        self.assertTrue(wait_until(lambda: s.execute(
            "return document.getElementById('twk-field').value") == "https://example.invalid/x"))
        self.assertNotIn("https://example.invalid/x", opened())
        self.assertEqual(s.execute("return window.__twkMark"), 1)

    def test_nothing_dropped_goes_into_a_number_field(self):
        app = self.start()
        s = app.session
        opened = self.record_default_handler(app)
        dropped = os.path.join(app.dir, "dropped.txt")
        with open(dropped, "w") as f:
            f.write("12\n")
        before = s.url()
        # The drops that reach the page, after the window's own handler has seen them.
        s.execute("window.__twkDrops = [];"
                  "addEventListener('drop', (e) => window.__twkDrops.push([e.target.id, e.defaultPrevented]));")

        def drop_on(source, field):
            count = s.execute("return window.__twkDrops.length")
            self.drag_link(app, source, "#" + field)
            self.assertTrue(wait_until(lambda: s.execute("return window.__twkDrops.length") > count, timeout=30),
                            f"no drop reached {field}")
            return s.execute("return window.__twkDrops.at(-1)")

        def show_tab(index, field):
            if self.selected_tab(app) != index:
                xdo("mousemove", *self.screen_point(app, "[role=tab]", index))
                xdo("click", 1)
            self.assertTrue(wait_until(lambda: self.selected_tab(app) == index and s.execute(
                "const el = document.getElementById(arguments[0]); return !!el && el.offsetParent !== null",
                field), timeout=30), f"tab {index} did not show")

        value = lambda field: s.execute("return document.getElementById(arguments[0]).value", field)
        # A link, and a file as a file manager offers it (its address as text/uri-list and text),
        # on the number fields of the client tab (the first) and of the server tab (the second).
        for url in ("https://example.invalid/x", "file://" + dropped):
            source = DragSource(url)
            try:
                for tab, names in enumerate([["client-interval"], ["server-interval", "server-port"]]):
                    show_tab(tab, names[0])
                    for name in names:
                        with self.subTest(field=name, dropped=url):
                            start = value(name)
                            self.assertRegex(start, r"^\d+$")
                            self.assertEqual(drop_on(source, name), [name, True])
                            self.assertEqual(value(name), start)
                            self.assertEqual(s.execute(
                                "return document.getElementById(arguments[0]).validity.badInput", name), False)
                if url.startswith("https:"):
                    # Text fields still take dropped text.
                    self.assertEqual(drop_on(source, "server-template"), ["server-template", False])
                    self.assertTrue(wait_until(lambda: value("server-template") == url))
            finally:
                source.close()
        self.assertNotIn("https://example.invalid/x", opened())
        self.assertEqual(s.url(), before)

    def test_edges_resize_the_window(self):
        app = self.start()
        start = app.info()
        self.assertEqual((start["width"], start["height"]), (860, 640))

        def drag(x0, y0, dx, dy, done):
            """Presses at (x0, y0) and moves the pointer towards (x0 + dx, y0 + dy) until the
            window manager follows, then on to the end; releases once `done` holds."""
            xdo("mousemove", x0, y0)
            xdo("mousedown", 1)
            try:
                step = [0]

                def follows():
                    step[0] = min(step[0] + 4, 40)
                    xdo("mousemove", x0 + (step[0] if dx > 0 else -step[0] if dx < 0 else 0),
                        y0 + (step[0] if dy > 0 else -step[0] if dy < 0 else 0))
                    info = app.info()
                    return (info["width"], info["height"]) != (start_w[0], start_h[0])

                start_w, start_h = [app.info()["width"]], [app.info()["height"]]
                self.assertTrue(wait_until(follows, timeout=30), "the window did not follow the edge")
                xdo("mousemove", x0 + dx, y0 + dy)
                self.assertTrue(wait_until(done, timeout=30), app.info())
            finally:
                xdo("mouseup", 1)

        # The right edge: wider by the distance moved, as high as before.
        right = start["x"] + start["width"] - 2
        drag(right, start["y"] + start["height"] // 2, 120, 0,
             lambda: (app.info()["width"], app.info()["height"]) == (980, 640))
        # The bottom-right corner, pulled far inwards: the window stops at its minimum size.
        info = app.info()
        drag(info["x"] + info["width"] - 2, info["y"] + info["height"] - 2, -400, -300,
             lambda: (app.info()["width"], app.info()["height"]) == (700, 500))
        self.assertEqual((app.info()["x"], app.info()["y"]), (start["x"], start["y"]))
        # The page follows the window's size.
        self.assertTrue(wait_until(lambda: app.session.execute(
            "return [innerWidth, innerHeight]") == [700, 500]))

    def test_a_click_on_the_title_bar_does_not_move_the_window(self):
        app = self.start()
        s = app.session
        s.execute("window.__twkUps = 0; addEventListener('mouseup', () => window.__twkUps++, true);")
        # A point of the title bar that drags (not a button or the menus).
        self.assertTrue(s.execute(
            "const el = document.elementFromPoint(300, 18);"
            "return !!el.closest('.title-bar-drag') && !el.closest('button, a, .title-bar-nodrag');"))
        where = app.info()
        xdo("mousemove", where["x"] + 300, where["y"] + 18)
        xdo("click", 1)
        self.assertTrue(wait_until(lambda: s.execute("return window.__twkUps") == 1))
        # Page timers run in the order of their deadlines: this one ends after the drag delay
        # that the press started.
        s.execute_async("setTimeout(arguments[0], 400)")

        def click_tab(index):
            xdo("mousemove", *self.screen_point(app, "[role=tab]", index))
            xdo("click", 1)
            return wait_until(lambda: self.selected_tab(app) == index, timeout=20)

        # The pointer moves on and the next click reaches the page, with the window in place.
        self.assertTrue(click_tab(1), "the click after the title bar click was swallowed")
        self.assertEqual((app.info()["x"], app.info()["y"]), (where["x"], where["y"]))
        # The shell itself refuses a move asked for with the button up.
        self.assertEqual(s.invoke("plugin:window|start_dragging"), ("ok", None))
        self.assertTrue(click_tab(2), "the click after a late drag request was swallowed")
        self.assertEqual((app.info()["x"], app.info()["y"]), (where["x"], where["y"]))

    def test_page_dialogs_carry_the_app_title(self):
        app = self.start()
        s = app.session
        s.execute("setTimeout(() => { window.__twkAnswer = confirm('Update now?'); }, 0)")

        def dialog():
            # A new top-level of this process, transient for the main window.
            for line in x("xwininfo", "-root", "-tree").splitlines():
                m = re.match(r"\s*(0x[0-9a-f]+) ", line)
                if not m or int(m.group(1), 16) == int(app.window, 16):
                    continue
                props = x("xprop", "-id", m.group(1), "_NET_WM_PID", "WM_TRANSIENT_FOR", "WM_NAME")
                if f"= {app.pid}" in props and re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # 0x", props):
                    return m.group(1), props
            return None

        found = wait_until(dialog, timeout=30)
        self.assertTrue(found, "no dialog window")
        window, props = found
        self.assertIn('WM_NAME(STRING) = "Tarnwick"', props)
        self.assertEqual(int(re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)", props).group(1), 16),
                         int(app.window, 16))
        self.assertTrue(wait_until(lambda: "IsViewable" in x("xwininfo", "-id", window)))
        # Its default button answers the page's question.
        xdo("windowfocus", "--sync", window)
        xdo("key", "--clearmodifiers", "Return")
        self.assertTrue(wait_until(lambda: s.execute("return window.__twkAnswer") is True, timeout=30))

    def test_the_page_comes_back_after_its_web_process_dies(self):
        app = self.start()
        config = os.path.join(app.home, ".tarnwick", "config.yml")
        self.assertTrue(wait_until(lambda: os.path.exists(config)))
        os.remove(config)

        def web_processes():
            return {pid for pid, name in children(app.pid).items() if name.startswith("WebKitWebProces")}

        before = web_processes()
        self.assertEqual(len(before), 1, children(app.pid))
        os.kill(next(iter(before)), signal.SIGKILL)
        # The driver gives up its session with the page, so the page shows itself through the
        # shell: a fresh page asks for the settings, which writes the missing file again.
        self.assertTrue(wait_until(lambda: os.path.exists(config), timeout=60), "the page did not come back")
        self.assertTrue(web_processes() and not web_processes() & before)
        self.assertTrue(app.alive())
        self.assertTrue(app.viewable())


if __name__ == "__main__":
    unittest.main()
