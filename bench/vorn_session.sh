# Sourced by the benchmarks that set vorn beside adb against a simulated
# headset: builds vorn, starts the private adb server and headset
# (bench/sim_session.sh), keeps HOME and vorn's settings in its folder, turns
# telemetry off and selects the built-in client. Sets `vorn` (VORN_BIN, when
# set, names another build to measure, e.g. an older one) besides what
# sim_session.sh sets.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/build" --target vorn >/dev/null 2>&1
vorn="${VORN_BIN:-${VORN_BUILD_DIR:-$root/build}/vorn}"
# shellcheck source=bench/sim_session.sh
source "$root/bench/sim_session.sh"
mkdir -p "$work/home"
export HOME="$work/home" VORN_CONFIG_DIR="$work/config" VORN_DISABLE_TELEMETRY=1
unset VORN_ADB_PATH
echo "adb $(adb version | sed -n 2p), headset simulator over loopback, $(nproc) cores"
