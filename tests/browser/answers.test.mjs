// Each action answers beside the control that started it, inside the screen at every width, with
// focus on a failure; slow actions count the seconds and can be stopped; the plan never outlives
// the fields it was made for; after an install the emptied key field still lets the check and the
// plan work on the written provider, which is checked by itself; hints name a mistake before a
// request leaves. Screenshots of what the user sees go to tests/browser/artifacts/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, Fakes, startModelServer, startSession, waitText } from "./support.mjs";

const STREAM =
  'event: response.created\ndata: {"type":"response.created","response":{"id":"r"}}\n\n' +
  'event: response.completed\ndata: {"type":"response.completed","response":{"id":"r"}}\n\n';
const REFUSED = { status: 401, body: { error: { message: "Incorrect API key" } } };
const IMPORT_KEY_TEXT = "导入 CC Switch 需要 API 密钥：写入完成后，页面会清空密钥框以免密钥留在页面上。请重新粘贴密钥后再导入。";
const STORED_KEY_NOTE = "（使用 config.toml 中已保存的密钥）";
const WIDTHS = [1500, 1280, 900, 600, 390];

// Waits for the answer line to show text other than a wait's; gives its text, look, whether it
// lies inside the screen, and whether it holds the focus.
async function answerShown(page, selector) {
  const handle = await page.waitForFunction((s) => {
    const line = document.querySelector(s);
    const text = line.querySelector(".result-text").textContent;
    if (line.hidden || text === "" || line.getAttribute("aria-busy") === "true") return null;
    const box = line.getBoundingClientRect();
    return {
      text,
      error: line.classList.contains("error"),
      // A pixel of slack: the page scrolls by whole pixels, the line lies on fractions of one.
      inView: box.top >= -1 && box.bottom <= window.innerHeight + 1 && box.left >= 0 && box.right <= window.innerWidth,
      focused: document.activeElement === line,
    };
  }, selector, { timeout: 20000 });
  return handle.jsonValue();
}

async function fillConnection(page, base, key = "sk-answers-0123456789") {
  await page.fill("#base", base);
  await page.fill("#key", key);
  await page.fill("#model", "answer-model");
}

for (const face of ["native", "windows"]) describe(`answers beside their controls on the ${face} face`, () => {
  let session;
  let page;

  before(async () => {
    // Under Wine the restore's running-client check sees Codex and ChatGPT.
    const fakes = face === "windows"
      ? new Fakes(face).install("powershell.exe", "stdout running\nstdout Codex\nstdout ChatGPT\n")
      : undefined;
    session = await startSession({ face, fakes });
    page = session.page;
    mkdirSync(artifacts, { recursive: true });
  });

  after(() => session?.close());

  for (const width of WIDTHS) {
    it(`answers inside the screen at ${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate(() => window.scrollTo(0, 0));
      await fillConnection(page, "api.example.test/v1");
      await page.click("#check-connection");
      assert.deepEqual(await answerShown(page, "#check-result"), {
        text: "API 地址缺少开头的 https://，例如 https://你的服务地址/v1。",
        error: true,
        inView: true,
        focused: true,
      });

      // The import, far down the page, asks for the key again in its own words.
      await page.fill("#key", "");
      await page.click("#import-cc");
      const asked = await answerShown(page, "#import-result");
      assert.deepEqual(asked, { text: IMPORT_KEY_TEXT, error: false, inView: true, focused: false });
      assert.equal(await page.evaluate(() => document.activeElement.id), "key");

      if (face === "windows") {
        page.once("dialog", (dialog) => dialog.accept());
        await page.click("#restore");
        assert.deepEqual(await answerShown(page, "#restore-result"), {
          text: "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再恢复配置\n" +
            "检测到正在运行：Codex、ChatGPT。退出这些程序后，再点一次恢复即可。",
          error: true,
          inView: true,
          focused: true,
        });
      }
      await page.screenshot({ path: join(artifacts, `answers-${face}-${width}.png`) });
      assert.deepEqual(page.problems, []);
    });
  }
});

describe("hints before a request leaves", () => {
  let session;
  let page;
  const sent = [];

  before(async () => {
    session = await startSession();
    page = session.page;
    page.on("request", (request) => {
      if (request.url().includes("/api/") && !request.url().endsWith("/api/state")) sent.push(request.url());
    });
  });

  after(() => session?.close());

  for (const [field, value, hint] of [
    ["#base", "https：//api.example.test/v1", "API 地址里有全角的“：”或“／”，请改为半角的 : 和 /。"],
    ["#base", "https://api.example.test／v1", "API 地址里有全角的“：”或“／”，请改为半角的 : 和 /。"],
    ["#base", "https://api.example .test/v1", "API 地址中间有空格，请删去空格。"],
    ["#base", "api.example.test/v1", "API 地址缺少开头的 https://，例如 https://你的服务地址/v1。"],
    ["#provider", "中".repeat(40), "供应商名称最多 100 字节（一个汉字占 3 字节），现在是 120 字节，请缩短。"],
  ]) {
    it(`names the mistake in ${JSON.stringify(value)}`, async () => {
      await fillConnection(page, "https://api.example.test/v1");
      await page.fill("#provider", "Tavio");
      await page.fill(field, value);
      // The browser's own check before an install shows the hint on the field.
      await page.click("#install");
      assert.equal(await page.$eval(field, (input) => input.validationMessage), hint);
      assert.equal(await page.isEnabled("#install"), true);
      for (const [button, line] of [["#show-plan", "#plan-result"], ["#fetch-models", "#models-result"]]) {
        await page.click(button);
        const shown = await answerShown(page, line);
        assert.deepEqual([shown.text, shown.error], [hint, true]);
      }
      assert.deepEqual(sent, []);
    });
  }

  it("lets 33 Chinese characters through, the field's bytes being the rule", async () => {
    await page.fill("#provider", "中".repeat(33));
    assert.equal(await page.$eval("#provider", (input) => input.validationMessage), "");
  });
});

describe("after an install, the next steps work on the written provider", () => {
  let session;
  let page;
  let provider;

  before(async () => {
    provider = await startModelServer(() => ({ body: STREAM }));
    session = await startSession();
    page = session.page;
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  async function install() {
    await page.evaluate(() => (document.getElementById("install-result").hidden = true));
    await page.click("#install");
    return answerShown(page, "#install-result");
  }

  it("closes the plan when a field changes and after the write, and checks the written provider", async () => {
    await fillConnection(page, provider.base, "sk-written-0123456789");
    await page.click("#show-plan");
    await page.waitForSelector("#plan-panel:not([hidden])");
    await page.selectOption("#reasoning", "high");
    assert.equal(await page.isHidden("#plan-panel"), true);
    await page.click("#show-plan");
    await page.waitForSelector("#plan-panel:not([hidden])");

    const done = await install();
    assert.equal(done.text, "所选步骤已完成。请重开 ChatGPT，在 Codex 中用实际对话确认模型可用。");
    assert.equal(await page.isHidden("#plan-panel"), true);
    assert.equal(await page.inputValue("#key"), "");
    const verdict = await answerShown(page, "#config-check");
    assert.match(verdict.text, /^连接测试：连接正常/);
    assert.equal(verdict.error, false);
    assert.equal(provider.requests.at(-1).authorization, "Bearer sk-written-0123456789");
    // The step's own detail stays.
    assert.notEqual(await page.textContent('.step[data-id="config"] p'), "");
  });

  it("checks and plans with the saved key while the key field is empty, and says so", async () => {
    const before = provider.requests.length;
    await page.click("#check-connection");
    const checked = await answerShown(page, "#check-result");
    assert.ok(checked.text.startsWith("连接正常") && checked.text.includes(STORED_KEY_NOTE), checked.text);
    // The turn, then the tool stage's requests, each with the saved key.
    assert.ok(provider.requests.length > before);
    for (const request of provider.requests.slice(before)) {
      assert.equal(request.authorization, "Bearer sk-written-0123456789");
    }

    await page.click("#show-plan");
    await page.waitForSelector("#plan-panel:not([hidden])");
    assert.ok((await page.textContent("#plan-summary")).endsWith(STORED_KEY_NOTE));
    assert.ok(!(await page.textContent("#plan-diff")).includes("sk-written-0123456789"));
  });

  it("keeps the saved key away from another address", async () => {
    const before = provider.requests.length;
    await page.fill("#base", "https://other.example.test/v1");
    await page.click("#check-connection");
    const refused = await answerShown(page, "#check-result");
    assert.deepEqual([refused.text, refused.error], [
      "密钥框为空，而 config.toml 中保存的密钥属于另一个 API 地址；请填写这个地址的 API 密钥",
      true,
    ]);
    assert.equal(provider.requests.length, before);
    await page.fill("#base", provider.base);
  });

  it("shows beside the config step that a written provider refuses the key", async () => {
    provider.setReply(() => REFUSED);
    await page.fill("#key", "sk-wrong-0123456789");
    await install();
    const verdict = await answerShown(page, "#config-check");
    assert.match(verdict.text, /^连接测试：服务拒绝了 API 密钥/);
    assert.equal(verdict.error, true);
    provider.setReply(() => ({ body: STREAM }));
  });
});

describe("slow actions count the seconds and can be stopped", () => {
  let session;
  let page;
  let provider;

  before(async () => {
    // A model list that comes after 8 s, and a report whose Codex CLI takes 4 s to answer.
    provider = await startModelServer(() => new Promise((resolve) => setTimeout(() => resolve({ body: { data: [] } }), 8000)));
    const fakes = new Fakes("native").install("codex", "sleep 4000\nstdout codex-cli 1.2.3\n");
    session = await startSession({ fakes });
    page = session.page;
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("stops the model list", async () => {
    await fillConnection(page, provider.base);
    await page.click("#fetch-models");
    await page.waitForFunction(() => /^正在获取模型列表，已等待 [1-9]\d* 秒$/.test(document.querySelector("#models-result .result-text").textContent));
    await page.click("#models-result .result-stop");
    const stopped = await answerShown(page, "#models-result");
    assert.deepEqual([stopped.text, stopped.error], ["已停止。", false]);
    assert.equal(await page.textContent("#fetch-models"), "获取模型 ↗");
    assert.equal(await page.isEnabled("#fetch-models"), true);
  });

  it("stops the report", async () => {
    await page.click("#report-open");
    await page.waitForFunction(() => /已等待 [1-9]\d* 秒/.test(document.getElementById("report-status").textContent));
    await page.click("#report-stop");
    await waitText(page, "#report-status", "已停止检查。");
    assert.equal(await page.isHidden("#report-stop"), true);
    assert.equal(await page.isEnabled("#report-refresh"), true);
    await page.click("#report-close");
  });
});

for (const face of ["native", "windows"]) describe(`preview's report on the ${face} face`, () => {
  let session;

  before(async () => {
    session = await startSession({ face, preview: true });
  });

  after(() => session?.close());

  it("describes the machine the preview page shows", async () => {
    const { page } = session;
    await page.click("#show-backups");
    await waitText(page, "#backups-summary", "还没有备份：写入 Codex 连接时会先备份原配置。");
    await page.click("#report-open");
    await page.waitForFunction(() => document.getElementById("report-status").textContent.includes("环境检查完成"));
    const rows = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll(".report-row")].map((row) =>
      [row.querySelector(".report-label").textContent, row.querySelector(".report-detail").textContent])));
    assert.ok(rows["系统"].startsWith(face === "windows" ? "windows" : "linux"), rows["系统"]);
    assert.equal(rows["位置"], await page.textContent("#config-path"));
    assert.equal(rows["备份数量"], "0（还没有备份目录）");
    await page.click("#report-close");
  });
});
