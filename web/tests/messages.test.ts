import { describe, expect, it } from "vitest";
import { createI18n } from "vue-i18n";
import zhCN from "../src/locales/zh-CN";
import enUS from "../src/locales/en-US";
import jaJP from "../src/locales/ja-JP";

const catalogues = { "zh-CN": zhCN, "en-US": enUS, "ja-JP": jaJP } as Record<
  string,
  Record<string, unknown>
>;

function leaves(tree: Record<string, unknown>, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === "string"
      ? [[prefix + name, value] as [string, string]]
      : leaves(value as Record<string, unknown>, `${prefix}${name}.`),
  );
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

function translator(locale: string): Translate {
  // Untyped on purpose: the catalogues' literal types make vue-i18n's generics too deep to check.
  const make = createI18n as unknown as (options: object) => { global: { t: Translate } };
  return make({ legacy: false, locale, fallbackLocale: false, messages: catalogues }).global.t;
}

// Values that would show up garbled if the message syntax swallowed them.
const params = {
  error: "os error 98: {x} | @:y",
  url: "https://h.example/hosts.txt?a=1&b=2",
  port: 9898,
  addr: "http://127.0.0.1:9898",
  path: "/home/u/.tarnwick/server_template.html",
};

describe("message catalogue", () => {
  it("has the same keys in every language", () => {
    const keys = (l: string) =>
      leaves(catalogues[l])
        .map(([k]) => k)
        .sort();
    expect(keys("en-US")).toEqual(keys("zh-CN"));
    expect(keys("ja-JP")).toEqual(keys("zh-CN"));
  });

  it.each(Object.keys(catalogues))(
    "renders every %s text exactly, placeholders filled",
    (locale) => {
      const t = translator(locale);
      for (const [key, text] of leaves(catalogues[locale])) {
        const expected = text.replace(/\{(\w+)\}/g, (_, name: keyof typeof params) =>
          String(params[name]),
        );
        expect(t(key, params), key).toBe(expected);
      }
    },
  );

  it.each([
    ["zh-CN", "client.fetchFail", "更新Tarnwick失败: os error 98: {x} | @:y"],
    ["en-US", "client.fetchFail", "Failed to update Tarnwick: os error 98: {x} | @:y"],
    ["ja-JP", "client.fetchFail", "Tarnwickの更新に失敗しました: os error 98: {x} | @:y"],
    ["zh-CN", "client.remoteUrlLog", "远程hosts获取链接: https://h.example/hosts.txt?a=1&b=2"],
    [
      "ja-JP",
      "client.remoteUrlLog",
      "リモートhosts取得リンク: https://h.example/hosts.txt?a=1&b=2",
    ],
    ["zh-CN", "server.httpStarted", "HTTP 服务已启动：http://0.0.0.0:9898"],
    ["en-US", "server.httpStarted", "HTTP service started: http://0.0.0.0:9898"],
    ["ja-JP", "server.httpStarted", "HTTPサービスが起動しました：http://0.0.0.0:9898"],
    ["zh-CN", "server.startFail", "服务启动失败（可能是目标端口已被占用）：os error 98: {x} | @:y"],
    ["en-US", "server.listeningAddr", "Listening address http://127.0.0.1:9898"],
    ["ja-JP", "server.listeningAddr", "リッスンアドレス http://127.0.0.1:9898"],
    ["en-US", "server.hostsLink", "Hosts file link: http://127.0.0.1:9898/hosts.txt"],
    ["zh-CN", "server.hostsJsonLink", "hosts的JSON格式链接：http://127.0.0.1:9898/hosts.json"],
    ["ja-JP", "server.startSuccess", "HTTPサービスのリッスンに成功しました：http://127.0.0.1:9898"],
    [
      "en-US",
      "server.templateExported",
      "Default template exported to: /home/u/.tarnwick/server_template.html",
    ],
    ["zh-CN", "server.fetchFail", "执行更新Tarnwick失败：os error 98: {x} | @:y"],
  ])("%s %s", (locale, key, expected) => {
    expect(translator(locale)(key, params)).toBe(expected);
  });
});
