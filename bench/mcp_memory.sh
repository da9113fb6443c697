#!/usr/bin/env bash
# Peak resident memory of the assistant server (VmHWM, read while it still
# runs) under these loads:
#   - 10,000 `tools/list` requests written at once by a client that reads
#     nothing for 10 s and then reads slowly (64 KiB every 5 ms);
#   - one `run_sql_query` of 1,000,000 rows, over the trace processor
#     stand-in (tests/peers/trace_processor): once with the rows in one
#     batch, once in batches of 10,000 rows (one reply message each);
#   - one tool call whose argument is 60 MiB of text, one carrying 60 MiB of
#     zeros, and one carrying 60 MiB of 62-character texts;
#   - 16 `vorn_run` calls kept busy by a child that sleeps, and behind them
#     64 MiB of queued calls (4 MiB each, four texts of 1 MiB; then 128 KiB
#     each, of 65,000 numbers);
#   - `vorn_run` of a child that prints 200 MiB;
#   - a query whose rows come in one batch of about 300 MB.
#   bench/mcp_memory.sh [VORN]   (default: the built vorn)
set -euo pipefail
# shellcheck source=bench/standin_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/standin_session.sh"
vorn=${1:-$build/vorn}

python3 - "$vorn" <<'PY'
import json, os, subprocess, sys, threading, time

vorn = sys.argv[1]

def line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()

INIT = line({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}})

def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            if row.startswith("VmHWM:"):
                return int(row.split()[1])

def start(env=None):
    return subprocess.Popen([vorn, "mcp", "server", "--log-output", "none"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=dict(os.environ, **(env or {})))

def finish(p):
    p.stdin.close()
    while p.stdout.read1(65536):
        pass
    p.wait()

def flood(requests=10000, silence=10.0):
    p = start()
    body = INIT + b"".join(line({"jsonrpc": "2.0", "id": i, "method": "tools/list"})
                           for i in range(1, requests + 1))
    writer = threading.Thread(target=lambda: (p.stdin.write(body), p.stdin.flush()))
    began = time.monotonic()
    writer.start()
    time.sleep(silence)
    seen = 0
    while seen < requests + 1:
        chunk = p.stdout.read1(65536)
        if not chunk:
            break
        seen += chunk.count(b"\n")
        time.sleep(0.005)
    elapsed = time.monotonic() - began
    peak = peak_kib(p.pid)
    writer.join()
    finish(p)
    print(f"{requests} pipelined tools/list, silent reader for {silence:.0f} s then slow: "
          f"{seen - 1} answers in {elapsed:.1f} s, peak RSS {peak / 1024:.1f} MiB")

def big_query(rows=1000000, rows_per_message=0):
    p = start({"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE": str(rows_per_message)})
    sql = (f"with recursive c(x) as (select 1 union all select x + 1 from c where x < {rows}) "
           "select x as id, x * 1000 as ts, 'slice number ' || x as name from c")
    p.stdin.write(INIT)
    p.stdin.flush()
    p.stdout.readline()
    base = peak_kib(p.pid)
    began = time.monotonic()
    p.stdin.write(line({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                        "params": {"name": "run_sql_query",
                                   "arguments": {"session_id": "bench", "query": sql}}}))
    p.stdin.flush()
    answer = p.stdout.readline()
    elapsed = time.monotonic() - began
    peak = peak_kib(p.pid)
    finish(p)
    text = json.loads(answer)["result"]["content"][0]["text"]
    batches = f"batches of {rows_per_message} rows" if rows_per_message else "one batch"
    print(f"run_sql_query of {rows} rows in {batches}: answer line {len(answer) / 2**20:.1f} MiB "
          f"(text {len(text) / 2**20:.1f} MiB) in {elapsed:.1f} s, peak RSS {peak / 1024:.1f} MiB "
          f"({base / 1024:.1f} MiB before the query)")
    if not text.startswith("["):
        print("  the answer: " + text[:200])

def call(i, name, arguments):
    return line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                 "params": {"name": name, "arguments": arguments}})

def one_call(label, name, arguments, env=None, timeout=300):
    p = start(env)
    p.stdin.write(INIT)
    p.stdin.flush()
    p.stdout.readline()
    base = peak_kib(p.pid)
    body = call(1, name, arguments)
    writer = threading.Thread(target=lambda: (p.stdin.write(body), p.stdin.flush()))
    writer.start()
    answer = p.stdout.readline()
    peak = peak_kib(p.pid)
    writer.join()
    finish(p)
    m = json.loads(answer)
    shown = (m["error"]["message"] if "error" in m
             else m["result"]["content"][0]["text"])
    print(f"{label} ({len(body) / 2**20:.1f} MiB line): peak RSS {peak / 1024:.1f} MiB "
          f"({base / 1024:.1f} MiB before), answer line {len(answer) / 2**20:.1f} MiB: "
          f"{shown[:70]!r}...{shown[-60:]!r}")

def queued(label, make_arguments, count):
    sleeper = os.path.join(os.environ["HOME"], "sleeper")
    with open(sleeper, "w") as f:
        f.write("#!/bin/sh\nsleep 6\necho '{}'\n")
    os.chmod(sleeper, 0o755)
    p = start({"VORN_BINARY": sleeper})
    p.stdin.write(INIT)
    p.stdin.flush()
    p.stdout.readline()
    base = peak_kib(p.pid)
    busy = b"".join(call(i, "vorn_run", {"subcommand": ["audio", "set"], "args": {"level": 3}})
                    for i in range(1, 17))
    body = busy + b"".join(call(16 + i, "vorn_cli_help", make_arguments()) for i in range(count))
    writer = threading.Thread(target=lambda: (p.stdin.write(body), p.stdin.flush()))
    writer.start()
    time.sleep(5)
    peak = peak_kib(p.pid)
    answers = 0
    while answers < 16 + count and p.stdout.readline():
        answers += 1
    writer.join()
    finish(p)
    print(f"{label}: {(len(body) - len(busy)) / 2**20:.1f} MiB of calls behind 16 busy ones, "
          f"peak RSS {peak / 1024:.1f} MiB ({base / 1024:.1f} MiB before), {answers} answers")

def big_child():
    printer = os.path.join(os.environ["HOME"], "printer")
    with open(printer, "w") as f:
        f.write("#!/bin/sh\nhead -c 209715200 /dev/zero | tr '\\0' a\n")
    os.chmod(printer, 0o755)
    one_call("vorn_run of a child printing 200 MiB", "vorn_run", {"subcommand": ["audio", "status"]},
             {"VORN_BINARY": printer})

print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
flood()
big_query()
big_query(rows_per_message=10000)
one_call("vorn_cli_help, a topic of 60 MiB", "vorn_cli_help", {"topic": "a" * (60 << 20)})
one_call("vorn_cli_help, 60 MiB of zeros beside the topic", "vorn_cli_help",
         {"topic": "perf", "x": [0] * (30 << 20)})
one_call("vorn_cli_help, 60 MiB of 62-character texts beside the topic", "vorn_cli_help",
         {"topic": "perf", "x": ["t" * 62] * ((60 << 20) // 65)})
queued("queued texts", lambda: {"topic": "perf", "x": ["q" * ((1 << 20) - 100)] * 4}, 16)
queued("queued numbers", lambda: {"topic": "perf", "x": [0] * 65000}, 240)
big_child()
one_call("run_sql_query of one batch of about 300 MB", "run_sql_query",
         {"session_id": "bench", "query": "with recursive c(x) as (select 1 union all select x + 1 "
          "from c where x < 3000000) select printf('%0100d', x) as name from c"},
         {"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE": "0"})
print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
PY
