#!/usr/bin/env bash
# The assistant server's start beside the command line's: spawn to the
# initialize answer of `vorn mcp server` against spawn to exit of
# `vorn --version`, run as interleaved pairs (a change of load falls on both,
# bench/assistant_start.py), then the median of each and the ratios. With
# valgrind, the instructions of each whole process too.
#   bench/mcp_startup.sh [PAIRS] [VORN]   (default 200 pairs, the built vorn)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ge 2 ]]; then
  vorn=$2
else
  "$root/scripts/build" --target vorn >/dev/null 2>&1
  vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work" VORN_CONFIG_DIR="$work/config" XDG_CONFIG_HOME="$work/xdg"
export VORN_DISABLE_TELEMETRY=1
unset VORN_LOG_PATH VORN_LOG_LEVEL
python3 "$root/bench/assistant_start.py" "$vorn" "${1:-200}"

if command -v valgrind >/dev/null; then
  count() {  # instructions of one whole run, from callgrind's summary
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  python3 "$root/bench/assistant_start.py" --init-line >"$work/init"
  v=$(count "$vorn" --version)
  s=$(count "$vorn" mcp server --log-output none <"$work/init")
  echo "instructions: vorn --version $v, mcp server (initialize, then end of input) $s"
fi
