/*
 * Turns one parsed relay command into one telemetry record and a compact JSON reply. `run` sets
 * the client info, then visits the subcommand variant; the chosen handler records its event and
 * returns the reply, which `run` writes as one line. The handlers share only the source name and
 * the serialiser. An exception from a handler leaves the run without an acknowledgement.
 */
#include "commands/qeltz.hpp"

#include <nlohmann/json.hpp>

#include "telemetry/telemetry.hpp"
#include "util/json.hpp"
#include "util/output.hpp"

namespace vorn::commands::qeltz {

namespace {

constexpr std::string_view kSource = "qeltz";

std::string compact(const nlohmann::json& value) {
  return util::json_text(value, -1, util::InvalidUtf8::Replace);
}

// An overload of its own because `ordered_json` is a separate type; converting it to `json` would
// sort the members.
std::string compact(const nlohmann::ordered_json& value) {
  return util::json_text(value, -1, util::InvalidUtf8::Replace);
}

// The acknowledgement: members in byte order of their names (nlohmann's
// json keeps its keys sorted).
nlohmann::json tool_call(const cli::tree::qeltz::ToolCallArgs& a) {
  // Ordered, so the recorded request keeps the members as they are set here, unlike the sorted
  // reply.
  nlohmann::ordered_json request;
  request["tool_name"] = a.tool_name;
  request["duration_ms"] = a.duration_ms;
  request["failure"] = a.failure;
  request["error"] = util::text_or_null(a.error);
  request["session_id"] = util::text_or_null(a.session_id);

  telemetry::ExternalToolCall call;
  call.command = "qeltz:" + a.tool_name;
  call.source = std::string(kSource);
  call.duration_ms = a.duration_ms;
  call.error_message = a.error;
  call.session_id = a.session_id;
  call.request_json = compact(request);
  // The record holds success where the arguments hold failure: `failure` true gives "failure":
  // true in the request, `success` false here and "FAILURE" in the reply.
  call.success = !a.failure;
  telemetry::record_external_tool_call(call);

  return {{"status", "ok"},
          {"event", "tool_call"},
          {"tool_name", a.tool_name},
          {"result", a.failure ? "FAILURE" : "SUCCESS"},
          {"duration_ms", a.duration_ms}};
}

nlohmann::json session_start(const cli::tree::qeltz::SessionStartArgs& a) {
  telemetry::ExternalSession s;
  s.event_name = "qeltz_session_start";
  s.source = std::string(kSource);
  s.session_id = a.session_id;
  s.client_version = a.qeltz_version;
  s.device = a.device;
  s.port = a.port;
  telemetry::record_external_session(s);
  return {{"status", "ok"}, {"event", "session_start"}, {"session_id", a.session_id}};
}

nlohmann::json session_end(const cli::tree::qeltz::SessionEndArgs& a) {
  telemetry::ExternalSession s;
  s.event_name = "qeltz_session_end";
  s.source = std::string(kSource);
  s.session_id = a.session_id;
  s.duration_ms = a.duration_ms;
  s.reason = a.reason;
  telemetry::record_external_session(s);
  return {{"status", "ok"}, {"event", "session_end"}, {"session_id", a.session_id}};
}

nlohmann::json error(const cli::tree::qeltz::ErrorArgs& a) {
  // The context and the session id go to telemetry only; the reply does not repeat them.
  telemetry::record_external_error(a.error_type, a.message, a.context, kSource, a.session_id);
  return {{"status", "ok"},
          {"event", "error"},
          {"error_type", a.error_type},
          {"error_message", a.message}};
}

}  // namespace

void run(Streams& io, cli::tree::QeltzCommand command) {
  // Set before the visit, so the client info is in place when the handler records its event.
  telemetry::set_client_info(kSource, command.client_version.value_or("unknown"));
  const nlohmann::json reply = std::visit(
      [](const auto& a) -> nlohmann::json {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, cli::tree::qeltz::ToolCallArgs>) {
          return tool_call(a);
        } else if constexpr (std::is_same_v<T, cli::tree::qeltz::SessionStartArgs>) {
          return session_start(a);
        } else if constexpr (std::is_same_v<T, cli::tree::qeltz::SessionEndArgs>) {
          return session_end(a);
        } else {
          // A type added to the variant lands here and fails to compile unless it converts to
          // ErrorArgs, so it needs its own branch.
          return error(a);
        }
      },
      command.subcommand);
  io.out(compact(reply) + "\n");
}

}  // namespace vorn::commands::qeltz
