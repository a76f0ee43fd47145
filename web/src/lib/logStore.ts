// The rows of one log view, newest first: rows added while the page runs on top, the log file's
// rows below them.
//
// A log file may hold millions of rows. Its lines arrive in slices, newest slice first; a slice
// keeps its lines as UTF-8 bytes with the offset at which each row's line starts, and a row is made
// into an object only when it is asked for (while it is drawn; a few are kept). Rows added while
// the page runs are few and are kept as objects.
//
// Each row has a key that stays the same while the row is in the list: the rows added while the
// page runs count down from -1 (the newest has the lowest key), the file's rows count up from 0
// (the newest is 0). Row i of the list, counted from the top, has the key topKey + i.
import { itemText, rowFromLine, shownRow, type LogItem, type LogRow } from "./logRows";
import { LONG_LINE, takeLines } from "./logSlices";

interface Slice {
  /** The slice's lines, each followed by an LF, as UTF-8. */
  bytes: Uint8Array;
  /** Where the line of each row starts in `bytes`, in file order (the newest row last). */
  starts: Uint32Array;
  /** The loaded index (0 = the file's newest row) of the slice's newest row. */
  first: number;
  /** The rows to draw of lines longer than LONG_LINE, by the start of the line (SliceRows). */
  long: Map<number, LogRow>;
}

/** One state of a store, as a view shows it; a new one after every change. */
export interface LogRowsView {
  readonly store: LogRowStore;
  /** Rows in the list. */
  readonly count: number;
  /** The key of the top row. */
  readonly topKey: number;
  /** Changes when rows went away (a clear): keys seen before then mean nothing any more. */
  readonly epoch: number;
}

const CACHED = 1024;
const LF = 10;

export class LogRowStore {
  private added: LogRow[] = []; // oldest first
  private slices: Slice[] = []; // newest first
  private loaded = 0;
  private cache = new Map<number, LogItem>();
  private decoder = new TextDecoder();
  private generation = 0;

  get count(): number {
    return this.added.length + this.loaded;
  }

  get topKey(): number {
    return -this.added.length;
  }

  /** Rows read from the file so far. */
  get loadedCount(): number {
    return this.loaded;
  }

  get epoch(): number {
    return this.generation;
  }

  view(): LogRowsView {
    return { store: this, count: this.count, topKey: this.topKey, epoch: this.generation };
  }

  /** A new row on top. */
  add(row: LogRow): void {
    this.added.push(row);
  }

  /**
   * The next older slice of the file: its lines as UTF-8, each followed by an LF, oldest first,
   * where each row's line starts and the rows to draw of its long lines (SliceRows; found here
   * when not given). The bytes are kept as they are. Its rows go below every row there is.
   * Returns how many rows it added.
   */
  addSlice(bytes: Uint8Array, starts?: Uint32Array, long?: Map<number, LogRow>): number {
    if (!starts || !long) ({ starts, long } = takeLines(bytes));
    const rows = starts.length;
    if (rows === 0) return 0;
    this.slices.push({ bytes, starts, first: this.loaded, long });
    this.loaded += rows;
    return rows;
  }

  /** Leaves out every row read from the file (the rows added while the page runs stay). */
  dropLoaded(): void {
    this.slices = [];
    this.loaded = 0;
    this.cache.clear();
    this.generation++;
  }

  clear(): void {
    this.added = [];
    this.dropLoaded();
  }

  /** Row `index` from the top. */
  at(index: number): LogItem {
    return this.byKey(this.topKey + index);
  }

  /**
   * The row with this key, to be drawn: a row of a long line has only the start of its message
   * (and `cut` set); fullText gives all of it.
   */
  byKey(key: number): LogItem {
    if (key < 0) return this.added[-key - 1];
    let item = this.cache.get(key);
    if (item === undefined) {
      item = this.loadedRow(key, false);
      if (this.cache.size >= CACHED) this.cache.clear();
      this.cache.set(key, item);
    }
    return item;
  }

  /** The whole text of the row with this key (itemText), whatever its length. */
  fullText(key: number): string {
    return itemText(key < 0 ? this.added[-key - 1] : this.loadedRow(key, true));
  }

  private loadedRow(index: number, whole: boolean): LogItem {
    const slices = this.slices;
    let lo = 0;
    let hi = slices.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (slices[mid].first <= index) lo = mid;
      else hi = mid - 1;
    }
    const slice = slices[lo];
    const start = slice.starts[slice.starts.length - 1 - (index - slice.first)];
    if (!whole) {
      const long = slice.long.get(start);
      if (long) return long;
    }
    let end = slice.bytes.indexOf(LF, start);
    if (end < 0) end = slice.bytes.length;
    const line = this.decoder.decode(slice.bytes.subarray(start, end));
    const row = rowFromLine(line) ?? { time: "", message: line, level: "info" as const };
    return !whole && end - start > LONG_LINE ? shownRow(row) : row;
  }
}
