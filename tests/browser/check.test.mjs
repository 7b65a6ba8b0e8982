// The connection check button against providers served on 127.0.0.1 (a working event stream and a
// refusal), and in preview mode while a demonstration job runs, on the Windows face.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { message, startModelServer, startSession } from "./support.mjs";

const STREAM =
  'event: response.created\ndata: {"type":"response.created","response":{"id":"r"}}\n\n' +
  'event: response.completed\ndata: {"type":"response.completed","response":{"id":"r"}}\n\n';

// Waits for the check's message; gives its text and whether it has the error look.
async function verdictShown(page) {
  const handle = await page.waitForFunction(() => {
    const area = document.getElementById("message");
    const button = document.getElementById("check-connection");
    if (area.hidden || button.disabled || area.textContent === "") return null;
    return { text: area.textContent, error: area.classList.contains("error"), markup: area.children.length };
  });
  return handle.jsonValue();
}

describe("connection check", () => {
  let session;
  let provider;
  let page;

  before(async () => {
    provider = await startModelServer(() => ({ body: STREAM }));
    session = await startSession();
    page = session.page;
  });

  beforeEach(async () => {
    await page.evaluate(() => (document.getElementById("message").hidden = true));
    await page.fill("#base", provider.base);
    await page.fill("#key", "sk-check-1");
    await page.fill("#model", "check-model");
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("reports a working provider with its times, in the neutral look", async () => {
    await page.click("#check-connection");
    const shown = await verdictShown(page);
    assert.match(shown.text, /^连接正常：.*首个事件 \d+\.\d 秒，完成 \d+\.\d 秒/);
    // The tool stage's line and the identity the check spoke as follow the verdict.
    assert.match(shown.text, / 工具调用：模型在被要求调用工具时仍以文字回答.* 测试身份：Codex 桌面版 \S+$/);
    assert.equal(shown.error, false);
    assert.equal(await page.textContent("#check-connection"), "测试连接");
    assert.deepEqual(provider.requests.at(-1), { url: "/v1/responses", authorization: "Bearer sk-check-1" });
  });

  it("speaks as the Codex CLI when the form asks", async () => {
    await page.selectOption("#codex-client", "cli");
    await page.click("#check-connection");
    const shown = await verdictShown(page);
    await page.selectOption("#codex-client", "desktop");
    assert.match(shown.text, / 测试身份：Codex CLI \d+\.\d+\.\d+$/);
    assert.equal(provider.requests.at(-1).url, "/v1/responses");
  });

  it("says why the provider refuses, as text and without the key", async () => {
    provider.setReply(() => ({
      status: 401,
      body: { error: { message: 'Incorrect API key sk-check-1 <img src="x" id="injected">' } },
    }));
    await page.click("#check-connection");
    const shown = await verdictShown(page);
    assert.equal(shown.error, true);
    assert.match(shown.text, /^服务拒绝了 API 密钥（HTTP 401）/);
    assert.ok(shown.text.includes('<img src="x" id="injected">'), shown.text);
    assert.ok(!shown.text.includes("sk-check-1"), shown.text);
    assert.equal(shown.markup, 0);
  });

  it("shows the field rules' message when the form is incomplete", async () => {
    await page.fill("#key", "");
    await page.click("#check-connection");
    assert.equal(await message(page, "请填写有效的 API 密钥"), true);
  });
});

describe("connection check in preview mode", () => {
  let session;

  before(async () => {
    session = await startSession({ face: "windows", preview: true });
  });

  after(() => session?.close());

  it("answers a canned pass while a demonstration job runs", async () => {
    const { page } = session;
    await page.fill("#key", "sk-preview");
    await page.fill("#model", "m-1");
    await page.click("#install");
    await page.waitForFunction(() => document.querySelector("#install span").textContent === "正在安装，请稍候");
    assert.equal(await page.isEnabled("#check-connection"), true);
    await page.click("#check-connection");
    assert.equal(
      await message(page, "界面演示：连接正常（首个事件 0.3 秒，完成 0.6 秒）；未访问任何模型服务。 测试身份：Codex 桌面版 26.1210.0"),
      false,
    );
    // The job was still running when the verdict came.
    assert.equal(await page.isDisabled("#install"), true);
  });
});
