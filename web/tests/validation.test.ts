import { describe, expect, it } from "vitest";
import { toNumber, validInterval, validPort } from "../src/lib/validation";

// A number input yields a number, or its raw text when that reads as none ("" when empty).
describe("interval", () => {
  it.each([
    [1, 1],
    [60, 60],
    [4294967295, 4294967295],
    ["15", 15],
    [0, null],
    [-5, null],
    [1.5, null],
    ["", null],
    ["abc", null],
    [4294967296, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
  ])("%s -> %s", (value, expected) => {
    expect(validInterval(value)).toBe(expected);
  });
});

describe("port", () => {
  it.each([
    [1, 1],
    [9898, 9898],
    [65535, 65535],
    [0, null],
    [65536, null],
    [80.5, null],
    [-1, null],
    ["", null],
    ["8080x", null],
  ])("%s -> %s", (value, expected) => {
    expect(validPort(value)).toBe(expected);
  });
});

describe("the auto-fetch switch's interval", () => {
  it.each([
    [30, 30],
    ["", 0],
    [1.5, 1.5],
  ])("%s saves as %s", (value, expected) => {
    expect(toNumber(value)).toBe(expected);
  });
});
