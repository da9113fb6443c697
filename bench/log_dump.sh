#!/usr/bin/env bash
# A log dump of LINES lines (200 000 by default, about 19.6 MB) from a
# simulated headset whose log holds them: `vorn log -n LINES` through the
# built-in client against `adb shell logcat -d -t LINES`, in interleaved
# pairs (bench/pairs.py: median processor time, which is what the two
# clients spend, and peak resident memory, which must not grow with the log).
# The simulator formats the log in Python for each run, so wall times are
# mostly its own. Both outputs are compared once.
#   bench/log_dump.sh [RUNS] [LINES]   (10 pairs by default)
set -euo pipefail
runs="${1:-10}"
lines="${2:-200000}"
scenario_dir=$(mktemp -d)
trap 'rm -rf "$scenario_dir"' EXIT
python3 "$(dirname "${BASH_SOURCE[0]}")/long_log_scenario.py" "$lines" >"$scenario_dir/log.json"
export SIM_SCENARIO="$scenario_dir/log.json"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
trap 'end_endpoint; rm -rf "$scenario_dir"' EXIT

"$vorn" log -n "$lines" >"$work/vorn.txt"
adb shell logcat -d -t "$lines" >"$work/adb.txt"
cmp "$work/vorn.txt" "$work/adb.txt"
echo "$lines lines, $(stat -c %s "$work/adb.txt") bytes"
python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 \
  --name-a "vorn log -n $lines" --name-b "adb shell logcat -d -t $lines" \
  "$vorn log -n $lines" "adb shell logcat -d -t $lines"
