#!/usr/bin/env bash
# Pulls through each of vorn's three ways against `adb pull` of the same
# thing, to the same simulated headset through the same private adb server,
# in interleaved pairs (bench/pairs.py: median wall and processor time of
# each, median ratio of the pairs). The ways: `vorn adb pull` through the adb
# executable (VORN_ADB_PATH), `vorn files pull`, and `vorn adb pull` through
# the built-in client. What is pulled:
#   f1k       a folder of 1,000 files of 4 KiB
#   nested    10,000 files of 100 B in 100 folders of 10 folders
#   flat      10,000 files of 100 B in one folder
#   big       one file of 64 MiB
#   one       one file of 1 MiB (pulled PULLS_OF_ONE times a way, one pull a run)
#   floor     the same file through a program that only starts adb and waits
#             for it: what any program that runs adb for each pull costs on
#             top of adb, whatever it does itself (a reference, not a way of
#             vorn's, and not run unless named)
# Each run pulls into a folder that does not exist yet (removed, untimed,
# before every run of either command), and every tree pulled is compared with
# adb's (diff -r).
#   bench/pull_folders.sh [RUNS] [CASE...]   (5 pairs a case and way by default;
#   PULLS_OF_ONE, default 200)
set -euo pipefail
runs="${1:-5}"
shift || true
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(f1k nested flat big one)
pulls_of_one="${PULLS_OF_ONE:-200}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
adb_bin=$(command -v adb)

python3 - "$work/trees" <<'PY'
import os, sys
top = sys.argv[1]
def files(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, f"file{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(size))
files(f"{top}/f1k", 1000, 4096)
for a in range(10):
    for b in range(10):
        files(f"{top}/nested/d{a}/e{b}", 100, 100)
files(f"{top}/flat", 10000, 100)
os.makedirs(f"{top}/files", exist_ok=True)
with open(f"{top}/files/big", "wb") as f:
    f.write(os.urandom(64 << 20))
with open(f"{top}/files/one", "wb") as f:
    f.write(os.urandom(1 << 20))
PY
for tree in f1k nested flat files; do
  adb -s "$serial" push "$work/trees/$tree" "/sdcard/bench/$tree" >/dev/null
done

remote_of() {
  case "$1" in
    big | one) echo "/sdcard/bench/files/$1" ;;
    *) echo "/sdcard/bench/$1" ;;
  esac
}

if [[ " ${cases[*]} " == *" floor "* ]]; then
  cc -O2 -o "$work/start_adb" "$root/bench/start_adb.c"
fi

for case in "${cases[@]}"; do
  if [[ "$case" == floor ]]; then
    remote=$(remote_of one)
    echo
    echo "== one, through a program that only starts adb"
    python3 "$root/bench/pairs.py" --runs "$pulls_of_one" --warmup 1 --before "rm -rf $work/out" \
      --name-a "start adb, wait" --name-b "adb pull" \
      "$work/start_adb $adb_bin -s $serial pull $remote $work/out" \
      "adb -s $serial pull $remote $work/out"
    continue
  fi
  remote=$(remote_of "$case")
  case_runs=$runs
  [[ "$case" == one ]] && case_runs=$pulls_of_one
  for way in executable files built-in; do
    # The executable is chosen by the environment of vorn's own process, not by
    # an `env` in front of it, which would be one more program timed with vorn.
    adb_path=()
    case "$way" in
      executable) cmd="$vorn -d $serial adb pull $remote $work/out" adb_path=("VORN_ADB_PATH=$adb_bin") ;;
      files) cmd="$vorn -d $serial files pull $remote $work/out" adb_path=("VORN_ADB_PATH=$adb_bin") ;;
      built-in) cmd="$vorn -d $serial adb pull $remote $work/out" ;;
    esac
    echo
    echo "== $case, vorn through the $way"
    python3 "$root/bench/pairs.py" --runs "$case_runs" --warmup 1 --before "rm -rf $work/out" \
      "${adb_path[@]/#/--env-a=}" --name-a "vorn ($way)" --name-b "adb pull" \
      "$cmd" "adb -s $serial pull $remote $work/out"
    # The same tree (or file) as adb's.
    rm -rf "$work/out" "$work/by-adb"
    # shellcheck disable=SC2086
    env "${adb_path[@]}" $cmd >/dev/null 2>&1
    adb -s "$serial" pull "$remote" "$work/by-adb" >/dev/null
    diff -r "$work/out" "$work/by-adb"
  done
done
rm -rf "$work/out" "$work/by-adb"
