import { describe, expect, it } from "vitest";
import { chooseLocale, readCookie, readStoredLocale, writeLocaleCookie } from "../src/i18n";

describe("chooseLocale", () => {
  it.each([
    ["cookie wins", "en-US", ["ja-JP"], "en-US"],
    ["first zh/en/ja entry", undefined, ["fr-FR", "ja-JP", "en-US"], "ja-JP"],
    ["zh-TW gives zh-CN", undefined, ["zh-TW", "en-US"], "zh-CN"],
    ["en-GB gives en-US", undefined, ["en-GB"], "en-US"],
    ["primary subtag without case", undefined, ["JA"], "ja-JP"],
    ["none of zh, en, ja", undefined, ["fr-FR", "de-DE"], "zh-CN"],
    ["no languages", undefined, [], "zh-CN"],
    ["cookie de-DE ignored", "de-DE", ["en-US"], "en-US"],
    ["cookie must match exactly", "en-us", [], "zh-CN"],
  ])("%s", (_name, cookie, languages, expected) => {
    expect(chooseLocale(cookie, languages)).toBe(expected);
  });

  it("round-trips the cookie", () => {
    writeLocaleCookie("ja-JP");
    expect(readCookie("i18n_redirected")).toBe("ja-JP");
  });
});

describe("where the web view keeps no cookies", () => {
  it("keeps the language in local storage instead, and only there", () => {
    document.cookie = "i18n_redirected=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/";
    localStorage.setItem("i18n_redirected", "en-US");
    expect(readStoredLocale()).toBeUndefined(); // cookies work here: local storage does not count
    localStorage.clear();

    Object.defineProperty(document, "cookie", { configurable: true, get: () => "", set: () => {} });
    try {
      expect(readStoredLocale()).toBeUndefined();
      writeLocaleCookie("ja-JP");
      expect(localStorage.getItem("i18n_redirected")).toBe("ja-JP");
      expect(readStoredLocale()).toBe("ja-JP");
    } finally {
      delete (document as { cookie?: string }).cookie;
      localStorage.clear();
    }
  });
});
