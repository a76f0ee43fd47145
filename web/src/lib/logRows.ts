// Log rows of the client and server tabs, and the one-line form in which each is kept in the
// tab's log file.

export type LogLevel = "info" | "success" | "error";

export interface LogRow {
  /** Local date and time when the row was made; empty for a row read from a plain text line. */
  time: string;
  /** The message, already in the UI language of the moment the row was made. */
  message: string;
  level: LogLevel;
}

/** What a log view shows: a row, or a text shown as it is. */
export type LogItem = LogRow | string;

const LEVELS: readonly string[] = ["info", "success", "error"];

export function makeRow(message: string, level: LogLevel = "info", now: Date = new Date()): LogRow {
  return { time: now.toLocaleString(), message, level };
}

/** The stored form: compact JSON with the members time, message and level in that order. */
export function rowToEntry(row: LogRow): string {
  return JSON.stringify({ time: row.time, message: row.message, level: row.level });
}

/**
 * One line of a log file as a row. A JSON record with a non-empty time and message is that row;
 * other JSON values (numbers, strings, truth values, lists, incomplete records) are no row at all;
 * a line that is not JSON, and JSON null, is shown as it is, without a time.
 */
export function rowFromLine(line: string): LogRow | null {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return { time: "", message: line, level: "info" };
  }
  if (value === null) return { time: "", message: line, level: "info" };
  if (typeof value !== "object" || Array.isArray(value)) return null;
  const rec = value as Record<string, unknown>;
  if (typeof rec.time !== "string" || rec.time === "") return null;
  if (typeof rec.message !== "string" || rec.message === "") return null;
  const level =
    typeof rec.level === "string" && LEVELS.includes(rec.level) ? (rec.level as LogLevel) : "info";
  return { time: rec.time, message: rec.message, level };
}

// The stored form of a row exactly as the page writes it: a record of a non-empty time, a non-empty
// message and a level, in that order and without blanks. Such a line is a row, and most lines of a
// log are; any other line is asked of rowFromLine.
const JSON_CHAR = String.raw`(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})`;
const STORED_ROW = new RegExp(
  `^\\{"time":"${JSON_CHAR}+","message":"${JSON_CHAR}+","level":"${JSON_CHAR}*"\\}$`,
);

/** Whether a line of a log file shows as a row (rowFromLine gives one), without building it. */
export function isRowLine(line: string): boolean {
  return STORED_ROW.test(line) || rowFromLine(line) !== null;
}

/** The lines of a log file (oldest first) as rows, newest first. */
export function rowsFromLines(lines: unknown): LogRow[] {
  if (!Array.isArray(lines)) return [];
  const rows: LogRow[] = [];
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (typeof line !== "string") continue;
    const row = rowFromLine(line);
    if (row) rows.push(row);
  }
  return rows;
}

/** The text of a log view entry: a row as "[time] message", a plain text unchanged. */
export function itemText(item: LogItem): string {
  return typeof item === "string" ? item : `[${item.time}] ${item.message}`;
}

export function itemLevel(item: LogItem): LogLevel {
  return typeof item === "string" ? "info" : item.level;
}

/** The text of a failed command: the shell rejects with a string; anything else is described. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err)
    return String((err as { message: unknown }).message);
  return String(err);
}
