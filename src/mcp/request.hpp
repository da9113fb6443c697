// Request records of the assistant's tools, described as data: a record's
// fields with their types, defaults and descriptions. From one description
// come the reader of a call's arguments (with its exact error texts), the
// published JSON Schema and the record's JSON text form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/router.hpp"

namespace vorn::mcp {

enum class FieldType {
  String,
  OptionalString,
  Boolean,
  OptionalBoolean,
  U32,
  OptionalU32,
  Size,
  I64,
  StringList,
  I64List,
  Enumeration,
  // Any value, null too, kept as it came for a tool that checks it in words
  // of its own; an absent one is none.
  Any,
};

struct EnumVariant {
  std::string name;
  std::string description;
};

struct EnumSpec {
  std::string name;  // the key under $defs
  std::string description;
  std::vector<EnumVariant> variants;
};

struct FieldSpec {
  std::string name;
  FieldType type = FieldType::String;
  std::string description;
  std::optional<Json> default_value;  // absent: no default
  std::string second_name;            // read as well as `name`; empty for none
  const EnumSpec* enumeration = nullptr;
  // A text field whose tool takes only these words (its description names
  // them): a value among them is no text of the caller's, and a record of
  // the call may keep it.
  std::vector<std::string> words = {};
};

struct RecordSpec {
  std::string name;
  std::string description;
  std::vector<FieldSpec> fields;
};

// One field's value: nothing (an optional field without value), a text (an
// enumeration holds its variant's name), a flag, an unsigned (uint32, size)
// or signed (int64) integer, a list, or a value of an Any field.
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t,
                                std::vector<std::string>, std::vector<std::int64_t>, Json>;

class RequestRecord {
 public:
  RequestRecord(const RecordSpec& spec, std::vector<FieldValue> values)
      : spec_(&spec), values_(std::move(values)) {}

  const RecordSpec& spec() const { return *spec_; }
  // Throws std::out_of_range for a name the record does not have.
  const FieldValue& value(std::string_view field) const;

  template <typename T>
  std::optional<T> get(std::string_view field) const {
    const FieldValue& v = value(field);
    if (const T* t = std::get_if<T>(&v)) return *t;
    return std::nullopt;
  }

  // Every field in declaration order, written without whitespace.
  std::string text_form() const;
  // The same with every value of a text field (String, OptionalString,
  // StringList: what the caller typed, where an enumeration's is a word of
  // a fixed set) written as `shown_text` gives it, but for the field's own
  // words (FieldSpec::words).
  std::string text_form(const std::function<std::string(std::string_view)>& shown_text) const;
  // The values of the text fields, but for their own words.
  std::vector<std::string> texts() const;

 private:
  const RecordSpec* spec_;
  std::vector<FieldValue> values_;
};

// The reader's refusal of an argument named `key`, none of `names` (the
// names the tool takes, as its schema lists them): "unknown field `target`,
// expected one of `width`, `height`, `method`".
std::string unknown_field(const std::string& key, const std::vector<std::string_view>& names);

// Reads a call's arguments object, taking its texts over (pass it moved
// when it is not needed again). Throws ArgumentError with the first error's
// text; a member whose name is no field's (nor a field's second name) is
// one.
RequestRecord read_request(const RecordSpec& spec, Json arguments);

// The record's published schema, built on first use and shared afterwards.
const Json& request_schema(const RecordSpec& spec);

}  // namespace vorn::mcp
