/*
 * Looks up environment variables, treating a value that does not parse or validate as if it were
 * absent.
 */
#include "platform/env.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "util/utf8.hpp"

namespace vorn::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds otherwise) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return otherwise;
  const std::string_view text(value);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole value must be digits and at most an hour: "250" gives 250 ms, but "250ms", "-5" and
  // "3600001" give `otherwise`.
  if (ec != std::errc() || end != text.data() + text.size() || ms > 3'600'000) return otherwise;
  return std::chrono::milliseconds(ms);
}

}  // namespace vorn::platform
