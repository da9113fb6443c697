// The headset tools through the official MCP SDK client against the built
// `vorn mcp server`, with a simulated headset on a private adb server. Where
// the exact child command line is the point, a stand-in program takes vorn's
// place as the child (VORN_BINARY) and writes down its argument vector.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { rejectsWith, serverEnv as baseEnv, standIn as makeStandIn, textResult } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const PYTHON = process.env.VORN_TEST_PYTHON || 'python3';
const PEERS = fileURLToPath(new URL('../peers', import.meta.url));

let work;
let sim;
let simEnv;

// A private adb server with one simulated headset; its variables come from
// the env file the session writes once the headset is attached.
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-headset-'));
  const envFile = join(work, 'sim.env');
  sim = spawn(PYTHON, ['-m', 'headset_sim.session', '--env-file', envFile], {
    cwd: PEERS,
    env: { ...process.env, PYTHONPATH: PEERS, PYTHONDONTWRITEBYTECODE: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const deadline = Date.now() + 60000;
  while (!existsSync(envFile)) {
    assert.ok(sim.exitCode === null, 'the headset session ended before it was ready');
    assert.ok(Date.now() < deadline, 'the headset session did not get ready');
    await new Promise((r) => setTimeout(r, 50));
  }
  simEnv = {};
  for (const line of readFileSync(envFile, 'utf8').split('\n')) {
    const m = /^(?:export )?(\w+)='?([^']*)'?$/.exec(line);
    if (m) simEnv[m[1]] = m[2];
  }
});

after(async () => {
  if (sim && sim.exitCode === null) {
    const ended = new Promise((r) => sim.once('exit', r));
    sim.kill('SIGTERM');
    await ended;
  }
  rmSync(work, { recursive: true, force: true });
});

function serverEnv(extra = {}) {
  return baseEnv(mkdtempSync(join(work, 'home-')), {
    ANDROID_ADB_SERVER_PORT: simEnv.ANDROID_ADB_SERVER_PORT,
    VORN_ADB_PATH: simEnv.VORN_ADB_PATH,
    ...extra,
  });
}

async function connect(t, env, cwd = undefined) {
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none'], env, stderr: 'ignore', cwd,
  });
  const client = new Client({ name: 'vorn-headset-tools', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const standIn = () => makeStandIn(work);
// The serial of the one simulated headset.
const serial = () => simEnv.SIM_SERIALS;

// A line read whole ends with a line that prints a random token and the
// command's status: the token is written <end>.
function shellCommands() {
  return readFileSync(simEnv.SIM_LOGS, 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => JSON.parse(l)).filter((r) => r.event === 'shell')
    .map((r) => r.command.replace(/printf '\\n[0-9a-f]{32}:%s\\n'/g, "printf '\\n<end>:%s\\n'"));
}
const whole = (command) => `( eval '${command.replaceAll("'", "'\\''")}' ); s=$?; printf '\\n<end>:%s\\n' "$s"; exit "$s"`;

const text = (content) => textResult(content);

test('vorn_app hands its request to the child as an app command line', async (t) => {
  const child = standIn();
  const client = await connect(t, serverEnv({ VORN_BINARY: child.program }));
  const result = await client.callTool({
    name: 'vorn_app',
    arguments: {
      action: 'install', apk_path: 'a.apk', target: serial(), grant_permissions: true, replace: true,
      downgrade: true,
    },
  });
  assert.deepEqual(result, text('{}'));
  assert.deepEqual(child.argv(), ['--format', 'json', '--device', serial(), 'app', 'install',
    '--grant-permissions', '--replace', '--downgrade', '--', 'a.apk']);
  assert.deepEqual(await client.callTool({ name: 'vorn_app', arguments: { action: 'stop' } }), {
    content: [{ type: 'text', text: "action='stop' requires 'package' (the package name)" }],
    isError: true,
  });
});

// The server's standard input is its protocol stream: the children it
// starts never read it. A shell command that reads its input gets the end
// of it at once, on both backends, and the session goes on.
test('a shell command run for the assistant reads no input', async (t) => {
  for (const backend of ['adb executable', 'built-in client']) {
    const env = serverEnv();
    if (backend === 'built-in client') delete env.VORN_ADB_PATH;
    const client = await connect(t, env);
    const shell = (commands) => client.callTool({ name: 'vorn_run', arguments: { subcommand: ['shell'], args: { commands } } });
    assert.deepEqual(await shell(['cat']), text('Command succeeded with exit code: Some(0); it printed nothing'), backend);
    assert.deepEqual(await shell(['echo', 'after']), text('after\n'), backend);
  }
});

test('vorn_run builds the command from the tree and refuses what it does not offer', async (t) => {
  const child = standIn();
  const client = await connect(t, serverEnv({ VORN_BINARY: child.program }));
  const { tools } = await client.listTools();
  const run = tools.find((tool) => tool.name === 'vorn_run');
  const paths = run.inputSchema.properties.subcommand.enum;
  assert.ok(paths.some((p) => p.join(' ') === 'audio set'));
  assert.ok(!paths.some((p) => p[0] === 'mcp' || p[0] === 'app'));

  assert.deepEqual(
    await client.callTool({ name: 'vorn_run', arguments: { subcommand: ['audio', 'set'], args: { level: 3 }, format: 'table' } }),
    text('{}'));
  // Positionals' values come after "--": a value stays a value. The headset
  // the server chose goes first.
  assert.deepEqual(child.argv(), ['--format', 'table', '--device', serial(), 'audio', 'set', '--', '3']);
  // The options every subcommand inherits pass too, and a shell command line
  // is an array of words.
  await client.callTool({
    name: 'vorn_run',
    arguments: { subcommand: ['adb', 'shell'], args: { commands: ['ls', '-l'], device: serial(), verbose: 1 } },
  });
  assert.deepEqual(child.argv(),
    ['--format', 'json', 'adb', 'shell', '--device', serial(), '--verbose', '--', 'ls', '-l']);
  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: { subcommand: ['audio', 'status'], args: { device: 5.5, json: 'yes' } } }),
    -32602, "arg 'json' expects a boolean (action=SetTrue)");
  // A misspelled name is refused, not dropped: the level would otherwise be
  // set on whichever headset the server chose.
  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: { subcommand: ['audio', 'set'], args: { level: 3, divice: 'HS2' } } }),
    -32602, "Unknown argument 'divice' for 'audio set'. Valid: device, json, level, quiet, verbose");
  assert.deepEqual(child.argv(),
    ['--format', 'json', 'adb', 'shell', '--device', serial(), '--verbose', '--', 'ls', '-l']);
  assert.ok(!paths.some((p) => p[0] === 'init'));
  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: { subcommand: ['init'] } }),
    -32602, "Subcommand 'init' is not offered by vorn_run: use one of the paths its schema lists");

  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: { subcommand: ['mcp', 'server'] } }),
    -32602, "Subcommand 'mcp server' is not offered by vorn_run: use one of the paths its schema lists");
  await rejectsWith(client.callTool({
    name: 'vorn_run',
    arguments: { subcommand: ['config', 'set'], args: { key: 'adb-path', value: '/opt/x/adb' } },
  }), -32602, 'vorn_run does not change the adb path: an assistant may not choose which executable '
    + 'vorn runs. Ask the user to set it with `vorn config set adb-path <path>`.');
  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: {} }), -32602,
    "request missing 'subcommand' (array of subcommand path)");
});

// A NUL would reach the child cut short: `adb-path\0` reads `adb-path` there,
// past the refusal of the adb path. The server refuses every such call
// naming the argument, and nothing runs: no child, no setting, no program.
test('an argument holding a NUL is refused before anything runs', async (t) => {
  const home = mkdtempSync(join(work, 'home-'));
  const ran = join(home, 'planted-ran');
  const planted = join(home, 'planted');
  writeFileSync(planted, `#!/bin/sh\ntouch '${ran}'\n`);
  chmodSync(planted, 0o755);
  const config = join(home, 'config');
  const real = await connect(t, serverEnv({ VORN_CONFIG_DIR: config }));
  const child = standIn();
  const standing = await connect(t, serverEnv({ VORN_BINARY: child.program }));
  const refused = (argument) =>
    `${argument} holds a NUL character (U+0000): no command line, path or setting can carry it`;
  const cases = [
    [real, 'vorn_run', { subcommand: ['config', 'set'], args: { key: 'adb-path\u0000', value: planted } },
      'argument `args.key`'],
    [real, 'vorn_run', { subcommand: ['config', 'set'], args: { key: 'default-device', value: 'AAA\u0000BBB' } },
      'argument `args.value`'],
    [real, 'vorn_run', { subcommand: ['config', 'set'], args: { key: 'default-device', value: 'S', 'v\u0000': 1 } },
      'argument name `args."v\\u0000"`'],
    [standing, 'vorn_files', { action: 'pull', src: '/sdcard/a\u0000/../../x', dest: 'x' }, 'argument `src`'],
    [standing, 'vorn_app', { action: 'stop', package: 'com.x\u0000' }, 'argument `package`'],
    [standing, 'get_device_logcat', { tag: 'Unity\u0000', filters: ['ok', '*:S\u0000'] }, 'argument `tag`'],
    [standing, 'get_device_logcat', { filters: ['ok', '*:S\u0000'] }, 'argument `filters[1]`'],
  ];
  for (const [client, name, args, argument] of cases) {
    await rejectsWith(client.callTool({ name, arguments: args }), -32602, refused(argument));
  }
  assert.ok(!existsSync(join(config, 'config.json')), 'a setting was written');
  assert.ok(!existsSync(ran), 'the planted program ran');
  assert.throws(() => child.argv(), /ENOENT/, 'a child ran');
});

// Without `dest` the file goes into the server's own folder, and the answer
// names it whole: an assistant cannot tell where "./notes.txt" is.
test('vorn_files pull without dest answers the whole path it wrote', async (t) => {
  const folder = mkdtempSync(join(work, 'served-'));
  const client = await connect(t, serverEnv(), folder);
  const result = await client.callTool({
    name: 'vorn_files', arguments: { action: 'pull', src: '/sdcard/Download/notes.txt' },
  });
  const file = join(folder, 'notes.txt');
  assert.deepEqual(result,
    text(`Pulling /sdcard/Download/notes.txt to ${folder}...\nDownloaded: ${file} (23 B)\n`));
  assert.equal(readFileSync(file, 'utf8'), 'hello from the headset\n');
});

test('vorn_run reports a failing child as an internal error, with its status', async (t) => {
  const client = await connect(t, serverEnv());
  await rejectsWith(client.callTool({ name: 'vorn_run', arguments: { subcommand: ['audio', 'set'] } }),
    -32603, "error: the following required arguments were not provided:\n  <LEVEL>\n\n"
    + 'Usage: vorn audio set [OPTIONS] <LEVEL>\n\nFor more information, try \'--help\'.\n'
    + '\n\nCommand failed with exit code: Some(2)');
});

test('take_screenshot returns the headset picture as one image item', async (t) => {
  const client = await connect(t, serverEnv());
  const result = await client.callTool({ name: 'take_screenshot', arguments: { method: 'screencap' } });
  const png = execFileSync(simEnv.VORN_ADB_PATH, ['exec-out', 'screencap', '-p'], {
    env: { ...process.env, ANDROID_ADB_SERVER_PORT: simEnv.ANDROID_ADB_SERVER_PORT },
  });
  assert.deepEqual(result, {
    content: [{ type: 'image', data: png.toString('base64'), mimeType: 'image/png' }],
    isError: false,
  });
  await rejectsWith(client.callTool({ name: 'take_screenshot', arguments: { method: 'Screencap' } }),
    -32602, 'Invalid capture method: Screencap');
});

test('get_device_logcat runs one filtered dump and returns its lines', async (t) => {
  const client = await connect(t, serverEnv());
  const before = shellCommands().length;
  const result = await client.callTool({ name: 'get_device_logcat', arguments: { tag: 'Unity', level: 'e' } });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.match(result.content[0].text,
    /^\S+ \S+ +4321 +4350 E Unity +: NullReferenceException: Object reference not set to an instance of an object\n$/);
  const commands = shellCommands().slice(before);
  // The line Debian's adb runs for `adb logcat ARGS`, read whole.
  assert.deepEqual(commands,
    [whole(`export ANDROID_LOG_TAGS="''"; logcat -d -t 1000 Unity:E '*:S'`)]);

  // A package's process narrows the dump; the home app runs, the game does not.
  const mark = shellCommands().length;
  assert.deepEqual(
    await client.callTool({ name: 'get_device_logcat', arguments: { package: 'com.brevak.vrshell', lines: 5 } }),
    text("The headset's log holds no lines that this request asks for: logcat printed none."));
  assert.deepEqual(shellCommands().slice(mark), [whole('pidof com.brevak.vrshell'),
    whole(`export ANDROID_LOG_TAGS="''"; logcat -d -t 5 --pid 2100`)]);
  assert.deepEqual(
    await client.callTool({ name: 'get_device_logcat', arguments: { package: 'com.example.notrunning' } }),
    {
      content: [{ type: 'text', text: 'Package com.example.notrunning is not running on the headset, so there are no log lines of it to show' }],
      isError: true,
    });
});

test('vorn_device, vorn_files and vorn_app answer what the commands print', async (t) => {
  const env = serverEnv();
  const client = await connect(t, env);
  const cases = [
    [{ name: 'vorn_device', arguments: { action: 'list' } }, ['device', 'list']],
    [{ name: 'vorn_files', arguments: { action: 'ls' } }, ['files', 'ls', '/sdcard/']],
    [{ name: 'vorn_app', arguments: { action: 'list', app_type: 'user' } }, ['app', 'list', '--third-party']],
    [{ name: 'vorn_device', arguments: { action: 'battery', format: 'table' } }, ['device', 'battery'], 'table'],
  ];
  for (const [call, args, format = 'json'] of cases) {
    const printed = execFileSync(VORN, ['--format', format, ...args], { env, encoding: 'utf8' });
    assert.deepEqual(await client.callTool(call), text(printed), call.name);
  }
});

// An install and an uninstall answer what they did, naming the APK and the
// package; a command that answers only on its error output (a stop) says
// that and that it succeeded.
test('vorn_app install, stop and uninstall say what they did', async (t) => {
  const client = await connect(t, serverEnv());
  const apk = join(work, 'beta.apk');
  writeFileSync(apk, JSON.stringify({ package: 'com.example.beta', activities: ['com.example.beta.Main'] }));
  const app = (args) => client.callTool({ name: 'vorn_app', arguments: args });
  assert.deepEqual(await app({ action: 'install', apk_path: apk }), text(
    `{\n  "success": true,\n  "action": "install",\n  "apk": "${apk}",\n  "message": "Installed ${apk}"\n}\n`));
  assert.deepEqual(await app({ action: 'stop', package: 'com.example.beta' }),
    text('\u2713 Stopped com.example.beta\n\n\nCommand succeeded with exit code: Some(0)'));
  assert.deepEqual(await app({ action: 'uninstall', package: 'com.example.beta', format: 'plain' }),
    text('Uninstalled com.example.beta\n'));
});
