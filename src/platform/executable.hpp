// The path of the running executable, as the operating system reports it.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace vorn::platform {

// The system could not say where this program's file is; what() is the
// system's reason.
class ExecutablePathError : public Error {
 public:
  using Error::Error;
};

// Absolute, with links resolved. Throws ExecutablePathError.
std::filesystem::path current_executable_path();

}  // namespace vorn::platform
