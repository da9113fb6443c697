/*
 * Builds the terminal forms of outside text afresh on each call, while the JSON conversions take
 * the raw bytes, so that terminal escaping never ends up in data.
 */
#include "util/outside_text.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "util/debug_text.hpp"

namespace vorn::util {

std::string OutsideText::shown() const {
  return terminal_safe(text_);
}

std::string OutsideText::shown_lines() const {
  return terminal_safe(text_, true);
}

std::string OutsideText::shown_page() const {
  return terminal_safe_page(text_);
}

std::ostream& operator<<(std::ostream& out, const OutsideText& text) {
  return out << text.shown();
}

void to_json(nlohmann::json& json, const OutsideText& text) {
  json = text.raw();
}

void to_json(nlohmann::ordered_json& json, const OutsideText& text) {
  json = text.raw();
}

// A text that is present but empty gives an empty JSON string, not null.
nlohmann::json text_or_null(const std::optional<OutsideText>& text) {
  return text ? nlohmann::json(text->raw()) : nlohmann::json(nullptr);
}

}  // namespace vorn::util
