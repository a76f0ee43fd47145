"""The web UI's frame in the real desktop window: build/tarnwick driven through WebKitWebDriver.
Run under a display and a D-Bus session (ctest wraps it in xvfb-run and dbus-run-session)."""

import os
import shutil
import tempfile
import time
import unittest

from webdriver import ELEMENT, PageActions, WebDriverError, start_session
from xsession import TrayPanel

BINARY = os.path.abspath(os.environ.get("TWK_BINARY", "../../build/tarnwick"))
MODULE = os.path.join(os.path.dirname(BINARY), "libtarnwick-desktop.so")


@unittest.skipUnless(os.path.exists(MODULE), "built without the desktop face")
class WebUiFrame(PageActions, unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="twk-webui-")
        self.addCleanup(shutil.rmtree, self.home, True)
        env = {"HOME": self.home, "TARNWICK_WEBDRIVER": "1", "LANGUAGE": "zh_CN",
               "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
               "XDG_DATA_HOME": os.path.join(self.home, ".local", "share")}
        if os.geteuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.session = start_session(self, BINARY, env)

    def click(self, css, text=None, timeout=30):
        """Clicks the first element matching css whose text contains `text`, retrying while it
        is still appearing (menus open with a short animation)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                for ref in self.session.call("POST", "/elements", {"using": "css selector", "value": css}):
                    if text is not None and text not in self.session.execute(
                            "return arguments[0].textContent", ref):
                        continue
                    self.session.call("POST", f"/element/{ref[ELEMENT]}/click", {})
                    return
                raise WebDriverError(f"no {css} with {text!r}")
            except WebDriverError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.15)

    def text(self, css):
        return self.session.execute(
            "return document.querySelector(arguments[0])?.textContent ?? null", css)

    def test_title_language_colour_and_close_notice(self):
        self.wait_for('return document.querySelector("[data-testid=title-text]")?.textContent'
                      ' === "Tarnwick - V4.1.0"', "the title with the shell's version")
        self.assertEqual(self.session.execute("return document.documentElement.dataset.os"), "linux")
        self.assertIsNotNone(self.text("[data-testid=caption-buttons]"), "custom caption on Linux")

        self.click("[data-testid=language-button]")
        self.click("[role=menuitemcheckbox]", "English")
        self.wait_for('return [...document.querySelectorAll("[role=tab]")]'
                      '.map((t) => t.textContent.trim()).join("|") === "Client Mode|Server Mode|About"',
                      "English tab names")
        self.assertEqual(self.text("[data-testid=language-button]"), "EN")
        self.assertEqual(self.text("[data-testid=title-text]"), "Tarnwick - V4.1.0")
        # Kept in the cookie, or where the web view keeps no cookies for the application's own
        # scheme, in local storage under the cookie's name.
        self.assertEqual(self.session.execute(
            'return document.cookie.match(/i18n_redirected=([^;]*)/)?.[1]'
            ' ?? localStorage.getItem("i18n_redirected")'), "en-US")

        self.click("[data-testid=color-button]")
        self.click("[role=menuitem]", "Dark")
        self.wait_for('return document.documentElement.className === "dark"', "dark mode")
        self.assertEqual(self.session.execute('return localStorage.getItem("twk-color-mode")'), "dark")
        self.assertEqual(self.session.execute(
            'return getComputedStyle(document.querySelector("[data-testid=title-bar]")).backgroundColor'),
            "rgb(31, 36, 55)")

        # close_to_tray is on by default: with a tray to go to, the close button hides the window
        # with a notice.
        panel = TrayPanel()
        self.addCleanup(panel.close)
        # A toast closes after 5 s: the page notes each one as it shows, so the notice is found
        # however long the test takes to look.
        self.session.execute(
            "window.__twkToasts = [];"
            "new MutationObserver(() => {"
            "  for (const li of document.querySelectorAll('[data-slot=viewport] li'))"
            "    if (!window.__twkToasts.includes(li.textContent)) window.__twkToasts.push(li.textContent);"
            "}).observe(document, {subtree: true, childList: true, characterData: true});")
        self.click("[data-testid=caption-close]")
        self.wait_for('return window.__twkToasts.some((text) => text.includes("Minimized to system tray"))',
                      "the close-to-tray notice")
        self.assertEqual(self.session.execute('return sessionStorage.getItem("twk_close_tip")'), "1")


if __name__ == "__main__":
    unittest.main()
