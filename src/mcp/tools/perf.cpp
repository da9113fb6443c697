/*
 * Turns tool calls into calls of the perf library. A route reads the JSON arguments into a request
 * record, refuses when performance tools are disabled, and only then runs the tool's body, which
 * opens a ToolCallRecord, logs the call and returns its outcome through that record. The trace
 * bodies share the server's loaded trace sessions, while the capture bodies work on a headset
 * picked through tool_choice. A background capture takes two calls, and the pid and output_name
 * that the first one returns are what the second one needs.
 */
#include "mcp/tools/perf.hpp"

#include <exception>
#include <functional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "mcp/catalog/definitions.hpp"
#include "mcp/logging.hpp"
#include "mcp/tools/headset.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/tool_call.hpp"
#include "perf/analysis.hpp"
#include "perf/capture.hpp"
#include "perf/compare.hpp"
#include "perf/config.hpp"
#include "perf/context.hpp"
#include "perf/error.hpp"
#include "perf/queries.hpp"
#include "perf/traces.hpp"
#include "util/datetime.hpp"
#include "util/json.hpp"

namespace vorn::mcp::tools {

namespace {

using Body = std::function<ToolOutcome(ServerState&, const RequestRecord&)>;
// A body that ends early when the client cancels the call.
using StoppableBody = std::function<ToolOutcome(ServerState&, const RequestRecord&, std::stop_token)>;

constexpr std::string_view kPerfToolLog = "vorn_lib::mcp::tools::perf";

// The most text a query's answer holds, as JSON writes it: the answer's
// limit less room for the note of rows left out. Far more than an assistant
// reads, and it keeps a query over millions of rows from costing gigabytes.
constexpr std::size_t kMaxQueryText = kMaxAnswerText - 1024;

// The caller's format string is checked against its arguments at compile time. The finished text
// then goes in as an argument of a second format, so braces inside a query or a path are printed
// as they are and not read as placeholders.
template <typename... A>
void called(fmt::format_string<A...> f, A&&... args) {
  mcp_log(kPerfToolLog, log::Level::Info, "Tool called: {}",
          fmt::format(f, std::forward<A>(args)...));
}

std::optional<std::string> optional_text(const RequestRecord& r, std::string_view field) {
  return r.get<std::string>(field);
}

// An absent session_id goes on as nullopt, which leaves that case to resolve_session_id. Its
// callers run it inside the lambda given to settle_tool_call, so that an error thrown while
// resolving reaches that function.
std::string session_of(const RequestRecord& r) {
  return perf::resolve_session_id(optional_text(r, "session_id"));
}

// The mode word of a capture request: absent is standard; an unknown word is
// the failure that ends the call before anything runs on the headset.
perf::CaptureMode request_mode(const RequestRecord& r) {
  auto word = optional_text(r, "mode");
  if (!word) return perf::CaptureMode::Standard;
  auto mode = perf::parse_perfetto_mode(*word);
  if (!mode) throw Error(perf::unknown_capture_mode_message(*word));
  return *mode;
}

// The options of a capture, on the call's headset (tool_choice, with its
// `target`), which the capture chooses after the request's own refusals, as
// a command's does.
perf::CaptureOptions capture_options(const ServerState& server, const RequestRecord& r,
                                     perf::CaptureMode mode, std::uint32_t duration_ms) {
  perf::CaptureOptions o;
  o.app = optional_text(r, "app");
  o.output_name = optional_text(r, "output_name");
  auto choice = tool_choice(server, optional_text(r, "target"));
  o.device = std::move(choice.option);
  o.device_words = std::move(choice.words);
  o.duration_ms = duration_ms;
  // GPU metrics and CPU scheduling are on unless the call turns them off; the other four switches
  // are off unless the call asks for them.
  o.gpu_render_stage = r.get<bool>("gpu_render_stage").value_or(false);
  o.gpu_metrics = r.get<bool>("gpu_metrics").value_or(true);
  o.cpu_scheduling = r.get<bool>("cpu_scheduling").value_or(true);
  o.xr_runtime = r.get<bool>("xr_runtime").value_or(false);
  o.vulkan_layer = r.get<bool>("vulkan_layer").value_or(false);
  o.extended_scheduling = r.get<bool>("extended_scheduling").value_or(false);
  o.mode = mode;
  return o;
}

void add_mode(nlohmann::json& reply, perf::CaptureMode mode) {
  reply["mode"] = perf::capture_mode_name(mode);
  reply["mode_description"] = perf::capture_mode_description(mode);
}

// A value that can't be parsed is still answered as a success, with the text "Invalid hex
// timestamp" for the assistant to read. The dereference needs hex_str to be present once the
// record has been read.
ToolOutcome hex_to_datetime(ServerState&, const RequestRecord& r) {
  ToolCallRecord record("hex_to_datetime", r);
  const std::string hex = *r.get<std::string>("hex_str");
  called("hex_to_datetime hex_str={}", hex);
  auto time = perf::parse_hex_timestamp(hex);
  return record.finish(
      ToolOutcome::success(time ? util::rfc3339_utc_seconds(*time) : "Invalid hex timestamp"));
}

// The shape of the answer depends on what is found: a JSON array of ids when there are traces, but
// the object of no_traces_reply when there are none.
ToolOutcome get_traces(ServerState&, const RequestRecord& r) {
  ToolCallRecord record("get_traces", r);
  const auto limit = *r.get<std::uint64_t>("limit");
  called("get_traces limit={}", limit);
  auto ids = perf::list_traces(static_cast<std::size_t>(limit));
  if (ids.empty()) return record.finish(ToolOutcome::success(no_traces_reply()));
  return record.finish(ToolOutcome::success(util::json_text(nlohmann::json(ids), 2)));
}

ToolOutcome load_trace(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("load_trace_for_analysis", r);
  // The next step of the analysis, told to the assistant alone: a terminal
  // has no such tool to call.
  constexpr std::string_view kNextStep = "\nPlease call get_perfetto_context if you haven't already.";
  // The lambda returns the answer's text alone; settle_tool_call makes the ToolOutcome from it, so
  // neither branch builds one itself.
  return settle_tool_call(record, [&] {
    // A given trace_path wins: session_id is then neither resolved nor logged, even when the call
    // names both.
    if (auto path = optional_text(r, "trace_path")) {
      called("load_trace_for_analysis trace_path={}", *path);
      return perf::load_trace_file(server.trace_sessions(), *path) + std::string(kNextStep);
    }
    auto id = session_of(r);
    called("load_trace_for_analysis session_id={}", id);
    return perf::load_trace_session(server.trace_sessions(), id) + std::string(kNextStep);
  });
}

// Takes a file or a session, with trace_path tried first as in load_trace. Both ways pass the same
// text limit and the same stop token, so a change to either belongs in both calls.
ToolOutcome run_sql_query(ServerState& server, const RequestRecord& r, std::stop_token cancel) {
  ToolCallRecord record("run_sql_query", r);
  return settle_tool_call(record, [&] {
    const std::string sql = *r.get<std::string>("query");
    if (auto path = optional_text(r, "trace_path")) {
      called("run_sql_query trace_path={} query={}", *path, sql);
      return perf::query_trace_path(server.trace_sessions(), *path, sql, kMaxQueryText, cancel);
    }
    auto id = session_of(r);
    called("run_sql_query session_id={} query={}", id, sql);
    return perf::query_trace_session(server.trace_sessions(), id, sql, kMaxQueryText, cancel);
  });
}

ToolOutcome trace_thread_state(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("trace_thread_state", r);
  return settle_tool_call(record, [&] {
    auto id = session_of(r);
    const auto utid = *r.get<std::int64_t>("utid");
    called("trace_thread_state session_id={} utid={}", id, utid);
    // The window goes on as start and then end. Both are plain 64-bit integers, as utid is, so
    // arguments in the wrong order would still compile.
    return perf::thread_state_report(server.trace_sessions(), id, utid,
                                     *r.get<std::int64_t>("start_ts"),
                                     *r.get<std::int64_t>("end_ts"));
  });
}

// An absent list is read as an empty one, and the lengths of the two lists are not compared here.
// The logged frame count is that of start_ts alone: three starts log frames=3 whatever end_ts
// holds.
ToolOutcome gpu_counters(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("get_counter_for_gpu_frames", r);
  return settle_tool_call(record, [&] {
    auto id = session_of(r);
    using List = std::vector<std::int64_t>;
    const auto starts = r.get<List>("start_ts").value_or(List{});
    const auto ends = r.get<List>("end_ts").value_or(List{});
    called("get_counter_for_gpu_frames session_id={} frames={}", id, starts.size());
    return perf::gpu_counters_for_frames(server.trace_sessions(), id, starts, ends);
  });
}

// Unlike the tools that go through session_of, this one hands session_id on unresolved, so an
// absent id reaches the context function as nullopt. The text that comes back is finished as a
// success.
ToolOutcome perfetto_context(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("get_perfetto_context", r);
  called("get_perfetto_context session_id={}", debug_field(r, "session_id"));
  return record.finish(ToolOutcome::success(
      perf::perfetto_context_for_session(server.trace_sessions(), optional_text(r, "session_id"))));
}

ToolOutcome analyze_trace(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("analyze_trace", r);
  return settle_tool_call(record, [&] {
    auto id = session_of(r);
    // Only an absent focus becomes "overview"; a given word goes on to the analysis as it stands.
    const std::string focus = optional_text(r, "focus").value_or("overview");
    called("analyze_trace session_id={} focus={}", id, focus);
    // The ordered type keeps the keys in the order to_json adds them, where plain nlohmann::json
    // would sort them by name.
    nlohmann::ordered_json json;
    perf::to_json(json, perf::analyze_trace_session(server.trace_sessions(), id, focus));
    return util::json_text(json, 2);
  });
}

// Both ids are used as given, without session_of, so there is no fallback to another session here.
// The baseline goes first; a swap would compile and turn the comparison round.
ToolOutcome compare_traces(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("compare_traces", r);
  return settle_tool_call(record, [&] {
    const std::string baseline = *r.get<std::string>("baseline_id");
    const std::string comparison = *r.get<std::string>("comparison_id");
    called("compare_traces baseline={} comparison={}", baseline, comparison);
    return perf::compare_trace_sessions(server.trace_sessions(), baseline, comparison);
  });
}

// The steps run from cheap to costly: the mode word, then the duration, then the log line, then
// the capture. A bad mode or duration therefore ends the call before tool_choice is asked for a
// headset.
ToolOutcome capture_trace(ServerState& server, const RequestRecord& r, std::stop_token cancel) {
  ToolCallRecord record("capture_perfetto_trace", std::nullopt);
  return settle_tool_call(record, [&] {
    const auto mode = request_mode(r);
    // Without duration_ms the capture lasts 5000 ms, which is five seconds.
    const auto duration =
        static_cast<std::uint32_t>(r.get<std::uint64_t>("duration_ms").value_or(5000));
    perf::check_capture_duration(duration, "start_perfetto_capture");
    called("capture_perfetto_trace mode={} duration={}ms", perf::capture_mode_name(mode), duration);
    perf::CaptureResult result;
    try {
      result = perf::capture_timed_trace(capture_options(server, r, mode, duration),
                                         std::move(cancel));
    } catch (const perf::PerfError& e) {
      // The adb child is ended at the limit; Perfetto itself may go on.
      if (e.kind() == perf::PerfError::Kind::CaptureFailed &&
          e.detail() == "Perfetto capture timed out") {
        throw Error(std::string(e.what()) + " (the capture may still be running on the headset)");
      }
      throw;
    }
    // This JSON type holds its keys sorted by name, so the order of the assignments does not
    // affect the text.
    nlohmann::json reply;
    reply["app"] = result.app;
    reply["duration_ms"] = result.duration_ms;
    add_mode(reply, mode);
    reply["session_id"] = result.session_id;
    reply["size_bytes"] = result.size_bytes;
    reply["success"] = true;
    reply["trace_path"] = result.trace_path.string();
    return util::json_text(reply, 2);
  });
}

// Gives 0 as the duration and skips check_capture_duration, since this capture is ended by
// stop_perfetto_capture and not by a set time. This body stores nothing about the capture, so the
// caller has to keep the pid and output_name from the reply.
ToolOutcome start_capture(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("start_perfetto_capture", std::nullopt);
  return settle_tool_call(record, [&] {
    const auto mode = request_mode(r);
    called("start_perfetto_capture mode={}", perf::capture_mode_name(mode));
    auto started = perf::start_background_capture(capture_options(server, r, mode, 0));
    nlohmann::json reply;
    reply["app"] = started.app;
    add_mode(reply, mode);
    reply["output_name"] = started.output_name;
    reply["pid"] = started.pid;
    reply["success"] = true;
    return util::json_text(reply, 2);
  });
}

ToolOutcome stop_capture(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("stop_perfetto_capture", std::nullopt);
  return settle_tool_call(record, [&] {
    const auto pid = static_cast<std::uint32_t>(*r.get<std::uint64_t>("pid"));
    const std::string name = *r.get<std::string>("output_name");
    called("stop_perfetto_capture pid={} output_name={}", pid, name);
    // The headset is chosen afresh from this call's target and not remembered from the start. A
    // capture started with a target therefore needs the same target here, or the choice may fall
    // on another headset.
    const auto choice = tool_choice(server, optional_text(r, "target"));
    auto stopped = perf::stop_background_capture(pid, name, choice.option, choice.words);
    nlohmann::json reply;
    reply["app"] = stopped.app;
    reply["session_id"] = stopped.session_id;
    reply["size_bytes"] = stopped.size_bytes;
    reply["success"] = true;
    reply["trace_path"] = stopped.trace_path.string();
    return util::json_text(reply, 2);
  });
}

// The refusal comes before anything else of the body: no record, no log line.
ToolRoute perf_route(std::string_view name, bool runs_at_once, StoppableBody body) {
  const catalog::ToolSpec& spec = catalog::tool_spec(name);
  const RecordSpec& record = spec.record();
  // Capturing this reference by reference binds to the record itself and not to the local name, so
  // the reader stays valid after perf_route returns, for as long as the catalog's record lives.
  auto read = [&record](Json args) { return read_request(record, std::move(args)); };
  auto guarded = [body = std::move(body)](ServerState& server, RequestRecord request,
                                          std::stop_token cancel) {
    // The flag is read on each call and not when the route is built; perf_tool_router adds its
    // routes either way.
    if (server.disable_perf_tools()) return ToolOutcome::failure(std::string(kPerfToolsDisabled));
    return body(server, request, std::move(cancel));
  };
  return {catalog::tool_definition(spec),
          runs_at_once ? sync_tool_entry<RequestRecord>(read, std::move(guarded))
                       : async_tool_entry<RequestRecord>(read, std::move(guarded))};
}

// Adapts a body without a stop token, which a cancel therefore cannot reach. The overload is
// picked by the body's parameters, because std::function accepts only a callable that fits its
// signature: &load_trace takes two and lands here, &run_sql_query takes three and goes to the
// overload above. The lambda below takes three as well, so this call does not come back to itself.
ToolRoute perf_route(std::string_view name, bool runs_at_once, Body body) {
  return perf_route(name, runs_at_once,
                    [body = std::move(body)](ServerState& server, const RequestRecord& request,
                                             std::stop_token) { return body(server, request); });
}

}  // namespace

std::string no_traces_reply() {
  nlohmann::json reply;
  reply["count"] = 0;
  reply["message"] = "No trace files found.";
  // A braced list of plain strings becomes a JSON array; nlohmann makes an object only when every
  // element is itself a pair that starts with a string.
  reply["next_steps"] = {
      "Capture a new trace: use capture_perfetto_trace (requires a connected Vyrel device)",
      "Load an existing .pftrace file: use load_trace_for_analysis with a session_id",
      "Check device connection: use vorn_device with action 'list'"};
  // Set explicitly so that the reply holds [] here; a value left unset would be written as null.
  reply["traces"] = nlohmann::json::array();
  return util::json_text(reply);
}

// Each name must be one the catalog knows, since perf_route looks it up there. The two routes
// marked true run at once, and their bodies use no trace session. Only run_sql_query and
// capture_perfetto_trace have bodies that take the stop token.
ToolRouter perf_tool_router() {
  ToolRouter router;
  router.add_route(perf_route("hex_to_datetime", true, &hex_to_datetime));
  router.add_route(perf_route("load_trace_for_analysis", false, &load_trace));
  router.add_route(perf_route("run_sql_query", false, &run_sql_query));
  router.add_route(perf_route("trace_thread_state", false, &trace_thread_state));
  router.add_route(perf_route("get_counter_for_gpu_frames", false, &gpu_counters));
  router.add_route(perf_route("get_perfetto_context", false, &perfetto_context));
  router.add_route(perf_route("get_traces", true, &get_traces));
  router.add_route(perf_route("analyze_trace", false, &analyze_trace));
  router.add_route(perf_route("compare_traces", false, &compare_traces));
  router.add_route(perf_route("capture_perfetto_trace", false, &capture_trace));
  router.add_route(perf_route("start_perfetto_capture", false, &start_capture));
  router.add_route(perf_route("stop_perfetto_capture", false, &stop_capture));
  return router;
}

}  // namespace vorn::mcp::tools
