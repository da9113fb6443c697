#!/usr/bin/env bash
# Short device commands against one simulated headset, built-in client,
# telemetry on as every user has it (bench/vorn_session.sh): `vorn device
# list` against `adb devices -l` and `vorn shell echo hi` against `adb shell
# echo hi`, then each against itself with telemetry off, in interleaved pairs
# (bench/pairs.py: median wall and processor time, page faults, median ratio
# of the pairs). Then, where valgrind is installed, the instructions each
# executes (callgrind, whole process: independent of the machine's load), the
# connections each opens to the adb server, and the syncs and removals of
# files a run of vorn makes (strace).
# With OTHER_VORN (another build, e.g. an older one), each vorn command is
# also set beside the same command of that build, `device list` through the
# adb executable (VORN_ADB_PATH) too.
#   bench/device_commands.sh [RUNS] [OTHER_VORN]   (100 pairs by default)
set -euo pipefail
runs="${1:-100}"
other="${2:-}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"

python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 \
  --name-a "vorn device list" --name-b "adb devices -l" "$vorn device list" "adb devices -l"
python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 \
  --name-a "vorn shell echo hi" --name-b "adb shell echo hi" "$vorn shell echo hi" "adb shell echo hi"
for args in "device list" "shell echo hi"; do
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 --env-b VORN_DISABLE_TELEMETRY=1 \
    --name-a "vorn $args" --name-b "vorn $args, telemetry off" "$vorn $args" "$vorn $args"
done
if [[ -n "$other" ]]; then
  for args in "device list" "shell echo hi" "--version"; do
    python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 \
      --name-a "vorn $args" --name-b "other $args" "$vorn $args" "$other $args"
  done
  adb_path=$(command -v adb)
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 5 \
    --name-a "vorn device list (adb)" --name-b "other device list (adb)" \
    "env VORN_ADB_PATH=$adb_path $vorn device list" "env VORN_ADB_PATH=$adb_path $other device list"
fi

if command -v valgrind >/dev/null 2>&1; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.err"
    sed -n 's/^summary: //p' "$work/cg.out"
  }
  echo "instructions (callgrind):"
  for cmd in "$vorn device list" "adb devices -l" "$vorn shell echo hi" "adb shell echo hi"; do
    # shellcheck disable=SC2086
    echo "  ${cmd#"$root/"}: $(instructions $cmd)"
  done
fi
if command -v strace >/dev/null 2>&1; then
  echo "syncs and removals of files, vorn shell echo hi (strace):"
  # shellcheck disable=SC2086
  strace -f -e trace=fsync,fdatasync,sync_file_range,unlink,unlinkat -o "$work/strace" \
    $vorn shell echo hi >/dev/null 2>&1
  echo "  $(grep -cE 'fsync|fdatasync|sync_file_range' "$work/strace") syncs," \
    "$(grep -cE 'unlink' "$work/strace") removals"
  echo "connections to the adb server (strace):"
  for cmd in "$vorn device list" "adb devices -l" "$vorn shell echo hi" "$vorn adb shell echo hi" \
    "adb shell echo hi"; do
    # shellcheck disable=SC2086
    strace -f -e trace=connect -o "$work/strace" $cmd >/dev/null 2>&1
    echo "  ${cmd#"$root/"}: $(grep -c "sin_port=htons($ANDROID_ADB_SERVER_PORT)" "$work/strace")"
  done
fi
