// Reading the environment. A variable counts as set when it is present and its
// value is valid UTF-8; a present value that is not is treated as unset.
#pragma once

#include <optional>
#include <string>

namespace vorn::platform {

std::optional<std::string> env_text(const char* name);

}  // namespace vorn::platform
