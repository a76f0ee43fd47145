// Log rows of the client and server tabs, and the one-line form in which each is kept in the
// tab's log file.

export type LogLevel = "info" | "success" | "error";

export interface LogRow {
  /** Local date and time when the row was made; empty for a row read from a plain text line. */
  time: string;
  /** The message, already in the UI language of the moment the row was made. */
  message: string;
  level: LogLevel;
  /** Set on a row made only to be drawn, whose message is the start of the row's (see shownText):
   * the log's row store gives the whole text. */
  cut?: true;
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

/** Whether a line of a log file shows as a row (rowFromLine gives one). */
export function isRowLine(line: string): boolean {
  return rowFromLine(line) !== null;
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const TIME = ascii('{"time":"');
const MESSAGE = ascii('","message":"');
const LEVEL = ascii('","level":"');

// The end of `word` when bytes[at..] starts with it, else -1.
function expectWord(bytes: Uint8Array, at: number, word: Uint8Array): number {
  for (let k = 0; k < word.length; k++) if (bytes[at + k] !== word[k]) return -1;
  return at + word.length;
}

// The closing quote of the JSON string body that starts at `at` (before `end`), else -1.
function stringEnd(bytes: Uint8Array, at: number, end: number): number {
  while (at < end) {
    const c = bytes[at];
    if (c === QUOTE) return at;
    if (c < 0x20) return -1;
    if (c !== BACKSLASH) {
      at++;
      continue;
    }
    const e = bytes[at + 1];
    if (e === 0x75) {
      // \uXXXX
      for (let k = 2; k < 6; k++) {
        const h = bytes[at + k];
        if (!((h >= 0x30 && h <= 0x39) || (h >= 0x41 && h <= 0x46) || (h >= 0x61 && h <= 0x66))) return -1;
      }
      at += 6;
    } else if (e === QUOTE || e === BACKSLASH || e === 0x2f || e === 0x62 || e === 0x66 || e === 0x6e || e === 0x72 || e === 0x74) {
      at += 2;
    } else {
      return -1;
    }
  }
  return -1;
}

/**
 * Whether the UTF-8 line bytes[start..end) is a row exactly as the page stores it: a record of a
 * non-empty time, a non-empty message and a level, in that order and without blanks. Most lines of
 * a log are, and this tells them without making a text of them; for any other line it says false,
 * and rowFromLine decides.
 */
export function isStoredRow(bytes: Uint8Array, start: number, end: number): boolean {
  let at = expectWord(bytes, start, TIME);
  if (at < 0 || bytes[at] === QUOTE) return false;
  at = stringEnd(bytes, at, end);
  if (at < 0) return false;
  at = expectWord(bytes, at, MESSAGE);
  if (at < 0 || bytes[at] === QUOTE) return false;
  at = stringEnd(bytes, at, end);
  if (at < 0) return false;
  at = expectWord(bytes, at, LEVEL);
  if (at < 0) return false;
  at = stringEnd(bytes, at, end);
  return at >= 0 && at + 2 === end && bytes[at + 1] === 0x7d;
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

// What a row draws at most: the first SHOWN_CHARS characters of its text, and no more than
// SHOWN_LINES lines of it; the rest is an ellipsis. A message may be many megabytes, which no view
// can lay out in good time; copying the row gives all of it.
export const SHOWN_CHARS = 4000;
export const SHOWN_LINES = 100;

/** The start of `text` that a row draws, and whether that is not all of it. */
export function boundedText(text: string): { text: string; cut: boolean } {
  let end = Math.min(text.length, SHOWN_CHARS);
  // Line ends are looked for in the part that may be drawn only.
  const head = end < text.length ? text.slice(0, end) : text;
  let lf = -1;
  for (let n = 0; n < SHOWN_LINES; n++) {
    lf = head.indexOf("\n", lf + 1);
    if (lf < 0) break;
    if (n === SHOWN_LINES - 1) end = lf;
  }
  if (end >= text.length) return { text, cut: false };
  // Not between the two halves of a character outside the BMP.
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return { text: text.slice(0, end), cut: true };
}

/** What a log view draws of an entry (itemText, bounded) and whether the entry holds more. */
export function shownText(item: LogItem): { text: string; cut: boolean } {
  const shown = boundedText(itemText(item));
  return typeof item !== "string" && item.cut ? { text: shown.text, cut: true } : shown;
}

/** A row to draw in place of `row`: its message bounded as shownText bounds it. */
export function shownRow(row: LogRow): LogRow {
  const time = boundedText(row.time);
  if (time.cut) return { time: time.text, message: "", level: row.level, cut: true };
  const { text, cut } = boundedText(row.message);
  return cut ? { time: row.time, message: text, level: row.level, cut: true } : row;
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
