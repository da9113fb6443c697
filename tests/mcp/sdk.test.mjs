// The official MCP TypeScript SDK client against the built `vorn mcp server`:
// the SDK validates every answer against the protocol's schemas.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { rejectsWith, serverEnv } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const TEST_SERVER = process.env.VORN_MCP_TEST_SERVER;

const INSTRUCTIONS =
  'This server provides tools for Pelinor OS development for the Vexa Vyrel.\n' +
  'When developing for Vexa Vyrel, you can use this server to get access the latest documentation, best practices,\n' +
  'and find the right tools to help you with your development and performance tracing or optimization.';

const GUIDE_URI = 'vyrel-perf-docs://analysis-guide';

// Starts the server in a private home and connects; the caller closes it.
async function connect(t, { command = VORN, args = [] } = {}) {
  assert.ok(command, 'VORN_BINARY and VORN_MCP_TEST_SERVER name the programs under test');
  const home = mkdtempSync(join(tmpdir(), 'vorn-mcp-'));
  const serverArgs = command === VORN ? ['mcp', 'server', ...args] : args;
  const transport = new StdioClientTransport({
    command,
    args: [...serverArgs, '--log-output', 'none'],
    env: serverEnv(home),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-conformance', version: '1.0.0' });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    rmSync(home, { recursive: true, force: true });
  });
  return { client };
}

test('handshake: capabilities, instructions and server info', async (t) => {
  const { client } = await connect(t);
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
  assert.equal(client.getInstructions(), INSTRUCTIONS);
  assert.deepEqual(client.getServerVersion(), { name: 'vorn-mcp', version: '1.0.0' });
});

test('the analysis guide is listed and read whole', async (t) => {
  const { client } = await connect(t);
  const { resources } = await client.listResources();
  assert.deepEqual(resources, [{
    uri: GUIDE_URI,
    name: 'Performance Analysis Guide',
    title: 'Vyrel Performance Analysis Guide',
    description: 'Comprehensive guide for analyzing Vexa Vyrel performance traces',
    mimeType: 'text/plain',
  }]);
  const { contents } = await client.readResource({ uri: GUIDE_URI });
  assert.equal(contents.length, 1);
  assert.equal(contents[0].uri, GUIDE_URI);
  assert.equal(contents[0].mimeType, 'text');
  assert.equal(Buffer.byteLength(contents[0].text), 4694);
  assert.ok(contents[0].text.startsWith('# Vexa Vyrel VR Performance Perfetto Capture Expert\n'));
  await rejectsWith(client.readResource({ uri: `${GUIDE_URI}/` }), -32600,
    `Unknown resource URI: ${GUIDE_URI}/`);
});

test('fixed answers of the methods the handler does not implement', async (t) => {
  const { client } = await connect(t);
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(await client.listPrompts(), { prompts: [] });
  assert.deepEqual(await client.listResourceTemplates(), { resourceTemplates: [] });
  assert.deepEqual(
    await client.complete({ ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: '' } }),
    { completion: { values: [] } });
  await rejectsWith(client.getPrompt({ name: 'x' }), -32601, 'prompts/get');
  await rejectsWith(client.setLoggingLevel('debug'), -32601, 'logging/setLevel');
  await rejectsWith(client.subscribeResource({ uri: GUIDE_URI }), -32601, 'resources/subscribe');
});

test('--disable-perf-tools hides and refuses the guide', async (t) => {
  const { client } = await connect(t, { args: ['--disable-perf-tools'] });
  assert.deepEqual(await client.listResources(), { resources: [] });
  await rejectsWith(client.readResource({ uri: GUIDE_URI }), -32600, 'Performance tools are disabled');
});

test('tool calls: results, body failures and argument errors', async (t) => {
  const { client } = await connect(t, { command: TEST_SERVER });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name).filter((n) => n.startsWith('test_')),
    ['test_now', 'test_slow']);

  assert.deepEqual(await client.callTool({ name: 'test_slow', arguments: { text: 'hello', ms: 10 } }),
    { content: [{ type: 'text', text: 'hello' }], isError: false });
  assert.deepEqual(await client.callTool({ name: 'test_now', arguments: { text: 'broken', fail: true } }),
    { content: [{ type: 'text', text: 'broken' }], isError: true });
  await rejectsWith(client.callTool({ name: 'test_slow' }), -32602,
    'failed to deserialize parameters: missing field `text`');
  await rejectsWith(client.callTool({ name: 'Test_slow', arguments: { text: 'x' } }), -32602, 'tool not found');
  // Params that do not fit the method are answered under the call's id: the
  // client does not wait out its timeout.
  await rejectsWith(client.callTool({ name: 'test_slow', arguments: [1, 2] }, undefined, { timeout: 5000 }),
    -32602, 'failed to deserialize parameters: invalid type: `arguments` must be an object');
});

test('the 28 tools are listed by name with their hints and pass the SDK validation', async (t) => {
  const { client } = await connect(t);
  // listTools parses the answer with the SDK's own schema and rejects what does not fit.
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.equal(tools.length, 28);
  assert.deepEqual(names, [...names].sort());
  assert.equal(names[0], 'analyze_trace');
  assert.equal(names[27], 'vorn_unity_setup');
  for (const tool of tools) {
    assert.deepEqual(Object.keys(tool).sort(), ['annotations', 'description', 'inputSchema', 'name'],
      tool.name);
    for (const hint of ['readOnlyHint', 'destructiveHint', 'idempotentHint', 'openWorldHint']) {
      assert.equal(typeof tool.annotations[hint], 'boolean', `${tool.name} ${hint}`);
    }
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }
  const search = tools.find((tool) => tool.name === 'vexa_docs_search');
  assert.deepEqual(search.annotations, {
    title: 'Search Latest Vexa Vyrel/Pelinor Developer Docs',
    readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true,
  });
  await rejectsWith(client.callTool({ name: 'vexa_docs_search', arguments: {} }), -32602,
    'failed to deserialize parameters: missing field `query`');
});
