// Fixed facts about the project that the page shows or links to.
export const PROJECT_URL = "https://github.com/Quennell/tarnwick";
export const ISSUES_URL = `${PROJECT_URL}/issues`;
export const RELEASES_URL = `${PROJECT_URL}/releases`;

// The computed --twk-card-bg of the document, as the window surface colour.
export function surfaceColour(dark: boolean): string {
  let value = "";
  try {
    value = getComputedStyle(document.documentElement).getPropertyValue("--twk-card-bg").trim();
  } catch {
    value = "";
  }
  return value || (dark ? "#1f2437" : "#ffffff");
}
