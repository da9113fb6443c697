/*
 * Drives the MCP server's request handler directly, with no transport between. Fixture fills a
 * router with small tools, hands it to McpServer::create and sends requests by method name. What
 * comes back is an Answer, either a JSON result or a ProtocolError, and it is compared whole. Most
 * of the tools share a run counter, which shows whether a refused call was stopped before its tool
 * ran. The remaining tests cover the tool list, the guide resource, the fixed replies and the
 * client details stored from a notification.
 */
#include "mcp/server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "mcp/catalog/definitions.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::mcp::server {
namespace {

struct Probe {
  std::string text;
};

// The exception thrown here reaches the client as error -32602, with "failed to deserialize
// parameters: " put before its message.
Probe read_probe(const Json& args) {
  if (!args.contains("text")) throw ArgumentError("missing field `text`");
  return {args["text"].get<std::string>()};
}

// Has no `execution` member, which the handler treats as a tool without task support. Tests that
// need such support add the member to the result.
OrderedJson definition(const std::string& name) {
  return {{"name", name},
          {"description", "d"},
          {"inputSchema", {{"type", "object"}}},
          {"annotations",
           {{"readOnlyHint", true},
            {"destructiveHint", false},
            {"idempotentHint", true},
            {"openWorldHint", false}}}};
}

// A server whose tools count their runs; `b_sync` runs when the entry is
// called, `a_async` only when the call is awaited.
struct Fixture {
  // Shared between the fixture and the tool bodies, so the counter lives as long as whichever of
  // them lasts longer.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<McpServer> server;

  explicit Fixture(bool disable_perf_tools = false) {
    ToolRouter router;
    // The bodies capture this local copy. Naming the member in a lambda would capture `this` and
    // tie the tools to the fixture object.
    auto count = runs;
    router.add_route({definition("b_sync"),
                      sync_tool_entry<Probe>(read_probe, [count](tools::ServerState&, Probe p) {
                        ++*count;
                        return ToolOutcome::success(p.text);
                      })});
    router.add_route({definition("a_async"),
                      async_tool_entry<Probe>(read_probe, [count](tools::ServerState&, Probe p) {
                        ++*count;
                        // Stands for a body that breaks while running. The call must end as a
                        // failed tool result carrying this text, not as a protocol error.
                        if (p.text == "throw") throw Error("body broke");
                        return ToolOutcome::failure(p.text);
                      })});
    OrderedJson optional = definition("c_optional_tasks");
    optional["execution"] = {{"taskSupport", "optional"}};
    OrderedJson required = definition("d_required_tasks");
    required["execution"] = {{"taskSupport", "required"}};
    // These two take the raw call and read no arguments, so the task rules alone decide whether
    // they run.
    for (auto& d : {optional, required}) {
      router.add_route({d, [count](CallContext) {
                          ++*count;
                          return PendingCall::ready(OrderedJson::object());
                        }});
    }
    // Answers made whole by the tool: an error, or an image beside a text.
    router.add_route({definition("e_whole_answers"), [](CallContext call) {
                        if (call.arguments && (*call.arguments)["text"] == "error") {
                          return PendingCall::ready(ProtocolError{-32603, "cut\x1b]0;x\x07"});
                        }
                        // The image data and the text both hold an escape character, so one answer
                        // shows that the text is rewritten and the image is not.
                        return PendingCall::ready(OrderedJson{
                            {"content",
                             {{{"type", "image"}, {"data", "\x1b"}, {"mimeType", "image/png"}},
                              {{"type", "text"}, {"text", "a\x1b"}}}},
                            {"isError", false}});
                      }});
    // The router is moved into the server, so tools have to be added before this point. Later
    // access goes through tool_router().
    server = McpServer::create(Config{}, false, disable_perf_tools, std::move(router));
  }

  Answer request(const std::string& method, const OrderedJson& params = nullptr) {
    return server->handle_request(method, params, RequestContext{});
  }
};

// Builds the expected result of a tool call. The text is put in through dump(), so quotes and
// control characters in it are escaped before the whole is parsed.
OrderedJson text_result(const std::string& text, bool failed) {
  return OrderedJson::parse(R"({"content":[{"type":"text","text":)" + OrderedJson(text).dump() +
                            R"(}],"isError":)" + (failed ? "true" : "false") + "}");
}

// The caller passes the start of the message, because a value is reported as "argument `text`" and
// a member's name as "argument name `...`".
ProtocolError nul_refusal(const std::string& argument) {
  return {-32602, argument +
                      " holds a NUL character (U+0000): no command line, path or setting can carry it"};
}

TEST(McpHandler, ServerInfo) {
  Fixture f;
  // Compares the written text, so the order of the members counts too.
  EXPECT_EQ(f.server->get_info().dump(),
            R"({"protocolVersion":"2025-11-25","capabilities":{"resources":{},"tools":{}},)"
            R"("serverInfo":{"name":"vorn-mcp","version":"1.0.0"},"instructions":)" +
                OrderedJson(kServerInstructions).dump() + "}");
  // Any edit that changes the length of the instructions has to be matched here.
  EXPECT_EQ(kServerInstructions.size(), 285u);
}

TEST(McpHandler, ToolCallRules) {
  struct Case {
    const char* name;
    // Texts with a NUL are built with an explicit length, since a plain literal would end at the
    // NUL and test nothing. "\xC2\x9B" "2J" is split in two because the 2 would otherwise be read
    // as part of the hexadecimal escape.
    OrderedJson params;
    Answer answer;
    // How often a counting tool ran. `e_whole_answers` does not count, so its rows expect 0
    // although it does run.
    int runs;
  };
  const OrderedJson task = {{"ttl", 1000}};
  // The rows also fix the order of the checks. A task sent to an unknown tool gets "Task
  // processing not implemented", so tasks are refused before the tool is looked up, yet a known
  // tool without task support gets its own message. An unknown tool with a NUL in its arguments is
  // "tool not found", so the lookup comes before the text checks. Those come before the tool's
  // reader: the row with the long name has no `text`, but the NUL is what gets reported.
  const Case cases[] = {
      {"sync body with arguments", {{"name", "b_sync"}, {"arguments", {{"text", "hi"}}}},
       text_result("hi", false), 1},
      {"async failure text", {{"name", "a_async"}, {"arguments", {{"text", "no"}}}},
       text_result("no", true), 1},
      {"a body's exception is its failure",
       {{"name", "a_async"}, {"arguments", {{"text", "throw"}}}}, text_result("body broke", true),
       1},
      {"missing arguments read as empty", {{"name", "b_sync"}},
       ProtocolError{-32602, "failed to deserialize parameters: missing field `text`"}, 0},
      {"null arguments read as empty", {{"name", "a_async"}, {"arguments", nullptr}},
       ProtocolError{-32602, "failed to deserialize parameters: missing field `text`"}, 0},
      {"unknown tool", {{"name", "nope"}}, ProtocolError{-32602, "tool not found"}, 0},
      {"names are case-sensitive", {{"name", "B_sync"}, {"arguments", {{"text", "x"}}}},
       ProtocolError{-32602, "tool not found"}, 0},
      {"a task for a tool without task support",
       {{"name", "b_sync"}, {"arguments", {{"text", "x"}}}, {"task", task}},
       ProtocolError{-32602, "Tool does not support task-based invocation"}, 0},
      {"a task for no tool", {{"name", "nope"}, {"task", task}},
       ProtocolError{-32603, "Task processing not implemented"}, 0},
      {"a task where tasks are optional", {{"name", "c_optional_tasks"}, {"task", task}},
       ProtocolError{-32603, "Task processing not implemented"}, 0},
      {"no task where tasks are required", {{"name", "d_required_tasks"}},
       ProtocolError{-32601, "Tool requires task-based invocation"}, 0},
      {"null task counts as none", {{"name", "c_optional_tasks"}, {"task", nullptr}},
       OrderedJson::object(), 1},
      // A text that a command line, a path or a setting would cut at its NUL
      // never reaches a tool, at any depth, in a value or a member's name.
      {"a NUL in a text", {{"name", "b_sync"}, {"arguments", {{"text", std::string("a\0b", 3)}}}},
       nul_refusal("argument `text`"), 0},
      {"a NUL alone", {{"name", "a_async"}, {"arguments", {{"text", std::string(1, '\0')}}}},
       nul_refusal("argument `text`"), 0},
      {"a NUL deep in an array",
       {{"name", "a_async"},
        {"arguments", {{"text", "x"}, {"args", {{"tag", {"ok", std::string("b\0", 2)}}}}}}},
       nul_refusal("argument `args.tag[1]`"), 0},
      {"a NUL in a member's name",
       {{"name", "b_sync"}, {"arguments", {{"text", "x"}, {std::string("ke\0y", 4), "v"}}}},
       nul_refusal("argument name `\"ke\\u0000y\"`"), 0},
      {"a long name is shown cut",
       {{"name", "b_sync"},
        {"arguments", {{"args", {{std::string(100, 'k') + std::string(1, '\0'), 1}}}}}},
       nul_refusal("argument name `args.\"" + std::string(64, 'k') + "...\"`"), 0},
      {"a NUL even where the tool would not look",
       {{"name", "b_sync"}, {"arguments", {{"text", "x"}, {"unread", {{"n", std::string(1, '\0')}}}}}},
       nul_refusal("argument `unread.n`"), 0},
      // Nor does a text longer than any tool takes.
      {"a text of 1 MiB", {{"name", "b_sync"}, {"arguments", {{"text", std::string(1 << 20, 't')}}}},
       text_result(std::string(1 << 20, 't'), false), 1},
      {"a text of 1 MiB and a byte",
       {{"name", "a_async"}, {"arguments", {{"text", std::string((1 << 20) + 1, 't')}}}},
       ProtocolError{-32602,
                     "argument `text` is 1048577 bytes long: a tool takes texts of at most 1.00 MiB"},
       0},
      {"a long member name",
       {{"name", "b_sync"}, {"arguments", {{"text", "x"}, {std::string((1 << 20) + 1, 'k'), 1}}}},
       ProtocolError{-32602, "argument name `\"" + std::string(64, 'k') +
                                 "...\"` is 1048577 bytes long: a tool takes texts of at most "
                                 "1.00 MiB"},
       0},
      // What a tool answers, from a headset or another program, is shown, not
      // obeyed: line ends and tabs stay.
      {"a text is shown",
       {{"name", "b_sync"}, {"arguments", {{"text", "a\x1b[2J\xE2\x80\xAE\r\n\tz\r"}}}},
       text_result("a\\u{1b}[2J\\u{202e}\r\n\tz\\u{d}", false), 1},
      {"a failure text too", {{"name", "a_async"}, {"arguments", {{"text", "\xC2\x9B" "2J"}}}},
       text_result("\\u{9b}2J", true), 1},
      {"an image stays as it is", {{"name", "e_whole_answers"}, {"arguments", {{"text", "x"}}}},
       OrderedJson{{"content",
                    {{{"type", "image"}, {"data", "\x1b"}, {"mimeType", "image/png"}},
                     {{"type", "text"}, {"text", "a\\u{1b}"}}}},
                   {"isError", false}},
       0},
      {"a protocol error's message is shown",
       {{"name", "e_whole_answers"}, {"arguments", {{"text", "error"}}}},
       ProtocolError{-32603, "cut\\u{1b}]0;x\\u{7}"}, 0},
      {"a NUL in a tool that does not exist", {{"name", "nope"}, {"arguments", {{"t", std::string(1, '\0')}}}},
       ProtocolError{-32602, "tool not found"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row starts the counter at zero.
    Fixture f;
    EXPECT_EQ(f.request("tools/call", c.params), c.answer);
    EXPECT_EQ(*f.runs, c.runs);
  }
}

TEST(McpHandler, SynchronousBodiesRunInTheEntryAsynchronousOnesWhenAwaited) {
  Fixture f;
  const ToolRouter& router = f.server->tool_router();
  // Calls the router's entry without handle_request, because that returns just the finished answer
  // and would hide when the body ran. The context therefore has to be filled in by hand.
  auto call = [&](const char* name) {
    CallContext c;
    c.tool_name = name;
    c.arguments = Json{{"text", "x"}};
    c.server = f.server.get();
    return router.route(name)->entry(std::move(c));
  };
  PendingCall sync = call("b_sync");
  // The body has already run, although nothing has awaited the call yet.
  EXPECT_EQ(*f.runs, 1);
  PendingCall async = call("a_async");
  // Still 1: the asynchronous call has been made, but its body has not started.
  EXPECT_EQ(*f.runs, 1);
  EXPECT_EQ(async.await(), Answer(text_result("x", true)));
  EXPECT_EQ(*f.runs, 2);
  // The outcome was settled when the entry was called, so awaiting this after the other call still
  // gives its own text.
  EXPECT_EQ(sync.await(), Answer(text_result("x", false)));
}

TEST(McpHandler, ToolsAreListedByName) {
  Fixture f;
  // The cursor has no effect: the complete list is expected in spite of it.
  auto tools = std::get<OrderedJson>(f.request("tools/list", {{"cursor", "x"}}))["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // The test's own tools are added after the server's, yet all are listed by name.
  std::vector<std::string> expected{"a_async", "b_sync", "c_optional_tasks", "d_required_tasks",
                                    "e_whole_answers"};
  // The server's own tools are taken from the catalog, so adding one there needs no change here.
  for (const auto& spec : catalog::tool_specs()) expected.emplace_back(spec.name);
  // Sorts by byte value, the order in which the list is expected.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::get<OrderedJson>(f.request("tools/list")).size(), 1u) << "no nextCursor";
}

TEST(McpHandler, TheGuideResource) {
  const std::string uri(kAnalysisGuideUri);
  const OrderedJson listed = OrderedJson::parse(
      R"({"resources":[{"uri":"vyrel-perf-docs://analysis-guide","name":"Performance Analysis Guide",)"
      R"("title":"Vyrel Performance Analysis Guide","description":"Comprehensive guide for analyzing )"
      R"(Vexa Vyrel performance traces","mimeType":"text/plain"}]})");
  OrderedJson contents;
  // Reading gives the MIME type "text", while the listing above says "text/plain". Both are fixed
  // here as they are.
  contents["contents"] = OrderedJson::array(
      {{{"uri", uri}, {"mimeType", "text"}, {"text", std::string(ANALYSIS_GUIDE)}}});
  struct Case {
    bool disabled;
    std::string method;
    OrderedJson params;
    Answer answer;
  };
  // Disabling the performance tools empties the list and refuses the guide's own URI. An unknown
  // URI is still reported as unknown in that state, so the URI is compared first. The match is
  // exact: a trailing slash or capitals in the scheme make it a different resource.
  const Case cases[] = {
      {false, "resources/list", nullptr, listed},
      {true, "resources/list", nullptr, OrderedJson{{"resources", OrderedJson::array()}}},
      {false, "resources/read", {{"uri", uri}}, contents},
      {true, "resources/read", {{"uri", uri}},
       ProtocolError{-32600, "Performance tools are disabled"}},
      {false, "resources/read", {{"uri", uri + "/"}},
       ProtocolError{-32600, "Unknown resource URI: " + uri + "/"}},
      {true, "resources/read", {{"uri", "VYREL-perf-docs://analysis-guide"}},
       ProtocolError{-32600, "Unknown resource URI: VYREL-perf-docs://analysis-guide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.disabled ? " disabled" : "") + " " + c.params.dump());
    // The switch is given when the server is created, so each row needs its own fixture.
    Fixture f(c.disabled);
    EXPECT_EQ(f.request(c.method, c.params), c.answer);
  }
  // Size, first line and ending together catch a guide that was cut short or changed, without
  // repeating its text here.
  EXPECT_EQ(ANALYSIS_GUIDE.size(), 4694u);
  EXPECT_TRUE(ANALYSIS_GUIDE.starts_with("# Vexa Vyrel VR Performance Perfetto Capture Expert\n"));
  EXPECT_TRUE(ANALYSIS_GUIDE.ends_with(".\n"));
}

TEST(McpHandler, FixedAnswers) {
  // Methods the server does not carry out are answered with -32601 and the method's name as the
  // whole message. A name it has never heard of gets the same answer, with its capitals kept.
  const std::pair<const char*, Answer> cases[] = {
      {"ping", OrderedJson::object()},
      {"prompts/list", OrderedJson{{"prompts", OrderedJson::array()}}},
      {"resources/templates/list", OrderedJson{{"resourceTemplates", OrderedJson::array()}}},
      {"completion/complete", OrderedJson{{"completion", {{"values", OrderedJson::array()}}}}},
      {"prompts/get", ProtocolError{-32601, "prompts/get"}},
      {"logging/setLevel", ProtocolError{-32601, "logging/setLevel"}},
      {"resources/subscribe", ProtocolError{-32601, "resources/subscribe"}},
      {"resources/unsubscribe", ProtocolError{-32601, "resources/unsubscribe"}},
      {"tasks/get", ProtocolError{-32601, "tasks/get"}},
      {"tasks/list", ProtocolError{-32601, "tasks/list"}},
      {"tasks/result", ProtocolError{-32601, "tasks/result"}},
      {"tasks/cancel", ProtocolError{-32601, "tasks/cancel"}},
      {"Vendor/Thing", ProtocolError{-32601, "Vendor/Thing"}},
  };
  Fixture f;
  for (const auto& [method, answer] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(f.request(method, OrderedJson::object()), answer);
  }
  // Empty parameters are enough for `initialize`, and the reply is exactly what get_info returns.
  EXPECT_EQ(f.request("initialize", OrderedJson::object()), Answer(f.server->get_info()));
}

TEST(McpHandler, InitializedStoresTheClientAndTellsTelemetry) {
  Fixture f;
  // Without client details the notification is accepted but stores nothing.
  f.server->handle_notification("notifications/initialized", nullptr);
  EXPECT_FALSE(f.server->client_params());

  auto peer = std::make_shared<const OrderedJson>(OrderedJson::parse(
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"ed","version":"9"}})"));
  // The same details under another notification must be ignored, which shows that the method
  // decides and not the mere presence of the data.
  f.server->handle_notification("notifications/progress", peer);
  EXPECT_FALSE(f.server->client_params());
  f.server->handle_notification("notifications/initialized", peer);
  EXPECT_EQ(f.server->client_params(), *peer);
  // Telemetry is given the name and version from `clientInfo`, and they are read back without
  // going through the server.
  EXPECT_EQ(telemetry::client_name(), "ed");
  EXPECT_EQ(telemetry::client_version(), "9");
}

}  // namespace
}  // namespace vorn::mcp::server
