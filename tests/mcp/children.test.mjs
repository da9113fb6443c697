// The children the assistant server starts (trace processors, adb runs, runs
// of the program itself) never outlive the call that needs them or the
// session, however it ends: checked from the process tree, and from a mark in
// the environment that everything started below the server carries, so that
// a process that outlived it is found wherever it went. A cancelled call
// stops waiting at once. A dead trace processor is replaced, and what is no
// trace file is refused at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { serverEnv } from './helpers.mjs';

const VORN = process.env.VORN_BINARY;
const STANDIN = process.env.VORN_TRACE_PROCESSOR_STANDIN;
const FIXTURES = process.env.VORN_PERF_FIXTURES;

// Runs forever in the trace processor: a query that only a kill ends.
const ENDLESS_SQL = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c';

let work;

before(() => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-children-'));
});

after(() => {
  rmSync(work, { recursive: true, force: true });
});

// Every process of the machine: pid → { ppid, state }.
function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    table.set(Number(name), { state: fields[0], ppid: Number(fields[1]) });
  }
  return table;
}

// The processes below `pid` that still run.
function descendants(pid) {
  const table = processTable();
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const parent = queue.shift();
    for (const [child, info] of table) {
      if (info.ppid === parent && info.state !== 'Z') {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

async function eventually(find, what, limit = 20000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const found = find();
    if (found) return found;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Programs that stand in for vorn and adb: each starts a `sleep` of its own
// and waits for it, as a run that never ends does.
function standIns() {
  const dir = mkdtempSync(join(work, 'bin-'));
  const vorn = join(dir, 'vorn');
  writeFileSync(vorn, '#!/bin/sh\nsleep 300 &\nwait\n');
  chmodSync(vorn, 0o755);
  const adb = join(dir, 'adb');
  writeFileSync(adb, '#!/bin/sh\n'
    + 'if [ "$1" = "devices" ]; then printf \'List of devices attached\\nHS1\\tdevice\\n\\n\'; exit 0; fi\n'
    + 'sleep 300 &\nwait\n');
  chmodSync(adb, 0o755);
  return { vorn, adb };
}

// The processes still running whose environment holds `mark` ("NAME=VALUE").
function marked(mark) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${name}/environ`, 'utf8');
    } catch {
      continue;
    }
    if (environ.split('\0').includes(mark) && running(Number(name))) found.push(Number(name));
  }
  return found;
}

let marks = 0;

// Waits a while for everything under `mark` to end; kills and names what is left.
async function leftUnder(mark) {
  const deadline = Date.now() + 10000;
  while (marked(mark).length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const left = marked(mark);
  const named = left.map((p) => commandLine(p).join(' '));
  for (const p of left) process.kill(p, 'SIGKILL');
  return named;
}

function environment(extra = {}) {
  const home = mkdtempSync(join(work, 'home-'));
  const mark = `VORN_CHILDREN_MARK=${process.pid}-${++marks}`;
  const traces = join(home, 'traces');
  mkdirSync(traces);
  copyFileSync(join(FIXTURES, 'app_small.pftrace'), join(traces, 'run1.pftrace'));
  const { vorn, adb } = standIns();
  return {
    home,
    traces,
    mark,
    env: serverEnv(home, {
      KTLW_PERFETTO_TRACES_PATH: traces,
      VORN_TRACE_PROCESSOR_PATH: STANDIN,
      VORN_BINARY: vorn,
      VORN_ADB_PATH: adb,
      VORN_CHILDREN_MARK: mark.slice(mark.indexOf('=') + 1),
      ...extra,
    }),
  };
}

// A server driven by raw lines: answers by id.
function rawServer(env) {
  // In the test's folder: a server that SIGQUIT ends may leave a core file.
  const server = spawn(VORN, ['mcp', 'server', '--log-output', 'none'], {
    env, stdio: ['pipe', 'pipe', 'ignore'], cwd: work,
  });
  const answers = new Map();
  let pending = '';
  server.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const message = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      if (message.id !== undefined) answers.set(message.id, message);
    }
  });
  const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  const send = (message) => server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const answer = (id) => eventually(() => answers.get(id), `the answer of ${id}`);
  return { server, send, answer, exited };
}

const call = (id, name, args) => ({ id, method: 'tools/call', params: { name, arguments: args } });

const queuedRuns = (first) => Array.from({ length: 40 }, (_, i) => call(first + i, 'vorn_run', { subcommand: ['audio', 'status'] }));

for (const ending of ['end of input', 'SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2']) {
  test(`after ${ending} with calls in flight and queued, nothing the server started is left`, async () => {
    const { env, mark } = environment();
    const { server, send, answer, exited } = rawServer(env);
    send({
      id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } },
    });
    await answer(0);
    send({ method: 'notifications/initialized' });
    send(call(1, 'load_trace_for_analysis', { session_id: 'run1' }));
    assert.equal((await answer(1)).result.isError, false);
    send(call(2, 'run_sql_query', { session_id: 'run1', query: ENDLESS_SQL }));
    send(call(3, 'vorn_run', { subcommand: ['audio', 'status'] }));
    send(call(4, 'get_device_logcat', {}));

    // A trace processor, the program's run and adb's, each with its sleep.
    const started = await eventually(() => {
      const below = descendants(server.pid);
      const sleeps = below.filter((pid) => commandLine(pid)[0] === 'sleep');
      const processor = below.filter((pid) => commandLine(pid)[0] === STANDIN);
      return sleeps.length === 2 && processor.length === 1 ? below : null;
    }, 'the children of the calls');
    assert.ok(started.length >= 5, `children: ${started}`);
    // More runs than the server has workers: some wait in its queue.
    for (const message of queuedRuns(10)) send(message);
    await eventually(() => descendants(server.pid).length >= 12, 'more runs');

    if (ending === 'end of input') {
      server.stdin.end();
    } else {
      server.kill(ending);
    }
    const how = await exited;
    if (ending === 'end of input') {
      assert.deepEqual(how, { code: 0, signal: null });
    } else {
      assert.equal(how.signal, ending);
    }
    const deadline = Date.now() + 10000;
    while (started.some(running) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const left = started.filter(running).map((p) => commandLine(p).join(' '));
    for (const p of started.filter(running)) process.kill(p, 'SIGKILL');
    assert.deepEqual(left, []);
    assert.deepEqual(await leftUnder(mark), []);
  });
}

async function connect(t, extra = {}) {
  const setup = environment(extra);
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none'], env: setup.env, stderr: 'ignore',
    cwd: work,
  });
  const client = new Client({ name: 'vorn-children', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, pid: transport.pid, ...setup };
}

test('a cancelled call ends its child and what the child started', async (t) => {
  const { client, pid } = await connect(t);
  for (const [name, args] of [['vorn_run', { subcommand: ['audio', 'status'] }],
    ['vorn_device', { action: 'list' }], ['get_device_logcat', {}]]) {
    const controller = new AbortController();
    const result = client.callTool({ name, arguments: args }, undefined, { signal: controller.signal });
    const children = await eventually(() => {
      const below = descendants(pid);
      return below.some((p) => commandLine(p)[0] === 'sleep') ? below : null;
    }, `the child of ${name}`);
    controller.abort('no longer needed');
    await assert.rejects(result);
    await eventually(() => children.every((p) => !running(p)), `the children of ${name} to end`, 10000);
    await client.ping();
  }
});

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2']) {
  test(`the SDK's server ended by ${signal} with calls running and queued leaves nothing`, async (t) => {
    const { client, pid, mark } = await connect(t);
    const load = await client.callTool({ name: 'load_trace_for_analysis', arguments: { session_id: 'run1' } });
    assert.equal(load.isError, false, load.content[0].text);
    const calls = Array.from({ length: 40 }, () => client
      .callTool({ name: 'vorn_run', arguments: { subcommand: ['audio', 'status'] } }, undefined,
        { timeout: 60000 })
      .catch(() => {}));
    await eventually(() => descendants(pid).length >= 12, 'the runs');
    process.kill(pid, signal);
    await eventually(() => !running(pid), 'the server to end');
    await Promise.all(calls);
    assert.deepEqual(await leftUnder(mark), []);
  });
}

test('cancelled queries stop waiting at once and free their workers', async (t) => {
  const { client } = await connect(t);
  const load = await client.callTool({ name: 'load_trace_for_analysis', arguments: { session_id: 'run1' } });
  assert.equal(load.isError, false, load.content[0].text);
  // More endless queries than the server has workers, each cancelled.
  for (let i = 0; i < 20; i++) {
    const controller = new AbortController();
    const query = client.callTool({ name: 'run_sql_query', arguments: { session_id: 'run1', query: ENDLESS_SQL } },
      undefined, { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 50));
    controller.abort('no longer needed');
    await assert.rejects(query);
  }
  // A worker is free for the next call at once.
  assert.deepEqual(
    await client.callTool({ name: 'hex_to_datetime', arguments: { hex_str: '6745A3F0' } }, undefined,
      { timeout: 10000 }),
    { content: [{ type: 'text', text: '2024-11-26T10:33:20+00:00' }], isError: false },
  );
});

test('a dead trace processor is replaced and the trace loaded again', async (t) => {
  const { client, pid } = await connect(t);
  const load = await client.callTool({ name: 'load_trace_for_analysis', arguments: { session_id: 'run1' } });
  assert.equal(load.isError, false, load.content[0].text);
  const count = { session_id: 'run1', query: 'SELECT COUNT(*) AS n FROM slice' };
  const first = await client.callTool({ name: 'run_sql_query', arguments: count });
  assert.equal(first.isError, false, first.content[0].text);
  for (let round = 0; round < 2; round++) {
    const processor = descendants(pid).find((p) => commandLine(p)[0] === STANDIN);
    assert.ok(processor);
    process.kill(processor, 'SIGKILL');
    await eventually(() => !running(processor), 'the processor to end');
    assert.deepEqual(await client.callTool({ name: 'run_sql_query', arguments: count }), first);
    assert.equal(descendants(pid).filter((p) => commandLine(p)[0] === STANDIN).length, 1);
  }
});

test('only regular files load as traces', async (t) => {
  const { client, home } = await connect(t);
  const fifo = join(home, 'trace.fifo');
  execFileSync('mkfifo', [fifo]);
  for (const path of [fifo, '/dev/zero']) {
    const started = Date.now();
    assert.deepEqual(
      await client.callTool({ name: 'load_trace_for_analysis', arguments: { trace_path: path } }),
      { content: [{ type: 'text', text: `IO error: failed to open file \`${path}\`: not a regular file` }],
        isError: true },
    );
    assert.ok(Date.now() - started < 10000);
  }
  assert.ok(existsSync(fifo));
});
