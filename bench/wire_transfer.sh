#!/usr/bin/env bash
# Pull and push of a 64 MiB file to the headset simulator through a private
# adb server: Debian's `adb pull`/`adb push` against the built-in client
# (bench/wire_transfer.cpp). Prints the median of ROUNDS runs of each.
#   bench/wire_transfer.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
rounds="${1:-5}"
"$root/scripts/build" --target vorn_wire_bench
driver="$build/vorn_wire_bench"

work=$(mktemp -d)
export HOME="$work" TMPDIR="$work"
unset ADB_SERVER_SOCKET ANDROID_ADB_SERVER_ADDRESS ANDROID_SERIAL
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
export ANDROID_ADB_SERVER_PORT=$port
adb -P "$port" nodaemon server >/dev/null 2>&1 &
pids+=($!)
PYTHONPATH="$root/tests/peers" python3 -m headset_sim --port 0 --port-file "$work/sim.port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/sim.port" ]] && adb -P "$port" devices >/dev/null 2>&1 && break; sleep 0.1; done
serial="127.0.0.1:$(cat "$work/sim.port")"
adb -P "$port" connect "$serial" >/dev/null
adb -P "$port" -s "$serial" wait-for-device

head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/big.bin"
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A times
for _ in $(seq "$rounds"); do
  times[adb_push]+="$(seconds adb -P "$port" -s "$serial" push "$work/big.bin" /data/local/tmp/a.bin) "
  times[wire_push]+="$(seconds "$driver" push "$port" "$serial" /data/local/tmp/w.bin "$work/big.bin") "
  rm -f "$work/a.bin" "$work/w.bin"
  times[adb_pull]+="$(seconds adb -P "$port" -s "$serial" pull /data/local/tmp/a.bin "$work/a.bin") "
  times[wire_pull]+="$(seconds "$driver" pull "$port" "$serial" /data/local/tmp/w.bin "$work/w.bin") "
done
cmp "$work/big.bin" "$work/a.bin"
cmp "$work/big.bin" "$work/w.bin"
for k in adb_push wire_push adb_pull wire_pull; do
  m=$(tr ' ' '\n' <<<"${times[$k]}" | grep . | median)
  printf '%-10s median %.3f s  (%.0f MiB/s) over %d runs\n' "$k" "$m" "$(echo "64 / $m" | bc -l)" "$rounds"
done
