/*
 * Runs the `vorn perf` commands: `run_perf` visits the command variant with `Bodies`, whose
 * overloads hand the work to the `perf` functions and write the outcome to `Streams`. Commands
 * that read a stored trace share one `TraceSessions` map, which lives as long as the run. Capture
 * commands check the mode word first, and their intro waits for a callback from the capture code.
 * Records become JSON through `perf_record_json`, while reports that arrive as text go through
 * `format_result_text` or out as they are. `open_trace_in_web_ui` needs no session: it binds a
 * local port, has the UI opened and then serves the file.
 */
#include "commands/perf.hpp"

#include <filesystem>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "perf/analysis.hpp"
#include "perf/capture.hpp"
#include "perf/compare.hpp"
#include "perf/config.hpp"
#include "perf/context.hpp"
#include "perf/queries.hpp"
#include "perf/report.hpp"
#include "perf/session.hpp"
#include "perf/traces.hpp"
#include "perf/web_ui.hpp"
#include "platform/browser.hpp"
#include "platform/fs.hpp"
#include "util/datetime.hpp"
#include "util/error.hpp"

namespace vorn::commands {

namespace {

using cli::tree::PerfCommand;

// The members come out in the order `perf::to_json` inserts them, because `ordered_json` does not
// sort keys. A record type needs a `perf::to_json` overload that takes an `ordered_json`.
template <typename Record>
std::string perf_record_json(const Record& record) {
  nlohmann::ordered_json json;
  perf::to_json(json, record);
  return to_pretty_json(json) + "\n";
}

// The mode word, checked before anything is printed or run.
perf::CaptureMode capture_mode(const std::string& word) {
  auto mode = perf::parse_perfetto_mode(word);
  if (!mode) throw Error(perf::unknown_capture_mode_message(word));
  return *mode;
}

// Called from the `on_headset_chosen` callbacks, so a capture that fails before that point prints
// no intro. The text is put together first and goes out in one write.
void print_capture_intro(Streams& io, const std::string& first_line, perf::CaptureMode mode,
                         const std::optional<std::string>& app) {
  std::string text = first_line;
  text += fmt::format("  Mode: {}\n", perf::capture_mode_description(mode));
  text += app ? fmt::format("  Target app: {}\n", *app) : "  Auto-detecting running app...\n";
  io.out(text);
}

// Copies the switches one by one, so a new field in `CaptureSwitches` has no effect until it is
// added here as well. `on_headset_chosen` is left for the caller to set.
perf::CaptureOptions capture_options(perf::CaptureMode mode, const std::optional<std::string>& app,
                                     const std::optional<std::string>& output,
                                     std::uint32_t duration_ms,
                                     const cli::tree::perf_args::CaptureSwitches& s,
                                     const std::optional<std::string>& device) {
  perf::CaptureOptions o;
  o.device = device;
  o.app = app;
  o.output_name = output;
  o.duration_ms = duration_ms;
  o.gpu_render_stage = s.gpu_render_stage;
  o.gpu_metrics = s.gpu_metrics;
  o.cpu_scheduling = s.cpu_scheduling;
  o.xr_runtime = s.xr_runtime;
  o.vulkan_layer = s.vulkan_layer;
  o.extended_scheduling = s.extended_scheduling;
  o.mode = mode;
  return o;
}

std::string load_hint(const std::string& session_id) {
  return fmt::format("\nTo analyze this trace, run:\n  vorn perf load {}\n", session_id);
}

// The visitor for `PerfCommand`. It holds references to the streams, the sessions and the device,
// so it must not outlive the call that made it.
struct Bodies {
  Streams& io;
  const perf::TraceSessions& sessions;
  const std::optional<std::string>& device;
  OutputFormat format;

  void operator()(const PerfCommand::Capture& c) const {
    auto mode = capture_mode(c.mode);
    // Refuses a bad duration before the options are built and the capture begins; the second
    // argument names the command for a background capture.
    perf::check_capture_duration(c.duration, "`vorn perf start`");
    auto options = capture_options(mode, c.app, c.output, c.duration, c.switches, device);
    // The lambda captures `mode` and `c` by reference, which holds as long as it is called while
    // `capture_trace` runs in this same scope.
    options.on_headset_chosen = [&] {
      print_capture_intro(io,
                          fmt::format("Starting Perfetto capture (mode: {}) for {}ms...\n",
                                      perf::capture_mode_name(mode), c.duration),
                          mode, c.app);
    };
    auto r = perf::capture_trace(options);
    if (format == OutputFormat::Json) return io.out(perf_record_json(r));
    io.out(fmt::format(
        "\nPerfetto trace captured successfully!\n  Mode: {}\n  Path: {}\n  Size: {} bytes\n  "
        "Duration: {}ms\n  App: {}\n  Session ID: {}\n{}",
        perf::capture_mode_name(mode), r.trace_path.string(), r.size_bytes, r.duration_ms, r.app,
        r.session_id, load_hint(r.session_id)));
  }

  void operator()(const PerfCommand::Start& c) const {
    auto mode = capture_mode(c.mode);
    // The duration is 0 because a background capture has no set length here: it is ended with
    // `vorn perf stop`.
    auto options = capture_options(mode, c.app, c.output, 0, c.switches, device);
    options.on_headset_chosen = [&] {
      print_capture_intro(io,
                          fmt::format("Starting background Perfetto capture (mode: {})...\n",
                                      perf::capture_mode_name(mode)),
                          mode, c.app);
    };
    auto r = perf::start_background_capture(options);
    if (format == OutputFormat::Json) return io.out(perf_record_json(r));
    // The PID and the output name are repeated in the closing hint because `stop` takes both, in
    // that order.
    io.out(fmt::format(
        "\nPerfetto capture started in background!\n  PID: {}\n  Mode: {}\n  App: {}\n  Output "
        "name: {}\n\nTo stop the capture and pull the trace, run:\n  vorn perf stop {} {}\n",
        r.pid, r.mode, r.app, r.output_name, r.pid, r.output_name));
  }

  void operator()(const PerfCommand::Stop& c) const {
    io.out(fmt::format("Stopping Perfetto capture (PID {})...\n", c.pid));
    auto r = perf::stop_background_capture(c.pid, c.output_name, device);
    if (format == OutputFormat::Json) return io.out(perf_record_json(r));
    io.out(fmt::format(
        "\nPerfetto trace captured successfully!\n  Path: {}\n  Size: {} bytes\n  App: {}\n  "
        "Session ID: {}\n{}",
        r.trace_path.string(), r.size_bytes, r.app, r.session_id, load_hint(r.session_id)));
  }

  void operator()(const PerfCommand::Traces& c) const {
    io.out(perf::format_trace_list(static_cast<std::size_t>(c.limit), format));
  }

  void operator()(const PerfCommand::HexToDatetime& c) const {
    auto time = perf::parse_hex_timestamp(c.hex_str);
    if (!time) throw Error(fmt::format("Invalid hex timestamp: {}", c.hex_str));
    io.out(util::rfc3339_utc_seconds(*time) + "\n");
  }

  void operator()(const PerfCommand::Load& c) const {
    io.out(fmt::format("Loading trace: {}\n", c.session_id));
    io.out(perf::load_trace_session(sessions, c.session_id) + "\n");
  }

  void operator()(const PerfCommand::Query& c) const {
    const auto layout =
        format == OutputFormat::Table ? perf::JsonLayout::Pretty : perf::JsonLayout::Compact;
    // The rows go out as they arrive. A failure after some of them leaves
    // the array unclosed, ended by a line feed so that the error line that
    // follows starts a line of its own.
    bool open = false;
    try {
      perf::write_query_rows(sessions, c.session_id, c.query, layout, [&](std::string_view text) {
        // `open` is false while a piece is being written, so if `io.out` itself throws, the
        // handler does not write to the same output again. If the query fails before its first
        // piece, `open` was never set and no stray blank line appears.
        open = false;
        io.out(text);
        open = true;
      });
    } catch (...) {
      if (open) io.out("\n");
      throw;
    }
    io.out("\n");
  }

  void operator()(const PerfCommand::Open& c) const {
    open_trace_in_web_ui(io, c.session_id, perf::kTraceServerPort);
  }

  void operator()(const PerfCommand::AnalyzeTrace& c) const {
    // The session ID is resolved in a step of its own, so a wrong ID and a failed analysis are
    // reported under different contexts.
    auto id = with_context("Failed to resolve session ID",
                           [&] { return perf::resolve_session_id(c.session_id); });
    auto summary = with_context("Failed to analyze trace",
                                [&] { return perf::analyze_trace_session(sessions, id, c.focus); });
    if (format == OutputFormat::Json) return io.out(perf_record_json(summary));
    io.out(perf::format_trace_summary(summary));
  }

  void operator()(const PerfCommand::Compare& c) const {
    // The report is already JSON text, so the JSON format needs only a line feed and the other
    // formats are rendered from that same text.
    auto report = perf::compare_trace_sessions(sessions, c.baseline_id, c.comparison_id);
    if (format == OutputFormat::Json) return io.out(report + "\n");
    io.out(perf::format_comparison_text(c.baseline_id, c.comparison_id, report));
  }

  void operator()(const PerfCommand::ThreadState& c) const {
    print_result(perf::thread_state_report(sessions, c.session_id, c.utid, c.start_ts, c.end_ts));
  }

  void operator()(const PerfCommand::GpuCounters& c) const {
    print_result(perf::gpu_counters_for_frames(sessions, c.session_id, c.start_ts, c.end_ts));
  }

  void operator()(const PerfCommand::Context& c) const {
    io.out(perf::perfetto_context_for_session(sessions, c.session_id));
  }

  void print_result(const std::string& text) const { io.out(format_result_text(text, format)); }
};

}  // namespace

// Only the table format re-indents. The `false` makes the parser return a discarded value instead
// of throwing, so text that is not JSON, the empty text included, falls through and goes out
// unchanged with a line feed. Keys keep their order: `{"b":1,"a":2}` still shows `b` first.
std::string format_result_text(const std::string& text, OutputFormat format) {
  if (format == OutputFormat::Table) {
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return to_pretty_json(parsed) + "\n";
  }
  return text + "\n";
}

void open_trace_in_web_ui(Streams& io, const std::string& session_id, std::uint16_t port) {
  auto path = perf::find_trace_file(session_id);
  // Resolving links and relative parts is optional: when `canonical` fails, the path found above
  // is used as it is.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (!ec) path = canonical;
  // The whole trace is read into memory before the port is bound, so an unreadable file ends the
  // command before a browser is opened.
  auto trace = with_context("Failed to read trace file", [&] { return platform::read_file(path); });

  // An `optional` lets the listener be built inside the `try` and still live until the trace is
  // served.
  std::optional<platform::LoopbackListener> listener;
  try {
    listener.emplace(port);
  } catch (const std::system_error&) {
    // The system error stays nested inside the new one, so its cause is not lost.
    std::throw_with_nested(
        Error(fmt::format("Failed to bind port {} — is another Perfetto server running?", port)));
  }
  // The listener is bound first, so the UI's request waits in its queue.
  // Only an opener that said so opened the UI; otherwise its address is the
  // user's to open.
  const auto address = perf::web_ui_address(listener->port());
  const bool opened = perf::open_in_browser(address);
  // 1048576 is 1024 * 1024, so a trace of 5242880 bytes shows as 5.0 MB. The port comes from the
  // listener, as in the UI's address.
  io.out(fmt::format("Serving trace ({:.1f} MB) on http://127.0.0.1:{}\n",
                     static_cast<double>(trace.size()) / 1048576.0, listener->port()));
  if (opened) {
    io.out("Perfetto UI will load the trace automatically.\n");
  } else {
    io.out(platform::unanswered_browser_text(address));
  }
  perf::serve_trace_once(*listener, trace);
  io.err("Trace served to Perfetto UI.\n");
}

void run_perf(Streams& io, const cli::tree::PerfCommand& command,
              const std::optional<std::string>& device, OutputFormat format) {
  // One map per run: every trace processor this run starts ends with it.
  perf::TraceSessions sessions;
  // `std::visit` needs an overload for each alternative, so a new perf command without one in
  // `Bodies` does not compile.
  std::visit(Bodies{io, sessions, device, format}, command.value);
}

}  // namespace vorn::commands
