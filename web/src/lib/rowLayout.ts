// Where each row of a long list sits when only the rows on screen are drawn. A row's height is
// known once it has been drawn and measured; until then it counts with an estimate. Rows are
// known by their keys (see logStore.ts: row i from the top has the key topKey + i, and rows are
// only put on top or added below), so a measured height stays with its row as rows come in, and a
// row measured once is not guessed again until the width of the list changes.
//
// Only measured rows cost memory: their heights are kept in blocks of keys, and a row's top is its
// index times the estimate plus what the measured rows above it differ from the estimate. Adding
// rows costs nothing per row, whatever the length of the list.

const BLOCK = 1024;

interface Block {
  /** Height of each key of the block; NaN while not measured. */
  heights: Float64Array;
  /** below[j]: what the measured rows of the block's first j keys differ from the estimate. */
  below: Float64Array;
}

export class RowLayout {
  private first = 0; // key of row 0
  private n = 0;
  private blocks = new Map<number, Block>();
  private order: number[] = []; // numbers of the blocks, ascending
  private before = new Float64Array(1); // before[j]: the difference in the blocks order[0..j)

  constructor(private readonly estimate: number) {}

  get count(): number {
    return this.n;
  }

  get total(): number {
    return this.n * this.estimate + this.before[this.order.length];
  }

  top(index: number): number {
    return index * this.estimate + this.differenceBelow(this.first + index) - this.differenceBelow(this.first);
  }

  height(index: number): number {
    const h = this.measured(this.first + index);
    return Number.isNaN(h) ? this.estimate : h;
  }

  /**
   * Takes the rows as they are now: `count` rows from the key `topKey` on. Rows put on top of the
   * old ones and rows added below them keep the heights measured so far; returns the height of the
   * rows put on top, by which the old rows moved down. A list that lost rows starts afresh.
   */
  setRows(topKey: number, count: number): number {
    const grown = topKey <= this.first && topKey + count >= this.first + this.n;
    if (!grown || this.n === 0) {
      this.reset(topKey, count);
      return 0;
    }
    const above = this.differenceBelow(this.first) - this.differenceBelow(topKey) + (this.first - topKey) * this.estimate;
    this.first = topKey;
    this.n = count;
    return above;
  }

  /** Forgets every row and takes `count` rows from the key `topKey` on, none measured. */
  reset(topKey: number, count: number): void {
    this.first = topKey;
    this.n = count;
    this.forget();
  }

  /**
   * Records drawn heights as [index, height] pairs. Returns whether any row changed and by how much
   * the rows above `firstShown` changed in all (what the view must scroll by to keep its place).
   */
  measure(drawn: readonly (readonly [number, number])[], firstShown: number) {
    let above = 0;
    const changed = new Set<number>();
    for (const [index, height] of drawn) {
      if (index < 0 || index >= this.n) continue;
      const delta = height - this.height(index);
      if (Math.abs(delta) < 0.5) continue;
      const key = this.first + index;
      const number = Math.floor(key / BLOCK);
      let block = this.blocks.get(number);
      if (!block) {
        block = { heights: new Float64Array(BLOCK).fill(NaN), below: new Float64Array(BLOCK + 1) };
        this.blocks.set(number, block);
      }
      block.heights[key - number * BLOCK] = height;
      changed.add(number);
      if (index < firstShown) above += delta;
    }
    if (changed.size === 0) return { changed: false, above: 0 };
    for (const number of changed) {
      const block = this.blocks.get(number)!;
      for (let j = 0; j < BLOCK; j++) {
        const h = block.heights[j];
        block.below[j + 1] = block.below[j] + (Number.isNaN(h) ? 0 : h - this.estimate);
      }
    }
    this.index();
    return { changed: true, above };
  }

  /** Forgets every measured height (the rows wrap differently at another width). */
  forget(): void {
    this.blocks.clear();
    this.index();
  }

  /** The row at height y from the top (the first or last row beyond either end). */
  indexAt(y: number): number {
    if (this.n === 0) return 0;
    let lo = 0;
    let hi = this.n - 1;
    while (lo < hi) {
      const mid = Math.floor((lo + hi + 1) / 2);
      if (this.top(mid) <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  private measured(key: number): number {
    const number = Math.floor(key / BLOCK);
    const block = this.blocks.get(number);
    return block ? block.heights[key - number * BLOCK] : NaN;
  }

  /** What the measured rows with keys below `key` differ from the estimate, in all. */
  private differenceBelow(key: number): number {
    const number = Math.floor(key / BLOCK);
    const order = this.order;
    let lo = 0;
    let hi = order.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order[mid] < number) lo = mid + 1;
      else hi = mid;
    }
    let sum = this.before[lo];
    if (lo < order.length && order[lo] === number) sum += this.blocks.get(number)!.below[key - number * BLOCK];
    return sum;
  }

  private index(): void {
    this.order = [...this.blocks.keys()].sort((a, b) => a - b);
    this.before = new Float64Array(this.order.length + 1);
    for (let j = 0; j < this.order.length; j++) {
      const below = this.blocks.get(this.order[j])!.below;
      this.before[j + 1] = this.before[j] + below[BLOCK];
    }
  }
}
