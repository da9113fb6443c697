// The path of the running executable, as the operating system reports it:
// links resolved, so a program started through a link reports the file the
// link names; and where the files that come with it are.
#pragma once

#include <filesystem>
#include <optional>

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

// The same, or nothing when the system can not say.
std::optional<std::filesystem::path> current_executable();

// The folder of the files that come with the program at `program` (the
// BlueZ module): for a program installed as PREFIX/bin/vorn, PREFIX/lib/vorn;
// for one anywhere else (a build folder), the folder it is in. The install
// rules put the files where this says.
std::filesystem::path companion_folder(const std::filesystem::path& program);

}  // namespace vorn::platform
