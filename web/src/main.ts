import "./assets/main.css";
import { createApp } from "vue";
import { _api } from "@iconify/vue";
import ui from "@nuxt/ui/vue-plugin";
import App from "./App.vue";
import { router } from "./router";
import { i18n, setupLocale } from "./i18n";
import { setupColorMode } from "./composables/useColorMode";
import { startTrayHost } from "./composables/useTrayHost";
import { usePlatform } from "./composables/usePlatform";

// Every icon is compiled into the bundle; never ask an icon service for a missing one.
_api.setFetch((() => Promise.reject(new Error("icons are bundled"))) as unknown as typeof fetch);

async function start() {
  // The close button's text depends on the tray host from the first frame on. On Windows, whose
  // notification area is always there, the page's first call is the title bar's chrome sync, and
  // the title bar asks after it.
  await Promise.all([setupLocale(), usePlatform().isWindows ? undefined : startTrayHost()]);
  setupColorMode();
  const app = createApp(App);
  app.use(router);
  app.use(i18n);
  app.use(ui);
  await router.push("/");
  await router.isReady();
  app.mount("#app");
}

void start();
