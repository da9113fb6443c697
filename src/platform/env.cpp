#include "platform/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace vorn::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vorn::platform
