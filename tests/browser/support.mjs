// Shared helpers of the browser tests: the real program started with -no-browser in a private
// home folder, headless Chromium with a fresh profile, fakes of outside programs first on PATH,
// a small model-list server, and waits on the page.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const chromiumPath = process.env.ZARMO_CHROMIUM || "/usr/bin/chromium";
export const artifacts = join(root, "tests/browser/artifacts");

// The two faces of the page: the native program, and the Windows exe under Wine (run.sh sets up
// the Wine prefix), each with its own build of the fake outside program.
const faces = {
  native: {
    program: process.env.ZARMO_PROGRAM || join(root, "build/native/zarmo-codex-installer"),
    fake: process.env.ZARMO_FAKE_PROGRAM || join(root, "build/native/tests/fake_program"),
  },
  windows: {
    program: process.env.ZARMO_WINDOWS_PROGRAM || join(root, "build/windows/zarmo-codex-installer.exe"),
    fake: process.env.ZARMO_WINDOWS_FAKE_PROGRAM || join(root, "build/windows/tests/fake_program.exe"),
  },
};

// A Linux path as Windows programs under Wine see it: the Linux root is drive Z:.
export function windowsPath(path) {
  return "Z:" + path.replaceAll("/", "\\");
}

const temporaries = [];
process.on("exit", () => {
  for (const folder of temporaries) rmSync(folder, { recursive: true, force: true });
});

export function tempFolder(prefix = "zarmo-browser-") {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  temporaries.push(folder);
  return folder;
}

// Fakes of outside programs: the built fake copied under each name into a folder that goes first
// on PATH, each acting out the scenario written for it (format in tests/support/fakes.h).
// Under Wine they are the Windows fake, put in front of Wine's own PATH through WINEPATH.
export class Fakes {
  constructor(face = "native") {
    const folder = tempFolder("zarmo-fakes-");
    this.face = face;
    this.bin = join(folder, "bin");
    this.data = join(folder, "data");
    mkdirSync(this.bin);
    mkdirSync(this.data);
  }

  install(name, scenario) {
    copyFileSync(faces[this.face].fake, join(this.bin, name));
    if (scenario !== undefined) this.scenario(name, scenario);
    return this;
  }

  // Writes (replaces) the scenario of the program.
  scenario(name, text) {
    writeFileSync(join(this.data, name.replace(/\.exe$/, "") + ".scenario"), text);
  }

  // The arguments of every call of the program so far, in call order.
  calls(name) {
    const base = name.replace(/\.exe$/, "") + ".call-";
    return readdirSync(this.data)
      .filter((file) => file.startsWith(base))
      .map((file) => Number(file.slice(base.length)))
      .sort((a, b) => a - b)
      .map((n) => readFileSync(join(this.data, base + n), "utf8").split("\0").slice(0, -1));
  }

  environment() {
    if (this.face === "windows") return { WINEPATH: windowsPath(this.bin), ZARMO_FAKE_DIR: windowsPath(this.data) };
    return { PATH: this.bin + ":" + process.env.PATH, ZARMO_FAKE_DIR: this.data };
  }
}

// Starts the program of the face ("native", or "windows" for the exe under Wine); resolves once
// it has printed its two lines. `settings` (an object) is written to a file passed with
// -settings; `codexHome` names the Codex home inside the private home. With `openBrowser` the
// program hands its page to the desktop's opener (a fake in `fakes`) as a user's start does.
export async function startProgram({ face = "native", preview = false, settings, fakes, codexHome = ".codex", openBrowser = false } = {}) {
  const wine = face === "windows";
  const local = wine ? windowsPath : (path) => path;
  const home = tempFolder("zarmo-home-");
  const args = openBrowser ? [] : ["-no-browser"];
  if (preview) args.push("-preview");
  if (settings !== undefined) {
    const file = join(home, "settings.json");
    writeFileSync(file, JSON.stringify(settings));
    args.push("-settings", local(file));
  }
  const env = { ...process.env, HOME: home, CODEX_HOME: local(join(home, codexHome)), ...(fakes ? fakes.environment() : {}) };
  if (openBrowser) {
    // The opener's page goes to the private home's cache folder.
    delete env.XDG_RUNTIME_DIR;
    delete env.XDG_CACHE_HOME;
  }
  if (fakes && fakes.face !== face) throw new Error(`fakes of the ${fakes.face} face for a ${face} program`);
  // Under Wine the program gets a process group of its own, so that stop() ends it with Wine's
  // own processes for it.
  const [command, commandArgs] = wine ? ["wine", [faces.windows.program, ...args]] : [faces.native.program, args];
  const child = spawn(command, commandArgs, { env, stdio: ["ignore", "pipe", "inherit"], detached: wine });
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  const lines = createInterface({ input: child.stdout });
  const read = [];
  for await (const line of lines) {
    read.push(line);
    if (read.length === 2) break;
  }
  if (read.length < 2) throw new Error("program ended before printing its URL: " + read.join(" | "));
  // Nothing more is read. Under Wine the prefix's services inherit the pipe and outlive the
  // program; an open pipe would keep the test file's process from ending.
  child.stdout.destroy();
  const url = read[1];
  const parsed = new URL(url);
  return {
    url,
    origin: parsed.origin,
    token: parsed.hash.slice(1),
    home,
    codexHome: env.CODEX_HOME,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        if (wine) process.kill(-child.pid, "SIGKILL");
        else child.kill("SIGTERM");
        await exited;
      }
    },
  };
}

// One headless Chromium with a fresh profile for a whole test file.
export async function launchBrowser() {
  const profile = tempFolder("zarmo-profile-");
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page of its own (own session storage) that records every script error and console error
// (the content security policy's refusals among them) in `problems`.
export async function openPage(browser, url, { width = 1280, height = 900 } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  page.problems = [];
  page.on("pageerror", (error) => page.problems.push(String(error)));
  // Every console error counts but the browser's note of a refused API call, which the page
  // answers on its own line.
  page.on("console", (message) => {
    if (message.type() === "error" && !/^Failed to load resource: the server responded with a status of [45]\d\d/.test(message.text())) {
      page.problems.push(message.text());
    }
  });
  if (url) await page.goto(url);
  return page;
}

// A program with one ready page of a fresh browser on it; close() ends both.
export async function startSession(options = {}, viewport = undefined) {
  const program = await startProgram(options);
  const browser = await launchBrowser();
  const page = await openPage(browser, program.url, viewport);
  await ready(page);
  return {
    program,
    browser,
    page,
    async close() {
      await browser.close();
      await program.stop();
    },
  };
}

// Waits until the page has drawn the first state reply.
export async function ready(page) {
  await page.waitForFunction(() => document.getElementById("platform").textContent !== "正在连接");
}

// The step rows as { id: [classes, icon, label, detail] }.
export function stepRows(page) {
  return page.evaluate(() => {
    const rows = {};
    for (const row of document.querySelectorAll(".step")) {
      rows[row.dataset.id] = [
        row.className,
        row.querySelector(".step-icon").textContent,
        row.querySelector(".step-label").textContent,
        row.querySelector("p").textContent,
      ];
    }
    return rows;
  });
}

export async function text(page, selector) {
  return page.locator(selector).textContent();
}

// Waits for the message area to show exactly `expected`; resolves to whether it has the error look.
export async function message(page, expected) {
  await waitText(page, "#message", expected);
  return page.locator("#message").evaluate((area) => !area.hidden && area.classList.contains("error"));
}

export async function waitText(page, selector, expected, timeout = 10000) {
  try {
    await page.waitForFunction(
      ([s, t]) => document.querySelector(s)?.textContent === t,
      [selector, expected],
      { timeout },
    );
  } catch {
    const actual = await page.locator(selector).textContent();
    throw new Error(`${selector} shows ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }
}

// The page's own call of the API, as the script makes it (for setting up state in a test).
export function apiCall(program, path, body, token = program.token) {
  return fetch(program.origin + "/api/" + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "X-Installer-Token": token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// A Responses event stream that completes: a provider that passes the connection check.
export const STREAM =
  'event: response.created\ndata: {"type":"response.created","response":{"id":"r"}}\n\n' +
  'event: response.completed\ndata: {"type":"response.completed","response":{"id":"r"}}\n\n';

// A provider's model list endpoint on 127.0.0.1: GET <base>/models answers with `reply(request)`,
// an object { status, body } or a promise of one (body is sent as JSON unless it is a string).
// Records the requests.
export async function startModelServer(reply) {
  const requests = [];
  const server = http.createServer(async (request, response) => {
    requests.push({ url: request.url, authorization: request.headers.authorization });
    const { status = 200, body } = await reply(request);
    response.writeHead(status, { "Content-Type": "application/json" });
    response.end(typeof body === "string" ? body : JSON.stringify(body));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}/v1`,
    requests,
    setReply(next) {
      reply = next;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
