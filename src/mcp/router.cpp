/*
 * Checks what goes into a tool call and shapes what comes back. Arguments are searched for texts
 * that cannot be handed on, and the path to the offending one is built along the way. Routes are
 * kept by tool name, and a call's answer is either at hand or computed when awaited. The texts of
 * an outgoing answer, whether result or protocol error, share one allowance measured as escaped
 * JSON, and a note tells where something was cut.
 */
#include "mcp/router.hpp"

#include <algorithm>

#include "util/byte_size.hpp"
#include "util/error.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vorn::mcp {

std::string shown_argument_name(const std::string& name) {
  constexpr std::size_t kMaxShown = 64;
  // Anything not plain, the empty name included, comes back as a JSON string: `a.b` is shown in
  // quotes and so cannot be mistaken for member b of a in the paths find_problem builds.
  const bool plain = !name.empty() && name.size() <= kMaxShown &&
                     name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-") == std::string::npos;
  if (plain) return name;
  std::string_view kept = utf8_prefix(name, kMaxShown);
  std::string shown =
      util::json_text(OrderedJson(std::string(kept)), -1, util::InvalidUtf8::Replace);
  // The dots go inside the closing quote, and only when the name was cut.
  if (kept.size() < name.size()) shown.insert(shown.size() - 1, "...");
  return shown;
}

namespace {

// Why one text of the arguments (a value, or a member's name when `what`
// says so) cannot be handed on, if it cannot.
std::optional<std::string> text_problem(const std::string& text, std::string_view what,
                                        const std::string& where) {
  if (text.find('\0') != std::string::npos) {
    return fmt::format(
        "{} `{}` holds a NUL character (U+0000): no command line, path or setting can carry it",
        what, where);
  }
  if (text.size() > kMaxArgumentText) {
    return fmt::format("{} `{}` is {} bytes long: a tool takes texts of at most {}", what, where,
                       text.size(), util::format_bytes(kMaxArgumentText));
  }
  return std::nullopt;
}

// The first problem under `value`, depth first in member order.
std::optional<std::string> find_problem(const OrderedJson& value, std::string& where) {
  // `where` is one buffer for the whole walk: each step appends its part and cuts back to `length`
  // when no problem was found. In {"a":{"b":["x","y"]}} the text "y" is checked as a.b[1].
  if (value.is_string()) return text_problem(value.get_ref<const std::string&>(), "argument", where);
  const std::size_t length = where.size();
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      where += (length == 0 ? "" : ".") + shown_argument_name(name);
      // By now `where` ends in this name as shown_argument_name gives it, so an overlong name does
      // not fill the error text.
      if (auto problem = text_problem(name, "argument name", where)) return problem;
      if (auto problem = find_problem(member, where)) return problem;
      where.resize(length);
    }
  } else if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& item : value) {
      where += fmt::format("[{}]", index++);
      if (auto problem = find_problem(item, where)) return problem;
      where.resize(length);
    }
  }
  return std::nullopt;
}

}  // namespace

ToolOutcome ToolOutcome::failure(const std::exception& error) {
  ToolOutcome outcome{true, error.what(), {}};
  if (const auto* own = dynamic_cast<const Error*>(&error)) outcome.kind_on_record = own->kind_on_record();
  return outcome;
}

OrderedJson make_text_call_result(ToolOutcome outcome) {
  OrderedJson item;
  item["type"] = "text";
  item["text"] = std::move(outcome.text);
  OrderedJson result;
  result["content"] = OrderedJson::array({std::move(item)});
  // A failed tool still yields an ordinary result with its error text as content; this flag is
  // what tells the two apart.
  result["isError"] = outcome.failed;
  return result;
}

std::string answer_limit_words() {
  return fmt::format("an answer is limited to {} once written as JSON, escapes included",
                     util::format_bytes(kMaxAnswerText));
}

std::string binary_output_text(std::uint64_t bytes) {
  return fmt::format(
      "binary output, {} bytes, not shown; write it to a file with `vorn shell \u2026 > FILE`",
      bytes);
}

AssistantText assistant_text(std::string_view text, std::size_t room, std::size_t written) {
  if (util::is_binary_data(text)) {
    std::string summary = binary_output_text(written);
    const std::size_t size = util::json_string_size(summary);
    return {std::move(summary), size, 0, true};
  }
  util::PageStart start = util::terminal_safe_page_message_start(text, room);
  const std::size_t size = util::json_string_size(start.shown);
  // The third value counts bytes taken from the source text, while `size` is the shown text
  // written as JSON, so one is compared with the source length and the other is charged to the
  // room.
  return {std::move(start.shown), size, start.bytes, false};
}

Answer shown_to_assistant(Answer answer) {
  // The most a note of what was left out takes.
  static constexpr std::size_t kNoteRoom = 256;
  std::size_t room = kMaxAnswerText;
  auto show = [&room](std::string& text) {
    AssistantText shown = assistant_text(text, room);
    if (!shown.binary && shown.shown < text.size()) {
      // The first attempt had the whole room, so a text that fits loses nothing to the note. A cut
      // text is cut again with 256 bytes held back: with 1,000 left it gets 744.
      shown = assistant_text(text, room - std::min(room, kNoteRoom));
      shown.text += fmt::format(
          "\n(Showing the first {} of {} bytes of this answer: {}. Narrow the request for the "
          "rest.)",
          shown.shown, text.size(), answer_limit_words());
      shown.size = util::json_string_size(shown.text);
    }
    // What is shown can exceed the room left, as a binary summary is not cut to it; unsigned
    // subtraction would then wrap to a huge room, so this stops at zero.
    room -= std::min(room, shown.size);
    text = std::move(shown.text);
  };
  if (auto* refusal = std::get_if<ProtocolError>(&answer)) {
    show(refusal->message);
    return answer;
  }
  auto& result = std::get<OrderedJson>(answer);
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) {
    return answer;
  }
  for (auto& item : result["content"]) {
    if (!item.is_object() || item.value("type", "") != "text") continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    show(text->get_ref<std::string&>());
  }
  return answer;
}

PendingCall PendingCall::ready(Answer answer) {
  PendingCall p;
  p.answer_ = std::move(answer);
  return p;
}

PendingCall PendingCall::deferred(std::function<Answer()> body) {
  PendingCall p;
  p.body_ = std::move(body);
  return p;
}

Answer PendingCall::await() {
  if (!answer_) {
    answer_ = body_();
    body_ = nullptr;
  }
  // The answer is moved out while `answer_` stays set, so await is for one call: a second would
  // return a moved-from value without running the body again.
  return std::move(*answer_);
}

void ToolRouter::add_route(ToolRoute route) {
  // Copied out before the route is moved away. `at` throws when the definition has no name.
  std::string name = route.definition.at("name").get<std::string>();
  routes_.insert_or_assign(std::move(name), std::move(route));
}

void ToolRouter::merge(ToolRouter other) {
  // On a shared name the route of `other` wins, so the order of merges matters.
  for (auto& [name, route] : other.routes_) routes_.insert_or_assign(name, std::move(route));
}

const OrderedJson* ToolRouter::definition(std::string_view name) const {
  const ToolRoute* r = route(name);
  return r ? &r->definition : nullptr;
}

const ToolRoute* ToolRouter::route(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<OrderedJson> ToolRouter::definitions() const {
  // The map's order is the names' byte order.
  std::vector<OrderedJson> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.definition);
  return out;
}

Json arguments_or_empty(std::optional<Json>& arguments) {
  Json args = arguments ? std::move(*arguments) : Json::object();
  // A moved-from optional still counts as set; without the reset a second call would return the
  // emptied value instead of a fresh object.
  arguments.reset();
  return args;
}

ProtocolError parameter_error(const std::string& reader_text) {
  return {kInvalidParams, "failed to deserialize parameters: " + reader_text};
}

std::optional<std::string> argument_problem(const OrderedJson& arguments) {
  std::string where;
  return find_problem(arguments, where);
}

ToolOutcome run_body(const std::function<ToolOutcome()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return ToolOutcome::failure(e.what());
  }
}

}  // namespace vorn::mcp
