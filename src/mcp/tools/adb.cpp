#include "mcp/tools/adb.hpp"

#include <fmt/format.h>

#include "adb/answer_end.hpp"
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
#include "mcp/state.hpp"
#include "mcp/tools/headset.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/tool_call.hpp"
#include "util/base64.hpp"
#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/outside_text.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::mcp::tools {

namespace {

constexpr std::string_view kTarget = "vorn_lib::mcp::tools::adb";

// The failure of one tool call that ends in a protocol error.
struct CallFailure {
  ProtocolError error;
};

std::string adb_for_logcat(const ServerState& server) {
  return server.config().adb_path.value_or("adb");
}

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
    throw CallFailure{{kInternalError, fmt::format("ADB not found: {}", e.what())}};
  }
}

// The headset of the call (tool_headset), from the list of the adb the tool
// runs.
std::string chosen_headset(const ServerState& server, const std::string& adb) {
  adb::CliBackend listing(adb);
  return tool_headset(server, &listing);
}

// The chosen headset as adb's -s: without one adb would wait for a headset,
// or refuse several. A headset that cannot be chosen fails the call at once.
std::vector<std::string> chosen_headset_args(const ServerState& server, const std::string& adb) {
  try {
    return {"-s", chosen_headset(server, adb)};
  } catch (const std::exception& e) {
    throw AdbToolError::choice_failed(e.what());
  }
}

std::vector<std::string> with_args(std::vector<std::string> first,
                                   const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// `line` in the headset's shell through `adb shell`, read and judged as every
// exchange with a headset is (core::read_shell_run).
// The status, when known, is the command's, else adb's own.
struct ToolLine {
  core::ShellRead read;
  std::int32_t status = 0;
  // The command's error output, which a caller taking a status as an
  // answer needs to tell a silent answer from a failure.
  std::string err;
};
ToolLine run_tool_line(const std::string& adb, const std::vector<std::string>& headset,
                       const std::string& line, const std::stop_token& stop,
                       adb::OtherStatus other = adb::OtherStatus::Fails) {
  const adb::AnswerEnd end;
  const AdbToolOutput run =
      run_adb_tool_command(adb, with_args(headset, {"shell", end.around(line)}), stop);
  ToolLine tool_line{
      core::read_shell_run(end, run.success, run.stdout_text, run.stderr_text, other),
      run.exit_code, run.stderr_text};
  if (tool_line.read.status) tool_line.status = *tool_line.read.status;
  return tool_line;
}

// The process of `package` on the headset, found with pidof; nothing when the
// package is not running. The name is quoted for the device shell.
std::optional<std::uint32_t> package_pid(const std::string& adb,
                                        const std::vector<std::string>& headset,
                                        const std::string& package, const std::stop_token& stop) {
  // pidof exits 1 without a word when no process has the name: that status
  // answers too. A cut answer, or one with words, is no word on whether the
  // package runs.
  const ToolLine line = run_tool_line(adb, headset, "pidof " + util::shell_word(package), stop,
                                      adb::OtherStatus::Answers);
  const core::ShellRead& found = line.read;
  auto failed = [&](std::string_view why) {
    return AdbToolError::command_failed(
        fmt::format("Failed to find the process of {}: {}", package, why));
  };
  if (!found.output) throw failed(found.failure);
  if (auto pid = parse_pidof_output(*found.output)) return pid;
  const bool silent = trim(*found.output + line.err).empty();
  if (*found.status > 1 || (*found.status == 1 && !silent)) {
    throw failed(adb::failure_words(*found.output, line.err, *found.status));
  }
  return std::nullopt;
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
  ToolCallRecord record("get_device_logcat", request.text_form());
  const std::string adb = adb_for_logcat(server);
  mcp_log(kTarget, log::Level::Info,
          "Tool called: get_device_logcat with lines={}, tag={}, level={}, filters={}",
          *request.get<std::uint64_t>("lines"), debug_field(request, "tag"),
          debug_field(request, "level"),
          util::debug_list(*request.get<std::vector<std::string>>("filters")));
  try {
    const std::vector<std::string> headset = chosen_headset_args(server, adb);
    if (request.get<bool>("clear").value_or(false)) {
      mcp_log(kTarget, log::Level::Info, "Clearing existing logs");
      // As the read below: a clear cut short is no word that the log was cleared.
      const core::ShellRead cleared = run_tool_line(adb, headset, "logcat -c", stop).read;
      if (!cleared.output) throw AdbToolError::command_failed("Failed to clear logs: " + cleared.failure);
    }
    std::optional<std::uint32_t> pid;
    if (auto package = request.get<std::string>("package");
        package && !request.get<std::uint64_t>("pid")) {
      pid = package_pid(adb, headset, *package, stop);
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
    mcp_log(kTarget, log::Level::Info, "Running logcat command: adb {}", util::debug_list(args));
    // `adb logcat` ends a read that the headset cut short, or that lost the
    // headset midway, as a success with what came: the read runs as a shell
    // line whose answer is whole only with its end.
    const auto [read, status, err] = run_tool_line(adb, headset, logcat_line(options), stop);
    // A failure whose end came names the command's status itself; adb's own,
    // where the end never came, is named here.
    if (!read.output) {
      throw AdbToolError::command_failed(
          !read.status && status != 0 ? fmt::format("Logcat failed (exit={}): {}", status, read.failure)
                                      : fmt::format("Logcat failed: {}", read.failure));
    }
    mcp_log(kTarget, log::Level::Info, "Successfully collected {} characters of device logs",
            read.output->size());
    // The headset's log lines are shown, not obeyed, as in every other answer.
    return ToolOutcome::success(util::OutsideText(*read.output).shown_page());
  } catch (const AdbToolError& e) {
    return record.finish(ToolOutcome::failure(e.what()));
  }
}

Answer screenshot_body(const ServerState& server, const RequestRecord& request,
                       const std::stop_token& stop) {
  ToolCallRecord record("take_screenshot", request.text_form());
  const auto deadline = std::chrono::steady_clock::now() + kChildRunLimit;
  try {
    const std::string adb = adb_for_screenshot(server);
    mcp_log(kTarget, log::Level::Info, "Using ADB path for screenshot: {}", adb);
    core::ScreenshotMethod method;
    try {
      method = core::parse_screenshot_method(*request.get<std::string>("method"));
    } catch (const core::CaptureError& e) {
      throw CallFailure{{kInvalidParams, e.what()}};
    }
    std::string serial;
    try {
      serial = chosen_headset(server, adb);
    } catch (const std::exception& e) {
      if (!adb::is_choice_error(e)) throw CallFailure{{kInternalError, e.what()}};
      // A tool error, as every tool answers when no headset can be chosen.
      record.fail(e.what());
      return make_text_call_result(ToolOutcome::failure(e.what()));
    }
    core::CaptureClient client =
        core::CaptureClient(adb::AdbClient::with_library_backend(adb).with_device(serial), adb,
                            serial)
            .with_limits(core::AdbRunLimits(stop, deadline));
    std::string bytes;
    try {
      bytes = core::capture_screenshot(
          client, method, static_cast<std::uint32_t>(*request.get<std::uint64_t>("width")),
          static_cast<std::uint32_t>(*request.get<std::uint64_t>("height")));
    } catch (const std::exception& e) {
      // Whatever step it was in, a capture cut short fails for that reason.
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        throw CallFailure{{kInternalError, stopped_run_text(stop.stop_requested(), kChildRunLimit)}};
      }
      throw CallFailure{{kInternalError, e.what()}};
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
  return tool_spec(name).record();
}

}  // namespace

AdbToolError AdbToolError::command_failed(const std::string& message) {
  return AdbToolError(Kind::CommandFailed, "ADB command failed: " + message);
}

AdbToolError AdbToolError::io(const std::string& system_text) {
  return AdbToolError(Kind::Io, "IO error: " + system_text);
}

AdbToolError AdbToolError::choice_failed(const std::string& message) {
  return AdbToolError(Kind::NoDevice, message);
}

AdbToolError AdbToolError::stopped(const std::string& text) {
  return AdbToolError(Kind::Stopped, text);
}

AdbToolOutput run_adb_tool_command(const std::string& adb, const std::vector<std::string>& args,
                                   std::stop_token stop, std::chrono::milliseconds limit) {
  mcp_log(kTarget, log::Level::Debug, "Running ADB command: {} {}", adb, util::debug_list(args));
  core::AdbRunOutput run;
  try {
    run = core::run_adb_executable({adb, args, std::nullopt, limit, std::move(stop)});
  } catch (const core::AdbLaunchError& e) {
    throw AdbToolError::io(e.what());
  } catch (const adb::AdbError& e) {
    throw AdbToolError::command_failed(e.what());
  }
  if (run.timed_out || run.stopped) {
    mcp_log(kTarget, log::Level::Warn, "ADB command stopped: {} {}", adb, util::debug_list(args));
    throw AdbToolError::stopped(stopped_run_text(run.stopped, limit));
  }
  AdbToolOutput out{std::move(run.out), std::move(run.err), static_cast<std::int32_t>(run.status),
                    run.status == 0};
  if (!out.success) {
    mcp_log(kTarget, log::Level::Warn, "ADB command failed: {} {} (exit={})", adb,
            util::debug_list(args), out.exit_code);
  }
  return out;
}

std::vector<std::string> logcat_options_from_request(const RequestRecord& request,
                                                     std::optional<std::uint32_t> package_pid) {
  core::LogcatOptions options;
  options.dump = true;
  options.lines = static_cast<std::uint32_t>(*request.get<std::uint64_t>("lines"));
  const auto filters = request.get<std::vector<std::string>>("filters").value_or(
      std::vector<std::string>{});
  for (const std::string& text : filters) {
    for (auto& filter : core::parse_filter_list(text)) options.filter(std::move(filter));
  }

  auto priority = [](const std::optional<std::string>& text) -> std::optional<core::LogPriority> {
    if (!text) return std::nullopt;
    try {
      return core::parse_log_priority(*text);
    } catch (const core::InvalidLogPriority&) {
      return std::nullopt;
    }
  };
  const auto tag = request.get<std::string>("tag");
  const auto level = priority(request.get<std::string>("level"));
  if (tag) {
    options.filter({*tag, level.value_or(core::LogPriority::Verbose)});
    options.silence_all();
  } else if (level) {
    options.filter(core::LogcatFilter::all(*level));
  }

  if (auto format = request.get<std::string>("format")) options.format = core::parse_log_format(*format);
  if (auto buffer = request.get<std::string>("buffer")) {
    if (auto b = core::parse_log_buffer(*buffer)) options.buffer(*b);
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
  return core::is_png(bytes) ? "image/png" : "image/jpeg";
}

ToolRouter adb_tool_router() {
  ToolRouter router;
  auto read = [](std::string_view name) {
    return [&spec = spec_of(name)](Json args) { return read_request(spec, std::move(args)); };
  };
  router.add_route({tool_definition(tool_spec("get_device_logcat")),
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
  router.add_route({tool_definition(tool_spec("take_screenshot")), std::move(screenshot)});
  return router;
}

}  // namespace vorn::mcp::tools
