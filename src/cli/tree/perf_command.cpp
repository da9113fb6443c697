/*
 * Declares the `perf` subcommands on a command tree and turns the matches of a parse back into a
 * typed value. The two halves are tied together only by strings: the subcommand names and argument
 * ids registered in PerfCommand::add_arguments are the ones PerfCommand::from_matches looks up.
 * PerfArgs wraps both for the top-level tree and makes a subcommand compulsory. The tree must be
 * built and parsed first, since the readers rely on its parsers and defaults to have checked
 * ranges and filled in values. Small helpers build arguments that several subcommands share, so
 * that their ids stay the same.
 */
#include "cli/tree/perf_command.hpp"

#include <utility>

#include "cli/read.hpp"
#include "cli/values.hpp"

namespace vorn::cli::tree {

namespace {

const char* const kSessionHelp = "Session ID (trace file name)";

// Every subcommand carries a group named after its variant with all its
// argument ids; it constrains nothing, but walkers of the tree see it.
Command subcommand(const char* name, const char* group, const char* about, std::vector<Arg> args) {
  Command c(name);
  ArgGroup g{group, {}, true, false};
  // The ids are copied into the group here, before the loop below moves the arguments into the
  // command. With the loops swapped, the group would read ids from moved-from objects.
  for (const auto& a : args) g.args.push_back(a.id);
  c.with_group(std::move(g));
  for (auto& a : args) c.with_arg(std::move(a));
  c.with_about(about);
  return c;
}

// Required unless the caller says otherwise. `context` and `analyze-trace` pass false and are read
// with optional_text; the subcommands that keep the default are read with required_text, so
// changing one side means changing the other.
Arg session_positional(const char* help = kSessionHelp, bool required = true) {
  return Arg::positional("session_id", "SESSION_ID", help).with_required(required);
}

Arg text_positional(const char* id, const char* value_name, const char* help) {
  return Arg::positional(id, value_name, help).with_required();
}

// `mode`, `app`, `output` and the six switches, shared by capture and start;
// `duration` goes after `mode` for capture.
std::vector<Arg> trace_capture_args(bool with_duration) {
  // The order of the pushes is the order in which the arguments are added to the command. Defaults
  // are given as text, as if typed by the user, and repeat the initialisers in perf_args, so
  // "5000" here and 5000 in Capture should change together.
  std::vector<Arg> args;
  args.push_back(
      Arg::option(
          "mode", 'm', "mode", "MODE",
          "Capture mode preset: standard (default), gpu, cpu, lightweight, full, vr, custom")
          .with_default("standard"));
  if (with_duration) {
    args.push_back(Arg::option("duration", std::nullopt, "duration", "DURATION",
                               "Duration of capture in milliseconds")
                       .with_parser(ValueParser::u32())
                       .with_default("5000"));
  }
  args.push_back(Arg::option("app", std::nullopt, "app", "APP",
                             "App package name to trace (auto-detects if not specified)"));
  args.push_back(
      Arg::option("output", 'o', "output", "OUTPUT", "Output filename (without extension)"));
  args.push_back(Arg::flag("gpu_render_stage", std::nullopt, "gpu-render-stage",
                           "Enable GPU render stage tracing (only with --mode custom)"));
  // This switch and cpu_scheduling default to "true", matching the initialisers of
  // CaptureSwitches; the other four declare no default here.
  args.push_back(Arg::flag("gpu_metrics", std::nullopt, "gpu-metrics",
                           "Enable GPU metrics tracing (only with --mode custom)")
                     .with_default("true"));
  args.push_back(Arg::flag("cpu_scheduling", std::nullopt, "cpu-scheduling",
                           "Enable CPU scheduling tracing (only with --mode custom)")
                     .with_default("true"));
  args.push_back(Arg::flag("xr_runtime", std::nullopt, "xr-runtime",
                           "Enable XR runtime metrics (only with --mode custom)"));
  args.push_back(Arg::flag("vulkan_layer", std::nullopt, "vulkan-layer",
                           "Enable Vulkan OS layer tracing (only with --mode custom)"));
  args.push_back(Arg::flag("extended_scheduling", std::nullopt, "extended-scheduling",
                           "Enable extended scheduling events (only with --mode custom)"));
  return args;
}

// A named option without a short form whose text must be a signed 64-bit integer. Callers chain a
// default, or a delimiter and the append action, onto the returned argument.
Arg i64_option(const char* id, const char* long_name, const char* value_name, const char* help) {
  return Arg::option(id, std::nullopt, long_name, value_name, help).with_parser(ValueParser::i64());
}

// Converts the stored text a second time, since the matches are read here as text. The id must
// belong to an argument declared with the i64 parser, as `utid`, `start_ts` and `end_ts` of
// `thread-state` are.
std::int64_t required_signed(const ArgMatches& m, const char* id) {
  auto value = parse_signed(required_text(m, id));
  // The parser checked the range; an unreadable value means the matches were
  // not made by it.
  if (!value) return 0;
  return *value;
}

// Keeps the order of the values and skips a text that does not parse, so the result can be shorter
// than the list in the matches. For `--start-ts 100,200` it returns {100, 200}. The start and end
// lists are read separately, and their lengths are not compared here.
std::vector<std::int64_t> signed_list(const ArgMatches& m, const char* id) {
  std::vector<std::int64_t> out;
  for (const auto& text : text_list(m, id)) {
    if (auto v = parse_signed(text)) out.push_back(*v);
  }
  return out;
}

// Serves both `capture` and `start`, which get these six ids from trace_capture_args. An id
// renamed there must be renamed here too.
perf_args::CaptureSwitches read_switches(const ArgMatches& m) {
  perf_args::CaptureSwitches s;
  s.gpu_render_stage = required_flag(m, "gpu_render_stage");
  s.gpu_metrics = required_flag(m, "gpu_metrics");
  s.cpu_scheduling = required_flag(m, "cpu_scheduling");
  s.xr_runtime = required_flag(m, "xr_runtime");
  s.vulkan_layer = required_flag(m, "vulkan_layer");
  s.extended_scheduling = required_flag(m, "extended_scheduling");
  return s;
}

}  // namespace

// Takes the command by value and hands it back extended, so callers move it in and keep the
// result. A new subcommand also needs an alternative in PerfCommand::Value and a branch in
// from_matches; without the branch it would parse and then end in unknown_subcommand.
Command PerfCommand::add_arguments(Command perf) {
  perf.with_subcommand(subcommand("capture", "Capture",
                                  "Capture a timed Perfetto trace from a connected device",
                                  trace_capture_args(true)));
  perf.with_subcommand(
      subcommand("context", "Context", "Get performance analysis context/prompt",
                 {session_positional("Optional session ID for trace-specific context", false)}));
  // Both options append and split at commas, so `--start-ts 1,2 --start-ts 3` gathers 1, 2 and 3
  // under one id. That is why from_matches reads them as lists.
  perf.with_subcommand(subcommand(
      "gpu-counters", "GpuCounters", "Get GPU counter metrics for frame ranges",
      {session_positional(),
       i64_option("start_ts", "start-ts", "START_TS",
                  "Start timestamps in nanoseconds (comma-separated)")
           .with_action(ArgAction::Append)
           .with_delimiter(','),
       i64_option("end_ts", "end-ts", "END_TS", "End timestamps in nanoseconds (comma-separated)")
           .with_action(ArgAction::Append)
           .with_delimiter(',')}));
  perf.with_subcommand(subcommand(
      "analyze-trace", "AnalyzeTrace",
      "Perform a complete performance analysis on a Perfetto trace",
      {session_positional(
           "Session ID (trace file name). If omitted, uses the most recently captured trace",
           false),
       Arg::option("focus", std::nullopt, "focus", "FOCUS",
                   "Analysis focus area: overview (default), gpu, cpu, frames, threads")
           .with_default("overview")}));
  perf.with_subcommand(subcommand(
      "hex-to-datetime", "HexToDatetime", "Convert a hexadecimal timestamp to datetime",
      {text_positional("hex_str", "HEX_STR", "Hexadecimal string representing Unix timestamp")}));
  perf.with_subcommand(
      subcommand("load", "Load", "Load a Perfetto trace for analysis", {session_positional()}));
  perf.with_subcommand(subcommand("open", "Open",
                                  "Open a Perfetto trace in the Perfetto UI (ui.perfetto.dev)",
                                  {session_positional()}));
  perf.with_subcommand(subcommand(
      "query", "Query", "Run a SQL query on a loaded trace",
      {session_positional(), text_positional("query", "QUERY", "SQL query to execute")}));
  perf.with_subcommand(subcommand("start", "Start",
                                  "Start a background Perfetto capture (manual start/stop)",
                                  trace_capture_args(false)));
  // The u32 parser on `pid` is what makes the narrowing cast in from_matches lossless.
  perf.with_subcommand(subcommand(
      "stop", "Stop", "Stop a background Perfetto capture and pull the trace",
      {text_positional("pid", "PID",
                       "PID of the background perfetto process (from 'vorn perf start' output)")
           .with_parser(ValueParser::u32()),
       text_positional("output_name", "OUTPUT_NAME",
                       "Output name (from 'vorn perf start' output)")}));
  // The default window runs from 0 to 10^18 nanoseconds, which is 10^9 seconds or about 31.7
  // years, so in practice it leaves the end open while still fitting a signed 64-bit value.
  // ThreadState repeats both numbers as initialisers.
  perf.with_subcommand(
      subcommand("thread-state", "ThreadState", "Get thread state information from a trace",
                 {session_positional(),
                  text_positional("utid", "UTID", "Unique thread identifier (utid)")
                      .with_parser(ValueParser::i64()),
                  i64_option("start_ts", "start-ts", "START_TS", "Start time in nanoseconds")
                      .with_default("0"),
                  i64_option("end_ts", "end-ts", "END_TS", "End time in nanoseconds")
                      .with_default("1000000000000000000")}));
  perf.with_subcommand(
      subcommand("compare", "Compare", "Compare two Perfetto traces and produce a delta report",
                 {text_positional("baseline_id", "BASELINE_ID",
                                  "Session ID of the baseline trace (before optimization)"),
                  text_positional("comparison_id", "COMPARISON_ID",
                                  "Session ID of the comparison trace (after optimization)")}));
  perf.with_subcommand(
      subcommand("traces", "Traces", "List available Perfetto traces",
                 {Arg::option("limit", 'l', "limit", "LIMIT", "Maximum number of traces to list")
                      .with_parser(ValueParser::u64())
                      .with_default("10")}));
  return perf;
}

PerfCommand PerfCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  // Until a branch assigns it, the value holds a default Capture, the first alternative of the
  // variant. A name without a branch must therefore not fall through to the return, which is why
  // the chain ends in unknown_subcommand.
  PerfCommand out;
  if (name == "capture") {
    Capture c;
    c.mode = required_text(m, "mode");
    // required_unsigned yields a wider integer; the u32 parser declared for `duration` has already
    // limited it to 4294967295, so the cast drops no bits.
    c.duration = static_cast<std::uint32_t>(required_unsigned(m, "duration"));
    c.app = optional_text(m, "app");
    c.output = optional_text(m, "output");
    c.switches = read_switches(m);
    out.value = std::move(c);
  } else if (name == "context") {
    out.value = Context{optional_text(m, "session_id")};
  } else if (name == "gpu-counters") {
    out.value = GpuCounters{required_text(m, "session_id"), signed_list(m, "start_ts"),
                            signed_list(m, "end_ts")};
  } else if (name == "analyze-trace") {
    out.value = AnalyzeTrace{optional_text(m, "session_id"), required_text(m, "focus")};
  } else if (name == "hex-to-datetime") {
    out.value = HexToDatetime{required_text(m, "hex_str")};
  } else if (name == "load") {
    out.value = Load{required_text(m, "session_id")};
  } else if (name == "open") {
    out.value = Open{required_text(m, "session_id")};
  } else if (name == "query") {
    auto session_id = required_text(m, "session_id");
    out.value = Query{std::move(session_id), required_text(m, "query")};
  } else if (name == "start") {
    Start s;
    s.mode = required_text(m, "mode");
    s.app = optional_text(m, "app");
    s.output = optional_text(m, "output");
    s.switches = read_switches(m);
    out.value = std::move(s);
  } else if (name == "stop") {
    auto pid = static_cast<std::uint32_t>(required_unsigned(m, "pid"));
    out.value = Stop{pid, required_text(m, "output_name")};
  } else if (name == "thread-state") {
    ThreadState t;
    t.session_id = required_text(m, "session_id");
    t.utid = required_signed(m, "utid");
    t.start_ts = required_signed(m, "start_ts");
    t.end_ts = required_signed(m, "end_ts");
    out.value = std::move(t);
  } else if (name == "compare") {
    auto baseline = required_text(m, "baseline_id");
    out.value = Compare{std::move(baseline), required_text(m, "comparison_id")};
  } else if (name == "traces") {
    out.value = Traces{required_unsigned(m, "limit")};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

Command PerfArgs::add_arguments(Command perf) {
  // The group has no members, unlike those made by subcommand(), which list their argument ids.
  perf.with_group(ArgGroup{"PerfArgs", {}, true, false});
  perf = PerfCommand::add_arguments(std::move(perf));
  perf.needs_subcommand();
  return perf;
}

// Passes the matches on by mutable reference, as reading the subcommand requires; the caller
// should not expect them to be unchanged afterwards.
PerfArgs PerfArgs::from_matches(ArgMatches& matches) {
  return PerfArgs{PerfCommand::from_matches(matches)};
}

}  // namespace vorn::cli::tree
