// Strict JSON reading: one document, nothing after it, no object that names a
// key twice (at any depth), and no more than kMaxJsonDepth levels of objects
// and arrays. Member order is kept; reading takes time linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace vorn::util {

class JsonError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t kMaxJsonDepth = 128;

// The one writer of JSON text: everything vorn prints, sends to a peer or
// stores is written by it. nlohmann's text at `indent` (-1: one line, no
// blanks), with every character that a terminal would obey or that a reader
// cannot see where it stands (DEL, the C1 controls, and the hidden
// characters of is_hidden_at) written as a \u escape (a surrogate pair
// beyond U+FFFF): every JSON reader reads the same value, and JSON itself
// escapes the C0 controls. A string that is no UTF-8 throws the library's
// type_error, or with InvalidUtf8::Replace is written with U+FFFD in place
// of what is not (for records, logs and messages whose text is repaired).
enum class InvalidUtf8 { Refuse, Replace };
std::string json_text(const nlohmann::ordered_json& value, int indent = -1,
                      InvalidUtf8 invalid = InvalidUtf8::Refuse);
std::string json_text(const nlohmann::json& value, int indent = -1,
                      InvalidUtf8 invalid = InvalidUtf8::Refuse);

// How many bytes json_text writes for a valid UTF-8 text inside a string's
// quotes: `"`, `\` and the C0 controls with a short escape (\b \f \n \r
// \t) take two, the other C0 controls six, and so do DEL, the C1 controls
// and the hidden characters (twelve beyond U+FFFF, a surrogate pair); every
// other character its own bytes. What a text costs in a message, escapes
// included, without writing it.
std::size_t json_string_size(std::string_view text);

// The text as a JSON string, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);
// The JSON reader's error message without the reader's own error id in front
// ("[json.exception.parse_error.101] ").
std::string json_reader_message(std::string message);

// The reader takes a NUL byte for the end of its input, so a text holding one
// reads as cut short ("unexpected end of input"), or as whole when a document
// ends just before it. These name the byte instead: "parse error at line 1,
// column 8: unexpected NUL byte (U+0000)".
// The reader's failure after reading `position` bytes of `text` (its
// `message` as the reader gave it): json_reader_message's text, or the NUL
// byte's error where the reader stopped at one.
std::string json_reader_error(std::string_view text, std::size_t position, std::string message);
// For a text the reader took as one whole document: the error naming the NUL
// byte the reader stopped at, or none when the text holds none.
std::optional<std::string> json_nul_after_document(std::string_view text);

// Throws JsonError with the reader's message: the position for syntax errors
// (a NUL byte named as json_reader_error names it),
// "duplicate field `name`" for a repeated key, "nested deeper than 128
// levels" for a document too deep, "more than N values and member names"
// for one that holds more than `max_values` of them (each costs tens of
// bytes however short its text: "[0,0,…]" takes eight times its length).
// `values`, when given, learns how many the document holds.
nlohmann::ordered_json parse_json_strict(std::string_view text,
                                         std::size_t max_values = SIZE_MAX,
                                         std::size_t* values = nullptr);

// Readers of records in outside JSON: the error for a value of the wrong kind
// ("invalid type: null, expected a string at `results[0].id`") and for a
// missing member ("missing field `name` at `$`").
JsonError json_type_error(const nlohmann::ordered_json& value, std::string_view expected,
                          std::string_view where);
JsonError json_missing_field(std::string_view key, std::string_view where);

// A character iterator for the reader's event interface that publishes how
// far the reader has got, so that errors found in the values can name their
// line and column.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (cursor_) *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

// "{problem} at line L column C" for the reader standing at `cursor` in `text`.
std::string json_problem_at(std::string_view problem, std::string_view text, const char* cursor);
// How a reader's failure text names a value of the wrong kind: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "map", "sequence".
std::string describe_json_value(const nlohmann::ordered_json& value);

}  // namespace vorn::util
