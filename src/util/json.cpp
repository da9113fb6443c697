#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::util {

namespace {

using Json = nlohmann::ordered_json;

// A string literal this long is decoded here, once, straight into its value.
// Left to the reader, it would be held three times while being read: in the
// text, in the reader's token and in the reader's record of the characters
// it read (each grown by doubling), besides the value it makes.
constexpr std::size_t kLongLiteral = std::size_t{64} << 10;

// A long literal of the text: from its opening quote to past its closing one.
struct LongLiteral {
  const char* begin;
  const char* end;
  std::string value;
};

std::optional<std::uint32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The value of a literal's body, or none when the body is anything but a
// well-formed string: the reader then reads it and says what is wrong.
std::optional<std::string> decode_body(std::string_view body) {
  if (!is_valid_utf8(body)) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t run = i;
    while (run < body.size() && body[run] != '\\' &&
           static_cast<unsigned char>(body[run]) >= 0x20) {
      ++run;
    }
    out.append(body.substr(i, run - i));
    i = run;
    if (i == body.size()) break;
    if (body[i] != '\\' || i + 1 == body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4(body.substr(i));
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (body.substr(i, 2) != "\\u") return std::nullopt;
          auto low = hex4(body.substr(i + 2));
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(static_cast<char32_t>(*cp), out);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The long literals of the text, in order. The text is split into literals
// as JSON splits it; where it is no JSON at all the reader finds out anyway.
std::vector<LongLiteral> long_literals(std::string_view text) {
  std::vector<LongLiteral> found;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (p < end) {
    const char* open =
        static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!open) break;
    const char* q = open + 1;
    while (q < end && *q != '"') {
      if (*q == '\\' && end - q < 2) return found;
      q += *q == '\\' ? 2 : 1;
    }
    if (q == end) break;
    const auto length = static_cast<std::size_t>(q - open - 1);
    if (length >= kLongLiteral) {
      if (auto value = decode_body(std::string_view(open + 1, length))) {
        found.push_back({open, q + 1, std::move(*value)});
      }
    }
    p = q + 1;
  }
  return found;
}

// Walks the text for the reader with the body of each long literal left out,
// so that the reader sees it as "", and publishes where it stands.
class SkippingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SkippingIterator() = default;
  SkippingIterator(const char* p, const LongLiteral* next, const LongLiteral* last,
                   const char** cursor)
      : p_(p), next_(next), last_(last), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  SkippingIterator& operator++() {
    ++p_;
    if (next_ != last_ && p_ == next_->begin + 1) {
      p_ = next_->end - 1;
      ++next_;
    }
    if (cursor_) *cursor_ = p_;
    return *this;
  }
  SkippingIterator operator++(int) {
    SkippingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const SkippingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const LongLiteral* next_ = nullptr;
  const LongLiteral* last_ = nullptr;
  const char** cursor_ = nullptr;
};

// Builds the document itself instead of through the library's DOM builder:
// that one looks every key up in the ordered object before adding it, which
// makes an object of n keys cost n² comparisons. Here the keys are checked
// against a hash set and appended.
class StrictSax {
 public:
  StrictSax(Json& root, std::size_t max_values, std::string_view text)
      : root_(root), max_values_(max_values), text_(text) {}
  // Long literals the reader sees as "": the value of each goes in its place.
  StrictSax(Json& root, std::size_t max_values, std::vector<LongLiteral>& literals,
            const char* const& cursor)
      : root_(root), max_values_(max_values), literals_(&literals), cursor_(&cursor) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) {
    if (fill_in(v)) return place(Json(std::move(v)));
    // A copy of just its size: the reader's buffer, grown by doubling, stays
    // with the reader for the next text instead of going into the document
    // half empty.
    return place(Json(Json::string_t(v.data(), v.size())));
  }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    if (!count()) return false;
    const bool long_literal = fill_in(k);
    if (!open_.back().keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // Copied at its size, as a text value is.
    if (long_literal) {
      key_ = std::move(k);
    } else {
      key_.assign(k.data(), k.size());
    }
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = json_reader_error(text_, position, e.what());
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t values() const { return values_; }
  // Whether every long literal found its place.
  bool literals_placed() const { return !literals_ || placed_ == literals_->size(); }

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

  // Each value and member name costs memory however short its text: a
  // document of more than allowed is refused before it is built.
  bool count() {
    if (++values_ <= max_values_) return true;
    error_ = fmt::format("more than {} values and member names", max_values_);
    return false;
  }

  bool place(Json value) {
    if (!count()) return false;
    add(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (!count()) return false;
    // Reading, printing and freeing a document recurse once per level: a
    // limit keeps a hostile file from exhausting the stack.
    if (open_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    open_.push_back({add(std::move(container)), {}});
    return true;
  }

  // A string the reader has just read is a long literal's stand-in when it
  // ends where that literal ends.
  // True when it did.
  bool fill_in(std::string& v) {
    if (!literals_ || placed_ == literals_->size() || !v.empty()) return false;
    LongLiteral& next = (*literals_)[placed_];
    if (*cursor_ != next.end) return false;
    v = std::move(next.value);
    ++placed_;
    return true;
  }

  Json& root_;
  std::size_t max_values_;
  // The text as the reader reads it; none while long literals are left out.
  std::string_view text_;
  std::size_t values_ = 0;
  std::vector<LongLiteral>* literals_ = nullptr;
  const char* const* cursor_ = nullptr;
  std::size_t placed_ = 0;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

namespace {

// Counts what a rendering writes and keeps none of it.
struct CountingOutput : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t count = 0;
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
};

bool escaped_in_json(std::string_view text, std::size_t at, char32_t cp) {
  return (cp >= 0x7F && cp <= 0x9F) || is_hidden_at(text, at);
}

void append_u_escape(std::string& out, char32_t unit) {
  out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
}

// The JSON text with the characters of escaped_in_json written as escapes.
// Outside its strings a JSON text is ASCII, so every such character stands
// in a string.
std::string escape_unseen(std::string text) {
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x7F) ++first;
  if (first == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (std::size_t i = first; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = std::max<std::size_t>(utf8_decode(text, i, cp), 1);
    if (!escaped_in_json(text, i, cp)) {
      out.append(text, i, n);
    } else if (cp > 0xFFFF) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  return out;
}

template <typename Json>
std::string write_json(const Json& value, int indent, InvalidUtf8 invalid) {
  using Serializer = nlohmann::detail::serializer<Json>;
  const auto handler = invalid == InvalidUtf8::Replace ? nlohmann::json::error_handler_t::replace
                                                       : nlohmann::json::error_handler_t::strict;
  const bool pretty = indent >= 0;
  const auto width = static_cast<unsigned int>(pretty ? indent : 0);
  // Sized once: an answer may be megabytes, and growing it by doubling
  // would hold up to twice that.
  auto counter = std::make_shared<CountingOutput>();
  Serializer(counter, ' ', handler).dump(value, pretty, false, width);
  std::string text;
  text.reserve(counter->count);
  Serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ', handler)
      .dump(value, pretty, false, width);
  return escape_unseen(std::move(text));
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(text, i, cp);
    if (n == 0) {
      // Not what the text should be; the writer repairs it as U+FFFD.
      size += 3;
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' ||
        cp == '\t') {
      size += 2;
    } else if (cp < 0x20) {
      size += 6;
    } else if (cp >= 0x7F && escaped_in_json(text, i, cp)) {
      size += cp > 0xFFFF ? 12 : 6;
    } else {
      size += n;
    }
    i += n;
  }
  return size;
}

std::string json_text(const nlohmann::ordered_json& value, int indent, InvalidUtf8 invalid) {
  return write_json(value, indent, invalid);
}

std::string json_text(const nlohmann::json& value, int indent, InvalidUtf8 invalid) {
  return write_json(value, indent, invalid);
}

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

namespace {

// The error naming the NUL byte at `at`, placed as the reader places its
// errors: lines counted from 1, the column being the byte's count in its line.
std::string nul_byte_error(std::string_view text, std::size_t at) {
  std::string_view before = text.substr(0, at);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? at + 1 : at - nl;
  return fmt::format("parse error at line {}, column {}: unexpected NUL byte (U+0000)", line,
                     column);
}

}  // namespace

std::string json_reader_error(std::string_view text, std::size_t position, std::string message) {
  // The reader counts the byte it failed at among those it read.
  if (position >= 1 && position <= text.size() && text[position - 1] == '\0') {
    return nul_byte_error(text, position - 1);
  }
  return json_reader_message(std::move(message));
}

std::optional<std::string> json_nul_after_document(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (!nul) return std::nullopt;
  return nul_byte_error(text, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
}

Json parse_json_strict(std::string_view text, std::size_t max_values, std::size_t* values) {
  if (auto literals = long_literals(text); !literals.empty()) {
    Json root;
    const char* cursor = text.data();
    StrictSax sax(root, max_values, literals, cursor);
    const LongLiteral* first = literals.data();
    const LongLiteral* last = first + literals.size();
    SkippingIterator begin(text.data(), first, last, &cursor);
    SkippingIterator end(text.data() + text.size(), last, last, nullptr);
    if (Json::sax_parse(begin, end, &sax) && sax.literals_placed()) {
      if (auto nul = json_nul_after_document(text)) throw JsonError(*nul);
      if (values) *values = sax.values();
      return root;
    }
    // A text that does not read with its long literals left out is read
    // whole, so that the error names the place in the text as it is.
  }
  Json root;
  StrictSax sax(root, max_values, text);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) throw JsonError(sax.error().empty() ? "invalid JSON" : sax.error());
  if (auto nul = json_nul_after_document(text)) throw JsonError(*nul);
  if (values) *values = sax.values();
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
      return fmt::format("integer `{}`", json_text(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json_text(value));
    case Json::value_t::string:
      return fmt::format("string {}", json_text(value));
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
