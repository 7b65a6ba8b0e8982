// The buttons against the real program: install with live progress (preview mode, and a real run
// whose step fails through a fake powershell.exe; both on the Windows face, the exe under Wine),
// import, restore, open and quit.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Fakes, message, startSession, stepRows } from "./support.mjs";

const SUMMARY = {
  preview: "演示已结束。本次未安装软件，也未修改任何配置。",
  attention: "部分步骤需要处理，请查看上方提示。已完成的步骤会保留，可以调整勾选后重试。",
};

// What the page shows of the step rows, the key field and the controls.
async function snapshot(page) {
  const rows = await stepRows(page);
  const shown = await page.evaluate(() => {
    // The connection check and the stop controls of the answer lines stay usable during a job
    // (check.test.mjs, answers.test.mjs).
    const controls = [...document.querySelectorAll("#setup-form input, #setup-form select, #setup-form button")]
      .filter((control) => control.id !== "check-connection" && !control.classList.contains("result-stop"));
    for (const id of ["restore", "import-cc", "open-chatgpt", "quit"]) controls.push(document.getElementById(id));
    const disabled = controls.map((control) => control.disabled);
    return {
      summary: document.getElementById("job-summary").textContent,
      install: document.querySelector("#install span").textContent,
      locked: disabled.every(Boolean) ? "all" : disabled.some(Boolean) ? "some" : "none",
      key: [document.getElementById("key").value, document.getElementById("key").type],
      reveal: document.getElementById("reveal").textContent,
      backupHidden: document.getElementById("backup").hidden,
    };
  });
  return { rows, ...shown };
}

describe("preview mode actions", () => {
  let session;
  let page;

  before(async () => {
    session = await startSession({ face: "windows", preview: true });
    page = session.page;
  });

  after(() => session?.close());

  it("locks the controls, shows each step running then previewed, and ends with the summary", async () => {
    await page.fill("#key", "sk-secret");
    await page.fill("#model", "m-1");
    await page.click("#reveal");
    await page.click("#install");

    const during = await snapshot(page);
    assert.equal(during.locked, "all");
    assert.equal(during.install, "正在安装，请稍候");

    // Read in the same instant that a row is seen running: the next poll may move it on.
    const running = await page.waitForFunction(() => {
      const row = document.querySelector(".step.running");
      return row && [row.querySelector(".step-label").textContent, row.querySelector("p").textContent];
    });
    assert.deepEqual(await running.jsonValue(), ["处理中", "正在处理，请保持安装器运行"]);

    assert.equal(await message(page, SUMMARY.preview), false);
    const done = "预览完成；未下载、安装或写入配置";
    assert.deepEqual(await snapshot(page), {
      rows: {
        chatgpt: ["step preview", "1", "仅演示", done],
        ccswitch: ["step preview", "2", "仅演示", done],
        config: ["step preview", "3", "仅演示", done],
      },
      summary: SUMMARY.preview,
      install: "演示安装流程",
      locked: "none",
      key: ["", "password"],
      reveal: "显示",
      backupHidden: true,
    });
  });

  it("runs without the configure step while the connection fields are empty", async () => {
    await page.uncheck("#configure");
    await page.uncheck("#install-cc");
    for (const field of ["#provider", "#base", "#key", "#model"]) await page.fill(field, "");
    // The run ends with the same summary as the last one: clear it to see the new one arrive.
    await page.evaluate(() => {
      document.getElementById("message").textContent = "";
    });
    await page.click("#install");
    await message(page, SUMMARY.preview);
    const { rows } = await snapshot(page);
    assert.deepEqual(rows, {
      chatgpt: ["step preview", "1", "仅演示", "预览完成；未下载、安装或写入配置"],
      ccswitch: ["step skipped", "2", "已跳过", "未选择此项"],
      config: ["step skipped", "3", "已跳过", "未选择此项"],
    });
    await page.check("#configure");
    await page.check("#install-cc");
  });

  it("shows the reply of open and an accepted restore, nothing for a declined one, and import's check", async () => {
    await page.click("#open-chatgpt");
    assert.equal(await message(page, "预览模式：未启动软件"), false);

    const restoreCalls = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/api/restore")) restoreCalls.push(request.method());
    });
    const question = [];
    page.once("dialog", (dialog) => {
      question.push(dialog.message());
      dialog.dismiss();
    });
    await page.click("#restore");
    assert.equal(restoreCalls.length, 0);
    assert.deepEqual(question, [
      "恢复最近一次安装前配置？新版仅恢复 config.toml，保留官方登录；旧版备份按原范围恢复。请先完全退出 ChatGPT、Codex 和 CC Switch。",
    ]);
    assert.equal(await page.locator("#message").textContent(), "预览模式：未启动软件");

    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#restore");
    assert.equal(await message(page, "预览模式：未更改任何文件"), false);
    assert.deepEqual(restoreCalls, ["POST"]);

    // Import checks the connection even in preview mode; an empty key is asked for again.
    await page.fill("#provider", "Tavio");
    await page.fill("#base", "https://api.tavio.example/v1");
    await page.fill("#model", "m-1");
    await page.fill("#key", "");
    await page.click("#import-cc");
    assert.equal(await message(page, "导入 CC Switch 需要 API 密钥：写入完成后，页面会清空密钥框以免密钥留在页面上。请重新粘贴密钥后再导入。"), false);
    await page.fill("#base", "https://api.tavio.example/v1/models");
    await page.fill("#key", "sk-secret");
    await page.click("#import-cc");
    assert.equal(await message(page, "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址"), true);
    await page.fill("#base", "https://api.tavio.example/v1");
    await page.fill("#key", "sk-secret");
    await page.click("#import-cc");
    assert.equal(await message(page, "预览模式：未唤起 CC Switch"), false);
    assert.deepEqual(page.problems, []);
  });
});

describe("real mode actions", () => {
  let session;
  let page;

  before(async () => {
    // Every look-up of the ChatGPT package fails; every other PowerShell script succeeds silently,
    // so no client counts as running. URLs open without complaint.
    const fakes = new Fakes("windows")
      .install("powershell.exe", "when arg Get-AppxPackage\nstderr no package manager\nexit 1\nwhen any\nexit 0\n")
      .install("rundll32.exe", "exit 0\n");
    session = await startSession({ face: "windows", fakes });
    page = session.page;
  });

  after(() => session?.close());

  it("ends a run whose step fails in the attention look", async () => {
    await page.uncheck("#install-cc");
    await page.uncheck("#configure");
    await page.click("#install");
    assert.equal(await message(page, SUMMARY.attention), true);
    const shown = await snapshot(page);
    assert.deepEqual(shown.rows, {
      chatgpt: ["step error", "!", "需处理", "无法检查 ChatGPT 的安装状态"],
      ccswitch: ["step skipped", "2", "已跳过", "未选择此项"],
      config: ["step skipped", "3", "已跳过", "未选择此项"],
    });
    assert.equal(shown.summary, SUMMARY.attention);
    assert.equal(shown.locked, "none");
    assert.equal(shown.install, "一键安装并配置");
    await page.check("#install-cc");
    await page.check("#configure");
  });

  it("shows a failed restore in the error look and a sent import in the neutral look", async () => {
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#restore");
    assert.equal(await message(page, "没有找到本安装器的配置备份"), true);

    await page.fill("#key", "sk-secret");
    await page.fill("#model", "m-1");
    await page.click("#import-cc");
    assert.equal(
      await message(page, "已发送导入请求。请在 CC Switch 确认并选择立即切换；本工具无法读取导入结果。"),
      false,
    );
  });
});

describe("quit", () => {
  it("leaves the page inert and the token gone, and ends the program", async () => {
    const { program, page, close } = await startSession({ preview: true });
    try {
      await page.fill("#key", "sk-secret");
      await page.click("#reveal");
      await page.click("#quit");
      assert.equal(await message(page, "安装助手已退出，可以关闭此页面。"), false);
      const after = await page.evaluate(() => ({
        enabled: [...document.querySelectorAll("button, input, select")].filter((c) => !c.disabled).map((c) => c.id),
        key: [document.getElementById("key").value, document.getElementById("key").type],
        token: sessionStorage.getItem("installer-token"),
      }));
      assert.deepEqual(after, { enabled: [], key: ["", "password"], token: null });
      assert.equal(await program.exited, 0);
    } finally {
      await close();
    }
  });
});
