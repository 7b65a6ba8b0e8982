// The page filled from the first state reply (its Windows face, from the exe under Wine), the
// sign-up card's rules, the form's own controls, and how a reply that is not JSON reaches the user.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openPage, ready, startProgram, startSession } from "./support.mjs";

const SIGNUP_DEFAULT = "注册模型服务 ↗";

describe("first state", () => {
  let browser;
  const programs = [];

  async function pageFor(options) {
    const program = await startProgram(options);
    programs.push(program);
    const page = await openPage(browser, program.url);
    await ready(page);
    return { program, page };
  }

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const program of programs) await program.stop();
  });

  it("fills the page from a settings file, with the brand standing in for an empty provider name", async () => {
    const { program, page } = await pageFor({
      face: "windows",
      settings: {
        brand: "Qubit",
        providerName: "",
        signupURL: "https://Sign.Example.test/join here?aff=q",
        signupLabel: "",
        baseURL: "https://api.example.test/v1",
        model: "qubit-large",
        reasoning: "high",
      },
    });
    const fields = await page.evaluate(() => ({
      title: document.title,
      brand: document.getElementById("brand").textContent,
      provider: document.getElementById("provider").value,
      base: document.getElementById("base").value,
      model: document.getElementById("model").value,
      reasoning: document.getElementById("reasoning").value,
      pill: document.getElementById("platform").textContent,
      source: document.getElementById("chatgpt-source").textContent,
      note: document.getElementById("install-note").textContent,
      install: document.querySelector("#install span").textContent,
      banner: document.getElementById("preview-banner").hidden,
      configPath: document.getElementById("config-path").textContent,
      version: document.getElementById("version").textContent,
      signupHidden: document.getElementById("signup-card").hidden,
      signupHref: document.getElementById("signup-link").getAttribute("href"),
      signupText: document.getElementById("signup-link").textContent,
    }));
    assert.deepEqual(fields, {
      title: "Qubit · Codex 安装助手",
      brand: "Qubit",
      provider: "Qubit",
      base: "https://api.example.test/v1",
      model: "qubit-large",
      reasoning: "high",
      pill: "Windows · x64",
      source: "微软商店 · 发布者 OpenAI",
      note: "安装过程中可能出现 Windows 系统授权或商店提示。",
      install: "一键安装并配置",
      banner: true,
      configPath: program.codexHome,
      version: "v1.1.1",
      signupHidden: false,
      signupHref: "https://sign.example.test/join%20here?aff=q",
      signupText: SIGNUP_DEFAULT,
    });
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.deepEqual(page.problems, []);
  });

  it("shows the preview banner and marks the pill and the install button in preview mode", async () => {
    const { page } = await pageFor({ face: "windows", preview: true });
    assert.equal(await page.locator("#preview-banner").isVisible(), true);
    assert.equal(await page.locator("#platform").textContent(), "Windows · x64 · 界面预览");
    assert.equal(await page.locator("#install span").first().textContent(), "演示安装流程");
    // The embedded settings: their own provider name and sign-up label.
    assert.equal(await page.inputValue("#provider"), "Tavio");
    assert.equal(await page.locator("#signup-link").textContent(), "注册 Tavio ↗");
  });

  for (const [signupURL, shown] of [
    ["", false],
    ["not a url", false],
    ["/sign-up", false],
    ["http://sign.example.test/", false],
    ["https://user@sign.example.test/", false],
    ["https://:secret@sign.example.test/", false],
    ["https://sign.example.test/sign-up?aff=1", true],
  ]) {
    it(`${shown ? "shows" : "hides"} the sign-up card for ${JSON.stringify(signupURL)}`, async () => {
      const { page } = await pageFor({ settings: { brand: "Qubit", signupURL, signupLabel: "注册 Qubit ↗" } });
      assert.equal(await page.locator("#signup-card").isVisible(), shown);
      const link = await page.locator("#signup-link").evaluate((a) => [a.getAttribute("href"), a.textContent]);
      assert.deepEqual(link, shown ? [signupURL, "注册 Qubit ↗"] : [null, SIGNUP_DEFAULT]);
    });
  }
});

describe("form controls", () => {
  let session;
  let page;

  before(async () => {
    session = await startSession();
    page = session.page;
  });

  after(() => session?.close());

  const requiredFields = () =>
    page.evaluate(() => ["provider", "base", "key", "model"].map((id) => document.getElementById(id).required));

  it("makes the connection fields required exactly while the configure box is checked", async () => {
    assert.deepEqual(await requiredFields(), [true, true, true, true]);
    await page.uncheck("#configure");
    assert.deepEqual(await requiredFields(), [false, false, false, false]);
    await page.check("#configure");
    assert.deepEqual(await requiredFields(), [true, true, true, true]);
  });

  it("lets the browser hold back an install while a required field is empty", async () => {
    await page.fill("#key", "");
    await page.click("#install");
    assert.equal(await page.evaluate(() => document.getElementById("key").matches(":invalid")), true);
    assert.equal(await page.locator("#install").isEnabled(), true);
    assert.equal(await page.locator("#message").isHidden(), true);
  });

  it("reveals and hides the key from the keyboard, with a matching accessible name", async () => {
    const reveal = () =>
      page.evaluate(() => {
        const button = document.getElementById("reveal");
        return [document.getElementById("key").type, button.textContent, button.getAttribute("aria-label")];
      });
    assert.deepEqual(await reveal(), ["password", "显示", "显示密钥"]);
    await page.focus("#key");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "reveal");
    await page.keyboard.press("Enter");
    assert.deepEqual(await reveal(), ["text", "隐藏", "隐藏密钥"]);
    await page.keyboard.press("Space");
    assert.deepEqual(await reveal(), ["password", "显示", "显示密钥"]);
  });

  it("shows the connection-lost text for a reply that is not JSON", async () => {
    // GET on a POST route is refused with the server's plain-text 405.
    const failure = await page.evaluate(() => api("install").then(() => "resolved", (error) => error.message));
    assert.equal(failure, "安装器连接中断，请重新启动安装器。");
  });
});
