"""The client and server tabs in the real desktop window against the real engine: build/tarnwick
driven through WebKitWebDriver, started in a private mount namespace whose /etc/hosts is a file
of the test's own, with a loopback hosts-list server. Run under a display and a D-Bus session
(ctest wraps it in xvfb-run and dbus-run-session)."""

import json
import os
import shutil
import sys
import time
import unittest
import urllib.request

from webdriver import ELEMENT, PageActions, start_session

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import ListServer, Sandbox, free_port  # noqa: E402

BINARY = os.path.abspath(os.environ.get("TWK_BINARY", "../../build/tarnwick"))
MODULE = os.path.join(os.path.dirname(BINARY), "libtarnwick-desktop.so")

LIST = b"# list\n140.82.112.3 github.com\n\n185.199.108.133 raw.githubusercontent.com\n"

# WebKitWebDriver starts this instead of the program: a new mount namespace in which the test's
# files stand in for /etc/hosts and /etc/resolv.conf, then the program itself.
LAUNCHER = """#!/bin/sh
exec unshare -m --propagation private sh -c \
  'mount --bind "$TWK_HOSTS" /etc/hosts && mount --bind "$TWK_RESOLV" /etc/resolv.conf && exec "$@"' \
  sh "$TWK_APP" "$@"
"""


@unittest.skipUnless(os.path.exists(MODULE), "built without the desktop face")
@unittest.skipUnless(os.geteuid() == 0, "a private /etc/hosts needs a mount namespace (root)")
class WebUiTabs(PageActions, unittest.TestCase):
    def setUp(self):
        self.lists = ListServer()
        self.addCleanup(self.lists.close)
        self.lists.routes["/hosts.txt"] = (200, LIST)
        self.box = Sandbox(hosts=b"127.0.0.1 localhost\n", copy_binary=True)
        self.addCleanup(self.box.close)
        # The program looks for its desktop module next to itself; hosts.txt lands there too.
        shutil.copy2(MODULE, os.path.join(self.box.app_dir, os.path.basename(MODULE)))
        launcher = os.path.join(self.box.bin, "launch-tarnwick")
        with open(launcher, "w") as f:
            f.write(LAUNCHER)
        os.chmod(launcher, 0o755)

        env = self.box.env()
        env.update({"TARNWICK_WEBDRIVER": "1", "LANGUAGE": "zh_CN", "TWK_APP": self.box.binary,
                    "TWK_HOSTS": self.box.hosts_path, "TWK_RESOLV": self.box.resolv_path,
                    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
                    "XDG_CONFIG_HOME": os.path.join(self.box.home, ".config"),
                    "XDG_CACHE_HOME": os.path.join(self.box.home, ".cache"),
                    "XDG_DATA_HOME": os.path.join(self.box.home, ".local", "share")})
        env["PATH"] = self.box.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        self.session = start_session(self, launcher, env)

    def timeout_details(self):
        rows = {log: self.rows(log) for log in ("client-log", "server-log")}
        return f"rows: {rows!r}; {super().timeout_details()}"

    def click_nth(self, css, index):
        found = self.session.call("POST", "/elements", {"using": "css selector", "value": css})
        self.session.call("POST", f"/element/{found[index][ELEMENT]}/click", {})

    def rows(self, log):
        return self.session.execute(
            "return [...document.querySelectorAll(`[data-testid=${arguments[0]}] .log-row`)]"
            ".map((r) => r.textContent.trim())", log)

    def app_file(self, *parts):
        with open(os.path.join(self.box.home, ".tarnwick", *parts), "rb") as f:
            return f.read()

    def test_client_and_server_tabs(self):
        self.wait_for('return document.querySelector("[data-testid=title-text]")?.textContent'
                      ' === "Tarnwick - V4.1.0"', "the page")
        status, answer = self.session.invoke("load_logs", {"source": "none"})
        if status == "error" and "not found" in answer:
            self.skipTest("this build's window does not answer the engine's commands yet")
        # Client: a custom list on loopback.
        self.click("[data-testid=client-method] [role=radio][value=custom]")
        self.wait_for('return !!document.querySelector("[data-testid=client-url]")', "the address field")
        url = self.lists.url("/hosts.txt")
        self.fill("[data-testid=client-url]", url)
        self.click("[data-testid=client-start]")
        self.wait_for('return !!document.querySelector("[data-testid=client-stop]")', "Stop")
        self.wait_for('return document.querySelectorAll("[data-testid=client-log] .log-row").length === 2',
                      "two rows")
        rows = self.rows("client-log")
        self.assertEqual(sorted(r.split("] ", 1)[1] for r in rows),
                         sorted(["更新Tarnwick成功！", f"远程hosts获取链接: {url}"]))
        self.assertEqual(self.box.hosts(),
                         b"127.0.0.1 localhost\r\n# tarnwick begin\r\n140.82.112.3 github.com\r\n"
                         b"185.199.108.133 raw.githubusercontent.com\r\n# tarnwick end\r\n")
        # Both rows were appended to client.log as {time, message, level}, oldest first.
        deadline = time.monotonic() + self.WAIT_SECONDS
        while True:
            lines = self.app_file("logs", "client.log").decode().splitlines()
            if len(lines) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(lines), 2, lines)
        entries = [json.loads(line) for line in lines]
        self.assertEqual([list(e) for e in entries], [["time", "message", "level"]] * 2)
        self.assertEqual([f"[{e['time']}] {e['message']}" for e in reversed(entries)], rows)
        saved = self.app_file("config.yml").decode()
        self.assertIn(url, saved)

        # Server: Start turns into Stop once the HTTP service listens; its address serves hosts.txt.
        self.click_nth("[role=tab]", 1)
        self.wait_for('return !!document.querySelector("[data-testid=server-tab]")?.offsetParent',
                      "the server tab")
        port = free_port()
        self.fill("[data-testid=server-port]", str(port))
        self.click("[data-testid=server-start]")
        self.wait_for('return !!document.querySelector("[data-testid=server-stop]")',
                      '"server.httpStarted"')
        link = self.session.execute('return document.querySelector("[data-testid=server-listening] a")'
                                    '?.getAttribute("href")')
        self.assertEqual(link, f"http://127.0.0.1:{port}")
        with urllib.request.urlopen(f"{link}/hosts.txt", timeout=60) as resp:
            self.assertEqual(resp.status, 200)
            body = resp.read()
        self.assertTrue(body.startswith(b"# tarnwick begin\n") or body == b"# no hosts yet", body[:80])
        self.assertTrue(any("HTTP 服务已启动：http://0.0.0.0:" in r for r in self.rows("server-log")))

        self.click("[data-testid=server-stop]")
        self.wait_for('return !!document.querySelector("[data-testid=server-start]")', "Start again")
        self.click_nth("[role=tab]", 0)
        self.wait_for('return !!document.querySelector("[data-testid=client-tab]")?.offsetParent',
                      "the client tab")
        self.click("[data-testid=client-stop]")
        self.wait_for('return !!document.querySelector("[data-testid=client-start]")', "client Start again")


if __name__ == "__main__":
    unittest.main()
