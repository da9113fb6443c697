#include "mcp/tools/system.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "mcp/logging.hpp"
#include "mcp/tools/headset.hpp"
#include "mcp/tools/tool_call.hpp"
#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"

namespace vorn::mcp::tools {

namespace {

// Any entry at all, links followed; an error (missing, no access) is absence.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec) && !ec;
}

// One output of the child: what was kept of it, how much it wrote, and its
// whole form in the answer, made only when it may fit (each byte kept takes
// at least one).
struct CapturedStream {
  CapturedStream(const std::string& kept, std::size_t written) : kept(kept), written(written) {
    if (kept.size() <= kMaxChildAnswer || util::is_binary_data(kept)) {
      whole = assistant_text(kept, std::numeric_limits<std::size_t>::max(), written);
    } else {
      whole.size = std::numeric_limits<std::size_t>::max();
    }
  }

  const std::string& kept;
  std::size_t written;
  AssistantText whole;
};

// What an answer shows of one output of the child within `room`: its whole
// form, or its longest start that fits and a line saying what was left out
// and how to get it.
std::string shown_output(CapturedStream& output, std::size_t room, std::string_view which) {
  if (output.whole.binary || (output.whole.size <= room && output.kept.size() == output.written)) {
    return std::move(output.whole.text);
  }
  output.whole = {};
  AssistantText start = assistant_text(output.kept, room, output.written);
  start.text += fmt::format(
      "\n(Showing the first {} of {} bytes of the command's {}: {}. Narrow the command, or run "
      "it in a terminal with its {} written to a file, for the rest.)",
      start.shown, output.written, which, answer_limit_words(), which);
  return std::move(start.text);
}

std::string status_text(const platform::ProcessResult& result) {
  if (result.signal) return "Command failed with exit code: None";
  if (result.exit_code != 0) {
    return fmt::format("Command failed with exit code: Some({})", result.exit_code);
  }
  return "Command succeeded with exit code: Some(0)";
}

}  // namespace

std::filesystem::path resolve_vorn_binary(const std::filesystem::path& running) {
  if (auto configured = platform::env_text("VORN_BINARY")) {
    if (entry_exists(*configured)) return *configured;
  }
  const std::string stem = running.filename().stem().string();
  if (stem != "tqos-dev-mcp" && stem != "tqos_dev_mcp") return running;
  const std::filesystem::path dir = running.parent_path();
  if (dir.empty()) return running;
  for (const char* sibling : {"vorn", "vorn.exe"}) {
    if (entry_exists(dir / sibling)) return dir / sibling;
  }
  return running;
}

std::vector<std::string> ChildCommandLine::argv() const {
  std::vector<std::string> out = words_;
  if (!values_.empty()) {
    out.emplace_back("--");
    out.insert(out.end(), values_.begin(), values_.end());
  }
  return out;
}

ChildCommandLine build_orvane_xr_install_args(const RequestRecord& request) {
  ChildCommandLine line({"orvane-xr", "setup", "claude-code"});
  if (request.get<bool>("execute").value_or(false)) line.word("--execute");
  if (auto name = request.get<std::string>("name")) line.word("--name").word(*name);
  return line;
}

std::string stopped_run_text(bool cancelled, std::chrono::milliseconds limit) {
  if (cancelled) return "Command stopped: the call was cancelled";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds >= 60 && seconds % 60 == 0) {
    return fmt::format("Command stopped: it did not finish within {} minutes", seconds / 60);
  }
  return fmt::format("Command stopped: it did not finish within {} seconds", seconds);
}

ToolOutcome run_vorn_command(const std::filesystem::path& program, const ChildCommandLine& args,
                             const std::string& format, std::stop_token stop,
                             std::chrono::milliseconds limit, SuccessText shown,
                             StatusText status) {
  if (args.empty()) return ToolOutcome::failure("No command specified");
  platform::ProcessOptions options;
  options.argv = {program.string(), "--format", format};
  const std::vector<std::string> words = args.argv();
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  // Standard input stays /dev/null: under the server it is the protocol
  // stream, which no child may read.
  options.stdin_mode = platform::StdinMode::Null;
  options.timeout = limit;
  options.stop = std::move(stop);
  // Every byte kept takes at least one in the answer; a few bytes more tell
  // where the last whole character ends.
  options.keep_limit = kMaxAnswerText + 4;
  platform::ProcessResult result;
  try {
    result = platform::run_process(options);
  } catch (const std::exception& e) {
    return ToolOutcome::failure(fmt::format("Failed to execute command: {}", e.what()));
  }
  if (result.timed_out || result.stopped) {
    return ToolOutcome::failure(stopped_run_text(result.stopped, limit));
  }
  const bool succeeded = result.exit_code == 0 && !result.signal;
  // A success that wrote nothing on its standard output shows what it said
  // on its standard error (`app stop`'s "✓ Stopped PKG"): no words at all
  // would not tell the assistant what happened.
  const bool both = !succeeded || shown == SuccessText::BothOutputs || result.out_written == 0;
  CapturedStream out(result.out, result.out_written);
  std::string text;
  bool binary = out.whole.binary;
  if (!both) {
    text = shown_output(out, kMaxChildAnswer, "output");
  } else {
    CapturedStream err(result.err, result.err_written);
    binary = binary || err.whole.binary;
    // Standard error, which says why a run failed, keeps at least half of the
    // answer when both outputs are long; either takes what the other leaves.
    const std::size_t half = kMaxChildAnswer / 2;
    const std::size_t out_room =
        std::min(out.whole.size, std::max(half, kMaxChildAnswer - std::min(err.whole.size, half)));
    text = shown_output(out, out_room, "output");
    std::string err_text = shown_output(err, kMaxChildAnswer - out_room, "error output");
    if (!text.empty() && !err_text.empty()) text += "\n\nStderr:\n";
    text += err_text;
  }
  // A failure's words, and a summary of binary data, say nothing of how the
  // command ended.
  const bool named = status == StatusText::Always && !text.empty() && (!succeeded || binary);
  if (named) text += "\n\n" + status_text(result);
  if (succeeded && result.out_written == 0 && !named) {
    if (text.empty()) {
      text = status_text(result) + "; it printed nothing";
    } else if (shown != SuccessText::BothOutputs) {
      // Words of its error output alone read as a failure's.
      text += "\n\n" + status_text(result);
    }
  }
  if (succeeded) return ToolOutcome::success(std::move(text));
  if (text.empty()) text = status_text(result);
  return ToolOutcome::failure(std::move(text));
}

std::filesystem::path child_program() {
  return resolve_vorn_binary(platform::current_executable_path());
}

ToolOutcome run_cli_tool(std::string_view tool_name, std::string_view log_target,
                         const std::string& log_line, const RequestRecord& request,
                         const std::function<ChildArgs(const RequestRecord&)>& build_args,
                         std::stop_token stop, const ServerState* server) {
  ToolCallRecord record(tool_name, request);
  mcp_log(log_target, log::Level::Info, "{}", log_line);
  // The proxy install has no format of its own: its child answers in JSON.
  std::string format = "json";
  for (const FieldSpec& field : request.spec().fields) {
    if (field.name == "format") format = request.get<std::string>("format").value_or("json");
  }
  ChildArgs args = build_args(request);
  if (server && std::holds_alternative<ChildCommandLine>(args)) {
    args = with_tool_headset(*server, std::get<ChildCommandLine>(std::move(args)), format,
                             OwnChoice::Target);
  }
  if (auto* refusal = std::get_if<std::string>(&args)) {
    return record.finish(ToolOutcome::failure(*refusal));
  }
  std::filesystem::path program;
  try {
    program = child_program();
  } catch (const platform::ExecutablePathError& e) {
    return record.finish(ToolOutcome::failure(fmt::format("Failed to get vorn path: {}", e.what())));
  }
  return record.finish(run_vorn_command(program, std::get<ChildCommandLine>(args), format,
                                        std::move(stop)));
}

std::string debug_field(const RequestRecord& request, std::string_view field) {
  const FieldValue& value = request.value(field);
  if (const auto* text = std::get_if<std::string>(&value)) {
    return "Some(" + util::debug_quote(*text) + ")";
  }
  if (const auto* flag = std::get_if<bool>(&value)) {
    return *flag ? "Some(true)" : "Some(false)";
  }
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    return fmt::format("Some({})", *number);
  }
  return "None";
}

}  // namespace vorn::mcp::tools
