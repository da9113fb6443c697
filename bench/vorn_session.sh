# Sourced by the benchmarks that set vorn beside adb against a simulated
# headset: builds vorn, starts the private adb server and headset
# (bench/sim_session.sh), keeps HOME and vorn's settings in its folder and
# selects the built-in client. Telemetry is on, as every user has it, with a
# loopback logging endpoint that answers after 50 ms (bench/telemetry_endpoint.py;
# VORN_BENCH_ENDPOINT_DELAY_MS sets another wait, 600000 one that never comes);
# VORN_BENCH_TELEMETRY=off turns it off instead. Sets `vorn` (VORN_BIN, when
# set, names another build to measure, e.g. an older one) besides what
# sim_session.sh sets.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BIN:-${VORN_BUILD_DIR:-$root/build}/vorn}"
# shellcheck source=bench/sim_session.sh
source "$root/bench/sim_session.sh"
mkdir -p "$work/home"
export HOME="$work/home" VORN_CONFIG_DIR="$work/config"
unset VORN_ADB_PATH VORN_DISABLE_TELEMETRY DEVTELEMETRY_DATA_DIR DEVTELEMETRY_NO_UPLOAD
endpoint_pid=""
if [[ "${VORN_BENCH_TELEMETRY:-on}" == off ]]; then
  export VORN_DISABLE_TELEMETRY=1
else
  python3 "$root/bench/telemetry_endpoint.py" "$work/endpoint.port" \
    "${VORN_BENCH_ENDPOINT_DELAY_MS:-50}" >/dev/null 2>&1 &
  endpoint_pid=$!
  for _ in $(seq 100); do [[ -f "$work/endpoint.port" ]] && break; sleep 0.05; done
  export VORN_TELEMETRY_URL="http://127.0.0.1:$(cat "$work/endpoint.port")/logging_client_events"
fi
# The uploader is given the moment it takes to send what the last runs
# left; then, as it only lingers for more runs, it is ended with its endpoint.
end_endpoint() {
  local telemetry="$HOME/.config/VexaXR/telemetry"
  local lock="$telemetry/events.db.upload.lock"
  for _ in $(seq 100); do
    [[ -e "$lock" ]] || break
    [[ -s "$telemetry/runs/spool" || -e "$telemetry/runs/spool.taking" ]] || break
    sleep 0.05
  done
  sleep 0.2
  if [[ -e "$lock" ]]; then kill "$(cat "$lock" 2>/dev/null)" 2>/dev/null || true; fi
  if [[ -n "$endpoint_pid" ]]; then
    kill "$endpoint_pid" 2>/dev/null || true
    wait "$endpoint_pid" 2>/dev/null || true
  fi
  cleanup
}
trap end_endpoint EXIT
echo "adb $(adb version | sed -n 2p), headset simulator over loopback, $(nproc) cores," \
  "telemetry ${VORN_BENCH_TELEMETRY:-on}"
