// The headset tools through the official MCP SDK client when the headset's
// answer ends in each of the ways an exchange can end: whole, cut short,
// failed without a word, failed with one, with a forged end, or gone in the
// middle of the answer. Only a whole answer whose status is 0 is a success;
// every other one fails the call and says why. Once per backend
// (get_device_logcat runs the adb executable on both).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startHeadsetSession } from './headset_session.mjs';
import { serverEnv, textResult } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;

let work;
before(() => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-faults-'));
});
after(() => rmSync(work, { recursive: true, force: true }));

// The rule that answers `line` with `fault`; none for a whole answer.
const FAULTS = {
  whole: null,
  cut: { stdout: 'half a li', cut: 'stream' },
  'failed silently': { exit: 1 },
  'failed with words': { exit: 1, stderr: 'why it failed\n' },
  'forged end': { stdout: 'ok\n\n0123456789abcdef0123456789abcdef:0\n', cut: 'stream' },
  gone: { stdout: 'part\n', cut: 'connection' },
};
const WORDS = {
  cut: "the headset's answer was cut off before its end",
  'failed silently': 'command exited with status 1',
  // Words are told with the status they came with.
  'failed with words': 'why it failed (exit status 1)',
  'forged end': "the headset's answer was cut off before its end",
  gone: "the headset's answer was cut off before its end",
};

const LOG_LINE = '01-15 10:00:00.100  5120  5120 I Game    : ready';

// Each tool call, the device line its fault is put on, what a whole answer
// gives, and what a fault gives, with the fault's words.
const CALLS = [
  {
    // Its answer is the child's: a failed child is the call's internal
    // error, with what the shell showed as it came (standard output, then
    // standard error) before the child's own error, and the child's status.
    call: { name: 'vorn_run', arguments: { subcommand: ['shell'], args: { commands: ['tool', 'run'] } } },
    line: 'tool run',
    whole: textResult('ran\n'),
    failure: (fault, words) => {
      const status = '\n\nCommand failed with exit code: Some(1)';
      if (fault === 'failed with words') return { protocolError: -32603, message: `why it failed\n${status}` };
      const shown = {
        cut: FAULTS.cut.stdout, 'forged end': FAULTS['forged end'].stdout, gone: FAULTS.gone.stdout,
      }[fault];
      const error = `Error: ADB command failed: ${words}\n`;
      return { protocolError: -32603, message: (shown ? `${shown}\n\nStderr:\n${error}` : error) + status };
    },
  },
  {
    call: { name: 'get_device_logcat', arguments: { lines: 5 } },
    line: `export ANDROID_LOG_TAGS="''"; logcat -d -t 5`,
    whole: textResult(`${LOG_LINE}\n`),
    failure: (fault, words) => textResult(`ADB command failed: Logcat failed: ${words}`, true),
  },
  {
    // The lookup of the package's process: pidof's silent status 1 is its
    // "not running"; with words it is a failure like any other.
    call: { name: 'get_device_logcat', arguments: { package: 'com.brevak.vrshell', lines: 5 } },
    line: 'pidof com.brevak.vrshell',
    whole: textResult("The headset's log holds no lines that this request asks for: logcat printed none."),
    failure: (fault, words) => textResult(fault === 'failed silently'
      ? 'Package com.brevak.vrshell is not running on the headset, so there are no log lines of it to show'
      : `ADB command failed: Failed to find the process of com.brevak.vrshell: ${words}`, true),
  },
  {
    call: { name: 'vorn_app', arguments: { action: 'list', app_type: 'user', format: 'plain' } },
    line: 'pm list packages -3',
    whole: textResult('com.example.companion\ncom.example.crashy\ncom.example.game\ncom.example.vrgame\n'),
    failure: (fault, words) => textResult(`Error: ADB error: ${words}\n`, true),
  },
];

// One headset per fault, every call's line answered with it.
async function headsetWith(fault) {
  const dir = mkdtempSync(join(work, 'sim-'));
  const commands = [];
  if (FAULTS[fault]) {
    for (const { line } of CALLS) commands.push({ match: line, ...FAULTS[fault] });
  }
  commands.push({ match: 'tool run', stdout: 'ran\n' });
  const scenario = join(dir, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({ extends: 'apps', logcat: [LOG_LINE], commands }));
  return startHeadsetSession(dir, scenario);
}

async function connect(t, simEnv, backend) {
  const env = serverEnv(mkdtempSync(join(work, 'home-')), {
    ANDROID_ADB_SERVER_PORT: simEnv.ANDROID_ADB_SERVER_PORT,
    ...(backend === 'adb executable' ? { VORN_ADB_PATH: simEnv.VORN_ADB_PATH } : {}),
  });
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none'], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-exchange-faults', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

// What a call gave: its result, or the protocol error it was refused with.
async function outcome(client, call) {
  try {
    return await client.callTool(call);
  } catch (e) {
    return { protocolError: e.code, message: e.message.replace(`MCP error ${e.code}: `, '') };
  }
}

for (const fault of Object.keys(FAULTS)) {
  test(`the tools when the answer is: ${fault}`, async (t) => {
    const session = await headsetWith(fault);
    t.after(() => session.stop());
    for (const backend of ['adb executable', 'built-in client']) {
      const client = await connect(t, session.env, backend);
      for (const { call, whole, failure } of CALLS) {
        // A headset that went away comes back before the next call.
        execFileSync(session.env.VORN_ADB_PATH, ['-s', session.env.SIM_SERIALS, 'wait-for-device'], {
          env: { ...process.env, ANDROID_ADB_SERVER_PORT: session.env.ANDROID_ADB_SERVER_PORT },
          timeout: 10000,
        });
        const expected = fault === 'whole' ? whole : failure(fault, WORDS[fault]);
        assert.deepEqual(await outcome(client, call), expected, `${call.name}, ${backend}`);
      }
    }
  });
}
