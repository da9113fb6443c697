// `vorn mcp server` with two extra tools that only tests register: a call that
// takes as long as it is told (to see answers overtake each other and the
// drain at end of input) and one that answers at once; either may throw a
// value of no exception type instead. Arguments are those of
// `vorn mcp server`; it starts and ends as vorn does (the signal policy, the
// end without destructors after abandoned calls), and TEST_SERVER_EXIT_STATUS
// stands for a step after the session that fails with that status.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/parser.hpp"
#include "cli/read.hpp"
#include "cli/tree/mcp_command.hpp"
#include "cli/tree/root.hpp"
#include "commands/mcp/server.hpp"
#include "mcp/request.hpp"
#include "platform/signals.hpp"
#include "util/error.hpp"

namespace {

using vorn::mcp::FieldType;
using vorn::mcp::Json;
using vorn::mcp::OrderedJson;
using vorn::mcp::RequestRecord;
using vorn::mcp::ToolOutcome;
using vorn::mcp::tools::ServerState;

const vorn::mcp::RecordSpec kTestRequest{
    "TestRequest",
    "Request parameters of the test tools.",
    {{"text", FieldType::String, "The answer's text", {}, "", nullptr},
     {"ms", FieldType::U32, "Milliseconds to wait first", Json(0), "", nullptr},
     {"fail", FieldType::Boolean, "Answer with the text as a failure", Json(false), "", nullptr},
     {"throw_foreign", FieldType::Boolean,
      "Throw a value that is no std::exception instead of answering", Json(false), "", nullptr},
     {"x", FieldType::I64List, "Numbers the call carries, unread: a call that holds much",
      Json::array(), "", nullptr}}};

RequestRecord read_test(const Json& args) {
  return vorn::mcp::read_request(kTestRequest, args);
}

OrderedJson definition(const char* name, const char* description) {
  OrderedJson d;
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = vorn::mcp::request_schema(kTestRequest);
  d["annotations"] = {{"title", name},
                      {"readOnlyHint", true},
                      {"destructiveHint", false},
                      {"idempotentHint", true},
                      {"openWorldHint", false}};
  return d;
}

ToolOutcome answer(const RequestRecord& r) {
  // What a library of another kind may throw: no handler for std::exception
  // takes it.
  if (*r.get<bool>("throw_foreign")) throw 7;
  std::string text = *r.get<std::string>("text");
  return *r.get<bool>("fail") ? ToolOutcome::failure(text) : ToolOutcome::success(text);
}

void add_test_tools(vorn::mcp::ToolRouter& router) {
  router.add_route({definition("test_slow", "Answers with text after ms milliseconds"),
                    vorn::mcp::async_tool_entry<RequestRecord>(
                        read_test, [](ServerState&, RequestRecord r) {
                          std::this_thread::sleep_for(
                              std::chrono::milliseconds(*r.get<std::uint64_t>("ms")));
                          return answer(r);
                        })});
  router.add_route({definition("test_now", "Answers with text at once"),
                    vorn::mcp::sync_tool_entry<RequestRecord>(
                        read_test, [](ServerState&, RequestRecord r) { return answer(r); })});
}

int status_after_server() {
  const char* status = std::getenv("TEST_SERVER_EXIT_STATUS");
  return status ? std::atoi(status) : 0;
}

int run(int argc, char** argv) {
  try {
    std::vector<std::string> args{"vorn", "mcp", "server"};
    args.insert(args.end(), argv + 1, argv + argc);
    vorn::cli::ArgMatches m = vorn::cli::parse(vorn::cli::tree::Cli::command_tree(), args);
    auto [mcp_name, mcp] = vorn::cli::required_subcommand(m);
    auto [server_name, server] = vorn::cli::required_subcommand(mcp);
    vorn::commands::mcp::run_mcp_server(vorn::cli::tree::McpServerArgs::from_matches(server),
                                        add_test_tools);
    return status_after_server();
  } catch (const std::exception& e) {
    std::string report = vorn::format_error_report(vorn::error_chain(e));
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The signal policy and the end of vorn's own start-up.
  vorn::platform::install_signal_policy();
  return vorn::platform::exit_status(run(argc, argv));
}
