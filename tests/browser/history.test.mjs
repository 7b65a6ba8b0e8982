// The plan panel ("查看将写入的改动") and the backup history ("查看备份记录") on both faces of the page:
// the diff tells removed from added lines by sign and word, hides the key, notes that comments go,
// and wraps its long lines at every breakpoint; the history lists real backups from two installs,
// offers a restore only where one would be accepted, says who changed the file where none would,
// and walks back to the original bytes.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, Fakes, startModelServer, startSession, STREAM, waitText } from "./support.mjs";

const ORIGINAL = "# my own settings\nmodel = 'old'\nprofile = 'work'\n[profiles.work]\nmodel = 'old'\n";
const KEY = "sk-browser-SECRET-0123456789abcd";
const LONG_MODEL = "model-" + "y".repeat(220);

// Every element that sticks out of the box that should hold it, and whether the page scrolls
// sideways.
function overflow(page) {
  return page.evaluate(() => {
    const box = (element) => element.getBoundingClientRect();
    const out = [];
    for (const [inner, outer] of [
      ["#plan-panel", ".setup"],
      ["#plan-diff", "#plan-panel"],
      ["#backups-panel", ".utility-card"],
      ["#backups-list", "#backups-panel"],
    ]) {
      const a = document.querySelector(inner);
      if (!a || a.hidden) continue;
      if (box(a).right > box(document.querySelector(outer)).right + 0.5) out.push(inner);
    }
    for (const line of document.querySelectorAll("#plan-diff li, #backups-list li")) {
      if (line.scrollWidth > line.clientWidth + 0.5) out.push("a line of " + line.parentElement.id);
    }
    if (document.documentElement.scrollWidth > window.innerWidth) out.push("page");
    return out;
  });
}

// The config step alone; the page empties the key field after each run.
async function installConfig(page, model) {
  await page.fill("#key", KEY);
  await page.fill("#model", model);
  await page.evaluate(() => {
    document.getElementById("message").textContent = "";
  });
  await page.click("#install");
  await page.waitForFunction(() => document.getElementById("install").disabled === false &&
    document.getElementById("message").textContent.startsWith("所选步骤已完成"), null, { timeout: 30000 });
}

for (const face of ["native", "windows"]) describe(`plan and backup history on the ${face} face`, () => {
  let session;
  let page;
  let config;
  let provider;

  before(async () => {
    // The page checks the written provider after each write: this one passes.
    provider = await startModelServer(() => ({ body: STREAM }));
    const fakes = face === "windows" ? new Fakes(face).install("powershell.exe", "exit 0\n").install("icacls.exe", "exit 0\n") : undefined;
    session = await startSession({ face, fakes }, { width: 1500, height: 1000 });
    page = session.page;
    config = join(session.program.home, ".codex", "config.toml");
    mkdirSync(join(session.program.home, ".codex"), { recursive: true });
    writeFileSync(config, ORIGINAL);
    await page.fill("#base", provider.base);
    await page.fill("#key", KEY);
    await page.fill("#model", LONG_MODEL);
    // Natively these two are unticked and disabled already.
    await page.evaluate(() => {
      for (const id of ["install-chatgpt", "install-cc"]) document.getElementById(id).checked = false;
    });
    mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("shows the write before it happens, told apart without colour, with the key hidden", async () => {
    await page.click("#show-plan");
    await page.waitForSelector("#plan-panel:not([hidden])");
    const shown = await page.evaluate(() => {
      const lines = [...document.querySelectorAll("#plan-diff li")].map((li) => ({
        kind: li.className,
        sign: li.querySelector(".diff-sign").textContent,
        tag: li.querySelector(".diff-tag").textContent,
        text: li.querySelector(".diff-text").textContent,
      }));
      return {
        lines,
        layoutNote: !document.getElementById("plan-layout").hidden,
        notes: [...document.querySelectorAll("#plan-notes p")].map((p) => p.textContent),
        panel: document.getElementById("plan-panel").textContent,
      };
    });
    const removed = shown.lines.find((line) => line.text === "model = 'old'");
    assert.deepEqual(removed, { kind: "removed", sign: "-", tag: "删除", text: "model = 'old'" });
    // Comments are counted, never shown.
    assert.ok(!shown.panel.includes("my own settings"), shown.panel);
    const added = shown.lines.find((line) => line.text === "model = '" + LONG_MODEL + "'");
    assert.deepEqual(added, { kind: "added", sign: "+", tag: "新增", text: "model = '" + LONG_MODEL + "'" });
    assert.ok(shown.lines.some((line) => line.text === "experimental_bearer_token = '（已隐藏）'"), JSON.stringify(shown.lines));
    assert.ok(!shown.panel.includes("SECRET"), shown.panel);
    assert.equal(shown.layoutNote, true);
    // The legacy profile key today's Codex refuses goes, in the diff and in a sentence of why.
    assert.ok(shown.lines.some((line) => line.kind === "removed" && line.text === "profile = 'work'"), JSON.stringify(shown.lines));
    assert.deepEqual(shown.notes, ["将删除 1 行注释。", "移除顶层 profile 设置：当前版本的 Codex 已不再支持它，遇到会拒绝启动。"]);
    assert.equal(readFileSync(config, "utf8"), ORIGINAL);
  });

  it("notes beside the provider field what the name OpenAI does on another service", async () => {
    const before = await page.inputValue("#provider");
    const noteShown = () => page.isVisible("#provider-note");
    await page.fill("#provider", "OpenAI");
    assert.equal(await noteShown(), true);
    await page.fill("#base", "https://api.openai.com/v1");
    assert.equal(await noteShown(), false);
    await page.fill("#base", provider.base);
    await page.fill("#provider", "openai");
    assert.equal(await noteShown(), false);
    await page.fill("#provider", before);
  });

  it("lists the backups of two installs and offers a restore only where it would be accepted", async () => {
    await installConfig(page, "first-model");
    await installConfig(page, "second-model");
    await page.click("#show-backups");
    await page.waitForSelector("#backups-panel:not([hidden])");
    await page.waitForFunction(() => document.querySelectorAll("#backups-list li").length === 2);
    const items = await page.evaluate(() => [...document.querySelectorAll("#backups-list li")].map((li) => ({
      state: li.querySelector(".backup-state").textContent,
      values: li.querySelector(".backup-values").textContent,
      restore: li.querySelector("button")?.textContent ?? null,
      refusal: li.querySelector(".backup-refusal")?.textContent ?? null,
    })));
    assert.equal(items[0].state, "已写入");
    // The provider by the name typed into the page, the backup by its time alone.
    assert.ok(items[0].values.includes("写入后：Tavio · second-model"), items[0].values);
    assert.ok(!(await page.textContent("#backups-list")).includes(session.program.codexHome));
    assert.equal(items[0].restore, "恢复这次写入前的配置");
    assert.ok(items[1].values.startsWith("写入前：old"), items[1].values);
    assert.equal(items[1].restore, null);
    // The newer install changed what the older one wrote, and the row says what to do about it.
    assert.equal(items[1].refusal, "暂不能恢复：安装后配置已被之后的安装改写；请先恢复较新的备份，或使用“恢复到最初的配置”");
    assert.equal(await page.isVisible("#restore-original"), true);
  });

  it("names another tool for every backup once config.toml is edited by hand", async () => {
    const refusals = async (count) => {
      await page.click("#show-backups");
      await page.waitForFunction((n) => document.querySelectorAll("#backups-list .backup-refusal").length === n, count);
      return page.evaluate(() => [...document.querySelectorAll("#backups-list .backup-refusal")].map((r) => r.textContent));
    };
    const written = readFileSync(config, "utf8");
    writeFileSync(config, written + "# edited by hand\n");
    try {
      assert.deepEqual(await refusals(2), Array(2).fill("暂不能恢复：安装后配置已被其他工具修改，已停止恢复；请手动比较备份"));
      assert.equal(await page.isVisible("#restore-original"), false);
    } finally {
      writeFileSync(config, written);
    }
    assert.equal((await refusals(1)).length, 1);
    assert.equal(await page.isVisible("#restore-original"), true);
  });

  it("closed the plan at each write, and shows it again with the key the write saved", async () => {
    assert.equal(await page.isHidden("#plan-panel"), true);
    await page.fill("#model", LONG_MODEL);
    await page.click("#show-plan");
    await page.waitForSelector("#plan-panel:not([hidden])");
    assert.ok((await page.textContent("#plan-summary")).endsWith("（使用 config.toml 中已保存的密钥）"));
  });

  for (const width of [1500, 1200, 900, 600, 400]) {
    it(`keeps both panels inside their cards at ${width}px`, async () => {
      await page.setViewportSize({ width, height: 1000 });
      assert.deepEqual(await overflow(page), []);
      // The long model line wraps instead of running out of the panel.
      const wraps = await page.evaluate((model) => {
        const line = [...document.querySelectorAll("#plan-diff .diff-text")].find((t) => t.textContent.includes(model));
        return line.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(line).lineHeight);
      }, LONG_MODEL);
      assert.equal(wraps, true);
      await page.evaluate(() => document.getElementById("plan-panel").scrollIntoView());
      await page.screenshot({ path: join(artifacts, `history-${face}-${width}.png`), fullPage: true });
    });
  }

  it("walks back to the original bytes behind a confirmation", async () => {
    await page.setViewportSize({ width: 1500, height: 1000 });
    let asked = "";
    page.once("dialog", (dialog) => {
      asked = dialog.message();
      dialog.dismiss();
    });
    await page.click("#restore-original");
    assert.ok(asked.startsWith("恢复到最初的配置？"), asked);
    assert.notEqual(readFileSync(config, "utf8"), ORIGINAL);

    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#restore-original");
    await page.waitForFunction(() => document.getElementById("message").textContent.startsWith("已恢复到最初的配置（依次恢复 2 个备份）"), null, { timeout: 20000 });
    assert.equal(readFileSync(config, "utf8"), ORIGINAL);
    await waitText(page, "#backups-list li .backup-state", "已恢复");
    assert.equal(await page.locator("#backups-list button").count(), 0);
    // The newest write's text is gone with the restore; the row says so rather than "未知".
    assert.ok((await page.textContent("#backups-list li .backup-values")).endsWith("写入后：已恢复为写入前的配置"));
    assert.match(await page.textContent("#backups-result .result-text"), /^已恢复到最初的配置/);
  });
});
