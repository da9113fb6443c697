#!/usr/bin/env bash
# Times `vorn config get color` against settings files of growing size (20 000,
# 80 000 and 320 000 members the program does not know): reading them must
# take time linear in their size. A second vorn binary, given as $2, is timed
# alongside on the two smaller files (for example an older build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
other="${2:-}"
runs="${1:-5}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VORN_DISABLE_TELEMETRY=1
for n in 20000 80000 320000; do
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
for n in 20000 80000 320000; do
  commands+=("VORN_CONFIG_DIR=$work/$n $vorn config get color")
  if [ -n "$other" ] && [ "$n" -le 80000 ]; then
    commands+=("VORN_CONFIG_DIR=$work/$n $other config get color")
  fi
done
hyperfine --warmup 1 --runs "$runs" "${commands[@]}"
