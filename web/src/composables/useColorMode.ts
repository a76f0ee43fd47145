// useColorMode(): { preference: Ref<ColorPreference>, value: Ref<"light" | "dark">, setPreference(p) }
//   The preference ("system", "light" or "dark") lives in local storage under "twk-color-mode";
//   the applied value is the class "light" or "dark" on <html>. Under "system" the value follows
//   the system setting as it changes. index.html applies the same rule before the first paint.
import { ref } from "vue";

export type ColorPreference = "system" | "light" | "dark";
export type ColorValue = "light" | "dark";
export const COLOR_MODE_KEY = "twk-color-mode";

const preference = ref<ColorPreference>("system");
const value = ref<ColorValue>("dark");
let started = false;

function media(query: string): boolean {
  try {
    return window.matchMedia(query).matches;
  } catch {
    return false;
  }
}

// "system": dark when the system asks for dark, light when it asks for light, else dark.
export function systemValue(): ColorValue {
  if (media("(prefers-color-scheme: dark)")) return "dark";
  if (media("(prefers-color-scheme: light)")) return "light";
  return "dark";
}

function readPreference(): ColorPreference {
  try {
    const stored = localStorage.getItem(COLOR_MODE_KEY);
    if (stored === "light" || stored === "dark" || stored === "system") return stored;
  } catch {
    // no storage: the default
  }
  return "system";
}

function storePreference(p: ColorPreference) {
  try {
    localStorage.setItem(COLOR_MODE_KEY, p);
  } catch {
    // not kept
  }
}

// Swaps the class with transitions switched off, so the whole page changes at once.
function apply(next: ColorValue) {
  value.value = next;
  const root = document.documentElement;
  const style = document.createElement("style");
  style.appendChild(document.createTextNode("*,*::before,*::after{transition:none!important}"));
  document.head.appendChild(style);
  root.classList.remove(next === "dark" ? "light" : "dark");
  root.classList.add(next);
  void window.getComputedStyle(root).opacity;
  requestAnimationFrame(() => style.remove());
}

function resolve(p: ColorPreference): ColorValue {
  return p === "system" ? systemValue() : p;
}

function setPreference(p: ColorPreference) {
  preference.value = p;
  storePreference(p);
  apply(resolve(p));
}

// Called once at start-up: takes the stored preference, writes it back and follows the system.
export function setupColorMode() {
  if (started) return;
  started = true;
  setPreference(readPreference());
  try {
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    query.addEventListener("change", () => {
      if (preference.value === "system") apply(systemValue());
    });
  } catch {
    // no media queries: the value stays as resolved
  }
}

export function useColorMode() {
  return { preference, value, setPreference };
}
