// Screenshots of the built web UI for a look by eye (not a test): every tab in light and dark,
// Chinese and English, at the smallest window and a large one, inside the shell (IPC double).
//
// Run: node webui_shots.mjs OUT_DIR [TWK_WEB_DIST]

import fs from "node:fs";
import path from "node:path";
import { startStaticServer, launchBrowser, newContext, openPage } from "./webui_support.mjs";
import { installIpcDouble } from "./ipc_double.mjs";

const out = path.resolve(process.argv[2] || "webui-shots");
fs.mkdirSync(out, { recursive: true });
const server = await startStaticServer(process.argv[3] ? path.resolve(process.argv[3]) : undefined);
const browser = await launchBrowser();
try {
  for (const viewport of [{ width: 700, height: 500 }, { width: 1280, height: 860 }]) {
    for (const scheme of ["light", "dark"]) {
      for (const locale of ["zh-CN", "en-US"]) {
        const context = await newContext(browser, server.url, { locale, colorScheme: scheme, viewport });
        await installIpcDouble(context);
        const page = await openPage(context, server.url);
        const tabs = page.getByRole("tab");
        for (let i = 0; i < (await tabs.count()); i++) {
          await tabs.nth(i).click();
          await page.waitForTimeout(300);
          const name = `${viewport.width}x${viewport.height}-${scheme}-${locale}-tab${i + 1}.png`;
          await page.screenshot({ path: path.join(out, name) });
        }
        await context.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${out}`);
