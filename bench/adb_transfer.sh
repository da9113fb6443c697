#!/usr/bin/env bash
# Baseline for file transfer: times `adb push` and `adb pull` of a 64 MiB file
# between this machine and a simulated headset, through Debian's adb server.
# The built-in client's transfers are compared against these numbers.
#   bench/adb_transfer.sh [hyperfine options, e.g. --runs 20]
set -euo pipefail
# shellcheck source=bench/sim_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/sim_session.sh"

head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/payload.bin"
adb -s "$serial" push "$work/payload.bin" /data/local/tmp/payload.bin >/dev/null

echo "adb $(adb version | sed -n 2p), $(nproc) cores, 64 MiB file, headset simulator over loopback"
if command -v hyperfine >/dev/null 2>&1; then
  # 10 runs unless the options given say otherwise (hyperfine refuses a second --runs).
  defaults=(--runs 10)
  [[ $# -gt 0 ]] && defaults=()
  hyperfine --warmup 1 "${defaults[@]}" "$@" \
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
