// Shared set-up of the web UI tests: the built page (TWK_WEB_DIST) served from a loopback static
// server, headless Chromium, and browser contexts whose requests never leave that server.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.TWK_SOURCE_DIR || path.resolve(HERE, "..", "..");
export const WEB_DIST = path.resolve(process.env.TWK_WEB_DIST || path.join(SOURCE_DIR, "build", "web-dist"));
const CHROMIUM = process.env.TWK_CHROMIUM || "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
};

// Serves dir on 127.0.0.1; unknown paths get index.html, as the shell's asset table does.
export async function startStaticServer(dir = WEB_DIST) {
  if (!fs.existsSync(path.join(dir, "index.html"))) {
    throw new Error(`no built web UI in ${dir} (build the web_dist target first)`);
  }
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file = path.normalize(path.join(dir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dir, "index.html");
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  return chromium.launch({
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
}

// How long a page test waits for anything before it fails: long enough for a machine whose cores are
// all busy with other work, where a page that loads in a second on a quiet one may take a minute.
// A wait ends as soon as what it waits for happens, so this only delays a failure.
export const WAIT_LIMIT_MS = 180_000;

// A context that reaches only baseUrl: every other request is aborted and recorded in `foreign`.
// Its pages wait up to WAIT_LIMIT_MS for anything (navigation, locators, waitForFunction).
// locale sets navigator.languages' first entry; colorScheme the system colour preference.
// userAgent replaces the browser's (the page tells the system from it).
export async function newContext(browser, baseUrl, { locale = "zh-CN", colorScheme = "light", viewport, userAgent } = {}) {
  const context = await browser.newContext({
    locale,
    colorScheme,
    viewport: viewport ?? { width: 860, height: 640 },
    ...(userAgent ? { userAgent } : {}),
  });
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  const foreign = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(baseUrl) || url.startsWith("data:")) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  context.foreign = foreign;
  return context;
}

// Opens the page and waits until the title bar is drawn; console messages are collected.
export async function openPage(context, baseUrl) {
  const page = await context.newPage();
  page.consoleMessages = [];
  page.pageErrors = [];
  page.on("console", (msg) => page.consoleMessages.push({ type: msg.type(), text: msg.text() }));
  page.on("pageerror", (err) => page.pageErrors.push(String(err)));
  await page.goto(`${baseUrl}/`);
  await page.getByTestId("title-bar").waitFor();
  return page;
}

// Lets the page settle after a scroll or a new row: waits `ms`, then for two more animation frames,
// so the scroll events, the rows drawn for them and the place kept in the list are all done
// however slowly the page draws.
export async function drawn(page, ms = 100) {
  await page.waitForTimeout(ms);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

export function shotDir() {
  const dir = process.env.TWK_SHOT_DIR;
  if (!dir) return undefined;
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export const tempDir = (prefix) => fs.mkdtempSync(path.join(os.tmpdir(), prefix));

// One static server and one Chromium for a whole test file: started before its tests, closed
// after them. `url` is the page's address, `context(options)` a new context as newContext gives.
export function sharedBrowser() {
  let site;
  let browser;
  before(async () => {
    site = await startStaticServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await site?.close();
  });
  return {
    get url() {
      return site.url;
    },
    context: (options) => newContext(browser, site.url, options),
  };
}
