#!/usr/bin/env bash
# `vorn device list` as a person types it, telemetry on as every user has it
# (bench/vorn_session.sh): each run after a pause, on and off in turn
# (bench/spaced_runs.py). A pause under the uploader's linger (20 s) shows the
# run that meets the uploader at work; one over it, the run that starts one.
#   bench/spaced_commands.sh [RUNS] [PAUSE]   (15 runs, 2.3 s by default)
set -euo pipefail
runs="${1:-15}"
pause="${2:-2.3}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"
python3 "$root/bench/spaced_runs.py" --runs "$runs" --pause "$pause" "$vorn device list"
