// Slices of a log file as load_logs sends them when it is given `bytes` (the newest first), and
// what the page makes of one before its rows go into the view: the slice's bytes and where each
// row's line starts in them. A worker does this off the page's thread (logSlices.worker.ts); the
// page does it itself where no worker can be started.
import { isRowLine, isStoredRow, rowFromLine, shownRow, type LogRow } from "./logRows";

/** One slice of a log file, as load_logs answers when it is given `bytes`. */
export interface LogSlice {
  /** The byte range of the file that the slice covers; start 0 is the last slice. */
  start: number;
  end: number;
  /** False when the range is not UTF-8: the file then reads as no lines at all. */
  valid: boolean;
  /** The slice's lines, each followed by an LF, as UTF-8, compressed as raw DEFLATE, in base64. */
  data: string;
  /** The file read; handed back with `before`, so that an older slice is of the same file. */
  file?: string;
  /** The file is not the one the reading began with any more (or `before` is no line start of
   * it): the slice holds nothing, and the file must be read afresh. */
  changed?: boolean;
}

/**
 * A slice taken in: its lines' bytes and the start of each row's line, in file order; and for
 * each row of a line longer than LONG_LINE bytes, by the start of its line, the row to draw
 * (shownRow): so that the page never reads such a line but to copy it.
 */
export interface SliceRows {
  bytes: Uint8Array;
  starts: Uint32Array;
  long: Map<number, LogRow>;
}

/** Lines longer than this (in bytes) are read off the page's thread only (see SliceRows). */
export const LONG_LINE = 16 << 10;

export function isSlice(value: unknown): value is LogSlice {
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

/** The bytes of a slice's `data`. */
export async function sliceBytes(data: string): Promise<Uint8Array> {
  const inflated = new Blob([base64Bytes(data) as BlobPart])
    .stream()
    .pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(inflated).arrayBuffer());
}

const LF = 10;

/**
 * Where the line of each row starts in `bytes` (lines each followed by an LF), in file order:
 * the lines that rowFromLine makes a row of. Lines in the page's own form are told by their bytes;
 * only the others are read as text. With `long`, the rows of lines longer than LONG_LINE go into
 * it as SliceRows says.
 */
export function rowStarts(bytes: Uint8Array, long?: Map<number, LogRow>): Uint32Array {
  const decoder = new TextDecoder();
  let starts = new Uint32Array(Math.max(16, bytes.length >> 6));
  let rows = 0;
  for (let at = 0; at < bytes.length; ) {
    let end = bytes.indexOf(LF, at);
    if (end < 0) end = bytes.length;
    let row = end > at;
    if (row && long && end - at > LONG_LINE) {
      const line = decoder.decode(bytes.subarray(at, end));
      const made = rowFromLine(line);
      row = made !== null;
      if (made) long.set(at, shownRow(made));
    } else if (row) {
      row = isStoredRow(bytes, at, end) || isRowLine(decoder.decode(bytes.subarray(at, end)));
    }
    if (row) {
      if (rows === starts.length) {
        const more = new Uint32Array(starts.length * 2);
        more.set(starts);
        starts = more;
      }
      starts[rows++] = at;
    }
    at = end + 1;
  }
  return starts.slice(0, rows);
}

/** A slice's lines taken in (see SliceRows). */
export function takeLines(bytes: Uint8Array): SliceRows {
  const long = new Map<number, LogRow>();
  return { bytes, starts: rowStarts(bytes, long), long };
}

/** A slice's `data` taken in, all of it here. */
export async function takeSlice(data: string): Promise<SliceRows> {
  return takeLines(await sliceBytes(data));
}
