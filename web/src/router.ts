// One route, "/". Memory history: the page is served as index.html by the shell's asset protocol
// and as / by a web server, and neither address should decide what is shown.
import { createMemoryHistory, createRouter } from "vue-router";
import IndexPage from "./pages/IndexPage.vue";

export const router = createRouter({
  history: createMemoryHistory(),
  routes: [{ path: "/", component: IndexPage }],
});
