// Handing a URL to the desktop's default browser.
#pragma once

#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace vorn::platform {

// Starts `xdg-open URL` (from an argument vector, never a shell) with all three
// standard streams on /dev/null and returns once the opener has started,
// without waiting for it: the opener runs detached, in a session of its own, so
// that a browser it starts outlives vorn and leaves no zombie behind. Throws
// ProcessError when the opener is missing or cannot be started.
void open_url(const std::string& url);

// What the opener answered within the wait of open_url_and_wait.
enum class OpenerAnswer {
  Opened,       // it ended with status 0
  StillRunning  // it had not ended; it goes on alone and may yet open the URL
};

// How long a caller that tells the user whether the URL was opened waits for
// the opener. It answers at once, unless it runs a browser that stays in
// front of it until it ends.
inline constexpr std::chrono::seconds kOpenerWait{5};

// As open_url, then waits up to `wait` for the opener's answer, for a caller
// that says whether the URL was opened: the opener (`xdg-open` and what it
// runs) ends at once with its status. Throws ProcessError when it cannot be
// started, or ended with another status ("`xdg-open` ended with status 3").
OpenerAnswer open_url_and_wait(const std::string& url, std::chrono::milliseconds wait);

// What a caller says when the browser's opener has not answered within the
// wait: the URL, on a line of its own, for the user to open.
std::string unanswered_browser_text(const std::string& url);

}  // namespace vorn::platform
