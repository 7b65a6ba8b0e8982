#!/usr/bin/env node
// Captures the first request the pinned Codex CLI sends for every model of its bundled catalogue
// and for a name it does not know, and writes them as templates the connection check fills in:
// the header names with their values, the body members in Codex's order, one tool of each type
// (with its format fields) and one input item of each type, with tiny contents. IDs become
// "{uuidN}" (equal IDs stay equal), the model "{model}", the key "{key}", the client's identity
// "{user_agent}" / "{originator}", a time "{now_ms}". Models whose templates agree share one.
//
//   scripts/capture-codex-shapes.mjs [--cli PATH] [--out FILE]
//
// Without --cli it installs @openai/codex at the version in src/connection/connection_check.h
// into a throw-away folder. Each `codex exec` runs with a throw-away CODEX_HOME against a local
// recorder that answers with a finished turn. Without --out the data goes to standard output.
import { execFileSync, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { option, pinnedVersion, root } from './pinned-codex.mjs';

const kUnknownModel = 'zarmo-capture-unknown-model';
const kKey = 'sk-capture-key';

function installCLI(folder, version) {
  execFileSync('npm', ['install', '--prefix', folder, '--no-audit', '--no-fund', '--loglevel=error',
    `@openai/codex@${version}`], { stdio: ['ignore', 'ignore', 'inherit'] });
  return path.join(folder, 'node_modules', '.bin', 'codex');
}

// The recorder: keeps the first Responses request of each model and finishes every turn at once.
function startRecorder(captured) {
  const event = (type, fields) => `event: ${type}\ndata: ${JSON.stringify({ type, ...fields })}\n\n`;
  const reply = event('response.created', { response: { id: 'resp_1' } }) +
    event('response.output_item.done', { item: { type: 'message', role: 'assistant', id: 'msg_1',
      content: [{ type: 'output_text', text: 'ok' }] } }) +
    event('response.completed', { response: { id: 'resp_1', usage: { input_tokens: 1,
      input_tokens_details: null, output_tokens: 1, output_tokens_details: null, total_tokens: 2 } } });
  const server = http.createServer((request, response) => {
    const parts = [];
    request.on('data', (part) => parts.push(part));
    request.on('end', () => {
      if (request.method !== 'POST' || !request.url.split('?')[0].endsWith('/responses')) {
        response.writeHead(404, { 'content-type': 'application/json' });
        response.end('{"error":{"message":"not found"}}');
        return;
      }
      const body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      const headers = [];
      for (let i = 0; i < request.rawHeaders.length; i += 2) {
        headers.push([request.rawHeaders[i].toLowerCase(), request.rawHeaders[i + 1]]);
      }
      if (!captured.has(body.model)) captured.set(body.model, { headers, body });
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end(reply);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function runExec(cli, model, port) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'codex-capture-'));
  const work = path.join(home, 'work');
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(home, 'config.toml'), [
    `model_provider = "capture"`, `model = "${model}"`, '', '[model_providers.capture]',
    `name = "capture"`, `base_url = "http://127.0.0.1:${port}/v1"`, `wire_api = "responses"`,
    `experimental_bearer_token = "${kKey}"`, ''].join('\n'));
  const env = { ...process.env, CODEX_HOME: home, NO_COLOR: '1' };
  for (const name of ['OPENAI_API_KEY', 'OPENAI_BASE_URL', 'CODEX_API_KEY']) delete env[name];
  return new Promise((resolve) => {
    execFile(cli, ['exec', '--skip-git-repo-check', '--ephemeral', '-C', work, 'Reply with ok.'],
      { env, timeout: 120000, stdio: ['ignore', 'pipe', 'pipe'] }, (error, stdout, stderr) => {
        fs.rmSync(home, { recursive: true, force: true });
        resolve(error ? `${model}: ${error.message}\n${stderr}` : '');
      }).stdin?.end();
  });
}

// Tiny stand-ins, one tool of each type (also inside a namespace, where the Responses-Lite
// models keep their freeform and function tools), as the check sends them.
const kParameters = { type: 'object', properties: {}, additionalProperties: false };
function smallTool(tool) {
  const small = {};
  for (const [name, value] of Object.entries(tool)) {
    if (name === 'description') small[name] = 'Connection check tool.';
    else if (name === 'parameters') small[name] = kParameters;
    else if (name === 'format' && value && value.type === 'grammar') {
      small[name] = { ...value, definition: 'start: "ok"' };
    } else if (name === 'tools') small[name] = smallTools(value);
    else small[name] = value;
  }
  return small;
}
function smallTools(tools) {
  const seen = new Set();
  return tools.filter((tool) => !seen.has(tool.type) && seen.add(tool.type)).map(smallTool);
}

// One input item of each type and role, a message holding one short text.
function smallInput(items) {
  const seen = new Set();
  return items.filter((item) => {
    const kind = `${item.type}/${item.role}`;
    return !seen.has(kind) && seen.add(kind);
  }).map((item) => {
    const small = { ...item };
    if (Array.isArray(item.content)) {
      small.content = [{ type: 'input_text', text: item.role === 'user' ? '{user_text}' : '{developer_text}' }];
    }
    if (Array.isArray(item.tools)) small.tools = smallTools(item.tools);
    return small;
  });
}

function sortedObject(object) {
  return Object.fromEntries(Object.keys(object).sort().map((key) => [key, object[key]]));
}

// Puts placeholders into every string of a value: IDs numbered in order of first appearance.
function templateOf(capture, model) {
  const ids = new Map();
  const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;
  const fill = (text) => text
    .replace(uuid, (id) => {
      if (!ids.has(id)) ids.set(id, `{uuid${ids.size + 1}}`);
      return ids.get(id);
    })
    .replace(/(_unix_ms":)\d+/g, '$1{now_ms}')
    .split(JSON.stringify(model).slice(1, -1)).join('{model}');
  const walk = (value) => {
    if (typeof value === 'string') return fill(value);
    if (Array.isArray(value)) return value.map(walk);
    if (value && typeof value === 'object') {
      return Object.fromEntries(Object.entries(value).map(([key, inner]) => [key, walk(inner)]));
    }
    return value;
  };
  const headers = [];
  for (const [name, value] of capture.headers) {
    if (name === 'host' || name === 'content-length') continue;
    if (name === 'authorization') headers.push([name, 'Bearer {key}']);
    else if (name === 'user-agent') headers.push([name, '{user_agent}']);
    else if (name === 'originator') headers.push([name, '{originator}']);
    else headers.push([name, fill(value)]);
  }
  const body = {};
  for (const [name, value] of Object.entries(capture.body)) {
    if (name === 'input') body[name] = walk(smallInput(value));
    else if (name === 'tools') body[name] = walk(smallTools(value));
    else if (name === 'client_metadata') body[name] = walk(sortedObject(value));
    else body[name] = walk(value);
  }
  return { headers, body };
}

async function main() {
  const version = pinnedVersion();
  let cli = option('--cli');
  let scratch;
  if (!cli) {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'codex-cli-'));
    cli = installCLI(scratch, version);
  }
  const reported = execFileSync(cli, ['--version'], { encoding: 'utf8' }).trim();
  if (!reported.endsWith(` ${version}`)) throw new Error(`${cli} is ${reported}, not ${version}`);
  const catalogue = JSON.parse(execFileSync(cli, ['debug', 'models', '--bundled'],
    { encoding: 'utf8', maxBuffer: 64 << 20, env: { ...process.env, CODEX_HOME: os.tmpdir() } }));
  const models = (catalogue.models ?? catalogue).map((model) => model.slug);

  const captured = new Map();
  const recorder = await startRecorder(captured);
  const names = [...models, kUnknownModel];
  const failures = [];
  for (let start = 0; start < names.length; start += 4) {
    const batch = names.slice(start, start + 4);
    failures.push(...(await Promise.all(batch.map((name) => runExec(cli, name, recorder.address().port)))));
  }
  recorder.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  const missing = names.filter((name) => !captured.has(name));
  if (missing.length) throw new Error(`no request captured for ${missing.join(', ')}\n${failures.join('\n')}`);

  const shapes = [];
  for (const name of names) {
    const template = templateOf(captured.get(name), name);
    const text = JSON.stringify(template);
    let shape = shapes.find((known) => JSON.stringify({ headers: known.headers, body: known.body }) === text);
    if (!shape) shapes.push(shape = { models: [], ...template });
    shape.models.push(name === kUnknownModel ? '*' : name);
  }
  const output = JSON.stringify({ codexVersion: version, shapes }, null, 2) + '\n';
  const out = option('--out');
  if (out) fs.writeFileSync(out, output);
  else process.stdout.write(output);
}

main().catch((error) => {
  process.stderr.write(`${error.stack ?? error}\n`);
  process.exit(1);
});
