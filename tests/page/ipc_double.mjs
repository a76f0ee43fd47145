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
//
// load_logs stands for a log file: { value: [lines] } is a file of those lines, or
// { generated: { rows: N } } one of N lines of generatedLine(i) (all GENERATED_WIDTH bytes, made
// as they are asked for, so a huge log needs no fixture); with long: { at: I, length: L } line I
// is a row whose message is longMessage(L). A call with `bytes` gets the slice the
// shell would give ({start, end, valid, data}, newest first, `before` for the older ones; data is
// the text compressed and in base64, and `file` names the file, which a call with `before` hands
// back: a slice of another file, after setResponse put one in its place, answers `changed`); one
// without gets the whole array. With heldAfter: K in the reply, the slices after the first K wait
// until release(page). With source: S in the reply, only the log of source S is that file; the
// others are empty.
//
// Any reply with held: true is answered only once the test calls release(page) (so a test can
// look at a pending state for as long as it needs); from then on its command answers at once.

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

export const GENERATED_WIDTH = 80;

// Line i of a generated log: mostly rows as the page stores them, every tenth from the fourth a
// plain text, every tenth from the eighth a JSON list (no row); each padded to GENERATED_WIDTH.
export function generatedLine(i) {
  const n = String(i).padStart(7, "0");
  const pad = (text) => text + " ".repeat(80 - text.length);
  if (i % 10 === 3) return pad(`plain text ${n}`);
  if (i % 10 === 7) return pad(`[${i}]`);
  const level = ["info", "success", "error"][i % 3];
  const head = '{"time":"2026/12/13 22:43:05","message":"row ' + n;
  const tail = `","level":"${level}"}`;
  return head + " ".repeat(80 - head.length - tail.length) + tail;
}

// The message of a long row of `length` characters: "long:" and then the digits 0-9 over and over
// (with a marker every million characters), and ":end".
export function longMessage(length) {
  const block = "0123456789".repeat(100_000);
  let text = "long:";
  while (text.length < length - 4) text += `|${block}`.slice(0, length - 4 - text.length);
  return `${text}:end`;
}

function pageSide({ responses, generatedSource, longSource }) {
  const generatedLine = new Function(`return ${generatedSource}`)();
  const longMessage = new Function(`return ${longSource}`)();
  const WIDTH = 81; // a generated line and its LF
  const state = { calls: [], listeners: new Map(), responses, nextId: 1, served: 0, held: [], nextInode: 1 };
  const encoder = new TextEncoder();
  const offsets = new WeakMap();

  // The file behind a load_logs reply: its size, where line i starts and line i itself.
  const fileOf = (reply) => {
    if (reply.generated) {
      const { rows, long } = reply.generated;
      if (!long) return { count: rows, size: rows * WIDTH, startOf: (i) => i * WIDTH, line: generatedLine };
      // Line long.at is a row whose message is long.length characters (see longMessage).
      if (!long.text) long.text = `{"time":"2026/12/13 22:43:05","message":"${longMessage(long.length)}","level":"error"}`;
      const text = long.text;
      const extra = text.length + 1 - WIDTH; // ASCII
      return {
        count: rows,
        size: rows * WIDTH + extra,
        startOf: (i) => i * WIDTH + (i > long.at ? extra : 0),
        line: (i) => (i === long.at ? text : generatedLine(i)),
      };
    }
    const lines = Array.isArray(reply.value) ? reply.value : [];
    let starts = offsets.get(lines);
    if (!starts) {
      starts = new Float64Array(lines.length + 1);
      for (let i = 0; i < lines.length; i++) starts[i + 1] = starts[i] + encoder.encode(String(lines[i])).length + 1;
      offsets.set(lines, starts);
    }
    return { count: lines.length, size: starts[lines.length], startOf: (i) => starts[i], line: (i) => String(lines[i]) };
  };
  // The first line that starts at or after `at`.
  const lineFrom = (file, at) => {
    let lo = 0;
    let hi = file.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (file.startOf(mid) < at) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  // Each file gets a number, its inode: another load_logs reply is another file in the log's place.
  const inodes = new WeakMap();
  const inodeOf = (reply) => {
    const key = reply.generated ?? reply.value ?? reply;
    if (!inodes.has(key)) inodes.set(key, state.nextInode++);
    return inodes.get(key);
  };
  const sliceOf = async (reply, { bytes, before, file: name }) => {
    const file = fileOf(reply);
    const inode = inodeOf(reply);
    // As the shell: an older slice of another file than the one named, or of a file that became
    // shorter, or one that would end inside a line, holds nothing and says so.
    const changed = async () => ({ start: 0, end: 0, valid: true, data: await compressed(""), file: "", changed: true });
    if (before !== undefined && name !== undefined) {
      const [dev, ino, size] = String(name).split(":").map(Number);
      if (dev !== 1 || ino !== inode || file.size < size || before > size) return changed();
    }
    if (before !== undefined && before > 0 && before <= file.size && file.startOf(lineFrom(file, before)) !== before)
      return changed();
    const named = before !== undefined && name !== undefined ? name : `1:${inode}:${file.size}`;
    const end = before ?? file.size;
    if (end > file.size || end === 0) return { start: 0, end: 0, valid: true, data: await compressed(""), file: named };
    const last = lineFrom(file, end); // lines [first, last) end at or before `end`
    let first = lineFrom(file, Math.max(0, end - Math.max(1, bytes)));
    if (first >= last) first = last - 1; // one line longer than the slice
    let text = "";
    for (let i = first; i < last; i++) {
      const line = file.line(i);
      if (line !== "") text += `${line}\n`;
    }
    return { start: file.startOf(first), end, valid: true, data: await compressed(text), file: named };
  };
  // A text as the shell sends a slice's: UTF-8, raw DEFLATE, base64.
  const compressed = async (text) => {
    const stream = new Blob([encoder.encode(text)]).stream().pipeThrough(new CompressionStream("deflate-raw"));
    const bytes = new Uint8Array(await new Response(stream).arrayBuffer());
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  const valueOf = async (command, reply, args) => {
    if (command !== "load_logs" || !("value" in reply || reply.generated)) return structuredClone(reply.value);
    if (reply.source && args?.source !== reply.source) reply = { value: [] };
    if (typeof args?.bytes === "number") return sliceOf(reply, args);
    if (reply.generated) return Array.from({ length: reply.generated.rows }, (_, i) => generatedLine(i));
    return structuredClone(reply.value);
  };

  const answer = (command, args) => {
    state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
    const reply = state.responses[command] ?? { value: null };
    return new Promise((resolve, reject) => {
      // A log is read when the answer is made: a file put in its place meanwhile is the one read.
      const settle = () => {
        const now = command === "load_logs" ? (state.responses[command] ?? reply) : reply;
        return "error" in now ? reject(now.error) : valueOf(command, now, args).then(resolve);
      };
      const later = () => {
        if (reply.delayMs) setTimeout(settle, reply.delayMs);
        else queueMicrotask(settle);
      };
      const sliced = command === "load_logs" && typeof args?.bytes === "number";
      const held = sliced && reply.heldAfter !== undefined && (!reply.source || args.source === reply.source);
      if (reply.held || (held && state.served++ >= reply.heldAfter)) state.held.push(later);
      else later();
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
    release: () => {
      for (const r of state.responses ? Object.values(state.responses) : []) {
        delete r.heldAfter;
        delete r.held;
      }
      for (const go of state.held.splice(0)) go();
    },
  };
}

// target: a BrowserContext or a Page.
export async function installIpcDouble(target, { responses = {} } = {}) {
  await target.addInitScript(pageSide, {
    responses: { ...DEFAULT_RESPONSES, ...responses },
    generatedSource: generatedLine.toString(),
    longSource: longMessage.toString(),
  });
}

export const calls = (page) => page.evaluate(() => window.__twkDouble.calls());
export const commandNames = async (page) => (await calls(page)).map((c) => c.command);
export const listeners = (page) => page.evaluate(() => window.__twkDouble.listeners());
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__twkDouble.emit(e, p), [event, payload]);
export const release = (page) => page.evaluate(() => window.__twkDouble.release());
export const setResponse = (page, command, reply) =>
  page.evaluate(([c, s]) => window.__twkDouble.setResponse(c, s), [command, reply]);
