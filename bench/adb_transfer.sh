#!/usr/bin/env bash
# Baseline for file transfer: times `adb push` and `adb pull` of a 64 MiB file
# between this machine and a simulated headset, through Debian's adb server.
# The built-in client's transfers are compared against these numbers.
#   bench/adb_transfer.sh [hyperfine options, e.g. --runs 20]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/sim-headset" --env-file "$work/env" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -f "$work/env" ]] && break; sleep 0.1; done
[[ -f "$work/env" ]] || { cat "$work/sim.out" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/env"
serial=$SIM_SERIALS

head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/payload.bin"
adb -s "$serial" push "$work/payload.bin" /data/local/tmp/payload.bin >/dev/null

echo "adb $(adb version | sed -n 2p), $(nproc) cores, 64 MiB file, headset simulator over loopback"
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine --warmup 1 --runs 10 "$@" \
    -n "adb push 64 MiB" "adb -s $serial push $work/payload.bin /data/local/tmp/payload.bin" \
    -n "adb pull 64 MiB" "adb -s $serial pull /data/local/tmp/payload.bin $work/pulled.bin"
else
  for cmd in "push $work/payload.bin /data/local/tmp/payload.bin" \
             "pull /data/local/tmp/payload.bin $work/pulled.bin"; do
    # shellcheck disable=SC2086
    /usr/bin/time -v adb -s "$serial" $cmd 2>&1 | grep -E "Elapsed|Maximum resident"
  done
fi
cmp "$work/payload.bin" "$work/pulled.bin"
