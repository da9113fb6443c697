// The `perf` family: its thirteen subcommands and the typed value the perf
// handler consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace perf_args {

// The data-source switches of `capture` and `start`; only custom mode reads them.
struct CaptureSwitches {
  bool gpu_render_stage = false;
  bool gpu_metrics = true;
  bool cpu_scheduling = true;
  bool xr_runtime = false;
  bool vulkan_layer = false;
  bool extended_scheduling = false;
};

struct Capture {
  std::string mode = "standard";
  std::uint32_t duration = 5000;
  std::optional<std::string> app;
  std::optional<std::string> output;
  CaptureSwitches switches;
};
struct Context {
  std::optional<std::string> session_id;
};
struct GpuCounters {
  std::string session_id;
  std::vector<std::int64_t> start_ts;
  std::vector<std::int64_t> end_ts;
};
struct AnalyzeTrace {
  std::optional<std::string> session_id;
  std::string focus = "overview";
};
struct HexToDatetime {
  std::string hex_str;
};
struct Load {
  std::string session_id;
};
struct Open {
  std::string session_id;
};
struct Query {
  std::string session_id;
  std::string query;
};
struct Start {
  std::string mode = "standard";
  std::optional<std::string> app;
  std::optional<std::string> output;
  CaptureSwitches switches;
};
struct Stop {
  std::uint32_t pid = 0;
  std::string output_name;
};
struct ThreadState {
  std::string session_id;
  std::int64_t utid = 0;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 1000000000000000000;
};
struct Compare {
  std::string baseline_id;
  std::string comparison_id;
};
struct Traces {
  std::uint64_t limit = 10;
};

}  // namespace perf_args

struct PerfCommand {
  using Capture = perf_args::Capture;
  using Context = perf_args::Context;
  using GpuCounters = perf_args::GpuCounters;
  using AnalyzeTrace = perf_args::AnalyzeTrace;
  using HexToDatetime = perf_args::HexToDatetime;
  using Load = perf_args::Load;
  using Open = perf_args::Open;
  using Query = perf_args::Query;
  using Start = perf_args::Start;
  using Stop = perf_args::Stop;
  using ThreadState = perf_args::ThreadState;
  using Compare = perf_args::Compare;
  using Traces = perf_args::Traces;

  // In the order the subcommands are declared and listed in help.
  using Value = std::variant<Capture, Context, GpuCounters, AnalyzeTrace, HexToDatetime, Load, Open,
                             Query, Start, Stop, ThreadState, Compare, Traces>;
  Value value;

  static Command add_arguments(Command perf);
  // Reads the `perf` command's matches; throws the parser's usage errors.
  static PerfCommand from_matches(ArgMatches& matches);
};

// What the top-level tree holds for `perf`.
struct PerfArgs {
  PerfCommand command;

  // Adds the subcommands to `perf`, which then needs one (and shows its help
  // when given nothing).
  static Command add_arguments(Command perf);
  static PerfArgs from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
