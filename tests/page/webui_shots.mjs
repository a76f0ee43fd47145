// Screenshots of the built web UI for a look by eye (not a test): every tab in light and dark,
// Chinese, English and Japanese, at the opening size of the window and its smallest, inside the
// shell (IPC double) with a few stored log rows.
//
// Run: node webui_shots.mjs OUT_DIR [TWK_WEB_DIST]

import fs from "node:fs";
import path from "node:path";
import { startStaticServer, launchBrowser, newContext, openPage } from "./webui_support.mjs";
import { installIpcDouble } from "./ipc_double.mjs";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LOG_LINES = [
  '{"time":"2026/12/13 22:40:01","message":"Successfully updated Tarnwick!","level":"success"}',
  '{"time":"2026/12/13 22:40:01","message":"Remote hosts URL: https://hosts.tarnwick.example/hosts.txt","level":"info"}',
  '{"time":"2026/12/13 22:41:12","message":"Failed to update Tarnwick: connection refused by 127.0.0.1:9898 after a long wait that wraps onto a second line of the log view","level":"error"}',
  "a line that is not JSON",
];
const out = path.resolve(process.argv[2] || "webui-shots");
fs.mkdirSync(out, { recursive: true });
const server = await startStaticServer(process.argv[3] ? path.resolve(process.argv[3]) : undefined);
const browser = await launchBrowser();
try {
  for (const viewport of [{ width: 860, height: 640 }, { width: 700, height: 500 }]) {
    for (const scheme of ["light", "dark"]) {
      for (const locale of ["zh-CN", "en-US", "ja-JP"]) {
        const context = await newContext(browser, server.url, { locale, colorScheme: scheme, viewport, userAgent: LINUX });
        await installIpcDouble(context, { responses: { load_logs: { value: LOG_LINES } } });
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
