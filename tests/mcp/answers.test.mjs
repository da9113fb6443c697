// What an assistant is handed, through the official MCP SDK client, which
// refuses a message over 10 MiB and then closes the session: a command's
// binary output is only summarised, a long text is cut within the answer's
// limit (as JSON writes it, escapes included) with a note of what was left
// out, a failure names its status, and the next call of the session is
// answered. A tool refuses an argument name its schema does not have.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { shellCommands, startHeadsetSession } from './headset_session.mjs';
import { rejectsWith, serverEnv, textResult } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const MiB = 1 << 20;
// The most an answer's text takes as JSON, and the most a child's outputs
// take of it (the rest is room for notes and the status).
const LIMIT = 4 * MiB;
const CHILD_LIMIT = LIMIT - 1024;

const LOG_LINE = '01-15 10:00:00.100  5120  5120 I Game    : ';
const LOGCAT = `export ANDROID_LOG_TAGS="''"; logcat -d -t 1000`;

const zeros = Buffer.alloc(2000000);
const random = randomBytes(MiB);
// 6 MB of lines of backslashes: each one two bytes of JSON.
const backslashes = `${'\\'.repeat(99)}\n`.repeat(60000);
// 6 MB of log lines that each hold escape characters (seven bytes of JSON
// each), numbered.
const loudLog = Array.from({ length: 24000 }, (_, i) => `${LOG_LINE}${i} ${'\x1b[1m'.repeat(50)}\n`).join('');

let work;
let session;
before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-answers-'));
  const scenario = join(work, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    extends: 'apps',
    commands: [
      { match: 'head -c 2000000 /dev/zero', stdout_base64: zeros.toString('base64') },
      { match: 'head -c 1048576 /dev/urandom', stdout_base64: random.toString('base64') },
      { match: 'print backslashes', stdout: backslashes },
      { match: 'fail loudly', stderr: 'disk full\n', exit: 3 },
      { match: LOGCAT, stdout: loudLog },
    ],
  }));
  session = await startHeadsetSession(work, scenario);
});
after(async () => {
  await session?.stop();
  rmSync(work, { recursive: true, force: true });
});

async function connect(t, args = []) {
  const env = serverEnv(mkdtempSync(join(work, 'home-')), {
    ANDROID_ADB_SERVER_PORT: session.env.ANDROID_ADB_SERVER_PORT,
    VORN_ADB_PATH: session.env.VORN_ADB_PATH,
    TMPDIR: mkdtempSync(join(work, 'tmp-')),
  });
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none', ...args], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-answers', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

const shell = (client, ...commands) =>
  client.callTool({ name: 'vorn_run', arguments: { subcommand: ['shell'], args: { commands } } });

// The bytes of a text as JSON writes it, without its quotes.
const jsonSize = (text) => Buffer.byteLength(JSON.stringify(text)) - 2;

const binary = (bytes) =>
  `binary output, ${bytes} bytes, not shown; write it to a file with \`vorn shell \u2026 > FILE\``;
const limitWords = 'an answer is limited to 4.00 MiB once written as JSON, escapes included';

// The text of a cut answer: the shown start (its length told by the note)
// as `show` writes it, then the note.
function cutText(text, note, show) {
  const m = /\n\(Showing the first (\d+) of (\d+) bytes/.exec(text);
  assert.ok(m, text.slice(-300));
  const shown = Number(m[1]);
  return show(shown) + note(shown, Number(m[2]));
}

test('a command\'s output reaches the assistant within the limit, and the session goes on', async (t) => {
  const client = await connect(t);
  const succeeded = '\n\nCommand succeeded with exit code: Some(0)';
  assert.deepEqual(await shell(client, 'head', '-c', '2000000', '/dev/zero'),
    textResult(binary(2000000) + succeeded));
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));
  assert.deepEqual(await shell(client, 'head', '-c', '1048576', '/dev/urandom'),
    textResult(binary(MiB) + succeeded));
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));

  const result = await shell(client, 'print', 'backslashes');
  const text = result.content[0].text;
  const note = (shown, of) => `\n(Showing the first ${shown} of ${of} bytes of the command's output: `
    + `${limitWords}. Narrow the command, or run it in a terminal with its output written to a file, `
    + 'for the rest.)';
  assert.deepEqual(result, textResult(cutText(text, note, (shown) => backslashes.slice(0, shown))));
  assert.ok(text.startsWith(backslashes.slice(0, CHILD_LIMIT / 2)), 'half of the room for backslashes');
  assert.ok(jsonSize(text) <= LIMIT, `${jsonSize(text)} bytes`);
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));

  // A NUL or two (the words of /proc/*/cmdline) make no answer binary: they
  // are shown escaped, and what follows them is there.
  assert.deepEqual(await shell(client, "printf 'a\\0b\\nafter\\n'"), textResult('a\\u{0}b\nafter\n'));

  // A failure names its status after its words.
  await rejectsWith(shell(client, 'fail', 'loudly'), -32603,
    'disk full\n\n\nCommand failed with exit code: Some(3)');
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));
});

// A log too long for an answer keeps its newest lines, where the crash that
// just happened is: the answer's last line is the log's last line, after a
// line saying how many older ones were left out.
test('a long log reaches the assistant with its newest lines, and the session goes on', async (t) => {
  const client = await connect(t);
  const result = await client.callTool({ name: 'get_device_logcat', arguments: {} });
  const text = result.content[0].text;
  const m = /^\(Left out the (\d+) oldest lines of the log/.exec(text);
  assert.ok(m, text.slice(0, 300));
  const left = Number(m[1]);
  const lines = loudLog.split('\n').slice(0, -1).map((l) => `${l}\n`);
  const older = lines.slice(0, left).join('');
  const escaped = (log) => log.replaceAll('\x1b', '\\u{1b}');
  assert.deepEqual(result, textResult(`(Left out the ${left} oldest lines of the log, `
    + `${Buffer.byteLength(older)} of its ${Buffer.byteLength(loudLog)} bytes: ${limitWords}. Ask `
    + 'for fewer `lines`, or narrow them with `tag`, `level` or `filters`, or run `vorn log` in a '
    + 'terminal with its output written to a file, for the rest.)\n'
    + escaped(lines.slice(left).join(''))));
  assert.ok(text.endsWith(escaped(lines.at(-1))), 'the log\'s last line is the answer\'s');
  assert.ok(jsonSize(text) <= LIMIT && jsonSize(text) > LIMIT - 1024, `${jsonSize(text)} bytes`);
  // A log without lines says so.
  assert.deepEqual(await client.callTool({ name: 'get_device_logcat', arguments: { tag: 'NoSuchTag' } }),
    textResult("The headset's log holds no lines that this request asks for: logcat printed none."));
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));
});

// Every device tool takes `target`: with two headsets and a server started
// with -d the first, the log, the screenshot and both kinds of capture with
// `target` the second reach the second alone, as its own log says. A name a
// tool does not take is still refused, never dropped.
test('every device tool reaches the headset its target names', async (t) => {
  const two = await startHeadsetSession(mkdtempSync(join(work, 'two-')), 'default', 2);
  t.after(() => two.stop());
  const [first, second] = two.env.SIM_SERIALS.split(' ');
  const env = serverEnv(mkdtempSync(join(work, 'home-')), {
    ANDROID_ADB_SERVER_PORT: two.env.ANDROID_ADB_SERVER_PORT,
    VORN_ADB_PATH: two.env.VORN_ADB_PATH,
    KTLW_PERFETTO_TRACES_PATH: mkdtempSync(join(work, 'traces-')),
  });
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none', '-d', first], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-targets', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  const before = [0, 1].map((i) => shellCommands(two.env, i).length);
  const target = { target: second };

  const log = await client.callTool({ name: 'get_device_logcat', arguments: { lines: 5, ...target } });
  assert.equal(log.isError, false, log.content[0].text);
  const image = await client.callTool({ name: 'take_screenshot', arguments: { method: 'screencap', ...target } });
  assert.equal(image.content[0].mimeType, 'image/png');
  const timed = await client.callTool({ name: 'capture_perfetto_trace', arguments: { duration_ms: 100, ...target } });
  assert.equal(timed.isError, false, timed.content[0].text);
  const started = await client.callTool({ name: 'start_perfetto_capture', arguments: target });
  assert.equal(started.isError, false, started.content[0].text);
  const { pid, output_name: outputName } = JSON.parse(started.content[0].text);
  const stopped = await client.callTool({ name: 'stop_perfetto_capture', arguments: { pid, output_name: outputName, ...target } });
  assert.equal(stopped.isError, false, stopped.content[0].text);

  const sent = (i) => shellCommands(two.env, i).slice(before[i]);
  assert.deepEqual(sent(0), [], 'the first headset got nothing');
  for (const part of ['logcat -d -t 5', 'screencap -p', 'perfetto']) {
    assert.ok(sent(1).some((c) => c.includes(part)), `${part} reached the second headset`);
  }

  await rejectsWith(client.callTool({ name: 'get_device_logcat', arguments: { lines: 5, device: second } }),
    -32602, 'failed to deserialize parameters: unknown field `device`, expected one of `lines`, '
    + '`tag`, `level`, `package`, `pid`, `filters`, `format`, `buffer`, `regex`, `clear`, `target`');
  await rejectsWith(client.callTool({ name: 'take_screenshot', arguments: { method: 'screencap', device: second } }),
    -32602, 'failed to deserialize parameters: unknown field `device`, expected one of `width`, '
    + '`height`, `method`, `target`');
});

// A picture whose Base64 would not fit in a message the client takes is
// refused with what to do instead, and the session goes on.
test('a screenshot too large for a message is refused, and the session goes on', async (t) => {
  const dir = mkdtempSync(join(work, 'big-'));
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const end = Buffer.from([0, 0, 0, 0, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]);
  const picture = Buffer.concat([signature, randomBytes(8 * MiB), end]);
  const scenario = join(dir, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    extends: 'apps', commands: [{ match: 'screencap -p', stdout_base64: picture.toString('base64') }],
  }));
  const big = await startHeadsetSession(dir, scenario);
  t.after(() => big.stop());
  const env = serverEnv(mkdtempSync(join(work, 'home-')), {
    ANDROID_ADB_SERVER_PORT: big.env.ANDROID_ADB_SERVER_PORT,
    VORN_ADB_PATH: big.env.VORN_ADB_PATH,
    TMPDIR: mkdtempSync(join(work, 'tmp-')),
  });
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none'], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-answers', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  await rejectsWith(client.callTool({ name: 'take_screenshot', arguments: { method: 'screencap' } }),
    -32603, `The screenshot is 8.00 MiB (${picture.length} bytes), more than an assistant's message `
    + 'carries: a picture may take at most 8.00 MiB once encoded. Ask for a smaller one (the vexacam '
    + "method's width and height), or save it with `vorn capture screenshot`.");
  assert.deepEqual(await shell(client, 'echo', 'after'), textResult('after\n'));
});
