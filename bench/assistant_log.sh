#!/usr/bin/env bash
# One `get_device_logcat` call of a log longer than an answer takes (60 000
# lines, about 6.7 MB, by default) through `vorn mcp server`, started, asked
# and ended (at the end of its input) as an assistant host would, with
# telemetry on: this build, which answers with the log's newest lines,
# against BASE (another build of vorn, which answered with its oldest), in
# interleaved pairs (bench/pairs.py). The two answers' sizes are printed once.
#   bench/assistant_log.sh BASE [RUNS] [LINES]   (10 pairs by default)
set -euo pipefail
base="$1"
runs="${2:-10}"
lines="${3:-60000}"
scenario_dir=$(mktemp -d)
trap 'rm -rf "$scenario_dir"' EXIT
python3 "$(dirname "${BASH_SOURCE[0]}")/long_log_scenario.py" "$lines" >"$scenario_dir/log.json"
export SIM_SCENARIO="$scenario_dir/log.json"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
# shellcheck source=bench/sim_session.sh
source "$root/bench/sim_session.sh"
trap 'cleanup; rm -rf "$scenario_dir"' EXIT
mkdir -p "$work/home"
export HOME="$work/home" VORN_CONFIG_DIR="$work/config"
unset VORN_ADB_PATH VORN_DISABLE_TELEMETRY
cat >"$work/calls.jsonl" <<JSON
{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_device_logcat","arguments":{"lines":$lines}}}
JSON
echo "adb $(adb version | sed -n 2p), headset simulator over loopback, $(nproc) cores"
for build in "$vorn" "$base"; do
  "$build" mcp server --log-output none <"$work/calls.jsonl" >"$work/answer.jsonl"
  echo "$build: answer $(stat -c %s "$work/answer.jsonl") bytes"
done
python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 \
  --name-a "get_device_logcat, this build" --name-b "get_device_logcat, $base" \
  "sh -c 'exec \"\$0\" mcp server --log-output none <\"\$1\"' $vorn $work/calls.jsonl" \
  "sh -c 'exec \"\$0\" mcp server --log-output none <\"\$1\"' $base $work/calls.jsonl"
