// The two built-in hosts lists the client tab offers, in the order the select lists them. The
// first is the distributor's own list; the build passes the address the native side was built
// with (TWK_PRIMARY_LIST_URL), so both sides name the same list.

export const PRIMARY_LIST_URL: string =
  (import.meta.env.VITE_TWK_PRIMARY_LIST_URL as string | undefined) ||
  "https://hosts.tarnwick.dev/hosts.txt";

export const BUILTIN_SOURCES: ReadonlyArray<{ key: string; url: string }> = [
  { key: "Tarnwick", url: PRIMARY_LIST_URL },
  { key: "Github520", url: "https://raw.hellogithub.com/hosts" },
];

/** The address of a built-in source by its key; empty for a key that names none. */
export function builtinSourceUrl(key: string): string {
  return BUILTIN_SOURCES.find((s) => s.key === key)?.url ?? "";
}
