// The layout at each breakpoint, measured in the browser after a real configuration run whose
// Codex home has a long unbroken name, so the configuration path, the backup line and the restore
// message are all long. Screenshots go to tests/browser/artifacts/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, startSession } from "./support.mjs";

const LONG_HOME = "codex-home-" + "x".repeat(160);

// Sidebar width (null when not shown), column count, whether the step labels show, and every
// element that sticks out of the box that should hold it.
function measure(page) {
  return page.evaluate(() => {
    const box = (element) => element.getBoundingClientRect();
    const sidebar = document.querySelector(".sidebar");
    const shown = (element) => getComputedStyle(element).display !== "none";
    const setup = box(document.querySelector(".setup"));
    const right = box(document.querySelector(".right-column"));
    const labels = [...document.querySelectorAll(".step-label")].map(shown);
    const holders = [
      ["#config-path", ".content"],
      ["#backup", ".progress-card"],
      ["#message", ".content"],
      ['.step[data-id="config"] p', ".progress-card"],
      [".setup", ".content"],
      [".right-column", ".content"],
    ];
    const overflowing = holders
      .filter(([inner, outer]) => box(document.querySelector(inner)).right > box(document.querySelector(outer)).right + 0.5)
      .map(([inner]) => inner);
    if (document.documentElement.scrollWidth > window.innerWidth) overflowing.push("page");
    return {
      sidebar: shown(sidebar) ? box(sidebar).width : null,
      offset: box(document.querySelector("main")).left,
      columns: right.top < setup.bottom && right.left >= setup.right ? 2 : 1,
      labels: labels.every(Boolean) ? "shown" : labels.some(Boolean) ? "mixed" : "hidden",
      overflowing,
    };
  });
}

describe("layout", () => {
  let session;
  let page;

  before(async () => {
    session = await startSession({ codexHome: LONG_HOME }, { width: 1500, height: 1000 });
    page = session.page;
    await page.fill("#base", "https://api.example.test/v1");
    await page.fill("#key", "sk-layout");
    await page.fill("#model", "layout-model");
    await page.uncheck("#install-chatgpt");
    await page.uncheck("#install-cc");
    await page.click("#install");
    await page.waitForFunction(() => document.getElementById("message").textContent !== "", null, { timeout: 20000 });
    const [summary, detail] = await page.evaluate(() => [
      document.getElementById("message").textContent,
      document.querySelector('.step[data-id="config"] p').textContent,
    ]);
    assert.equal(summary, "所选步骤已完成。请重开 ChatGPT，在 Codex 中用实际对话确认模型可用。", "config step: " + detail);
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#restore");
    await page.waitForFunction(() => document.getElementById("message").textContent.startsWith("已恢复安装前配置"));
    mkdirSync(artifacts, { recursive: true });
  });

  after(() => session?.close());

  it("holds the long texts of the run", async () => {
    const texts = await page.evaluate(() => ({
      path: document.getElementById("config-path").textContent,
      backup: document.getElementById("backup").textContent,
    }));
    assert.equal(texts.path, session.program.codexHome);
    assert.ok(texts.backup.startsWith("本次配置备份：" + session.program.codexHome), texts.backup);
  });

  for (const [width, expected] of [
    [1500, { sidebar: 252, columns: 2, labels: "shown" }],
    [1200, { sidebar: 252, columns: 2, labels: "shown" }],
    [900, { sidebar: 208, columns: 2, labels: "hidden" }],
    [600, { sidebar: 72, columns: 1, labels: "shown" }],
    [400, { sidebar: null, columns: 1, labels: "shown" }],
  ]) {
    it(`lays the page out at ${width}px`, async () => {
      await page.setViewportSize({ width, height: 1000 });
      const shown = await measure(page);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(artifacts, `layout-${width}.png`), fullPage: true });
      assert.deepEqual(shown, { ...expected, offset: expected.sidebar ?? 0, overflowing: [] });
    });
  }

  it("hides the step labels only from 821px to 1050px", async () => {
    const labels = {};
    for (const width of [1051, 1050, 821, 820]) {
      await page.setViewportSize({ width, height: 1000 });
      labels[width] = (await measure(page)).labels;
    }
    assert.deepEqual(labels, { 1051: "shown", 1050: "hidden", 821: "hidden", 820: "shown" });
  });
});
