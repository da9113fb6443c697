#!/usr/bin/env bash
# Folder pushes through vorn's two ways against `adb push` of the same folder,
# to the same simulated headset through the same private adb server, in
# interleaved pairs (bench/pairs.py: median wall and processor time of each,
# median ratio of the pairs), telemetry on as users run vorn
# (bench/vorn_session.sh). The ways: `vorn adb push` through the built-in
# client, and through the adb executable (VORN_ADB_PATH, in vorn's own
# environment: both commands of a pair are started alike). The folders:
#   f1k     1,000 files of 4 KiB in ten folders, and five empty folders
#           (which adb 29 leaves out and vorn makes)
#   t300    300 files of 512 B in 24 folders (four folders of five, and two
#           of them empty)
#   s3k     3,000 files of 100 B in 30 folders
# Each run pushes to a folder that is not there yet on the headset (removed,
# untimed, before every run of either command); the last push of each way is
# pulled back and compared with the folder (diff -r).
#   bench/push_folders.sh [RUNS] [CASE...]   (10 pairs a case and way by default)
set -euo pipefail
runs="${1:-10}"
shift || true
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(f1k t300 s3k)
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
adb_bin=$(command -v adb)

python3 - "$work/trees" <<'PY'
import os, sys
top = sys.argv[1]
def files(folder, count, size, start=0):
    os.makedirs(folder, exist_ok=True)
    for i in range(start, start + count):
        with open(os.path.join(folder, f"file{i:04d}.bin"), "wb") as f:
            f.write(os.urandom(size))
for d in range(10):
    files(f"{top}/f1k/d{d}", 100, 4096)
for e in range(5):
    os.makedirs(f"{top}/f1k/empty{e}", exist_ok=True)
# Four folders of five: 24 folders below the top, 22 of them holding files.
folders = []
for a in range(4):
    folders.append(f"{top}/t300/p{a}")
    folders += [f"{top}/t300/p{a}/q{b}" for b in range(5)]
empty = {folders[5], folders[17]}
held = [f for f in folders if f not in empty]
for f in folders:
    os.makedirs(f, exist_ok=True)
for i in range(300):
    files(held[i % len(held)], 1, 512, i)
for d in range(30):
    files(f"{top}/s3k/d{d:02d}", 100, 100)
PY

describe() {
  case "$1" in
    f1k) echo "1,000 files of 4 KiB in ten folders, five empty folders" ;;
    t300) echo "300 files of 512 B in 24 folders" ;;
    s3k) echo "3,000 files of 100 B in 30 folders" ;;
  esac
}

for case in "${cases[@]}"; do
  tree="$work/trees/$case"
  [[ -d "$tree" ]] || { echo "no case $case" >&2; exit 2; }
  for way in built-in executable; do
    env_a=()
    [[ "$way" == executable ]] && env_a=(--env-a "VORN_ADB_PATH=$adb_bin")
    echo
    echo "== $case: $(describe "$case"), $way"
    python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 "${env_a[@]}" \
      --before "adb -s $serial shell rm -rf /sdcard/pushed" \
      --name-a "vorn adb push ($way)" --name-b "adb push" \
      "$vorn adb push $tree /sdcard/pushed" \
      "adb -s $serial push $tree /sdcard/pushed"
    adb -s "$serial" shell rm -rf /sdcard/pushed >/dev/null
    if [[ "$way" == executable ]]; then
      VORN_ADB_PATH="$adb_bin" "$vorn" adb push "$tree" /sdcard/pushed >/dev/null
    else
      "$vorn" adb push "$tree" /sdcard/pushed >/dev/null
    fi
    rm -rf "$work/back"
    adb -s "$serial" pull /sdcard/pushed "$work/back" >/dev/null
    # adb's pull makes the empty folders too: the trees are the same.
    diff -r "$tree" "$work/back"
  done
done
