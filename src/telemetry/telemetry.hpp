// The program's telemetry front: one process-wide session of the telemetry
// library, the identity of the assistant client, and one operation per kind
// of event the program records. None of them ever fails its caller; with
// telemetry off or not started every operation drops its event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "devtelemetry/session.hpp"

namespace vorn::telemetry {

using devtelemetry::ShipOutcome;

// The event name of every program event and the library's logger name.
inline constexpr std::string_view kStreamName = "tqos_dev_mcp_server_events";
inline constexpr std::string_view kAppName = "tqso_dev_mcp_server";
inline constexpr std::uint32_t kToolId = 10;

enum class CommandEventKind {
  ToolCall = 0,            // name "tool_call", type "tool_execution"
  McpServerLifecycle = 1,  // name "mcp_server_lifecycle", type "server_lifecycle"
};

struct CommandEvent {
  CommandEventKind kind = CommandEventKind::ToolCall;
  std::string command;  // event_cmd and feature
  bool success = true;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> request_json;
  std::optional<std::string> reason;
};

// "vorn/<version>+linux".
const std::string& telemetry_version();

// When this process was started as the detached uploader
// (`--devtelemetry-upload`), uploads and ends the process; otherwise returns.
void maybe_run_uploader(int argc, char** argv);

// The log targets of telemetry's own work: its library, the device id, the
// consent record and this front. Their trouble (a store that cannot be
// written, a device id that cannot be read, an endpoint that fails) is never
// the command's: a command line shows their lines from -v on, never at the
// default level.
inline constexpr std::string_view kLogTargets[] = {"devtelemetry", "machine_id",
                                                   "machine_consent", "vorn_lib::telemetry"};

// Whom a run's telemetry may keep waiting: nobody. Every event is only
// stored, and the detached uploader that the run's end starts sends it. A
// command-line run keeps its events in memory and, at its end, hands them to
// the uploader in a file of their own beside the store: it opens no store,
// reads no id, asks no service and sends nothing itself. The assistant
// server's operations are queued, from its first init on, for a worker thread
// that does them in order beside its answers, storing into the store and
// waiting for a crowd of processes as long as it takes them; its flush thread
// sends while it serves.
enum class Run { CommandLine, AssistantServer };

// Starts a session (replacing the one held, which is released unclosed).
// Without a logging endpoint nothing is started, and nothing recorded.
void init(Run run);
// Hands a command-line run's events over, or closes the held session, and
// starts the detached uploader unless one is at work or uploads back off;
// then finish(). The first command-line run that recorded anything with a
// terminal for its error output is to say there what is recorded
// (kRecordedLine, kTurnOffLine), once its own output, its error included,
// is done: say_notice_when_due.
void close();
// Says the notice close() found due, if any: the run's last words.
void say_notice_when_due();
// Ends the worker, if one runs: what is queued is done, with the waits that
// are left cut to a second in all; a worker still busy a few seconds later
// is left to the end of the process. Nothing otherwise.
void finish();
// Returns once the server's worker has done what was queued before the call.
void wait_until_stored();

// What telemetry records and how to turn it off, as the first recording run
// and `telemetry about` say it.
inline constexpr std::string_view kRecordedLine =
    "vorn records each command's name, options, result and duration (never the values you type).";
inline constexpr std::string_view kTurnOffLine = "Set VORN_DISABLE_TELEMETRY=1 to turn it off.";
inline constexpr std::string_view kMoreLine = "`vorn telemetry about` tells more.";

// "cli_startup" and "cli_shutdown": stored; the uploader sends them.
ShipOutcome record_cli_lifecycle(std::string_view event_name);
// The assistant server's own lifecycle and the editor relay: stored only.
void record_lifecycle(std::string_view event_name);
// The command a command-line run is about to run: a signal that ends the run
// before its end (Ctrl-C ends `log -f`) leaves its event, as a failure
// "ended by a signal" without a duration. The command's own event, when it
// comes, takes its place.
void record_command_start(const CommandEvent& event);
// A command event, stored; the uploader sends it.
ShipOutcome record_cli_command(const CommandEvent& event);
// A command event, stored only.
void log_cli_command(const CommandEvent& event);
// An assistant tool call, stored only; its request JSON is redacted and cut
// like the command line's arguments first.
void record_tool_call(CommandEvent event);
void record_resource_call(std::string_view uri, bool success, std::uint64_t duration_ms,
                          const std::optional<std::string>& error_message);

struct ExternalToolCall {
  std::string command;
  std::string source;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> session_id;
  std::optional<std::string> request_json;
  bool success = true;
};
void record_external_tool_call(const ExternalToolCall& call);

struct ExternalSession {
  std::string event_name;
  std::string source;
  std::string session_id;
  std::optional<std::string> client_version;
  std::optional<std::string> device;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> reason;
};
void record_external_session(const ExternalSession& session);

void record_external_error(std::string_view error_type, std::string_view error_message,
                           const std::optional<std::string>& context, std::string_view source,
                           const std::optional<std::string>& session_id);

// An event named by the caller, without the server properties; `data` is
// stored as its compact JSON text.
void record_external_event(std::string_view event_name, std::string_view source,
                           const nlohmann::json* data);

// The assistant client's name and version, which later events carry; each
// call replaces the earlier pair.
void set_client_info(std::string_view name, std::string_view version);
std::optional<std::string> client_name();
std::optional<std::string> client_version();

// True unless VORN_DISABLE_TELEMETRY is present with a value that is valid
// text (any such value, the empty one and "0" included, turns it off).
bool enabled_by_environment();

}  // namespace vorn::telemetry
