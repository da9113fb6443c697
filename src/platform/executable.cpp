#include "platform/executable.hpp"

#include <unistd.h>

#include <string>

namespace vorn::platform {

std::optional<std::filesystem::path> current_executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

}  // namespace vorn::platform
