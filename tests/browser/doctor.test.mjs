// The line under 测试连接 that names the last failure Codex recorded with this program's provider,
// read by the doctor from Codex's own session files (records the pinned CLI wrote), on both faces.
import assert from "node:assert/strict";
import { cpSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { launchBrowser, openPage, ready, root, startProgram } from "./support.mjs";

const records = join(root, "tests/data/codex-records");

for (const face of ["native", "windows"]) {
  describe(`Codex's last failure (${face})`, () => {
    let browser;
    after(async () => browser?.close());

    for (const [kind, shown] of [
      ["key-401", true],
      ["completed", false],
    ]) {
      it(`${shown ? "names" : "stays silent on"} a ${kind} turn`, async () => {
        const program = await startProgram({ face });
        try {
          cpSync(join(records, kind, "sessions"), join(program.home, ".codex", "sessions"), { recursive: true });
          browser ??= await launchBrowser();
          const page = await openPage(browser);
          const answered = page.waitForResponse((reply) => new URL(reply.url()).pathname === "/api/doctor");
          await page.goto(program.url);
          await ready(page);
          assert.equal((await answered).status(), 200);
          const line = page.locator("#check-result + #codex-last-failure");
          if (shown) {
            await line.waitFor({ state: "visible" });
            const text = await line.textContent();
            assert.match(text, /^Codex 最近一次使用此服务失败（.+）：.+/);
            assert.match(text, /密钥/);
          } else {
            await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
            assert.equal(await page.locator("#codex-last-failure:visible").count(), 0);
          }
          assert.deepEqual(page.problems, []);
          await page.close();
        } finally {
          await program.stop();
        }
      });
    }
  });
}
