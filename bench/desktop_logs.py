#!/usr/bin/env python3
"""Opening a very large client log in the real desktop window (run by bench/desktop_logs.sh, under
Xvfb, a session bus and openbox).

The window starts with no log; then a client.log of the given size (rows as the page writes them,
in the page cache) is put in place and the page is loaded again, with a recorder in it from its
first moments: a requestAnimationFrame loop that notes when the page is ready (the title bar is
there), when the newest row of the log shows and when the last row is in, and the longest gap
between two frames from the page's fourth frame until then (one of its first frames takes long with
or without a log: start-up, reported apart, and recorded without the log too). Last, the resident memory of the window's web process: its peak (VmHWM) and what it
holds once the log is in, against the log's size and against the same page before the log.
  bench/desktop_logs.py BUILD_DIR SIZE_MB
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from webdriver import Driver, WebDriverError  # noqa: E402
from xsession import children  # noqa: E402

ROWS = [
    '{"time":"2024-05-01 08:00:%02d","message":"获取hosts成功","level":"success"}',
    '{"time":"2024-05-01 08:00:%02d","message":"Failed to write hosts (elevated): \\"denied\\"","level":"error"}',
    '{"time":"2024-05-01 08:00:%02d","message":"Remote hosts URL: https://hosts.example/hosts.txt","level":"info"}',
]
NEWEST = '{"time":"2024-05-01 09:00:00","message":"the newest row","level":"info"}'

# Runs in the page from its first moments; results in window.__bench.
RECORDER = r"""
if (window.__bench) return "again";
const b = (window.__bench = { installed: performance.now(), frames: 0, gap: 0, gaps: 0, startGap: 0 });
const expected = arguments[0];
let last = 0;
const tick = (now) => {
  b.frames++;
  const list = document.querySelector("[data-testid=client-log] .log-list");
  if (b.ready === undefined && document.querySelector("[data-testid=title-bar]")) {
    b.ready = now;
    b.scripts = performance.getEntriesByType("navigation")[0]?.domContentLoadedEventEnd ?? NaN;
  }
  if (b.ready !== undefined && b.done === undefined) {
    const gap = last ? now - last : 0;
    // The frame after the one that first drew log rows takes long (the rows' first drawing, in
    // 4.1.0 as well): it is reported apart; the other gaps until the last row is in are those of
    // the log's loading.
    b.sinceReady = (b.sinceReady || 0) + 1;
    if (b.shownFrame !== undefined && b.sinceReady === b.shownFrame + 1) b.startGap = gap;
    else if (b.sinceReady > 1) {
      if (gap > b.gap) {
        b.gap = gap;
        b.gapAt = last - b.ready;
      }
      if (gap > 100) b.gaps++;
    }
    const first = list && list.querySelector(".log-row");
    if (b.shown === undefined && (expected === 0 || (first && first.textContent.includes("the newest row")))) {
      b.shown = now;
      b.shownFrame = b.sinceReady;
    }
    // Pages that load in slices count their rows in data-rows; others show all rows at once.
    const rows = list && list.dataset.rows;
    if (expected === 0 ? now - b.ready > 2000
        : b.shown !== undefined && (rows === undefined || rows === String(expected)))
      b.done = now;
  }
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
return "installed";
"""


def write_log(path, mb):
    block = "".join(ROWS[i % 3] % (i % 60) + "\n" for i in range(3000)).encode()
    rows = 0
    with open(path, "wb") as f:
        for _ in range(mb * 1048576 // len(block) + 1):
            f.write(block)
            rows += 3000
        f.write(NEWEST.encode() + b"\n")
    return rows + 1


def web_processes(root):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child, name in children(pid).items():
            todo.append(child)
            if name.startswith("WebKitWebProces"):
                found.append(child)
    return found


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    build, mb = sys.argv[1], int(sys.argv[2])
    binary = os.path.abspath(os.path.join(build, "tarnwick"))
    home = tempfile.mkdtemp(prefix="twk-bench-logs-")
    driver = session = None
    try:
        logs = os.path.join(home, ".tarnwick", "logs")
        os.makedirs(logs)
        staged = os.path.join(home, "client.log")
        rows = write_log(staged, mb)
        size = os.path.getsize(staged)
        with open(staged, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        os.environ.update({
            "HOME": home, "TARNWICK_WEBDRIVER": "1", "LANGUAGE": "en_US", "LANG": "C.UTF-8",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share")})
        driver = Driver()
        session = driver.session(binary)
        deadline = time.monotonic() + 60
        while not session.execute('return !!document.querySelector("[data-testid=title-bar]")'):
            if time.monotonic() > deadline:
                raise SystemExit("the page did not come up")
            time.sleep(0.1)
        web = web_processes(driver.proc.pid)
        if len(web) != 1:
            raise SystemExit(f"expected one web process, found {web}")
        web = web[0]

        def reload(ready_check="!!document.body"):
            session.execute("window.__old = true; setTimeout(() => location.reload(), 0);")
            deadline = time.monotonic() + 60
            while True:
                try:
                    if session.execute(f"return window.__old === undefined && {ready_check}"):
                        return
                except (WebDriverError, OSError):
                    pass
                if time.monotonic() > deadline:
                    raise SystemExit("the page did not load again")
                time.sleep(0.002)

        def record(rows):
            session.execute(RECORDER, rows)
            started = time.monotonic()
            result = None
            while time.monotonic() - started < 900:
                try:
                    result = session.execute("return window.__bench")
                    if result and result.get("done") is not None:
                        return result
                except (WebDriverError, OSError):
                    pass  # the page may be too busy to answer within the request's time
                time.sleep(0.5)
            raise SystemExit(f"the log did not load within 900 s: {result}")

        # The same page without the log: loaded again (as it is below), its first frames recorded,
        # and what it holds once settled.
        reload()
        empty = record(0)
        time.sleep(2)
        base_kb = status_kb(web, "VmRSS")

        # The log in place, and the page loaded again with the recorder in it.
        os.rename(staged, os.path.join(logs, "client.log"))
        reload()
        result = record(rows)
        hwm_kb = status_kb(web, "VmHWM")
        rss_kb = status_kb(web, "VmRSS")
        ready = result["ready"]
        print(f"log {size / 1048576:.0f} MiB, {rows} rows. From the page's start (ms): scripts ran "
              f"{result['scripts']:.0f}, recorder in {result['installed']:.0f}, page ready (title bar "
              f"drawn) {ready:.0f}, newest row drawn {result['shown']:.0f}, all rows in {result['done']:.0f}")
        print(f"newest row {result['shown'] - ready:.0f} ms after the page was ready; all rows "
              f"{result['done'] - ready:.0f} ms after")
        print(f"from ready until the last row: longest frame gap {result['gap']:.0f} ms "
              f"(from {result.get('gapAt', 0):.0f} ms after ready), {result['gaps']} gaps over 100 ms, "
              f"{result['sinceReady']} frames, leaving out the frame after the rows were first drawn: "
              f"{result['startGap']:.0f} ms; without the log, longest gap {max(empty['gap'], empty['startGap']):.0f} ms")
        print(f"web process: {base_kb / 1024:.0f} MiB without the log; with it {rss_kb / 1024:.0f} MiB, "
              f"{(rss_kb - base_kb) * 1024 / size:.2f} x the log more; peak {hwm_kb / 1024:.0f} MiB, "
              f"{(hwm_kb - base_kb) * 1024 / size:.2f} x the log more")
    finally:
        if session:
            session.delete()
        if driver:
            driver.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
