// Checks of the numbers typed into the tabs' forms. A number input yields a number when its text
// reads as one and the raw text otherwise (an empty field yields "").

/** The largest interval the shell accepts (an unsigned 32-bit count of minutes). */
export const MAX_INTERVAL = 4294967295;

/** The interval as a whole number of minutes of at least 1, or null. */
export function validInterval(value: unknown): number | null {
  const n = asNumber(value);
  return n !== null && Number.isInteger(n) && n >= 1 && n <= MAX_INTERVAL ? n : null;
}

/** The port as a whole number from 1 to 65535, or null. */
export function validPort(value: unknown): number | null {
  const n = asNumber(value);
  return n !== null && Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** A form value as a number, without any check: an empty field is 0 (the auto-fetch switch saves it so). */
export function toNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string") return Number(value);
  return Number.NaN;
}

function asNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}
