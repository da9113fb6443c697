#!/usr/bin/env bash
# The start of a short command beside adb's, in interleaved pairs
# (bench/pairs.py: median wall and processor time and page faults of each,
# median ratio of the pairs), against one simulated headset through a private
# adb server:
#   version      `vorn --version` against `adb version`
#   pull         one file of 1 MiB, `vorn adb pull` through the adb
#                executable and `vorn files pull`, each against `adb pull`
#                and against a program that only starts adb and waits for it
#                (bench/start_adb.c): the floor of any program that runs adb
#   devices      `vorn device list` (built-in client) against `adb devices -l`
#   assistant    `vorn mcp server`, spawn to its initialize answer, against
#                `vorn --version`, spawn to exit
# and then the four ratios on one table. PIN names processors (taskset -c) to
# run the timed commands on, e.g. PIN=3; the server and the headset are not
# pinned.
#   bench/start_targets.sh [RUNS]   (200 pairs a comparison by default)
set -euo pipefail
runs="${1:-200}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
adb_bin=$(command -v adb)
pin=()
[[ -n "${PIN:-}" ]] && pin=(taskset -c "$PIN")

head -c $((1024 * 1024)) /dev/urandom >"$work/one"
cc -O2 -o "$work/start_adb" "$root/bench/start_adb.c"
adb -s "$serial" push "$work/one" /sdcard/bench/one >/dev/null

pairs() {  # NAME_A NAME_B PAIRS.PY-ARGUMENTS...: the run's output, its ratio line kept
  local out
  out=$("${pin[@]}" python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 \
    --name-a "$1" --name-b "$2" "${@:3}")
  echo "$out"
  echo "$out" | sed -n 's/^median ratio .*: wall \([0-9.]*\)x.*/\1/p' >"$work/ratio"
}

echo
pairs "vorn --version" "adb version" "$vorn --version" "adb version"
version=$(cat "$work/ratio")

pull_pair() {  # WAY NAME_B COMMAND_B: the one-file pull by vorn's WAY against COMMAND_B
  echo
  pairs "vorn $1 (executable)" "$2" --before "rm -rf $work/out" \
    --env-a "VORN_ADB_PATH=$adb_bin" "$vorn -d $serial $1 /sdcard/bench/one $work/out" "$3"
}
pull_ratio=()
floor_ratio=()
for way in "adb pull" "files pull"; do
  pull_pair "$way" "adb pull" "adb -s $serial pull /sdcard/bench/one $work/out"
  pull_ratio+=("$(cat "$work/ratio")")
  pull_pair "$way" "start adb, wait" \
    "$work/start_adb $adb_bin -s $serial pull /sdcard/bench/one $work/out"
  floor_ratio+=("$(cat "$work/ratio")")
  rm -rf "$work/out"
  VORN_ADB_PATH=$adb_bin $vorn -d "$serial" $way /sdcard/bench/one "$work/out" >/dev/null 2>&1
  cmp "$work/one" "$work/out"
  rm -rf "$work/out"
done

echo
pairs "vorn device list" "adb devices -l" "$vorn device list" "adb devices -l"
devices=$(cat "$work/ratio")

echo
"${pin[@]}" python3 "$root/bench/assistant_start.py" "$vorn" "$runs" "$work/ratio"
assistant=$(cat "$work/ratio")

echo
echo "| comparison (median ratio of the pairs, wall) | ratio | target |"
echo "|---|---|---|"
echo "| \`vorn --version\` / \`adb version\` | ${version}× | ≤ 0.8× |"
echo "| 1 MiB \`vorn adb pull\` through the executable / \`adb pull\` | ${pull_ratio[0]}× | ≤ 1.35× |"
echo "| 1 MiB \`vorn files pull\` / \`adb pull\` | ${pull_ratio[1]}× | ≤ 1.35× |"
echo "| 1 MiB \`vorn adb pull\` through the executable / a program that only starts adb | ${floor_ratio[0]}× | ≤ 1.15× |"
echo "| 1 MiB \`vorn files pull\` / a program that only starts adb | ${floor_ratio[1]}× | ≤ 1.15× |"
echo "| \`vorn device list\` / \`adb devices -l\` | ${devices}× | ≤ 0.9× |"
echo "| \`vorn mcp server\` to initialize / \`vorn --version\` | ${assistant}× | ≤ 1.2× |"
