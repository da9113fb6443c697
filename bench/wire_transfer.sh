#!/usr/bin/env bash
# Pull and push of a 64 MiB file through the built-in ADB client
# (bench/wire_transfer.cpp) against `adb pull`/`adb push`, to the same
# simulated headset through the same private adb server, timed together with
# hyperfine (1 warm-up, RUNS runs, 10 by default); every pulled file is
# compared with the original.
#   bench/wire_transfer.sh [RUNS]
set -euo pipefail
runs="${1:-10}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/build" --target vorn_wire_bench
driver="$build/vorn_wire_bench"
# shellcheck source=bench/sim_session.sh
source "$root/bench/sim_session.sh"
# `adb start-server`, run by the built-in client first, must not touch the user's files.
mkdir -p "$work/home"
export HOME="$work/home"

head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/payload.bin"
adb -s "$serial" push "$work/payload.bin" /data/local/tmp/payload.bin >/dev/null

echo "adb $(adb version | sed -n 2p), $(nproc) cores, 64 MiB file, headset simulator over loopback"
hyperfine --warmup 1 --runs "$runs" \
  -n "adb push 64 MiB" "adb -s $serial push $work/payload.bin /data/local/tmp/adb.bin" \
  -n "built-in push 64 MiB" "$driver push $serial $work/payload.bin /data/local/tmp/wire.bin" \
  -n "adb pull 64 MiB" "adb -s $serial pull /data/local/tmp/payload.bin $work/adb.bin" \
  -n "built-in pull 64 MiB" "$driver pull $serial /data/local/tmp/payload.bin $work/wire.bin"
cmp "$work/payload.bin" "$work/adb.bin"
cmp "$work/payload.bin" "$work/wire.bin"
"$driver" pull "$serial" /data/local/tmp/wire.bin "$work/pushed.bin"
cmp "$work/payload.bin" "$work/pushed.bin"
