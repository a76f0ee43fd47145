// useLogView(source): the rows of one tab's log view and the log file behind them.
//   rows: the rows as the view shows them (a LogRowsView, newest first; a new one after each change)
//   addRow(message, level): a new row at the top, appended to the file without waiting
//   loadRows(): the file's lines as rows, below the rows already shown; resolves once all are in
//   clearRows(): empties the view, then the file
//   addEventRow(payload, translate): a row for a "client-log" / "server-log" event
// Failures of the three file commands are not shown: the view then simply holds fewer rows.
import { shallowRef } from "vue";
import { safeInvoke } from "./useBridge";
import { makeRow, rowToEntry, type LogLevel } from "../lib/logRows";
import { LogRowStore, type LogRowsView } from "../lib/logStore";

// A log file is read in slices, newest first, so that its newest rows show at once and the page
// keeps drawing while the rest comes in. The first slice is small; the others are sized so that
// taking one in costs the page about SLICE_MS, within these bounds (bytes).
const FIRST_SLICE = 128 << 10;
const MIN_SLICE = 64 << 10;
const MAX_SLICE = 4 << 20;
const SLICE_MS = 16;

/** One slice of a log file, as load_logs answers when it is given `bytes`. */
interface LogSlice {
  start: number;
  end: number;
  valid: boolean;
  /** The slice's lines, each followed by an LF, as UTF-8 in base64. */
  data: string;
}

function isSlice(value: unknown): value is LogSlice {
  const v = value as LogSlice;
  return (
    !!v &&
    typeof v === "object" &&
    typeof v.start === "number" &&
    typeof v.valid === "boolean" &&
    typeof v.data === "string"
  );
}

const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

/** The bytes of a base64 text. */
export function base64Bytes(text: string): Uint8Array {
  if (fromBase64) return fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Lets the page draw a frame (and handle input) before the next slice is taken in. A hidden page
// draws no frames, so it goes on after a short wait.
function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      setTimeout(resolve, 0);
    };
    if (typeof document !== "undefined" && document.visibilityState === "hidden") return go();
    requestAnimationFrame(go);
    setTimeout(go, 50);
  });
}

export type LogSource = "client" | "server";

/** The payload of the "client-log" and "server-log" events. */
export interface LogEvent {
  key: string;
  params?: Record<string, unknown> | null;
  level?: LogLevel;
}

export type Translate = (key: string, params: Record<string, unknown>) => string;

/** An event payload as a LogEvent; null when it is none. */
export function asLogEvent(payload: unknown): LogEvent | null {
  let value = payload;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object" || typeof (value as LogEvent).key !== "string")
    return null;
  return value as LogEvent;
}

export function useLogView(source: LogSource) {
  const store = new LogRowStore();
  const rows = shallowRef<LogRowsView>(store.view());
  const changed = () => {
    rows.value = store.view();
  };

  function addRow(message: string, level: LogLevel = "info") {
    const row = makeRow(message, level);
    store.add(row);
    changed();
    safeInvoke("append_log", { source, entry: rowToEntry(row) }).catch(() => {});
  }

  const slice = (bytes: number, before?: number) =>
    safeInvoke<unknown>("load_logs", before === undefined ? { source, bytes } : { source, bytes, before }).then(
      (value) => (isSlice(value) ? value : null),
      () => null,
    );

  async function loadRows() {
    const epoch = store.epoch;
    let bytes = FIRST_SLICE;
    let next = slice(bytes);
    for (;;) {
      const got = await next;
      // A clear meanwhile ends the reading: what the file held before it is gone.
      if (!got || store.epoch !== epoch) return;
      if (!got.valid) {
        // Not UTF-8 somewhere: the file reads as no lines at all.
        store.dropLoaded();
        changed();
        return;
      }
      const more = got.start > 0;
      // The next slice is asked for at once, so that it is on its way while this one is taken in.
      if (more) next = slice(bytes, got.start);
      const began = performance.now();
      const added = base64Bytes(got.data);
      store.addSlice(added);
      const took = performance.now() - began;
      changed();
      if (!more) return;
      const rate = added.length / Math.max(took, 1);
      bytes = Math.round(Math.min(MAX_SLICE, Math.max(MIN_SLICE, Math.min(bytes * 2, rate * SLICE_MS))));
      await nextFrame();
    }
  }

  function clearRows() {
    store.clear();
    changed();
    safeInvoke("clear_logs", { source }).catch(() => {});
  }

  function addEventRow(event: LogEvent, translate: Translate) {
    addRow(translate(event.key, event.params ?? {}), event.level ?? "info");
  }

  return { rows, addRow, addEventRow, loadRows, clearRows };
}
