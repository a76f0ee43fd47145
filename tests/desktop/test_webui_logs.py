"""A large client log read by the real window: the shell sends it to the page in slices, newest
first, and the page shows every row once, in order, newest on top, whatever the lines are (CR LF
line ends, a line of several MB, plain texts, null, JSON that is no row, empty lines) and while
new rows come in on top. Run under a display and a D-Bus session (ctest wraps it in xvfb-run and
dbus-run-session)."""

import json
import os
import shutil
import tempfile
import time
import unittest

from webdriver import PageActions, start_session

BINARY = os.path.abspath(os.environ.get("TWK_BINARY", "../../build/tarnwick"))
MODULE = os.path.join(os.path.dirname(BINARY), "libtarnwick-desktop.so")

LINES = 200_000
LONG = 100_000  # the line of several MB


def line(i):
    """Line i of the log (without its line end) and its line end."""
    end = "\r\n" if i % 5 == 0 else "\n"
    if i == LONG:
        return "x" * (3 << 20), end
    kind = i % 50
    if kind == 7:
        return f"plain text {i} {{", end
    if kind == 11:
        return "null", end
    if kind == 13:
        return f"[{i}]", end
    if kind == 17:
        return "", end
    level = ("info", "success", "error")[i % 3]
    row = {"time": f"2026/1/2 03:{i // 60 % 60:02d}:{i % 60:02d}", "message": f"第{i}行 row {i}", "level": level}
    return json.dumps(row, ensure_ascii=False, separators=(",", ":")), end


def shown(i):
    """What the log view shows for line i (newest on top), or None when it is no row."""
    text, _ = line(i)
    kind = i % 50
    if i != LONG and kind in (13, 17):
        return None
    if i == LONG or kind in (7, 11):
        return f"[] {text}"
    row = json.loads(text)
    return f"[{row['time']}] {row['message']}"


SHOWN_CHARS = 4000


def drawn_text(text):
    """What a row draws of its text: a long one only its start, and an ellipsis."""
    return text if len(text) <= SHOWN_CHARS else text[:SHOWN_CHARS] + "…"


def log_home(test):
    """A fresh HOME with an empty log folder, removed after the test: (home, log folder)."""
    home = tempfile.mkdtemp(prefix="twk-logs-")
    test.addCleanup(shutil.rmtree, home, True)
    logs = os.path.join(home, ".tarnwick", "logs")
    os.makedirs(logs)
    return home, logs


def start_in(test, home):
    """The window, in English, with everything it keeps under `home`."""
    env = {"HOME": home, "TARNWICK_WEBDRIVER": "1", "LANGUAGE": "en_US",
           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
           "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share")}
    return start_session(test, BINARY, env)


@unittest.skipUnless(os.path.exists(MODULE), "built without the desktop face")
class WebUiLogs(PageActions, unittest.TestCase):
    def setUp(self):
        self.home, logs = log_home(self)
        with open(os.path.join(logs, "client.log"), "w", encoding="utf-8", newline="") as f:
            for i in range(LINES):
                text, end = line(i)
                f.write(text + end)
        # Row j from the top, newest first.
        self.rows = [s for s in (shown(i) for i in reversed(range(LINES))) if s is not None]
        self.session = start_in(self, self.home)

    def in_view(self):
        """The rows drawn in the list's visible part: [index, text], top first (once some are)."""
        deadline = time.monotonic() + self.WAIT_SECONDS
        while True:
            rows = self.drawn()
            if len(rows) > 5 or time.monotonic() > deadline:
                return rows
            time.sleep(0.1)

    def drawn(self):
        return self.session.execute(
            "const el = document.querySelector('[data-testid=client-log] .log-list');"
            "const box = el.getBoundingClientRect();"
            "return [...el.querySelectorAll('.log-row')].filter((r) => {"
            "  const b = r.getBoundingClientRect(); return b.bottom > box.top + 1 && b.top < box.bottom - 1;"
            "}).map((r) => [Number(r.dataset.index), r.textContent.trim()]);")

    def settled(self):
        """Waits for two frames of the page: whatever the last scroll or row changed is drawn."""
        self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=60)

    def scroll(self, where):
        self.session.execute(
            f"const el = document.querySelector('[data-testid=client-log] .log-list'); el.scrollTop = {where};")
        self.settled()

    def assert_rows(self, rows, shift=0):
        self.assertGreater(len(rows), 5)
        for index, text in rows:
            self.assertEqual(text, drawn_text(self.rows[index - shift]), f"row {index}")
        self.assertEqual([r[0] for r in rows], list(range(rows[0][0], rows[0][0] + len(rows))))

    def test_a_large_log_shows_every_row_in_order(self):
        count = len(self.rows)
        self.wait_for("return document.querySelector('[data-testid=client-log] .log-list')?.dataset.rows"
                      " === arguments[0]", f"{count} rows", 300, str(count))
        self.assert_rows(self.in_view())
        self.assertEqual(self.in_view()[0], [0, drawn_text(self.rows[0])])

        # The middle, past the long line, and the end.
        self.scroll("el.scrollHeight * 0.6")
        self.assert_rows(self.in_view())
        self.scroll("el.scrollHeight")
        rows = self.in_view()
        self.assert_rows(rows)
        self.assertEqual(rows[-1], [count - 1, drawn_text(self.rows[-1])])

        # Far down the list, new rows on top leave the rows being read where they were.
        self.scroll("el.scrollHeight * 0.8")
        before = self.in_view()
        self.assert_rows(before)
        # Each Start from an address that refuses adds a row ("client.fetchFail").
        self.click("[data-testid=client-method] [role=radio][value=custom]")
        self.wait_for('return !!document.querySelector("[data-testid=client-url]")', "the address field")
        self.fill("[data-testid=client-url]", "http://127.0.0.1:1/hosts.txt")
        for n in range(1, 11):
            self.click("[data-testid=client-start]")
            self.wait_for("return document.querySelector('[data-testid=client-log] .log-list')?.dataset.rows"
                          " === arguments[0]", f"{count + n} rows", 60, str(count + n))
        self.settled()
        after = self.in_view()
        self.assertEqual([text for _, text in after], [text for _, text in before])
        self.assert_rows(after, shift=10)


def numbered(tag, i):
    """Line i of a log of numbered rows tagged `tag`, and the text its row shows."""
    row = {"time": "2027/01/01 00:00:00", "message": f"{tag} {i:08d} " + "·" * (i % 23), "level": "success"}
    return json.dumps(row, ensure_ascii=False, separators=(",", ":")), f"[{row['time']}] {row['message']}"


@unittest.skipUnless(os.path.exists(MODULE), "built without the desktop face")
class ReplacedLog(PageActions, unittest.TestCase):
    """A log that another, longer file is renamed over while the window reads it: the view ends up
    with the rows of the new file only, in order, and never a row cut out of the middle of a line."""

    OLD = 1_200_000
    NEW = 1_400_000

    def setUp(self):
        self.home, self.logs = log_home(self)
        self.write(os.path.join(self.logs, "client.log"), "old", self.OLD)
        # Its lines are two bytes longer: the old file's offsets fall inside its lines.
        self.write(os.path.join(self.logs, "other.tmp"), "newer", self.NEW)
        self.session = start_in(self, self.home)

    @staticmethod
    def write(path, tag, count):
        with open(path, "w", encoding="utf-8") as f:
            for start in range(0, count, 10_000):
                f.write("".join(numbered(tag, i)[0] + "\n" for i in range(start, min(count, start + 10_000))))

    def count(self):
        return int(self.session.execute(
            "return document.querySelector('[data-testid=client-log] .log-list')?.dataset.rows || '0'"))

    def test_a_log_replaced_while_it_loads_shows_the_new_file_only(self):
        self.wait_for("return Number(document.querySelector('[data-testid=client-log] .log-list')?.dataset.rows) > 0",
                      "the newest rows", 120)
        os.replace(os.path.join(self.logs, "other.tmp"), os.path.join(self.logs, "client.log"))
        self.assertLess(self.count(), self.OLD, "the log was read whole before it was replaced")
        self.wait_for("return document.querySelector('[data-testid=client-log] .log-list')?.dataset.rows"
                      " === arguments[0]", f"{self.NEW} rows", 300, str(self.NEW))
        for where in ("0", "el.scrollHeight * 0.3", "el.scrollHeight * 0.7", "el.scrollHeight"):
            self.session.execute(
                f"const el = document.querySelector('[data-testid=client-log] .log-list'); el.scrollTop = {where};")
            self.session.execute_async(
                "const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=60)
            rows = self.session.execute(
                "const el = document.querySelector('[data-testid=client-log] .log-list');"
                "const box = el.getBoundingClientRect();"
                "return [...el.querySelectorAll('.log-row')].filter((r) => {"
                "  const b = r.getBoundingClientRect(); return b.bottom > box.top + 1 && b.top < box.bottom - 1;"
                "}).map((r) => [Number(r.dataset.index), r.textContent.trim()]);")
            self.assertGreater(len(rows), 5, where)
            for index, text in rows:
                self.assertEqual(text, numbered("newer", self.NEW - 1 - index)[1].strip(), f"row {index} at {where}")
        self.assertEqual(self.count(), self.NEW)


if __name__ == "__main__":
    unittest.main()
