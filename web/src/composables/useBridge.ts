// useBridge(): the one way from the page to the desktop shell. Outside the shell every call is
// skipped with a "[TWK] ..." console warning and resolves with no value.
//   safeInvoke<T>(command, args?): Promise<T | undefined>   rejects with the shell's error text
//   safeListen<T>(event, handler): Promise<() => void>       resolves with the unsubscribe function
//   safeOpenUrl(url): Promise<void>                          system handler, else a new window
//   windowMinimize / windowToggleMaximize / windowClose / windowHide / windowStartDragging():
//       Promise<void>, failures ignored
//   windowIsMaximized / windowIsFullscreen / windowLooksFullscreen(): Promise<boolean>, false on failure
//   trayHostPresent(): Promise<boolean>   whether the desktop shows tray icons now; false on failure
//   listenTrayHost(handler): Promise<() => void>   every change of that answer
//   listenWindowResized(handler): Promise<() => void>
//   syncWindowsChrome(dark, bg), quitApp(): as safeInvoke
import { shellIpc } from "./usePlatform";

const NOT_IN_SHELL = "[TWK] the page is not running inside the desktop shell";

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export async function safeInvoke<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
): Promise<T | undefined> {
  const ipc = shellIpc();
  if (!ipc) {
    console.warn(`${NOT_IN_SHELL}, skipping invoke: ${command}`);
    return undefined;
  }
  try {
    return (await ipc.invoke(command, args ?? {})) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export async function safeListen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const ipc = shellIpc();
  if (!ipc) {
    console.warn(`${NOT_IN_SHELL}, skipping listen: ${event}`);
    return () => {};
  }
  return ipc.listen(event, (payload) => handler(payload as T));
}

export async function safeOpenUrl(url: string): Promise<void> {
  const ipc = shellIpc();
  if (ipc) {
    try {
      await ipc.invoke("plugin:shell|open", { path: url });
      return;
    } catch {
      // fall through to a browser window
    }
  }
  window.open(url, "_blank");
}

async function windowCommand(name: string): Promise<unknown> {
  const ipc = shellIpc();
  if (!ipc) return undefined;
  return ipc.invoke(`plugin:window|${name}`, {});
}

async function windowAction(name: string): Promise<void> {
  try {
    await windowCommand(name);
  } catch {
    // a window that cannot do it simply stays as it is
  }
}

async function windowQuery(name: string): Promise<boolean> {
  try {
    return (await windowCommand(name)) === true;
  } catch {
    return false;
  }
}

export const windowMinimize = () => windowAction("minimize");
export const windowToggleMaximize = () => windowAction("toggle_maximize");
export const windowClose = () => windowAction("close");
export const windowHide = () => windowAction("hide");
export const windowStartDragging = () => windowAction("start_dragging");
export const windowIsMaximized = () => windowQuery("is_maximized");
export const windowIsFullscreen = () => windowQuery("is_fullscreen");

// Tray hosts come and go while the page runs: asked each time it matters. Where the shell cannot
// tell, the answer is no, so that the window is never hidden with nothing to bring it back.
export async function trayHostPresent(): Promise<boolean> {
  const ipc = shellIpc();
  if (!ipc) return false;
  try {
    return (await ipc.invoke("plugin:tray|host_present", {})) === true;
  } catch {
    return false;
  }
}

interface Size {
  width: number;
  height: number;
}

const near = (a: Size, b: Size) => a.width >= b.width - 8 && a.height >= b.height - 8;

// Whether the window fills its screen: the shell's own answer, else its size against the
// monitor's, else the page's size against the screen's.
export async function windowLooksFullscreen(): Promise<boolean> {
  const ipc = shellIpc();
  if (!ipc) return false;
  const screenSize = { width: window.screen.width, height: window.screen.height };
  const pageInner = { width: window.innerWidth, height: window.innerHeight };
  const pageOuter = { width: window.outerWidth, height: window.outerHeight };
  const screenKnown = screenSize.width > 0 && screenSize.height > 0;
  const within = (s: Size) =>
    Math.abs(s.width - screenSize.width) <= 8 && Math.abs(s.height - screenSize.height) <= 8;
  try {
    if ((await ipc.invoke("plugin:window|is_fullscreen", {})) === true) return true;
    const monitor = (await ipc.invoke("plugin:window|current_monitor", {})) as { size?: Size } | null;
    if (monitor?.size) {
      const outer = (await ipc.invoke("plugin:window|outer_size", {})) as Size;
      const inner = (await ipc.invoke("plugin:window|inner_size", {})) as Size;
      if (near(outer, monitor.size) || near(inner, monitor.size)) return true;
    }
    return screenKnown && (within(pageInner) || within(pageOuter));
  } catch {
    return screenKnown && within(pageInner);
  }
}

export async function listenTrayHost(handler: (present: boolean) => void): Promise<() => void> {
  const ipc = shellIpc();
  if (!ipc) return () => {};
  try {
    return await ipc.listen("twk://tray-host", (payload) => handler(payload === true));
  } catch {
    return () => {};
  }
}

export async function listenWindowResized(handler: (size: Size) => void): Promise<() => void> {
  const ipc = shellIpc();
  if (!ipc) return () => {};
  try {
    return await ipc.listen("twk://resize", (payload) => handler(payload as Size));
  } catch {
    return () => {};
  }
}

export const syncWindowsChrome = (dark: boolean, bg: string) =>
  safeInvoke<void>("sync_windows_chrome", { dark, bg });

export const quitApp = () => safeInvoke<void>("quit_app");

export function useBridge() {
  return {
    safeInvoke,
    safeListen,
    safeOpenUrl,
    windowMinimize,
    windowToggleMaximize,
    windowClose,
    windowHide,
    windowStartDragging,
    windowIsMaximized,
    windowIsFullscreen,
    windowLooksFullscreen,
    trayHostPresent,
    listenTrayHost,
    listenWindowResized,
    syncWindowsChrome,
    quitApp,
  };
}
