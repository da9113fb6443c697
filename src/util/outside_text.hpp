// Text that came from outside the program: a headset's reply, a server's
// body, a trace's cell, another program's output. It may hold anything,
// control sequences included, so it is a type of its own: shown on a
// terminal (fmt, a stream, shown()) it always goes through terminal_safe,
// and its bytes are reached only by asking for raw(), for the work that needs
// them as they are (a serial given back to adb, a JSON value, a comparison).
// There is no conversion to std::string, so every place that prints one has
// to choose, and the compiler holds the rule.
#pragma once

#include <compare>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

namespace vorn::util {

class OutsideText {
 public:
  OutsideText() = default;
  // Any text may enter: treating the program's own text as outside text is
  // only more careful.
  OutsideText(std::string text) : text_(std::move(text)) {}
  OutsideText(std::string_view text) : text_(text) {}
  OutsideText(const char* text) : text_(text) {}

  // The bytes as they came.
  const std::string& raw() const noexcept { return text_; }
  // The text as it may reach a terminal: terminal_safe of the bytes.
  std::string shown() const;
  // The same for a text of several lines: its line ends stay line ends.
  std::string shown_lines() const;
  // The same for a page to read: its tabs stay too.
  std::string shown_page() const;
  bool empty() const noexcept { return text_.empty(); }

  bool operator==(const OutsideText&) const = default;
  std::strong_ordering operator<=>(const OutsideText&) const = default;

 private:
  std::string text_;
};

// The shown form.
std::ostream& operator<<(std::ostream& out, const OutsideText& text);

// A JSON string of the bytes as they came: JSON escapes control characters
// itself.
void to_json(nlohmann::json& json, const OutsideText& text);
void to_json(nlohmann::ordered_json& json, const OutsideText& text);
// The bytes as a JSON string, or null when there is none (as text_or_null).
nlohmann::json text_or_null(const std::optional<OutsideText>& text);

}  // namespace vorn::util

// "{}" writes the shown form; a width and an alignment apply to it.
template <>
struct fmt::formatter<vorn::util::OutsideText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorn::util::OutsideText& text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(text.shown(), ctx);
  }
};
