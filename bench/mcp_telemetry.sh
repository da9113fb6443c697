#!/usr/bin/env bash
# What the assistant server's telemetry costs per tool call: two server
# builds (A, then B, the yardstick) each answer 2,000 `tools/call`s of
# `hex_to_datetime` with telemetry on (the default) and a fresh store each
# run, in two patterns: one call at a time, as an assistant makes them, and
# all 2,000 written at once. The runs alternate, A B A B ..., and each pair
# gives a ratio of the servers' processor time (user + system of the whole
# process, all its threads, as the kernel accounts the reaped child), so that
# a change of load on a shared machine falls on both. Every run's store is
# read afterwards for the calls' events: all 2,000 should be there.
#   bench/mcp_telemetry.sh [ROUNDS] [VORN_A] [VORN_B]
#   (default 8 rounds; A the built vorn; B given, or A with --no-telemetry)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ge 2 ]]; then
  vorn_a=$2
else
  "$root/scripts/build" --target vorn >/dev/null 2>&1
  vorn_a="${VORN_BUILD_DIR:-$root/build}/vorn"
fi
vorn_b=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work" VORN_CONFIG_DIR="$work/config" XDG_CONFIG_HOME="$work/xdg"
# Telemetry on, stored only: no endpoint, no consent service, no uploader.
unset VORN_DISABLE_TELEMETRY VORN_LOG_PATH VORN_LOG_LEVEL SPDLOG_LEVEL
export VORN_TELEMETRY_URL="" VORN_CONSENT_URL="" DEVTELEMETRY_NO_UPLOAD=1
export DEVTELEMETRY_DATA_DIR="$work/telemetry-data"

python3 - "${1:-8}" "$vorn_a" "$vorn_b" <<'PY'
import json, os, shutil, sqlite3, statistics, subprocess, sys, threading

rounds, vorn_a, vorn_b = int(sys.argv[1]), sys.argv[2], sys.argv[3]
CALLS = 2000
data = os.environ["DEVTELEMETRY_DATA_DIR"]
if vorn_b:
    builds = [("A " + vorn_a, [vorn_a]), ("B " + vorn_b, [vorn_b])]
else:
    builds = [("telemetry on", [vorn_a]), ("--no-telemetry", [vorn_a, "--no-telemetry"])]

def line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()

INIT = line({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}})
READY = line({"jsonrpc": "2.0", "method": "notifications/initialized"})

def call(i):
    return line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                 "params": {"name": "hex_to_datetime",
                            "arguments": {"hex_str": f"0x{0x67000000 + i:x}"}}})

def one_at_a_time(p):
    for i in range(1, CALLS + 1):
        p.stdin.write(call(i))
        p.stdin.flush()
        answer = p.stdout.readline()
        assert answer.startswith(b'{"jsonrpc":"2.0","id":%d,"result":' % i), answer

def all_at_once(p):
    body = b"".join(call(i) for i in range(1, CALLS + 1))
    writer = threading.Thread(target=lambda: (p.stdin.write(body), p.stdin.flush()))
    writer.start()
    for _ in range(CALLS):
        answer = p.stdout.readline()
        assert b'"result":' in answer, answer
    writer.join()

def serve(argv, pattern):
    shutil.rmtree(data, ignore_errors=True)
    p = subprocess.Popen([argv[0], "mcp", "server", "--log-output", "none"] + argv[1:],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(INIT)
    p.stdin.flush()
    assert p.stdout.readline().startswith(b'{"jsonrpc":"2.0","id":0,"result":')
    p.stdin.write(READY)
    pattern(p)
    p.stdin.close()
    assert p.stdout.read() == b""
    _, status, usage = os.wait4(p.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    p.returncode = 0
    stored = 0
    db = os.path.join(data, "telemetry", "events.db")
    if os.path.exists(db):
        with sqlite3.connect(db) as c:
            stored = c.execute("SELECT COUNT(*) FROM events WHERE "
                               "json_extract(extra_json, '$.event_name') = 'tool_call'").fetchone()[0]
    return {"cpu": usage.ru_utime + usage.ru_stime, "user": usage.ru_utime,
            "sys": usage.ru_stime, "voluntary": usage.ru_nvcsw, "involuntary": usage.ru_nivcsw,
            "stored": stored}

print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, "
      f"{os.cpu_count()} cores")
patterns = [("one at a time", one_at_a_time), ("all at once", all_at_once)]
for _, argv in builds:
    for _, pattern in patterns:
        serve(argv, pattern)  # warm-up
samples = {name: [[], []] for name, _ in patterns}
for r in range(1, rounds + 1):
    for name, pattern in patterns:
        for i, (_, argv) in enumerate(builds):
            samples[name][i].append(serve(argv, pattern))
        a, b = samples[name][0][-1], samples[name][1][-1]
        print(f"round {r}, {name}: cpu {a['cpu'] * 1000:.0f} / {b['cpu'] * 1000:.0f} ms = "
              f"{a['cpu'] / b['cpu']:.3f}x; tool_call events stored {a['stored']} / {b['stored']}",
              flush=True)
for name, _ in patterns:
    print(f"{name}, {CALLS} tools/call a run, {rounds} rounds; medians:")
    for (build, _), runs in zip(builds, samples[name]):
        med = {k: statistics.median(s[k] for s in runs)
               for k in ("cpu", "user", "sys", "voluntary", "involuntary")}
        print(f"  {build}: cpu {med['cpu'] * 1000:.0f} ms ({med['cpu'] / CALLS * 1e6:.0f} us a "
              f"call; user {med['user'] * 1000:.0f} ms, sys {med['sys'] * 1000:.0f} ms); "
              f"context switches a call: {med['voluntary'] / CALLS:.2f} voluntary, "
              f"{med['involuntary'] / CALLS:.2f} involuntary; events stored "
              f"{min(s['stored'] for s in runs)} to {max(s['stored'] for s in runs)}")
    ratios = [a["cpu"] / b["cpu"] for a, b in zip(*samples[name])]
    print(f"  cpu A/B: median {statistics.median(ratios):.3f}x, "
          f"range {min(ratios):.3f}x to {max(ratios):.3f}x, "
          f"{sum(x <= 1.1 for x in ratios)} of {rounds} rounds at most 1.1x")
print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
PY
