#!/usr/bin/env bash
# Times vorn's start-up for answers that need no device: version, help, the
# no-command help, a usage error and the Markdown help of the whole tree; then
# `vorn --version` beside `adb version`, the start-up of the tool it stands
# beside.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BUILD_DIR:-$root/build}/vorn"
export VORN_DISABLE_TELEMETRY=1 VORN_CONFIG_DIR="$(mktemp -d)"
trap 'rm -rf "$VORN_CONFIG_DIR"' EXIT
hyperfine -N --warmup 10 --runs "${1:-200}" \
  "$vorn -V" "$vorn --help" "$vorn" "$vorn --markdown-help" "$vorn config list" \
  -i "$vorn log -n ten"
hyperfine -N --warmup 20 --runs "${1:-200}" "$vorn --version" "adb version"
