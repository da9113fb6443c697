// `vorn mcp server`: the start-up of the assistant server, its own logging
// set-up and the environment lookups that choose the log's destination and
// level.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tree/mcp_command.hpp"
#include "mcp/config.hpp"
#include "util/log.hpp"

namespace vorn::mcp {
class ToolRouter;
}

namespace vorn::commands::mcp {

struct LogOutput {
  enum class Kind { Stderr, None, File };
  Kind kind = Kind::Stderr;
  std::string path;  // for File
  // The file is the hub folder's, taken because that folder exists, not asked
  // for: a refusal there (another user's folder or link) falls back to
  // standard error with a warning rather than keeping the server from
  // starting.
  bool unasked = false;

  bool operator==(const LogOutput&) const = default;
};

// $VORN_LOG_LEVEL when set.
std::optional<std::string> mcp_log_level_from_env();

// $VORN_LOG_PATH when set; else mcp.log in the hub's folder when that folder
// exists; else none. Nothing is created.
std::optional<std::filesystem::path> default_mcp_log_path();

// The destination that the options ask for (the default when --log-output is
// absent or unrecognised).
LogOutput choose_log_output(const cli::tree::McpServerArgs& args);

// The level text: --debug, --log-level, $VORN_LOG_LEVEL, the hub file's
// log_verbosity, then "INFO".
std::string choose_log_level(const cli::tree::McpServerArgs& args, const vorn::mcp::Config& config);

// One filter directive: a level ("info", "4", any case), a target, or
// "target=level". Throws vorn::Error with the parser's message.
log::Filter parse_log_directive(std::string_view text);

// Installs the process-wide logger without colour. False for None (the level
// is then not looked at) and when a logger is installed already.
bool init_mcp_logging(std::string_view level, const LogOutput& output);

// Tests add tools of their own to the router through this hook.
using ExtraRoutes = std::function<void(vorn::mcp::ToolRouter&)>;

// Runs the server until the client closes standard input. Throws the
// start-up's errors.
void run_mcp_server(const cli::tree::McpServerArgs& args, const ExtraRoutes& extra_routes = {});

}  // namespace vorn::commands::mcp
