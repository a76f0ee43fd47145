// UI language: chosen at start-up from the cookie "i18n_redirected", then the browser's preferred
// languages, then "zh-CN"; switched from the title bar. Each language's messages are a module of
// src/locales, loaded the first time the language is used.
import { createI18n } from "vue-i18n";

export const LOCALES = ["zh-CN", "en-US", "ja-JP"] as const;
export type Locale = (typeof LOCALES)[number];
export const DEFAULT_LOCALE: Locale = "zh-CN";
export const LOCALE_COOKIE = "i18n_redirected";

const BY_PRIMARY_SUBTAG: Record<string, Locale> = { zh: "zh-CN", en: "en-US", ja: "ja-JP" };

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (LOCALES as readonly string[]).includes(value);
}

// The cookie wins when it names one of our languages exactly; else the first preferred language
// whose primary subtag is zh, en or ja (later entries do not count); else zh-CN.
export function chooseLocale(cookie: string | undefined, preferred: readonly string[]): Locale {
  if (isLocale(cookie)) return cookie;
  for (const tag of preferred) {
    const match = BY_PRIMARY_SUBTAG[tag.split("-")[0].toLowerCase()];
    if (match) return match;
  }
  return DEFAULT_LOCALE;
}

export function readCookie(name: string): string | undefined {
  for (const part of document.cookie.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === name) return decodeURIComponent(part.slice(eq + 1).trim());
  }
  return undefined;
}

// The web view of the desktop shell serves the page from its own URL scheme, where WebKit keeps
// no cookies; there the choice goes to local storage under the cookie's name instead.
export function writeLocaleCookie(locale: Locale) {
  const expires = new Date(Date.now() + 365 * 24 * 60 * 60 * 1000).toUTCString();
  document.cookie = `${LOCALE_COOKIE}=${encodeURIComponent(locale)}; expires=${expires}; path=/; SameSite=Lax`;
  if (readCookie(LOCALE_COOKIE) === locale) return;
  try {
    localStorage.setItem(LOCALE_COOKIE, locale);
  } catch {
    // not kept
  }
}

export function readStoredLocale(): string | undefined {
  const cookie = readCookie(LOCALE_COOKIE);
  if (cookie !== undefined) return cookie;
  if (navigator.cookieEnabled && cookiesWork()) return undefined;
  try {
    return localStorage.getItem(LOCALE_COOKIE) ?? undefined;
  } catch {
    return undefined;
  }
}

function cookiesWork(): boolean {
  const probe = "twk_cookie_probe";
  document.cookie = `${probe}=1; path=/; SameSite=Lax`;
  const works = readCookie(probe) === "1";
  document.cookie = `${probe}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; SameSite=Lax`;
  return works;
}

const loaders: Record<Locale, () => Promise<{ default: Record<string, unknown> }>> = {
  "zh-CN": () => import("./locales/zh-CN"),
  "en-US": () => import("./locales/en-US"),
  "ja-JP": () => import("./locales/ja-JP"),
};

export const i18n = createI18n({
  legacy: false,
  locale: DEFAULT_LOCALE,
  fallbackLocale: false,
  missingWarn: false,
  fallbackWarn: false,
  messages: {},
});

async function ensureMessages(locale: Locale) {
  if (!i18n.global.availableLocales.includes(locale)) {
    const module = await loaders[locale]();
    i18n.global.setLocaleMessage(locale, module.default as never);
  }
}

// Loads the language's messages (once), makes it current and rewrites the cookie.
export async function setLocale(locale: Locale) {
  await ensureMessages(locale);
  i18n.global.locale.value = locale;
  document.documentElement.setAttribute("lang", locale);
  writeLocaleCookie(locale);
}

export function currentLocale(): Locale {
  return i18n.global.locale.value as Locale;
}

export async function setupLocale() {
  await setLocale(chooseLocale(readStoredLocale(), navigator.languages ?? []));
}
