import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";
import path from "node:path";
import vue from "@vitejs/plugin-vue";
import ui from "@nuxt/ui/vite";

// The static site goes to $TWK_WEB_DIST (the CMake build sets it) or to dist/;
// `vite build --outDir DIR` overrides both.
const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(here, process.env.TWK_WEB_DIST || "dist");

export default defineConfig({
  base: "/",
  plugins: [
    vue(),
    ui({
      // Colour mode is our own (src/composables/useColorMode.ts): it must resolve "system" and
      // write the class exactly as the inline script in index.html does.
      colorMode: false,
      ui: {
        colors: { primary: "emerald", neutral: "slate", success: "green", info: "blue", warning: "yellow", error: "red" },
        // The kit sets the text of its fields 16 px below 768 px of width (phones zoom into smaller
        // text); a window keeps them 14 px, the size the form's rows are laid out for.
        input: { variants: { size: { md: { base: "px-2.5 py-1.5 text-sm/5 gap-1.5" } } } },
        select: { variants: { size: { md: { base: "px-2.5 py-1.5 text-sm/5 gap-1.5" } } } },
      },
      // Every icon the page shows is compiled into the bundle; nothing is fetched at run time.
      icon: {
        clientBundle: {
          scan: { globInclude: ["src/**/*.{vue,ts}"] },
        },
      },
    }),
  ],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    // The asset table stores every file Brotli-compressed; one CSS file and few chunks suit it.
    chunkSizeWarningLimit: 1200,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
    // A worker has a fixed minute to start: a fork per core, started beside the rest of the
    // suite on a loaded machine, can miss it. Two are plenty for these files.
    maxWorkers: 2,
    // Some cases work through a million rows: on a loaded machine that takes far longer than the
    // default five seconds, and a time limit here would only measure the machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
