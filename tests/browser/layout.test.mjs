// The layout of both faces of the page (the native program, and the Windows exe under Wine) at
// each breakpoint, measured in the browser after a real configuration run whose Codex home has a
// long unbroken name, so the configuration path, the backup line and the restore message are all
// long. Screenshots go to tests/browser/artifacts/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, Fakes, startModelServer, startSession, STREAM } from "./support.mjs";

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
      ["#check-connection", ".setup"],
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

// WCAG contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, blue] = colour.match(/\d+/g).slice(0, 3).map((c) => {
      const s = Number(c) / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * blue;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

for (const face of ["native", "windows"]) describe(`layout of the ${face} face`, () => {
  let session;
  let page;
  let provider;

  before(async () => {
    // The page checks the written provider after the write: this one passes.
    provider = await startModelServer(() => ({ body: STREAM }));
    // Under Wine the running-client check and the access restriction run fakes that succeed.
    const fakes = face === "windows" ? new Fakes(face).install("powershell.exe", "exit 0\n").install("icacls.exe", "exit 0\n") : undefined;
    session = await startSession({ face, fakes, codexHome: LONG_HOME }, { width: 1500, height: 1000 });
    page = session.page;
    await page.fill("#base", provider.base);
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

  after(async () => {
    await session?.close();
    await provider?.close();
  });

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
      await page.screenshot({ path: join(artifacts, `layout-${face}-${width}.png`), fullPage: true });
      assert.deepEqual(shown, { ...expected, offset: expected.sidebar ?? 0, overflowing: [] });
    });
  }

  it("draws the wordmark's arrow in a colour that shows on the sidebar and on the mark", async () => {
    await page.setViewportSize({ width: 1500, height: 1000 });
    const [arrow, sidebar, mark] = await page.evaluate(() =>
      [".mark span", ".sidebar", ".mark"].map((s) => {
        const style = getComputedStyle(document.querySelector(s));
        return s === ".mark span" ? style.color : style.backgroundColor;
      }),
    );
    // The arrow straddles the mark's top edge: half of it lies on the sidebar.
    assert.ok(contrast(arrow, sidebar) >= 3, `${arrow} on ${sidebar}`);
    assert.ok(contrast(arrow, mark) >= 3, `${arrow} on ${mark}`);
  });

  it("hides the step labels only from 821px to 1050px", async () => {
    const labels = {};
    for (const width of [1051, 1050, 821, 820]) {
      await page.setViewportSize({ width, height: 1000 });
      labels[width] = (await measure(page)).labels;
    }
    assert.deepEqual(labels, { 1051: "shown", 1050: "hidden", 821: "hidden", 820: "shown" });
  });
});
