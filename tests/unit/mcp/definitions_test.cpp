/*
 * Pins what the server tells a client about its tools and the order in which a call is checked.
 * One table, sorted by name, holds the expected title and hints, and the listing of a real server
 * is walked in step with it. The other two tests take the input schemas straight from the tool
 * specs and compare the complete answers of sample calls, protocol errors included. A tool added
 * to the server needs a row in the table, or the size check ends the listing test.
 */
#include "mcp/catalog/definitions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp/server/server.hpp"
#include "mcp/tools/api_refs.hpp"

namespace vorn::mcp::catalog {
namespace {

struct Expected {
  std::string title;  // empty: no title anywhere
  ToolHints hints;
};

// Titles and hints as the tools' definition tables give them.
const std::map<std::string, Expected>& expected_tools() {
  // The flags are given by position, so their meaning hangs on the member order of ToolHints.
  // ro_open differs from ro in the last flag alone.
  static const ToolHints ro{true, false, true, false};
  static const ToolHints ro_open{true, false, true, true};
  static const ToolHints capture{false, false, false, true};
  static const ToolHints destructive{false, true, false, false};
  // The map sorts by name, so the rows may stand in any order here. A name entered twice would
  // keep its first row and drop the second without a word.
  static const std::map<std::string, Expected> tools = {
      {"vorn_app", {"vorn App", destructive}},
      {"vorn_files", {"vorn Files", destructive}},
      {"vorn_device", {"vorn Device", {false, false, false, false}}},
      {"vorn_run", {"", destructive}},
      {"take_screenshot", {"Take Screenshot", ro}},
      {"get_device_logcat", {"Get Device Logcat", ro}},
      {"vexa_docs_search", {"Search Latest Vexa Vyrel/Pelinor Developer Docs", ro_open}},
      {"vexa_docs_get_page", {"Get Vexa Developer Docs Page", ro_open}},
      {"get_api_stats", {"Get API Stats", ro}},
      {"get_api_details", {"Get API Details", ro}},
      {"search_api_reference", {"Search API Reference", ro}},
      {"vexa_assets_search", {"Vexa Assets Search", ro_open}},
      {"auth_status", {"Auth Status (Debug)", ro}},
      {"vorn_cli_help", {"vorn CLI Help", ro}},
      {"hex_to_datetime", {"Hex to Datetime", ro}},
      {"load_trace_for_analysis", {"Load Trace for Analysis", ro}},
      {"run_sql_query", {"Run SQL Query", ro}},
      {"trace_thread_state", {"Trace Thread State", ro}},
      {"get_counter_for_gpu_frames", {"Get GPU Counter for Frames", ro}},
      {"get_perfetto_context", {"Get Perfetto Context", ro}},
      {"get_traces", {"Get Available Traces", ro}},
      {"analyze_trace", {"Analyze Trace", ro}},
      {"compare_traces", {"Compare Traces", ro}},
      {"capture_perfetto_trace", {"Capture Perfetto Trace", capture}},
      {"start_perfetto_capture", {"Start Perfetto Capture", capture}},
      {"stop_perfetto_capture", {"Stop Perfetto Capture", capture}},
      {"vorn_orvane_xr_install", {"Install Orvane XR MCP Proxy", {false, false, true, true}}},
      {"vorn_unity_setup", {"Unity Vyrel Setup", {false, false, true, false}}},
  };
  return tools;
}

// Both flags are off, yet auth_status and the performance tools have rows too: the listing does
// not depend on debug mode, which is checked when a tool is called.
TEST(ToolDefinitions, ListedByNameWithTitleAndHintsOnlyInTheAnnotations) {
  auto server = server::McpServer::create(Config{}, false, false);
  const OrderedJson tools = server->list_tools(nullptr)["tools"];
  // Equal sizes keep the iterator below from running past the end of the table, so this has to
  // stop the test rather than just report.
  ASSERT_EQ(tools.size(), expected_tools().size());
  auto want = expected_tools().begin();
  for (const OrderedJson& tool : tools) {
    const std::string name = tool.at("name");
    SCOPED_TRACE(name);
    // Stops at the first wrong name, since each later tool would be compared with the wrong row.
    ASSERT_EQ(name, want->first) << "listed in name order";
    std::vector<std::string> keys;
    // OrderedJson keeps the order of insertion, so this checks the order of the keys as well as
    // their presence, and that no title stands beside the annotations.
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    EXPECT_FALSE(tool.at("description").get<std::string>().empty());
    EXPECT_EQ(tool.at("inputSchema").at("type"), "object");

    const OrderedJson& annotations = tool.at("annotations");
    OrderedJson expected;
    // Without a title the key must be missing, not empty: vorn_run has just the four hints.
    if (!want->second.title.empty()) expected["title"] = want->second.title;
    expected["readOnlyHint"] = want->second.hints.read_only;
    expected["destructiveHint"] = want->second.hints.destructive;
    expected["idempotentHint"] = want->second.hints.idempotent;
    expected["openWorldHint"] = want->second.hints.open_world;
    EXPECT_EQ(annotations, expected);
    ++want;
  }
}

TEST(ToolDefinitions, TheInputSchemaIsTheRecordsOrAnEmptyObject) {
  // Specs fall into three kinds: those with a record, whose schema is derived from it;
  // get_api_stats, which takes nothing; and the rest, which must require exactly a subcommand.
  for (const ToolSpec& spec : tool_specs()) {
    SCOPED_TRACE(std::string(spec.name));
    const OrderedJson schema = tool_definition(spec).at("inputSchema");
    if (spec.record) {
      EXPECT_EQ(schema, OrderedJson(request_schema(spec.record())));
    } else if (spec.name == "get_api_stats") {
      // Compared as text, so that properties must come before type.
      EXPECT_EQ(schema.dump(), R"({"properties":{},"type":"object"})");
    } else {
      EXPECT_EQ(schema.at("required"), OrderedJson::array({"subcommand"}));
    }
  }
}

TEST(ToolDefinitions, CallsAreReadBeforeTheBodyRuns) {
  auto server = server::McpServer::create(Config{}, false, true);
  struct Case {
    OrderedJson params;
    Answer answer;
  };
  // A refusal by a tool is a normal result marked as failed, while arguments that cannot be read
  // give a ProtocolError with -32602, the JSON-RPC code for invalid parameters. The first row also
  // shows that arguments may be left out.
  const Case cases[] = {
      // Performance tools are disabled here: read first, then refused.
      {{{"name", "get_traces"}},
       make_text_call_result(ToolOutcome::failure(
           "Performance tools are disabled. Start the server without --disable-perf-tools to "
           "enable them."))},
      // The statistics take no arguments: a name given is refused, as by
      // every tool.
      {{{"name", "get_api_stats"}, {"arguments", OrderedJson::object()}},
       make_text_call_result(ToolOutcome::success(
           tools::format_api_stats_text(knowledge::api_refs::collect_api_ref_stats(
               knowledge::api_refs::ApiRefHolder{}, {knowledge::api_refs::kAllEngines.begin(),
                                                     knowledge::api_refs::kAllEngines.end()}))))},
      {{{"name", "get_api_stats"}, {"arguments", {{"anything", 1}}}},
       ProtocolError{-32602,
                     "failed to deserialize parameters: unknown field `anything`, there are no "
                     "fields"}},
      {{{"name", "hex_to_datetime"}, {"arguments", OrderedJson::object()}},
       ProtocolError{-32602, "failed to deserialize parameters: missing field `hex_str`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(server->call_tool(c.params, {}), c.answer);
  }
}

}  // namespace
}  // namespace vorn::mcp::catalog
