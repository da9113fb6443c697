/*
 * Turns a call's JSON arguments into typed values and builds the matching JSON Schema, both driven
 * by the same table of field descriptions. Reading takes two passes: the members sent are matched
 * to fields and converted, then the gaps are filled from defaults, left empty or refused. The
 * resulting record keeps its values parallel to the table's fields, which lookup and text output
 * rely on, and it points at the table, which must outlive it. Reading stops with an ArgumentError
 * at the first problem. Schemas are cached per table behind a mutex.
 */
#include "mcp/request.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "mcp/unexpected.hpp"
#include "util/json.hpp"

namespace vorn::mcp {

namespace {

[[noreturn]] void invalid_type(const Json& found, std::string_view expected) {
  throw ArgumentError(fmt::format("invalid type: {}, expected {}", unexpected_value(found), expected));
}

// The names a value may take, as the reader's errors list them.
std::string name_list(const std::vector<std::string_view>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(fmt::format("`{}`", name));
  if (quoted.size() == 1) return quoted[0];
  if (quoted.size() == 2) return quoted[0] + " or " + quoted[1];
  // Three names give "one of `a`, `b`, `c`". An empty list would end here too, with nothing after
  // "one of", so unknown_field answers that case itself.
  return "one of " + fmt::format("{}", fmt::join(quoted, ", "));
}

std::string variant_list(const EnumSpec& e) {
  std::vector<std::string_view> names;
  for (const auto& v : e.variants) names.push_back(v.name);
  return name_list(names);
}

bool is_optional(FieldType t) {
  return t == FieldType::OptionalString || t == FieldType::OptionalBoolean ||
         t == FieldType::OptionalU32;
}

// A field that may be left out and then holds nothing.
bool may_be_absent(FieldType t) {
  // An Any field that was left out holds monostate, whereas a null sent for it is kept as a Json
  // null, because convert turns null into monostate only for the types is_optional lists.
  return is_optional(t) || t == FieldType::Any;
}

FieldType inner(FieldType t) {
  switch (t) {
    case FieldType::OptionalString:
      return FieldType::String;
    case FieldType::OptionalBoolean:
      return FieldType::Boolean;
    case FieldType::OptionalU32:
      return FieldType::U32;
    default:
      return t;
  }
}

// The value of an integer field; `expected` is the type's name in errors.
template <typename T>
T integer(const Json& v, std::string_view expected) {
  // This test comes first because is_number_integer is also true for unsigned values, and the JSON
  // parser stores non-negative integers as unsigned. For u32, 4294967295 passes and 4294967296 is
  // refused instead of wrapping to 0 in the cast.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw ArgumentError(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A minimum of zero marks an unsigned target: -1 is refused for u32 but returned for i64.
    if (n < 0 && std::numeric_limits<T>::min() == 0) {
      throw ArgumentError(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  // Fractions end here too: 3.0 is stored as a float, so it is refused although its value is
  // whole.
  invalid_type(v, expected);
}

std::string enumeration(const Json& v, const EnumSpec& e) {
  auto known = [&](const std::string& name) {
    for (const auto& variant : e.variants) {
      if (variant.name == name) return true;
    }
    return false;
  };
  auto unknown = [&](const std::string& name) {
    throw ArgumentError(fmt::format("unknown variant `{}`, expected {}", name, variant_list(e)));
  };
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (!known(name)) unknown(name);
    return name;
  }
  if (v.is_object()) {
    if (v.size() != 1) throw ArgumentError("invalid value: map, expected map with a single key");
    const auto& [name, value] = *v.items().begin();
    if (!known(name)) unknown(name);
    if (!value.is_null()) invalid_type(value, "unit");
    return name;
  }
  invalid_type(v, "string or map");
}

// Texts are moved out of the arguments, which are not used again: a call's
// text may be most of a large message and is held once.
FieldValue convert(Json& v, const FieldSpec& f) {
  // Has to come before inner strips the optional part: past this line null is refused like any
  // other wrong type, except by Any.
  if (is_optional(f.type) && v.is_null()) return std::monostate{};
  switch (inner(f.type)) {
    case FieldType::String:
      if (!v.is_string()) invalid_type(v, "a string");
      return std::move(v.get_ref<std::string&>());
    case FieldType::Boolean:
      if (!v.is_boolean()) invalid_type(v, "a boolean");
      return v.get<bool>();
    case FieldType::U32:
      // Widened after the u32 range check because FieldValue has one unsigned alternative; the
      // value must be asked for as std::uint64_t, since get with std::uint32_t would not compile.
      return static_cast<std::uint64_t>(integer<std::uint32_t>(v, "u32"));
    case FieldType::Size:
      return integer<std::uint64_t>(v, "usize");
    case FieldType::I64:
      return integer<std::int64_t>(v, "i64");
    case FieldType::StringList: {
      if (!v.is_array()) invalid_type(v, "a sequence");
      std::vector<std::string> out;
      for (auto& e : v) {
        if (!e.is_string()) invalid_type(e, "a string");
        // A refusal midway leaves the earlier texts already emptied in the arguments. That does no
        // harm, as read_request owns them and drops them with the exception.
        out.push_back(std::move(e.get_ref<std::string&>()));
      }
      return out;
    }
    case FieldType::I64List: {
      if (!v.is_array()) invalid_type(v, "a sequence");
      std::vector<std::int64_t> out;
      for (const auto& e : v) out.push_back(integer<std::int64_t>(e, "i64"));
      return out;
    }
    case FieldType::Enumeration:
      // The pointer is followed unchecked, here and in build_schema, so a field of type
      // Enumeration must have its enumeration set.
      return enumeration(v, *f.enumeration);
    case FieldType::Any:
      return std::move(v);
    default:
      break;
  }
  // The optional types cannot get here, as inner maps them away; a new FieldType without a case
  // above would.
  throw std::logic_error("unhandled field type");
}

Json field_schema(FieldType t) {
  switch (t) {
    case FieldType::String:
      return {{"type", "string"}};
    case FieldType::OptionalString:
      return {{"type", {"string", "null"}}};
    case FieldType::Boolean:
      return {{"type", "boolean"}};
    case FieldType::OptionalBoolean:
      return {{"type", {"boolean", "null"}}};
    case FieldType::U32:
      return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
    case FieldType::OptionalU32:
      return {{"type", {"integer", "null"}}, {"format", "uint32"}, {"minimum", 0}};
    case FieldType::Size:
      return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
    case FieldType::I64:
      return {{"type", "integer"}, {"format", "int64"}};
    case FieldType::StringList:
      return {{"type", "array"}, {"items", {{"type", "string"}}}};
    case FieldType::I64List:
      return {{"type", "array"}, {"items", {{"type", "integer"}, {"format", "int64"}}}};
    case FieldType::Enumeration:
    case FieldType::Any:
      break;
  }
  // An empty schema accepts anything, which suits Any. build_schema writes an enumeration's
  // reference itself and does not ask for it here.
  return Json::object();
}

Json build_schema(const RecordSpec& spec) {
  Json root = {{"type", "object"}};
  for (const auto& f : spec.fields) {
    Json s;
    if (f.type == FieldType::Enumeration) {
      const EnumSpec& e = *f.enumeration;
      // The definition is stored under the enumeration's name, so two different EnumSpecs in one
      // record need different names, or the later one replaces the earlier.
      s = {{"$ref", "#/$defs/" + e.name}};
      Json one_of = Json::array();
      for (const auto& v : e.variants) {
        one_of.push_back({{"type", "string"}, {"const", v.name}, {"description", v.description}});
      }
      root["$defs"][e.name] = {{"oneOf", std::move(one_of)}, {"description", e.description}};
    } else {
      s = field_schema(f.type);
    }
    if (!f.description.empty()) s["description"] = f.description;
    if (f.default_value) s["default"] = *f.default_value;
    root["properties"][f.name] = std::move(s);
    // A field is required exactly when read_request would refuse its absence, so this condition
    // and the second pass there must change together. Without such a field the "required" key is
    // not created.
    if (!may_be_absent(f.type) && !f.default_value) root["required"].push_back(f.name);
  }
  root["description"] = spec.description;
  root["title"] = spec.name;
  root["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  return root;
}

OrderedJson to_json(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> OrderedJson {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An optional field that was left out and one sent as null therefore look the same in
          // the text form.
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

}  // namespace

const FieldValue& RequestRecord::value(std::string_view field) const {
  for (std::size_t i = 0; i < spec_->fields.size(); ++i) {
    // Only the field's own name is compared: a value sent under the second name is found under the
    // first.
    if (spec_->fields[i].name == field) return values_[i];
  }
  throw std::out_of_range(fmt::format("{} has no field `{}`", spec_->name, field));
}

std::string RequestRecord::text_form() const {
  OrderedJson out = OrderedJson::object();
  for (std::size_t i = 0; i < spec_->fields.size(); ++i) {
    out[spec_->fields[i].name] = to_json(values_[i]);
  }
  return util::json_text(out, -1, util::InvalidUtf8::Replace);
}

namespace {

bool is_text_field(FieldType type) {
  return type == FieldType::String || type == FieldType::OptionalString ||
         type == FieldType::StringList;
}

bool is_word_of(const FieldSpec& field, const std::string& text) {
  return std::find(field.words.begin(), field.words.end(), text) != field.words.end();
}

}  // namespace

std::string RequestRecord::text_form(
    const std::function<std::string(std::string_view)>& shown_text) const {
  OrderedJson out = OrderedJson::object();
  for (std::size_t i = 0; i < spec_->fields.size(); ++i) {
    const FieldSpec& field = spec_->fields[i];
    const FieldValue& v = values_[i];
    // The ordered object keeps its members in a vector, so this reference holds only until the
    // next field is inserted.
    OrderedJson& member = out[field.name];
    const auto shown = [&](const std::string& text) {
      // The comparison is exact: with the word `left` declared, `left` is written as it is and
      // `Left` goes through shown_text.
      return is_word_of(field, text) ? text : shown_text(text);
    };
    if (!is_text_field(field.type)) {
      member = to_json(v);
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      member = shown(*text);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
      member = OrderedJson::array();
      for (const auto& item : *list) member.push_back(shown(item));
    } else {
      member = to_json(v);
    }
  }
  return util::json_text(out, -1, util::InvalidUtf8::Replace);
}

std::vector<std::string> RequestRecord::texts() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < spec_->fields.size(); ++i) {
    const FieldSpec& field = spec_->fields[i];
    // Enumeration and Any fields are passed over, even when the Any value is itself a text.
    if (!is_text_field(field.type)) continue;
    const auto add = [&](const std::string& text) {
      if (!is_word_of(field, text)) out.push_back(text);
    };
    if (const auto* text = std::get_if<std::string>(&values_[i])) add(*text);
    if (const auto* list = std::get_if<std::vector<std::string>>(&values_[i])) {
      for (const auto& item : *list) add(item);
    }
  }
  return out;
}

std::string unknown_field(const std::string& key, const std::vector<std::string_view>& names) {
  const std::string shown = shown_argument_name(key);
  if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", shown);
  return fmt::format("unknown field `{}`, expected {}", shown, name_list(names));
}

RequestRecord read_request(const RecordSpec& spec, Json arguments) {
  const std::size_t n = spec.fields.size();
  // An empty slot means nothing was sent, while monostate in a slot means null was sent for an
  // optional field. The second pass needs the difference: a sent null stays and does not fall back
  // to the default.
  std::vector<std::optional<FieldValue>> values(n);
  // The object holds its members in ascending byte order of their names.
  for (auto&& [key, value] : arguments.items()) {
    std::size_t i = 0;
    for (; i < n; ++i) {
      const FieldSpec& f = spec.fields[i];
      if (key != f.name && (f.second_name.empty() || key != f.second_name)) continue;
      // Names within the object are unique, so this catches a field sent under both its name and
      // its second name.
      if (values[i]) throw ArgumentError(fmt::format("duplicate field `{}`", f.name));
      values[i] = convert(value, f);
      break;
    }
    // A name the tool does not take would be dropped, and the tool would
    // answer something else than was asked: a `target` of another tool's
    // from the server's headset, a misspelt filter with the whole log.
    if (i == n) {
      std::vector<std::string_view> names;
      for (const FieldSpec& f : spec.fields) names.push_back(f.name);
      throw ArgumentError(unknown_field(key, names));
    }
  }
  std::vector<FieldValue> out;
  out.reserve(n);
  // Runs once all sent members are read, so a wrong type or an unknown name is reported ahead of a
  // missing field; among missing fields the first declared is named.
  for (std::size_t i = 0; i < n; ++i) {
    const FieldSpec& f = spec.fields[i];
    if (values[i]) {
      out.push_back(std::move(*values[i]));
    } else if (f.default_value) {
      // convert moves texts out of what it is given, so it gets a copy and the shared table keeps
      // its default. The default is also held to its field's type this way.
      Json value = *f.default_value;
      out.push_back(convert(value, f));
    } else if (may_be_absent(f.type)) {
      out.emplace_back(std::monostate{});
    } else {
      throw ArgumentError(fmt::format("missing field `{}`", f.name));
    }
  }
  return RequestRecord(spec, std::move(out));
}

const Json& request_schema(const RecordSpec& spec) {
  static std::mutex mutex;
  static std::map<const RecordSpec*, std::unique_ptr<const Json>> cache;
  std::lock_guard lock(mutex);
  // The key is the table's address, so a table must stay in place: another one later at the same
  // address would get the earlier schema. If building throws, the slot stays empty and the next
  // call tries again.
  auto& slot = cache[&spec];
  if (!slot) slot = std::make_unique<const Json>(build_schema(spec));
  // Filled entries are neither removed nor replaced, so the reference stays valid after the lock
  // is released.
  return *slot;
}

}  // namespace vorn::mcp
