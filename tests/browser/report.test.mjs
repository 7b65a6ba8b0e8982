// The environment report dialog on both faces of the page: it opens from "更多操作" by mouse and
// keyboard, announces when the report is ready, copies its plain text (through the Clipboard API,
// or a selectable field when the browser refuses), fits each breakpoint, and shows no piece of the
// secrets planted in config.toml, auth.json and the environment.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifacts, Fakes, startSession } from "./support.mjs";

const SECRETS = {
  top: "sk-TOPLEVELkey0123456789",
  profile: "sk-PROFILEkey9876543210",
  entry: "sk-OLDENTRYkeyQWERTYUIOP",
  auth: "sk-AUTHJSONkeyZXCVBNMASD",
  env: "sk-ENVIRONkeyPOIUYTREWQ",
  proxy: "hunter2Pw0rdXqZ",
};

const CONFIG = [
  'model_provider = "zarmo_installer"',
  'profile = "p"',
  `experimental_bearer_token = "${SECRETS.top}"`,
  "[profiles.p]",
  'model = "m"',
  `experimental_bearer_token = "${SECRETS.profile}"`,
  "[model_providers.zarmo_installer]",
  'name = "Old"',
  `base_url = "https://user:${SECRETS.proxy}@api.old.test/v1"`,
  `experimental_bearer_token = "${SECRETS.entry}"`,
  "",
].join("\n");

// Every piece of a secret longer than the four characters the mask may show.
function pieces(secret) {
  const out = [];
  for (let i = 0; i + 5 <= secret.length; i += 1) out.push(secret.slice(i, i + 5));
  return out;
}

function fakesFor(face) {
  const fakes = new Fakes(face);
  if (face === "native") return fakes.install("codex", "when arg --version\nstdout codex-cli 1.2.3\n");
  return fakes
    .install("codex.exe", "when arg --version\nstdout codex-cli 1.2.3\n")
    .install("winget.exe", "exit 0\n")
    .install(
      "powershell.exe",
      "when arg Get-AppxPackage\nstdout installed\n" +
        "when arg Uninstall\nstdout installed\nstdout version 4.0.51\n" +
        "when arg Get-ExecutionPolicy\nstdout RemoteSigned RemoteSigned\n" +
        "when any\nexit 0\n",
    );
}

for (const face of ["native", "windows"]) describe(`environment report on the ${face} face`, () => {
  let session;
  let page;
  const saved = {};

  before(async () => {
    const env = { OPENAI_API_KEY: SECRETS.env, HTTPS_PROXY: `http://alice:${SECRETS.proxy}@proxy.test:8080` };
    for (const [name, value] of Object.entries(env)) {
      saved[name] = process.env[name];
      process.env[name] = value;
    }
    try {
      session = await startSession({ face, fakes: fakesFor(face) }, { width: 1500, height: 1000 });
    } finally {
      for (const [name, value] of Object.entries(saved)) {
        if (value === undefined) delete process.env[name];
        else process.env[name] = value;
      }
    }
    page = session.page;
    const home = join(session.program.home, ".codex");
    mkdirSync(home, { recursive: true });
    writeFileSync(join(home, "config.toml"), CONFIG);
    writeFileSync(join(home, "auth.json"), JSON.stringify({ OPENAI_API_KEY: SECRETS.auth }));
    mkdirSync(artifacts, { recursive: true });
  });

  after(() => session?.close());

  async function openByKeyboard() {
    await page.focus("#report-open");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("report-status").textContent.startsWith("环境检查完成"), null, {
      timeout: 30000,
    });
  }

  it("opens from the keyboard, announces the finished report and closes with Escape", async () => {
    await openByKeyboard();
    const shown = await page.evaluate(() => ({
      open: document.getElementById("report").open,
      live: document.getElementById("report-status").getAttribute("aria-live"),
      focusInside: document.getElementById("report").contains(document.activeElement),
      titles: [...document.querySelectorAll("#report-body h3")].map((h) => h.textContent),
      codex: [...document.querySelectorAll(".report-row")]
        .find((row) => row.querySelector(".report-label").textContent === "Codex CLI")
        ?.querySelector(".report-detail").textContent,
    }));
    assert.equal(shown.open, true);
    assert.equal(shown.live, "polite");
    assert.equal(shown.focusInside, true);
    assert.deepEqual(shown.titles, ["程序", "Codex 目录", "config.toml", "备份", "环境变量", "软件", "最近的 Codex 对话", "最近一次任务", "连接测试"]);
    assert.match(shown.codex, /codex-cli 1\.2\.3/);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.getElementById("report").open), false);
  });

  it("shows no piece of any planted secret", async () => {
    await page.click("#report-open");
    await page.waitForFunction(() => document.getElementById("report-status").textContent.startsWith("环境检查完成"), null, {
      timeout: 30000,
    });
    // What the page shows, and what it would copy.
    const shown = await page.evaluate(() => document.body.innerText + "\n" + document.getElementById("report-text").value);
    const plain = await page.evaluate(async () => {
      const reply = await fetch("/api/report", { headers: { "X-Installer-Token": sessionStorage.getItem("installer-token") } });
      return reply.text();
    });
    for (const secret of Object.values(SECRETS)) {
      for (const piece of pieces(secret)) {
        assert.ok(!shown.includes(piece), `page shows ${piece}`);
        assert.ok(!plain.includes(piece), `reply holds ${piece}`);
      }
    }
    assert.ok(shown.includes("sk-****UIOP"), "the masked key");
  });

  it("copies the plain text through the Clipboard API", async () => {
    await session.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.program.origin });
    await page.click("#report-copy");
    await page.waitForFunction(() => document.getElementById("report-status").textContent === "诊断信息已复制。");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^Codex 安装助手 环境检查 v/);
    assert.match(copied, /【软件】/);
  });

  it("falls back to selectable text when the browser refuses the clipboard", async () => {
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("denied"));
    });
    await page.click("#report-copy");
    const fallback = await page.evaluate(() => {
      const field = document.getElementById("report-text");
      return {
        hidden: field.hidden,
        focused: document.activeElement === field,
        selected: field.selectionEnd - field.selectionStart,
        length: field.value.length,
        start: field.value.slice(0, 20),
      };
    });
    assert.equal(fallback.hidden, false);
    assert.equal(fallback.focused, true);
    assert.ok(fallback.length > 100);
    assert.equal(fallback.selected, fallback.length);
    assert.ok(fallback.start.startsWith("Codex 安装助手 环境检查"));
  });

  for (const width of [1500, 1200, 900, 600, 400]) {
    it(`fits the dialog at ${width}px`, async () => {
      await page.setViewportSize({ width, height: 800 });
      const overflow = await page.evaluate(() => {
        const dialog = document.getElementById("report");
        const outer = dialog.getBoundingClientRect();
        const out = [];
        if (outer.left < 0 || outer.right > window.innerWidth) out.push("dialog");
        for (const element of dialog.querySelectorAll(".report-row, .report-actions button, textarea, h2")) {
          if (element.hidden) continue;
          const box = element.getBoundingClientRect();
          if (box.right > outer.right + 0.5 || box.left < outer.left - 0.5) out.push(element.className || element.tagName);
        }
        if (dialog.scrollWidth > dialog.clientWidth) out.push("scroll");
        return out;
      });
      await page.screenshot({ path: join(artifacts, `report-${face}-${width}.png`) });
      assert.deepEqual(overflow, []);
    });
  }
});
