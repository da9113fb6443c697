// The knowledge tools through the official MCP SDK client against the built
// `vorn mcp server`: documentation search and pages, the API reference and
// the asset search against the loopback fakes of the maker's services
// (tests/peers/web_services, tests/peers/account_services), the account
// status and the command line's help.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { serverEnv, textResult } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const TOP_LEVEL = 'init, adb, app, asset, audio, capture, config, device, docs, files, log, mcp, '
  + 'perf, self-update, shell, auth, telemetry, xxqeltz, xxvscode, completions';

let work;
let web;
let account;

// A peer program that prints "PORT <n>" once it listens, logs every request
// as a JSON line and ends when its standard input closes.
async function startPeer(program, name) {
  const log = join(work, `${name}.jsonl`);
  const child = spawn(program, ['--log', log], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', () => reject(new Error(`${name} ended before it listened`)));
    lines.once('line', (line) => resolve(Number(/^PORT (\d+)$/.exec(line)[1])));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    requests: () => {
      let text = '';
      try { text = readFileSync(log, 'utf8'); } catch { return []; }
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    stop: async () => {
      if (child.exitCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await ended;
    },
  };
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-knowledge-'));
  web = await startPeer(process.env.VORN_WEB_PEER, 'web');
  account = await startPeer(process.env.VORN_ACCOUNT_PEER, 'account');
});

after(async () => {
  await web?.stop();
  await account?.stop();
  rmSync(work, { recursive: true, force: true });
});

function env(extra = {}) {
  return serverEnv(mkdtempSync(join(work, 'home-')), {
    VORN_ENDPOINT_PALTO_API_BASE_URL: web.origin,
    VORN_ENDPOINT_VEXA_API_BASE_URL: account.origin,
    VORN_DOCS_SITE_URL: web.origin,
    VORN_NO_KEYRING: '1',
    ...extra,
  });
}

async function connect(t, { args = [], extra = {} } = {}) {
  const transport = new StdioClientTransport({
    command: VORN,
    args: ['mcp', 'server', ...(args.includes('--log-output') ? [] : ['--log-output', 'none']), ...args],
    env: env(extra),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-knowledge-tools', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

test('the documentation search answers the service hits as Markdown', async (t) => {
  const client = await connect(t);
  const o = web.origin;
  assert.deepEqual(await call(client, 'vexa_docs_search', { query: 'hand tracking' }), textResult(
    '# Documentation Verification Sources\n\n'
    + 'Use these official Vexa Vyrel developer documentation results to verify or correct your answer.\n\n'
    + 'Query: "hand tracking"\n\nFound 2 result(s).\n\n'
    + '## 1. Spatial anchors (UNITY)\n\n'
    + `URL: ${o}/pelinor/documentation/unity/spatial-anchors\n`
    + 'Fetch: `vexa_docs_get_page("documentation/unity/spatial-anchors.md")`\n\n'
    + 'Anchors keep virtual content in place.\n\n'
    + '## 2. Native anchors\n\n'
    + `URL: ${o}/pelinor/llmstxt/documentation/native/anchors.md\n`
    + 'Fetch: `vexa_docs_get_page("documentation/native/anchors.md")`\n\n'
    + '---\nTo fetch full content, call: `vexa_docs_get_page("<path>")`\n'));
  const sent = web.requests().filter((r) => r.path === '/doc-search/').at(-1);
  assert.equal(sent.target,
    '/doc-search/?vexa_product_group=PELINOR_OS&environment=unity-docs-semantic-v4&user_query=hand+tracking');
  assert.match(sent.headers.authorization, /^Bearer [A-Z]{3}\|\d{16}\|[0-9a-f]{32}$/);
});

test('a page is fetched once by its short path and then served from the cache', async (t) => {
  const client = await connect(t);
  const pagePath = '/pelinor/llmstxt/documentation/unity/ts-adb.md';
  const fetches = () => web.requests().filter((r) => r.path === pagePath).length;
  const before = fetches();
  const page = textResult('# documentation/unity/ts-adb.md\n\nPage text.');
  assert.deepEqual(await call(client, 'vexa_docs_get_page', { url: 'documentation/unity/ts-adb.md' }), page);
  assert.deepEqual(await call(client, 'vexa_docs_get_page', { url: 'documentation/unity/ts-adb.md' }), page);
  assert.equal(fetches(), before + 1);

  const count = web.requests().length;
  for (const url of [`http://localhost:${web.port}${pagePath}`, `https://elsewhere.invalid${pagePath}`,
    'http://developers.vexa.invalid/pelinor/llmstxt/x.md']) {
    assert.deepEqual(await call(client, 'vexa_docs_get_page', { url }), textResult(`URL not allowed: ${url}`, true));
  }
  assert.equal(web.requests().length, count, 'a refused URL is never asked for');
});

test('the API reference: search, details and statistics', async (t) => {
  const client = await connect(t);
  assert.deepEqual(await call(client, 'search_api_reference', { query: 'OnSelect', engine: 'UNITY' }), textResult(
    '# API Search Results for "OnSelect" (engine: UNITY)\n**2 match(es), showing top 2**\n\n'
    + '[C] **HandGrabInteractable** (class)\n   Makes an object grabbable....\n\n'
    + '[M] **HandGrabInteractable.OnSelect** (method)\n\n'));
  const search = web.requests().filter((r) => r.path === '/api-doc-search').at(-1);
  assert.equal(search.target, '/api-doc-search?query=OnSelect&limit=20&platform=unity');

  assert.deepEqual(await call(client, 'get_api_details', { name: 'XQRInput' }), textResult(
    '# XQRInput\nType: class\nEngine: unity\n\nReads controller input.\n\n'
    + '## Available subsections (use get_api_details to expand):\n'
    + '  - XQRInput.GetDown (method)\n  - XQRInput.Button (member)'));
  assert.deepEqual(await call(client, 'get_api_details', { name: 'Missing' }),
    textResult('Section not found: Missing', true));

  // The statistics agree with what `vorn docs api-stats` reports.
  const { engines } = JSON.parse(execFileSync(VORN, ['docs', 'api-stats', '--format', 'json'],
    { env: env(), encoding: 'utf8' }));
  let expected = '# API Reference Index Statistics\n\n'
    + `**Loaded engines:** ${engines.map((e) => e.engine).join(', ')}\n`;
  for (const e of engines) {
    expected += `\n## ${e.engine}\n- **${e.total_entries}** total indexed entries\n`;
    for (const kind of Object.keys(e.type_counts).sort()) expected += `  - **${e.type_counts[kind]}** ${kind}(s)\n`;
  }
  assert.deepEqual(engines.map((e) => e.engine), ['unity', 'unreal_ue4', 'unreal_ue5']);
  assert.deepEqual(await call(client, 'get_api_stats'), textResult(expected));
});

test('the asset search posts the prompt with the OAuth header and never logs the token', async (t) => {
  const log = join(work, 'assets.log');
  const token = 'PROF-secret-7731';
  const client = await connect(t, {
    args: ['--log-output', 'file', '--log-file', log, '--log-level', 'trace'],
    extra: { VEXA_PLIM_TOKEN: token },
  });
  const answer = await call(client, 'vexa_assets_search', { prompt: 'chair' });
  assert.equal(answer.isError, false);
  const asset = (id, name, fbx) => ({
    id, name, image_url: `https://assets.invalid/${id}.png`,
    fbx_url: fbx ? `https://assets.invalid/${id}.fbx` : '', glb_url: `https://assets.invalid/${id}.glb`,
  });
  assert.equal(answer.content[0].text, JSON.stringify({
    query: 'chair', requested_count: 1, assets: [asset('m-1', 'chair one', true), asset('m-2', 'chair two', false)],
  }, null, 2));
  const sent = account.requests().filter((r) => r.path === '/vexa_plim_v2_search_sync').at(-1);
  assert.equal(sent.body, '{"search_text":"chair","top_k":"1"}');
  assert.equal(sent.headers.authorization, `OAuth ${token}`);

  await client.close();
  const text = readFileSync(log, 'utf8');
  assert.match(text, /curl -X POST/);
  assert.ok(!text.includes(token), 'the token reached the log');
});

test('the command line help answers from vorn\'s own command tree', async (t) => {
  const client = await connect(t);
  const perf = await call(client, 'vorn_cli_help', { topic: 'perf' });
  assert.equal(perf.isError, false);
  assert.ok(perf.content[0].text.startsWith('# perf\n'), perf.content[0].text.slice(0, 40));
  const auth = await call(client, 'vorn_cli_help', { topic: 'auth' });
  assert.ok(auth.content[0].text.startsWith('# auth\n'));
  assert.deepEqual(await call(client, 'vorn_cli_help', { topic: 'nope' }),
    textResult(`Unknown topic: 'nope'. Available topics: ${TOP_LEVEL}`, true));
  const all = await call(client, 'vorn_cli_help');
  assert.ok(all.content[0].text.startsWith('# vorn\n'));
});

test('the account status answers only with --debug', async (t) => {
  const extra = { VORN_TOKEN: 'tok-4411' };
  const quiet = await connect(t, { extra });
  assert.deepEqual(await call(quiet, 'auth_status'),
    textResult('Debug tools are disabled. Use --debug flag to enable.', true));
  const debug = await connect(t, { args: ['--debug'], extra });
  assert.deepEqual(await call(debug, 'auth_status'), textResult(JSON.stringify({
    authenticated: true, email: null, name: null, source: 'environment variable (VORN_TOKEN)', user_id: null,
  }, null, 2)));
});
