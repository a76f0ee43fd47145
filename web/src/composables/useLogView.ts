// useLogView(source): the rows of one tab's log view and the log file behind them.
//   rows: newest first
//   addRow(message, level): a new row at the top, appended to the file without waiting
//   loadRows(): the file's lines as rows, below the rows already shown
//   clearRows(): empties the view, then the file
//   addEventRow(payload, translate): a row for a "client-log" / "server-log" event
// Failures of the three file commands are not shown: the view then simply holds fewer rows.
import { shallowRef } from "vue";
import { safeInvoke } from "./useBridge";
import { makeRow, rowToEntry, rowsFromLines, type LogItem, type LogLevel } from "../lib/logRows";

// A long log file is read in slices of this many lines, newest first, letting the page handle
// its input in between.
const SLICE = 20000;
const pause = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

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
  // A new array for every change: the log view tells rows put on top from rows added below by
  // comparing it with the one before, and a long list is not made deeply reactive.
  const rows = shallowRef<LogItem[]>([]);

  function addRow(message: string, level: LogLevel = "info") {
    const row = makeRow(message, level);
    rows.value = ([row] as LogItem[]).concat(rows.value);
    safeInvoke("append_log", { source, entry: rowToEntry(row) }).catch(() => {});
  }

  async function loadRows() {
    let lines: unknown;
    try {
      lines = await safeInvoke<string[]>("load_logs", { source });
    } catch {
      return;
    }
    if (!Array.isArray(lines)) return;
    const loaded: LogItem[][] = [];
    for (let end = lines.length; end > 0; end -= SLICE) {
      if (loaded.length > 0) await pause();
      loaded.push(rowsFromLines(lines.slice(Math.max(0, end - SLICE), end)));
    }
    rows.value = rows.value.concat(...loaded);
  }

  function clearRows() {
    rows.value = [];
    safeInvoke("clear_logs", { source }).catch(() => {});
  }

  function addEventRow(event: LogEvent, translate: Translate) {
    addRow(translate(event.key, event.params ?? {}), event.level ?? "info");
  }

  return { rows, addRow, addEventRow, loadRows, clearRows };
}
