#!/usr/bin/env bash
# `vorn capture screenshot --method screencap` against `adb exec-out
# screencap -p > FILE`, each started by a shell (the redirection needs one;
# starting only adb's through it would cost adb's side a program more), to the
# same simulated headset through the same private adb server, in interleaved pairs
# (bench/pairs.py: median wall and processor time of each, median ratio of
# the pairs). The simulated screen is a small fixed picture, so the figures
# are the cost of the steps around the image, not of moving it. Both files
# are compared at the end.
#   bench/screencap.sh [RUNS]   (20 pairs by default)
set -euo pipefail
runs="${1:-20}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"

python3 "$root/bench/pairs.py" --runs "$runs" --warmup 2 \
  --name-a "vorn capture --method screencap" --name-b "adb exec-out screencap -p" \
  "sh -c 'exec $vorn capture screenshot --method screencap -o $work/vorn.png'" \
  "sh -c 'exec adb exec-out screencap -p > $work/adb.png'"
cmp "$work/vorn.png" "$work/adb.png"
