#!/usr/bin/env bash
# Peak resident memory of `vorn perf load` and `vorn perf query` for traces of
# 44 KB, 4 MiB and 48 MiB, with the trace processor stand-in of the tests
# (tests/peers/trace_processor) as the processor: the memory for the trace
# grows with it up to the size of one piece sent to the processor, and no
# further. With a second vorn binary (an older build) the two are run in
# interleaved pairs on the 44 KB trace (bench/pairs.py).
#   bench/trace_load.sh [RUNS] [OTHER_VORN]   (10 pairs by default)
set -euo pipefail
runs="${1:-10}"
other="${2:-}"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/build" --target vorn --target trace_processor_standin >/dev/null 2>&1
vorn="$build/vorn"
standin="$build/tests/peers/trace_processor/trace_processor_shell"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/traces" "$work/home"
export HOME="$work/home" VORN_CONFIG_DIR="$work/config" VORN_DISABLE_TELEMETRY=1 \
  KTLW_PERFETTO_TRACES_PATH="$work/traces" VORN_TRACE_PROCESSOR_PATH="$standin"
unset KTLW_TRACE_PROCESSOR_PATH

# A trace of the stand-in is an SQL script: the fixture, padded with comments.
make_trace() {  # name, size in bytes
  python3 - "$root/tests/peers/trace_processor/fixtures/app_small.pftrace" "$2" \
    >"$work/traces/$1.pftrace" <<'PY'
import sys
text = open(sys.argv[1]).read()
size = int(sys.argv[2])
line = "-- " + "x" * 76 + "\n"
sys.stdout.write(text + line * ((size - len(text)) // len(line)))
PY
}
make_trace small $((44 * 1000))
make_trace medium $((4 * 1024 * 1024))
make_trace large $((48 * 1024 * 1024))

peak() {  # peak RSS in MiB of the command, which must succeed
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  echo "$(( $(tail -1 "$work/rss") / 1024 )) MiB"
}
query="SELECT COUNT(*) FROM slice"
for trace in small medium large; do
  echo "$trace ($(stat -c %s "$work/traces/$trace.pftrace") bytes): perf load $(peak "$vorn" perf load "$trace")," \
    "perf query $(peak "$vorn" perf query "$trace" "$query")"
done
if [[ -n "$other" ]]; then
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 \
    --name-a "vorn perf load (this build)" --name-b "vorn perf load (other)" \
    "$vorn perf load small" "$other perf load small"
fi
