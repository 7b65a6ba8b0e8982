// The page around a write, on both faces: Enter never installs; every wait can be stopped and
// says what it waits for; the written connection's check is part of the run's outcome, with the
// way back beside it; after a restore nothing describes the write that is gone; keyboard and
// screen-reader users get the same answers; the report names what needs a look. Screenshots go to
// tests/browser/artifacts/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, Fakes, startModelServer, startSession, STREAM, waitText } from "./support.mjs";

const REFUSED = { status: 401, body: { error: { message: "Incorrect API key" } } };
const LIST = { body: { data: [{ id: "listed-model" }] } };
const WIDTHS = [1500, 1280, 900, 600, 390];
const STORED_PLACEHOLDER = "已保存的密钥将被使用（config.toml）";
const FAILING = "配置已写入，但 Codex 暂时还不能用它工作：服务拒绝了 API 密钥（HTTP 401）";
const later = (ms, reply) => new Promise((resolve) => setTimeout(() => resolve(reply), ms));

// A provider whose model list and Responses endpoint answer as the test says.
function routes(responses, models = () => LIST) {
  return (request) => (request.url.endsWith("/models") ? models(request) : responses(request));
}

// An answer line once it has settled (no longer waiting): text, look, offered buttons, focus.
async function settled(page, selector, timeout = 30000) {
  const handle = await page.waitForFunction((s) => {
    const line = document.querySelector(s);
    const text = line.querySelector(".result-text").textContent;
    if (line.hidden || text === "" || line.getAttribute("aria-busy") === "true") return null;
    return {
      text,
      error: line.classList.contains("error"),
      offers: [...line.querySelectorAll(".result-offer")].map((button) => button.textContent),
      focused: line.contains(document.activeElement),
    };
  }, selector, { timeout });
  return handle.jsonValue();
}

// Presses the stop control of a waiting line once it shows, with the focus already on it.
async function stopWait(page, selector) {
  await page.waitForFunction((s) => !document.querySelector(s + " .result-stop").hidden, selector);
  assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s + " .result-stop"), selector), true,
    "the pressed button was disabled: the focus waits on 停止");
  await page.keyboard.press("Enter");
  return settled(page, selector);
}

for (const face of ["native", "windows"]) describe(`the page around a write on the ${face} face`, () => {
  let session;
  let page;
  let provider;
  const sent = [];
  const configFile = () => join(session.program.home, ".codex", "config.toml");

  before(async () => {
    provider = await startModelServer(routes(() => ({ body: STREAM })));
    // Under Wine the running-client check and the access restriction run fakes that succeed; the
    // Codex CLI takes 4 s to tell its version, so the report waits.
    const fakes = new Fakes(face).install(face === "windows" ? "codex.exe" : "codex", "sleep 4000\nstdout codex-cli 1.2.3\n");
    if (face === "windows") fakes.install("powershell.exe", "exit 0\n").install("icacls.exe", "exit 0\n");
    session = await startSession({ face, fakes });
    page = session.page;
    page.on("request", (request) => sent.push(new URL(request.url()).pathname));
    mkdirSync(artifacts, { recursive: true });
  });

  after(async () => {
    await session?.close();
    await provider?.close();
  });

  it("starts the Tab order at a control that acts, and Enter moves from field to field without installing", async () => {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "quit");
    assert.doesNotMatch(await page.locator(".sidebar").ariaSnapshot(), /link/);
    if (face === "windows") {
      await page.uncheck("#install-chatgpt");
      await page.uncheck("#install-cc");
    }

    await page.fill("#base", provider.base);
    await page.fill("#key", "sk-outcome-401");
    await page.fill("#model", "");
    await page.focus("#provider");
    const visited = [];
    for (let i = 0; i < 2; i += 1) {
      await page.keyboard.press("Enter");
      visited.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(visited, ["base", "key"]);
    // Enter after pasting the key: on to the model field, nothing installed.
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "model");
    // In the empty model field Enter fetches the list; the one ID fills the field.
    await page.keyboard.press("Enter");
    assert.equal((await settled(page, "#models-result")).error, false);
    assert.equal(await page.inputValue("#model"), "listed-model");
    await page.focus("#model");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "reasoning");
    assert.equal(sent.filter((path) => path === "/api/install").length, 0);
    assert.equal(existsSync(configFile()), false);
    assert.equal(await page.textContent("#job-summary"), "准备就绪后，点击安装按钮开始。");
  });

  it("stops every wait with a calm 已停止 and keeps the focus on its line", async () => {
    provider.setReply(routes(() => later(20000, { body: STREAM }), () => later(20000, LIST)));
    await page.click("#fetch-models");
    assert.deepEqual(await stopWait(page, "#models-result"), { text: "已停止。", error: false, offers: [], focused: true });
    await page.click("#check-connection");
    assert.match(await page.textContent("#check-result .result-text"), /^正在(测试连接|发送测试请求)，已等待 \d+ 秒（最长约 150 秒）$/);
    assert.deepEqual(await stopWait(page, "#check-result"), { text: "已停止。", error: false, offers: [], focused: true });
    await page.click("#report-open");
    await page.waitForFunction(() => !document.getElementById("report-stop").hidden);
    await page.click("#report-stop");
    await waitText(page, "#report-status", "已停止检查。");
    assert.equal(await page.evaluate(() => document.activeElement.id), "report-refresh");
    await page.click("#report-close");
    assert.deepEqual(page.problems, []);
  });

  it("makes a failing check of the written connection the run's outcome, with the way back", async () => {
    provider.setReply(routes(() => REFUSED));
    await page.fill("#key", "sk-outcome-401");
    await page.click("#install");
    const outcome = await settled(page, "#install-result");
    assert.ok(outcome.text.startsWith(FAILING), outcome.text);
    assert.deepEqual([outcome.error, outcome.offers], [true, ["恢复到写入前的配置", "再次测试"]]);
    const shown = await page.evaluate(() => ({
      summary: [document.getElementById("job-summary").textContent, document.getElementById("job-summary").className],
      step: document.querySelector('.step[data-id="config"] p').textContent,
      check: document.querySelector("#config-check .result-text").textContent,
      key: [document.getElementById("key").value, document.getElementById("key").placeholder],
    }));
    assert.deepEqual(shown.summary, [outcome.text, "summary error"]);
    // The step keeps its own words; its line under them carries the verdict.
    assert.match(shown.step, /^配置已写入并校验/);
    assert.ok(shown.check.startsWith("连接测试：服务拒绝了 API 密钥"), shown.check);
    assert.deepEqual(shown.key, ["", STORED_PLACEHOLDER]);

    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await page.locator("#install-result").scrollIntoViewIfNeeded();
      const inside = await page.evaluate(() => [...document.querySelectorAll("#install-result, #install-result .result-offer")]
        .every((element) => element.getBoundingClientRect().right <= window.innerWidth));
      assert.equal(inside, true, `the outcome fits ${width}px`);
      await page.screenshot({ path: join(artifacts, `outcome-failing-${face}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  it("lists models with the stored key, as the check does", async () => {
    provider.setReply(routes(() => REFUSED));
    await page.click("#fetch-models");
    const listed = await settled(page, "#models-result");
    assert.ok(listed.text.endsWith("（使用 config.toml 中已保存的密钥）"), listed.text);
    assert.equal(provider.requests.at(-1).authorization, "Bearer sk-outcome-401");
    // Its answer goes when the fields it was made for change.
    await page.fill("#model", "listed-model-2");
    assert.equal(await page.isHidden("#models-result"), true);
  });

  it("names each retry and the tool stage while the check waits", async () => {
    let received = 0;
    provider.setReply(routes(() => {
      received += 1;
      return later(1500, received <= 2 ? { status: 502, body: {} } : { body: STREAM });
    }));
    await page.click("#check-connection");
    const stages = await page.evaluate(() => new Promise((resolve) => {
      const seen = new Set();
      const line = document.querySelector("#check-result");
      const look = setInterval(() => {
        const text = line.querySelector(".result-text").firstChild?.textContent ?? "";
        if (line.querySelector(".result-stop").hidden) {
          clearInterval(look);
          resolve([...seen]);
        } else {
          seen.add(text);
        }
      }, 100);
    }));
    assert.ok(stages.includes("正在发送测试请求（上次未成功，Codex 也会自动重试；第 3 次尝试）"), stages.join(" | "));
    assert.ok(stages.includes("正在测试工具调用"), stages.join(" | "));
    const verdict = await settled(page, "#check-result");
    assert.match(verdict.text, /^连接正常：.*服务先失败了 2 次，重试后成功/);
    // The tool line names itself once.
    assert.doesNotMatch(verdict.text, /工具调用：工具调用/);
  });

  it("stops a second check of the written connection without calling it a success", async () => {
    provider.setReply(routes(() => later(20000, { body: STREAM })));
    await page.click("#install-result .result-offer:text('再次测试')");
    const stopped = await stopWait(page, "#install-result");
    assert.deepEqual(stopped, {
      text: "配置已写入，连接测试已停止：尚不确定 Codex 能否用它工作。",
      error: false,
      offers: ["恢复到写入前的配置", "再次测试"],
      focused: true,
    });
  });

  it("restores from the outcome's offer and forgets the write", async () => {
    page.once("dialog", (dialog) => dialog.accept());
    await page.click("#install-result .result-offer:text('恢复到写入前的配置')");
    const restored = await settled(page, "#restore-result");
    // The backup by its time, as the history lists it, not by its folder.
    assert.match(restored.text, /^已恢复安装前配置，请完全退出并重开 ChatGPT。备份：\d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d\d:\d\d$/);
    assert.equal(restored.error, false);
    assert.equal(restored.focused, true);
    const after = await page.evaluate(() => ({
      hidden: ["install-result", "config-check", "check-result", "backup"].filter((id) => document.getElementById(id).hidden),
      step: [...document.querySelectorAll('.step[data-id="config"] p, .step[data-id="config"] .step-label')].map((e) => e.textContent),
      summary: [document.getElementById("job-summary").textContent, document.getElementById("job-summary").className],
      placeholder: document.getElementById("key").placeholder,
    }));
    assert.deepEqual(after, {
      hidden: ["install-result", "config-check", "check-result", "backup"],
      step: ["已恢复为备份中的配置", "已恢复"],
      summary: ["准备就绪后，点击安装按钮开始。", "summary"],
      placeholder: "粘贴你的 API Key",
    });
    await page.screenshot({ path: join(artifacts, `outcome-restored-${face}.png`), fullPage: true });
  });

  it("puts a hint right under its field and names it as the field's description", async () => {
    await page.fill("#base", "127.0.0.1:8080/v1");
    await page.keyboard.press("Tab");
    const hint = "API 地址缺少开头的 http://，本机地址请写成 http://127.0.0.1:8080/v1。";
    const shown = await page.evaluate(() => {
      const field = document.getElementById("base");
      const note = document.getElementById("base-hint");
      return {
        invalid: field.getAttribute("aria-invalid"),
        described: field.getAttribute("aria-describedby"),
        text: note.textContent,
        gap: note.getBoundingClientRect().top - field.getBoundingClientRect().bottom,
      };
    });
    assert.deepEqual([shown.invalid, shown.described, shown.text], ["true", "base-hint", hint]);
    assert.ok(shown.gap >= 0 && shown.gap < 12, `the hint sits ${shown.gap}px under its field`);
    const snapshot = await page.locator("#setup-form").ariaSnapshot();
    assert.match(snapshot, /textbox "API 地址 Base URL"/);
    assert.ok(snapshot.includes(hint), snapshot);
    await page.screenshot({ path: join(artifacts, `outcome-hint-${face}.png`) });
    // Mended while typing, the hint and the field's invalid mark go.
    await page.fill("#base", provider.base);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("base").getAttribute("aria-invalid"), document.getElementById("base-hint").hidden]), [null, true]);
    // The waiting lines are live regions.
    assert.equal(await page.getAttribute("#check-result .result-text", "aria-live"), "polite");
  });

  it("names the report's items that need a look at its top, and copies the last check with its time", async () => {
    await session.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.program.origin });
    await page.click("#report-open");
    await page.waitForFunction(() => document.getElementById("report-status").textContent.startsWith("环境检查完成"), null, { timeout: 30000 });
    const report = await page.evaluate(() => ({
      status: document.getElementById("report-status").textContent,
      flagged: [...document.querySelectorAll(".report-row")].filter((row) => !row.querySelector(".report-state.ok"))
        .map((row) => row.querySelector(".report-label").textContent),
      restore: [...document.querySelectorAll(".report-row")].find((row) => row.querySelector(".report-label").textContent === "恢复检查")
        ?.querySelector(".report-state").textContent,
      copyAboveBody: document.getElementById("report-copy").getBoundingClientRect().bottom <= document.getElementById("report-body").getBoundingClientRect().top,
    }));
    assert.equal(report.restore, "正常", "a restored backup is the normal end of the way back");
    assert.equal(report.copyAboveBody, true);
    if (report.flagged.length === 0) {
      assert.equal(report.status, "环境检查完成，未发现问题。");
    } else {
      assert.ok(report.status.startsWith(`环境检查完成，${report.flagged.length} 项需要留意：`), report.status);
      for (const label of report.flagged) assert.ok(report.status.includes(label), `${report.status} names ${label}`);
    }
    await page.screenshot({ path: join(artifacts, `outcome-report-${face}.png`) });
    await page.click("#report-copy");
    await waitText(page, "#report-status", "诊断信息已复制。");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /\n【连接测试】\n- 最近一次 \[注意\] \d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d\d:\d\d：配置已写入|\n【连接测试】\n- 最近一次 \[正常\] \d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d\d:\d\d：连接正常/);
    await page.click("#report-close");
    assert.deepEqual(page.problems, []);
  });
});
