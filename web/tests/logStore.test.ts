import { describe, expect, it } from "vitest";
import {
  boundedText,
  isRowLine,
  isStoredRow,
  itemText,
  makeRow,
  rowFromLine,
  rowsFromLines,
  shownText,
  SHOWN_CHARS,
  SHOWN_LINES,
  type LogItem,
} from "../src/lib/logRows";
import { base64Bytes, sliceBytes } from "../src/lib/logSlices";
import { LogRowStore } from "../src/lib/logStore";

// A log file's lines: rows as the page stores them, other JSON (no row), plain text, null, text in
// several scripts and a lone CR.
const LINES = Array.from({ length: 3000 }, (_, i) => {
  switch (i % 9) {
    case 1:
      return `plain ${i} {`;
    case 2:
      return String(i);
    case 3:
      return `{"time":"t${i}","message":"已启动 ${i} ☃ 𝄞 \\"q\\"","level":"success"}`;
    case 4:
      return "null";
    case 5:
      return `{"message":"m${i}","time":"t"}`;
    case 6:
      return `[${i}]`;
    case 7:
      return `cr\r${i}`;
    default:
      return JSON.stringify({ time: `t${i}`, message: `row ${i}`, level: i % 2 ? "error" : "info" });
  }
});

const textOf = (lines: string[]) => new TextEncoder().encode(lines.map((l) => `${l}\n`).join(""));

function rowsOf(store: LogRowStore): LogItem[] {
  return Array.from({ length: store.count }, (_, i) => store.at(i));
}

describe("the rows of a log view", () => {
  it("tells row lines from the others as rowFromLine does, the page's own form without reading it", () => {
    const stored = [
      '{"time":"t","message":"m","level":""}',
      '{"time":"2026/1/2 03:04:05","message":"say \\"hi\\"\\t{x} \\u00e9\\/ 已启动","level":"error"}',
    ];
    const others = [
      ...LINES,
      '{"time":"t","message":"m","level":"info"} ',
      '{"time":"t","message":"\\x","level":"info"}',
      '{"time":"t","message":"\\u00g0","level":"info"}',
      '{"time":"","message":"m","level":"info"}',
      '{"time":"t","message":"","level":"info"}',
      '{"time":"t","message":"m","level":"info"',
      '{"time":"t","message":"m\tx","level":"info"}',
    ];
    // Of LINES, the rows as the page writes them are the lines 0, 3 and 8 of every nine.
    const storedLines = new Set([...stored, ...LINES.filter((_, i) => [0, 3, 8].includes(i % 9))]);
    for (const line of [...stored, ...others]) {
      const bytes = new TextEncoder().encode(`${line}\n`);
      const fast = isStoredRow(bytes, 0, bytes.length - 1);
      expect(fast, line).toBe(storedLines.has(line));
      if (fast) expect(rowFromLine(line), line).not.toBeNull();
      expect(isRowLine(line), line).toBe(rowFromLine(line) !== null);
    }
  });

  it("takes a slice's data as the shell sends it: base64 of raw DEFLATE", async () => {
    expect([...base64Bytes("")]).toEqual([]);
    expect(new TextDecoder().decode(base64Bytes("5bey5ZCv5YqoIOKYgwpi"))).toBe("已启动 ☃\nb");
    // zlib's raw DEFLATE of the text, as the shell makes it.
    expect(new TextDecoder().decode(await sliceBytes("e7p909MJ6592rVB4NKOZKwkA"))).toBe("已启动 ☃\nb");
    expect([...(await sliceBytes("AwA="))]).toEqual([]);
  });

  it("holds the file's slices, newest first, as the rows of its lines", () => {
    const expected = rowsFromLines(LINES);
    for (const size of [1, 7, 500, 3000]) {
      const store = new LogRowStore();
      for (let end = LINES.length; end > 0; end -= size) store.addSlice(textOf(LINES.slice(Math.max(0, end - size), end)));
      expect(store.count).toBe(expected.length);
      expect(store.loadedCount).toBe(expected.length);
      expect(rowsOf(store), `slices of ${size}`).toEqual(expected);
    }
  });

  it("keeps the rows added while the page runs above the file's, newest first, each with its own key", () => {
    const store = new LogRowStore();
    const a = makeRow("a", "success");
    const b = makeRow("b");
    const c = makeRow("c", "error");
    store.add(a);
    store.addSlice(textOf(LINES.slice(2000)));
    store.add(b);
    store.addSlice(textOf(LINES.slice(0, 2000)));
    store.add(c);
    expect(rowsOf(store)).toEqual([c, b, a, ...rowsFromLines(LINES)]);
    expect(store.topKey).toBe(-3);
    expect([store.byKey(-1), store.byKey(-3)]).toEqual([a, c]);
    expect(store.byKey(0)).toEqual(rowsFromLines(LINES)[0]);

    // A file that turns out not to be UTF-8 loses its rows; the others stay.
    const epoch = store.epoch;
    store.dropLoaded();
    expect(rowsOf(store)).toEqual([c, b, a]);
    expect(store.epoch).not.toBe(epoch);
    store.clear();
    expect(store.count).toBe(0);
    expect(store.addSlice(textOf([]))).toBe(0);
    expect(store.addSlice(textOf(["7", "[1]"]))).toBe(0);
    expect(store.count).toBe(0);
  });

  it("keeps a million rows as bytes and makes only the rows asked for", () => {
    const store = new LogRowStore();
    const line = (i: number) => JSON.stringify({ time: "2026/12/13 22:43:05", message: `row ${i}`, level: "info" });
    const perSlice = 50_000;
    for (let s = 19; s >= 0; s--)
      store.addSlice(textOf(Array.from({ length: perSlice }, (_, j) => line(s * perSlice + j))));
    expect(store.count).toBe(1_000_000);
    for (const index of [0, 1, 49_999, 50_000, 777_777, 999_999])
      expect(store.at(index)).toEqual({ time: "2026/12/13 22:43:05", message: `row ${999_999 - index}`, level: "info" });
  });

  it("draws a row of a very long line from its start only, and gives it whole to copy", () => {
    const huge = "m".repeat(3_000_000) + " end";
    const lines = [
      rowToEntryLike("t1", "short", "info"),
      rowToEntryLike("t2", huge, "error"),
      `{ "message": "${huge}", "time": "t3" }`,
      `plain ${huge}`,
      `[${"1,".repeat(20000)}1]`,
      rowToEntryLike("t4", "after", "success"),
    ];
    const store = new LogRowStore();
    store.addSlice(textOf(lines));
    expect(store.count).toBe(5);
    const drawn = rowsOf(store);
    expect(drawn.map((item) => shownText(item).cut)).toEqual([false, true, true, true, false]);
    expect(drawn.map((item) => itemText(item).length <= SHOWN_CHARS + 5)).toEqual([true, true, true, true, true]);
    expect(drawn[1]).toEqual({ time: "", message: `plain ${"m".repeat(SHOWN_CHARS - 6)}`, level: "info", cut: true });
    expect(drawn[2]).toEqual({ time: "t3", message: "m".repeat(SHOWN_CHARS), level: "info", cut: true });
    expect(drawn[3]).toEqual({ time: "t2", message: "m".repeat(SHOWN_CHARS), level: "error", cut: true });
    // The whole texts, as copying the rows gives them.
    expect(Array.from({ length: 5 }, (_, i) => store.fullText(store.topKey + i))).toEqual(rowsFromLines(lines).map(itemText));
    // A row added while the page runs is kept whole and drawn bounded.
    store.add(makeRow(huge, "error"));
    expect(shownText(store.at(0)).cut).toBe(true);
    expect(store.fullText(store.topKey)).toBe(itemText(store.at(0)));
  });

  it("bounds what a row draws by characters and by lines, never inside a character", () => {
    const cases: [string, string, boolean][] = [
      ["short", "short", false],
      ["x".repeat(SHOWN_CHARS), "x".repeat(SHOWN_CHARS), false],
      ["x".repeat(SHOWN_CHARS + 1), "x".repeat(SHOWN_CHARS), true],
      ["x".repeat(SHOWN_CHARS - 1) + "𝄞", "x".repeat(SHOWN_CHARS - 1), true],
      ["a\n".repeat(SHOWN_LINES), "a\n".repeat(SHOWN_LINES - 1) + "a", true],
      ["a\n".repeat(SHOWN_LINES - 1) + "a", "a\n".repeat(SHOWN_LINES - 1) + "a", false],
    ];
    for (const [text, shown, cut] of cases) expect(boundedText(text)).toEqual({ text: shown, cut });
  });
});

function rowToEntryLike(time: string, message: string, level: string): string {
  return JSON.stringify({ time, message, level });
}
