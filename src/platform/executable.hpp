// The path of the running program, as the kernel reports it: links resolved,
// so a program started through a link reports the file the link names.
#pragma once

#include <filesystem>
#include <optional>

namespace vorn::platform {

std::optional<std::filesystem::path> current_executable();

}  // namespace vorn::platform
