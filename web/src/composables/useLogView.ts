// useLogView(source): the rows of one tab's log view and the log file behind them.
//   rows: newest first
//   addRow(message, level): a new row at the top, appended to the file without waiting
//   loadRows(): the file's lines as rows, below the rows already shown
//   clearRows(): empties the view, then the file
//   addEventRow(payload, translate): a row for a "client-log" / "server-log" event
// Failures of the three file commands are not shown: the view then simply holds fewer rows.
import { ref } from "vue";
import { safeInvoke } from "./useBridge";
import { makeRow, rowToEntry, rowsFromLines, type LogItem, type LogLevel } from "../lib/logRows";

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
  const rows = ref<LogItem[]>([]);

  function addRow(message: string, level: LogLevel = "info") {
    const row = makeRow(message, level);
    rows.value.unshift(row);
    safeInvoke("append_log", { source, entry: rowToEntry(row) }).catch(() => {});
  }

  async function loadRows() {
    let lines: unknown;
    try {
      lines = await safeInvoke<string[]>("load_logs", { source });
    } catch {
      return;
    }
    rows.value.push(...rowsFromLines(lines));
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
