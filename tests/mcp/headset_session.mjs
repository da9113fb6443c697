// A private adb server with simulated headsets for the SDK tests, and the
// device shell lines a headset has run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PYTHON = process.env.VORN_TEST_PYTHON || 'python3';
const PEERS = fileURLToPath(new URL('../peers', import.meta.url));

// Starts the session in `work`, its `count` headsets of `scenario` (a name or
// a JSON file); its variables come from the env file the session writes once
// the headsets are attached (SIM_SERIALS and SIM_LOGS list them, separated by
// blanks). `stop` ends it by its pid.
export async function startHeadsetSession(work, scenario = 'default', count = 1) {
  const envFile = join(work, 'sim.env');
  const args = ['-m', 'headset_sim.session', '--scenario', scenario, '--env-file', envFile,
    '--count', String(count)];
  const sim = spawn(PYTHON, args, {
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
  const env = {};
  for (const line of readFileSync(envFile, 'utf8').split('\n')) {
    const m = /^(?:export )?(\w+)='?([^']*)'?$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  const stop = async () => {
    if (sim.exitCode !== null) return;
    const ended = new Promise((r) => sim.once('exit', r));
    sim.kill('SIGTERM');
    await ended;
  };
  return { env, stop };
}

// Every record of a headset's log (the `index`th of the session), in order.
export function simEvents(simEnv, index = 0) {
  return readFileSync(simEnv.SIM_LOGS.split(' ')[index], 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

export function shellCommands(simEnv, index = 0) {
  return simEvents(simEnv, index).filter((r) => r.event === 'shell').map((r) => r.command);
}
