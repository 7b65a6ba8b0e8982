// The page script: keeps the capability token, fills the page from the state reply, sends the
// form to the local API and renders the install job while it runs. It runs once, at the end of the
// document, so every element it needs already exists.
"use strict";

const TOKEN_KEY = "installer-token";
const POLL_MS = 1100;

const STALE_TOKEN_TEXT = "连接凭据已失效，请从安装器重新打开此页面。";
const CONNECTION_LOST_TEXT = "安装器连接中断，请重新启动安装器。";
const UNFINISHED_TEXT = "操作未完成";
const FETCH_TEXT = "获取模型 ↗";
const RESTORE_QUESTION = "恢复最近一次安装前配置？新版仅恢复 config.toml，保留官方登录；旧版备份按原范围恢复。请先完全退出 ChatGPT、Codex 和 CC Switch。";
const QUIT_TEXT = "安装助手已退出，可以关闭此页面。";
const WINDOWS_ONLY_TEXT = "仅 Windows 可用";
const CONFIG_ONLY_NOTE = "此系统上只备份并写入 Codex 连接。";

// System word of the state reply -> its name on the pill (Windows has its own pill).
const systemNames = { linux: "Linux", darwin: "macOS" };

// Step state word -> label of the step row.
const labels = {
  pending: "等待开始",
  running: "处理中",
  done: "已完成",
  error: "需处理",
  skipped: "已跳过",
  preview: "仅演示",
};

// Job state word -> summary.
const messages = {
  idle: "准备就绪后，点击安装按钮开始。",
  running: "任务正在运行，请保持安装器打开。",
  complete: "所选步骤已完成。请重开 ChatGPT，在 Codex 中用实际对话确认模型可用。",
  attention: "部分步骤需要处理，请查看上方提示。已完成的步骤会保留，可以调整勾选后重试。",
  preview: "演示已结束。本次未安装软件，也未修改任何配置。",
};

const byId = (id) => document.getElementById(id);

const form = byId("setup-form");
const keyField = byId("key");
const revealButton = byId("reveal");
const fetchButton = byId("fetch-models");
const checkButton = byId("check-connection");
const modelField = byId("model");
const messageArea = byId("message");

const token = captureToken();
let running = false;
let preview = false;
let previousState = "";
let timer = 0;
let shownMessage = 0;
let checking = false;  // a connection check is under way
// Install options that this system cannot run; they stay disabled whatever lock() does.
const windowsOnly = [];

// Keeps a well-formed token from the address bar's fragment and drops the fragment from the
// address bar, so the token is neither bookmarked nor shared with the page's URL.
function captureToken() {
  const fragment = location.hash.slice(1);
  try {
    if (/^[0-9a-f]{64}$/.test(fragment)) {
      sessionStorage.setItem(TOKEN_KEY, fragment);
    }
  } catch {
    // Storage refused: the page goes on without a token and every call reports it.
  }
  history.replaceState(null, "", location.pathname);
  try {
    return sessionStorage.getItem(TOKEN_KEY) || "";
  } catch {
    return "";
  }
}

function lookup(table, word) {
  return Object.prototype.hasOwnProperty.call(table, word) ? table[word] : undefined;
}

// Calls the local API; resolves to the reply's JSON value or rejects with a text for the user.
// A failed reply's error carries the reply as `reply`. `signal`, when given, can stop the call;
// `headers` are sent besides the token.
async function api(path, body, signal, headers = {}) {
  const init = { method: "GET", headers: { ...headers, "X-Installer-Token": token }, signal };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch("/api/" + path, init);
  if (response.status === 401) {
    throw new Error(STALE_TOKEN_TEXT);
  }
  let reply;
  try {
    reply = await response.json();
  } catch {
    throw new Error(CONNECTION_LOST_TEXT);
  }
  if (!response.ok) {
    const text = reply && typeof reply.error === "string" ? reply.error : "";
    const error = new Error(text || UNFINISHED_TEXT);
    error.reply = reply;
    throw error;
  }
  return reply;
}

// Codex takes a provider named exactly "OpenAI" for OpenAI's own service and changes its requests,
// which other services may refuse; the name is the user's to change.
function renderProviderNote() {
  let host = "";
  try {
    host = new URL(byId("base").value.trim()).hostname.toLowerCase();
  } catch {
    host = "";
  }
  byId("provider-note").hidden = byId("provider").value.trim() !== "OpenAI" || host === "api.openai.com";
}
byId("provider").addEventListener("input", renderProviderNote);
byId("base").addEventListener("input", renderProviderNote);

function formData() {
  return {
    providerName: byId("provider").value.trim(),
    baseURL: byId("base").value.trim(),
    key: keyField.value.trim(),
    model: modelField.value.trim(),
    reasoning: byId("reasoning").value,
    client: byId("codex-client").value,
    chatgpt: byId("install-chatgpt").checked,
    ccswitch: byId("install-cc").checked,
    configure: byId("configure").checked,
  };
}

function notify(text, isError = false) {
  const shown = ++shownMessage;
  messageArea.hidden = false;
  messageArea.classList.toggle("error", isError === true);
  messageArea.textContent = "";
  // The text lands in a later task: screen readers announce a live region's change, and an area
  // that has just been shown, or a repeated text, would otherwise not count as one.
  setTimeout(() => {
    if (shown === shownMessage) messageArea.textContent = text;
  }, 50);
}

// ---- Answers beside their controls ----
// Each action answers on a line beside the control that started it (and, as before, in the
// message area at the bottom). A failure moves focus to that line so a screen reader reads it.
// A slow action shows the seconds waited and, when it can be stopped, a "停止" control. The
// line's text is a live region; the seconds beside it are not, so a long wait is announced once
// per stage rather than every second.
const STOPPED_TEXT = "已停止。";

// A pressed button that is disabled for its call drops the focus to the page's body; a keyboard
// user would then start again from the top.
function focusLost() {
  const active = document.activeElement;
  return !active || active === document.body || active.disabled === true || active.getClientRects().length === 0;
}

function resultLine(id) {
  const line = byId(id);
  const text = line.querySelector(".result-text");
  const stop = line.querySelector(".result-stop");
  text.setAttribute("aria-live", "polite");
  let ticker = 0;
  // Offered next steps (buttons) of the last answer.
  const offers = document.createElement("span");
  offers.className = "result-offers";
  stop.before(offers);
  // Ends a wait and the last answer's offers; true when the focus was inside the line.
  const settle = () => {
    const hadFocus = line.contains(document.activeElement);
    clearInterval(ticker);
    ticker = 0;
    line.removeAttribute("aria-busy");
    stop.hidden = true;
    stop.onclick = null;
    offers.replaceChildren();
    return hadFocus;
  };
  const keepFocus = (hadFocus, target) => {
    if (hadFocus || focusLost()) target.focus({ preventScroll: true });
  };
  let stageText = null;
  return {
    // `offered` is a list of [text, action] buttons shown after the text.
    show(message, isError = false, offered = []) {
      const hadFocus = settle();
      line.hidden = false;
      line.classList.toggle("error", isError === true);
      text.textContent = message;
      for (const [label, action] of offered) {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "secondary result-offer";
        button.textContent = label;
        button.addEventListener("click", action);
        offers.append(button);
      }
      line.scrollIntoView({ block: "nearest" });
      keepFocus(hadFocus || isError === true, line);
    },
    // Shows `message` with the seconds waited until the next show or hide (and `limit`, a note on
    // how long it may take, beside them); a controller adds the stop control.
    wait(message, controller, limit = "") {
      const hadFocus = settle();
      const started = Date.now();
      stageText = document.createTextNode(message);
      const clock = document.createElement("span");
      clock.setAttribute("aria-hidden", "true");
      const tick = () => {
        clock.textContent = "，已等待 " + Math.floor((Date.now() - started) / 1000) + " 秒" + limit;
      };
      line.hidden = false;
      line.classList.remove("error");
      text.replaceChildren(stageText, clock);
      tick();
      ticker = setInterval(tick, 1000);
      line.setAttribute("aria-busy", "true");
      if (controller) {
        stop.hidden = false;
        stop.onclick = () => controller.abort();
      }
      line.scrollIntoView({ block: "nearest" });
      keepFocus(hadFocus, controller ? stop : line);
    },
    // What the wait is doing now, as the server reports it; ignored once the wait has ended.
    stage(message) {
      if (ticker !== 0 && stageText && message && stageText.data !== message) stageText.data = message;
    },
    waiting() {
      return ticker !== 0;
    },
    // A focus the line held is lost with it; the next answer takes it up (see focusLost).
    hide() {
      settle();
      line.hidden = true;
    },
    // Hides a finished answer; a wait under way stays with its stop control.
    clear() {
      if (ticker === 0) this.hide();
    },
  };
}

const results = {};
for (const id of ["models", "check", "plan", "install", "config-check", "open", "import", "restore",
  "history", "backups", "quit"]) {
  results[id] = resultLine(id === "config-check" ? id : id + "-result");
}

// An action's answer: on its own line, with the next steps it offers, and in the message area.
function answer(line, text, isError = false, offered = []) {
  line.show(text, isError, offered);
  notify(text, isError);
}

// The answer of a call that failed or was stopped through `controller`.
function answerFailure(line, error, controller) {
  if (controller && controller.signal.aborted) answer(line, STOPPED_TEXT);
  else answer(line, error.message, true);
}

function messageOf(reply) {
  return reply && typeof reply.message === "string" ? reply.message : "";
}

function renderSignup(settings) {
  const card = byId("signup-card");
  const link = byId("signup-link");
  card.hidden = true;
  link.removeAttribute("href");
  const address = settings.signupURL || "";
  if (address === "") return;
  let url;
  try {
    url = new URL(address);
  } catch {
    return;
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") {
    return;
  }
  link.href = url.href;
  link.textContent = settings.signupLabel || "注册模型服务 ↗";
  card.hidden = false;
}

// The platform pill, and on systems other than Windows the install options that exist only
// there: unticked, disabled and marked, so an install runs the config step alone.
function renderPlatform(state) {
  let platform;
  if (state.os === "windows") {
    platform = "Windows · " + (state.arch === "arm64" ? "ARM64" : "x64");
    byId("chatgpt-source").textContent = "微软商店 · 发布者 OpenAI";
    byId("install-note").textContent = "安装过程中可能出现 Windows 系统授权或商店提示。";
  } else {
    platform = (lookup(systemNames, state.os) ?? String(state.os)) + " · " +
      (state.arch === "amd64" ? "x64" : String(state.arch));
    for (const id of ["install-chatgpt", "install-cc"]) {
      const box = byId(id);
      box.checked = false;
      box.disabled = true;
      windowsOnly.push(box);
      box.closest("label").querySelector("small").textContent = WINDOWS_ONLY_TEXT;
    }
    for (const id of ["chatgpt", "ccswitch"]) stepRow(id).querySelector("p").textContent = WINDOWS_ONLY_TEXT;
    byId("install-note").textContent = CONFIG_ONLY_NOTE;
  }
  byId("platform").textContent = platform + (preview ? " · 界面预览" : "");
}

const pendingButtons = new Set();

function lock(value) {
  running = value;
  // The stop controls of the answer lines stay usable: a check runs beside a job.
  for (const control of form.querySelectorAll("input, select, button:not(.result-stop)")) {
    control.disabled = value || windowsOnly.includes(control);
  }
  for (const id of ["restore", "import-cc", "open-chatgpt", "quit", "show-backups"]) {
    byId(id).disabled = value || pendingButtons.has(byId(id));
  }
  for (const button of document.querySelectorAll(".panel button:not(.plain)")) button.disabled = value;
  // The connection check changes nothing on the machine, so a job does not hold it back.
  checkButton.disabled = checking;
  byId("install").firstElementChild.textContent =
    value ? "正在安装，请稍候" : preview ? "演示安装流程" : "一键安装并配置";
}

function hideKey() {
  keyField.type = "password";
  revealButton.textContent = "显示";
  revealButton.setAttribute("aria-label", "显示密钥");
}

function stepRow(id) {
  for (const row of document.querySelectorAll(".step")) {
    if (row.dataset.id === id) return row;
  }
  return null;
}

function stepNumber(id) {
  if (id === "chatgpt") return "1";
  if (id === "ccswitch") return "2";
  return "3";
}

function renderJob(job) {
  lock(job.running === true);
  for (const step of job.steps || []) {
    const row = stepRow(step.id);
    if (!row) continue;
    const state = String(step.state);
    row.className = "step";
    if (/^[\w-]+$/.test(state)) row.classList.add(state);
    row.querySelector("p").textContent = step.detail || "等待此步骤开始";
    row.querySelector(".step-label").textContent = lookup(labels, state) ?? state;
    row.querySelector(".step-icon").textContent =
      state === "done" ? "✓" : state === "error" ? "!" : stepNumber(step.id);
  }
  byId("job-summary").textContent = lookup(messages, job.state) ?? messages.idle;
  byId("job-summary").classList.remove("error");
  const backup = byId("backup");
  backup.hidden = !job.backup;
  backup.textContent = job.backup ? "本次配置备份：" + job.backup : "";
  if (previousState === "running" && job.running !== true) {
    keyField.value = "";
    hideKey();
    closePlan();
    const wrote = (job.steps || []).some((step) => step.id === "config" && step.state === "done");
    if (wrote) {
      // The written connection's check is part of the outcome: the summary waits for its verdict.
      wroteConfig();
      checkWritten(job.state);
    } else {
      answer(results.install, lookup(messages, job.state) ?? "任务结束", job.state === "attention");
    }
  }
  previousState = job.state;
}

// Resolves to true when the state was shown, false when the failure was notified instead.
async function refresh(initial = false) {
  try {
    const state = await api("state");
    if (initial) {
      const settings = state.settings;
      preview = state.preview === true;
      renderSignup(settings);
      byId("brand").textContent = settings.brand;
      document.title = settings.brand + " · Codex 安装助手";
      byId("provider").value = settings.providerName || settings.brand;
      byId("base").value = settings.baseURL;
      modelField.value = settings.model;
      byId("reasoning").value = settings.reasoning;
      renderProviderNote();
      fieldHint(false);
      renderPlatform(state);
      byId("preview-banner").hidden = !preview;
      byId("config-path").textContent = state.configDir;
      byId("version").textContent = "v" + state.version;
    }
    renderJob(state.job);
    return true;
  } catch (error) {
    notify(error.message, true);
    return false;
  }
}

// ---- Hints before a request leaves ----
// The mistakes that the server's rules would name only in general terms. The provider name's
// limit counts bytes of UTF-8, as the server does; the field's maxlength counts characters.
const PROVIDER_LIMIT = 100;

function providerHint(value) {
  const bytes = new TextEncoder().encode(value.trim()).length;
  if (bytes <= PROVIDER_LIMIT) return "";
  return "供应商名称最多 100 字节（一个汉字占 3 字节），现在是 " + bytes + " 字节，请缩短。";
}

function baseHint(value) {
  const typed = value.trim();
  if (typed === "") return "";
  if (/[：／]/.test(typed)) return "API 地址里有全角的“：”或“／”，请改为半角的 : 和 /。";
  if (/\s/.test(typed)) return "API 地址中间有空格，请删去空格。";
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(typed)) {
    // A service on this machine speaks plain HTTP as a rule.
    if (/^(localhost|127(\.\d{1,3}){3}|\[::1\])([:/]|$)/i.test(typed)) {
      return "API 地址缺少开头的 http://，本机地址请写成 http://" + typed + "。";
    }
    return "API 地址缺少开头的 https://，例如 https://你的服务地址/v1。";
  }
  return "";
}

const hinted = [["provider", providerHint], ["base", baseHint]];

// Puts each field's hint on the field itself, so the browser's own check before an install shows
// it, and in the note right under the field, which the field names as its description; gives the
// first hint, or "" when there is none. With `show` false (while typing) a note already shown
// follows the text, and a new one waits for the field's change or an action.
function fieldHint(show = true) {
  let first = "";
  for (const [id, hint] of hinted) {
    const field = byId(id);
    const note = byId(id + "-hint");
    const text = hint(field.value);
    field.setCustomValidity(text);
    if (show || !note.hidden) {
      note.textContent = text;
      note.hidden = text === "";
      if (text) {
        field.setAttribute("aria-invalid", "true");
        field.setAttribute("aria-describedby", note.id);
      } else {
        field.removeAttribute("aria-invalid");
        field.removeAttribute("aria-describedby");
      }
    }
    if (first === "") first = text;
  }
  return first;
}

// ---- The form: install, models, check ----

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  const request = formData();
  lock(true);
  results["config-check"].hide();
  results.install.wait("正在安装，请保持安装器打开");
  try {
    await api("install", request);
  } catch (error) {
    lock(false);
    answer(results.install, error.message, true);
    installRefused = true;
    return;
  }
  installRefused = false;
  // A job that ends before the next state reply still gets its end-of-run handling.
  previousState = "running";
  if (!(await refresh())) {
    lock(false);
    results.install.hide();
  }
});

byId("configure").addEventListener("change", (event) => {
  for (const id of ["provider", "base", "key", "model"]) {
    byId(id).required = event.target.checked;
  }
});

// An install refused for its inputs; its answer goes when they change.
let installRefused = false;

// An answer made for other inputs would mislead: the plan and the answers of the actions that
// read the form go whenever a field they read changes (a wait under way stays).
for (const id of ["provider", "base", "key", "model", "reasoning", "codex-client", "install-chatgpt", "install-cc", "configure"]) {
  byId(id).addEventListener(byId(id).type === "checkbox" ? "change" : "input", () => {
    closePlan();
    for (const line of [results.check, results.models, results.import]) line.clear();
    if (installRefused) {
      results.install.clear();
      installRefused = false;
    }
    if (id === "provider" || id === "base") fieldHint(false);
  });
}
for (const id of ["provider", "base"]) byId(id).addEventListener("change", () => fieldHint());

// Enter in a text field moves on to the next field instead of running the install: a key pasted
// and confirmed with Enter must not install anything. In the empty model field it fetches the
// list. The install starts only from its button. Enter that ends an IME composition is the
// composition's own.
form.addEventListener("keydown", (event) => {
  const field = event.target;
  if (event.key !== "Enter" || event.isComposing || !(field instanceof HTMLInputElement)) return;
  event.preventDefault();
  if (field === modelField && field.value.trim() === "" && !fetchButton.disabled) {
    fetchButton.click();
    return;
  }
  const fields = [...form.querySelectorAll("input, select")].filter((control) => !control.disabled && control.getClientRects().length > 0);
  const next = fields[fields.indexOf(field) + 1];
  (next ?? byId("install")).focus();
});

revealButton.addEventListener("click", () => {
  if (keyField.type !== "password") {
    hideKey();
    return;
  }
  keyField.type = "text";
  revealButton.textContent = "隐藏";
  revealButton.setAttribute("aria-label", "隐藏密钥");
});

// With the key field empty, the check and the plan use the key already written into config.toml
// (the server reads it; the page never sees it) and their replies say so.
const STORED_KEY_NOTE = "（使用 config.toml 中已保存的密钥）";

function withStoredKeyNote(text, reply) {
  return reply && reply.storedKey === true ? text + STORED_KEY_NOTE : text;
}

fetchButton.addEventListener("click", async () => {
  const hint = fieldHint();
  if (hint) return answer(results.models, hint, true);
  const controller = new AbortController();
  fetchButton.disabled = true;
  fetchButton.textContent = "读取中…";
  results.models.wait("正在获取模型列表", controller);
  try {
    const reply = await api("models", formData(), controller.signal);
    const ids = Array.isArray(reply.models) ? reply.models.map(String) : [];
    const options = document.createDocumentFragment();
    for (const id of ids) {
      const option = document.createElement("option");
      option.value = id;
      options.append(option);
    }
    byId("models").replaceChildren(options);
    if (modelField.value === "" && ids.length === 1) modelField.value = ids[0];
    answer(results.models, withStoredKeyNote(messageOf(reply) + "，共 " + ids.length + " 个模型。点击模型输入框选择，或输入供应商提供的 ID。", reply));
  } catch (error) {
    answerFailure(results.models, error, controller);
  } finally {
    // A job started meanwhile keeps every form control locked.
    fetchButton.disabled = running;
    fetchButton.textContent = FETCH_TEXT;
  }
});

// The connection check: a few short requests to the provider, shaped like Codex's own, with
// Codex's retries. Resolves to the reply, or rejects; a stopped check rejects with `stopped` set.
// While it runs, the waiting line names what the server reports the check is doing.
const CHECK_LIMIT = "（最长约 150 秒）";
const PROGRESS_MS = 1000;

function checkConnection(line, waitText) {
  const controller = new AbortController();
  // The server keeps the check's progress under this id while it runs.
  const id = [...crypto.getRandomValues(new Uint8Array(12))].map((b) => b.toString(16).padStart(2, "0")).join("");
  const headers = { "X-Check-Id": id };
  checking = true;
  checkButton.disabled = true;
  checkButton.textContent = "测试中…";
  line.wait(waitText, controller, CHECK_LIMIT);
  let ended = false;
  const poll = setInterval(async () => {
    try {
      const text = messageOf(await api("check/progress", undefined, controller.signal, headers));
      if (!ended) line.stage(text);
    } catch {
      // A missed look changes nothing; the next one, or the verdict, follows.
    }
  }, PROGRESS_MS);
  return api("check", formData(), controller.signal, headers)
    .catch((error) => {
      // The browser's own abort error has a read-only message: the page's words go in a new one.
      const failure = new Error(controller.signal.aborted ? STOPPED_TEXT : error.message);
      failure.stopped = controller.signal.aborted;
      throw failure;
    })
    .finally(() => {
      ended = true;
      clearInterval(poll);
      checking = false;
      checkButton.disabled = false;
      checkButton.textContent = "测试连接";
    });
}

// The verdict and the tool-call line, which names itself ("工具调用正常…") or is labelled.
function verdictText(reply) {
  const lines = [withStoredKeyNote(messageOf(reply), reply)];
  if (reply.tools && typeof reply.tools.message === "string") {
    const tools = reply.tools.message;
    lines.push(tools.startsWith("工具调用") ? tools : "工具调用：" + tools);
  }
  return lines;
}

// The last verdict and its time, for the copied report.
let lastCheck = null;

function remember(text, ok) {
  lastCheck = { time: new Date().toLocaleString("zh-CN", { hour12: false }), text, ok };
}

// The verdict's message is shown as text, in the error look unless the check passed.
checkButton.addEventListener("click", async () => {
  const hint = fieldHint();
  if (hint) return answer(results.check, hint, true);
  try {
    const reply = await checkConnection(results.check, "正在测试连接");
    // The verdict, then the tool-call line and the client the check spoke as, when given.
    const lines = verdictText(reply);
    if (typeof reply.client === "string") lines.push(`测试身份：${reply.client}`);
    remember(lines.join(" "), reply.ok === true);
    answer(results.check, lines.join(" "), reply.ok !== true);
  } catch (error) {
    if (error.stopped !== true) remember(error.message, false);
    answer(results.check, error.message, error.stopped !== true);
  }
});

// After a job that wrote the connection, the written provider is checked at once: a run that
// ended "done" for a provider that cannot answer would otherwise look finished. Its verdict is
// the run's outcome, beside the install button and in the summary; the config step keeps its own
// line ("连接测试：…").
const WRITTEN_BUT_FAILING = "配置已写入，但 Codex 暂时还不能用它工作：";
const WRITTEN_UNCHECKED = "配置已写入，连接测试已停止：尚不确定 Codex 能否用它工作。";

async function checkWritten(jobState) {
  const stepLine = results["config-check"];
  const summary = byId("job-summary");
  stepLine.wait("正在测试刚写入的连接");
  summary.textContent = "配置已写入，正在测试刚写入的连接…";
  summary.classList.remove("error");
  let text;
  let failed;
  let stopped = false;
  try {
    const reply = await checkConnection(results.install, "配置已写入，正在测试刚写入的连接");
    text = verdictText(reply).join(" ");
    failed = reply.ok !== true;
  } catch (error) {
    text = error.message;
    stopped = error.stopped === true;
    failed = !stopped;
  }
  if (!stopped) remember(text, !failed);
  stepLine.show("连接测试：" + text, failed);
  const again = ["再次测试", () => checkWritten(jobState)];
  const restoreOffer = ["恢复到写入前的配置", () => byId("restore").click()];
  if (failed) {
    const outcome = WRITTEN_BUT_FAILING + text;
    summary.textContent = outcome;
    summary.classList.add("error");
    answer(results.install, outcome, true, [restoreOffer, again]);
    return;
  }
  if (stopped) {
    summary.textContent = WRITTEN_UNCHECKED;
    answer(results.install, WRITTEN_UNCHECKED, false, [restoreOffer, again]);
    return;
  }
  const summaryText = lookup(messages, jobState) ?? "任务结束";
  summary.textContent = summaryText;
  summary.classList.toggle("error", jobState === "attention");
  answer(results.install, summaryText, jobState === "attention");
}

// ---- State that follows the machine ----
// After a write or a restore, the lines that described the machine before it go or change.
const KEY_PLACEHOLDER = keyField.placeholder;
const STORED_KEY_PLACEHOLDER = "已保存的密钥将被使用（config.toml）";

// Backup folders by their time, as the history lists them: "…/20261218T071321.851492921Z" reads
// as that moment in local time.
function withBackupTimes(text) {
  return text.replace(/[^\s：]*?(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)(?:\.(\d+))?Z/g,
    (whole, year, month, day, hour, minute, second, fraction = "") => {
      const date = new Date(Date.UTC(+year, +month - 1, +day, +hour, +minute, +second, +(fraction + "000").slice(0, 3)));
      return Number.isNaN(date.getTime()) ? whole : date.toLocaleString("zh-CN", { hour12: false });
    });
}

// A write (the config step done): the empty key field stands for the key now stored, and the
// answers of earlier restores and checks no longer describe the machine.
function wroteConfig() {
  keyField.placeholder = STORED_KEY_PLACEHOLDER;
  for (const line of [results.restore, results.backups, results.history, results.check]) line.clear();
  if (!backupsPanel.hidden) loadBackups().catch(() => {});
}

// A restore undid a write: its step, summary, backup line and check go with it. `answered` is the
// line that answers the restore; the other restore lines told of earlier ones.
function restoredConfig(answered) {
  keyField.placeholder = KEY_PLACEHOLDER;
  closePlan();
  for (const line of [results.install, results["config-check"], results.check, results.restore, results.backups, results.history]) {
    if (line !== answered) line.clear();
  }
  const row = stepRow("config");
  row.className = "step";
  row.querySelector("p").textContent = "已恢复为备份中的配置";
  row.querySelector(".step-label").textContent = "已恢复";
  row.querySelector(".step-icon").textContent = stepNumber("config");
  byId("job-summary").textContent = messages.idle;
  byId("job-summary").classList.remove("error");
  byId("backup").hidden = true;
}

// Buttons whose whole action is one call and its answer; a question, when given, must be
// confirmed first, and `ready`, when given, may answer instead (it returns false then). A button
// stays disabled while its own call runs (an opener may take seconds), whatever lock() does
// meanwhile.
function messageAction(id, line, path, body, question, ready) {
  const button = byId(id);
  button.addEventListener("click", async () => {
    if (question && !window.confirm(question)) return;
    if (ready && !ready()) return;
    pendingButtons.add(button);
    button.disabled = true;
    // An earlier answer would read as this call's until it answers.
    line.hide();
    try {
      const reply = await api(path, body()).catch((error) => askedAgain(error, path, body));
      if (path === "restore") restoredConfig(line);
      answer(line, withBackupTimes(messageOf(reply)));
    } catch (error) {
      answer(line, refusalText(error, path), true);
    } finally {
      pendingButtons.delete(button);
      button.disabled = running;
    }
  });
}

// An import refused with a question (the key would pass through the system's opener, where other
// users can read it) is sent again only once the user agrees; declining leaves the answer unsaid.
function askedAgain(error, path, body) {
  if (path !== "import" || !error.reply || error.reply.ask !== true) throw error;
  if (!window.confirm(error.message)) return { message: "已取消导入。" };
  return api(path, { ...body(), keyThroughOpener: true });
}

// A refusal while ChatGPT, Codex or CC Switch runs names what was found; the install step's
// advice to untick the install items does not fit a restore, which gets its own.
function refusalText(error, path) {
  const found = error.reply && Array.isArray(error.reply.running) ? error.reply.running.map(String) : [];
  if (found.length === 0) return error.message;
  let text = error.message + "\n检测到正在运行：" + found.join("、") + "。";
  if (path.startsWith("restore")) text += "退出这些程序后，再点一次恢复即可。";
  return text;
}

const emptyBody = () => ({});
const IMPORT_KEY_TEXT = "导入 CC Switch 需要 API 密钥：写入完成后，页面会清空密钥框以免密钥留在页面上。请重新粘贴密钥后再导入。";

// The import needs the key itself: after a run emptied the field it asks for it again, saying why.
function importReady() {
  if (keyField.value.trim() === "") {
    answer(results.import, IMPORT_KEY_TEXT);
    // Ready for the paste, while the answer stays in sight.
    keyField.focus({ preventScroll: true });
    return false;
  }
  const hint = fieldHint();
  if (hint) answer(results.import, hint, true);
  return hint === "";
}

messageAction("import-cc", results.import, "import", formData, undefined, importReady);
messageAction("restore", results.restore, "restore", emptyBody, RESTORE_QUESTION);
messageAction("open-chatgpt", results.open, "open/chatgpt", emptyBody);

byId("quit").addEventListener("click", async () => {
  try {
    await api("quit", {});
  } catch (error) {
    answer(results.quit, error.message, true);
    return;
  }
  clearInterval(timer);
  keyField.value = "";
  hideKey();
  for (const control of document.querySelectorAll("button, input, select")) {
    control.disabled = true;
  }
  try {
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored, nothing to remove.
  }
  answer(results.quit, QUIT_TEXT);
});

// ---- Plan: what the config step would write, shown before it is written ----

const planPanel = byId("plan-panel");
const planDiff = byId("plan-diff");

// One line of the unified diff: a sign and a word beside the text, so removed and added lines are
// told apart without their colours.
const diffKinds = {
  "-": { kind: "removed", sign: "-", tag: "删除" },
  "+": { kind: "added", sign: "+", tag: "新增" },
  " ": { kind: "kept", sign: " ", tag: "保留" },
};

function diffLine(line) {
  const item = document.createElement("li");
  let kind = lookup(diffKinds, line[0]);
  let text = line.slice(1);
  if (line.startsWith("@@")) {
    kind = { kind: "hunk", sign: "@", tag: "位置" };
    const match = /^@@ -(\d+)(?:,\d+)? \+(\d+)/.exec(line);
    text = !match ? line : match[1] === "0" ? "原文件没有内容 → 新第 " + match[2] + " 行起"
      : "原第 " + match[1] + " 行 → 新第 " + match[2] + " 行起";
  } else if (line.startsWith("\\")) {
    kind = { kind: "kept", sign: " ", tag: "说明" };
    text = "（上一行末尾没有换行符）";
  } else if (!kind) {
    kind = diffKinds[" "];
    text = line;
  }
  item.className = kind.kind;
  const sign = document.createElement("span");
  sign.className = "diff-sign";
  sign.setAttribute("aria-hidden", "true");
  sign.textContent = kind.sign;
  const tag = document.createElement("span");
  tag.className = "diff-tag";
  tag.textContent = kind.tag;
  const body = document.createElement("span");
  body.className = "diff-text";
  body.textContent = text;
  item.append(sign, tag, body);
  return item;
}

function renderPlan(plan) {
  const lines = String(plan.diff || "").split("\n").filter((line) => line !== "");
  // The two name lines lead the diff; the summary says what they say.
  const body = lines.filter((line) => !line.startsWith("--- ") && !line.startsWith("+++ "));
  const removed = body.filter((line) => line[0] === "-").length;
  const added = body.filter((line) => line[0] === "+").length;
  let summary;
  if (plan.changed !== true) {
    summary = "当前 config.toml 已与将写入的内容一致，写入不会改变它。";
  } else if (plan.existed !== true) {
    summary = "config.toml 尚不存在，写入时将新建，共 " + added + " 行。密钥只显示首尾几位。";
  } else {
    summary = "删除 " + removed + " 行（标“- 删除”），新增 " + added + " 行（标“+ 新增”）。密钥只显示首尾几位。";
  }
  byId("plan-summary").textContent = withStoredKeyNote(summary, plan);
  const notes = Array.isArray(plan.notes) ? plan.notes.filter((note) => typeof note === "string") : [];
  byId("plan-notes").replaceChildren(...notes.map((note) => {
    const item = document.createElement("p");
    item.className = "panel-warning";
    item.textContent = note;
    return item;
  }));
  byId("plan-notes").hidden = notes.length === 0;
  byId("plan-layout").hidden = plan.existed !== true || plan.layoutKept === true;
  planDiff.replaceChildren(...body.map(diffLine));
  planDiff.hidden = body.length === 0;
  planPanel.hidden = false;
}

byId("show-plan").addEventListener("click", async () => {
  const button = byId("show-plan");
  closePlan();
  const hint = fieldHint();
  if (hint) return answer(results.plan, hint, true);
  button.disabled = true;
  try {
    renderPlan(await api("plan", formData()));
    planPanel.scrollIntoView({ block: "nearest" });
  } catch (error) {
    answer(results.plan, error.message, true);
  } finally {
    button.disabled = running;
    if (!running && focusLost()) button.focus({ preventScroll: true });
  }
});

// Closes the plan with its last answer: shown for other fields or before a write, it would mislead.
function closePlan() {
  planPanel.hidden = true;
  results.plan.hide();
}

byId("close-plan").addEventListener("click", closePlan);

// ---- Backup history: every backup, a restore of each, and the walk back to the original ----

const backupsPanel = byId("backups-panel");
const WALK_BACK_QUESTION = "恢复到最初的配置？将从最新的备份起逐个恢复 config.toml，遇到被其他工具改过的备份会停止。请先完全退出 ChatGPT、Codex 和 CC Switch。";

const backupStates = {
  pending: "写入未确认",
  applied: "已写入",
  restored: "已恢复",
};

function backupTime(record) {
  const time = String(record.time || "");
  // Milliseconds are all a Date keeps of the nanoseconds in the name.
  const date = new Date(time.slice(0, 23) + "Z");
  if (time === "" || Number.isNaN(date.getTime())) return record.name;
  return date.toLocaleString("zh-CN", { hour12: false });
}

// The provider by the name the user typed; its entry's id only when it has no name.
function valuesText(values) {
  if (!values) return "未知";
  const parts = [values.name || values.provider, values.model, values.effort, values.baseURL].filter((v) => v);
  return parts.length ? parts.join(" · ") : "未设置";
}

// What the write left: a restore puts back the text before it, so what it wrote is gone.
function afterText(record) {
  if (!record.after && record.state === "restored") return "已恢复为写入前的配置";
  return valuesText(record.after);
}

function backupItem(record) {
  const item = document.createElement("li");
  const title = document.createElement("div");
  title.className = "backup-title";
  const when = document.createElement("span");
  when.textContent = backupTime(record);
  const state = document.createElement("span");
  const word = String(record.state || "");
  state.className = "backup-state " + (lookup(backupStates, word) ? word : "none");
  state.textContent = lookup(backupStates, word) ?? "清单无法读取";
  title.append(when, state);
  const values = document.createElement("div");
  values.className = "backup-values";
  values.textContent = "写入前：" + (record.existed === false ? "没有 config.toml" : valuesText(record.before)) +
    "；写入后：" + afterText(record);
  item.append(title, values);
  if (record.restorable === true) {
    const button = document.createElement("button");
    button.className = "secondary";
    button.textContent = "恢复这次写入前的配置";
    button.disabled = running;
    button.addEventListener("click", () => restoreBackup(record));
    item.append(button);
  } else if (word !== "restored" && record.refusal) {
    const refusal = document.createElement("div");
    refusal.className = "backup-refusal";
    refusal.textContent = "暂不能恢复：" + record.refusal;
    item.append(refusal);
  }
  return item;
}

async function loadBackups() {
  const reply = await api("backups");
  const records = Array.isArray(reply.backups) ? reply.backups : [];
  byId("backups-list").replaceChildren(...records.map(backupItem));
  byId("backups-summary").textContent = records.length
    ? "共 " + records.length + " 个备份，最新的在前。"
    : "还没有备份：写入 Codex 连接时会先备份原配置。";
  byId("restore-original").hidden = !records.some((record) => record.restorable === true);
  backupsPanel.hidden = false;
}

// Runs one restore call behind its confirmation, then shows the new history and the answer.
async function confirmedRestore(question, path, body) {
  if (!window.confirm(question)) return;
  let text;
  let failed = false;
  try {
    text = withBackupTimes(messageOf(await api(path, body)));
    restoredConfig(results.backups);
  } catch (error) {
    text = refusalText(error, path);
    failed = true;
  }
  try {
    await loadBackups();
  } catch {
    // The answer below says what happened; the list keeps its last form.
  }
  answer(results.backups, text, failed);
}

function restoreBackup(record) {
  const question = "恢复 " + backupTime(record) + " 这次写入前的配置？新版仅恢复 config.toml，保留官方登录。请先完全退出 ChatGPT、Codex 和 CC Switch。";
  return confirmedRestore(question, "restore", { backup: record.name });
}

byId("show-backups").addEventListener("click", async () => {
  results.history.hide();
  results.backups.hide();
  try {
    await loadBackups();
    backupsPanel.scrollIntoView({ block: "nearest" });
  } catch (error) {
    answer(results.history, error.message, true);
  }
});

byId("close-backups").addEventListener("click", () => {
  backupsPanel.hidden = true;
});

byId("restore-original").addEventListener("click", () =>
  confirmedRestore(WALK_BACK_QUESTION, "restore/original", {}));

// ---- Environment report ----------------------------------------------------------------
// The report dialog: GET report on opening, drawn as sections of labelled rows; its plain text is
// what "复制诊断信息" copies, shown in a selectable field when the browser refuses the clipboard.
const reportDialog = byId("report");
const reportStatus = byId("report-status");
const reportBody = byId("report-body");
const reportText = byId("report-text");
const reportCopy = byId("report-copy");
const reportRefresh = byId("report-refresh");
const reportStop = byId("report-stop");
const reportStates = { ok: "正常", attention: "注意", unknown: "无法检查" };
let reportPlain = "";

// The page's own section: the last connection check of this page, which the server does not keep.
function lastCheckSection() {
  if (!lastCheck) return { title: "连接测试", items: [{ label: "最近一次", state: "ok", detail: "打开页面后还没有测试过连接" }] };
  return { title: "连接测试", items: [{ label: "最近一次", state: lastCheck.ok ? "ok" : "attention", detail: lastCheck.time + "：" + lastCheck.text }] };
}

// Draws the report; gives the names of the items that need a look ("section · label").
function renderReport(report) {
  const sections = (Array.isArray(report.sections) ? report.sections : []).concat(lastCheckSection());
  const out = document.createDocumentFragment();
  const flagged = [];
  for (const section of sections) {
    const heading = document.createElement("h3");
    heading.textContent = String(section.title);
    out.append(heading);
    for (const item of Array.isArray(section.items) ? section.items : []) {
      const row = document.createElement("div");
      row.className = "report-row";
      const label = document.createElement("span");
      label.className = "report-label";
      label.textContent = String(item.label);
      const state = document.createElement("span");
      const word = lookup(reportStates, item.state) ? item.state : "unknown";
      state.className = "report-state " + word;
      state.textContent = reportStates[word];
      const detail = document.createElement("span");
      detail.className = "report-detail";
      detail.textContent = String(item.detail);
      row.append(label, state, detail);
      out.append(row);
      if (word !== "ok") flagged.push(String(section.title) + " · " + String(item.label));
    }
  }
  reportBody.replaceChildren(out);
  const check = lastCheckSection().items[0];
  reportPlain = String(report.text ?? "") + "\n【连接测试】\n- " + check.label + " [" + reportStates[check.state] + "] " + check.detail + "\n";
  return flagged;
}

let reportCall = null;  // the AbortController of the report being fetched

async function loadReport() {
  reportCall?.abort();
  const controller = new AbortController();
  reportCall = controller;
  reportCopy.disabled = true;
  reportRefresh.disabled = true;
  reportStop.hidden = false;
  reportText.hidden = true;
  // A pressed 重新检查 is disabled meanwhile: the focus waits on 停止.
  if (reportDialog.open && focusLost()) reportStop.focus();
  const started = Date.now();
  const tick = () => {
    reportStatus.textContent = "正在检查，已等待 " + Math.floor((Date.now() - started) / 1000) + " 秒（通常不超过 6 秒）…";
  };
  tick();
  const ticker = setInterval(tick, 1000);
  try {
    const report = await api("report", undefined, controller.signal);
    const flagged = renderReport(report);
    reportStatus.textContent = (report.preview ? "界面预览：除系统、目录位置、备份和任务外为演示数据。" : "") +
      "环境检查完成" + (flagged.length > 0 ? "，" + flagged.length + " 项需要留意：" + flagged.join("、") + "。" : "，未发现问题。");
    reportCopy.disabled = false;
  } catch (error) {
    if (reportCall === controller) reportStatus.textContent = controller.signal.aborted ? "已停止检查。" : error.message;
  } finally {
    clearInterval(ticker);
    if (reportCall === controller) {
      const stopFocused = document.activeElement === reportStop;
      reportCall = null;
      reportRefresh.disabled = false;
      reportStop.hidden = true;
      if (stopFocused || (reportDialog.open && focusLost())) (reportCopy.disabled ? reportRefresh : reportCopy).focus();
    }
  }
}

byId("report-open").addEventListener("click", () => {
  if (!reportDialog.open) reportDialog.showModal();
  loadReport();
});
// Closing the dialog stops a report under way: the server then ends its outside programs.
reportDialog.addEventListener("close", () => reportCall?.abort());
byId("report-close").addEventListener("click", () => reportDialog.close());
reportStop.addEventListener("click", () => reportCall?.abort());
reportRefresh.addEventListener("click", loadReport);
reportCopy.addEventListener("click", async () => {
  try {
    await navigator.clipboard.writeText(reportPlain);
    reportStatus.textContent = "诊断信息已复制。";
  } catch {
    reportText.value = reportPlain;
    reportText.hidden = false;
    reportText.focus();
    reportText.select();
    reportStatus.textContent = "浏览器不允许直接复制，请在下方文本框中全选后复制。";
  }
});

// Under 测试连接: the last turn the user's own Codex ran with this program's provider, when it
// failed after the program's last write (GET /api/doctor reads Codex's own records). A hint only:
// without the records nothing is shown.
async function showCodexLastFailure() {
  let line = byId("codex-last-failure");
  try {
    const doctor = await api("doctor");
    const turn = (doctor.turns || []).find((each) => each.ours);
    const failed = turn && turn.afterLastWrite && (turn.outcome === "failed" || turn.outcome === "edit-rewritten");
    if (!failed) {
      if (line) line.hidden = true;
      return;
    }
    if (!line) {
      line = document.createElement("p");
      line.id = "codex-last-failure";
      line.className = "field-note";
      byId("check-result").after(line);
    }
    const time = new Date(turn.time).toLocaleString("zh-CN", { hour12: false });
    line.textContent = `Codex 最近一次使用此服务失败（${time}）：${turn.message}`;
    line.hidden = false;
  } catch {
    // Codex's records are a hint; the page works without them.
  }
}

refresh(true);
showCodexLastFailure();
timer = setInterval(() => {
  if (running) refresh();
}, POLL_MS);
