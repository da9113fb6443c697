// The tool router: for every tool name its definition (what tools/list shows)
// and its route entry (what tools/call runs), and the generic entries that
// read a call's arguments into a request record and run the tool's body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mcp/protocol.hpp"
#include "util/error.hpp"

namespace vorn::mcp {

// What the tools share in a session (tools/state.hpp, on the tools' floor):
// the kit only hands it on to their bodies.
namespace tools {
class ServerState;
}  // namespace tools

// Tool arguments and schemas are maps: members in ascending byte order.
using Json = nlohmann::json;

// A JSON-RPC error answer: code and message, never data.
struct ProtocolError {
  int code = kInternalError;
  std::string message;

  bool operator==(const ProtocolError&) const = default;
};

// A request's answer: its result, or an error.
using Answer = std::variant<OrderedJson, ProtocolError>;

// What every handler call for a request receives besides its parameters.
struct RequestContext {
  OrderedJson id;
  OrderedJson meta;       // the params' "_meta", taken out of them; null when absent
  std::stop_token cancel;  // fired by notifications/cancelled naming this request
  std::shared_ptr<const OrderedJson> peer;  // the client's initialize params
};

// One tools/call, handed to the route of the tool it names.
struct CallContext {
  std::string tool_name;
  std::optional<Json> arguments;  // absent, or an object
  std::optional<Json> task;
  tools::ServerState* server = nullptr;  // what the tools share; lives for the whole session
  RequestContext request;
};

// What a text-producing tool body yields.
struct ToolOutcome {
  bool failed = false;
  std::string text;
  // What telemetry records of a failure in place of its text, when the
  // error that made it has a kind on record (vorn::Error::kind_on_record).
  std::string_view kind_on_record;

  static ToolOutcome success(std::string text) { return {false, std::move(text), {}}; }
  static ToolOutcome failure(std::string text) { return {true, std::move(text), {}}; }
  // The error's text, and its kind on record.
  static ToolOutcome failure(const std::exception& error);
};

// The call result for an outcome: one text item and isError.
OrderedJson make_text_call_result(ToolOutcome outcome);

// The most the texts of one tool answer take once written as JSON, escapes
// included (a NUL is six bytes there, a backslash two). An MCP client takes
// messages of a bounded size (the official SDK at most 10 MiB) and closes
// the session over a longer one, so no answer may come near that.
inline constexpr std::size_t kMaxAnswerText = std::size_t{4} << 20;
// The most a picture takes of an answer once written in Base64: with the rest
// of its message it stays within what such a client takes.
inline constexpr std::size_t kMaxAnswerImage = std::size_t{8} << 20;

// The limit as the note of a cut answer gives it.
std::string answer_limit_words();

// What an answer shows for `bytes` bytes of binary data.
std::string binary_output_text(std::uint64_t bytes);

// A text as an assistant is shown it: its page form
// (util::terminal_safe_page_message), whole when that takes at most `room`
// bytes of JSON, else the longest start that does; binary data
// (util::is_binary_data) only as binary_output_text of `written`, the size
// of the whole of which `text` may be the start kept.
struct AssistantText {
  std::string text;
  std::size_t size = 0;   // bytes of `text` once written as JSON
  std::size_t shown = 0;  // bytes of the text given that it shows
  bool binary = false;
};
AssistantText assistant_text(std::string_view text, std::size_t room, std::size_t written);
inline AssistantText assistant_text(std::string_view text, std::size_t room) {
  return assistant_text(text, room, text.size());
}

// A tool's answer as it reaches the assistant: the text of every text item,
// and a refusal's message, as assistant_text shows them: control characters
// and the characters a reader cannot see written out (line ends and tabs
// stay), binary data summarised, and all of them within kMaxAnswerText,
// with a note of what was left out, whatever the tool put together from a
// headset's or another program's output. What a tool escaped already, and
// JSON text, which holds none of those characters, stay as they are.
Answer shown_to_assistant(Answer answer);

// A started tool call. A synchronous body has already run; an asynchronous
// one runs when the handler awaits the call. The answer is taken once.
class PendingCall {
 public:
  static PendingCall ready(Answer answer);
  static PendingCall deferred(std::function<Answer()> body);

  Answer await();

 private:
  std::optional<Answer> answer_;
  std::function<Answer()> body_;
};

using RouteEntry = std::function<PendingCall(CallContext)>;

struct ToolRoute {
  OrderedJson definition;  // name, description, inputSchema, annotations
  RouteEntry entry;
};

class ToolRouter {
 public:
  // The definition's "name" is the key; a route of the same name is replaced.
  void add_route(ToolRoute route);
  void merge(ToolRouter other);

  const OrderedJson* definition(std::string_view name) const;
  const ToolRoute* route(std::string_view name) const;
  // Every definition, sorted by name in ascending byte order.
  std::vector<OrderedJson> definitions() const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, ToolRoute, std::less<>> routes_;
};

// A request record's reader failed; the text is the reader's.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

// A member name of a call's arguments as a message names it: bare when it
// is a plain word, else as a JSON string (a NUL written \u0000), cut when
// long.
std::string shown_argument_name(const std::string& name);

// Arguments that are absent read as the empty object.
Json arguments_or_empty(std::optional<Json>& arguments);

// The -32602 answer to arguments that do not read into the record.
ProtocolError parameter_error(const std::string& reader_text);

// The longest text, value or member name, that a call's arguments may hold:
// far more than any path, query, command or prompt a tool takes. A longer
// one would be copied, logged and echoed by tools that were never meant to
// hold megabytes.
inline constexpr std::size_t kMaxArgumentText = std::size_t{1} << 20;

// Why a call's arguments cannot be handed to any tool: a member name or a
// text, at any depth, holding U+0000 (a child's argument vector, a path, a
// setting or a device's command line would end at it and read something
// else than was sent), or longer than kMaxArgumentText. The call is refused
// before anything is built from it. The message names the argument
// (`args.value`, `paths[2]`); nothing when every text may go on.
std::optional<std::string> argument_problem(const OrderedJson& arguments);

// Runs a text-producing body; an exception that escapes it is the body's
// failure, never a protocol error.
ToolOutcome run_body(const std::function<ToolOutcome()>& body);

// Reads the call's arguments (absent ones as the empty object) into `record`;
// the -32602 answer when they do not fit.
template <typename Record, typename Read>
std::optional<ProtocolError> read_arguments(CallContext& call, const Read& read,
                                            std::optional<Record>& record) {
  Json args = arguments_or_empty(call.arguments);
  try {
    record.emplace(read(std::move(args)));
  } catch (const ArgumentError& e) {
    return parameter_error(e.what());
  }
  return std::nullopt;
}

// Runs a tool body with the call's cancellation signal when the body takes
// one; bodies that do not take it run to their end whatever the client says.
template <typename Body, typename Record>
ToolOutcome call_tool_body(Body& body, tools::ServerState& server, Record record,
                           const std::stop_token& cancel) {
  if constexpr (std::is_invocable_v<Body&, tools::ServerState&, Record, std::stop_token>) {
    return body(server, std::move(record), cancel);
  } else {
    return body(server, std::move(record));
  }
}

// The entry of a tool whose body runs when the call is awaited: the
// arguments are read into a Record with `read` (which throws ArgumentError)
// and the body gets the server's shared state and the record.
template <typename Record, typename Read, typename Body>
RouteEntry async_tool_entry(Read read, Body body) {
  return [read, body](CallContext call) -> PendingCall {
    std::optional<Record> record;
    if (auto error = read_arguments(call, read, record)) return PendingCall::ready(*error);
    tools::ServerState* server = call.server;
    return PendingCall::deferred(
        [server, body, r = std::move(*record), cancel = call.request.cancel]() mutable -> Answer {
          return make_text_call_result(
              run_body([&] { return call_tool_body(body, *server, std::move(r), cancel); }));
        });
  };
}

// The same for a body that runs at once, before the entry returns.
template <typename Record, typename Read, typename Body>
RouteEntry sync_tool_entry(Read read, Body body) {
  return [read, body](CallContext call) -> PendingCall {
    std::optional<Record> record;
    if (auto error = read_arguments(call, read, record)) return PendingCall::ready(*error);
    tools::ServerState& server = *call.server;
    return PendingCall::ready(make_text_call_result(run_body(
        [&] { return call_tool_body(body, server, std::move(*record), call.request.cancel); })));
  };
}

}  // namespace vorn::mcp
