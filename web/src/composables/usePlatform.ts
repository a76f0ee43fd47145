// usePlatform(): Platform — the platform record, worked out once from the user agent and the
// presence of the shell's IPC object (window.__TWK_IPC__).
//   os: "windows" | "macos" | "linux" | "web"
//   inShell: the page runs inside the desktop shell
//   usesCustomCaption: inShell on Windows or Linux (the page draws its caption buttons)
//   isMacos, isWindows: inShell on that system
export type Os = "windows" | "macos" | "linux" | "web";

export interface Platform {
  os: Os;
  inShell: boolean;
  usesCustomCaption: boolean;
  isMacos: boolean;
  isWindows: boolean;
}

export interface ShellIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __TWK_IPC__?: ShellIpc;
  }
}

export function detectOs(userAgent: string): Os {
  if (/windows/i.test(userAgent)) return "windows";
  if (userAgent.includes("Mac OS X") || userAgent.includes("Macintosh")) return "macos";
  if (userAgent.includes("Linux") || userAgent.includes("X11")) return "linux";
  return "web";
}

export function shellIpc(): ShellIpc | undefined {
  return typeof window !== "undefined" ? window.__TWK_IPC__ : undefined;
}

export function makePlatform(userAgent: string, inShell: boolean): Platform {
  const os = detectOs(userAgent);
  return {
    os,
    inShell,
    usesCustomCaption: inShell && (os === "windows" || os === "linux"),
    isMacos: inShell && os === "macos",
    isWindows: inShell && os === "windows",
  };
}

let platform: Platform | undefined;

export function usePlatform(): Platform {
  platform ??= Object.freeze(
    makePlatform(typeof navigator !== "undefined" ? navigator.userAgent : "", shellIpc() !== undefined),
  );
  return platform;
}
