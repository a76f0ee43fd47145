// useWindowFullscreen(): { isFullscreen: Ref<boolean>, start(): Promise<void> }
//   macOS inside the shell only (the title bar then leaves room for the system's window buttons):
//   after every resize it checks at 0, 50, 160 and 400 ms whether the window fills the screen and
//   mirrors it in the data-window-fullscreen attribute of <html>. Elsewhere start() does nothing.
import { onBeforeUnmount, ref } from "vue";
import { usePlatform } from "./usePlatform";
import { listenWindowResized, safeListen, windowLooksFullscreen } from "./useBridge";

const CHECK_DELAYS_MS = [0, 50, 160, 400];

export function useWindowFullscreen() {
  const { isMacos } = usePlatform();
  const isFullscreen = ref(false);
  const timers: ReturnType<typeof setTimeout>[] = [];
  const unlisten: (() => void)[] = [];
  let ended = false;

  function set(on: boolean) {
    isFullscreen.value = on;
    if (on) document.documentElement.setAttribute("data-window-fullscreen", "");
    else document.documentElement.removeAttribute("data-window-fullscreen");
  }
  const check = async () => {
    const on = await windowLooksFullscreen();
    if (!ended) set(on);
  };
  function recheck() {
    timers.splice(0).forEach(clearTimeout);
    for (const delay of CHECK_DELAYS_MS) timers.push(setTimeout(check, delay));
  }

  async function start() {
    if (!isMacos) return;
    await check();
    unlisten.push(await listenWindowResized(recheck));
    unlisten.push(
      await safeListen<unknown>("window-fullscreen-changed", (payload) => {
        if (payload === true) set(true);
        else void check();
      }),
    );
    window.addEventListener("resize", recheck);
    unlisten.push(() => window.removeEventListener("resize", recheck));
  }

  onBeforeUnmount(() => {
    ended = true;
    timers.splice(0).forEach(clearTimeout);
    unlisten.splice(0).forEach((f) => f());
    if (isMacos) document.documentElement.removeAttribute("data-window-fullscreen");
  });
  return { isFullscreen, start };
}
