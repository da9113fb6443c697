#!/usr/bin/env bash
# `vorn files ls` against `adb shell ls -la`, and `vorn files pull` of a small
# file against `adb pull`, built-in client, to the same simulated headset
# through the same private adb server, in interleaved pairs (bench/pairs.py:
# median wall and processor time of each, median ratio of the pairs): with
# telemetry on as this build ships it (no logging endpoint, so nothing is
# stored), on with the session's loopback endpoint (events stored, the
# uploader started), then off (VORN_DISABLE_TELEMETRY). Each pull writes a
# file that does not exist before it; the pulled files are compared at the
# end.
#   bench/files_commands.sh [RUNS] [SIZE]   (40 pairs, a file of 64 KiB by default)
set -euo pipefail
runs="${1:-40}"
size="${2:-65536}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"

head -c "$size" /dev/urandom >"$work/small.bin"
adb push "$work/small.bin" /sdcard/Download/small.bin >/dev/null

measure() {
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 3 \
    --name-a "vorn files ls /sdcard" --name-b "adb shell ls -la /sdcard" \
    "$vorn files ls /sdcard" "adb shell ls -la /sdcard"
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 3 \
    --before "rm -f $work/vorn.bin $work/adb.bin" \
    --name-a "vorn files pull ($size B)" --name-b "adb pull ($size B)" \
    "$vorn files pull /sdcard/Download/small.bin $work/vorn.bin" \
    "adb pull /sdcard/Download/small.bin $work/adb.bin"
  # The last run of each wrote its file before the other's run removed it.
  "$vorn" files pull /sdcard/Download/small.bin "$work/vorn.bin" >/dev/null
  adb pull /sdcard/Download/small.bin "$work/adb.bin" >/dev/null
  cmp "$work/small.bin" "$work/vorn.bin"
  cmp "$work/small.bin" "$work/adb.bin"
  rm -f "$work/vorn.bin" "$work/adb.bin"
}

echo "telemetry on, no endpoint (as this build ships):"
(
  unset VORN_DISABLE_TELEMETRY VORN_TELEMETRY_URL
  measure
)
echo "telemetry on, the loopback endpoint:"
(
  unset VORN_DISABLE_TELEMETRY
  measure
)
echo "telemetry off (VORN_DISABLE_TELEMETRY=1):"
(
  export VORN_DISABLE_TELEMETRY=1
  measure
)
