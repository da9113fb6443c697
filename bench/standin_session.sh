# Sourced by the benchmarks that run vorn against the trace processor
# stand-in of the tests (tests/peers/trace_processor): builds both, keeps
# HOME and vorn's settings in a folder removed at exit, turns telemetry off
# and gives a traces folder with one empty trace, "bench", on which a query
# makes its own rows. Sets `root`, `build`, `work` and `standin`.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VORN_BUILD_DIR:-$root/build}"
"$root/scripts/build" --target vorn trace_processor_standin >/dev/null 2>&1
standin="$build/tests/peers/trace_processor/trace_processor_shell"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/traces"
: >"$work/traces/bench.pftrace"
export HOME="$work" VORN_CONFIG_DIR="$work/config" XDG_CONFIG_HOME="$work/xdg"
export VORN_DISABLE_TELEMETRY=1 KTLW_PERFETTO_TRACES_PATH="$work/traces"
export VORN_TRACE_PROCESSOR_PATH="$standin"
unset VORN_LOG_PATH VORN_LOG_LEVEL KTLW_TRACE_PROCESSOR_PATH
