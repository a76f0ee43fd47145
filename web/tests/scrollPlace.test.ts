import { describe, expect, it } from "vitest";
import { RowLayout } from "../src/lib/rowLayout";
import { ScrollPlace } from "../src/lib/scrollPlace";

const ROW = 24.5;
const INSET = 12;
const MAX = 8_000_000;
const VIEW = 400;

// A list as the log view runs it: the layout, the place, and the list element's scroll position as
// a browser keeps it (whole pixels, within the canvas' range), which reports every change back as
// a scroll.
function list(rows: number) {
  const layout = new RowLayout(ROW);
  layout.reset(0, rows);
  const place = new ScrollPlace(MAX, INSET);
  let topKey = 0;
  let scroll = 0;
  const extent = () => ({ total: layout.total, view: VIEW });
  const maxScroll = () => Math.max(0, place.canvasHeight(layout.total) + 2 * INSET - VIEW);
  const setScroll = (to: number) => {
    scroll = Math.min(Math.max(0, Math.round(to)), maxScroll());
  };
  return {
    layout,
    place,
    get scroll() {
      return scroll;
    },
    /** The reader drags the list to a fraction of its range. */
    scrollTo(fraction: number) {
      setScroll(fraction * maxScroll());
      place.scrolled(scroll, extent());
    },
    /** Rows come in: `onTop` above the others, `below` under them; the view follows its place. */
    add(onTop: number, below = 0) {
      place.scrolled(scroll, extent());
      topKey -= onTop;
      place.moved(layout.setRows(topKey, layout.count + onTop + below));
      place.hold(extent());
      this.apply();
    },
    /** The scroll position set for the place, as the view sets it. */
    apply() {
      const before = scroll;
      setScroll(place.target(extent()));
      place.applied(scroll);
      place.scrolled(scroll, extent());
      return scroll !== before;
    },
    /** The reader scrolls by `pixels`. */
    scrollBy(pixels: number) {
      setScroll(scroll + pixels);
      place.scrolled(scroll, extent());
    },
    /** The row at the top edge of the list (by key) and how far into it the edge is. */
    rowInView() {
      const y = place.rows - INSET;
      const index = layout.indexAt(y);
      return { key: topKey + index, into: y - layout.top(index) };
    },
    extent,
  };
}

describe("the reader's place in a list taller than the scroll range", () => {
  const sizes = [2_000, 200_000, 326_000, 327_000, 1_000_000, 4_000_000];
  it.each(sizes)("%i rows: the row being read stays put as rows come in on top and below", (rows) => {
    for (const fraction of [0.2, 0.5, 0.999, 1]) {
      const view = list(rows);
      view.scrollTo(fraction);
      const reading = view.rowInView();
      for (let n = 0; n < 60; n++) {
        view.add(1);
        expect(view.rowInView().key, `${fraction}, after ${n + 1} new rows`).toBe(reading.key);
        expect(view.rowInView().into).toBeCloseTo(reading.into, 6);
      }
      // Older rows read in below, as while the log loads, and a burst on top.
      view.add(0, 250_000);
      view.add(25);
      expect(view.rowInView().key, `${fraction}, after rows below`).toBe(reading.key);
      expect(view.rowInView().into).toBeCloseTo(reading.into, 6);
      // The scroll bar agrees with the place to within one of its pixels.
      const { total } = view.extent();
      const perPixel = Math.max(1, (total + 2 * INSET - VIEW) / (Math.min(total, MAX) + 2 * INSET - VIEW));
      expect(Math.abs(view.place.placeAt(view.scroll, view.extent()) - view.place.rows)).toBeLessThanOrEqual(perPixel);
    }
  });

  it.each(sizes)("%i rows: a reader at the top sees the newest row", (rows) => {
    const view = list(rows);
    view.scrollTo(0);
    view.add(3);
    view.add(0, 1000);
    expect(view.rowInView()).toEqual({ key: -3, into: -INSET });
    expect(view.scroll).toBe(0);
  });

  it("a scroll by the reader moves the place in proportion past the range, one to one below it", () => {
    const place = new ScrollPlace(MAX, INSET);
    const small = { total: 1_000_000, view: VIEW };
    const big = { total: 80_000_000, view: VIEW };
    expect(place.placeAt(1234, small)).toBe(1234);
    expect(place.scrollFor(1234, small)).toBe(1234);
    const end = MAX + 2 * INSET - VIEW;
    expect(place.placeAt(end, big)).toBe(big.total + 2 * INSET - VIEW);
    expect(place.placeAt(end / 2, big)).toBeCloseTo((big.total + 2 * INSET - VIEW) / 2, 6);
    expect(place.scrollFor(place.placeAt(777, big), big)).toBeCloseTo(777, 6);
    // The scroll the place itself set is no move of the reader's.
    place.rows = 5_000_000.25;
    place.applied(Math.round(place.target(big)));
    place.scrolled(Math.round(place.target(big)), big);
    expect(place.rows).toBe(5_000_000.25);
    place.scrolled(0, big);
    expect(place.rows).toBe(0);
  });

  it("past the range, rows that come in leave the scroll position where it stands until the reader rests", () => {
    for (const fraction of [0.001, 0.3, 0.9]) {
      const view = list(400_000); // 9.8 million px
      view.scrollTo(fraction);
      const at = view.scroll;
      const reading = view.rowInView();
      // Slices of older rows below, and rows on top: the position is not set, the rows stay.
      for (let n = 0; n < 10; n++) {
        view.add(n % 3 === 0 ? 2 : 0, 100_000 * (n + 1));
        expect(view.scroll, `${fraction}, step ${n}`).toBe(at);
      }
      const moved = view.rowInView();
      expect(moved.key).toBe(reading.key);
      expect(moved.into).toBeCloseTo(reading.into, 6);
      // The reader goes on from there, a pixel down and back up again.
      const place = view.place.rows;
      view.scrollBy(1);
      expect(view.place.rows).toBeGreaterThan(place);
      view.scrollBy(-1);
      expect(view.place.rows).toBeCloseTo(place, 6);
      // At rest the plain proportion is back: the position moves, the place stays.
      view.place.straighten();
      expect(view.apply()).toBe(true);
      expect(view.place.rows).toBeCloseTo(place, 6);
      const { total } = view.extent();
      const perPixel = (total + 2 * INSET - VIEW) / (MAX + 2 * INSET - VIEW);
      expect(Math.abs(view.place.placeAt(view.scroll, view.extent()) - view.place.rows)).toBeLessThanOrEqual(perPixel);
      // Both ends stay the ends.
      view.scrollTo(0);
      expect(view.place.rows).toBe(0);
      view.scrollTo(1);
      expect(view.place.rows).toBe(total + 2 * INSET - VIEW);
    }
  });
});
