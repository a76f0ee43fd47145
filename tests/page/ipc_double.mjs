// A test double of the desktop shell's page-side IPC object (window.__TWK_IPC__), installed into a
// page before any of its scripts run. It records every invoke and subscription and answers from a
// table that the test can change while the page runs; tests push events into the page with emit.
//
//   await installIpcDouble(context, { responses: { load_config: { value: {...} },
//                                                  start_client: { error: "boom" },
//                                                  check_update: { value: {...}, delayMs: 500 } } });
//   await calls(page)                -> [{ command, args, at }] in order (at: performance.now())
//   await commandNames(page)         -> ["plugin:window|is_maximized", "get_version", ...]
//   await listeners(page)            -> ["client-log", ...] events currently subscribed
//   await emit(page, "client-log", { key: "client.fetchSuccess", params: null, level: "success" })
//   await setResponse(page, "stop_client", { error: "not running" })
//
// Subscriptions show up in calls() as { command: "listen", args: { event } } so the order of
// subscribing and invoking can be checked together.

export const DEFAULT_CONFIG = {
  lang: "zh-CN",
  close_to_tray: true,
  client: { interval: 60, method: "official", select_origin: "Tarnwick", custom_url: "", auto_fetch: false },
  server: { interval: 60, port: 9898, template_path: "" },
};

export const DEFAULT_RESPONSES = {
  get_version: { value: "4.1.0" },
  load_config: { value: DEFAULT_CONFIG },
  load_logs: { value: [] },
  "plugin:window|is_maximized": { value: false },
  "plugin:window|is_fullscreen": { value: false },
  "plugin:tray|host_present": { value: true },
};

function pageSide(responses) {
  const state = { calls: [], listeners: new Map(), responses, nextId: 1 };
  const answer = (command, args) => {
    state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
    const reply = state.responses[command] ?? { value: null };
    return new Promise((resolve, reject) => {
      const settle = () => ("error" in reply ? reject(reply.error) : resolve(structuredClone(reply.value)));
      if (reply.delayMs) setTimeout(settle, reply.delayMs);
      else queueMicrotask(settle);
    });
  };
  window.__TWK_IPC__ = {
    invoke: (command, args) => answer(command, args),
    listen: (event, handler) => {
      state.calls.push({ command: "listen", args: { event }, at: performance.now() });
      const id = state.nextId++;
      if (!state.listeners.has(event)) state.listeners.set(event, new Map());
      state.listeners.get(event).set(id, handler);
      return Promise.resolve(() => state.listeners.get(event)?.delete(id));
    },
  };
  window.__twkDouble = {
    calls: () => state.calls,
    listeners: () => [...state.listeners].filter(([, m]) => m.size > 0).map(([e]) => e),
    emit: (event, payload) => {
      for (const handler of [...(state.listeners.get(event)?.values() ?? [])]) handler(payload);
    },
    setResponse: (command, reply) => {
      state.responses[command] = reply;
    },
  };
}

// target: a BrowserContext or a Page.
export async function installIpcDouble(target, { responses = {} } = {}) {
  await target.addInitScript(pageSide, { ...DEFAULT_RESPONSES, ...responses });
}

export const calls = (page) => page.evaluate(() => window.__twkDouble.calls());
export const commandNames = async (page) => (await calls(page)).map((c) => c.command);
export const listeners = (page) => page.evaluate(() => window.__twkDouble.listeners());
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__twkDouble.emit(e, p), [event, payload]);
export const setResponse = (page, command, reply) =>
  page.evaluate(([c, s]) => window.__twkDouble.setResponse(c, s), [command, reply]);
