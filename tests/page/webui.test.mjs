// The web UI's frame on the built page in headless Chromium: as a mock-up in an ordinary browser,
// and with a test double of the shell's IPC object.
//
// Run: TWK_WEB_DIST=/path/to/web-dist node webui.test.mjs   (default: build/web-dist)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStaticServer, launchBrowser, newContext, openPage } from "./webui_support.mjs";
import { installIpcDouble, calls, commandNames, DEFAULT_CONFIG } from "./ipc_double.mjs";

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

async function withPage(options, body) {
  const context = await newContext(browser, server.url, options);
  try {
    if (options.shell) await installIpcDouble(context, options.shell);
    const page = await openPage(context, server.url);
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

test("inside the shell the frame starts in order and reads the shell's answers", async () => {
  const shell = { responses: { load_config: { value: { ...DEFAULT_CONFIG, close_to_tray: false } } } };
  await withPage({ locale: "ja-JP", shell }, async (page) => {
    await page.waitForFunction(() => document.querySelector("[data-testid=title-text]")?.textContent?.endsWith("V4.1.0"));
    assert.equal(await titleText(page), "Tarnwick - V4.1.0");
    await page.getByTestId("caption-buttons").waitFor();
    const names = await commandNames(page);
    // The caption buttons read the maximised state first; no window chrome sync on Linux.
    assert.equal(names[0], "plugin:window|is_maximized");
    assert.ok(!names.includes("sync_windows_chrome"));
    for (const expected of ["get_version", "load_config", "listen"]) assert.ok(names.includes(expected));
    const listened = (await calls(page)).filter((c) => c.command === "listen").map((c) => c.args.event);
    assert.ok(listened.includes("window-closed-to-tray"));
    assert.ok(listened.includes("twk://resize"));
    assert.ok(!listened.includes("window-fullscreen-changed"));
    // close_to_tray off in the loaded settings: the close button quits.
    await page.getByTestId("caption-close").click();
    await page.waitForFunction(() => window.__twkDouble.calls().some((c) => c.command === "plugin:window|close"));
    assert.ok(!(await commandNames(page)).includes("plugin:window|hide"));
  });
});

