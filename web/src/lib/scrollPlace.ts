// The reader's place in a long list whose scrolling element cannot be as high as its rows.
//
// Browsers cap an element's height (about 33 million px), so past `maxCanvas` the list scrolls a
// canvas of that height, and a scroll position stands for a proportional place among the rows.
// The place itself is kept in the rows' own coordinate (`rows`, 0 = the top row at the list's top
// edge) and the scroll position is derived from it, never the other way round except when the
// reader scrolls: so rows that come in above or below, which change the proportion, leave the rows
// in view where they were, and a scroll position rounded to whole pixels loses nothing.

export interface Extent {
  /** Height of all rows. */
  total: number;
  /** Height of the list's visible part. */
  view: number;
}

export class ScrollPlace {
  /** The reader's place: the list's scroll position in the rows' own coordinate. */
  rows = 0;
  // The scroll position that the place stands at: the one set for it last, or the reader's last
  // one taken in. Any other position the list reports is a scroll by the reader.
  private seen = NaN;

  /** `inset`: the list's padding above and below the rows, which scrolls with them. */
  constructor(
    private readonly maxCanvas: number,
    private readonly inset: number,
  ) {}

  /** Height of the element that gives the scroll bar its range. */
  canvasHeight(total: number): number {
    return Math.min(total, this.maxCanvas);
  }

  /** How far the scroll position and the place can go. */
  private ranges({ total, view }: Extent) {
    return {
      scroll: Math.max(0, this.canvasHeight(total) + 2 * this.inset - view),
      rows: Math.max(0, total + 2 * this.inset - view),
    };
  }

  // Past maxCanvas, a scroll position stands for a place in proportion; but where rows came in or
  // changed while the reader was away from either end, the proportion bends at a point (`bend`)
  // instead: the reader's place and scroll position, each part of the range on either side of it
  // in proportion. So the scroll position need not be set (which would cut short a scroll the
  // reader is making) when the rows change; `straighten` goes back to the plain proportion.
  private bend: { scroll: number; rows: number } | null = null;

  // The bend, when it lies inside both ranges.
  private bendIn(range: { scroll: number; rows: number }) {
    const b = this.bend;
    return b && b.scroll > 0 && b.scroll < range.scroll && b.rows > 0 && b.rows < range.rows ? b : null;
  }

  /** The place that a scroll position stands for. */
  placeAt(scroll: number, extent: Extent): number {
    const range = this.ranges(extent);
    if (extent.total <= this.maxCanvas) return scroll;
    const b = this.bendIn(range);
    if (b) {
      if (scroll <= b.scroll) return (scroll * b.rows) / b.scroll;
      return b.rows + ((scroll - b.scroll) * (range.rows - b.rows)) / (range.scroll - b.scroll);
    }
    return range.scroll > 0 ? (scroll * range.rows) / range.scroll : 0;
  }

  /** The scroll position that stands for the place. */
  scrollFor(rows: number, extent: Extent): number {
    const range = this.ranges(extent);
    if (extent.total <= this.maxCanvas) return rows;
    const b = this.bendIn(range);
    if (b) {
      if (rows <= b.rows) return (rows * b.scroll) / b.rows;
      return b.scroll + ((rows - b.rows) * (range.scroll - b.scroll)) / (range.rows - b.rows);
    }
    return range.rows > 0 ? (rows * range.scroll) / range.rows : 0;
  }

  /**
   * Past maxCanvas, keeps the scroll position where it stands for the place as the rows stand now,
   * by bending the proportion there (see `bend`); not at either end of the range, nor below
   * maxCanvas, where a scroll position is the place itself. Returns whether it did.
   */
  hold(extent: Extent): boolean {
    const range = this.ranges(extent);
    if (extent.total <= this.maxCanvas) return false;
    const rows = Math.min(Math.max(0, this.rows), range.rows);
    const bend = { scroll: this.seen, rows };
    if (!(bend.scroll > 0 && bend.scroll < range.scroll && rows > 0 && rows < range.rows)) return false;
    this.rows = rows;
    this.bend = bend;
    return true;
  }

  /** Whether the proportion is bent (see hold). */
  get bent(): boolean {
    return this.bend !== null;
  }

  /** Back to the plain proportion: the place stays, its scroll position is to be set anew. */
  straighten(): void {
    this.bend = null;
  }

  /**
   * The list stands at `scroll`: a scroll by the reader unless it is the position the place
   * stands at already. Called for each scroll event, and before anything changes the rows or sets
   * the position: the list reports a scroll only with the next frame, and a scroll not yet
   * reported must not be overwritten.
   */
  scrolled(scroll: number, extent: Extent): void {
    if (scroll === this.seen) return;
    this.seen = scroll;
    this.rows = this.placeAt(scroll, extent);
  }

  /**
   * Rows that came in or changed height above the place moved it by `delta`. A reader at the top
   * stays there and sees the newest rows; any other keeps the rows he was reading in view.
   */
  moved(delta: number): void {
    if (this.rows > 0) this.rows += delta;
  }

  /** The scroll position to set for the place as the rows stand now (the place is kept in range). */
  target(extent: Extent): number {
    this.rows = Math.min(Math.max(0, this.rows), this.ranges(extent).rows);
    return this.scrollFor(this.rows, extent);
  }

  /** The list took the position `scroll` (as the browser rounded and clamped it) from target. */
  applied(scroll: number): void {
    this.seen = scroll;
  }

  reset(): void {
    this.rows = 0;
    this.seen = NaN;
    this.bend = null;
  }
}
