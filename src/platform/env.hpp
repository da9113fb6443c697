// Reading the environment. A variable counts as set when it is present and its
// value is valid UTF-8; a present value that is not is treated as unset.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vorn::platform {

std::optional<std::string> env_text(const char* name);

// A clock that the tests set shorter, so that the suite meets the moment
// instead of sleeping through it (docs/TESTING.md lists the variables): the
// whole milliseconds `name` holds, at most an hour; else `otherwise`, the
// clock as users have it. Read where the clock is.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds otherwise);

}  // namespace vorn::platform
