// The capability token: taken from the fragment only when well-formed, dropped from the address
// bar in every case, kept across a reload, and reported as stale on every call when it is wrong;
// and the page the native program hands to the desktop's opener leads to the tokenised page.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Fakes, launchBrowser, message, openPage, ready, startProgram } from "./support.mjs";

const STALE = "连接凭据已失效，请从安装器重新打开此页面。";

const storedToken = (page) => page.evaluate(() => sessionStorage.getItem("installer-token"));

describe("token", () => {
  let program;
  let browser;

  before(async () => {
    program = await startProgram({ face: "windows", preview: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it("keeps a valid fragment in session storage, drops it from the address bar and survives a reload", async () => {
    const page = await openPage(browser, program.origin + "/?from=link#" + program.token);
    await ready(page);
    assert.equal(page.url(), program.origin + "/");
    assert.equal(await storedToken(page), program.token);
    assert.equal(await page.locator("#message").isHidden(), true);
    // about:blank and the page: replacing the address added no history entry.
    assert.equal(await page.evaluate(() => history.length), 2);

    await page.reload();
    await ready(page);
    assert.equal(await page.locator("#platform").textContent(), "Windows · x64 · 界面预览");
    assert.equal(await page.locator("#message").isHidden(), true);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  for (const [name, fragment] of [
    ["63 characters", (token) => token.slice(1)],
    ["65 characters", (token) => token + "0"],
    ["upper case", (token) => token.toUpperCase().replace(/^[0-9]/, "A")],
  ]) {
    it(`does not store a fragment of ${name}, yet drops it from the address bar`, async () => {
      const page = await openPage(browser, program.origin + "/#" + fragment(program.token));
      assert.equal(await message(page, STALE), true);
      assert.equal(page.url(), program.origin + "/");
      assert.equal(await storedToken(page), null);
      assert.equal(await page.locator("#platform").textContent(), "正在连接");
      await page.close();
    });
  }

  it("shows the stale-token text on every call when the stored token is not the program's", async () => {
    // A well-formed token of an earlier run, as after quitting and starting the program again.
    const stale = "0123456789abcdef".repeat(4);
    const page = await openPage(browser, program.origin + "/#" + stale);
    assert.equal(await message(page, STALE), true);
    assert.equal(await storedToken(page), stale);
    page.on("dialog", (dialog) => dialog.accept());
    await page.fill("#provider", "Tavio");
    await page.fill("#base", "https://api.tavio.example/v1");
    await page.fill("#key", "sk-test");
    await page.fill("#model", "m-1");
    for (const control of ["#fetch-models", "#import-cc", "#restore", "#open-chatgpt", "#install", "#quit"]) {
      await page.evaluate(() => {
        document.getElementById("message").textContent = "";
      });
      await page.click(control);
      assert.equal(await message(page, STALE), true, control);
    }
    // The failed install unlocked the form again.
    assert.equal(await page.locator("#install").isEnabled(), true);
    await page.close();
  });
});

describe("redirect page", () => {
  it("the file the opener gets moves the browser to the page with its token", async () => {
    const fakes = new Fakes("native").install("xdg-open");
    const program = await startProgram({ face: "native", fakes, openBrowser: true });
    const browser = await launchBrowser();
    try {
      // The two lines come before the opener runs.
      let calls = fakes.calls("xdg-open");
      for (let i = 0; i < 200 && calls.length === 0; i++) {
        await new Promise((resolve) => setTimeout(resolve, 25));
        calls = fakes.calls("xdg-open");
      }
      assert.equal(calls.length, 1);
      assert.equal(calls[0].length, 1);
      assert.equal(calls[0][0].includes(program.token), false);
      assert.match(calls[0][0], /\/\.cache\/zarmo-codex-installer\/open-[^/]*\.html$/);
      const page = await openPage(browser, "file://" + calls[0][0]);
      await page.waitForURL(program.origin + "/");
      await ready(page);
      assert.equal(await storedToken(page), program.token);
      assert.equal(await page.locator("#message").isHidden(), true);
      assert.deepEqual(page.problems, []);
      await page.close();
    } finally {
      await browser.close();
      await program.stop();
    }
  });
});
