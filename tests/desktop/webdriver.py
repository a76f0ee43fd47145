"""A small W3C WebDriver client for WebKitWebDriver, enough to drive the desktop window."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

from xsession import stop_process


# The key under which WebDriver answers an element reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """One WebKitWebDriver process on a loopback port."""

    def __init__(self, binary="/usr/bin/WebKitWebDriver"):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(f"{payload.get('error')}: {payload.get('message')}") from None

    def session(self, launcher):
        """Starts the application through `launcher` (an executable that WebKitWebDriver runs)."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": launcher, "args": []}}}}
        value = self.request("POST", "/session", caps, timeout=90)
        return Session(self, value["sessionId"])

    def close(self):
        stop_process(self.proc)


def start_session(test, launcher, env):
    """Starts the application through `launcher` for one unittest test case, with `env` set in
    this process's environment (WebKitWebDriver passes it on) until the test ends. Everything
    started here is ended by the test's cleanups; returns the session."""
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    test.addCleanup(_restore_env, saved)
    driver = Driver()
    test.addCleanup(driver.close)
    session = driver.session(launcher)
    test.addCleanup(session.delete)
    return session


def _restore_env(saved):
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def call(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.sid}{path}", body, timeout)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with its last argument being the callback that ends it."""
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)},
                         timeout=timeout + 10)

    def invoke(self, command, args=None):
        """Calls the shell from the page; gives ("ok", value) or ("error", text)."""
        return tuple(self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TWK_IPC__.invoke(arguments[0], arguments[1]).then("
            "  v => done(['ok', v === undefined ? null : v]), e => done(['error', String(e)]));",
            command, args if args is not None else {}))

    def navigate(self, url):
        self.call("POST", "/url", {"url": url})

    def url(self):
        return self.call("GET", "/url")

    def delete(self):
        try:
            self.call("DELETE", "", timeout=20)
        except (WebDriverError, OSError):
            pass


class PageActions:
    """Waits and element actions of a unittest test case that drives the page through
    `self.session`."""

    WAIT_SECONDS = 120
    # What the page shows when a wait runs out: its title text, whether the bridge is there and
    # where the page is, so that an old page, a page never mounted and a dead web process differ.
    STATE = ('return {title: document.querySelector("[data-testid=title-text]")?.textContent ?? null,'
             ' bridge: typeof window.__TWK_IPC__, href: location.href, ready: document.readyState}')

    def timeout_details(self):
        """What a wait that runs out reports beside its last answer."""
        try:
            return f"page {self.session.execute(self.STATE)!r}"
        except (WebDriverError, OSError) as e:
            return f"the page does not answer: {e}"

    def wait_for(self, script, what, timeout=None, *args):
        """Runs `script` (with `args`) until it answers something true, and gives that answer;
        a request that gets no answer in time (a loaded machine) counts as a false one."""
        timeout = timeout or self.WAIT_SECONDS
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.session.execute(script, *args)
                if last:
                    return last
            except (WebDriverError, OSError) as e:  # OSError: no answer within the request's time
                last = f"WebDriver error: {e!r}"
            time.sleep(0.2)
        self.fail(f"timed out after {timeout} s waiting for {what}; last answer {last!r}; "
                  f"{self.timeout_details()}")

    def element(self, css):
        found = self.session.call("POST", "/elements", {"using": "css selector", "value": css})
        self.assertTrue(found, css)
        return found[0][ELEMENT]

    def click(self, css):
        self.session.call("POST", f"/element/{self.element(css)}/click", {})

    def fill(self, css, text):
        ref = self.element(css)
        self.session.call("POST", f"/element/{ref}/clear", {})
        self.session.call("POST", f"/element/{ref}/value", {"text": text})
