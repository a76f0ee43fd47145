// Takes in the slices of a log file off the page's thread: each message { id, data } (a slice's
// `data`) is answered with { id, bytes, starts, long } (see takeSlice), or { id, error }; the
// buffers are handed over, not copied.
import { takeSlice } from "./logSlices";

self.onmessage = async (event: MessageEvent<{ id: number; data: string }>) => {
  const { id, data } = event.data;
  try {
    const { bytes, starts, long } = await takeSlice(data);
    (self as unknown as Worker).postMessage({ id, bytes, starts, long }, [bytes.buffer, starts.buffer]);
  } catch (error) {
    (self as unknown as Worker).postMessage({ id, error: String(error) });
  }
};
