import { describe, expect, it } from "vitest";
import { RowLayout } from "../src/lib/rowLayout";

const rows = (names: string[]) => names.map((name) => ({ name }));

describe("the place of each row in a long list", () => {
  it("counts unmeasured rows with the estimate and finds the row at a height", () => {
    const layout = new RowLayout(20);
    layout.sync(rows(["a", "b", "c"]));
    expect(layout.total).toBe(60);
    expect([0, 19.9, 20, 59, 60, 500, -5].map((y) => layout.indexAt(y))).toEqual([0, 0, 1, 2, 2, 2, 0]);
  });

  it("keeps measured heights when rows are put on top or added below, and says how far the old rows moved", () => {
    const layout = new RowLayout(20);
    const [a, b, c, d, e] = rows(["a", "b", "c", "d", "e"]);
    layout.sync([b, c]);
    layout.measure([[0, 50], [1, 30]], 0);
    expect(layout.total).toBe(80);

    // Two rows on top: b and c keep 50 and 30, and sit 40 px lower.
    expect(layout.sync([e, a, b, c])).toBe(40);
    expect([layout.top(2), layout.height(2), layout.height(3), layout.total]).toEqual([40, 50, 30, 120]);

    // A row below (older rows loaded after newer ones came in): nothing above moves.
    expect(layout.sync([e, a, b, c, d])).toBe(0);
    expect([layout.top(4), layout.total]).toEqual([120, 140]);

    // Any other change looks the rows up by identity: b keeps its height.
    layout.sync([d, b]);
    expect([layout.height(0), layout.height(1), layout.total]).toEqual([20, 50, 70]);
    layout.sync([]);
    expect([layout.count, layout.total]).toEqual([0, 0]);
  });

  it("reports the change of height above the first row in view, and forgets every height on request", () => {
    const layout = new RowLayout(20);
    layout.sync(rows(["a", "b", "c", "d"]));
    expect(layout.measure([[0, 20.2], [3, 20]], 2)).toEqual({ changed: false, above: 0 });
    expect(layout.measure([[0, 45], [1, 15], [2, 60], [9, 99]], 2)).toEqual({ changed: true, above: 20 });
    expect([layout.top(1), layout.top(2), layout.top(3), layout.total]).toEqual([45, 60, 120, 140]);
    layout.forget();
    expect(layout.total).toBe(80);
  });
});
