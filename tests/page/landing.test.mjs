// Landing page of the server role, served by the real executable and driven in headless Chromium.
//
// Run: TWK_BINARY=/path/to/tarnwick node landing.test.mjs
// (TWK_SOURCE_DIR defaults to the repository that holds this file.)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WAIT_LIMIT_MS } from "./webui_support.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.TWK_SOURCE_DIR || path.resolve(HERE, "..", "..");
const BINARY = process.env.TWK_BINARY || path.join(SOURCE_DIR, "build", "tarnwick");
const CHROMIUM = process.env.TWK_CHROMIUM || "/usr/bin/chromium";
const STARTUP_LIMIT_MS = 240_000;

const LIST_URL = "https://hosts.tarnwick.dev/hosts.txt";
const ONE_LINER = `sed -i "/# tarnwick begin/Q" /etc/hosts && curl -sL ${LIST_URL} >> /etc/hosts`;
const SHOT_URL = /^https:\/\/raw\.githubusercontent\.com\/Quennell\/tarnwick\/main\/assets\/public\/docs\/(client|client-start|client-select|server)\.png$/;
const TIME_FORMAT = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;

let workDir;
let server;
let serverOutput = "";
let baseUrl;
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function fetchText(url) {
  return new Promise((resolve, reject) => {
    // No keep-alive: the service closes every connection after its reply.
    const req = http.get(url, { agent: false }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
      );
    });
    req.setTimeout(60_000, () => req.destroy(new Error("timed out")));
    req.on("error", reject);
  });
}

async function waitForServer(url) {
  const deadline = Date.now() + STARTUP_LIMIT_MS;
  while (Date.now() < deadline) {
    if (server.exitCode !== null || server.signalCode !== null) {
      throw new Error(`server exited early (${server.exitCode ?? server.signalCode}):\n${serverOutput}`);
    }
    try {
      const reply = await fetchText(url);
      if (reply.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`server did not answer within ${STARTUP_LIMIT_MS} ms:\n${serverOutput}`);
}

function stopServer() {
  if (server && server.exitCode === null && server.signalCode === null) server.kill("SIGKILL");
}

before(async () => {
  assert.ok(fs.existsSync(BINARY), `executable not found: ${BINARY} (set TWK_BINARY)`);
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "twk-page-"));
  const binDir = path.join(workDir, "bin");
  const home = path.join(workDir, "home");
  fs.mkdirSync(binDir);
  fs.mkdirSync(home);
  const exe = path.join(binDir, "tarnwick");
  fs.copyFileSync(BINARY, exe);
  fs.chmodSync(exe, 0o755);

  // Name lookups of the server's refresh must not leave the machine: in a private mount namespace
  // the resolver is pointed at the loopback, where nothing answers, so every lookup fails at once.
  const resolv = path.join(workDir, "resolv.conf");
  fs.writeFileSync(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const port = await freePort();
  baseUrl = `http://127.0.0.1:${port}`;
  const setup = 'mount --bind "$TWK_RESOLV" /etc/resolv.conf && exec "$@"';
  const argv = ["-m", "--propagation", "private", "sh", "-c", setup, "sh", exe];
  server = spawn("unshare", [...argv, "-m", "server", "-p", String(port)], {
    cwd: workDir,
    env: { ...process.env, HOME: home, TWK_RESOLV: resolv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  server.stdout.on("data", (d) => (serverOutput += d));
  server.stderr.on("data", (d) => (serverOutput += d));
  process.on("exit", stopServer);

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-quic",
      "--disable-sync",
    ],
  });
  await waitForServer(`${baseUrl}/`);
});

after(async () => {
  if (browser) await browser.close();
  stopServer();
  if (server && server.exitCode === null && server.signalCode === null) {
    await new Promise((r) => server.once("exit", r));
  }
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// A browser context whose traffic never leaves the loopback: every other request is aborted and
// recorded. `languages` replaces navigator.languages / language / userLanguage; `storage` seeds
// local storage before the page's scripts run (null = leave it alone, "broken" = every access throws).
async function openPage({
  viewport = { width: 1280, height: 800 },
  colorScheme = "dark",
  languages = { languages: ["en-US", "en"], language: "en-US" },
  storage = null,
  initScript = null,
  permissions = [],
  clock = false,
} = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: "reduce" });
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  if (permissions.length) await context.grantPermissions(permissions, { origin: baseUrl });
  const blocked = [];
  await context.route("**/*", (route) => {
    const { hostname } = new URL(route.request().url());
    if (hostname === "127.0.0.1" || hostname === "localhost" || hostname === "[::1]") {
      return route.continue();
    }
    blocked.push(route.request().url());
    return route.abort();
  });
  await context.addInitScript(
    ({ languages, storage }) => {
      const define = (name, value) =>
        Object.defineProperty(Navigator.prototype, name, { get: () => value, configurable: true });
      define("languages", Object.freeze(languages.languages.slice()));
      define("language", languages.language);
      if ("userLanguage" in languages) define("userLanguage", languages.userLanguage);
      if (storage === "broken") {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new DOMException("storage disabled", "SecurityError");
          },
          configurable: true,
        });
      } else if (storage) {
        for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
      }
    },
    { languages, storage },
  );
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  const start = new Date("2026-01-01T00:00:00Z");
  if (clock) await page.clock.install({ time: start });
  await page.goto(`${baseUrl}/`);
  // Fake time runs on by itself until paused; from here on only runFor() moves it.
  if (clock) await page.clock.pauseAt(new Date(start.getTime() + 3_600_000));
  return { context, page, blocked, errors };
}

const stored = (page, key) => page.evaluate((k) => window.localStorage.getItem(k), key);
const attr = (page, selector, name) => page.locator(selector).getAttribute(name);
const themeColor = (page) => attr(page, 'meta[name="theme-color"]', "content");
const bodyBackground = (page) =>
  page.evaluate(() => getComputedStyle(document.body).backgroundColor);

test("the template file is stored byte-exact: UTF-8 without BOM, CR LF, one of each placeholder", () => {
  const bytes = fs.readFileSync(path.join(SOURCE_DIR, "assets", "landing_page.html"));
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], "no byte-order mark");
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  assert.ok(text.endsWith("\r\n"), "the last line is ended");
  assert.equal(text.match(/(?<!\r)\n/g), null, "every line ends with CR LF");
  assert.equal(text.match(/\r(?!\n)/g), null, "no lone CR");
  assert.equal(text.split("{{TWK_UPDATE_TIME}}").length - 1, 1);
  assert.equal(text.split("{{TWK_VERSION}}").length - 1, 1);
  assert.equal(text.split("{{").length - 1, 2, "no other placeholder-like text");
});

test("served page: filled placeholders survive every language, links and outside requests", async () => {
  const raw = await fetchText(`${baseUrl}/`);
  assert.equal(raw.status, 200);
  assert.equal(raw.headers["content-type"], "text/html; charset=utf-8");
  assert.ok(!raw.body.toString("utf8").includes("{{"), "no placeholder left in the served page");

  const { context, page, blocked, errors } = await openPage();
  const time = await page.locator(".badge-time .ts").textContent();
  const version = await page.locator(".footer .ver").textContent();
  assert.match(time, TIME_FORMAT);
  assert.match(version, /^V\d+\.\d+\.\d+$/);
  assert.equal(await page.title(), "Tarnwick");

  const expectLabel = { "zh-CN": "最近更新：", "zh-TW": "最近更新：", en: "Last update: ", ja: "最終更新：", ko: "최근 업데이트: " };
  for (const lang of ["ja", "zh-CN", "ko", "zh-TW", "en"]) {
    await page.selectOption("#langSelect", lang);
    assert.equal(await attr(page, "html", "lang"), lang);
    assert.equal(await stored(page, "twk_site_lang"), lang);
    assert.equal(await page.locator('.badge-time [data-i18n="lastUpdate"]').textContent(), expectLabel[lang]);
    assert.equal(await page.locator(".badge-time .ts").textContent(), time);
    assert.equal(await page.locator(".footer .ver").textContent(), version);
    assert.match(await page.locator(".footer").innerText(), /Powered by Tarnwick V\d/);
    assert.ok(!(await page.content()).includes("{{"));
    // Links written by the message table open outside pages the same safe way as the static ones.
    const unsafe = await page.$$eval('a[href^="http"]', (links) =>
      links
        .filter((a) => a.target !== "_blank" || a.rel !== "noopener noreferrer")
        .map((a) => a.href),
    );
    assert.deepEqual(unsafe, [], `links without target/rel in ${lang}`);
  }
  assert.notEqual(
    await attr(page, 'meta[name="description"]', "content"),
    "",
    "description meta element filled",
  );

  // The only outside requests are the four screenshots, loaded once the usage tab is in view.
  await page.locator("#panel-client .shots").scrollIntoViewIfNeeded();
  await page.waitForFunction(
    () => [...document.querySelectorAll(".shot img")].every((img) => img.complete),
  );
  assert.ok(blocked.length >= 4, `screenshots requested: ${blocked.join(", ")}`);
  for (const url of blocked) assert.match(url, SHOT_URL);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the stored theme is in place before the first paint", async () => {
  // Snapshots taken by a script that runs before the page's own: when the parser inserts <body>
  // and in the first animation frame, which precedes the first paint.
  const probe = () => {
    const snap = () => ({
      theme: document.documentElement && document.documentElement.getAttribute("data-theme"),
      bg: document.documentElement
        ? getComputedStyle(document.documentElement).getPropertyValue("--bg").trim()
        : "",
    });
    window.__twkFrames = [];
    requestAnimationFrame(() => window.__twkFrames.push(snap()));
    const observer = new MutationObserver(() => {
      if (document.body) {
        window.__twkAtBody = snap();
        observer.disconnect();
      }
    });
    observer.observe(document, { childList: true, subtree: true });
    document.addEventListener("DOMContentLoaded", () => (window.__twkAtReady = snap()));
  };
  const cases = [
    { mode: "light", system: "dark", bg: "#f4f7f4", meta: "#f4f7f4" },
    { mode: "dark", system: "light", bg: "#0b0f0c", meta: "#0b0f0c" },
    { mode: "auto", system: "light", bg: "#f4f7f4", meta: "#f4f7f4" },
  ];
  for (const c of cases) {
    const { context, page } = await openPage({
      colorScheme: c.system,
      storage: { twk_site_theme: c.mode },
      initScript: probe,
    });
    // The first frame comes when it comes; its snapshot is read once it has.
    await page.waitForFunction(() => window.__twkFrames.length > 0);
    const seen = await page.evaluate(() => ({
      body: window.__twkAtBody,
      frame: window.__twkFrames[0],
      ready: window.__twkAtReady,
    }));
    const expected = { theme: c.mode, bg: c.bg };
    assert.deepEqual(seen.body, expected, `${c.mode}: when <body> starts`);
    assert.deepEqual(seen.frame, expected, `${c.mode}: first frame`);
    assert.deepEqual(seen.ready, expected, `${c.mode}: DOMContentLoaded`);
    assert.equal(await themeColor(page), c.meta);
    await context.close();
  }
});

test("theme switch: buttons and menu apply, store and mark the mode; auto follows the system", async () => {
  const { context, page, errors } = await openPage({ colorScheme: "dark" });
  const pressed = () =>
    page.$$eval(".theme-btn", (buttons) =>
      buttons.map((b) => `${b.dataset.themeValue}:${b.getAttribute("aria-pressed")}`),
    );
  assert.equal(await attr(page, "html", "data-theme"), "auto");
  assert.equal(await stored(page, "twk_site_theme"), "auto");
  assert.deepEqual(await pressed(), ["light:false", "dark:false", "auto:true"]);
  assert.equal(await themeColor(page), "#0b0f0c");

  await page.click('.theme-btn[data-theme-value="light"]');
  assert.equal(await attr(page, "html", "data-theme"), "light");
  assert.equal(await stored(page, "twk_site_theme"), "light");
  assert.deepEqual(await pressed(), ["light:true", "dark:false", "auto:false"]);
  assert.equal(await themeColor(page), "#f4f7f4");
  assert.equal(await bodyBackground(page), "rgb(244, 247, 244)");
  assert.equal(await page.inputValue("#themeSelect"), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await themeColor(page), "#f4f7f4", "an explicit mode ignores the system");

  await page.click('.theme-btn[data-theme-value="dark"]');
  assert.deepEqual(await pressed(), ["light:false", "dark:true", "auto:false"]);
  assert.equal(await themeColor(page), "#0b0f0c");
  assert.equal(await bodyBackground(page), "rgb(11, 15, 12)");

  await page.click('.theme-btn[data-theme-value="auto"]');
  assert.equal(await stored(page, "twk_site_theme"), "auto");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(
    () => document.querySelector('meta[name="theme-color"]').content === "#f4f7f4",
  );
  assert.equal(await bodyBackground(page), "rgb(244, 247, 244)");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(
    () => document.querySelector('meta[name="theme-color"]').content === "#0b0f0c",
  );
  assert.equal(await bodyBackground(page), "rgb(11, 15, 12)");

  // On narrow screens the menu replaces the buttons.
  await page.setViewportSize({ width: 900, height: 800 });
  assert.ok(await page.locator(".theme-switch").isHidden());
  assert.ok(await page.locator("#themeSelect").isVisible());
  await page.selectOption("#themeSelect", "light");
  assert.equal(await attr(page, "html", "data-theme"), "light");
  assert.equal(await stored(page, "twk_site_theme"), "light");
  assert.deepEqual(await pressed(), ["light:true", "dark:false", "auto:false"]);
  assert.deepEqual(errors, []);
  await context.close();

  // A stored value that is none of the three is replaced by "auto".
  const odd = await openPage({ colorScheme: "light", storage: { twk_site_theme: "neon" } });
  assert.equal(await attr(odd.page, "html", "data-theme"), "auto");
  assert.equal(await stored(odd.page, "twk_site_theme"), "auto");
  assert.equal(await themeColor(odd.page), "#f4f7f4");
  await odd.context.close();
});

test("language: detection from the browser, stored choice, failing storage", async () => {
  const cases = [
    { languages: ["zh-HK"], want: "zh-TW" },
    { languages: ["zh_TW"], want: "zh-TW" },
    { languages: ["zh-Hant"], want: "zh-TW" },
    { languages: ["zh-Hant-SG", "en"], want: "zh-TW" },
    { languages: ["zh-MO"], want: "zh-TW" },
    { languages: ["zh-SG"], want: "zh-CN" },
    { languages: ["zh"], want: "zh-CN" },
    { languages: ["de-DE", "ja-JP"], want: "ja" },
    { languages: ["fr"], want: "en" },
    { languages: ["KO-kr"], want: "ko" },
    { languages: [], language: "", userLanguage: "ko_KR", want: "ko", why: "legacy user language" },
    { languages: ["ja"], storage: { twk_site_lang: "fr" }, want: "ja", why: "invalid stored code" },
    { languages: ["ja"], storage: { twk_site_lang: "zh-TW" }, want: "zh-TW", why: "stored choice" },
    { languages: ["de", "ko"], storage: "broken", want: "ko", why: "storage throws" },
  ];
  const navText = { "zh-CN": "$ 获取", "zh-TW": "$ 取得", en: "$ get", ja: "$ 取得", ko: "$ 받기" };
  for (const c of cases) {
    const label = `${JSON.stringify(c.languages)} ${c.why ?? ""}`;
    const languages = { languages: c.languages, language: c.language ?? c.languages[0] ?? "" };
    if ("userLanguage" in c) languages.userLanguage = c.userLanguage;
    const { context, page, errors } = await openPage({ languages, storage: c.storage ?? null });
    assert.equal(await attr(page, "html", "lang"), c.want, label);
    assert.equal(await page.inputValue("#langSelect"), c.want, label);
    assert.equal(await page.locator('a[href="#get"]').textContent(), navText[c.want], label);
    if (c.storage === "broken") {
      // The page still works without storage: the theme is "auto" and stays switchable.
      assert.equal(await attr(page, "html", "data-theme"), "auto", label);
      await page.click('.theme-btn[data-theme-value="light"]');
      assert.equal(await attr(page, "html", "data-theme"), "light", label);
      await page.selectOption("#langSelect", "en");
      assert.equal(await attr(page, "html", "lang"), "en", label);
    } else {
      assert.equal(await stored(page, "twk_site_lang"), c.want, `${label}: stored`);
    }
    assert.deepEqual(errors, [], label);
    await context.close();
  }
});

// The asynchronous clipboard's writes, each held back while `hold` is set until the test lets it
// go on with release(): the page's copy then completes when the test chooses.
function holdClipboard() {
  const write = Clipboard.prototype.writeText;
  const held = [];
  window.__twkClipboard = {
    hold: false,
    held: () => held.length,
    release: () => held.shift()(),
  };
  Clipboard.prototype.writeText = function (text) {
    if (!window.__twkClipboard.hold) return write.call(this, text);
    return new Promise((resolve, reject) => held.push(() => write.call(this, text).then(resolve, reject)));
  };
}

test("copy buttons: exact texts, feedback for 1,400 ms, fallback copy", async () => {
  const { context, page, errors } = await openPage({
    permissions: ["clipboard-read", "clipboard-write"],
    clock: true,
    initScript: holdClipboard,
  });
  const expected = [
    { tab: null, text: LIST_URL, label: "Copy link" },
    { tab: null, text: "https://hosts.tarnwick.dev/hosts.json", label: "Copy link" },
    { tab: null, text: ONE_LINER, label: "Copy" },
    { tab: "#tab-cli", text: "sudo ./tarnwick -m client", label: "Copy" },
    { tab: "#tab-cli", text: "./tarnwick -m server", label: "Copy" },
    { tab: "#tab-manual", text: "ipconfig /flushdns", label: "Copy Windows" },
  ];
  const buttons = page.locator("[data-copy]");
  assert.equal(await buttons.count(), expected.length);
  for (let i = 0; i < expected.length; i++) {
    const { tab, text, label } = expected[i];
    if (tab) await page.click(tab);
    const button = buttons.nth(i);
    await page.evaluate(() => navigator.clipboard.writeText("-"));
    await button.click();
    await assertText(button, "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
    assert.match(await button.getAttribute("class"), /\bcopied\b/);
    await page.clock.runFor(1399);
    await assertText(button, "Copied");
    await page.clock.runFor(1);
    await assertText(button, label);
    assert.doesNotMatch(await button.getAttribute("class"), /\bcopied\b/);
  }

  // Tabs: one selected tab, one visible panel.
  const tabState = () =>
    page.$$eval('[role="tab"]', (tabs) =>
      tabs.map((t) => `${t.getAttribute("aria-selected")}/${!document.getElementById(t.getAttribute("aria-controls")).hidden}`),
    );
  assert.deepEqual(await tabState(), ["false/false", "false/false", "true/true"]);
  await page.click("#tab-client");
  assert.deepEqual(await tabState(), ["true/true", "false/false", "false/false"]);

  // The clipboard completes its writes in real time while the page's clock stands still: each copy
  // below is held back until the test lets it finish, and every check waits for the copy it is
  // about. The feedback starts when the copy is done, not at the click.
  const first = buttons.first();
  const label = () => first.locator("[data-i18n]").textContent();
  const held = (n) => page.waitForFunction((count) => window.__twkClipboard.held() === count, n);
  await page.evaluate(() => (window.__twkClipboard.hold = true));
  await first.click();
  await held(1);
  await page.clock.runFor(500);
  assert.equal(await label(), "Copy link", "no feedback before the copy is done");
  assert.doesNotMatch(await first.getAttribute("class"), /\bcopied\b/);
  await page.evaluate(() => window.__twkClipboard.release());
  await assertText(first, "Copied");

  // Clicked again within the feedback time, with a language switch in between: the label comes
  // back 1,400 ms after the last copy is done, in the current language.
  await page.clock.runFor(1000);
  await page.selectOption("#langSelect", "ko");
  await first.click();
  await held(1);
  await page.clock.runFor(200);
  assert.equal(await label(), "링크 복사", "the switch wrote the label anew; the second copy is not done");
  await page.evaluate(() => window.__twkClipboard.release());
  await assertText(first, "복사됨");
  await page.clock.runFor(1399);
  await assertText(first, "복사됨");
  await page.clock.runFor(1);
  await assertText(first, "링크 복사");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LIST_URL);
  assert.deepEqual(errors, []);
  await context.close();

  // Without an asynchronous clipboard, or when it refuses, an off-screen text area is copied.
  const recorder = () => {
    window.__twkCopies = [];
    const original = Document.prototype.execCommand;
    Document.prototype.execCommand = function (command, ...rest) {
      const area = document.querySelector("textarea");
      if (command === "copy" && area) {
        window.__twkCopies.push({
          text: area.value,
          selected: area.selectionStart === 0 && area.selectionEnd === area.value.length,
          readOnly: area.readOnly,
          position: area.style.position,
          left: area.style.left,
        });
      }
      return original.call(this, command, ...rest);
    };
  };
  const noClipboard = () =>
    Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
  const refusingClipboard = () =>
    Object.defineProperty(Navigator.prototype, "clipboard", {
      get: () => ({ writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) }),
      configurable: true,
    });
  for (const variant of [noClipboard, refusingClipboard]) {
    const fb = await openPage({
      initScript: `(${recorder})(); (${variant})();`,
    });
    const button = fb.page.locator(".code-copy").first();
    await button.click();
    await assertText(button, "Copied");
    const copies = await fb.page.evaluate(() => window.__twkCopies);
    assert.deepEqual(copies, [
      { text: ONE_LINER, selected: true, readOnly: true, position: "fixed", left: "-9999px" },
    ], variant.name);
    assert.equal(await fb.page.locator("textarea").count(), 0, "text area removed");
    assert.deepEqual(fb.errors, [], variant.name);
    await fb.context.close();
  }
});

test("narrow screens: flag-only language menu at 900 px, theme menu and section menu", async () => {
  const { context, page, errors } = await openPage({ viewport: { width: 901, height: 800 } });
  const options = () => page.$$eval("#langSelect option", (o) => o.map((x) => x.textContent));
  const width = () => page.$eval("#langSelect", (s) => s.getBoundingClientRect().width);
  const names = ["🇨🇳 简体中文", "🇭🇰 繁體中文", "🇺🇸 English", "🇯🇵 日本語", "🇰🇷 한국어"];
  const flags = ["🇨🇳", "🇭🇰", "🇺🇸", "🇯🇵", "🇰🇷"];
  assert.deepEqual(await options(), names);
  assert.ok(await page.locator(".theme-switch").isVisible());
  assert.ok(await page.locator("#menuBtn").isHidden());

  await page.setViewportSize({ width: 900, height: 800 });
  await page.waitForFunction(() => document.getElementById("langSelect").options[0].textContent === "🇨🇳");
  assert.deepEqual(await options(), flags);
  assert.equal(await width(), 44, "2.75 rem wide");
  await page.selectOption("#langSelect", "ja");
  assert.deepEqual(await options(), flags, "stays compact after a language change");

  // Section links live behind the menu button.
  const menu = page.locator("#menuBtn");
  assert.ok(await page.locator("#navLinks").isHidden());
  assert.equal(await menu.getAttribute("aria-label"), "メニューを開く");
  await menu.click();
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  assert.equal(await menu.getAttribute("aria-label"), "メニューを閉じる");
  assert.ok(await page.locator('#navLinks a[href="#usage"]').isVisible());
  await page.selectOption("#langSelect", "en");
  assert.equal(await menu.getAttribute("aria-label"), "Close menu", "label follows the open state");
  await page.click('#navLinks a[href="#usage"]');
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  assert.equal(await menu.getAttribute("aria-label"), "Open menu");
  assert.ok(await page.locator("#navLinks").isHidden());

  await page.setViewportSize({ width: 901, height: 800 });
  await page.waitForFunction(() => document.getElementById("langSelect").options[0].textContent !== "🇨🇳");
  assert.deepEqual(await options(), names);

  // Nothing overflows sideways on a phone, whichever tab is open.
  await page.setViewportSize({ width: 360, height: 740 });
  for (const tab of ["#tab-client", "#tab-cli", "#tab-manual"]) {
    await page.click(tab);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${tab}: ${overflow} px wider than the screen`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

async function assertText(locator, text) {
  // Waits for the promise-based clipboard path (which completes in real time, however busy the
  // machine); fails with both values otherwise.
  try {
    await locator.locator("[data-i18n]").filter({ hasText: text }).first().waitFor({ timeout: WAIT_LIMIT_MS });
  } catch {
    // fall through to the precise comparison below
  }
  assert.equal((await locator.locator("[data-i18n]").textContent()).trim(), text);
}
