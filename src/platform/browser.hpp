// Handing a URL to the desktop's default browser.
#pragma once

#include <string>

#include "platform/process.hpp"

namespace vorn::platform {

// Starts `xdg-open URL` (from an argument vector, never a shell) with all three
// standard streams on /dev/null and returns once the opener has started,
// without waiting for it: the opener runs detached, in a session of its own, so
// that a browser it starts outlives vorn and leaves no zombie behind. Throws
// ProcessError when the opener is missing or cannot be started.
void open_url(const std::string& url);

}  // namespace vorn::platform
