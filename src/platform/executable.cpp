#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn::platform {

std::filesystem::path current_executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw ExecutablePathError(std::strerror(errno));
    // A result that fills the buffer may have been cut: try a larger one.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> current_executable() {
  try {
    return current_executable_path();
  } catch (const ExecutablePathError&) {
    return std::nullopt;
  }
}

std::filesystem::path companion_folder(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  // The install rules (cmake/install.cmake) put them in lib/vorn.
  if (folder.filename() == "bin") return folder.parent_path() / "lib" / "vorn";
  return folder;
}

}  // namespace vorn::platform
