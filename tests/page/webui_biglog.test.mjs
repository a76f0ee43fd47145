// A very large client log in headless Chromium, from the IPC double standing in for the shell:
// the newest rows show before the rest of the file has come, the page keeps drawing frames while
// it comes in a slice at a time, every row is there in order, and a reader scrolled down keeps his
// place as rows come in above and below, far past the height a scroll range can have.
//
// Run: TWK_WEB_DIST=build/web-dist node webui_biglog.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { emit, generatedLine, installIpcDouble, longMessage, release, setResponse } from "./ipc_double.mjs";
import { drawn, openPage, sharedBrowser } from "./webui_support.mjs";

const web = sharedBrowser();

// 1,500,000 lines of 80 bytes (about 120 MB); every tenth line is no row (see generatedLine).
const LINES = 1_500_000;
const ROWS = (LINES / 10) * 9;

// The text and level row j (from the top) of the log view must show, for a log of `lines` lines.
function expectedRowOf(j, lines) {
  const group = lines / 10 - 1 - Math.floor(j / 9);
  const i = group * 10 + [9, 8, 6, 5, 4, 3, 2, 1, 0][j % 9];
  const n = String(i).padStart(7, "0");
  if (i % 10 === 3) return { text: `[] plain text ${n}`, level: "info" };
  return { text: `[2026/12/13 22:43:05] row ${n}`, level: ["info", "success", "error"][i % 3] };
}
const expectedRow = (j) => expectedRowOf(j, LINES);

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

// Holds back what the page's workers answer while window.__workerHeld is an array; `landHeld` in
// the page hands them over. So a test can make a slice land in the same moment as something else.
function holdWorkerAnswers() {
  const Real = window.Worker;
  window.__workerHeld = null;
  window.Worker = class extends Real {
    set onmessage(handler) {
      super.onmessage = (event) => {
        if (window.__workerHeld) window.__workerHeld.push(() => handler.call(this, event));
        else handler.call(this, event);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
  window.landHeld = () => {
    const held = window.__workerHeld ?? [];
    window.__workerHeld = null;
    for (const go of held) go();
    return held.length;
  };
}

// The index of the row at the list's top edge, and the place (the rows' coordinate at that edge).
const topRow = (page) =>
  list(page).evaluate((el) => {
    const box = el.getBoundingClientRect();
    const row = [...el.querySelectorAll(".log-row")].find((r) => r.getBoundingClientRect().bottom > box.top + 1);
    return { index: Number(row.dataset.index), into: box.top - row.getBoundingClientRect().top };
  });

// 400,000 lines: 360,000 rows, more than the scroll range can stand for one to one once all are in.
const SMALLER = 400_000;
const SMALLER_ROWS = (SMALLER / 10) * 9;
const ROW_HEIGHT = 24.5;
const INSET = 12;

test("a scroll made while older slices come in is kept: by a script as a slice lands, and by the wheel", async () => {
  for (const how of ["script", "wheel"]) {
    const context = await web.context({ locale: "en-US" });
    // A slow shell: each slice comes 60 ms after it was asked for.
    await installIpcDouble(context, {
      responses: { load_logs: { generated: { rows: SMALLER }, source: "client", delayMs: 60 } },
    });
    await context.addInitScript(holdWorkerAnswers);
    const page = await openPage(context, web.url);
    await page.waitForFunction(() => Number(document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows) > 0);
    let reached;
    if (how === "script") {
      // The next slice is taken in and held; the reader scrolls, and in the same moment, before the
      // list reports the scroll, the slice lands.
      await page.evaluate(() => (window.__workerHeld = []));
      await page.waitForFunction(() => window.__workerHeld.length > 0);
      const landed = await list(page).evaluate((el) => {
        el.scrollTop = 3000;
        return window.landHeld();
      });
      assert.ok(landed > 0);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      // And 1,000 px further as a new row comes in on top, in the same moment: the rows move down
      // by one, the reader with them.
      await list(page).evaluate((el) => {
        el.scrollTop += 1000;
        window.__twkDouble.emit("client-log", { key: "client.fetchSuccess", params: null, level: "success" });
      });
      reached = Math.floor((4000 - INSET) / ROW_HEIGHT) + 1;
    } else {
      // Notch after notch while the slices come in, each landing with a slice where one is ready:
      // each moves the view down by its 250 px (more, once the scroll range stands for more).
      const box = await list(page).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      let last = await topRow(page);
      for (let n = 0; n < 12; n++) {
        await page.evaluate(() => (window.__workerHeld = []));
        await page.waitForFunction(
          (rows) => window.__workerHeld.length > 0 || document.querySelector("[data-testid=client-log] .log-list").dataset.rows === String(rows),
          SMALLER_ROWS,
        );
        await page.mouse.wheel(0, 250);
        await page.evaluate(() => window.landHeld());
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const now = await topRow(page);
        assert.ok(now.index >= last.index + Math.floor(250 / ROW_HEIGHT) - 1, `notch ${n + 1}: row ${last.index} -> ${now.index}`);
        last = now;
      }
      reached = last.index;
    }
    await page.waitForFunction(
      (rows) => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === String(rows),
      SMALLER_ROWS + (how === "script" ? 1 : 0),
      { timeout: 300000, polling: 100 },
    );
    await drawn(page);
    // Every row is in and the reader is where he scrolled to.
    const now = await topRow(page);
    assert.ok(Math.abs(now.index - reached) <= 1, `${how}: row ${now.index} at the top, ${reached} expected`);
    assert.equal(page.pageErrors.length, 0, page.pageErrors.join("\n"));
    await context.close();
  }
});

test("a row of a 50 MB message draws its start only, stops the page no longer than others, and copies whole", async () => {
  const LENGTH = 50_000_000;
  const AT = 19_000; // the 1,000th line from the end: row 899 from the top
  const ROW = 899;
  const context = await web.context({ locale: "en-US" });
  await installIpcDouble(context, {
    responses: { load_logs: { generated: { rows: 20_000, long: { at: AT, length: LENGTH } }, source: "client" } },
  });
  const page = await openPage(context, web.url);
  await page.waitForFunction(() => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === "18000", null, {
    timeout: 300000,
  });
  await page.evaluate(() => {
    window.__gap = 0;
    let last = performance.now();
    const tick = (now) => {
      window.__gap = Math.max(window.__gap, now - last);
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // The view goes down to the long row, a few rows above it at the top.
  const target = (ROW - 3) * ROW_HEIGHT + INSET;
  await list(page).evaluate((el, to) => (el.scrollTop = to), target);
  await page.waitForFunction((row) => document.querySelector(`[data-testid=client-log] .log-row[data-index="${row}"]`), ROW, {
    timeout: 300000,
  });
  await drawn(page);
  const shown = await list(page).evaluate((el, row) => {
    const r = el.querySelector(`.log-row[data-index="${row}"]`);
    return { length: r.textContent.length, start: r.textContent.slice(0, 40), cut: "cut" in r.dataset, height: r.getBoundingClientRect().height };
  }, ROW);
  assert.ok(shown.cut, "the long row is drawn cut short");
  assert.ok(shown.length <= 4100, `${shown.length} characters drawn`);
  assert.equal(shown.start, "[2026/12/13 22:43:05] long:|012345678901");
  assert.ok(shown.height < 5000, `${shown.height} px high`);
  const gap = await page.evaluate(() => window.__gap);
  assert.ok(gap < 3000, `the longest frame gap was ${gap} ms`);
  // The view stays where it was taken: three rows above the long one at the top.
  assert.ok(Math.abs((await topRow(page)).index - (ROW - 3)) <= 1);

  // Copying the rows around it gives the long row whole, from where the selection begins to where
  // it ends.
  await page.evaluate(() => window.addEventListener("copy", (e) => (window.__copied = e.clipboardData.getData("text/plain"))));
  const pick = (from, to) =>
    list(page).evaluate(
      (el, [a, b]) => {
        const text = (row) => el.querySelector(`.log-row[data-index="${row}"]`).firstChild;
        const range = document.createRange();
        range.setStart(text(a[0]), a[1]);
        if (b[1] === "end") range.setEndAfter(el.querySelector(`.log-row[data-index="${b[0]}"]`).lastChild);
        else range.setEnd(text(b[0]), b[1]);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      },
      [from, to],
    );
  const copied = async () => {
    await page.evaluate(() => (window.__copied = undefined));
    await page.keyboard.press("Control+C");
    await page.waitForFunction(() => window.__copied !== undefined);
    return page.evaluate(() => {
      const t = window.__copied;
      return { length: t.length, head: t.slice(0, 60), tail: t.slice(-60) };
    });
  };
  const long = `[2026/12/13 22:43:05] ${longMessage(LENGTH)}`;
  // The whole texts of the rows around it (lines 19001 and 18999), blanks at their ends and all.
  const whole = (i) => {
    const row = JSON.parse(generatedLine(i));
    return `[${row.time}] ${row.message}`;
  };
  const before = whole(AT + 1);
  const after = whole(AT - 1);
  await pick([ROW - 1, 4], [ROW + 1, 10]);
  let got = await copied();
  let want = `${before.slice(4)}\n${long}\n${after.slice(0, 10)}`;
  assert.deepEqual(got, { length: want.length, head: want.slice(0, 60), tail: want.slice(-60) });
  await pick([ROW, 22], [ROW, "end"]);
  got = await copied();
  want = long.slice(22);
  assert.deepEqual(got, { length: want.length, head: want.slice(0, 60), tail: want.slice(-60) });
  assert.equal(page.pageErrors.length, 0, page.pageErrors.join("\n"));
  await context.close();
});

test("a log replaced while it loads shows the rows of the new file only, none cut", async () => {
  const context = await web.context({ locale: "en-US" });
  await installIpcDouble(context, {
    responses: { load_logs: { generated: { rows: 200_000 }, source: "client", heldAfter: 2 } },
  });
  const page = await openPage(context, web.url);
  await page.waitForFunction(() => document.querySelector("[data-testid=client-log] .log-row")?.textContent.includes("row 0199999"));
  // Another, longer file of other rows takes its place (a rename over it) while the third slice is
  // on its way.
  const NEW = 250_000;
  await page.evaluate((count) => {
    const lines = Array.from({ length: count }, (_, i) =>
      JSON.stringify({ time: "2027/01/01 00:00:00", message: `new ${i} ${"·".repeat(i % 17)}`, level: "success" }),
    );
    window.__twkDouble.setResponse("load_logs", { value: lines, source: "client" });
  }, NEW);
  await release(page);
  await page.waitForFunction(
    (rows) => document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows === String(rows),
    NEW,
    { timeout: 300000, polling: 100 },
  );
  await drawn(page);
  // The rows are the new file's, in order, at the top, in the middle and at the end.
  const check = async (scroll) => {
    await list(page).evaluate((el, f) => (el.scrollTop = f * el.scrollHeight), scroll);
    await drawn(page);
    const { rows } = await inView(page);
    assert.ok(rows.length > 5);
    for (const row of rows) {
      const i = NEW - 1 - row.index;
      assert.equal(row.text, `[2027/01/01 00:00:00] new ${i} ${"·".repeat(i % 17)}`.trim(), `row ${row.index}`);
      assert.equal(row.level, "success");
    }
  };
  for (const scroll of [0, 0.5, 1]) await check(scroll);
  assert.equal(await rowCount(page), NEW);
  assert.equal(page.pageErrors.length, 0, page.pageErrors.join("\n"));
  await context.close();
});

// The reader's steps, as a wheel's smooth scroll makes them: one each frame.
const STEP = 30;
// How long the reader must not have scrolled before the page takes him to be at rest.
const REST_MS = 400;

// In the page, in one go: the reader scrolls on, a step each frame, while the rest of the log comes
// in below (every slice lands in a frame right after a step: the worker's answers are held until
// then) and a new row comes in on top every tenth step; once every row is in he stops. Every
// position the page sets itself is recorded with the time since the reader's last step and the
// rows in view just before it; the reader's own are not. The pace the page sees is its own
// frames', however slowly the test talks to it.
async function readWhileRowsComeIn(el, { step, rows, limitMs, restLimitMs }) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const count = () => Number(el.dataset.rows);
  // The index of the row at the list's top edge, and how far into it the edge is.
  const topRow = () => {
    const box = el.getBoundingClientRect();
    const row = [...el.querySelectorAll(".log-row")].find((r) => r.getBoundingClientRect().bottom > box.top + 1);
    return row ? { index: Number(row.dataset.index), into: box.top - row.getBoundingClientRect().top } : null;
  };
  const own = Object.getOwnPropertyDescriptor(Element.prototype, "scrollTop");
  const run = { startRows: count(), steps: 0, landed: 0, added: 0, wentBack: [], sets: [] };
  let phase = "scroll";
  let reader = false;
  let lastStep = -Infinity;
  Object.defineProperty(el, "scrollTop", {
    configurable: true,
    get() {
      return own.get.call(this);
    },
    set(value) {
      if (!reader) run.sets.push({ phase, afterStep: performance.now() - lastStep, view: topRow() });
      own.set.call(this, value);
    },
  });
  const scrollBy = (pixels) => {
    reader = true;
    el.scrollTop += pixels;
    reader = false;
    lastStep = performance.now();
  };
  const began = performance.now();

  // A third of the way down; from here on the slices that the shell held back come.
  scrollBy(el.scrollHeight / 3);
  window.__workerHeld = [];
  window.__twkDouble.release();
  let last = null;
  for (;;) {
    await frame();
    const now = topRow();
    if (last && now && now.index < last.index) run.wentBack.push(`${last.index} -> ${now.index}`);
    last = now;
    if (count() === rows + run.added) break;
    if (performance.now() - began > limitMs) return { ...run, late: phase };
    scrollBy(step);
    run.steps++;
    if (run.steps % 10 === 0) {
      window.__twkDouble.emit("client-log", { key: "client.fetchSuccess", params: null, level: "success" });
      run.added++;
    }
    run.landed += window.landHeld();
    window.__workerHeld = [];
  }

  // At rest: until the page has set the position and two frames have been drawn since it last did
  // (its timer of a fraction of a second has long fired by the limit, however busy the machine).
  window.__workerHeld = null;
  phase = "rest";
  let seen = run.sets.length;
  let since = 0;
  while (!run.sets.some((s) => s.phase === "rest") || since < 2) {
    await frame();
    if (run.sets.length !== seen) {
      seen = run.sets.length;
      since = 0;
    } else since++;
    if (performance.now() - lastStep > restLimitMs) return { ...run, late: phase };
  }
  return {
    ...run,
    settled: topRow(),
    rows: count(),
    fraction: el.scrollTop / (el.scrollHeight - el.clientHeight),
  };
}

test("past the scroll range, rows coming in never set the position while the reader scrolls; at rest only the thumb moves", async () => {
  const context = await web.context({ locale: "en-US" });
  // 600,000 lines: after thirteen slices the rows are higher than the scroll range can be.
  await installIpcDouble(context, {
    responses: { load_logs: { generated: { rows: 600_000 }, source: "client", heldAfter: 13, delayMs: 40 } },
  });
  await context.addInitScript(holdWorkerAnswers);
  const page = await openPage(context, web.url);
  await page.waitForFunction(() => Number(document.querySelector("[data-testid=client-log] .log-list")?.dataset.rows) > 340_000, null, {
    timeout: 300000,
  });
  const run = await list(page).evaluate(readWhileRowsComeIn, { step: STEP, rows: 540_000, limitMs: 300000, restLimitMs: 60000 });
  const summary = `${run.steps} steps, ${run.landed} slices landed, ${run.sets.length} positions set by the page`;
  // The page sets the position only once the reader has not scrolled for a while.
  const whileScrolling = run.sets.filter((s) => s.afterStep < REST_MS);
  assert.deepEqual(
    whileScrolling.map((s) => `${s.phase} ${Math.round(s.afterStep)} ms after a step`),
    [],
    `the page set the position while the reader scrolled (${summary})`,
  );
  assert.deepEqual(run.wentBack, [], "the view went back while the reader scrolled down");
  assert.equal(run.late, undefined, `the ${run.late} phase did not end: ${summary}`);
  assert.ok(run.startRows < 540_000 && run.landed > 0, `rows came in while the reader scrolled: ${summary}`);
  // At rest, the position is set to the plain proportion; the rows in view stay.
  const resting = run.sets.find((s) => s.phase === "rest").view;
  assert.equal(run.settled.index, resting.index);
  assert.ok(Math.abs(run.settled.into - resting.into) < 1, `${resting.into} -> ${run.settled.into}`);
  assert.equal(run.rows, 540_000 + run.added);
  assert.ok(Math.abs(run.fraction - (run.settled.index * ROW_HEIGHT) / (run.rows * ROW_HEIGHT)) < 0.01, `${run.fraction}`);
  assert.equal(page.pageErrors.length, 0, page.pageErrors.join("\n"));
  await context.close();
});
