#!/usr/bin/env bash
# Where a CI run's time goes: `.ci/run` on a fresh clone of this checkout's
# HEAD (or of the commit given), on the processors PIN names (two by default,
# as the smallest CI machine has), with CI=true and no compiler cache, every
# line of its output stamped as it comes. Then the split: set-up, build,
# suite, sanitized build (which runs beside the suite at the lowest priority:
# its whole time, and what is left of it after the suite), sanitized suite,
# the whole run; and the load average sampled each minute, since the machine
# may be shared. The clone, its builds and the stamped log stay in the folder
# printed last. PATCH names a patch to apply to the clone first (a change not
# yet committed, such as another branch's mending of a test).
#   bench/ci_split.sh [COMMIT]   (PIN=0,1 by default)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
commit="${1:-HEAD}"
pin="${PIN:-0,1}"
work=$(mktemp -d "${TMPDIR:-/tmp}/ci-split.XXXXXX")
clone="$work/vorn"
git clone -q --no-checkout "$root" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$root" rev-parse "$commit")"
if [[ -n "${PATCH:-}" ]]; then git -C "$clone" apply "$(realpath "$PATCH")"; fi
log="$work/ci.log"
loads="$work/load"

(while :; do echo "$EPOCHREALTIME $(cut -d' ' -f1-3 /proc/loadavg)" >>"$loads"; sleep 60; done) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

echo "ci_split: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-72)${PATCH:+ with $PATCH}," \
  "processors $pin of $(nproc)" >&2
start=$EPOCHREALTIME
status=0
(cd "$clone" && CI=true CCACHE_DISABLE=1 taskset -c "$pin" bash .ci/run 2>&1) |
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$log" ||
  status=$?
end=$EPOCHREALTIME
kill "$sampler" 2>/dev/null || true
echo "$end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$loads"

# The moment of the Nth line matching a pattern (the run's start when none).
at() {  # PATTERN [N]
  awk -v n="${2:-1}" -v s="$start" -v pat="$1" \
    'index($0, pat) { if (++k == n) { print $1; found = 1; exit } } END { if (!found) print s }' "$log"
}
configured=$(at ' -- The CXX compiler identification')
suite_start=$(at ' Test project ' 1)
suite_end=$(at 'Total Test time (real)' 1)
sanitized_start=$(at ' Test project ' 2)
sanitized_end=$(at 'Total Test time (real)' 2)
sanitized_built=$(stat -c %Y "$clone/build/sanitized-build.log" 2>/dev/null || echo "$suite_start")
minutes() { awk -v a="$1" -v b="$2" 'BEGIN { d = (b - a) / 60; printf "%.1f min", (d < 0 ? 0 : d) }'; }
entries() { grep -o 'tests passed, [0-9]* tests failed out of [0-9]*' "$log" | sed -n "${1}p" | awk '{print $NF}'; }

echo "set-up            $(minutes "$start" "$configured")"
echo "build             $(minutes "$configured" "$suite_start")"
echo "suite             $(minutes "$suite_start" "$suite_end") ($(entries 1) entries)"
echo "sanitized build   $(minutes "$suite_start" "$sanitized_built") beside and after the suite," \
  "$(minutes "$suite_end" "$sanitized_start") after it"
echo "sanitized suite   $(minutes "$sanitized_start" "$sanitized_end") ($(entries 2) entries)"
echo "whole run         $(minutes "$start" "$end"), exit $status"
awk '{ l = $2 + 0; if (NR == 1 || l < lo) lo = l; if (l > hi) hi = l } END {
  printf "load average     %.1f to %.1f (1-minute, sampled each minute)\n", lo, hi }' "$loads"
echo "the run's folder  $work"
exit "$status"
