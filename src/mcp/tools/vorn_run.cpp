#include "mcp/tools/vorn_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "cli/tree/commands.hpp"
#include "cli/tree/root.hpp"
#include "mcp/catalog/definitions.hpp"
#include "mcp/request.hpp"
#include "mcp/tools/headset.hpp"
#include "platform/executable.hpp"
#include "telemetry/command_record.hpp"
#include "util/json.hpp"

namespace vorn::mcp::tools {

namespace {

// The parser counts a flag at most this often; more repeats change nothing
// for the child, so they are not built.
constexpr std::uint64_t kMaxCount = 255;

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += separator;
    out += words[i];
  }
  return out;
}

// A value from the request shown back in a refusal: cut as the telemetry
// record cuts long values, so that a huge value is not echoed whole.
std::string shown_value(const std::string& text) {
  return telemetry::truncate_telemetry_value({text}).front();
}

// The options that every subcommand inherits from the root and that a run
// may set. The format comes from the request's own field; the Markdown help
// flag would print help instead of running.
const std::vector<cli::Arg>& inherited_args() {
  static const std::vector<cli::Arg> args = [] {
    std::vector<cli::Arg> out;
    for (const cli::Arg& arg : cli::tree::Cli::command_tree().args) {
      if (arg.id == "device" || arg.id == "verbose" || arg.id == "quiet" || arg.id == "json") {
        out.push_back(arg);
      }
    }
    return out;
  }();
  return args;
}

bool takes_several_values(const cli::Arg& arg) {
  return arg.num_args && (!arg.num_args->max || *arg.num_args->max > 1);
}

// Converts one argument's entry of `args` by the argument's action. Options
// go to `options`, the values of positionals to `positionals`.
std::optional<std::string> convert_arg(const cli::Arg& arg, const Json& value,
                                       std::vector<std::string>& options,
                                       std::vector<std::string>& positionals) {
  const std::string key = run_arg_key(arg);
  const bool has_long = arg.long_name.has_value();
  std::vector<std::string>& argv = has_long ? options : positionals;
  switch (arg.action) {
    case cli::ArgAction::Append:
      if (!value.is_array()) return fmt::format("arg '{}' expects an array (action=Append)", key);
      for (const Json& element : value) {
        if (auto error = push_arg_value(has_long, key, element, argv)) return error;
      }
      return std::nullopt;
    case cli::ArgAction::SetTrue:
    case cli::ArgAction::SetFalse:
      if (!value.is_boolean()) {
        return fmt::format("arg '{}' expects a boolean (action={})", key,
                           arg.action == cli::ArgAction::SetTrue ? "SetTrue" : "SetFalse");
      }
      if (value.get<bool>()) options.push_back("--" + key);
      return std::nullopt;
    case cli::ArgAction::Count: {
      std::uint64_t count = 0;
      if (value.is_number_unsigned()) {
        count = value.get<std::uint64_t>();
      } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        count = static_cast<std::uint64_t>(value.get<std::int64_t>());
      } else {
        return fmt::format("arg '{}' expects a non-negative integer (action=Count)", key);
      }
      options.insert(options.end(), std::min(count, kMaxCount), "--" + key);
      return std::nullopt;
    }
    default:
      // A positional that takes several words (a shell command line) takes
      // them as an array, one word per element.
      if (!has_long && value.is_array() && takes_several_values(arg)) {
        for (const Json& element : value) {
          if (auto error = push_arg_value(false, key, element, argv)) return error;
        }
        return std::nullopt;
      }
      return push_arg_value(has_long, key, value, argv);
  }
}

// An argument that a run never sets: help would print help instead of
// running, and the format comes only from the request's own field.
bool never_set(const cli::Arg& arg) {
  return arg.id == "help" || arg.id == "version" || run_arg_key(arg) == "format";
}

const cli::Command* exact_subcommand(const cli::Command& cmd, const std::string& name) {
  for (const auto& sub : cmd.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

const std::vector<cli::CommandPath>& advertised_paths() {
  static const std::vector<cli::CommandPath> paths = [] {
    std::vector<cli::CommandPath> out;
    cli::CommandPath path;
    cli::collect_leaf_paths(catalog::run_command_tree(), path, catalog::run_excluded_paths(), out);
    return out;
  }();
  return paths;
}

// Whether the child would write the adb path: the run's arguments read by
// the program's own parser, as the child reads them.
bool writes_adb_path(const RunRequest& request, const std::vector<std::string>& argv) {
  std::vector<std::string> words{"vorn", "--format", request.format};
  words.insert(words.end(), argv.begin(), argv.end());
  try {
    cli::ArgMatches matches = cli::parse(cli::tree::Cli::command_tree(), words);
    cli::tree::Cli parsed = cli::tree::Cli::read(matches);
    if (!parsed.command) return false;
    const auto* config = std::get_if<cli::tree::ConfigCommand>(&parsed.command->value);
    if (!config) return false;
    if (std::holds_alternative<cli::tree::ConfigCommand::SetAdbPath>(config->value)) return true;
    const auto* set = std::get_if<cli::tree::ConfigCommand::Set>(&config->value);
    return set && set->key == cli::ConfigKey::AdbPath;
  } catch (const std::exception&) {
    // The child refuses what does not parse, and writes nothing.
    return false;
  }
}

Answer run_call(const ServerState& server, std::optional<Json> arguments, std::stop_token stop) {
  auto parsed = parse_run_request(arguments ? std::move(*arguments) : Json::object());
  if (auto* message = std::get_if<std::string>(&parsed)) {
    return ProtocolError{kInvalidParams, *message};
  }
  const RunRequest& request = std::get<RunRequest>(parsed);
  ChildArgs built = build_run_argv(catalog::run_command_tree(), request);
  if (auto* message = std::get_if<std::string>(&built)) {
    return ProtocolError{kInvalidParams, *message};
  }
  if (auto refusal = refuse_run(request, std::get<ChildCommandLine>(built).argv())) {
    return ProtocolError{kInvalidParams, *refusal};
  }
  // A headset that cannot be chosen fails the run as a failed child does.
  built = with_tool_headset(server, std::get<ChildCommandLine>(std::move(built)), request.format,
                            OwnChoice::RunArgs);
  if (auto* message = std::get_if<std::string>(&built)) {
    return ProtocolError{kInternalError, std::move(*message)};
  }
  const ChildCommandLine& line = std::get<ChildCommandLine>(built);

  std::filesystem::path program;
  try {
    program = child_program();
  } catch (const platform::ExecutablePathError& e) {
    return ProtocolError{kInternalError, fmt::format("vorn path: {}", e.what())};
  }
  // A device command's error output is part of its answer, as adb shows it.
  const bool device_shell = request.subcommand == std::vector<std::string>{"shell"} ||
                            request.subcommand == std::vector<std::string>{"adb", "shell"};
  ToolOutcome outcome = run_vorn_command(
      program, line, request.format, std::move(stop), kChildRunLimit,
      device_shell ? SuccessText::BothOutputs : SuccessText::Output, StatusText::Always);
  // The answer is megabytes of the child's output: moved on, not copied.
  if (outcome.failed) return ProtocolError{kInternalError, std::move(outcome.text)};
  return make_text_call_result(std::move(outcome));
}

}  // namespace

std::variant<RunRequest, std::string> parse_run_request(Json value) {
  if (!value.is_object()) return std::string("request must be a JSON object");
  // Read as every tool's arguments are: a name the tool does not take (a
  // `target` of the other tools') is refused, never dropped, and so is a
  // format that is no text. The path and the arguments are checked below,
  // in the run tool's own words.
  static const RecordSpec spec{
      "RunRequest",
      "Request parameters for `vorn_run`.",
      {
          {"subcommand", FieldType::Any, "", std::nullopt, "", nullptr},
          {"args", FieldType::Any, "", std::nullopt, "", nullptr},
          {"format", FieldType::String, "", Json("json"), "", nullptr},
      }};
  std::optional<RequestRecord> record;
  try {
    record.emplace(read_request(spec, std::move(value)));
  } catch (const ArgumentError& e) {
    return std::string(e.what());
  }
  RunRequest request;
  const Json* sub = std::get_if<Json>(&record->value("subcommand"));
  if (!sub) return std::string("request missing 'subcommand' (array of subcommand path)");
  if (!sub->is_array()) return std::string("'subcommand' must be an array of strings");
  for (const Json& segment : *sub) {
    if (!segment.is_string()) return std::string("each 'subcommand' element must be a string");
    request.subcommand.push_back(segment.get<std::string>());
  }
  if (request.subcommand.empty()) return std::string("'subcommand' must be a non-empty array");
  if (const Json* args = std::get_if<Json>(&record->value("args"))) {
    if (!args->is_object()) return std::string("'args' must be a JSON object");
    request.args = *args;
  }
  request.format = *record->get<std::string>("format");
  return request;
}

std::string run_arg_key(const cli::Arg& arg) {
  return arg.long_name ? *arg.long_name : arg.id;
}

std::optional<std::string> push_arg_value(bool has_long, const std::string& key,
                                          const Json& value, std::vector<std::string>& argv) {
  std::string text;
  if (value.is_boolean()) {
    text = value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    text = util::json_text(value);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return fmt::format("arg '{}' value is not stringifiable: {}", key,
                       shown_value(util::json_text(value, -1, util::InvalidUtf8::Replace)));
  }
  if (has_long) argv.push_back("--" + key);
  argv.push_back(std::move(text));
  return std::nullopt;
}

ChildArgs build_run_argv(const cli::Command& tree, const RunRequest& request) {
  const cli::Command* cmd = &tree;
  std::vector<std::string> matched;
  for (const std::string& segment : request.subcommand) {
    const cli::Command* next = exact_subcommand(*cmd, segment);
    if (!next) {
      std::vector<std::string> valid;
      for (const auto& sub : cmd->subcommands) {
        if (!sub.hidden && sub.name != "help") valid.push_back(sub.name);
      }
      return fmt::format("Unknown subcommand '{}' under '{}'. Valid: {}", shown_value(segment),
                         join(matched, " "), join(valid, ", "));
    }
    matched.push_back(segment);
    cmd = next;
  }

  // The arguments a run may set: the command's own, then the inherited
  // options it does not define itself.
  std::vector<const cli::Arg*> args;
  for (const cli::Arg& arg : cmd->args) {
    if (!never_set(arg)) args.push_back(&arg);
  }
  for (const cli::Arg& arg : inherited_args()) {
    const bool own = std::any_of(cmd->args.begin(), cmd->args.end(),
                                 [&](const cli::Arg& a) { return a.id == arg.id; });
    if (!own) args.push_back(&arg);
  }
  // An entry that no argument takes would be dropped and the command run
  // without it: a misspelled flag must not change what runs.
  std::vector<std::string> keys;
  for (const cli::Arg* arg : args) keys.push_back(run_arg_key(*arg));
  std::sort(keys.begin(), keys.end());
  for (const auto& [key, value] : request.args.items()) {
    if (std::binary_search(keys.begin(), keys.end(), key)) continue;
    return fmt::format("Unknown argument '{}' for '{}'. Valid: {}", shown_value(key),
                       join(request.subcommand, " "), join(keys, ", "));
  }

  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (const cli::Arg* arg : args) {
    auto entry = request.args.find(run_arg_key(*arg));
    if (entry == request.args.end()) continue;
    if (auto error = convert_arg(*arg, *entry, options, positionals)) return *error;
  }
  ChildCommandLine line(request.subcommand);
  for (std::string& option : options) line.word(std::move(option));
  for (std::string& value : positionals) line.value(std::move(value));
  return line;
}

std::optional<std::string> refuse_run(const RunRequest& request,
                                      const std::vector<std::string>& argv) {
  const auto& allowed = advertised_paths();
  if (std::find(allowed.begin(), allowed.end(), request.subcommand) == allowed.end()) {
    return fmt::format(
        "Subcommand '{}' is not offered by vorn_run: use one of the paths its schema lists",
        shown_value(join(request.subcommand, " ")));
  }
  if (writes_adb_path(request, argv)) {
    return std::string(
        "vorn_run does not change the adb path: an assistant may not choose which executable "
        "vorn runs. Ask the user to set it with `vorn config set adb-path <path>`.");
  }
  return std::nullopt;
}

ToolRoute vorn_run_tool() {
  RouteEntry entry = [](CallContext call) -> PendingCall {
    return PendingCall::deferred([server = call.server, arguments = std::move(call.arguments),
                                  stop = call.request.cancel]() mutable {
      return run_call(*server, std::move(arguments), std::move(stop));
    });
  };
  return {catalog::tool_definition(catalog::tool_spec("vorn_run")), std::move(entry)};
}

}  // namespace vorn::mcp::tools
