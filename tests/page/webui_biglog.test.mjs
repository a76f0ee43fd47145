// A very large client log in headless Chromium, from the IPC double standing in for the shell:
// the newest rows show before the rest of the file has come, the page keeps drawing frames while
// it comes in a slice at a time, every row is there in order, and a reader scrolled down keeps his
// place as rows come in above and below, far past the height a scroll range can have.
//
// Run: TWK_WEB_DIST=build/web-dist node webui_biglog.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, installIpcDouble, release } from "./ipc_double.mjs";
import { drawn, openPage, sharedBrowser } from "./webui_support.mjs";

const web = sharedBrowser();

// 1,500,000 lines of 80 bytes (about 120 MB); every tenth line is no row (see generatedLine).
const LINES = 1_500_000;
const ROWS = (LINES / 10) * 9;

// The text and level row j (from the top) of the log view must show.
function expectedRow(j) {
  const group = LINES / 10 - 1 - Math.floor(j / 9);
  const i = group * 10 + [9, 8, 6, 5, 4, 3, 2, 1, 0][j % 9];
  const n = String(i).padStart(7, "0");
  if (i % 10 === 3) return { text: `[] plain text ${n}`, level: "info" };
  return { text: `[2026/12/13 22:43:05] row ${n}`, level: ["info", "success", "error"][i % 3] };
}

// Counts the frames the page draws, and notes the count at each load_logs call.
function countFrames() {
  window.__frames = 0;
  window.__sliceFrames = [];
  const tick = () => {
    window.__frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const ipc = window.__TWK_IPC__;
  const invoke = ipc.invoke;
  ipc.invoke = (command, args) => {
    if (command === "load_logs" && args?.source === "client") window.__sliceFrames.push(window.__frames);
    return invoke(command, args);
  };
}

const list = (page) => page.getByTestId("client-log").locator(".log-list");
const rowCount = async (page) => Number(await list(page).getAttribute("data-rows"));

// The rows drawn in view: index, text and level, top first; and the row at the list's centre.
function inView(page) {
  return list(page).evaluate((el) => {
    const box = el.getBoundingClientRect();
    const rows = [...el.querySelectorAll(".log-row")]
      .filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top + 1 && b.top < box.bottom - 1;
      })
      .map((r) => ({
        index: Number(r.dataset.index),
        text: r.textContent.trim(),
        level: /log-(info|success|error)/.exec(r.className)[1],
      }));
    const centre = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const row = centre.closest(".log-row");
    return { rows, centre: row.textContent.trim(), top: row.getBoundingClientRect().top - box.top };
  });
}

function assertRowsInOrder(rows, shift = 0) {
  assert.ok(rows.length > 5, `${rows.length} rows in view`);
  for (const row of rows) {
    assert.deepEqual({ text: row.text, level: row.level }, expectedRow(row.index - shift), `row ${row.index}`);
  }
  assert.deepEqual(
    rows.map((r) => r.index),
    rows.map((_, k) => rows[0].index + k),
  );
}

test("a log of 1.5 million lines shows its newest rows at once and the rest while the page keeps drawing", async () => {
  const context = await web.context({ locale: "en-US" });
  await installIpcDouble(context, {
    responses: { load_logs: { generated: { rows: LINES }, source: "client", heldAfter: 2 } },
  });
  await context.addInitScript(countFrames);
  const page = await openPage(context, web.url);

  // The newest rows, while the double still holds back the rest of the file.
  await page.waitForFunction(() =>
    document.querySelector("[data-testid=client-log] .log-row")?.textContent.includes("row 1499999"),
  );
  const early = await rowCount(page);
  assert.ok(early > 0 && early < ROWS, `${early} rows before the rest was sent`);
  assertRowsInOrder((await inView(page)).rows);
  // The third slice is asked for once the second has been answered, a frame after the first
  // slice's rows were drawn; it is held back, so no fourth follows.
  await page.waitForFunction(() => window.__sliceFrames.length >= 3);
  const asked = await page.evaluate(() => window.__sliceFrames.length);
  assert.equal(asked, 3, "two slices answered and the third asked for");

  // A reader scrolls a little way down and keeps reading there while the rest comes in below
  // (the list grows far past its scroll range meanwhile) and new rows come in above.
  await list(page).evaluate((el) => (el.scrollTop = 3000));
  await page.waitForFunction(() => {
    const el = document.querySelector("[data-testid=client-log] .log-list");
    return [...el.querySelectorAll(".log-row")].some((r) => Number(r.dataset.index) > 100);
  });
  const reading = await inView(page);

  await release(page);
  await page.waitForFunction(
    (rows) => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === String(rows),
    ROWS,
    { timeout: 300000, polling: 200 },
  );
  const frames = await page.evaluate(() => window.__sliceFrames);
  assert.ok(frames.length > 5, `${frames.length} slices`);
  // Each slice after the second was asked for after the page had drawn another frame.
  for (let k = 2; k < frames.length; k++) assert.ok(frames[k] > frames[k - 1], `frames at each slice: ${frames.join()}`);

  await drawn(page);
  let now = await inView(page);
  assert.equal(now.centre, reading.centre, "the row being read stays in view where it was");
  assert.ok(Math.abs(now.top - reading.top) < 1, `${reading.top} -> ${now.top}`);
  assertRowsInOrder(now.rows);

  // Every row is there, in order: in the middle and at the end.
  await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await drawn(page);
  now = await inView(page);
  assert.ok(now.rows[0].index > ROWS * 0.4 && now.rows[0].index < ROWS * 0.6, `${now.rows[0].index}`);
  assertRowsInOrder(now.rows);
  await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(
    (last) => [...document.querySelectorAll("[data-testid=client-log] .log-row")].some((r) => r.dataset.index === last),
    String(ROWS - 1),
  );
  await drawn(page);
  now = await inView(page);
  assert.equal(now.rows.at(-1).index, ROWS - 1);
  assert.equal(now.rows.at(-1).text, "[2026/12/13 22:43:05] row 0000000");
  assertRowsInOrder(now.rows);

  // Far down the list (about 33 million px of rows in an 8 million px range), new rows on top
  // leave the row being read where it is, one after another.
  await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight * 0.9));
  await drawn(page);
  const deep = await inView(page);
  assertRowsInOrder(deep.rows);
  for (let n = 1; n <= 30; n++) {
    await emit(page, "client-log", { key: "client.fetchSuccess", params: null, level: "success" });
    await page.waitForFunction(
      (rows) => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === String(rows),
      ROWS + n,
    );
  }
  await drawn(page);
  now = await inView(page);
  assert.equal(now.centre, deep.centre, "the row being read stays in view where it was");
  assert.ok(Math.abs(now.top - deep.top) < 1, `${deep.top} -> ${now.top}`);
  assertRowsInOrder(now.rows, 30);

  // Back at the top, the newest rows: the 30 new ones, then the file's newest.
  await list(page).evaluate((el) => (el.scrollTop = 0));
  await page.waitForFunction(() =>
    document.querySelector("[data-testid=client-log] .log-row")?.textContent.endsWith("Successfully updated Tarnwick!"),
  );
  await drawn(page);
  assert.equal(page.pageErrors.length, 0, page.pageErrors.join("\n"));
  await context.close();
});
