#include "mcp/tools/adb.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adb/backend.hpp"
#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/headset.hpp"
#include "adb/path.hpp"
#include "config/settings.hpp"
#include "device/adb_runner.hpp"
#include "device/capture.hpp"
#include "device/logcat.hpp"
#include "mcp/catalog/definitions.hpp"
#include "mcp/logging.hpp"
#include "mcp/router.hpp"
#include "mcp/tools/headset.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/tool_call.hpp"
#include "util/base64.hpp"
#include "util/byte_size.hpp"
#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::mcp::tools {

namespace {

constexpr std::string_view kAdbToolLog = "vorn_lib::mcp::tools::adb";

// The failure of one tool call that ends in a protocol error.
struct CallFailure {
  ProtocolError error;
};

std::string adb_for_logcat(const ServerState& server) {
  return server.config().adb_path.value_or("adb");
}

// The adb the screenshot runs when the executable is chosen; the built-in
// client needs none (it only starts a host server with one, from PATH when
// none is found).
std::string adb_for_screenshot(const ServerState& server) {
  if (server.config().adb_path) return *server.config().adb_path;
  config::Settings settings;
  try {
    settings = config::Settings::load_for_devices();
  } catch (const std::exception& e) {
    throw CallFailure{{kInternalError, fmt::format("Failed to load settings: {}", e.what())}};
  }
  try {
    return adb::adb_path_text(adb::find_adb(settings));
  } catch (const std::exception& e) {
    if (!adb::select_adb_backend()) return "adb";
    throw CallFailure{
        {kInternalError, adb::with_choice_note(fmt::format("ADB not found: {}", e.what()))}};
  }
}

// The backend the tool reaches the headset with: the adb executable `adb`
// when it is chosen (VORN_USE_ADB, VORN_ADB_PATH), else the built-in client.
adb::SharedBackend tool_backend(const std::string& adb) {
  return adb::AdbClient::with_chosen_backend(adb).backend();
}

// The headset of the call (tool_headset, with its `target`), from the list
// of the tool's backend.
std::string chosen_headset(const ServerState& server, const RequestRecord& request,
                           adb::AdbBackend& unbound) {
  return tool_headset(server, request.get<std::string>("target"), &unbound);
}

// The chosen headset, to name with adb's -s: without one adb would wait for
// a headset, or refuse several. A headset that cannot be chosen fails the
// call at once.
std::string chosen_serial(const ServerState& server, const RequestRecord& request,
                          adb::AdbBackend& unbound) {
  try {
    return chosen_headset(server, request, unbound);
  } catch (const std::exception& e) {
    throw AdbToolError::choice_failed(e);
  }
}

// The process of `package` on the headset, found with pidof; nothing when the
// package is not running. The name is quoted for the device shell.
std::optional<std::uint32_t> package_pid(const device::HeadsetRoute& route,
                                         const std::string& package, const std::stop_token& stop) {
  // pidof exits 1 without a word when no process has the name: that status
  // answers too. A cut answer, or one with words, is no word on whether the
  // package runs.
  try {
    return parse_pidof_output(adb::found_lines(ask_headset(
        route, {"pidof " + util::shell_word(package), adb::OtherStatus::Answers}, stop)));
  } catch (const adb::AdbError& e) {
    throw AdbToolError::command_failed(
        fmt::format("Failed to find the process of {}: {}", package, e.text()));
  }
}

// The log as the answer shows it. One too long for an answer keeps its
// newest lines, where the crash that just happened is, after a line saying
// how many older ones were left out; one with no lines says so. A log that is
// binary data, or whose newest line alone is too long, is left to the
// answer's one way out, which summarises or cuts it as every text.
std::string shown_log(std::string log) {
  if (log.empty()) {
    return "The headset's log holds no lines that this request asks for: logcat printed none.";
  }
  // Each byte takes at least one in the answer: a longer log cannot fit.
  if (util::is_binary_data(log) ||
      (log.size() <= kMaxAnswerText && assistant_text(log, kMaxAnswerText).shown == log.size())) {
    return log;
  }
  // The most the note takes.
  constexpr std::size_t kNoteRoom = 512;
  util::PageStart newest = util::terminal_safe_page_message_end(log, kMaxAnswerText - kNoteRoom);
  if (newest.bytes == 0) return log;
  const std::string_view older = std::string_view(log).substr(0, log.size() - newest.bytes);
  const auto lines = static_cast<std::size_t>(std::count(older.begin(), older.end(), '\n'));
  return fmt::format(
      "(Left out the {} oldest lines of the log, {} of its {} bytes: {}. Ask for fewer `lines`, "
      "or narrow them with `tag`, `level` or `filters`, or run `vorn log` in a terminal with its "
      "output written to a file, for the rest.)\n{}",
      lines, older.size(), log.size(), answer_limit_words(), newest.shown);
}

// The device command line of a log read with `options`: what adb runs for
// `adb logcat`, the command itself rather than exec, so that the end follows it.
std::string logcat_line(const std::vector<std::string>& options) {
  std::string line = "export ANDROID_LOG_TAGS=\"''\"; logcat";
  for (const auto& option : options) line += " " + util::shell_word(option);
  return line;
}

ToolOutcome logcat_body(const ServerState& server, const RequestRecord& request,
                        const std::stop_token& stop) {
  ToolCallRecord record("get_device_logcat", request);
  const std::string adb = adb_for_logcat(server);
  mcp_log(kAdbToolLog, log::Level::Info,
          "Tool called: get_device_logcat with lines={}, tag={}, level={}, filters={}",
          *request.get<std::uint64_t>("lines"), debug_field(request, "tag"),
          debug_field(request, "level"),
          util::debug_list(*request.get<std::vector<std::string>>("filters")));
  try {
    const adb::SharedBackend backend = tool_backend(adb);
    const device::HeadsetRoute route =
        device::HeadsetRoute::of(backend, adb, chosen_serial(server, request, *backend));
    if (request.get<bool>("clear").value_or(false)) {
      mcp_log(kAdbToolLog, log::Level::Info, "Clearing existing logs");
      // As the read below: a clear cut short is no word that the log was cleared.
      try {
        ask_headset(route, {"logcat -c"}, stop);
      } catch (const adb::AdbError& e) {
        throw AdbToolError::command_failed("Failed to clear logs: " + e.text());
      }
    }
    std::optional<std::uint32_t> pid;
    if (auto package = request.get<std::string>("package");
        package && !request.get<std::uint64_t>("pid")) {
      pid = package_pid(route, *package, stop);
      if (!pid) {
        // The whole log would not be what was asked for.
        return record.finish(ToolOutcome::failure(fmt::format(
            "Package {} is not running on the headset, so there are no log lines of it to show",
            *package)));
      }
    }
    std::vector<std::string> args{"logcat"};
    auto options = logcat_options_from_request(request, pid);
    args.insert(args.end(), options.begin(), options.end());
    mcp_log(kAdbToolLog, log::Level::Info, "Running logcat command: adb {}",
            util::debug_list(args));
    // `adb logcat` ends a read that the headset cut short, or that lost the
    // headset midway, as a success with what came: the read runs as a shell
    // line whose answer is whole only with its end.
    std::string log;
    try {
      log = ask_headset(route,
                        {logcat_line(options), adb::OtherStatus::Fails, adb::Decoding::Bytes}, stop)
                .out;
    } catch (const adb::AdbError& e) {
      // Its words name the status once, the command's or, where its end
      // never came, adb's own.
      throw AdbToolError::command_failed("Logcat failed: " + e.text());
    }
    mcp_log(kAdbToolLog, log::Level::Info, "Successfully collected {} characters of device logs",
            log.size());
    // As the headset wrote it: the answer's one way out shows its lines, not
    // obeyed, tells binary data from text by its bytes, and bounds it.
    return ToolOutcome::success(shown_log(std::move(log)));
  } catch (const AdbToolError& e) {
    return record.finish(ToolOutcome::failure(e));
  }
}

Answer screenshot_body(const ServerState& server, const RequestRecord& request,
                       const std::stop_token& stop) {
  ToolCallRecord record("take_screenshot", request);
  const auto deadline = std::chrono::steady_clock::now() + kChildRunLimit;
  try {
    const std::string adb = adb_for_screenshot(server);
    const adb::SharedBackend backend = tool_backend(adb);
    if (adb::select_adb_backend()) {
      mcp_log(kAdbToolLog, log::Level::Info, "Using ADB path for screenshot: {}", adb);
    }
    device::ScreenshotMethod method;
    try {
      method = device::parse_screenshot_method(*request.get<std::string>("method"));
    } catch (const device::CaptureError& e) {
      throw CallFailure{{kInvalidParams, e.what()}};
    }
    std::string serial;
    try {
      serial = chosen_headset(server, request, *backend);
    } catch (const std::exception& e) {
      if (!adb::is_choice_error(e)) throw CallFailure{{kInternalError, e.what()}};
      // A tool error, as every tool answers when no headset can be chosen.
      record.fail(e);
      return make_text_call_result(ToolOutcome::failure(e.what()));
    }
    device::CaptureClient client =
        device::CaptureClient(device::HeadsetRoute::of(backend, adb, serial))
            .with_limits(device::AdbRunLimits(stop, deadline));
    std::string bytes;
    try {
      bytes = device::capture_screenshot(
          client, method, static_cast<std::uint32_t>(*request.get<std::uint64_t>("width")),
          static_cast<std::uint32_t>(*request.get<std::uint64_t>("height")));
    } catch (const std::exception& e) {
      // Whatever step it was in, a capture cut short fails for that reason.
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        throw CallFailure{{kInternalError, stopped_run_text(stop.stop_requested(), kChildRunLimit)}};
      }
      throw CallFailure{{kInternalError, e.what()}};
    }
    // A client closes the session over a message longer than it takes: a
    // picture too large for one is refused, with what to do instead.
    if (const std::size_t encoded = (bytes.size() + 2) / 3 * 4; encoded > kMaxAnswerImage) {
      throw CallFailure{{kInternalError,
                         fmt::format("The screenshot is {} ({} bytes), more than an assistant's "
                                     "message carries: a picture may take at most {} once "
                                     "encoded. Ask for a smaller one (the vexacam method's width "
                                     "and height), or save it with `vorn capture screenshot`.",
                                     util::format_bytes(bytes.size()), bytes.size(),
                                     util::format_bytes(kMaxAnswerImage))}};
    }
    OrderedJson image;
    image["type"] = "image";
    image["data"] = util::base64_encode(bytes);
    image["mimeType"] = screenshot_mime_type(bytes);
    OrderedJson result;
    result["content"] = OrderedJson::array({std::move(image)});
    result["isError"] = false;
    return result;
  } catch (const CallFailure& failure) {
    record.fail(failure.error.message);
    return failure.error;
  }
}

RecordSpec const& spec_of(std::string_view name) {
  return catalog::tool_spec(name).record();
}

}  // namespace

AdbToolError AdbToolError::command_failed(const std::string& message) {
  return AdbToolError(Kind::CommandFailed, "ADB command failed: " + message);
}

AdbToolError AdbToolError::io(const std::string& system_text) {
  return AdbToolError(Kind::Io, "IO error: " + system_text);
}

AdbToolError AdbToolError::choice_failed(const std::exception& error) {
  AdbToolError e(Kind::NoDevice, error.what());
  if (const auto* own = dynamic_cast<const Error*>(&error)) e.on_record_ = own->kind_on_record();
  return e;
}

AdbToolError AdbToolError::stopped(const std::string& text) {
  return AdbToolError(Kind::Stopped, text);
}

adb::ShellAnswer ask_headset(const device::HeadsetRoute& route, const adb::Request& request,
                             std::stop_token stop, std::chrono::milliseconds limit) {
  device::RunExit run_exit;
  const adb::CallLimits limits(std::move(stop), adb::CallLimits::Clock::now() + limit);
  const std::string& adb = route.adb_path();
  try {
    return route.ask(kAdbToolLog, request, limits, &run_exit);
  } catch (const device::AdbLaunchError& e) {
    throw AdbToolError::io(e.what());
  } catch (const adb::AdbError& e) {
    if (run_exit.timed_out || run_exit.stopped) {
      mcp_log(kAdbToolLog, log::Level::Warn, "ADB command stopped: {} shell {}", adb,
              util::debug_quote(request.command));
      throw AdbToolError::stopped(stopped_run_text(run_exit.stopped, limit));
    }
    // A reply past the cap is no answer of the command's.
    if (e.kind() != adb::AdbError::Kind::CommandFailed) throw AdbToolError::command_failed(e.what());
    if (run_exit.status != 0) {
      mcp_log(kAdbToolLog, log::Level::Warn, "ADB command failed: {} shell {} (exit={})", adb,
              util::debug_quote(request.command), run_exit.status);
    }
    throw;
  }
}

std::vector<std::string> logcat_options_from_request(const RequestRecord& request,
                                                     std::optional<std::uint32_t> package_pid) {
  device::LogcatOptions options;
  options.dump = true;
  options.lines = static_cast<std::uint32_t>(*request.get<std::uint64_t>("lines"));
  const auto filters = request.get<std::vector<std::string>>("filters").value_or(
      std::vector<std::string>{});
  for (const std::string& text : filters) {
    for (auto& filter : device::parse_filter_list(text)) options.filter(std::move(filter));
  }

  auto priority = [](const std::optional<std::string>& text) -> std::optional<device::LogPriority> {
    if (!text) return std::nullopt;
    try {
      return device::parse_log_priority(*text);
    } catch (const device::InvalidLogPriority&) {
      return std::nullopt;
    }
  };
  const auto tag = request.get<std::string>("tag");
  const auto level = priority(request.get<std::string>("level"));
  if (tag) {
    options.filter({*tag, level.value_or(device::LogPriority::Verbose)});
    options.silence_all();
  } else if (level) {
    options.filter(device::LogcatFilter::all(*level));
  }

  if (auto format = request.get<std::string>("format"))
    options.format = device::parse_log_format(*format);
  if (auto buffer = request.get<std::string>("buffer")) {
    if (auto b = device::parse_log_buffer(*buffer)) options.buffer(*b);
  }
  if (auto pid = request.get<std::uint64_t>("pid")) {
    options.pid = static_cast<std::uint32_t>(*pid);
  } else {
    options.pid = package_pid;
  }
  if (auto regex = request.get<std::string>("regex")) options.with_regex(*regex);
  return options.args();
}

std::optional<std::uint32_t> parse_pidof_output(const std::string& output) {
  std::string_view rest = trim(output);
  std::string_view first = rest.substr(0, rest.find_first_of(" \t\r\n"));
  auto pid = util::parse_u64(first);
  if (!pid || *pid == 0 || *pid > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::string screenshot_mime_type(const std::string& bytes) {
  return device::is_png(bytes) ? "image/png" : "image/jpeg";
}

ToolRouter adb_tool_router() {
  ToolRouter router;
  auto read = [](std::string_view name) {
    return [&spec = spec_of(name)](Json args) { return read_request(spec, std::move(args)); };
  };
  router.add_route({catalog::tool_definition(catalog::tool_spec("get_device_logcat")),
                    async_tool_entry<RequestRecord>(
                        read("get_device_logcat"),
                        [](ServerState& server, RequestRecord request, std::stop_token stop) {
                          return logcat_body(server, request, stop);
                        })});
  RouteEntry screenshot = [read = read("take_screenshot")](CallContext call) -> PendingCall {
    std::optional<RequestRecord> record;
    if (auto error = read_arguments(call, read, record)) return PendingCall::ready(*error);
    ServerState* server = call.server;
    return PendingCall::deferred(
        [server, r = std::move(*record), stop = call.request.cancel]() -> Answer {
          return screenshot_body(*server, r, stop);
        });
  };
  router.add_route(
      {catalog::tool_definition(catalog::tool_spec("take_screenshot")), std::move(screenshot)});
  return router;
}

}  // namespace vorn::mcp::tools
