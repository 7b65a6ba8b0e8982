#!/usr/bin/env node
// Captures what the pinned Codex CLI records on the user's machine when a turn meets each kind of
// provider failure, and what it says at start for each kind of config.toml it cannot use. These
// are the records the doctor reads, so its readers are tested against Codex's own output.
//
//   scripts/capture-codex-records.mjs [--cli PATH] [--out DIR] [--only KIND,...]
//
// Each scenario runs `codex exec` with a throw-away CODEX_HOME against a fake provider on
// 127.0.0.1 and keeps the session file Codex wrote, reduced: every string whose member is not on a
// short allow-list (types, times, provider and model IDs, the error and its codex_error_info,
// tool-call names, reasons) becomes "", so prompts, instructions, paths and tool arguments are gone
// while the structure stays. The fake's port and Codex's request IDs are replaced by fixed values.
// Bad configs keep the exit status and Codex's first error line, the home's path replaced by
// "{home}". Output: DIR/<kind>/sessions/YYYY/MM/DD/rollout-*.jsonl (each folder is a small Codex
// home) and DIR/configs.json. DIR defaults to tests/data/codex-records.
import { execFileSync, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { option, pinnedVersion, root } from './pinned-codex.mjs';

const kProvider = 'zarmo_installer';
const kModel = 'gpt-5.5';
const kKey = 'sk-capture-key-0123456789';

const sse = (type, fields) => `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`;
const kCreated = sse('response.created', { response: { id: 'resp_1' } });
const kAnswer = sse('response.output_item.done', { item: { type: 'message', role: 'assistant', id: 'msg_1',
  content: [{ type: 'output_text', text: 'ok' }] } });
const kCompleted = sse('response.completed', { response: { id: 'resp_1', usage: { input_tokens: 1,
  input_tokens_details: null, output_tokens: 1, output_tokens_details: null, total_tokens: 2 } } });
const kPatch = '*** Begin Patch\n*** Add File: made.txt\n+made\n*** End Patch\n';

function json(response, status, body) {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(JSON.stringify(body));
}
function stream(response, body, { cut = false, hang = false } = {}) {
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  if (hang) { response.write(body); return; }
  if (cut) { response.write(body); response.socket.destroy(); return; }
  response.end(body);
}

// Each failure kind: how the fake answers a Responses request (the body parsed), extra provider
// settings, and extra `codex exec` arguments.
export const kScenarios = {
  'completed': { answer: (res) => stream(res, kCreated + kAnswer + kCompleted) },
  'key-401': { answer: (res) => json(res, 401, { error: { message: 'Incorrect API key provided: sk-caotu***5678', type: 'invalid_request_error', code: 'invalid_api_key' } }) },
  'quota-403': { answer: (res) => json(res, 403, { error: { message: 'insufficient_quota: 您的账户余额不足', type: 'insufficient_quota' } }) },
  'official-only-403': { answer: (res) => json(res, 403, { error: { type: 'forbidden_error', message: 'This account only allows Codex official clients' } }) },
  'model-404': { answer: (res) => json(res, 404, { error: { message: 'The model `gpt-5.5` does not exist or you do not have access to it.', type: 'invalid_request_error', code: 'model_not_found' } }) },
  'custom-400': { answer: (res) => json(res, 400, { error: { message: "Invalid value: 'custom'. Supported values are: 'function', 'file_search', 'web_search_preview'.", type: 'invalid_request_error', param: 'tools[0].type', code: 'invalid_value' } }) },
  'rate-limit-429': { answer: (res) => json(res, 429, { error: { message: 'Rate limit reached', type: 'rate_limit_exceeded' } }) },
  'server-500': { answer: (res) => json(res, 500, { error: { message: 'internal error' } }) },
  'html-502': { answer: (res) => { res.writeHead(502, { 'content-type': 'text/html' }); res.end('<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>'); } },
  'stream-cut': { answer: (res) => stream(res, kCreated + kAnswer, { cut: true }) },
  'idle': { answer: (res) => stream(res, kCreated, { hang: true }), provider: ['stream_idle_timeout_ms = 1000', 'stream_max_retries = 1'] },
  'response-failed': { answer: (res) => stream(res, kCreated + sse('response.failed', { response: { id: 'resp_1', error: { code: 'server_error', message: 'upstream failed' } } })) },
  'unreachable': { closedPort: true, killAfterMs: 20000 },
  'edit-rewritten': {
    args: ['--sandbox', 'workspace-write'],
    prompt: 'Create the file made.txt.',
    answer: (res, body) => {
      const answered = (body.input ?? []).some((item) => String(item.type ?? '').endsWith('_call_output'));
      if (answered) return stream(res, kCreated + kAnswer + kCompleted);
      const call = { type: 'function_call', id: 'call_item_1', call_id: 'call_1', name: 'apply_patch', status: 'completed',
        arguments: JSON.stringify({ input: kPatch }) };
      stream(res, kCreated + sse('response.output_item.done', { item: call }) + kCompleted);
    },
  },
};

// Config files Codex refuses at start; `{port}` is a live fake's port.
const kProviderTable = [`[model_providers.${kProvider}]`, 'name = "Zarmo"', 'base_url = "http://127.0.0.1:{port}/v1"',
  'wire_api = "responses"', `experimental_bearer_token = "${kKey}"`];
export const kConfigs = {
  'bad-toml': [`model_provider = "${kProvider}"`, `model = "${kModel}`, '', ...kProviderTable],
  'windows-path': [`model_provider = "${kProvider}"`, `model = "${kModel}"`, 'model_instructions_file = "C:\\Users\\me\\codex.md"', '', ...kProviderTable],
  'legacy-profile': ['profile = "work"', `model_provider = "${kProvider}"`, `model = "${kModel}"`, '', ...kProviderTable],
  'wire-api-chat': [`model_provider = "${kProvider}"`, `model = "${kModel}"`, '', ...kProviderTable.map((line) => line.replace('"responses"', '"chat"'))],
  'unknown-provider': ['model_provider = "nowhere"', `model = "${kModel}"`, '', ...kProviderTable],
  'reserved-id': ['model_provider = "openai"', `model = "${kModel}"`, '', ...kProviderTable.map((line) => line.replace(kProvider, 'openai'))],
  'no-name': [`model_provider = "${kProvider}"`, `model = "${kModel}"`, '', ...kProviderTable.filter((line) => !line.startsWith('name'))],
};

function startFake(scenario) {
  const server = http.createServer((request, response) => {
    const parts = [];
    request.on('data', (part) => parts.push(part));
    request.on('end', () => {
      if (request.method !== 'POST' || !request.url.split('?')[0].endsWith('/responses')) {
        return json(response, 404, { error: { message: 'not found' } });
      }
      let body = {};
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch { /* a body Codex would not send */ }
      (scenario.answer ?? ((res) => stream(res, kCreated + kAnswer + kCompleted)))(response, body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function freshHome() {
  // Codex warns about homes under the system's temporary folder; the records are the same.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'codex-records-'));
  fs.mkdirSync(path.join(home, 'work'));
  return home;
}

function runCodex(cli, home, args, killAfterMs) {
  const env = { ...process.env, CODEX_HOME: home, NO_COLOR: '1' };
  for (const name of ['OPENAI_API_KEY', 'OPENAI_BASE_URL', 'CODEX_API_KEY']) delete env[name];
  return new Promise((resolve) => {
    const child = execFile(cli, ['exec', '--skip-git-repo-check', '-C', path.join(home, 'work'), ...args],
      { env, timeout: killAfterMs ?? 180000, killSignal: 'SIGTERM', maxBuffer: 16 << 20 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }));
    child.stdin?.end();
  });
}

// The members whose strings a fixture keeps; every other string becomes "".
const kKeptMembers = new Set(['type', 'timestamp', 'model', 'model_provider_id', 'model_provider', 'message',
  'codex_error_info', 'name', 'status', 'reason', 'cli_version', 'originator', 'role', 'source', 'id', 'turn_id',
  'root_turn_id', 'thread_id', 'session_id', 'call_id']);

function reduce(value, member, port) {
  if (typeof value === 'string') {
    if (!kKeptMembers.has(member)) return '';
    return value.replaceAll(`127.0.0.1:${port}`, '127.0.0.1:1')
      .replace(/request id: [^,\s]+/g, 'request id: req_1');
  }
  if (Array.isArray(value)) return value.map((inner) => reduce(inner, member, port));
  if (value && typeof value === 'object') {
    // codex_error_info's variant names are its values: keep everything beneath it.
    const keepAll = member === 'codex_error_info';
    return Object.fromEntries(Object.entries(value).map(([key, inner]) =>
      [key, keepAll ? inner : reduce(inner, key, port)]));
  }
  return value;
}

function reducedSession(text, port) {
  return text.split('\n').filter((line) => line.trim()).map((line) => {
    const record = JSON.parse(line);
    // Prompts and instructions: whole message items go, the rest is reduced.
    if (record.type === 'response_item' && record.payload?.type === 'message') {
      return JSON.stringify({ timestamp: record.timestamp, type: record.type, payload: { type: 'message', role: record.payload.role, content: [] } });
    }
    return JSON.stringify(reduce(record, '', port));
  }).join('\n') + '\n';
}

function sessionFiles(home) {
  const found = [];
  const walk = (folder) => {
    if (!fs.existsSync(folder)) return;
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.startsWith('rollout-')) found.push(full);
    }
  };
  walk(path.join(home, 'sessions'));
  return found.sort();
}

async function captureScenario(cli, kind, scenario, out) {
  const home = freshHome();
  let fake;
  let port = 1;
  if (!scenario.closedPort) {
    fake = await startFake(scenario);
    port = fake.address().port;
  } else {
    // A port that was just free: nothing listens there.
    const probe = await startFake({});
    port = probe.address().port;
    await new Promise((resolve) => probe.close(resolve));
  }
  const table = kProviderTable.map((line) => line.replace('{port}', port));
  fs.writeFileSync(path.join(home, 'config.toml'), [`model_provider = "${kProvider}"`, `model = "${kModel}"`, '',
    ...table, ...(scenario.provider ?? []), ''].join('\n'));
  const result = await runCodex(cli, home, [...(scenario.args ?? []), scenario.prompt ?? 'Reply with ok.'], scenario.killAfterMs);
  fake?.closeAllConnections?.();
  fake?.close();
  const files = sessionFiles(home);
  const target = path.join(out, kind);
  fs.rmSync(target, { recursive: true, force: true });
  for (const file of files) {
    const relative = path.relative(home, file);
    fs.mkdirSync(path.dirname(path.join(target, relative)), { recursive: true });
    fs.writeFileSync(path.join(target, relative), reducedSession(fs.readFileSync(file, 'utf8'), port));
  }
  fs.rmSync(home, { recursive: true, force: true });
  return files.length ? '' : `${kind}: Codex wrote no session file (exit ${result.code})\n${result.stderr.slice(-2000)}`;
}

async function captureConfig(cli, kind, lines) {
  const home = freshHome();
  const fake = await startFake({});
  const port = fake.address().port;
  const configPath = path.join(home, 'config.toml');
  fs.writeFileSync(configPath, lines.map((line) => line.replace('{port}', port)).join('\n') + '\n');
  const result = await runCodex(cli, home, ['Reply with ok.'], 120000);
  fake.closeAllConnections?.();
  fake.close();
  const output = `${result.stderr}\n${result.stdout}`.split('\n').map((line) => line.trim()).filter(Boolean);
  const first = output.findIndex((line) => /^error/i.test(line));
  const said = (first < 0 ? [] : output.slice(first))
    .map((line) => line.split(home).join('{home}').replaceAll(String(port), '{port}'));
  fs.rmSync(home, { recursive: true, force: true });
  return { config: lines, exit: result.code, said: said.slice(0, 4) };
}

async function main() {
  const version = pinnedVersion();
  const cli = option('--cli') ?? path.join(root, 'build', 'codex-cli', 'node_modules', '.bin', 'codex');
  if (!fs.existsSync(cli)) {
    execFileSync('npm', ['install', '--prefix', path.join(root, 'build', 'codex-cli'), '--no-audit', '--no-fund',
      '--loglevel=error', `@openai/codex@${version}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const reported = execFileSync(cli, ['--version'], { encoding: 'utf8' }).trim();
  if (!reported.endsWith(` ${version}`)) throw new Error(`${cli} is ${reported}, not ${version}`);
  const out = path.resolve(option('--out') ?? path.join(root, 'tests', 'data', 'codex-records'));
  fs.mkdirSync(out, { recursive: true });
  const only = option('--only')?.split(',');

  const kinds = Object.keys(kScenarios).filter((kind) => !only || only.includes(kind));
  const failures = [];
  for (let start = 0; start < kinds.length; start += 4) {
    const batch = kinds.slice(start, start + 4);
    failures.push(...await Promise.all(batch.map((kind) => captureScenario(cli, kind, kScenarios[kind], out))));
  }
  const configs = {};
  const configKinds = Object.keys(kConfigs).filter((kind) => !only || only.includes(kind));
  for (let start = 0; start < configKinds.length; start += 4) {
    const batch = configKinds.slice(start, start + 4);
    const results = await Promise.all(batch.map((kind) => captureConfig(cli, kind, kConfigs[kind])));
    batch.forEach((kind, index) => { configs[kind] = results[index]; });
  }
  if (configKinds.length) {
    const file = path.join(out, 'configs.json');
    const previous = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')).configs : {};
    fs.writeFileSync(file, JSON.stringify({ codexVersion: version, configs: { ...previous, ...configs } }, null, 2) + '\n');
  }
  const failed = failures.filter(Boolean);
  if (failed.length) throw new Error(failed.join('\n'));
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    process.stderr.write(`${error.stack ?? error}\n`);
    process.exit(1);
  });
}
