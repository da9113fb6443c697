/*
 * Turns one line of input into a classified JSON-RPC message and builds the answers sent back.
 * read_line trims the line, parses it under a cap on the number of values, and hands the JSON to
 * to_message, which sorts it into request, notification, response or error and has check_params
 * test the methods of the protocol list. Its outcome decides whether the line is a message, a
 * request answerable under its own id, a notification to drop, or a parse error. The message's
 * body is moved in last, once nothing else needs the parsed value. No state is kept between lines.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/json.hpp"

namespace vorn::mcp {

namespace {

// Requests and notifications of protocol versions 2024-11-05 to 2025-11-25,
// sent by either side.
constexpr std::array<std::string_view, 31> kProtocolMethods{
    "initialize",
    "ping",
    "completion/complete",
    "logging/setLevel",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/templates/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "tools/call",
    "tools/list",
    "tasks/get",
    "tasks/list",
    "tasks/result",
    "tasks/cancel",
    "sampling/createMessage",
    "roots/list",
    "elicitation/create",
    "notifications/cancelled",
    "notifications/progress",
    "notifications/initialized",
    "notifications/roots/list_changed",
    "notifications/message",
    "notifications/resources/updated",
    "notifications/resources/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/elicitation/complete",
    "notifications/tasks/status",
};

// The prefix alone decides, so a name outside the protocol list, such as "notifications/foo",
// counts too.
bool is_notification_method(std::string_view m) {
  return m.starts_with("notifications/");
}

// Null and fractional numbers are no ids: 7 and "7" pass, 7.0 does not, since it is parsed as a
// float.
bool is_id(const OrderedJson& v) {
  return v.is_number_integer() || v.is_string();
}

// Why `params` do not fit the known method, or nothing when they do. Methods
// this server does not know take any object.
std::optional<std::string> check_params(std::string_view method, const OrderedJson& params) {
  // An absent `params` arrives here as null, so leaving it out and writing null are treated alike.
  // "ping" passes either way, while "tools/call" is told that the field is missing.
  if (params.is_null()) {
    static constexpr std::array<std::string_view, 11> kNeedParams{
        "initialize",   "tools/call",          "resources/read", "resources/subscribe",
        "prompts/get",  "resources/unsubscribe", "logging/setLevel", "completion/complete",
        "tasks/get",    "tasks/result",        "tasks/cancel"};
    if (std::find(kNeedParams.begin(), kNeedParams.end(), method) != kNeedParams.end() ||
        method == "notifications/cancelled" || method == "notifications/progress") {
      return "missing field `params`";
    }
    return std::nullopt;
  }
  if (!params.is_object()) return "invalid type: params must be an object";

  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_string()) return fmt::format("invalid type: `{}` must be a string", name);
    return std::nullopt;
  };
  // An optional member may be absent or null. A required one that is null is not called missing:
  // it falls through to the type error below.
  auto object_member = [&](const char* name, bool required) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end() || (!required && it->is_null())) {
      if (required) return fmt::format("missing field `{}`", name);
      return std::nullopt;
    }
    if (!it->is_object()) return fmt::format("invalid type: `{}` must be an object", name);
    return std::nullopt;
  };

  if (method == "initialize") {
    if (auto e = text_member("protocolVersion")) return e;
    if (auto e = object_member("capabilities", true)) return e;
    if (auto e = object_member("clientInfo", true)) return e;
    // Indexing is sound only because object_member has just shown that `clientInfo` exists; on a
    // const JSON object, [] must not be used with a missing key.
    const auto& info = params["clientInfo"];
    for (const char* name : {"name", "version"}) {
      auto it = info.find(name);
      if (it == info.end()) return fmt::format("missing field `{}`", name);
      if (!it->is_string()) return fmt::format("invalid type: `{}` must be a string", name);
    }
    return std::nullopt;
  }
  if (method == "tools/call") {
    if (auto e = text_member("name")) return e;
    if (auto e = object_member("arguments", false)) return e;
    return object_member("task", false);
  }
  if (method == "resources/read" || method == "resources/subscribe" ||
      method == "resources/unsubscribe") {
    return text_member("uri");
  }
  if (method == "prompts/get") return text_member("name");
  if (method == "logging/setLevel") return text_member("level");
  if (method == "completion/complete") {
    if (auto e = object_member("ref", true)) return e;
    return object_member("argument", true);
  }
  if (method == "tasks/get" || method == "tasks/result" || method == "tasks/cancel") {
    return text_member("taskId");
  }
  if (method == "notifications/cancelled") {
    auto it = params.find("requestId");
    if (it == params.end()) return "missing field `requestId`";
    if (!is_id(*it)) return "invalid type: `requestId` must be a number or a string";
    return std::nullopt;
  }
  if (method == "notifications/progress") {
    auto token = params.find("progressToken");
    if (token == params.end()) return "missing field `progressToken`";
    auto progress = params.find("progress");
    if (progress == params.end()) return "missing field `progress`";
    if (!progress->is_number()) return "invalid type: `progress` must be a number";
    return std::nullopt;
  }
  // The other known methods, such as "tools/list", have no members checked here, so any object
  // will do.
  return std::nullopt;
}

// The message in `v`, or why it is none; `out` gets everything but the body.
// `params_only` is set when the message is a request with a usable id and
// only its params do not fit: its sender can be answered under that id.
std::optional<std::string> to_message(const OrderedJson& v, Message& out, bool& params_only) {
  if (!v.is_object()) return "a message must be a JSON object";
  auto version = v.find("jsonrpc");
  if (version == v.end()) return "missing field `jsonrpc`";
  if (!version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return "`jsonrpc` must be \"2.0\"";
  }
  auto id = v.find("id");
  auto method = v.find("method");
  // `method` is looked at before `result` and `error`, so an object holding both a method and a
  // result is read as a request or notification.
  if (method != v.end()) {
    if (!method->is_string()) return "invalid type: `method` must be a string";
    out.method = method->get<std::string>();
    // A static null lets `params` be a reference in both cases, so the params are not copied just
    // to be checked.
    static const OrderedJson kAbsent;
    auto found = v.find("params");
    const OrderedJson& params = found == v.end() ? kAbsent : *found;
    // The presence of `id` makes a request, whatever it holds. An `id` of null is therefore
    // refused on the next line instead of turning the message into a notification.
    bool is_request = id != v.end();
    if (is_request && !is_id(*id)) return "invalid type: `id` must be a number or a string";
    bool known = is_protocol_method(out.method);
    // A known method only travels as its own kind of message.
    if (known && is_request == is_notification_method(out.method)) {
      return fmt::format("unknown variant for `{}`", out.method);
    }
    std::optional<std::string> params_problem;
    if (known) {
      params_problem = check_params(out.method, params);
    } else if (!params.is_null() && !params.is_object()) {
      params_problem = "invalid type: params must be an object";
    }
    if (params_problem) {
      // The id is stored before failing because the caller answers under it. A notification has
      // nobody to answer, so params_only stays false and read_line classifies the problem further.
      if (is_request) {
        params_only = true;
        out.kind = MessageKind::Request;
        out.id = *id;
      }
      return params_problem;
    }
    out.kind = is_request ? MessageKind::Request : MessageKind::Notification;
    out.id = is_request ? *id : OrderedJson();
    return std::nullopt;
  }
  auto result = v.find("result");
  auto error = v.find("error");
  // A result wins over an error when both are present, and its value may be anything, null
  // included.
  if (result != v.end()) {
    if (id == v.end() || !is_id(*id)) return "a response needs an `id`";
    out.kind = MessageKind::Response;
    out.id = *id;
    return std::nullopt;
  }
  if (error != v.end()) {
    // Each contains() must come before the [] on the same key, since looking up a missing key in a
    // const object is undefined.
    if (!error->is_object() || !error->contains("code") || !(*error)["code"].is_number_integer() ||
        !error->contains("message") || !(*error)["message"].is_string()) {
      return "an error needs a `code` and a `message`";
    }
    // Unlike a response, an error may lack an id or carry null, as when the other side could not
    // read the id of what it was sent. Both cases end as a null id.
    if (id != v.end() && !id->is_null() && !is_id(*id)) {
      return "invalid type: `id` must be a number or a string";
    }
    out.kind = MessageKind::Error;
    out.id = id == v.end() ? OrderedJson() : *id;
    return std::nullopt;
  }
  return "the message is neither a request, a notification nor an answer";
}

}  // namespace

// The cap grows with the line but never falls below kMinMessageValues, so short lines are not held
// to a tiny quotient.
std::size_t max_message_values(std::size_t line_bytes) {
  return std::max(kMinMessageValues, line_bytes / kLineBytesPerValue);
}

// Charges the line itself plus a fixed cost for each parsed value. When the line is long enough
// for the quotient to set the cap in max_message_values, a count within that cap adds at most
// line_bytes, so the sum is at most twice the line's length.
std::size_t held_message_bytes(std::size_t line_bytes, std::size_t values) {
  return line_bytes + values * kLineBytesPerValue;
}

LineReading read_line(std::string_view line) {
  LineReading r;
  // Lines ended by CR LF still carry the CR here. It goes before the empty test, so that a blank
  // line of either style returns the default reading.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return r;
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);

  OrderedJson value;
  try {
    value = util::parse_json_strict(line, max_message_values(line.size()), &r.values);
  } catch (const util::JsonError& e) {
    r.kind = LineReading::Kind::ParseError;
    r.error = e.what();
    return r;
  }
  bool params_only = false;
  auto problem = to_message(value, r.message, params_only);
  if (!problem) {
    r.kind = LineReading::Kind::Message;
    // The move comes after to_message has copied the method and id, and only on success: the code
    // further down still inspects `value` when there was a problem.
    r.message.body = std::move(value);
    return r;
  }
  // This must come before the dropping of unknown notifications below. A request named
  // "notifications/foo" with a usable id but an array as params would otherwise be dropped and its
  // sender left without an answer.
  if (params_only) {
    r.kind = LineReading::Kind::InvalidParams;
    r.error = *problem;
    return r;
  }
  // Some clients send notifications of their own that are no JSON-RPC
  // messages; those are dropped rather than answered with an error.
  if (value.is_object()) {
    auto method = value.find("method");
    if (method != value.end() && method->is_string()) {
      const std::string name = method->get<std::string>();
      bool has_id = value.contains("id");
      // {"method":"foo"} without `jsonrpc` is dropped, but {"method":"ping"} is a parse error
      // because its name is known. An unknown "notifications/..." name is dropped even with an id,
      // and then ignored_notification is left unset.
      if (!is_protocol_method(name) && (!has_id || is_notification_method(name))) {
        r.kind = LineReading::Kind::Skip;
        if (!has_id) r.ignored_notification = name;
        return r;
      }
    }
  }
  r.kind = LineReading::Kind::ParseError;
  r.error = *problem;
  return r;
}

// The reference points into `body`, or at a shared null when there are no params, so it must not
// be used after `body` is changed or destroyed.
const OrderedJson& Message::params() const {
  static const OrderedJson kAbsent;
  if (!body.is_object()) return kAbsent;
  auto it = body.find("params");
  return it == body.end() ? kAbsent : *it;
}

// The params are moved out, not copied. The key stays in `body` with a null value, so a later
// params() or take_params() yields null.
OrderedJson Message::take_params() {
  if (!body.is_object()) return nullptr;
  auto it = body.find("params");
  return it == body.end() ? OrderedJson() : std::move(*it);
}

bool is_protocol_method(std::string_view method) {
  return std::find(kProtocolMethods.begin(), kProtocolMethods.end(), method) !=
         kProtocolMethods.end();
}

// Versions are dates written year first, so text order is date order and the older one is chosen.
// A client at "2024-11-05" and a server at "2025-11-25" settle on "2024-11-05"; a newer client
// gets the server's.
std::string negotiate_version(std::string_view client, std::string_view server) {
  return client < server ? std::string(client) : std::string(server);
}

OrderedJson result_message(const OrderedJson& id, OrderedJson result) {
  OrderedJson m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

OrderedJson error_message(const OrderedJson& id, int code, std::string_view message) {
  OrderedJson m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  // The nested braces become an object, not an array, because every inner pair starts with a
  // string.
  m["error"] = {{"code", code}, {"message", message}};
  return m;
}

std::string compact(const OrderedJson& value) {
  return util::json_text(value, -1, util::InvalidUtf8::Replace);
}

// Converts from the form that keeps members in insertion order to the one that sorts them by key.
// It calls itself once per nesting level and leaves converted containers null, so the caller must
// not read `value` afterwards.
nlohmann::json into_map_json(OrderedJson&& value) {
  // Each container is given back as soon as it is converted, so that the
  // two forms are not both held whole.
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      auto& map = out.get_ref<nlohmann::json::object_t&>();
      for (auto& [key, member] : value.get_ref<OrderedJson::object_t&>()) {
        map.emplace(key, into_map_json(std::move(member)));
      }
      value = OrderedJson();
      return out;
    }
    case OrderedJson::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      auto& from = value.get_ref<OrderedJson::array_t&>();
      items.reserve(from.size());
      for (auto& item : from) items.push_back(into_map_json(std::move(item)));
      value = OrderedJson();
      return out;
    }
    case OrderedJson::value_t::string:
      // The text's buffer is handed over, so a long string is not held twice.
      return nlohmann::json(std::move(value.get_ref<std::string&>()));
    default:
      return nlohmann::json(value);
  }
}

}  // namespace vorn::mcp
