#include "util/json.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::util {

namespace {

using Json = nlohmann::ordered_json;

// Builds the document itself instead of through the library's DOM builder:
// that one looks every key up in the ordered object before adding it, which
// makes an object of n keys cost n² comparisons. Here the keys are checked
// against a hash set and appended.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    if (!open_.back().keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = json_reader_message(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    std::unordered_set<std::string> keys;
  };

  // Only the innermost open container grows, so the pointers to the open
  // ones (each inside its parent) stay valid.
  Json* add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    Json::object_t::Container& members = parent.get_ref<Json::object_t&>();
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool place(Json value) {
    add(std::move(value));
    return true;
  }

  bool open(Json container) {
    // Reading, printing and freeing a document recurse once per level: a
    // limit keeps a hostile file from exhausting the stack.
    if (open_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    open_.push_back({add(std::move(container)), {}});
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string json_reader_message(std::string message) {
  if (!message.empty() && message.front() == '[') {
    auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

Json parse_json_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) throw JsonError(sax.error().empty() ? "invalid JSON" : sax.error());
  return root;
}

std::string json_problem_at(std::string_view problem, std::string_view text, const char* cursor) {
  std::string_view read = text.substr(0, static_cast<std::size_t>(cursor - text.data()));
  std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  auto nl = read.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? read.size() : read.size() - nl - 1;
  return fmt::format("{} at line {} column {}", problem, line, column);
}

std::string describe_json_value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

JsonError json_type_error(const Json& value, std::string_view expected, std::string_view where) {
  return JsonError(fmt::format("invalid type: {}, expected {} at `{}`", describe_json_value(value),
                               expected, where));
}

JsonError json_missing_field(std::string_view key, std::string_view where) {
  return JsonError(fmt::format("missing field `{}` at `{}`", key, where));
}

}  // namespace vorn::util
