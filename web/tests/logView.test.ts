import { deflateRawSync } from "node:zlib";
import { afterEach, describe, expect, it } from "vitest";
import { useLogView } from "../src/composables/useLogView";
import { itemText, rowToEntry, rowsFromLines } from "../src/lib/logRows";

// A log file of these lines behind a stand-in for the shell's IPC object: load_logs answers slices
// as the shell does (whole lines, newest first, `before` for the older ones); `hold` keeps the
// answers back until released.
// An older slice is bound to the file the reading began with (`file`, its inode and size then, as
// the shell names it): `replace` puts another file in its place, as a rename over it does.
function shell(lines: string[], { invalidBelow = -1 } = {}) {
  let file = Buffer.from(lines.map((l) => `${l}\n`).join(""));
  let inode = 1;
  const calls: Record<string, unknown>[] = [];
  const held: (() => void)[] = [];
  let hold = false;
  const changed = { start: 0, end: 0, valid: true, data: "AwA=", file: "", changed: true };
  const slice = ({ bytes, before, file: name }: { bytes: number; before?: number; file?: string }) => {
    if (before !== undefined && name !== undefined) {
      const [dev, ino, size] = name.split(":").map(Number);
      if (dev !== 1 || ino !== inode || file.length < size || before > size) return changed;
    }
    if (before !== undefined && before <= file.length && file[before - 1] !== 10) return changed;
    const end = before ?? file.length;
    const named = { file: name !== undefined && before !== undefined ? name : `1:${inode}:${file.length}` };
    if (end > file.length || end === 0) return { start: 0, end: 0, valid: true, data: "AwA=", ...named };
    let start = Math.max(0, end - bytes);
    while (start > 0 && file[start - 1] !== 10) start++;
    if (start >= end) {
      start = Math.max(0, end - bytes);
      while (start > 0 && file[start - 1] !== 10) start--;
    }
    const valid = start >= invalidBelow;
    const data = deflateRawSync(valid ? file.subarray(start, end) : Buffer.alloc(0)).toString("base64");
    return { start, end, valid, data, ...named };
  };
  window.__TWK_IPC__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, ...args });
      if (command !== "load_logs") return null;
      if (hold) await new Promise<void>((resolve) => held.push(resolve));
      return slice(args as { bytes: number; before?: number });
    },
    listen: async () => () => {},
  } as unknown as typeof window.__TWK_IPC__;
  return {
    calls,
    replace: (other: string[]) => {
      file = Buffer.from(other.map((l) => `${l}\n`).join(""));
      inode++;
    },
    hold: () => (hold = true),
    release: () => {
      hold = false;
      for (const go of held.splice(0)) go();
    },
    waitHeld: async () => {
      while (held.length === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    },
  };
}

const LINES = Array.from({ length: 20000 }, (_, i) =>
  i % 7 === 3 ? `plain ${i}` : i % 7 === 5 ? `[${i}]` : rowToEntry({ time: `t${i}`, message: `row ${i} ☃`, level: "info" }),
);

const shown = (view: ReturnType<typeof useLogView>) => {
  const rows = view.rows.value;
  return Array.from({ length: rows.count }, (_, i) => itemText(rows.store.at(i)));
};

describe("a tab's log view loading its file", () => {
  afterEach(() => {
    delete (window as { __TWK_IPC__?: unknown }).__TWK_IPC__;
  });

  it("asks for slices newest first, each before the last one's start, and shows every row once in order", async () => {
    const ipc = shell(LINES);
    const view = useLogView("client");
    await view.loadRows();
    expect(shown(view)).toEqual(rowsFromLines(LINES).map(itemText));
    const asked = ipc.calls.filter((c) => c.command === "load_logs");
    expect(asked.length).toBeGreaterThan(3);
    expect(asked[0]).toEqual({ command: "load_logs", source: "client", bytes: 128 << 10 });
    // Each later call starts where the answer before it began, and the slices grow.
    for (let k = 1; k < asked.length; k++) {
      expect(asked[k].before).toBeGreaterThan(0);
      if (k > 1) expect(asked[k].before).toBeLessThan(asked[k - 1].before as number);
      expect(asked[k].bytes).toBeGreaterThanOrEqual(asked[k - 1].bytes as number);
    }
    // Lines read back are not appended again.
    expect(ipc.calls.filter((c) => c.command === "append_log")).toEqual([]);
  });

  it("keeps rows added while it loads above the file's, and stops at a clear", async () => {
    const ipc = shell(LINES);
    const view = useLogView("client");
    ipc.hold();
    const loading = view.loadRows();
    await ipc.waitHeld();
    view.addRow("during", "success");
    ipc.release();
    await loading;
    const rows = shown(view);
    expect(rows[0]).toMatch(/^\[.+\] during$/);
    expect(rows.slice(1)).toEqual(rowsFromLines(LINES).map(itemText));

    // A clear while slices are on their way: nothing of the file comes back, and no more is asked.
    ipc.hold();
    const again = view.loadRows();
    await ipc.waitHeld();
    view.clearRows();
    const asked = ipc.calls.filter((c) => c.command === "load_logs").length;
    ipc.release();
    await again;
    expect(shown(view)).toEqual([]);
    expect(ipc.calls.filter((c) => c.command === "load_logs").length).toBe(asked);
    expect(ipc.calls.at(-1)).toEqual({ command: "clear_logs", source: "client" });
  });

  it("shows none of the file's rows when part of it is not UTF-8, and keeps the others", async () => {
    const ipc = shell(LINES, { invalidBelow: 1000 });
    const view = useLogView("server");
    ipc.hold();
    const loading = view.loadRows();
    await ipc.waitHeld();
    view.addRow("kept");
    ipc.release();
    await loading;
    expect(view.rows.value.count).toBe(1);
    expect(shown(view)[0]).toMatch(/^\[.+\] kept$/);
  });

  it("starts over when another file takes the place of the one it reads, and shows the rows of that one only", async () => {
    const ipc = shell(LINES);
    const view = useLogView("client");
    ipc.hold();
    const loading = view.loadRows();
    await ipc.waitHeld();
    ipc.release();
    // The newest slice is in; the next is on its way.
    while (view.rows.value.count === 0) await new Promise((resolve) => setTimeout(resolve, 1));
    ipc.hold();
    await ipc.waitHeld();
    view.addRow("during");
    // A longer file, of other lines, renamed over it: no offset of the old one fits it.
    const other = Array.from({ length: 30000 }, (_, i) =>
      rowToEntry({ time: `n${i}`, message: `new ${i} ${"x".repeat(i % 13)}`, level: "success" }),
    );
    ipc.replace(other);
    ipc.release();
    await loading;
    const rows = shown(view);
    expect(rows[0]).toMatch(/^\[.+\] during$/);
    expect(rows.slice(1)).toEqual(rowsFromLines(other).map(itemText));
    // Read afresh: the newest slice of the new file was asked for without an offset.
    const asked = ipc.calls.filter((c) => c.command === "load_logs");
    expect(asked.filter((c) => c.before === undefined).length).toBe(2);
    for (const c of asked) if (c.before !== undefined) expect(typeof c.file).toBe("string");
  });
});
