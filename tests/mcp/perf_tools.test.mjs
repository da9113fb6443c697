// The performance tools through the official MCP SDK client against the
// built `vorn mcp server`: captures with a simulated headset on a private adb
// server, and the trace tools over fixture traces in the trace processor
// stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import {
  shellCommands as sessionShellCommands, simEvents, startHeadsetSession,
} from './headset_session.mjs';

const VORN = process.env.VORN_BINARY;
const STANDIN = process.env.VORN_TRACE_PROCESSOR_STANDIN;
const FIXTURES = process.env.VORN_PERF_FIXTURES;
const DISABLED =
  'Performance tools are disabled. Start the server without --disable-perf-tools to enable them.';

let work;
let simEnv;

let session;

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vorn-mcp-perf-'));
  session = await startHeadsetSession(work);
  simEnv = session.env;
});

after(async () => {
  if (session) await session.stop();
  rmSync(work, { recursive: true, force: true });
});

// A server with a traces directory of its own, holding the named fixtures.
async function connect(t, { fixtures = {}, args = [] } = {}) {
  const home = mkdtempSync(join(work, 'home-'));
  const traces = join(home, 'traces');
  mkdirSync(traces);
  for (const [id, fixture] of Object.entries(fixtures)) {
    copyFileSync(join(FIXTURES, fixture), join(traces, `${id}.pftrace`));
  }
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'xdg'),
    VORN_CONFIG_DIR: join(home, 'config'),
    VORN_DISABLE_TELEMETRY: '1',
    ANDROID_ADB_SERVER_PORT: simEnv.ANDROID_ADB_SERVER_PORT,
    VORN_ADB_PATH: simEnv.VORN_ADB_PATH,
    KTLW_PERFETTO_TRACES_PATH: traces,
    VORN_TRACE_PROCESSOR_PATH: STANDIN,
  };
  const transport = new StdioClientTransport({
    command: VORN, args: ['mcp', 'server', '--log-output', 'none', ...args], env, stderr: 'ignore',
  });
  const client = new Client({ name: 'vorn-perf-tools', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, traces };
}

// The commands the headset ran, each call's own end token written as TOKEN.
function shellCommands() {
  return sessionShellCommands(simEnv).map(withToken);
}

// A command whose answer is read only when its end line, with the status, came.
const whole = (command) => `( eval '${command.replaceAll("'", "'\\''")}' ); s=$?; printf '\\nTOKEN:%s\\n' "$s"; exit "$s"`;
// A command line the headset ran, its end token written as TOKEN.
const withToken = (command) => command.replace(/printf '\\n[0-9a-f]{32}:/, "printf '\\nTOKEN:");

const text = (content) => ({ content: [{ type: 'text', text: content }], isError: false });
const failure = (content) => ({ content: [{ type: 'text', text: content }], isError: true });

async function call(client, name, args = {}) {
  return client.callTool({ name, arguments: args });
}

function json(result) {
  assert.equal(result.isError, false, result.content[0].text);
  return JSON.parse(result.content[0].text);
}

test('a timed capture drives the headset and leaves its trace', async (t) => {
  const { client, traces } = await connect(t);
  const before = shellCommands().length;
  const reply = json(await call(client, 'capture_perfetto_trace', {}));
  assert.deepEqual(Object.keys(reply), ['app', 'duration_ms', 'mode', 'mode_description',
    'session_id', 'size_bytes', 'success', 'trace_path']);
  assert.match(reply.session_id, /^[0-9A-F]+_capture$/);
  assert.equal(reply.trace_path, join(traces, `${reply.session_id}.pftrace`));
  assert.equal(reply.size_bytes, statSync(reply.trace_path).size);
  assert.equal(reply.duration_ms, 5000);
  assert.equal(reply.mode, 'standard');
  assert.equal(reply.app, 'com.brevak.vrshell');
  assert.equal(reply.success, true);
  const trace = '/data/misc/perfetto-traces/trace';
  assert.deepEqual(shellCommands().slice(before), [whole('which perfetto'),
    whole('dumpsys activity activities | grep mResumedActivity'), whole('xqrgpuprofiler -e'),
    whole(`rm -f ${trace}`), whole(`perfetto -c - --txt -o ${trace}`), whole(`ls -la ${trace}`),
    whole(`stat -c %s ${trace}`), whole(`rm -f ${trace}`)]);

  const xr = json(await call(client, 'capture_perfetto_trace',
    { mode: 'XR', duration_ms: 100, app: 'com.example.game', output_name: 'xr' }));
  assert.equal(xr.mode, 'vr');
  assert.match(xr.mode_description, /^VR runtime debugging: /);
  assert.equal(xr.session_id, 'xr');

  // An unknown mode, a capture of no length and a name outside the traces
  // directory are refused before anything runs on the headset.
  const quiet = shellCommands().length;
  assert.deepEqual(await call(client, 'capture_perfetto_trace', { mode: 'fast' }),
    failure("Unknown capture mode 'fast'. Valid modes: standard, gpu, cpu, lightweight, full, vr, custom"));
  assert.deepEqual(await call(client, 'capture_perfetto_trace', { duration_ms: 0, mode: 'gpu' }),
    failure('Capture failed: Invalid duration 0 ms: a timed capture needs a length; for a capture '
      + 'that runs until it is stopped, use start_perfetto_capture'));
  const escaped = await call(client, 'capture_perfetto_trace', { output_name: '../x' });
  assert.equal(escaped.isError, true);
  assert.match(escaped.content[0].text, /^Capture failed: Invalid output name '\.\.\/x'/);
  assert.equal(shellCommands().length, quiet);
});

// Polls `find` until it gives something, for at most 20 s.
async function eventually(find, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const found = find();
    if (found) return found;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a cancelled timed capture ends on the headset and the server goes on', async (t) => {
  const { client, traces } = await connect(t);
  const trace = '/data/misc/perfetto-traces/trace';
  const mark = simEvents(simEnv).length;
  const since = () => simEvents(simEnv).slice(mark);
  const abort = new AbortController();
  const pending = client.callTool({ name: 'capture_perfetto_trace',
    arguments: { duration_ms: 600000, output_name: 'cancelled' } }, undefined,
  { signal: abort.signal, timeout: 700000 });
  const capture = await eventually(() => since().find((r) => r.event === 'shell'
    && withToken(r.command) === whole(`perfetto -c - --txt -o ${trace}`)), 'the capture to start');
  // Perfetto records once it has read its whole configuration.
  await eventually(() => since().some((r) => r.event === 'close_stdin' && r.conn === capture.conn
    && r.stream === capture.stream), 'the configuration to reach the headset');
  abort.abort('no longer needed');
  await assert.rejects(pending, /no longer needed/);

  await eventually(() => since().some((r) => r.event === 'hangup' && r.conn === capture.conn
    && r.stream === capture.stream), 'the capture to end on the headset');
  // The partial trace file is removed from the headset after the capture ended.
  await eventually(() => {
    const records = since();
    const at = records.findIndex((r) => r.event === 'shell' && r.conn === capture.conn
      && r.stream === capture.stream);
    return records.slice(at + 1).some((r) => r.event === 'shell'
      && withToken(r.command) === whole(`rm -f ${trace}`));
  }, 'the device trace file to be removed');
  assert.ok(!existsSync(join(traces, 'cancelled.pftrace')));

  const next = json(await call(client, 'capture_perfetto_trace', { duration_ms: 100, output_name: 'next' }));
  assert.equal(next.session_id, 'next');
  assert.equal(next.size_bytes, statSync(join(traces, 'next.pftrace')).size);
});

test('a background capture is started, stopped and listed', async (t) => {
  const { client, traces } = await connect(t);
  const started = json(await call(client, 'start_perfetto_capture', {}));
  assert.deepEqual(Object.keys(started), ['app', 'mode', 'mode_description', 'output_name', 'pid',
    'success']);
  assert.equal(started.mode, 'standard');
  assert.ok(started.pid >= 21000);

  const refused = await call(client, 'stop_perfetto_capture', { pid: started.pid, output_name: '../x' });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^Capture failed: Invalid output name '\.\.\/x'/);
  assert.ok(!existsSync(join(traces, '..', 'x.pftrace')));

  const stopped = json(await call(client, 'stop_perfetto_capture', { pid: started.pid, output_name: 'X' }));
  assert.deepEqual(stopped, {
    app: 'com.brevak.vrshell', session_id: 'X', size_bytes: statSync(join(traces, 'X.pftrace')).size,
    success: true, trace_path: join(traces, 'X.pftrace'),
  });
  assert.deepEqual(await call(client, 'get_traces', {}), text('[\n  "X"\n]'));
  assert.deepEqual(await call(client, 'hex_to_datetime', { hex_str: '6745A3F0_capture' }),
    text('2024-11-26T10:33:20+00:00'));
  assert.deepEqual(await call(client, 'hex_to_datetime', { hex_str: '0x10' }),
    text('Invalid hex timestamp'));
});

test('the trace tools answer from fixture traces', async (t) => {
  const { client, traces } = await connect(t, { fixtures: { A: 'app_small.pftrace', B: 'quoted_app.pftrace' } });
  // A path wins over a session id, which is then not even looked at.
  const path = join(traces, 'A.pftrace');
  assert.deepEqual(await call(client, 'load_trace_for_analysis', { trace_path: path, session_id: '../nope' }),
    text(`Trace loaded successfully from ${path}.\nSample data: 7 rows from slice table.\n`
      + "Please call get_perfetto_context if you haven't already."));
  assert.deepEqual(await call(client, 'run_sql_query', { trace_path: path, session_id: '../nope',
    query: 'select count(*) as n from thread' }), text('[{"n":4}]'));
  assert.deepEqual(await call(client, 'get_traces', { limit: 1 }), text('[\n  "B"\n]'));
  assert.deepEqual(await call(client, 'load_trace_for_analysis', { session_id: 'A' }),
    text('Trace loaded successfully for session A.\nSample data: 7 rows from slice table.\n'
      + "Please call get_perfetto_context if you haven't already."));
  const newest = json(await call(client, 'analyze_trace', {}));
  assert.equal(newest.session_id, 'B');
  const frames = json(await call(client, 'analyze_trace', { session_id: 'A', focus: 'frames' }));
  assert.equal(frames.frame_timing.target_fps, 60);
  assert.equal(frames.gpu_metrics, null);
  assert.deepEqual(frames.top_threads, []);
  assert.deepEqual(await call(client, 'run_sql_query',
    { session_id: 'A', query: 'select 1 as b, "x" as a' }), text('[{"a":"x","b":1}]'));
  const state = await call(client, 'trace_thread_state', { session_id: 'A', utid: 2 });
  assert.match(state.content[0].text, /^Thread State Analysis for utid 2\n\nTime range: 0 to 1000000000000000000 ns\nTotal states found: 3\n/);
  assert.match(state.content[0].text, /- Running: 0\.00 ms \(10\.0%\)\n- Runnable: 0\.00 ms \(0\.0%\)\n/);
  const report = json(await call(client, 'compare_traces', { baseline_id: 'A', comparison_id: 'B' }));
  assert.deepEqual(Object.keys(report), ['baseline', 'comparison', 'instructions']);
  assert.equal(report.baseline.session_id, 'A');
  const gpuText = (await call(client, 'get_perfetto_context', { session_id: 'A' })).content[0].text;
  assert.match(gpuText, /^# Vexa Vyrel VR Performance Perfetto Capture Expert\n/);
  assert.match(gpuText, /### GPU Report/);
  assert.deepEqual(await call(client, 'get_perfetto_context', { session_id: 'nope' }), text(gpuText));
  const counters = json(await call(client, 'get_counter_for_gpu_frames',
    { session_id: 'A', start_ts: [0], end_ts: [10] }));
  assert.equal(counters.length, 11);
  assert.equal(counters[0].name, '% Time Shading Fragments');
  assert.deepEqual(await call(client, 'get_counter_for_gpu_frames',
    { session_id: 'A', start_ts: [1, 2], end_ts: [3] }),
  failure('Query failed: start_ts and end_ts arrays must have the same length'));
  const missing = await call(client, 'load_trace_for_analysis', { session_id: 'nope' });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /^Trace file not found: No trace found for session: nope /);
});

test('a query answer stops at 4 MiB of rows as JSON writes them and says how many it shows', async (t) => {
  const { client } = await connect(t, { fixtures: { A: 'empty.pftrace' } });
  const rows = 300000;
  const result = await call(client, 'run_sql_query', { session_id: 'A', query:
    `with recursive c(x) as (select 1 union all select x + 1 from c where x < ${rows}) `
    + "select x, 'row number ' || x as name from c" });
  assert.equal(result.isError, false);
  const answer = result.content[0].text;
  const cut = answer.lastIndexOf('\n');
  const shown = JSON.parse(answer.slice(0, cut));
  // Each quote of the rows is two bytes of the message.
  assert.ok(Buffer.byteLength(JSON.stringify(answer.slice(0, cut))) - 2 <= 4 * 1024 * 1024 - 1024);
  assert.ok(shown.length > 80000, `${shown.length} rows shown`);
  assert.deepEqual(shown.at(-1), { name: `row number ${shown.length}`, x: shown.length });
  assert.equal(answer.slice(cut + 1), `(Showing the first ${shown.length} of ${rows} rows: a `
    + "query's answer is limited to 4.00 MiB once written as JSON, escapes included. Use LIMIT "
    + 'and OFFSET, or a narrower query, for the rest.)');
});

test('with no traces the listing says what to do next', async (t) => {
  const { client } = await connect(t);
  assert.deepEqual(await call(client, 'get_traces', {}), text(
    '{"count":0,"message":"No trace files found.","next_steps":["Capture a new trace: use '
    + 'capture_perfetto_trace (requires a connected Vyrel device)","Load an existing .pftrace '
    + 'file: use load_trace_for_analysis with a session_id","Check device connection: use '
    + 'vorn_device with action \'list\'"],"traces":[]}'));
  assert.deepEqual(await call(client, 'analyze_trace', {}), failure('Invalid session ID: No traces '
    + 'available. Capture a trace first with capture_perfetto_trace, or provide a session_id '
    + 'explicitly.'));
});

test('with performance tools disabled every one of them refuses', async (t) => {
  const { client } = await connect(t, { fixtures: { A: 'app_small.pftrace' }, args: ['--disable-perf-tools'] });
  const calls = {
    hex_to_datetime: { hex_str: '0' }, load_trace_for_analysis: {}, run_sql_query: { query: 'select 1' },
    trace_thread_state: { utid: 1 }, get_counter_for_gpu_frames: { start_ts: [], end_ts: [] },
    get_perfetto_context: {}, get_traces: {}, analyze_trace: {},
    compare_traces: { baseline_id: 'A', comparison_id: 'A' }, capture_perfetto_trace: {},
    start_perfetto_capture: {}, stop_perfetto_capture: { pid: 1, output_name: 'A' },
  };
  const { tools } = await client.listTools();
  for (const name of Object.keys(calls)) assert.ok(tools.some((tool) => tool.name === name), name);
  const before = shellCommands().length;
  for (const [name, args] of Object.entries(calls)) {
    assert.deepEqual(await call(client, name, args), failure(DISABLED), name);
  }
  assert.equal(shellCommands().length, before);
});
