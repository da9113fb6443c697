#!/usr/bin/env bash
# Folder pushes through vorn's two ways against `adb push` of the same folder,
# to the same simulated headset through the same private adb server, in
# interleaved pairs (bench/pairs.py: median wall and processor time of each,
# median ratio of the pairs), telemetry on as users run vorn. The ways:
# `vorn adb push` through the built-in client, and through the adb
# executable (VORN_ADB_PATH). The folder: 1,000 files of 4 KiB in ten
# folders, and five empty folders (which adb 29 leaves out and vorn makes).
# Each run pushes to a folder that is not there yet on the headset (removed,
# untimed, before every run of either command); the last push of each way is
# pulled back and compared with the folder (diff -r).
#   bench/push_folders.sh [RUNS]   (10 pairs a way by default)
set -euo pipefail
runs="${1:-10}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
unset VORN_DISABLE_TELEMETRY
export DEVTELEMETRY_DATA_DIR="$work/telemetry" DEVTELEMETRY_NO_UPLOAD=1
adb_bin=$(command -v adb)

python3 - "$work/tree" <<'PY'
import os, sys
top = sys.argv[1]
for d in range(10):
    folder = os.path.join(top, f"d{d}")
    os.makedirs(folder, exist_ok=True)
    for i in range(100):
        with open(os.path.join(folder, f"file{i:03d}.bin"), "wb") as f:
            f.write(os.urandom(4096))
for e in range(5):
    os.makedirs(os.path.join(top, f"empty{e}"), exist_ok=True)
PY

for way in built-in executable; do
  env=()
  [[ "$way" == executable ]] && env=(env "VORN_ADB_PATH=$adb_bin")
  echo
  echo "== 1,000 files of 4 KiB, $way"
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 \
    --before "adb -s $serial shell rm -rf /sdcard/pushed" \
    --name-a "vorn adb push ($way)" --name-b "adb push" \
    "${env[*]} $vorn adb push $work/tree /sdcard/pushed" \
    "adb -s $serial push $work/tree /sdcard/pushed"
  adb -s "$serial" shell rm -rf /sdcard/pushed >/dev/null
  "${env[@]}" "$vorn" adb push "$work/tree" /sdcard/pushed >/dev/null
  rm -rf "$work/back"
  adb -s "$serial" pull /sdcard/pushed "$work/back" >/dev/null
  # adb's pull makes the empty folders too: the trees are the same.
  diff -r "$work/tree" "$work/back"
done
