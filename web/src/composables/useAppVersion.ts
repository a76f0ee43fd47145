// useAppVersion(): { version: Ref<string>, versionLabel: ComputedRef<string>, loadVersion() }
//   version is "0.0.0" until get_version answers; versionLabel is "V" + version; loadVersion()
//   asks the shell once per page, whatever the outcome.
import { computed, ref } from "vue";
import { safeInvoke } from "./useBridge";

const version = ref("0.0.0");
const versionLabel = computed(() => `V${version.value}`);
let asked = false;

async function loadVersion() {
  if (asked) return;
  asked = true;
  try {
    const answer = await safeInvoke<string>("get_version");
    if (typeof answer === "string" && answer !== "") version.value = answer;
  } catch {
    // stays 0.0.0
  }
}

export function useAppVersion() {
  return { version, versionLabel, loadVersion };
}
