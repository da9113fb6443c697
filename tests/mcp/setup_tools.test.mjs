// The Unity set-up and assistant-proxy install tools through the official MCP
// SDK client against the built `vorn mcp server`: a stand-in Unity Hub tree
// under a temporary HOME and a loopback registry that counts its requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { rejectsWith, serverEnv, standIn, textResult } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const TEMPLATE = '/com.unity.template.urp-blank';

let work;
let home;
let registry;
let registryUrl;
let requests = 0;

function put(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-setup-'));
  home = join(work, 'home');
  const editor = join(home, 'Unity', 'Hub', 'Editor', '2022.3.20f1');
  put(join(editor, 'Editor', 'Unity'), '');
  put(join(editor, 'Editor', 'Data', 'Resources', 'PackageManager', 'Editor', 'manifest.json'),
    JSON.stringify({ packages: {
      'com.unity.modules.ai': { version: '1.0.0' },
      'com.unity.modules.audio': { minimumVersion: '1.0.0' },
      'com.unity.ugui': { version: '2.0.0' },
    } }));
  registry = createServer((req, res) => {
    requests += 1;
    if (req.url !== TEMPLATE) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ versions: {
      '14.0.9': { unity: '2022.3', dependencies: { 'com.unity.render-pipelines.universal': '14.0.9' } },
      '14.0.10': { unity: '2022.3', dependencies: {
        'com.unity.render-pipelines.universal': '14.0.10', 'com.unity.modules.ai': '1.0.1' } },
      '17.0.3': { unity: '6000.0', dependencies: {} },
    } }));
  });
  await new Promise((r) => registry.listen(0, '127.0.0.1', r));
  registryUrl = `http://127.0.0.1:${registry.address().port}`;
});

after(async () => {
  await new Promise((r) => registry.close(r));
  rmSync(work, { recursive: true, force: true });
});

async function connect(t, extra = {}) {
  const transport = new StdioClientTransport({
    command: VORN,
    args: ['mcp', 'server', '--log-output', 'none'],
    env: serverEnv(home, { VORN_UNITY_REGISTRY_URL: registryUrl, ...extra }),
    stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-setup-tools', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const setup = (client, args) => client.callTool({ name: 'vorn_unity_setup', arguments: args });

function injected(project, note) {
  return `Project: ${project}\n\nInjected Simplified VR Setup at ${project}/Assets/Editor/VexaVyrelVRSetup.cs\n\n`
    + note
    + 'Next steps:\n1. Open the project in Unity\n2. Setup auto-starts (a marker in Library/ tells the script to run)\n'
    + "3. Wait for 'SETUP COMPLETE' in the Console\n\nThe script will: switch to Vexa Vyrel/Android build target, "
    + 'install XR packages (OpenXR, Vexa XR Core SDK), configure OpenXR with Vexa Vyrel features + Hand Tracking, '
    + 'set up XQRCameraRig in the scene, and run Project Setup Tool Fix All.';
}

test('vorn_unity_setup bootstraps a new project, checks it and refuses what it must not touch', async (t) => {
  const client = await connect(t);
  const project = join(work, 'NewProj');
  const note = 'Bootstrapped a fresh Unity 2022.3.20f1 project. Manifest fetched from 127.0.0.1 '
    + '(com.unity.template.urp-blank, 2 regular deps + 2 built-in modules from editor manifest). Unity will '
    + 'resolve the deps + the setup script will install Vexa XR Core SDK, OpenXR, and uGUI on first open.\n\n';
  assert.deepEqual(await setup(client, { project_path: project }), textResult(injected(project, note)));
  assert.equal(readFileSync(join(project, 'Packages', 'manifest.json'), 'utf8'),
    '{\n  "dependencies": {\n    "com.unity.modules.ai": "1.0.1",\n    "com.unity.modules.audio": "1.0.0",\n'
    + '    "com.unity.render-pipelines.universal": "14.0.10"\n  }\n}');
  assert.equal(readFileSync(join(project, 'ProjectSettings', 'ProjectVersion.txt'), 'utf8'),
    'm_EditorVersion: 2022.3.20f1\n');
  assert.equal(statSync(join(project, 'ProjectSettings', 'ProjectSettings.asset')).size, 142);
  assert.equal(readFileSync(join(project, 'Library', 'VexaVyrelVRSetup_AutoRun.marker'), 'utf8'), '1');
  assert.match(readFileSync(join(project, 'Assets', 'Editor', 'VexaVyrelVRSetup.cs'), 'utf8'),
    /\[MenuItem\(MenuPath\)\]/);
  assert.equal(requests, 1);

  // An empty folder is bootstrapped too, from the cached template.
  const empty = join(work, 'Empty');
  mkdirSync(empty);
  assert.deepEqual(await setup(client, { project_path: empty }), textResult(injected(empty, note)));
  assert.equal(requests, 1);

  assert.deepEqual(await setup(client, { project_path: project, action: 'check' }), textResult(
    'Vexa Vyrel Project Status:\n\n'
    + '❌ XR Plugin Management (com.unity.xr.management)\n'
    + '❌ Unity OpenXR Plugin (com.unity.xr.openxr)\n'
    + '❌ Vexa XR Core SDK (com.vexa.xr.sdk.core)\n'
    + '✅ Simplified VR Setup script\n'
    + '\n⚠️ Setup script present but packages not installed yet. Open Unity to trigger the setup.'));

  const docs = join(work, 'Docs');
  put(join(docs, 'notes.txt'), 'mine');
  assert.deepEqual(await setup(client, { project_path: docs }), textResult(
    `${docs} exists and is not a Unity project (no Assets/), but is not empty. Refusing to scaffold Unity `
    + 'files into a directory containing unrelated content. Pass an empty or non-existent path.', true));
  assert.deepEqual(await setup(client, { project_path: 'NewProj' }),
    textResult('project_path must be an absolute path, got: NewProj', true));
  await rejectsWith(setup(client, { project_path: project, action: 'Check' }), -32602,
    'failed to deserialize parameters: unknown variant `Check`, expected `inject` or `check`');
  await rejectsWith(setup(client, {}), -32602, 'failed to deserialize parameters: missing field `project_path`');
});

test('vorn_orvane_xr_install runs the proxy install as a child', async (t) => {
  const child = standIn(work);
  const client = await connect(t, { VORN_BINARY: child.program });
  assert.deepEqual(
    await client.callTool({ name: 'vorn_orvane_xr_install', arguments: { execute: true, name: 'xr' } }),
    textResult('{}'));
  assert.deepEqual(child.argv(),
    ['--format', 'json', 'orvane-xr', 'setup', 'claude-code', '--execute', '--name', 'xr']);

  // The program itself has no such command: its usage error comes back.
  const plain = await connect(t);
  assert.deepEqual(await plain.callTool({ name: 'vorn_orvane_xr_install', arguments: {} }), textResult(
    "error: unrecognized subcommand 'orvane-xr'\n\nUsage: vorn [OPTIONS] [COMMAND]\n\n"
    + "For more information, try '--help'.\n", true));
});
