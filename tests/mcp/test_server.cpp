// `vorn mcp server` with two extra tools that only tests register: a call that
// takes as long as it is told (to see answers overtake each other and the
// drain at end of input) and one that answers at once. Arguments are those of
// `vorn mcp server`.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/mcp_command.hpp"
#include "cli/parser.hpp"
#include "cli/read.hpp"
#include "cli/root.hpp"
#include "commands/mcp/server.hpp"
#include "mcp/router.hpp"
#include "util/error.hpp"

namespace {

using vorn::mcp::ArgumentError;
using vorn::mcp::Json;
using vorn::mcp::McpServer;
using vorn::mcp::OrderedJson;
using vorn::mcp::ToolOutcome;

struct SlowRequest {
  std::string text;
  long long ms = 0;
  bool fail = false;
};

SlowRequest read_slow(const Json& args) {
  SlowRequest r;
  auto text = args.find("text");
  if (text == args.end()) throw ArgumentError("missing field `text`");
  if (!text->is_string()) throw ArgumentError("invalid type: expected a string");
  r.text = text->get<std::string>();
  if (args.contains("ms")) r.ms = args["ms"].get<long long>();
  if (args.contains("fail")) r.fail = args["fail"].get<bool>();
  return r;
}

OrderedJson definition(const char* name, const char* description) {
  OrderedJson d;
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = {{"type", "object"},
                      {"properties",
                       {{"fail", {{"type", "boolean"}}},
                        {"ms", {{"type", "integer"}}},
                        {"text", {{"type", "string"}}}}},
                      {"required", {"text"}}};
  d["annotations"] = {{"title", name},
                      {"readOnlyHint", true},
                      {"destructiveHint", false},
                      {"idempotentHint", true},
                      {"openWorldHint", false}};
  return d;
}

ToolOutcome answer(const SlowRequest& r) {
  return r.fail ? ToolOutcome::failure(r.text) : ToolOutcome::success(r.text);
}

void add_test_tools(vorn::mcp::ToolRouter& router) {
  router.add_route({definition("test_slow", "Answers with text after ms milliseconds"),
                    vorn::mcp::async_tool_entry<SlowRequest>(
                        read_slow, [](McpServer&, SlowRequest r) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(r.ms));
                          return answer(r);
                        })});
  router.add_route({definition("test_now", "Answers with text at once"),
                    vorn::mcp::sync_tool_entry<SlowRequest>(
                        read_slow, [](McpServer&, SlowRequest r) { return answer(r); })});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args{"vorn", "mcp", "server"};
    args.insert(args.end(), argv + 1, argv + argc);
    vorn::cli::ArgMatches m = vorn::cli::parse(vorn::cli::Cli::command_tree(), args);
    auto [mcp_name, mcp] = vorn::cli::required_subcommand(m);
    auto [server_name, server] = vorn::cli::required_subcommand(mcp);
    vorn::commands::mcp::run_mcp_server(vorn::cli::McpServerArgs::from_parse(server),
                                        add_test_tools);
    return 0;
  } catch (const std::exception& e) {
    std::string report = vorn::format_error_report(vorn::error_chain(e));
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
}
