import { describe, expect, it } from "vitest";
import { RowLayout } from "../src/lib/rowLayout";

describe("the place of each row in a long list", () => {
  it("counts unmeasured rows with the estimate and finds the row at a height", () => {
    const layout = new RowLayout(20);
    layout.reset(0, 3);
    expect(layout.total).toBe(60);
    expect([0, 19.9, 20, 59, 60, 500, -5].map((y) => layout.indexAt(y))).toEqual([0, 0, 1, 2, 2, 2, 0]);
  });

  it("keeps measured heights when rows are put on top or added below, and says how far the old rows moved", () => {
    const layout = new RowLayout(20);
    // Two rows, keys 0 and 1 (the first rows read from a file).
    layout.reset(0, 2);
    layout.measure([[0, 50], [1, 30]], 0);
    expect(layout.total).toBe(80);

    // Two rows on top (keys -2 and -1): the measured rows keep 50 and 30, and sit 40 px lower.
    expect(layout.setRows(-2, 4)).toBe(40);
    expect([layout.top(2), layout.height(2), layout.height(3), layout.total]).toEqual([40, 50, 30, 120]);

    // A row below (older rows loaded after newer ones came in): nothing above moves.
    expect(layout.setRows(-2, 5)).toBe(0);
    expect([layout.top(4), layout.total]).toEqual([120, 140]);

    // A measured row put on top again counts with its height.
    layout.measure([[0, 33]], 0);
    expect(layout.setRows(-3, 6)).toBe(20);
    expect([layout.top(1), layout.top(3), layout.total]).toEqual([20, 73, 173]);

    // A list that lost rows starts afresh.
    expect(layout.setRows(-3, 2)).toBe(0);
    expect([layout.count, layout.total]).toEqual([2, 40]);
    layout.reset(0, 0);
    expect([layout.count, layout.total]).toEqual([0, 0]);
  });

  it("reports the change of height above the first row in view, and forgets every height on request", () => {
    const layout = new RowLayout(20);
    layout.reset(0, 4);
    expect(layout.measure([[0, 20.2], [3, 20]], 2)).toEqual({ changed: false, above: 0 });
    expect(layout.measure([[0, 45], [1, 15], [2, 60], [9, 99]], 2)).toEqual({ changed: true, above: 20 });
    expect([layout.top(1), layout.top(2), layout.top(3), layout.total]).toEqual([45, 60, 120, 140]);
    layout.forget();
    expect(layout.total).toBe(80);
  });

  it("places millions of rows with heights measured anywhere, as the sum of the heights above each", () => {
    const layout = new RowLayout(24.5);
    const heights = new Map<number, number>();
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    // Rows come in on top and below, and rows are measured in between, in several blocks.
    let topKey = 0;
    let count = 0;
    for (let round = 0; round < 40; round++) {
      const added = Math.floor(random() * 3);
      topKey -= added;
      count += added + Math.floor(random() * 100000);
      layout.setRows(topKey, count);
      const drawn: [number, number][] = [];
      const at = Math.floor(random() * count);
      for (let i = at; i < Math.min(count, at + 30); i++) {
        const h = 24.5 + Math.floor(random() * 3) * 19.5;
        drawn.push([i, h]);
        heights.set(topKey + i, h);
      }
      layout.measure(drawn, 0);
    }
    const topOf = (index: number) => {
      let y = index * 24.5;
      for (const [key, h] of heights) if (key < topKey + index) y += h - 24.5;
      return y;
    };
    expect(layout.count).toBe(count);
    expect(layout.total).toBeCloseTo(topOf(count), 6);
    for (let probe = 0; probe < 200; probe++) {
      const index = Math.floor(random() * count);
      expect(layout.top(index)).toBeCloseTo(topOf(index), 6);
      expect(layout.indexAt(layout.top(index) + 1)).toBe(index);
    }
  });
});
