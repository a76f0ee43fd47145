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
import { isSlice, takeSlice, type SliceRows } from "../lib/logSlices";
import SliceWorker from "../lib/logSlices.worker?worker&inline";

// A log file is read in slices, newest first, so that its newest rows show at once and the page
// keeps drawing while the rest comes in; the slices are taken in off the page's thread. The first
// slice is small, and each next one twice as large, up to MAX_SLICE (bytes of the file).
const FIRST_SLICE = 128 << 10;
const MAX_SLICE = 4 << 20;
// How often a reading starts over because the file was replaced while it was read.
const MAX_RESTARTS = 8;

// The worker that takes the slices in; none where it cannot be started (the page then does it).
// It is ended when no log is loading, so that its memory goes back.
let worker: Worker | null | undefined;
let loading = 0;
let nextId = 1;
const waiting = new Map<number, { resolve: (rows: SliceRows) => void; reject: (error: unknown) => void }>();

function sliceWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new SliceWorker();
    worker.onmessage = (event: MessageEvent<{ id: number; error?: string } & Partial<SliceRows>>) => {
      const { id, error, bytes, starts, long } = event.data;
      const call = waiting.get(id);
      waiting.delete(id);
      if (error !== undefined || !bytes || !starts || !long) call?.reject(error);
      else call?.resolve({ bytes, starts, long });
    };
    worker.onerror = () => {
      // A worker that fails leaves the work to the page from now on.
      worker?.terminate();
      worker = null;
      for (const call of waiting.values()) call.reject("worker failed");
      waiting.clear();
    };
  } catch {
    worker = null;
  }
  return worker;
}

function loadingEnded() {
  if (--loading > 0 || !worker) return;
  worker.terminate();
  worker = undefined;
}

/** A slice's data taken in, off the page's thread where a worker runs. */
async function takeIn(data: string): Promise<SliceRows> {
  const w = sliceWorker();
  if (w) {
    try {
      return await new Promise<SliceRows>((resolve, reject) => {
        const id = nextId++;
        waiting.set(id, { resolve, reject });
        w.postMessage({ id, data });
      });
    } catch {
      // taken in here instead
    }
  }
  return takeSlice(data);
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

  // An older slice names the file of the newest one, so that it comes from that same file.
  const slice = (bytes: number, before?: number, file?: string) =>
    safeInvoke<unknown>(
      "load_logs",
      before === undefined ? { source, bytes } : file === undefined ? { source, bytes, before } : { source, bytes, before, file },
    ).then(
      (value) => (isSlice(value) ? value : null),
      () => null,
    );

  async function loadRows() {
    loading++;
    try {
      await loadSlices();
    } finally {
      loadingEnded();
    }
  }

  async function loadSlices() {
    let epoch = store.epoch;
    let bytes = FIRST_SLICE;
    let next = slice(bytes);
    let file: string | undefined;
    let restarts = 0;
    for (;;) {
      const got = await next;
      // A clear meanwhile ends the reading: what the file held before it is gone.
      if (!got || store.epoch !== epoch) return;
      if (got.changed) {
        // Another file is in the place of the one being read (or it became shorter): its rows
        // must not mix with those read so far. The reading starts over, from its newest slice.
        if (++restarts > MAX_RESTARTS) return;
        if (store.loadedCount > 0) {
          store.dropLoaded();
          changed();
          epoch = store.epoch;
        }
        bytes = FIRST_SLICE;
        file = undefined;
        next = slice(bytes);
        continue;
      }
      file ??= typeof got.file === "string" ? got.file : undefined;
      if (!got.valid) {
        // Not UTF-8 somewhere: the file reads as no lines at all.
        store.dropLoaded();
        changed();
        return;
      }
      const more = got.start > 0;
      // The next slice is asked for at once, so that it is on its way while this one is taken in.
      if (more) next = slice(bytes, got.start, file);
      let taken: SliceRows;
      try {
        taken = await takeIn(got.data);
      } catch {
        return;
      }
      if (store.epoch !== epoch) return;
      store.addSlice(taken.bytes, taken.starts, taken.long);
      changed();
      if (!more) return;
      bytes = Math.min(MAX_SLICE, bytes * 2);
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
