// Where each row of a long list sits when only the rows on screen are drawn. A row's height is
// known once it has been drawn and measured; until then it counts with an estimate. Heights stay
// with their rows as rows are put on top or added below, so a row measured once is not guessed
// again until the width of the list changes.

export class RowLayout {
  private items: readonly unknown[] = [];
  private heights = new Float64Array(0);
  /** offsets[i] is the top of row i; offsets[count] the height of all rows. */
  private offsets = new Float64Array(1);
  private measured = new WeakMap<object, number>();

  constructor(private readonly estimate: number) {}

  get count(): number {
    return this.items.length;
  }

  get total(): number {
    return this.offsets[this.items.length];
  }

  top(index: number): number {
    return this.offsets[index];
  }

  height(index: number): number {
    return this.heights[index];
  }

  /**
   * Takes the list's new rows. Rows put on top of the old ones and rows added below them keep the
   * heights measured so far; any other change looks each row up again. Returns the height of the
   * rows put on top, by which the old rows moved down.
   */
  sync(items: readonly unknown[]): number {
    const old = this.items;
    if (items === old) return 0;
    const n = items.length;
    const m = old.length;
    const heights = new Float64Array(n);
    let from = 0;
    let to = n;
    let above = 0;
    if (m > 0 && n >= m && items[n - m] === old[0] && items[n - 1] === old[m - 1]) {
      heights.set(this.heights.subarray(0, m), n - m);
      to = n - m;
    } else if (m > 0 && n >= m && items[0] === old[0] && items[m - 1] === old[m - 1]) {
      heights.set(this.heights.subarray(0, m), 0);
      from = m;
    }
    for (let i = from; i < to; i++) heights[i] = this.known(items[i]);
    if (from === 0 && to < n) for (let i = 0; i < to; i++) above += heights[i];
    this.items = items;
    this.heights = heights;
    this.offsets = new Float64Array(n + 1);
    this.refresh(0);
    return above;
  }

  /**
   * Records drawn heights as [index, height] pairs. Returns whether any row changed and by how much
   * the rows above `firstShown` changed in all (what the view must scroll by to keep its place).
   */
  measure(drawn: readonly (readonly [number, number])[], firstShown: number) {
    let lowest = Infinity;
    let above = 0;
    for (const [index, height] of drawn) {
      if (index < 0 || index >= this.items.length) continue;
      const delta = height - this.heights[index];
      const item = this.items[index];
      if (typeof item === "object" && item !== null) this.measured.set(item, height);
      if (Math.abs(delta) < 0.5) continue;
      this.heights[index] = height;
      if (index < firstShown) above += delta;
      lowest = Math.min(lowest, index);
    }
    if (lowest === Infinity) return { changed: false, above: 0 };
    this.refresh(lowest);
    return { changed: true, above };
  }

  /** Forgets every measured height (the rows wrap differently at another width). */
  forget(): void {
    this.measured = new WeakMap();
    this.heights.fill(this.estimate);
    this.refresh(0);
  }

  /** The row at height y from the top (the first or last row beyond either end). */
  indexAt(y: number): number {
    const n = this.items.length;
    if (n === 0) return 0;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private known(item: unknown): number {
    if (typeof item === "object" && item !== null) return this.measured.get(item) ?? this.estimate;
    return this.estimate;
  }

  private refresh(from: number): void {
    const n = this.items.length;
    for (let i = from; i < n; i++) this.offsets[i + 1] = this.offsets[i] + this.heights[i];
  }
}
