// Running the program itself as a child for the assistant's tools: which
// executable the child is, the runner that starts it with "--format" and the
// tool's arguments and turns what it printed into the call's outcome, and the
// frame that the app, file and device tools share around the runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/token.hpp"
#include "cli/command.hpp"
#include "mcp/request.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

// The arguments of a child run (after "--format <format>") built from a
// call's arguments. The words and options the tool writes come first; the
// values that the call gives for the command's positionals follow "--", so
// that one starting with "-" (a path "--help", a package "--device=x", a file
// "-a") reaches the command as that value, never as one of its options. An
// option's value stays next to its option, where the parser refuses one that
// starts with "-" rather than reading it as an option.
class ChildCommandLine {
 public:
  explicit ChildCommandLine(std::vector<std::string> words = {}) : words_(std::move(words)) {}

  // A word of the command's path, a flag, an option or an option's value.
  ChildCommandLine& word(std::string text) {
    words_.push_back(std::move(text));
    return *this;
  }
  // A value for the command's positionals.
  ChildCommandLine& value(std::string text) {
    values_.push_back(std::move(text));
    return *this;
  }
  bool empty() const { return words_.empty() && values_.empty(); }
  // The same line with the global --device and `serial` before its words.
  ChildCommandLine with_device(const std::string& serial) const {
    ChildCommandLine line({"--device", serial});
    line.words_.insert(line.words_.end(), words_.begin(), words_.end());
    line.values_ = values_;
    return line;
  }
  // The words, then "--" and the values when there are any.
  std::vector<std::string> argv() const;

 private:
  std::vector<std::string> words_;
  std::vector<std::string> values_;
};

// A tool's child command line, or the failure text that refuses the request.
using ChildArgs = std::variant<ChildCommandLine, std::string>;

// The executable the child runs start: $VORN_BINARY when it names an
// existing entry (as written), a sibling "vorn" or "vorn.exe" when the
// server runs as "tqos-dev-mcp" or "tqos_dev_mcp" (the name compared without
// its extension), else `running` itself. Never fails.
std::filesystem::path resolve_vorn_binary(const std::filesystem::path& running);

// The child arguments of the assistant-proxy install tool.
ChildCommandLine build_orvane_xr_install_args(const RequestRecord& request);

// The most a tool's child may run: an assistant host keeps the server for
// hours, and a child that never ends (an `adb shell` that waits for ever)
// would hold a worker and a process for all that time.
inline constexpr std::chrono::milliseconds kChildRunLimit = std::chrono::minutes(10);

// The most a child's outputs take in an answer once written as JSON, escapes
// included: the answer's limit less room for the notes of what was left out
// and the status. Far more than an assistant reads; a child that prints
// hundreds of megabytes costs the server no more than a few times this.
inline constexpr std::size_t kMaxChildAnswer = kMaxAnswerText - 1024;

// The failure text of a child run that was stopped: by the client's
// cancellation, else by `limit`.
std::string stopped_run_text(bool cancelled, std::chrono::milliseconds limit);

// Which of the child's outputs a success's text holds: its standard output,
// or both (a device command's error output, which adb shows whatever the
// command's status, after "\n\nStderr:\n" as in a failure's text).
enum class SuccessText { Output, BothOutputs };

// When the text names the child's exit status: only when it has nothing
// else to say (a failure without output), or also after a failure's output
// and after a success's binary data, whose text is only a summary.
enum class StatusText { WhenSilent, Always };

// Starts `program` with "--format", `format`, then `args`, standard input
// /dev/null and both outputs read together, and waits for its end, at most
// `limit`; a stop request (the call's cancellation) kills the child and its
// process group like the limit. Success: standard output (with `shown`
// BothOutputs, the standard error after it). Failure: the outputs, or the
// exit code when both are empty, or why the child could not run, or that
// it was stopped. Each output is shown as assistant_text shows it (binary
// data summarised), together within kMaxChildAnswer, each cut one with a
// line saying what was left out.
ToolOutcome run_vorn_command(const std::filesystem::path& program, const ChildCommandLine& args,
                             const std::string& format, std::stop_token stop = {},
                             std::chrono::milliseconds limit = kChildRunLimit,
                             SuccessText shown = SuccessText::Output,
                             StatusText status = StatusText::WhenSilent);

// The program the child runs start. Throws ExecutablePathError when the
// system cannot say where this program is.
std::filesystem::path child_program();

// The frame of the tools that run one subcommand of the program: the
// telemetry record, the "Tool called" log line, the argument builder, the
// headset (with `server`, for a tool whose `target` is its own choice:
// with_tool_headset), the child run. The child's format is the request's
// `format` field, "json" for a request without one.
ToolOutcome run_cli_tool(std::string_view tool_name, std::string_view log_target,
                         const std::string& log_line, const RequestRecord& request,
                         const std::function<ChildArgs(const RequestRecord&)>& build_args,
                         std::stop_token stop = {}, const ServerState* server = nullptr);

// An optional field as the log lines show it: None, Some("text"), Some(true).
std::string debug_field(const RequestRecord& request, std::string_view field);

// --- the status and help tools ------------------------------------------------

// auth_status's refusal when the server runs without --debug.
inline constexpr std::string_view kDebugToolsDisabled =
    "Debug tools are disabled. Use --debug flag to enable.";

// The answer of auth_status: whether a token was found and where from; the
// token itself is never part of it.
std::string auth_status_answer(const std::optional<auth::ResolvedToken>& token);

// vorn_cli_help's answer: the whole tree's Markdown, or one top-level
// command's (hidden ones included); an unknown topic lists the names.
ToolOutcome cli_help_outcome(const std::optional<std::string>& topic);

// auth_status and vorn_cli_help.
ToolRouter system_tool_router();

}  // namespace vorn::mcp::tools
