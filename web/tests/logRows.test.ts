import { describe, expect, it } from "vitest";
import { itemText, makeRow, rowFromLine, rowToEntry, rowsFromLines } from "../src/lib/logRows";

describe("reading a log file line", () => {
  const plain = (line: string) => ({ time: "", message: line, level: "info" });
  it.each([
    [
      '{"time":"t1","message":"m1","level":"success"}',
      { time: "t1", message: "m1", level: "success" },
    ],
    ['{"time":"t1","message":"m1","level":"error"}', { time: "t1", message: "m1", level: "error" }],
    ['{"message":"m","time":"t"}', { time: "t", message: "m", level: "info" }],
    ['{"time":"t","message":"m","level":"loud"}', { time: "t", message: "m", level: "info" }],
    ["plain text", plain("plain text")],
    ['{"time":"t","message":', plain('{"time":"t","message":')],
    ["   ", plain("   ")],
    ["null", plain("null")],
    ["42", null],
    ['"text"', null],
    ["true", null],
    ['["t","m"]', null],
    ['{"time":"","message":"m","level":"info"}', null],
    ['{"time":"t","level":"info"}', null],
    ['{"message":"m"}', null],
    ['{"time":1,"message":"m"}', null],
  ])("%s", (line, row) => {
    expect(rowFromLine(line)).toEqual(row);
  });

  it("puts the newest line first and leaves out what is no row", () => {
    const lines = [
      '{"time":"a","message":"first","level":"info"}',
      "7",
      "broken {",
      '{"time":"c","message":"last","level":"success"}',
    ];
    expect(rowsFromLines(lines).map(itemText)).toEqual(["[c] last", "[] broken {", "[a] first"]);
    expect(rowsFromLines(undefined)).toEqual([]);
  });
});

describe("a row and its stored entry", () => {
  it("is compact JSON with time, message and level in that order, read back unchanged", () => {
    const row = makeRow('say "hi"\t{x}', "error", new Date(2026, 0, 2, 3, 4, 5));
    const entry = rowToEntry({
      level: row.level,
      message: row.message,
      time: row.time,
    } as typeof row);
    expect(entry).toBe(
      `{"time":${JSON.stringify(row.time)},"message":"say \\"hi\\"\\t{x}","level":"error"}`,
    );
    expect(rowFromLine(entry)).toEqual(row);
    expect(row.time).not.toBe("");
  });
});
