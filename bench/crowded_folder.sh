#!/usr/bin/env bash
# The cost of a write beside many files: `vorn capture screenshot --method
# screencap -o` into a folder that holds FILES other files against the same
# into an empty folder, from the same simulated headset through the same
# private adb server, in interleaved pairs (bench/pairs.py: median wall and
# processor time of each, median ratio of the pairs). A ratio near 1 is a
# write whose cost does not grow with its folder.
#   bench/crowded_folder.sh [RUNS] [FILES]   (40 pairs, 20000 files by default)
set -euo pipefail
runs="${1:-40}"
files="${2:-20000}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"

mkdir -p "$work/crowded" "$work/empty"
(cd "$work/crowded" && seq -f "shot-%05g.png" "$files" | xargs touch)
echo "load before: $(uptime)"
python3 "$root/bench/pairs.py" --runs "$runs" --warmup 3 \
  --name-a "into $files files" --name-b "into an empty folder" \
  "$vorn capture screenshot --method screencap -o $work/crowded/shot.png" \
  "$vorn capture screenshot --method screencap -o $work/empty/shot.png"
echo "load after: $(uptime)"
cmp "$work/crowded/shot.png" "$work/empty/shot.png"
