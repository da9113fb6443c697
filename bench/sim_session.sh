# Sourced by the transfer benchmarks: a private adb server with one simulated
# headset (scripts/sim-headset) in a temporary folder, ended on exit.
# Sets `work` (the folder) and `serial` (the headset), and exports the
# server's port. SIM_SCENARIO, when set, names the headset's scenario file.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/sim-headset" ${SIM_SCENARIO:+--scenario "$SIM_SCENARIO"} --env-file "$work/env" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [[ -f "$work/env" ]] && break; sleep 0.1; done
[[ -f "$work/env" ]] || { cat "$work/sim.out" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/env"
serial=$SIM_SERIALS
