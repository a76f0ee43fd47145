// The web UI's frame on the built page in headless Chromium: as a mock-up in an ordinary browser,
// and with a test double of the shell's IPC object.
//
// Run: TWK_WEB_DIST=/path/to/web-dist node webui.test.mjs   (default: build/web-dist)

import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, sharedBrowser } from "./webui_support.mjs";
import { installIpcDouble, calls, commandNames, emit, release, setResponse, DEFAULT_CONFIG } from "./ipc_double.mjs";

const web = sharedBrowser();

// options.clock: the page's clock is Playwright's, so that a test can stop it (stopClock).
async function withPage(options, body) {
  const context = await web.context(options);
  try {
    if (options.shell) await installIpcDouble(context, options.shell);
    if (options.clock) await context.clock.install();
    const page = await openPage(context, web.url);
    await body(page, context);
    assert.deepEqual(page.pageErrors, [], "no script errors");
    assert.deepEqual(context.foreign, [], "no request leaves the page's own server (icons are bundled)");
  } finally {
    await context.close();
  }
}

const titleText = (page) => page.getByTestId("title-text").textContent();
const htmlClass = (page) => page.evaluate(() => document.documentElement.className);
const cookie = async (context) =>
  (await context.cookies()).find((c) => c.name === "i18n_redirected");

test("outside the shell the page is a mock-up", async () => {
  await withPage({ locale: "en-US" }, async (page, context) => {
    assert.equal(await titleText(page), "Tarnwick - V0.0.0");
    assert.equal(await page.getByTestId("caption-buttons").count(), 0);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.os), "linux");
    await page.getByRole("tab", { name: "Client Mode" }).waitFor();
    const warnings = page.consoleMessages.filter((m) => m.type === "warning").map((m) => m.text);
    for (const skipped of ["invoke: get_version", "invoke: load_config", "listen: window-closed-to-tray"]) {
      assert.ok(
        warnings.some((w) => w.startsWith("[TWK] ") && w.endsWith(`, skipping ${skipped}`)),
        `warning for ${skipped} in ${JSON.stringify(warnings)}`,
      );
    }
    const c = await cookie(context);
    assert.equal(c?.value, "en-US");
    assert.equal(c?.path, "/");
    assert.equal(c?.sameSite, "Lax");
    const days = (c.expires * 1000 - Date.now()) / 86_400_000;
    assert.ok(days > 364 && days <= 365, `cookie lasts 365 days, not ${days}`);
  });
});

test("inside the shell the page starts in order: each part step by step, the parts side by side", async () => {
  // load_config answers late, so every part is seen waiting on its own copy of it.
  const shell = {
    responses: { load_config: { value: { ...DEFAULT_CONFIG, close_to_tray: false }, delayMs: 300 } },
  };
  await withPage({ locale: "ja-JP", shell }, async (page) => {
    await page.waitForFunction(() => document.querySelector("[data-testid=title-text]")?.textContent?.endsWith("V4.1.0"));
    assert.equal(await titleText(page), "Tarnwick - V4.1.0");
    await page.getByTestId("caption-buttons").waitFor();
    await page.waitForFunction(() => window.__twkDouble.calls().filter((c) => c.command === "load_logs").length === 2);
    const all = await calls(page);
    const label = (c) => (c.command === "listen" ? `listen ${c.args.event}` : c.args.source ? `${c.command} ${c.args.source}` : c.command);
    const names = all.map(label);
    // Before anything is drawn the page learns whether a tray host is there (subscribed first, so
    // that no change falls between); then the caption buttons read the maximised state first; no
    // window chrome sync on Linux.
    assert.deepEqual(names.slice(0, 3), ["listen twk://tray-host", "plugin:tray|host_present", "plugin:window|is_maximized"]);
    assert.ok(names.indexOf("listen twk://resize") > 0);
    assert.ok(!names.includes("sync_windows_chrome"));
    assert.ok(!names.includes("listen window-fullscreen-changed"));
    // The title bar starts its three together.
    assert.deepEqual(
      names.filter((n) => ["get_version", "load_config", "listen window-closed-to-tray"].includes(n)).slice(0, 3),
      ["get_version", "load_config", "listen window-closed-to-tray"],
    );
    // Every part asked for the settings (title bar, client, server, about) before any tab went
    // on to its logs: no part waited for another's answer.
    const firstLogs = names.findIndex((n) => n.startsWith("load_logs"));
    const before = names.slice(0, firstLogs);
    assert.equal(before.filter((n) => n === "load_config").length, 4, JSON.stringify(names));
    assert.ok(before.indexOf("listen client-log") < before.indexOf("listen server-log"));
    // Within a tab: subscribe, then the settings, then the logs once the settings arrived.
    for (const source of ["client", "server"]) {
      const listened = all[names.indexOf(`listen ${source}-log`)];
      const logs = all[names.indexOf(`load_logs ${source}`)];
      assert.ok(logs.at - listened.at >= 300, `${source}: logs ${logs.at - listened.at} ms after subscribing`);
    }
    assert.equal(names.filter((n) => n === "load_config").length, 4);
    assert.ok(!names.includes("start_client"), "no automatic start without auto_fetch");
    assert.ok(!names.includes("start_server"));
    // close_to_tray off in the loaded settings: the close button quits.
    await page.getByTestId("caption-close").click();
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|close"));
    assert.ok(!(await commandNames(page)).includes("plugin:window|hide"));
  });
});


const toasts = (page) => page.locator("[data-slot=viewport] > li[data-state=open]");

// Stops the page's clock: from here on its timers (the toasts' 5 s, the 600 ms before a hide, the
// drag's 200 ms), animation frames and time go on only as far as the test runs them with
// page.clock.runFor, however slowly the test itself runs. Needs withPage's `clock`.
async function stopClock(page) {
  // A second ahead of the page's time, which runs on meanwhile: the clock cannot be set back.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

// Lets the page finish what a click or an event set off: two turns of its task queue (a message
// channel's, which the stopped clock leaves alone), by which every promise it chained and every
// change of the document that followed are done.
const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        let turns = 0;
        channel.port1.onmessage = () => (++turns < 2 ? channel.port2.postMessage(null) : resolve());
        channel.port2.postMessage(null);
      }),
  );
const callsOf = async (page, command) => (await calls(page)).filter((c) => c.command === command);

test("language and colour menus switch at once, store their choice and save nothing", async () => {
  await withPage({ locale: "zh-CN", colorScheme: "light", shell: {} }, async (page, context) => {
    await page.getByRole("tab", { name: "客户端模式" }).waitFor();
    assert.equal(await htmlClass(page), "light");

    await page.getByTestId("language-button").click();
    await page.getByRole("menuitemcheckbox", { name: "English" }).click();
    await page.getByRole("tab", { name: "Client Mode" }).waitFor();
    assert.equal(await page.getByTestId("language-button").textContent(), "EN");
    assert.equal((await cookie(context))?.value, "en-US");
    await page.getByTestId("language-button").click();
    await page.getByRole("menuitemcheckbox", { name: "日本語" }).click();
    await page.getByRole("tab", { name: "クライアントモード" }).waitFor();
    assert.equal((await cookie(context))?.value, "ja-JP");
    assert.equal(await page.getByTestId("caption-minimize").getAttribute("aria-label"), "最小化");

    await page.getByTestId("color-button").click();
    await page.getByRole("menuitem", { name: "ダークモード" }).click();
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    assert.equal(await htmlClass(page), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("twk-color-mode")), "dark");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(25, 27, 44)");

    await page.getByTestId("color-button").click();
    await page.getByRole("menuitem", { name: "システムに従う" }).click();
    await page.waitForFunction(() => document.documentElement.classList.contains("light"));
    assert.equal(await page.evaluate(() => localStorage.getItem("twk-color-mode")), "system");
    // "system" follows the system's preference as it changes.
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.className === "dark");

    assert.deepEqual(await callsOf(page, "save_config"), [], "switching saves nothing");
  });
});

test("the stored colour and language apply before the page's scripts run", async () => {
  const context = await web.context({ locale: "en-US", colorScheme: "light" });
  try {
    await context.addCookies([{ name: "i18n_redirected", value: "ja-JP", url: web.url }]);
    await context.addInitScript(() => localStorage.setItem("twk-color-mode", "dark"));
    // Without the application's scripts only the inline script of the document runs.
    await context.route(/\/assets\/.*\.js$/, (route) => route.abort());
    const page = await context.newPage();
    await page.goto(`${web.url}/`);
    assert.equal(await htmlClass(page), "dark");
    await context.unroute(/\/assets\/.*\.js$/);
    await page.reload();
    await page.getByRole("tab", { name: "クライアントモード" }).waitFor();
    assert.equal(await htmlClass(page), "dark");
  } finally {
    await context.close();
  }
});

test("closing to the tray shows the notice once, then hides at once", async () => {
  await withPage({ locale: "en-US", shell: {}, clock: true }, async (page) => {
    await page.getByTestId("caption-buttons").waitFor();
    assert.equal(await page.getByTestId("caption-close").getAttribute("aria-label"), "Close to tray");
    await stopClock(page);
    const hides = async () => (await callsOf(page, "plugin:window|hide")).length;
    await page.getByTestId("caption-close").click();
    await toasts(page).filter({ hasText: "Minimized to system tray" }).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("twk_close_tip")), "1");
    // The window is hidden once the notice has been shown 600 ms (of the page's time).
    await page.clock.runFor(599);
    await settle(page);
    assert.equal(await hides(), 0, "hidden before the notice was shown 600 ms");
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|hide"));

    // A later click hides at once: the clock stands still meanwhile.
    await page.getByTestId("caption-close").click();
    await page.waitForFunction(() => window.__twkDouble.calls().filter((c) => c.command === "plugin:window|hide").length === 2);
    // Closed another way: the shell reports it; the notice was shown already (and, its time
    // standing still, is still the one toast).
    await emit(page, "window-closed-to-tray", null);
    await settle(page);
    assert.equal(await toasts(page).count(), 1);
    assert.deepEqual(await callsOf(page, "plugin:window|close"), []);
  });
});

test("without a tray host the close button minimises, says so, and asks again each time", async () => {
  const shell = { responses: { "plugin:tray|host_present": { value: false } } };
  await withPage({ locale: "en-US", shell, clock: true }, async (page) => {
    await page.getByTestId("caption-buttons").waitFor();
    // Stopped, so that a notice shown by mistake would still be there when the toasts are counted.
    await stopClock(page);
    const close = page.getByTestId("caption-close");
    const hover = async () => {
      await page.mouse.move(0, 200);
      await close.hover();
    };
    await hover();
    await page.waitForFunction(() => document.querySelector("[data-testid=caption-close]").getAttribute("aria-label") === "Minimize");
    await close.click();
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|minimize"));
    await settle(page);
    const names = await commandNames(page);
    assert.ok(!names.includes("plugin:window|hide"), JSON.stringify(names));
    assert.ok(!names.includes("plugin:window|close"));
    assert.equal(await toasts(page).count(), 0, "no close-to-tray notice");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("twk_close_tip")), null);

    // A tray host has appeared since: the tooltip follows when the pointer comes back, and the
    // next close goes to the tray with the notice.
    await setResponse(page, "plugin:tray|host_present", { value: true });
    await hover();
    await page.waitForFunction(() => document.querySelector("[data-testid=caption-close]").getAttribute("aria-label") === "Close to tray");
    await close.click();
    await toasts(page).filter({ hasText: "Minimized to system tray" }).waitFor();
    await page.clock.runFor(600);
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|hide"));
    assert.equal((await callsOf(page, "plugin:window|minimize")).length, 1);

    // Gone again: asked at the click itself, before any pointer movement said so.
    await setResponse(page, "plugin:tray|host_present", { value: false });
    await close.click();
    await page.waitForFunction(() => window.__twkDouble.calls().filter((c) => c.command === "plugin:window|minimize").length === 2);
    assert.equal((await callsOf(page, "plugin:window|hide")).length, 1);
  });
});

// Every text the close button's label had, from its first frame on (a mutation observer runs
// before the frame that shows the change).
function recordCloseLabels() {
  window.__closeLabels = [];
  new MutationObserver(() => {
    const label = document.querySelector("[data-testid=caption-close]")?.getAttribute("aria-label");
    if (label !== undefined && window.__closeLabels.at(-1) !== label) window.__closeLabels.push(label);
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-label"] });
}

test("the close button's label follows the tray host from its first frame", async () => {
  // The shell's answer is held back until the page has asked; in the second case a report of a new
  // host arrives while it is on its way, and the report, being newer, wins.
  for (const { reportWhileAsking, first } of [
    { reportWhileAsking: false, first: "Minimize" },
    { reportWhileAsking: true, first: "Close to tray" },
  ]) {
    const context = await web.context({ locale: "en-US" });
    try {
      await installIpcDouble(context, { responses: { "plugin:tray|host_present": { value: false, held: true } } });
      await context.addInitScript(recordCloseLabels);
      const page = await context.newPage();
      const loaded = page.goto(`${web.url}/`);
      await page.waitForFunction(() =>
        window.__twkDouble?.listeners().includes("twk://tray-host") &&
        window.__twkDouble.calls().some((c) => c.command === "plugin:tray|host_present"));
      if (reportWhileAsking) await emit(page, "twk://tray-host", true);
      await release(page);
      await loaded;
      await page.getByTestId("caption-close").waitFor();
      const labels = () => page.evaluate(() => window.__closeLabels);
      assert.deepEqual(await labels(), [first]);
      // Later reports change it without the pointer or the focus going near the button.
      await emit(page, "twk://tray-host", !reportWhileAsking);
      await page.waitForFunction((n) => window.__closeLabels.length === n, 2);
      await emit(page, "twk://tray-host", reportWhileAsking);
      await page.waitForFunction((n) => window.__closeLabels.length === n, 3);
      const other = first === "Minimize" ? "Close to tray" : "Minimize";
      assert.deepEqual(await labels(), [first, other, first]);
    } finally {
      await context.close();
    }
  }
});

test("a sixth toast pushes the oldest out", async () => {
  await withPage({ locale: "en-US", shell: {}, clock: true }, async (page) => {
    await page.getByTestId("caption-buttons").waitFor();
    // No toast's 5 s run out meanwhile, however long the test takes to show six.
    await stopClock(page);
    const notify = () =>
      page.evaluate(() => {
        sessionStorage.removeItem("twk_close_tip");
        window.__twkDouble.emit("window-closed-to-tray", null);
      });
    await notify();
    await toasts(page).first().waitFor();
    await toasts(page).first().evaluate((el) => el.setAttribute("data-first", ""));
    assert.equal(await toasts(page).first().locator("[data-slot=progress]").count(), 1, "progress bar");
    for (let n = 2; n <= 5; n++) {
      await notify();
      await page.waitForFunction((want) => document.querySelectorAll("[data-slot=viewport] > li[data-state=open]").length === want, n);
    }
    assert.equal(await page.locator("li[data-first]").count(), 1);
    await notify();
    await page.waitForFunction(() => !document.querySelector("li[data-first][data-state=open]"));
    assert.equal(await toasts(page).count(), 5);
  });
});

test("the title bar drags 200 ms after a press that is still held, toggles maximise on a double click, and follows the maximised state", async () => {
  await withPage({ locale: "en-US", shell: {}, clock: true }, async (page) => {
    await page.getByTestId("caption-buttons").waitFor();
    // The drag's delay runs on the page's clock, which stands still but where the test runs it on:
    // a press and its release are as close together as the test means, however slowly it runs.
    await stopClock(page);
    const drags = async () => (await callsOf(page, "plugin:window|start_dragging")).length;
    const title = await page.getByTestId("title-text").boundingBox();
    await page.mouse.move(title.x + 10, title.y + title.height / 2);
    await page.mouse.down();
    await page.clock.runFor(199);
    await settle(page);
    assert.equal(await drags(), 0, "a drag before the press was held 200 ms");
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|start_dragging"));
    await page.mouse.up();
    // A click, released before the delay, starts no drag (checked with the double clicks below).
    await page.getByTestId("title-text").click();

    await page.getByTestId("language-button").click();
    await page.keyboard.press("Escape");
    await page.getByTestId("title-text").dblclick();
    await page.getByTestId("star-button").dblclick();
    // Whatever a press left pending has had its time.
    await page.clock.runFor(400);
    await settle(page);
    assert.equal((await callsOf(page, "plugin:window|toggle_maximize")).length, 2);
    assert.equal(await drags(), 1, "no further drag");
    assert.equal((await callsOf(page, "plugin:shell|open")).length, 2, "the Star button opens the project");
    assert.equal((await callsOf(page, "plugin:shell|open"))[0].args.path, "https://github.com/Quennell/tarnwick");

    const maximize = page.getByTestId("caption-maximize");
    assert.equal(await maximize.getAttribute("aria-label"), "Maximize");
    await setResponse(page, "plugin:window|is_maximized", { value: true });
    await emit(page, "twk://resize", { width: 1920, height: 1080 });
    await page.waitForFunction(() => document.querySelector("[data-testid=caption-maximize]").getAttribute("aria-label") === "Restore");
    await page.getByTestId("caption-minimize").click();
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|minimize"));
  });
});

test("on Windows the page first sends its surface colour, and again on every switch", async () => {
  const userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0";
  await withPage({ locale: "en-US", colorScheme: "light", userAgent, shell: {} }, async (page) => {
    await page.getByTestId("caption-buttons").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.os), "windows");
    const first = (await calls(page))[0];
    assert.deepEqual([first.command, first.args], ["sync_windows_chrome", { dark: false, bg: "#fff" }]);

    await page.getByTestId("color-button").click();
    await page.getByRole("menuitem", { name: "Dark" }).click();
    await page.waitForFunction(() => window.__twkDouble.calls().filter((c) => c.command === "sync_windows_chrome").length === 2);
    assert.deepEqual((await callsOf(page, "sync_windows_chrome"))[1].args, { dark: true, bg: "#1f2437" });
  });
});
