// The web UI's layout in headless Chromium, inside the shell (IPC double): every tab fits the window
// at its opening size, every control can be reached at the smallest size, the source select keeps
// its width, Japanese labels break where Japanese allows, and a log view with half a million rows
// draws only what is on screen.
//
// Run: TWK_WEB_DIST=build/web-dist node webui_layout.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { DEFAULT_CONFIG, emit, installIpcDouble } from "./ipc_double.mjs";
import { drawn, openPage, sharedBrowser } from "./webui_support.mjs";

const web = sharedBrowser();

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const TABS = ["client", "server", "about"];

async function openAt(viewport, { locale = "en-US", responses = {}, init } = {}) {
  const context = await web.context({ locale, viewport, userAgent: LINUX });
  await installIpcDouble(context, { responses });
  if (init) await context.addInitScript(init);
  const page = await openPage(context, web.url);
  await page.waitForFunction(() => window.__twkDouble.calls().filter((c) => c.command === "load_logs").length >= 2);
  return { context, page };
}

async function showTab(page, index) {
  await page.getByRole("tab").nth(index).click();
  await page.getByTestId(`${TABS[index]}-tab`).waitFor({ state: "visible" });
}

// The shown tab: every element that scrolls, the log view's height and the form card's.
function measureTab(page, name) {
  return page.getByTestId(`${name}-tab`).evaluate((tab) => {
    const panel = tab.closest("[role=tabpanel]");
    const scrolling = [panel, tab, document.documentElement, document.body]
      .filter((el) => el.scrollHeight > el.clientHeight + 1)
      .map((el) => `${el.tagName}.${el.className} ${el.scrollHeight}>${el.clientHeight}`);
    const log = tab.querySelector(".log-viewer")?.getBoundingClientRect();
    const card = tab.querySelector(".form-card, .about-card")?.getBoundingClientRect();
    const fonts = [...tab.querySelectorAll("input, [role=combobox]")].map((el) => getComputedStyle(el).fontSize);
    return {
      fonts,
      scrolling,
      logHeight: log ? log.height : null,
      logInside: log ? log.bottom <= panel.getBoundingClientRect().bottom + 0.5 : null,
      cardHeight: card.height,
    };
  });
}

test("every tab fits the opening window with the log view at its minimum, in each language", async () => {
  for (const locale of ["zh-CN", "en-US", "ja-JP"]) {
    const { context, page } = await openAt({ width: 860, height: 640 }, { locale });
    for (const [index, name] of TABS.entries()) {
      await showTab(page, index);
      const m = await measureTab(page, name);
      assert.deepEqual(m.scrolling, [], `${locale} ${name}`);
      if (m.logHeight !== null) {
        assert.ok(m.logHeight >= 180, `${locale} ${name}: log view ${m.logHeight} px`);
        assert.ok(m.logInside, `${locale} ${name}: log view cut`);
      }
    }
    await context.close();
  }
});

test("in the smallest window nothing grows, and every control can be scrolled to and hit", async () => {
  const cards = {};
  {
    const { context, page } = await openAt({ width: 860, height: 640 });
    for (const [index, name] of TABS.entries()) {
      await showTab(page, index);
      const { cardHeight, fonts } = await measureTab(page, name);
      cards[name] = { cardHeight, fonts };
    }
    await context.close();
  }
  const { context, page } = await openAt({ width: 700, height: 500 });
  // A row of the log view, so that its clear button shows too.
  await emit(page, "server-log", { key: "server.fetchSuccess", params: null, level: "success" });
  for (const [index, name] of TABS.entries()) {
    await showTab(page, index);
    const m = await measureTab(page, name);
    assert.deepEqual({ cardHeight: m.cardHeight, fonts: m.fonts }, cards[name], `${name}: the form grows in a narrow window`);
    // The document itself never scrolls; only the tab does.
    assert.ok(m.scrolling.every((s) => !/^(HTML|BODY)/.test(s)), m.scrolling.join());
    const controls = page
      .getByTestId(`${name}-tab`)
      .locator("input, button, a, [role=switch], [role=radio], [role=combobox]");
    const count = await controls.count();
    assert.ok(count >= 4, `${name}: ${count} controls`);
    for (let i = 0; i < count; i++) {
      const control = controls.nth(i);
      if (!(await control.isVisible())) continue;
      const reached = await control.evaluate((el) => {
        el.scrollIntoView({ block: "nearest", inline: "nearest" });
        const r = el.getBoundingClientRect();
        const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return inside && (el.contains(hit) || hit?.closest("label")?.contains(el) === true || el === hit);
      });
      assert.ok(reached, `${name}: ${await control.evaluate((el) => el.outerHTML.slice(0, 120))}`);
    }
  }
  await context.close();
});

test("a stored source that names no list keeps the select's width, shows its placeholder and whole options", async () => {
  const widths = {};
  for (const origin of ["Tarnwick", "Elsewhere"]) {
    const config = { ...DEFAULT_CONFIG, client: { ...DEFAULT_CONFIG.client, select_origin: origin } };
    const { context, page } = await openAt({ width: 860, height: 640 }, { responses: { load_config: { value: config } } });
    const select = page.getByTestId("client-source");
    widths[origin] = (await select.boundingBox()).width;
    if (origin === "Elsewhere") {
      assert.equal((await select.textContent()).trim(), "Hosts origin");
      await select.click();
      for (const name of ["Tarnwick", "Github520"]) {
        const option = page.getByRole("option", { name });
        const cut = await option.evaluate((el) => {
          const label = el.querySelector("[data-slot=itemLabel]") ?? el;
          return label.scrollWidth > label.clientWidth;
        });
        assert.equal(cut, false, name);
      }
    }
    await context.close();
  }
  assert.ok(widths.Tarnwick >= 200, `select ${widths.Tarnwick} px`);
  assert.equal(widths.Elsewhere, widths.Tarnwick);
});

test("a Japanese label never starts its second line with a small kana", async () => {
  const { context, page } = await openAt({ width: 700, height: 500 }, { locale: "ja-JP" });
  await showTab(page, 1);
  const label = page.getByTestId("server-tab").locator("label[for=server-template]");
  const lines = await label.evaluate((el) => {
    const text = el.firstChild;
    const out = [];
    let top = null;
    for (let i = 0; i < text.length; i++) {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const t = Math.round(range.getBoundingClientRect().top);
      if (t !== top) out.push("");
      top = t;
      out[out.length - 1] += text.data[i];
    }
    return out;
  });
  assert.equal(lines.join(""), "HTMLテンプレートファイル");
  assert.ok(lines.length >= 2, "the label is expected to wrap in its 144 px");
  for (const line of lines.slice(1)) assert.doesNotMatch(line, /^[ァィゥェォッャュョヮヵヶー]/, lines.join(" | "));
  await context.close();
});

// 520,000 stored lines (about 64 MB), made in the page so they need not cross the wire.
const BIG_LOG_ROWS = 520000;
// How long the page may take to show them on a machine whose cores are all busy.
const BIG_LOG_MS = 300000;
function bigLog() {
  const lines = new Array(520000);
  for (let i = 0; i < lines.length; i++) {
    lines[i] = JSON.stringify({
      time: "2026/12/13 22:43:05",
      message: `Remote hosts URL: https://hosts.tarnwick.example/hosts.txt row ${i}`,
      level: i % 3 === 0 ? "success" : "info",
    });
  }
  window.__twkDouble.setResponse("load_logs", { value: lines });
}

test("a log of 520,000 rows draws only what is on screen, newest on top, oldest at the bottom", async () => {
  const { context, page } = await openAt({ width: 860, height: 640 }, { init: bigLog });
  const log = page.getByTestId("client-log");
  const list = log.locator(".log-list");
  const view = () =>
    list.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const rows = [...el.querySelectorAll(".log-row")];
      const inView = rows
        .filter((r) => {
          const b = r.getBoundingClientRect();
          return b.bottom > box.top + 1 && b.top < box.bottom - 1;
        })
        .map((r) => r.textContent.trim().replace(/^.* row /, ""));
      const centre = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return { drawn: rows.length, inView, centre: centre.textContent.trim().replace(/^.* row /, "") };
    });
  await page.waitForFunction(
    () => document.querySelector("[data-testid=client-log] .log-row")?.textContent.includes("row 519999"),
    null,
    { timeout: BIG_LOG_MS },
  );
  let v = await view();
  assert.ok(v.drawn < 60, `${v.drawn} rows in the document`);
  assert.deepEqual(v.inView.slice(0, 3), ["519999", "519998", "519997"]);
  // The log comes in a slice at a time; the rest of the test reads all of it.
  const rowsAre = (rows) =>
    page.waitForFunction((n) => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === String(n), rows, {
      timeout: BIG_LOG_MS,
    });
  await rowsAre(BIG_LOG_ROWS);
  // The page draws its own 5 px scroll bars; the standard scrollbar-width or scrollbar-color would
  // switch them off (headless Chromium hides scroll bars, so the rules are looked at instead).
  const bars = await list.evaluate((el) => {
    const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]);
    const thumb = rules.find((r) => r.selectorText === "::-webkit-scrollbar-thumb");
    return {
      width: rules.find((r) => r.selectorText === "::-webkit-scrollbar")?.style.width,
      thumb: thumb?.style.background,
      standard: [getComputedStyle(el).scrollbarWidth, getComputedStyle(el).scrollbarColor],
    };
  });
  assert.deepEqual(bars, { width: "5px", thumb: "var(--twk-border)", standard: ["auto", "auto"] });

  // The bottom holds the oldest row, fully in view, and the rows keep their order on the way.
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[data-testid=client-log] .log-row")].some((r) => r.textContent.endsWith(" row 0")),
  );
  await drawn(page);
  v = await view();
  assert.ok(v.drawn < 60, `${v.drawn} rows in the document`);
  assert.equal(v.inView.at(-1), "0");
  assert.deepEqual(v.inView.map(Number), v.inView.map((_, i) => v.inView.length - 1 - i + Number(v.inView.at(-1))));

  await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await drawn(page);
  v = await view();
  const middle = v.inView.map(Number);
  assert.ok(middle.length > 5 && middle[0] > 200000 && middle[0] < 320000, middle.join());
  assert.deepEqual(middle, middle.map((_, i) => middle[0] - i));
  const centre = v.centre;

  // A new row while the reader is down in the list does not move what he reads; back at the top
  // it is the first row.
  await emit(page, "client-log", { key: "client.fetchSuccess", params: null, level: "success" });
  await rowsAre(BIG_LOG_ROWS + 1);
  await drawn(page);
  assert.equal((await view()).centre, centre);
  await list.evaluate((el) => (el.scrollTop = 0));
  await page.waitForFunction(() =>
    document.querySelector("[data-testid=client-log] .log-row")?.textContent.endsWith("Successfully updated Tarnwick!"),
  );
  assert.deepEqual((await view()).inView.slice(1, 3), ["519999", "519998"]);
  await context.close();
});

// A scrolling log list is composited on a layer of its own in the web view; an element around it
// that clips to rounded corners makes the web view clip that layer by a rounded shape, whose shader
// a software GL takes most of a second to build, in the frame that first draws the log's rows.
test("nothing around a log list clips to rounded corners", async () => {
  const { context, page } = await openAt({ width: 860, height: 640 }, { init: bigLog });
  for (const [index, name] of TABS.entries()) {
    if (name === "about") continue;
    await showTab(page, index);
    const list = page.getByTestId(`${name}-tab`).locator(".log-list");
    await list.locator(".log-row").first().waitFor({ timeout: BIG_LOG_MS });
    const clipping = await list.evaluate((el) => {
      const found = [];
      for (let e = el.parentElement; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const clips = s.overflowX !== "visible" || s.overflowY !== "visible";
        const round = ["TopLeft", "TopRight", "BottomLeft", "BottomRight"].some(
          (c) => s[`border${c}Radius`] !== "0px",
        );
        if (clips && round) found.push(`${e.tagName}.${e.className} ${s.overflowX}/${s.overflowY} ${s.borderRadius}`);
      }
      return found;
    });
    assert.deepEqual(clipping, [], name);
  }
  await context.close();
});
