import { afterEach, describe, expect, it, vi } from "vitest";
import { useBridge } from "../src/composables/useBridge";

describe("bridge outside the shell", () => {
  afterEach(() => vi.restoreAllMocks());

  it("skips commands and subscriptions with a warning and resolves with no value", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = useBridge();
    expect(await bridge.safeInvoke("load_config")).toBeUndefined();
    const stop = await bridge.safeListen("client-log", () => {});
    expect(stop()).toBeUndefined();
    expect(await bridge.quitApp()).toBeUndefined();
    expect(await bridge.syncWindowsChrome(true, "#1f2437")).toBeUndefined();
    const texts = warn.mock.calls.map((c) => String(c[0]));
    expect(texts).toHaveLength(4);
    expect(texts[0]).toMatch(/^\[TWK\] .*, skipping invoke: load_config$/);
    expect(texts[1]).toMatch(/^\[TWK\] .*, skipping listen: client-log$/);
    expect(texts[2]).toMatch(/, skipping invoke: quit_app$/);
    expect(texts[3]).toMatch(/, skipping invoke: sync_windows_chrome$/);
  });

  it("does nothing for window operations and answers false to queries", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = useBridge();
    await bridge.windowMinimize();
    await bridge.windowHide();
    expect(await bridge.windowIsMaximized()).toBe(false);
    expect(await bridge.windowIsFullscreen()).toBe(false);
    expect(await bridge.windowLooksFullscreen()).toBe(false);
    expect(await bridge.trayHostPresent()).toBe(false);
    (await bridge.listenWindowResized(() => {}))();
    (await bridge.listenTrayHost(() => {}))();
    expect(warn).not.toHaveBeenCalled();
  });

  it("opens links in a new browser window", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await useBridge().safeOpenUrl("https://example.test/");
    expect(open).toHaveBeenCalledWith("https://example.test/", "_blank");
  });
});

describe("bridge inside the shell", () => {
  afterEach(() => {
    delete window.__TWK_IPC__;
    vi.restoreAllMocks();
  });

  it("passes results and error texts through, and falls back to a browser window", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    window.__TWK_IPC__ = {
      invoke: async (command, args) => {
        if (command === "plugin:shell|open") throw new Error("no handler");
        if (command === "plugin:window|is_maximized") throw "gone";
        if (command === "start_client") throw "Failed to download";
        return { command, args };
      },
      listen: async () => () => {},
    };
    const bridge = useBridge();
    expect(await bridge.safeInvoke("load_logs", { source: "client" })).toEqual({
      command: "load_logs",
      args: { source: "client" },
    });
    await expect(bridge.safeInvoke("start_client", {})).rejects.toBe("Failed to download");
    expect(await bridge.windowIsMaximized()).toBe(false);
    await bridge.safeOpenUrl("https://example.test/");
    expect(open).toHaveBeenCalledWith("https://example.test/", "_blank");
  });

  it.each([
    ["a host", { value: true }, true],
    ["no host", { value: false }, false],
    ["a shell that cannot tell", { error: "Command plugin:tray|host_present not allowed by ACL" }, false],
  ])("asks the shell for a tray host each time: %s", async (_, reply, expected) => {
    const asked: string[] = [];
    window.__TWK_IPC__ = {
      invoke: async (command) => {
        asked.push(command);
        if ("error" in reply) throw reply.error;
        return reply.value;
      },
      listen: async () => () => {},
    };
    const bridge = useBridge();
    expect(await bridge.trayHostPresent()).toBe(expected);
    expect(await bridge.trayHostPresent()).toBe(expected);
    expect(asked).toEqual(["plugin:tray|host_present", "plugin:tray|host_present"]);
  });
});
