#include "commands/mcp/server.hpp"


#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>

#include <fmt/format.h>

#include "adb/path.hpp"
#include "util/build_settings.hpp"
#include "config/settings.hpp"
#include "mcp/logging.hpp"
#include "mcp/server/server.hpp"
#include "mcp/server/session.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "telemetry/telemetry.hpp"
#include "util/debug_text.hpp"
#include "util/log_targets.hpp"
#include "util/utf8.hpp"

namespace vorn::commands::mcp {

namespace {

constexpr std::string_view kTarget = "vorn_lib::commands::mcp::server";

template <typename... A>
void slog(log::Level level, fmt::format_string<A...> f, A&&... args) {
  vorn::mcp::mcp_log(kTarget, level, f, std::forward<A>(args)...);
}

std::optional<log::Level> directive_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    static constexpr log::Level kByDigit[] = {log::Level::Off,  log::Level::Error,
                                              log::Level::Warn, log::Level::Info,
                                              log::Level::Debug, log::Level::Trace};
    return kByDigit[text[0] - '0'];
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return log::Level::Trace;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "info") return log::Level::Info;
  if (lower == "warn") return log::Level::Warn;
  if (lower == "error") return log::Level::Error;
  if (lower == "off") return log::Level::Off;
  return std::nullopt;
}

bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

[[noreturn]] void throw_with_cause(const std::string& message, const std::string& cause) {
  try {
    throw Error(cause);
  } catch (...) {
    std::throw_with_nested(Error(message));
  }
}

// The failed step on the file caused by the reason the file functions give
// after it ("failed to open file `x`" caused by "Permission denied").
[[noreturn]] void throw_step_with_cause(const std::string& step, const platform::FsError& e) {
  const std::string_view what = e.what();
  if (!what.starts_with(step + ": ")) throw;
  throw_with_cause(step, std::string(what.substr(step.size() + 2)));
}

}  // namespace

std::optional<std::string> mcp_log_level_from_env() {
  return platform::env_text("VORN_LOG_LEVEL");
}

namespace {

// mcp.log in the hub's folder when that folder exists.
std::optional<std::filesystem::path> hub_log_path() {
  auto hub = vorn::mcp::hub_dir();
  if (!hub) return std::nullopt;
  std::error_code ec;
  auto status = std::filesystem::status(*hub, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  return *hub / "mcp.log";
}

// A warning told before anything logs: straight to standard error.
void warn_before_logging(const std::string& text) {
  const std::string line = "Warning: " + util::terminal_safe_message(text, true) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<std::filesystem::path> default_mcp_log_path() {
  if (auto path = platform::env_text("VORN_LOG_PATH")) return std::filesystem::path(*path);
  return hub_log_path();
}

LogOutput choose_log_output(const cli::tree::McpServerArgs& args) {
  auto as_file = [](const std::filesystem::path& p) {
    const std::string text = p.string();
    return LogOutput{LogOutput::Kind::File, util::is_valid_utf8(text) ? text : "mcp.log"};
  };
  const std::string requested = args.log_output.value_or("");
  if (requested == "file") {
    if (args.log_file) return LogOutput{LogOutput::Kind::File, *args.log_file};
    if (auto p = default_mcp_log_path()) return as_file(*p);
    return LogOutput{LogOutput::Kind::File, "mcp.log"};
  }
  if (requested == "none") return LogOutput{LogOutput::Kind::None, {}};
  if (requested == "stderr") return LogOutput{LogOutput::Kind::Stderr, {}};
  if (auto p = platform::env_text("VORN_LOG_PATH")) return as_file(*p);
  if (auto p = hub_log_path()) {
    LogOutput output = as_file(*p);
    output.unasked = true;
    return output;
  }
  return LogOutput{LogOutput::Kind::Stderr, {}};
}

std::string choose_log_level(const cli::tree::McpServerArgs& args,
                             const vorn::mcp::Config& config) {
  if (args.debug) return "DEBUG";
  if (args.log_level) return *args.log_level;
  if (auto env = mcp_log_level_from_env()) return *env;
  if (config.log_verbosity) return *config.log_verbosity;
  return "INFO";
}

log::Filter parse_log_directive(std::string_view text) {
  log::Filter filter;
  if (auto level = directive_level(text)) {
    filter.default_level = *level;
    return filter;
  }
  // A target alone shows everything of that target and nothing else.
  filter.default_level = log::Level::Off;
  auto eq = text.find('=');
  std::string_view target = text.substr(0, eq);
  if (!is_target_name(target)) throw Error("invalid filter directive");
  log::Level level = log::Level::Trace;
  if (eq != std::string_view::npos) {
    auto parsed = directive_level(text.substr(eq + 1));
    if (!parsed) {
      throw Error(
          "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
          "\"debug\", \"trace\", or a number 0-5");
    }
    level = *parsed;
  }
  filter.targets[std::string(target)] = level;
  return filter;
}

bool init_mcp_logging(std::string_view level, const LogOutput& output) {
  if (output.kind == LogOutput::Kind::None) return false;
  log::Config config;
  config.filter = parse_log_directive(level);
  config.color = false;
  if (log::installed()) return false;
  platform::FileHandle file;
  if (output.kind == LogOutput::Kind::File) {
    const std::filesystem::path path = output.path;
    // A refusal of a log nobody asked for is passed on as it is, to be told
    // apart from a log that cannot be written.
    const auto failed = [&output](const std::string& step, const platform::FsError& e) {
      if (output.unasked && dynamic_cast<const platform::Refusal*>(&e)) throw;
      throw_step_with_cause(step, e);
    };
    try {
      const std::filesystem::path parent = path.parent_path();
      if (!parent.empty()) {
        try {
          platform::create_directories(parent, 0777);
        } catch (const platform::FsError& e) {
          // A refusal of a folder on the way names that folder and why.
          failed(fmt::format("failed to create directory {}", platform::quoted_path(parent)), e);
        }
      }
      // The log may hold what the assistant sent: only its owner reads it.
      try {
        file = platform::open_for_appending(path, 0600);
      } catch (const platform::FsError& e) {
        failed(fmt::format("failed to open file {}", platform::quoted_path(path)), e);
      }
    } catch (const platform::Refusal& e) {
      if (!output.unasked) throw;
      warn_before_logging("Logging to standard error instead of " + platform::quoted_path(path) +
                          ": " + e.what());
    }
  }
  if (file.get() >= 0) {
    config.destination = log::Destination::File;
    config.file_descriptor = file.get();
  } else {
    config.destination = log::Destination::Stderr;
  }
  log::install(config);
  file.release();  // the writer's now
  // The server's log is shared by every part of it, the engine below the
  // tools included: each line names where it comes from.
  log::show_targets();
  return true;
}

void run_mcp_server(const cli::tree::McpServerArgs& args, const ExtraRoutes& extra_routes) {
  // Standard output is the protocol stream: a client that closed it loses
  // its answers, and the server still ends at the end of its input.
  platform::keep_running_when_stdout_closes();
  // A settings file vorn refuses to obey (one another user may have written)
  // gives the defaults and a warning, never a server that does not start:
  // whoever could put it there could otherwise keep the user's assistant
  // from its tools. The warning goes to standard error, as nothing logs yet.
  const config::Settings settings = config::Settings::load_or_defaults(warn_before_logging);
  vorn::mcp::Config config;
  try {
    config = vorn::mcp::load_mcp_config();
  } catch (const vorn::mcp::ConfigRefusedError& e) {
    warn_before_logging("Using the default hub settings: " + error_chain_text(e));
  }
  try {
    config.adb_path = util::utf8_lossy(adb::find_adb(settings).string());
  } catch (const adb::AdbPathError&) {
    // Without an adb the hub file's path, if any, stays.
  }

  const LogOutput output = choose_log_output(args);
  const bool logging = init_mcp_logging(choose_log_level(args, config), output);
  slog(log::Level::Info, "Starting TqOS MCP server v{} (via vorn)", util::cli_version());

  // The user's opt-out holds for the server's own telemetry too.
  const bool telemetry_on = !args.no_telemetry && telemetry::enabled_by_environment();
  if (telemetry_on) {
    telemetry::init(telemetry::Run::AssistantServer);
    telemetry::record_lifecycle("startup");
  }
  if (args.vexa_plim_token) config.vexa_plim_token = args.vexa_plim_token;
  slog(log::Level::Info, "Configuration loaded (debug={}, full_docs={}, perf_tools={})",
       args.debug, args.enable_full_docs, !args.disable_perf_tools);

  vorn::mcp::ToolRouter extra;
  if (extra_routes) extra_routes(extra);
  auto server = vorn::mcp::server::McpServer::create(
      std::move(config), args.debug, args.disable_perf_tools, std::move(extra), args.device);

  if (args.transport != "stdio") {
    throw Error(fmt::format("Unsupported transport: {}. Only 'stdio' is currently supported.",
                            args.transport));
  }
  slog(log::Level::Info, "Starting stdio transport");
  if (telemetry_on) telemetry::record_lifecycle("ready");

  // However the session ends, nothing it started outlives it: trace
  // processors, adb runs and child runs of the program that calls still hold.
  struct KillChildrenAtExit {
    ~KillChildrenAtExit() { platform::kill_started_children(); }
  } kill_children_at_exit;
  std::unique_ptr<vorn::mcp::server::McpSession> session;
  try {
    session = vorn::mcp::server::serve_stdio(std::move(server));
  } catch (const vorn::mcp::server::McpHandshakeError& e) {
    if (logging) {
      slog(log::Level::Error, "Server error: {}", e.what());
    } else {
      std::string line = fmt::format("Server error: {}\n", e.what());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    throw;
  }
  std::exception_ptr failure;
  try {
    session->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Calls still running are not waited for: the process ends without running
  // the destructors of objects they may use, with the status it ends with.
  if (session->abandoned_calls() > 0) platform::end_without_destructors();
  if (failure) std::rethrow_exception(failure);

  if (telemetry_on) telemetry::record_lifecycle("shutdown");
  slog(log::Level::Info, "MCP server shutdown complete");
}

}  // namespace vorn::commands::mcp
