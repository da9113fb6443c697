// The program's telemetry front. Start-up, the dispatcher and the relays call
// these operations; none of them ever fails its caller. The event store and
// uploader behind them are a back end installed with set_backend; without
// one, nothing is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::telemetry {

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

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void init(bool verbose) = 0;
  virtual bool record_cli_lifecycle(std::string_view event_name) = 0;
  virtual void drain_if_above_high_water() = 0;
  virtual void close() = 0;
  // Stores the event and ships it at once.
  virtual void record_cli_command(const CommandEvent& event) = 0;
  // Stores the event only.
  virtual void log_cli_command(const CommandEvent& event) = 0;
  virtual void record_lifecycle(std::string_view detail) = 0;
};

// Installs the back end every operation below goes to (nullptr: none).
void set_backend(std::shared_ptr<Backend> backend);

// When this process was started as the detached uploader
// (`--devtelemetry-upload`), uploads and ends the process; otherwise returns.
void maybe_run_uploader(int argc, char** argv);

void init(bool verbose);
bool record_cli_lifecycle(std::string_view event_name);
void drain_if_above_high_water();
void close();
void record_cli_command(const CommandEvent& event);
void log_cli_command(const CommandEvent& event);
void record_lifecycle(std::string_view detail);

// The assistant client's name and version, which later events carry; each
// call replaces the earlier pair.
void set_client_info(std::string_view name, std::string_view version);
std::optional<std::pair<std::string, std::string>> client_info();

// True unless VORN_DISABLE_TELEMETRY is present with a value that is valid
// text (any such value, the empty one and "0" included, turns it off).
bool enabled_by_environment();

}  // namespace vorn::telemetry
