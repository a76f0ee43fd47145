// The web UI's client, server and about tabs in headless Chromium, against a test double of the
// shell's IPC object: form checks and their toasts, Start/Stop with the rows they add, what is
// saved and appended to the log files, the server tab's states on the HTTP service's events, auto
// start, the update check.
//
// Run: TWK_WEB_DIST=build/web-dist node webui_tabs.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { DEFAULT_CONFIG, calls, emit, installIpcDouble, release, setResponse } from "./ipc_double.mjs";
import { openPage, sharedBrowser } from "./webui_support.mjs";

const web = sharedBrowser();

// Every toast the page shows, in order, with its title and colour, noted in the page as it
// appears: a toast closes after 5 s, which a slow test could let pass before it looks.
function recordToasts() {
  window.__toasts = [];
  const seen = new WeakSet();
  new MutationObserver(() => {
    for (const li of document.querySelectorAll("ol[data-slot=viewport] > li")) {
      const title = li.querySelector("[data-slot=title]")?.textContent;
      if (seen.has(li) || !title) continue;
      seen.add(li);
      window.__toasts.push({ title, color: /ring-(info|success|warning|error)\b/.exec(li.className)?.[1] ?? "", taken: false });
    }
  }).observe(document, { subtree: true, childList: true });
}

async function newTabsContext(locale) {
  const context = await web.context({ locale });
  await context.addInitScript(recordToasts);
  return context;
}

// A page in English (the catalogue's texts are checked by the unit tests) with the double installed.
async function openTabs({ responses = {}, locale = "en-US" } = {}) {
  const context = await newTabsContext(locale);
  await installIpcDouble(context, { responses });
  const page = await openPage(context, web.url);
  return { context, page };
}

const byId = (page, id) => page.getByTestId(id);

async function showTab(page, name) {
  await page.getByRole("tab", { name }).click();
}

// Waits for a toast with this title that no earlier wait has taken (toasts of the same text
// repeat); returns its text and colour, and marks it taken. Toasts that have closed count too.
async function waitForToast(page, title) {
  const handle = await page.waitForFunction((text) => {
    const toast = window.__toasts.find((t) => !t.taken && t.title === text);
    if (toast) toast.taken = true;
    return toast && { title: toast.title, color: toast.color };
  }, title);
  return handle.jsonValue();
}
const untakenToasts = (page) => page.evaluate(() => window.__toasts.filter((t) => !t.taken).map((t) => t.title));

// The rows of a log view, newest first, with the class that colours them.
async function rows(page, logId) {
  return byId(page, logId)
    .locator(".log-row")
    .evaluateAll((els) =>
      els.map((el) => ({
        text: el.textContent.trim(),
        level: /log-(info|success|error)/.exec(el.className)[1],
      })),
    );
}

const invoked = async (page, command) => (await calls(page)).filter((c) => c.command === command);
const appended = async (page, source) =>
  (await invoked(page, "append_log"))
    .filter((c) => c.args.source === source)
    .map((c) => JSON.parse(c.args.entry));

async function waitForCall(page, command, count = 1) {
  await page.waitForFunction(
    ([c, n]) => window.__twkDouble.calls().filter((x) => x.command === c).length >= n,
    [command, count],
  );
}

// Everything loaded: both tabs have read their log files (answered at once), and the page has
// drawn a frame since.
async function settled(page) {
  await waitForCall(page, "load_logs", 2);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

test("client tab: Start checks the interval and the address before sending anything", async () => {
  // A stored source that names no built-in list: nothing chosen, and Start has no address.
  const config = { ...DEFAULT_CONFIG, client: { ...DEFAULT_CONFIG.client, select_origin: "Elsewhere" } };
  const { context, page } = await openTabs({ responses: { load_config: { value: config } } });
  await settled(page);
  assert.equal(await byId(page, "client-source").getAttribute("data-placeholder"), "");
  assert.equal((await byId(page, "client-source").textContent()).trim(), "Hosts origin");
  await byId(page, "client-start").click();
  assert.equal((await waitForToast(page, "Remote hosts URL")).color, "warning");
  const interval = byId(page, "client-interval");
  for (const value of ["0", "-5", "1.5", ""]) {
    await interval.fill(value);
    await byId(page, "client-start").click();
    const toast = await waitForToast(page, "Fetch interval must be an integer");
    assert.equal(toast.color, "warning", value);
  }
  await interval.fill("1");
  await page.getByRole("radio", { name: "Custom hosts source" }).click();
  await byId(page, "client-url").fill("");
  await byId(page, "client-start").click();
  assert.equal((await waitForToast(page, "Remote hosts URL")).color, "warning");
  assert.deepEqual(await invoked(page, "start_client"), []);
  assert.deepEqual(await rows(page, "client-log"), []);
  assert.deepEqual(await invoked(page, "save_config"), []);
  await context.close();
});

test("client tab: Start, the rows it adds and saves, Stop, a failed Start", async () => {
  // The shell's answer to Start is held back until the pending state has been looked at.
  const { context, page } = await openTabs({ responses: { start_client: { value: null, held: true } } });
  await settled(page);
  await byId(page, "client-interval").fill("15");
  await byId(page, "client-source").click();
  await page.getByRole("option", { name: "Github520" }).click();
  await byId(page, "client-start").click();
  // Pending: spinning and disabled.
  await waitForCall(page, "start_client");
  assert.equal(await byId(page, "client-start").isDisabled(), true);
  await emit(page, "client-log", { key: "client.fetchSuccess", params: null, level: "success" });
  await release(page);
  await byId(page, "client-stop").waitFor();

  assert.deepEqual(
    (await invoked(page, "start_client")).map((c) => c.args),
    [{ url: "https://raw.hellogithub.com/hosts", interval: 15 }],
  );
  const shown = await rows(page, "client-log");
  assert.deepEqual(
    shown.map((r) => r.level),
    ["info", "success"],
  );
  assert.match(shown[0].text, /^\[.+\] Remote hosts URL: https:\/\/raw\.hellogithub\.com\/hosts$/);
  assert.match(shown[1].text, /^\[.+\] Successfully updated Tarnwick!$/);
  // Each row went to client.log as compact JSON {time, message, level}.
  const entries = (await invoked(page, "append_log")).map((c) => c.args.entry);
  assert.equal(entries.length, 2);
  for (const entry of entries)
    assert.match(entry, /^\{"time":"[^"]+","message":"[^"]+","level":"(success|info)"\}$/);
  assert.deepEqual(
    (await appended(page, "client")).map((e) => `[${e.time}] ${e.message}`).reverse(),
    shown.map((r) => r.text),
  );
  // The whole settings were saved with this tab's form and the UI language.
  await waitForCall(page, "save_config");
  const saved = (await invoked(page, "save_config"))[0].args.configData;
  assert.deepEqual(saved, {
    ...DEFAULT_CONFIG,
    lang: "en-US",
    client: {
      interval: 15,
      method: "official",
      select_origin: "Github520",
      custom_url: "",
      auto_fetch: false,
    },
  });
  // While running only the switch stays enabled.
  assert.equal(await byId(page, "client-interval").isDisabled(), true);
  assert.equal(await byId(page, "client-auto-fetch").isDisabled(), false);

  // Events never change the button: a loop's stop row leaves Stop in place.
  await emit(page, "client-log", { key: "client.fetchStop", level: "info" });
  await byId(page, "client-stop").click();
  await byId(page, "client-start").waitFor();
  const afterStop = await rows(page, "client-log");
  assert.deepEqual(
    afterStop.slice(0, 2).map((r) => [r.text.replace(/^\[.+?\] /, ""), r.level]),
    [
      ["Stopped fetching hosts", "info"],
      ["Stopped fetching hosts", "info"],
    ],
  );
  assert.equal((await invoked(page, "stop_client")).length, 1);

  // A failed Start: the shell's text inside the fail row; nothing saved; Start again.
  await setResponse(page, "start_client", { error: "Failed to download hosts: HTTP 404 Not Found" });
  await byId(page, "client-start").click();
  await page.locator(".log-error").first().waitFor();
  const failed = (await rows(page, "client-log"))[0];
  assert.equal(failed.level, "error");
  assert.match(
    failed.text,
    /^\[.+\] Failed to update Tarnwick: Failed to download hosts: HTTP 404 Not Found$/,
  );
  assert.equal((await invoked(page, "save_config")).length, 1);
  assert.equal(await byId(page, "client-start").isEnabled(), true);
  await context.close();
});

test("client tab: Clear hosts and Flush DNS toasts and rows, in Chinese", async () => {
  const { context, page } = await openTabs({
    locale: "zh-CN",
    responses: {
      flush_dns: { value: "DNS cache flushed successfully" },
      clean_hosts: { error: "Permission denied" },
    },
  });
  await settled(page);
  await byId(page, "client-flush-dns").click();
  assert.equal((await waitForToast(page, "DNS缓存已刷新成功")).color, "success");
  await page.locator(".log-success").first().waitFor();
  assert.match((await rows(page, "client-log"))[0].text, /^\[.+\] DNS cache flushed successfully$/);

  await byId(page, "client-clear-hosts").click();
  assert.equal((await waitForToast(page, "清除hosts中的github记录失败: Permission denied")).color, "error");

  await setResponse(page, "flush_dns", { error: "resolvectl: not found" });
  await byId(page, "client-flush-dns").click();
  assert.equal((await waitForToast(page, "刷新DNS缓存失败: resolvectl: not found")).color, "error");
  await page.locator(".log-error").first().waitFor();
  assert.deepEqual((await rows(page, "client-log")).length, 2);
  assert.equal((await appended(page, "client")).length, 2);
  await context.close();
});

test("client tab: stored rows come first from the file, then auto start with the saved values", async () => {
  const lines = [
    '{"time":"2026/1/1 09:00:00","message":"oldest","level":"success"}',
    "not json at all",
    "17",
    '{"time":"2026/1/1 10:00:00","message":"newest","level":"error"}',
  ];
  const config = {
    ...DEFAULT_CONFIG,
    client: {
      interval: 5,
      method: "custom",
      select_origin: "Tarnwick",
      custom_url: "http://127.0.0.1:1/hosts.txt",
      auto_fetch: true,
    },
  };
  const { context, page } = await openTabs({
    responses: { load_config: { value: config }, load_logs: { value: lines, delayMs: 200 } },
  });
  await waitForCall(page, "start_client");
  const order = (await calls(page))
    .filter(
      (c) =>
        ["load_logs", "start_client"].includes(c.command) ||
        (c.command === "listen" && c.args.event === "client-log"),
    )
    .filter((c) => c.command !== "load_logs" || c.args.source === "client")
    .map((c) => c.command);
  assert.deepEqual(order, ["listen", "load_logs", "start_client"]);
  assert.deepEqual((await invoked(page, "start_client"))[0].args, {
    url: "http://127.0.0.1:1/hosts.txt",
    interval: 5,
  });
  await byId(page, "client-stop").waitFor();
  const shown = await rows(page, "client-log");
  assert.deepEqual(shown.slice(1), [
    { text: "[2026/1/1 10:00:00] newest", level: "error" },
    { text: "[] not json at all", level: "info" },
    { text: "[2026/1/1 09:00:00] oldest", level: "success" },
  ]);
  // Lines read back are not appended again; only the new row is.
  assert.deepEqual(
    (await appended(page, "client")).map((e) => e.message),
    ["Remote hosts URL: http://127.0.0.1:1/hosts.txt"],
  );
  // The server tab never starts by itself.
  assert.deepEqual(await invoked(page, "start_server"), []);

  // The switch saves at once with the form as it stands, and says when it takes effect.
  await byId(page, "client-auto-fetch").click();
  assert.equal(
    (await waitForToast(page, "Auto-fetch setting changed, will take effect on next startup!")).color,
    "info",
  );
  await waitForCall(page, "save_config", 2);
  assert.equal((await invoked(page, "save_config"))[1].args.configData.client.auto_fetch, false);

  // Clearing the view empties it and the file.
  await byId(page, "client-log").locator(".log-clear").click();
  assert.deepEqual(await rows(page, "client-log"), []);
  await byId(page, "client-log").getByText("No logs yet").waitFor();
  assert.deepEqual(
    (await invoked(page, "clear_logs")).map((c) => c.args),
    [{ source: "client" }],
  );
  await context.close();
});

test("server tab: checks, starting until the HTTP service reports, the link, Stop", async () => {
  const { context, page } = await openTabs();
  await settled(page);
  await showTab(page, "Server Mode");
  const interval = byId(page, "server-interval");
  const port = byId(page, "server-port");
  const start = byId(page, "server-start");
  for (const value of ["0", "65536", "80.5", ""]) {
    await port.fill(value);
    await start.click();
    assert.equal((await waitForToast(page, "Port number must be an integer")).color, "warning", value);
  }
  await interval.fill("0");
  await start.click();
  await waitForToast(page, "Fetch interval must be an integer");
  // Only the interval is reported: no new toast about the port.
  assert.deepEqual(await untakenToasts(page), []);
  assert.deepEqual(await invoked(page, "start_server"), []);

  await interval.fill("30");
  await port.fill("65535");
  await byId(page, "server-template").fill("/srv/page.html");
  await start.click();
  await waitForCall(page, "save_config");
  assert.deepEqual((await invoked(page, "start_server"))[0].args, { port: 65535, interval: 30 });
  // Accepted, but starting until the service listens.
  assert.equal(await start.isDisabled(), true);
  assert.equal(await byId(page, "server-listening").textContent(), "Listening address: Not started");
  const shown = await rows(page, "server-log");
  assert.deepEqual(
    shown.map((r) => [r.text.replace(/^\[.+?\] /, ""), r.level]),
    [
      ["Hosts JSON link: http://127.0.0.1:65535/hosts.json", "info"],
      ["Hosts file link: http://127.0.0.1:65535/hosts.txt", "info"],
      ["HTTP service listening: http://127.0.0.1:65535", "success"],
    ],
  );
  const saved = (await invoked(page, "save_config"))[0].args.configData;
  assert.deepEqual(saved.server, { interval: 30, port: 65535, template_path: "/srv/page.html" });
  assert.deepEqual(saved.client, DEFAULT_CONFIG.client);

  // A refresh row changes nothing; the service's report does.
  await emit(page, "server-log", { key: "server.fetchSuccess", level: "success" });
  assert.equal(await start.isDisabled(), true);
  await emit(page, "server-log", { key: "server.httpStarted", params: { port: 65535 }, level: "success" });
  await byId(page, "server-stop").waitFor();
  const link = byId(page, "server-listening").locator("a");
  assert.equal(await link.textContent(), "Listening address http://127.0.0.1:65535");
  assert.equal(await link.getAttribute("href"), "http://127.0.0.1:65535");
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.equal(await port.isDisabled(), true);
  assert.match((await rows(page, "server-log"))[0].text, /HTTP service started: http:\/\/0\.0\.0\.0:65535$/);

  await byId(page, "server-stop").click();
  await start.waitFor();
  assert.equal(await byId(page, "server-listening").textContent(), "Listening address: Not started");
  assert.equal(
    (await rows(page, "server-log"))[0].text.replace(/^\[.+?\] /, ""),
    "Hosts update service stopped",
  );
  assert.equal((await appended(page, "server")).length, 6);
  await context.close();
});

test("server tab: a service that cannot listen, a tray start, copy and export", async () => {
  const { context, page } = await openTabs({
    responses: { export_default_template: { value: "/home/u/.tarnwick/server_template.html" } },
  });
  await settled(page);
  await showTab(page, "Server Mode");
  const start = byId(page, "server-start");
  // Started from the tray: Stop once it listens, but no link (the tab's own Start sets that).
  await emit(page, "server-log", { key: "server.httpStarted", params: { port: 9898 }, level: "success" });
  await byId(page, "server-stop").waitFor();
  assert.equal(await byId(page, "server-listening").textContent(), "Listening address: Not started");
  // Its Stop stops nothing in the shell but returns the tab to Start.
  await byId(page, "server-stop").click();
  await start.waitFor();

  await start.click();
  await waitForCall(page, "start_server");
  await emit(page, "server-log", {
    key: "server.startFail",
    params: { error: "Address already in use (os error 98)" },
    level: "error",
  });
  await page.waitForFunction(() => !document.querySelector("[data-testid=server-start]").disabled);
  const failRow = (await rows(page, "server-log"))[0];
  assert.equal(failRow.level, "error");
  assert.match(
    failRow.text,
    /Service startup failed \(port may be in use\): Address already in use \(os error 98\)$/,
  );

  // A failed command: its text in the same row; Start again at once.
  await setResponse(page, "start_server", { error: "poisoned lock: another task failed inside" });
  await start.click();
  await page.waitForFunction(
    () => document.querySelectorAll("[data-testid=server-log] .log-error").length === 2,
  );
  assert.match((await rows(page, "server-log"))[0].text, /: poisoned lock: another task failed inside$/);
  assert.equal(await start.isEnabled(), true);

  await byId(page, "copy-{{TWK_VERSION}}").click();
  assert.equal((await waitForToast(page, "Copied to clipboard")).color, "success");
  assert.deepEqual(
    (await invoked(page, "copy_to_clipboard")).map((c) => c.args),
    [{ text: "{{TWK_VERSION}}" }],
  );

  await byId(page, "server-export").click();
  const exported = await waitForToast(
    page,
    "Default template exported to: /home/u/.tarnwick/server_template.html",
  );
  assert.equal(exported.color, "success");
  assert.equal(await byId(page, "server-template").inputValue(), "/home/u/.tarnwick/server_template.html");
  await setResponse(page, "export_default_template", { error: "Read-only file system (os error 30)" });
  await byId(page, "server-export").click();
  await waitForToast(page, "Failed to export template: Read-only file system (os error 30)");
  // Exporting saves nothing (the one save is the accepted Start's).
  assert.equal((await invoked(page, "save_config")).length, 1);
  await context.close();
});

test("about panel: update check paths, close-to-tray switch, links and quit", async () => {
  const update = {
    has_update: true,
    version: "4.2.0",
    url: "https://github.com/Quennell/tarnwick/releases/tag/v4.2.0",
  };
  // The first answer of the update check is held back until the pending state has been looked at.
  const { context, page } = await openTabs({ responses: { check_update: { value: update, held: true } } });
  await settled(page);
  await showTab(page, "About");
  assert.equal(await byId(page, "about-version").textContent(), "Version: V4.1.0");
  const check = byId(page, "about-check-update");

  const dialogs = [];
  let answer = false;
  page.on("dialog", (d) => {
    dialogs.push([d.type(), d.message()]);
    answer ? d.accept() : d.dismiss();
  });
  await check.click();
  await waitForCall(page, "check_update");
  assert.equal(await check.isDisabled(), true);
  await release(page);
  await page.waitForFunction(() => !document.querySelector("[data-testid=about-check-update]").disabled);
  assert.deepEqual(dialogs, [
    ["confirm", "A new version has been detected. Would you like to download the latest version now?"],
  ]);
  assert.deepEqual(await invoked(page, "plugin:shell|open"), []);

  answer = true;
  await check.click();
  await waitForCall(page, "plugin:shell|open");
  assert.deepEqual((await invoked(page, "plugin:shell|open"))[0].args, { path: update.url });

  await setResponse(page, "check_update", { value: { has_update: false, version: "4.1.0", url: "" } });
  await check.click();
  assert.equal((await waitForToast(page, "Currently the latest version")).color, "success");
  await setResponse(page, "check_update", { error: "Failed to reach the releases API: timeout" });
  await check.click();
  const failed = await waitForToast(
    page,
    "Failed to check for updates: Failed to reach the releases API: timeout",
  );
  assert.equal(failed.color, "error");
  assert.equal(dialogs.length, 2);

  await byId(page, "about-close-to-tray").click();
  assert.equal((await waitForToast(page, "Close behavior updated")).color, "info");
  assert.equal((await invoked(page, "save_config"))[0].args.configData.close_to_tray, false);

  await byId(page, "about-feedback").click();
  await waitForCall(page, "plugin:shell|open", 2);
  assert.equal(
    (await invoked(page, "plugin:shell|open"))[1].args.path,
    "https://github.com/Quennell/tarnwick/issues",
  );
  await byId(page, "about-quit").click();
  await waitForCall(page, "quit_app");
  await context.close();
});

test("outside the shell the update check ends in the failure toast", async () => {
  const context = await newTabsContext("en-US");
  const page = await openPage(context, web.url);
  await showTab(page, "About");
  await byId(page, "about-check-update").click();
  const toast = await waitForToast(page, "Failed to check for updates: the desktop shell is not available");
  assert.equal(toast.color, "error");
  await context.close();
});
