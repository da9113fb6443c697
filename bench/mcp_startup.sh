#!/usr/bin/env bash
# The assistant server's start beside the command line's: spawn to the
# initialize answer of `vorn mcp server` against spawn to exit of
# `vorn --version`, run as interleaved pairs (a change of load falls on both),
# then the median of each and the ratio of the medians. With valgrind, the
# instructions of each whole process too.
#   bench/mcp_startup.sh [PAIRS] [VORN]   (default 200 pairs, the built vorn)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ge 2 ]]; then
  vorn=$2
else
  "$root/scripts/build" --target vorn >/dev/null 2>&1
  vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work" VORN_CONFIG_DIR="$work/config" XDG_CONFIG_HOME="$work/xdg"
export VORN_DISABLE_TELEMETRY=1
unset VORN_LOG_PATH VORN_LOG_LEVEL
init='{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'

python3 - "$vorn" "${1:-200}" "$init" <<'PY'
import os, statistics, subprocess, sys, time

vorn, pairs, init = sys.argv[1], int(sys.argv[2]), (sys.argv[3] + "\n").encode()

def version():
    start = time.perf_counter()
    subprocess.run([vorn, "--version"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

def server():
    start = time.perf_counter()
    p = subprocess.Popen([vorn, "mcp", "server", "--log-output", "none"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(init)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.stdout.read()
    p.wait()
    assert line.startswith(b'{"jsonrpc":"2.0","id":0,"result":'), line
    return elapsed

print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
for _ in range(10):
    version(), server()
v, s = [], []
for _ in range(pairs):
    v.append(version())
    s.append(server())
mv, ms = statistics.median(v), statistics.median(s)
print(f"vorn --version:                 median {mv * 1000:.2f} ms over {pairs} runs")
print(f"mcp server, spawn → initialize: median {ms * 1000:.2f} ms over {pairs} runs")
print(f"ratio of the medians: {ms / mv:.2f}")
print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
PY

if command -v valgrind >/dev/null; then
  count() {  # instructions of one whole run, from callgrind's summary
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  printf '%s\n' "$init" >"$work/init"
  v=$(count "$vorn" --version)
  s=$(count "$vorn" mcp server --log-output none <"$work/init")
  echo "instructions: vorn --version $v, mcp server (initialize, then end of input) $s"
fi
