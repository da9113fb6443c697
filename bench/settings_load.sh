#!/usr/bin/env bash
# Times `vorn config get color` against settings files of growing size (12 500,
# 25 000 and 50 000 members the program does not know, the last one just
# under the 1 MiB a settings file may hold): reading them must take time
# linear in their size. A second vorn binary, given as $2, is timed alongside
# (for example an older build). Then both run on what a crash leaves behind,
# a config.json of 500 MiB of NUL bytes (a sparse file), with their wall time
# and peak memory from /usr/bin/time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
other="${2:-}"
runs="${1:-5}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VORN_DISABLE_TELEMETRY=1
sizes=(12500 25000 50000)
for n in "${sizes[@]}"; do
  mkdir -p "$work/$n"
  python3 - "$n" > "$work/$n/config.json" <<'PY'
import json, sys
n = int(sys.argv[1])
doc = {"output_format": "table", "color": True}
doc.update({f"k{i}": i for i in range(n)})
print(json.dumps(doc, indent=2))
PY
done
commands=()
for n in "${sizes[@]}"; do
  commands+=("VORN_CONFIG_DIR=$work/$n $vorn config get color")
  if [ -n "$other" ]; then
    commands+=("VORN_CONFIG_DIR=$work/$n $other config get color")
  fi
done
hyperfine --warmup 1 --runs "$runs" "${commands[@]}"

mkdir -p "$work/nul"
truncate -s 500M "$work/nul/config.json"
for program in "$vorn" ${other:+"$other"}; do
  echo "$program config get color, 500 MiB of NUL bytes:"
  VORN_CONFIG_DIR="$work/nul" /usr/bin/time -f '  %e s wall, %M KiB peak' \
    "$program" config get color 2>&1 >/dev/null | sed 's/^Error/  Error/' || true
done
