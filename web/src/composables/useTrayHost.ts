// Whether the desktop shows tray icons now, for the close button's text and action. Hosts come and
// go while the page runs: the answer is known before the page is first drawn (startTrayHost,
// awaited before mounting), follows the shell's reports of every change, and is asked again
// before each close.
import { ref } from "vue";
import { listenTrayHost, trayHostPresent } from "./useBridge";

const present = ref(false);
let started: Promise<void> | undefined;
// Bumped by every answer or report, so that an answer asked for earlier never overwrites a
// report that arrived after it was given.
let seen = 0;

async function refresh(): Promise<boolean> {
  const asked = seen;
  const value = await trayHostPresent();
  if (asked === seen) {
    seen++;
    present.value = value;
  }
  return present.value;
}

// Subscribes first, then asks, so that no change falls between the two.
export function startTrayHost(): Promise<void> {
  started ??= listenTrayHost((value) => {
    seen++;
    present.value = value;
  }).then(async () => {
    await refresh();
  });
  return started;
}

export function useTrayHost() {
  return { present, refresh };
}
