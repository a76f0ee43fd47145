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

  /** The place that a scroll position stands for. */
  placeAt(scroll: number, extent: Extent): number {
    const range = this.ranges(extent);
    if (extent.total <= this.maxCanvas) return scroll;
    return range.scroll > 0 ? (scroll * range.rows) / range.scroll : 0;
  }

  /** The scroll position that stands for the place. */
  scrollFor(rows: number, extent: Extent): number {
    const range = this.ranges(extent);
    if (extent.total <= this.maxCanvas) return rows;
    return range.rows > 0 ? (rows * range.scroll) / range.rows : 0;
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
  }
}
