// The native face of the page, against the native program: the real system on the pill, the
// install options that exist only on Windows unticked, disabled and marked, an install that runs
// the config step alone, and ChatGPT and the CC Switch import handed to the desktop's URL opener
// (a fake xdg-open first on PATH).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Fakes, message, startModelServer, startSession, stepRows, STREAM } from "./support.mjs";

const PILL = ({ linux: "Linux", darwin: "macOS" }[process.platform] ?? process.platform) + " · " + process.arch;
const WINDOWS_ONLY = "仅 Windows 可用";
const COMPLETE = "所选步骤已完成。请重开 ChatGPT，在 Codex 中用实际对话确认模型可用。";
const OPENED = "已请求打开 ChatGPT；已有进程请先保存任务并完全退出再重开。";
const OPENER_QUESTION = "导入时，密钥会随导入链接交给系统的链接打开程序，本机其他用户在此期间可能看到它。仍要导入吗？";

// The install options as [checked, disabled, second line], the step rows, and the controls.
async function options(page) {
  const rows = await stepRows(page);
  const shown = await page.evaluate(() => {
    const boxes = {};
    for (const id of ["install-chatgpt", "install-cc", "configure"]) {
      const box = document.getElementById(id);
      boxes[id] = [box.checked, box.disabled, box.closest("label").querySelector("small").textContent];
    }
    const others = [...document.querySelectorAll("button, input, select")].filter(
      (control) => !["install-chatgpt", "install-cc"].includes(control.id),
    );
    return {
      pill: document.getElementById("platform").textContent,
      boxes,
      note: document.getElementById("install-note").textContent,
      install: document.querySelector("#install span").textContent,
      othersEnabled: others.every((control) => !control.disabled),
    };
  });
  return { rows, ...shown };
}

describe("native face", () => {
  let session;
  let page;
  let provider;
  const fakes = new Fakes().install("xdg-open", "exit 0\n");

  before(async () => {
    // The page checks the written provider after the write: this one passes.
    provider = await startModelServer(() => ({ body: STREAM }));
    session = await startSession({ fakes });
    page = session.page;
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("names the real system and offers only the config step", async () => {
    assert.deepEqual(await options(page), {
      pill: PILL,
      boxes: {
        "install-chatgpt": [false, true, WINDOWS_ONLY],
        "install-cc": [false, true, WINDOWS_ONLY],
        configure: [true, false, "保留官方登录与其他设置，可恢复"],
      },
      rows: {
        chatgpt: ["step", "1", "等待开始", WINDOWS_ONLY],
        ccswitch: ["step", "2", "等待开始", WINDOWS_ONLY],
        config: ["step", "3", "等待开始", "先备份，再保存地址、密钥与模型"],
      },
      note: "此系统上只备份并写入 Codex 连接。",
      install: "一键安装并配置",
      othersEnabled: true,
    });
    assert.deepEqual(page.problems, []);
  });

  it("writes the connection with the config step alone and keeps the Windows options disabled", async () => {
    await page.fill("#base", provider.base);
    await page.fill("#key", "sk-native");
    await page.fill("#model", "native-model");
    await page.click("#install");
    assert.equal(await message(page, COMPLETE), false);
    // The page then checks the written provider by itself; the check's controls return when it ends.
    await page.waitForFunction(() => {
      const line = document.getElementById("config-check");
      return !line.hidden && line.getAttribute("aria-busy") !== "true";
    }, null, { timeout: 30000 });
    const shown = await options(page);
    assert.deepEqual(shown.rows, {
      chatgpt: ["step skipped", "1", "已跳过", "未选择此项"],
      ccswitch: ["step skipped", "2", "已跳过", "未选择此项"],
      config: ["step done", "✓", "已完成", "配置已写入并校验；请重开 ChatGPT，模型可用性仍需实际对话确认"],
    });
    assert.deepEqual(shown.boxes["install-chatgpt"], [false, true, WINDOWS_ONLY]);
    assert.deepEqual(shown.boxes["install-cc"], [false, true, WINDOWS_ONLY]);
    assert.equal(shown.othersEnabled, true);
    const config = readFileSync(join(session.program.codexHome, "config.toml"), "utf8");
    assert.match(config, /native-model/);
    assert.equal(existsSync(join(session.program.codexHome, "zarmo-installer-backups")), true);
  });

  it("opens ChatGPT on the web and the import link through the opener, and reports a failing opener", async () => {
    await page.click("#open-chatgpt");
    assert.equal(await message(page, OPENED), false);
    await page.fill("#key", "sk-native");
    // The key would pass through the opener, where other users can read it: declining sends
    // nothing, agreeing sends the link.
    const questions = [];
    page.once("dialog", (dialog) => (questions.push(dialog.message()), dialog.dismiss()));
    await page.click("#import-cc");
    assert.equal(await message(page, "已取消导入。"), false);
    assert.equal(fakes.calls("xdg-open").length, 1);
    page.once("dialog", (dialog) => (questions.push(dialog.message()), dialog.accept()));
    await page.click("#import-cc");
    assert.equal(
      await message(page, "已发送导入请求。请在 CC Switch 确认并选择立即切换；本工具无法读取导入结果。"),
      false,
    );
    // Asked only once the server's question has come back, as the message shows.
    assert.deepEqual(questions, [OPENER_QUESTION, OPENER_QUESTION]);
    const calls = fakes.calls("xdg-open");
    assert.equal(calls.length, 2);
    assert.deepEqual(calls[0], ["https://chatgpt.com/"]);
    assert.match(calls[1][0], /^ccswitch:\/\/v1\/import\?apiFormat=openai_responses&apiKey=sk-native&/);

    fakes.scenario("xdg-open", "exit 4\n");
    await page.click("#open-chatgpt");
    assert.equal(await message(page, "无法启动 ChatGPT：exit status 4"), true);
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#import-cc");
    assert.equal(await message(page, "无法打开 CC Switch，请确认已安装并至少手动打开过一次"), true);
  });
});

describe("native face in preview mode", () => {
  it("marks the pill and walks through the config step alone", async () => {
    const session = await startSession({ preview: true });
    try {
      const { page } = session;
      assert.equal(await page.locator("#platform").textContent(), PILL + " · 界面预览");
      await page.fill("#key", "sk-preview");
      await page.fill("#model", "m-1");
      await page.click("#install");
      assert.equal(await message(page, "演示已结束。本次未安装软件，也未修改任何配置。"), false);
      const { rows, boxes } = await options(page);
      assert.deepEqual(rows.chatgpt, ["step skipped", "1", "已跳过", "未选择此项"]);
      assert.deepEqual(rows.config, ["step preview", "3", "仅演示", "预览完成；未下载、安装或写入配置"]);
      assert.deepEqual(boxes["install-cc"], [false, true, WINDOWS_ONLY]);
    } finally {
      await session.close();
    }
  });
});
