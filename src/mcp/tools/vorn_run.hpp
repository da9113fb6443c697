// The vorn_run tool: runs any subcommand that the program's command tree
// offers, given as a path of names and an object of arguments keyed by
// flag name, as a child of the program. Its input schema is generated from
// the command tree (catalog/run_schema.hpp), and it runs only the paths that
// schema advertises.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "mcp/catalog/run_schema.hpp"
#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

struct RunRequest {
  std::vector<std::string> subcommand;
  Json args = Json::object();
  std::string format = "json";
};

// The call's argument object read as a run request, or the message that
// refuses it.
std::variant<RunRequest, std::string> parse_run_request(Json value);

// The argument's key in `args`: its long name, else its id.
std::string run_arg_key(const cli::Arg& arg);

// Appends one value (after "--key" when the argument has a long name), or
// returns the message that refuses it.
std::optional<std::string> push_arg_value(bool has_long, const std::string& key,
                                          const Json& value, std::vector<std::string>& argv);

// The subcommand path followed by the converted arguments (in the order the
// command defines its arguments), or the message that refuses the request:
// an unknown name in the path or among the keys of `args`, or a value of the
// wrong kind.
ChildArgs build_run_argv(const cli::Command& tree, const RunRequest& request);

// Why a built run must not start: a path the schema does not advertise
// (hidden, excluded, or not a leaf), or a write of the adb path. Nothing when
// it may run.
std::optional<std::string> refuse_run(const RunRequest& request,
                                      const std::vector<std::string>& argv);

ToolRoute vorn_run_tool();

}  // namespace vorn::mcp::tools
