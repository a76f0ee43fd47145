import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultConfig, mergeConfig, useSettingsStore } from "../src/composables/useSettingsStore";
import { i18n } from "../src/i18n";

describe("mergeConfig", () => {
  const defaults = defaultConfig();
  it.each([
    ["nothing", undefined, defaults],
    ["null", null, defaults],
    ["empty object", {}, defaults],
    ["empty lang", { lang: "" }, defaults],
    ["null fields", { lang: null, close_to_tray: null, client: null, server: { port: null } }, defaults],
    [
      "every field given",
      {
        lang: "ja-JP",
        close_to_tray: false,
        client: { interval: 5, method: "custom", select_origin: "Github520", custom_url: "http://x/h", auto_fetch: true },
        server: { interval: 7, port: 8080, template_path: "/t.html" },
      },
      {
        lang: "ja-JP",
        close_to_tray: false,
        client: { interval: 5, method: "custom", select_origin: "Github520", custom_url: "http://x/h", auto_fetch: true },
        server: { interval: 7, port: 8080, template_path: "/t.html" },
      },
    ],
    [
      "some fields given, falsy values kept",
      { close_to_tray: false, client: { interval: 0, custom_url: "" }, server: { template_path: "" } },
      { ...defaults, close_to_tray: false, client: { ...defaults.client, interval: 0 } },
    ],
    ["unknown members dropped", { extra: 1, client: { other: 2 } }, defaults],
  ])("%s", (_name, loaded, expected) => {
    expect(mergeConfig(loaded)).toEqual(expected);
  });
});

describe("settings store", () => {
  afterEach(() => {
    delete window.__TWK_IPC__;
    vi.restoreAllMocks();
  });

  it("saves the whole copy with the current UI language, and keeps it when a load fails", async () => {
    const sent: { command: string; args: unknown }[] = [];
    let loadFails = false;
    window.__TWK_IPC__ = {
      invoke: async (command, args) => {
        sent.push({ command, args });
        if (command === "load_config") {
          if (loadFails) throw "disk on fire";
          return { lang: "", client: { interval: 15 }, server: { port: 9000 } };
        }
        if (command === "save_config") throw "refused";
        return null;
      },
      listen: async () => () => {},
    };
    const store = useSettingsStore();
    await store.loadConfig();
    expect(store.config.client.interval).toBe(15);
    expect(store.config.server.port).toBe(9000);
    expect(store.config.lang).toBe("zh-CN");

    loadFails = true;
    await store.loadConfig();
    expect(store.config.client.interval).toBe(15);

    i18n.global.locale.value = "en-US";
    await store.updateServer({ interval: 30, port: 1234, template_path: "" });
    const save = sent.find((c) => c.command === "save_config");
    expect(save?.args).toEqual({
      configData: {
        lang: "en-US",
        close_to_tray: true,
        client: { ...defaultConfig().client, interval: 15 },
        server: { interval: 30, port: 1234, template_path: "" },
      },
    });
  });
});
