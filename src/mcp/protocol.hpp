// The JSON-RPC 2.0 messages of MCP as they travel over the standard streams:
// reading one input line into a message, the method names of the protocol,
// version negotiation and the answers the server writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::mcp {

using OrderedJson = nlohmann::ordered_json;

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The newest protocol version this server speaks.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

enum class MessageKind { Request, Notification, Response, Error };

struct Message {
  MessageKind kind = MessageKind::Notification;
  OrderedJson id;  // a number or a text; null for notifications and id-less errors
  std::string method;
  OrderedJson body;  // the whole message as received; its params stay inside

  // The body's "params"; null when absent.
  const OrderedJson& params() const;
  // Moves the params out of the body, which then holds null in their place.
  OrderedJson take_params();
};

// What one input line amounts to.
struct LineReading {
  enum class Kind {
    Message,     // a valid message
    Skip,        // empty, or a foreign notification to drop without an answer
    ParseError,  // to be answered with -32700 and id null
    // A request whose params do not fit its method: answered with -32602
    // under its id (in `message.id`), which its sender waits on.
    InvalidParams,
  };
  Kind kind = Kind::Skip;
  Message message;
  std::size_t values = 0;  // of the message: values and member names
  std::string error;  // why the line is no message (ParseError, InvalidParams)
  // The method of a dropped notification that had no id.
  std::optional<std::string> ignored_notification;
};

// A message's values and member names, each held in 16 to about 180 bytes
// however short its text ("[0,0,0,…]" takes eight times its length, an
// array of one-letter texts sixteen): a line may hold one per 128 bytes of
// its text, or 65,536, whichever is more, so that what a line is read into
// stays within about one and a half times its length. No request of this
// protocol comes near either.
inline constexpr std::size_t kMinMessageValues = 65536;
inline constexpr std::size_t kLineBytesPerValue = 128;
std::size_t max_message_values(std::size_t line_bytes);
// What a message read from a line of `line_bytes` holding `values` values
// and member names is counted as while it waits for a worker: its values'
// nodes (kLineBytesPerValue each) as well as its texts.
std::size_t held_message_bytes(std::size_t line_bytes, std::size_t values);

// `line` is one input line without its line feed. A trailing carriage return
// and a leading byte-order mark are dropped first. Lines are read with the
// strict reader: a document nested deeper than it allows, or holding more
// values than max_message_values, is no message.
LineReading read_line(std::string_view line);

// True for the request and notification methods of the protocol versions this
// server knows, in either direction.
bool is_protocol_method(std::string_view method);

// The version to answer with: the client's when it sorts before the server's
// (byte by byte, a prefix sorting first), else the server's.
std::string negotiate_version(std::string_view client, std::string_view server);

OrderedJson result_message(const OrderedJson& id, OrderedJson result);
OrderedJson error_message(const OrderedJson& id, int code, std::string_view message);

// A compact, single-line rendering (util::json_text), for every message
// sent and for log fields and error texts.
std::string compact(const OrderedJson& value);

// The same value with its objects as maps, the members' values moved rather
// than copied (a tool's arguments can be most of a large message); `value`
// is left null.
nlohmann::json into_map_json(OrderedJson&& value);

}  // namespace vorn::mcp
