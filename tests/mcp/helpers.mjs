// Helpers the SDK tests share: the check of a refused call, and a stand-in
// for vorn as the child of the tools that run the program itself.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

export async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof McpError, String(e));
    assert.equal(e.code, code);
    assert.equal(e.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

// A program under `dir` that writes its arguments, one a line, and prints {}.
export function standIn(dir) {
  const home = mkdtempSync(join(dir, 'stand-in-'));
  const program = join(home, 'vorn');
  const log = join(home, 'argv');
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$@" > '${log}'\nprintf '{}'\n`);
  chmodSync(program, 0o755);
  return { program, argv: () => readFileSync(log, 'utf8').split('\n').slice(0, -1) };
}

// The environment of a server under test: a private home, no telemetry, and
// the suite's private adb server port (CTest gives every entry one), so that a
// server the machine runs on adb's own port is never asked.
export function serverEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    ANDROID_ADB_SERVER_PORT: suitePort(),
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'xdg'),
    VORN_CONFIG_DIR: join(home, 'config'),
    VORN_DISABLE_TELEMETRY: '1',
    ...extra,
  };
}

function suitePort() {
  const port = process.env.ANDROID_ADB_SERVER_PORT;
  if (!port) throw new Error('ANDROID_ADB_SERVER_PORT is not set: run the SDK tests through CTest, or give them a private adb server port');
  return port;
}

export const textResult = (text, isError = false) => ({ content: [{ type: 'text', text }], isError });
