/*
 * Runs the desktop's opener on a URL. Both entry points build the argument vector through
 * opener_of and differ in whether they wait for an exit status. A missing opener and a failed
 * start both end in fail, so callers get one ProcessError wording that carries the errno text.
 */
#include "platform/browser.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorn::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

[[noreturn]] void fail(int error) {
  throw ProcessError(fmt::format("failed to run `{}`: {}", kOpener, std::strerror(error)));
}

ProcessOptions opener_of(const std::string& url) {
  auto program = find_in_path(kOpener);
  // Reported as a start that failed with ENOENT would be: "failed to run `xdg-open`: No such file
  // or directory".
  if (!program) fail(ENOENT);
  ProcessOptions options;
  options.argv = {*program, url};
  return options;
}

}  // namespace

void open_url(const std::string& url) {
  ProcessOptions options = opener_of(url);
  try {
    spawn_detached(options);
  } catch (const SpawnError& e) {
    fail(e.os_error());
  }
}

OpenerAnswer open_url_and_wait(const std::string& url, std::chrono::milliseconds wait) {
  ProcessOptions options = opener_of(url);
  std::optional<int> status;
  try {
    status = spawn_detached_and_wait(options, wait);
  } catch (const SpawnError& e) {
    fail(e.os_error());
  }
  if (!status) return OpenerAnswer::StillRunning;
  if (*status == 0) return OpenerAnswer::Opened;
  if (*status < 0) throw ProcessError(fmt::format("`{}` was ended by a signal", kOpener));
  throw ProcessError(fmt::format("`{}` ended with status {}", kOpener, *status));
}

std::string unanswered_browser_text(const std::string& url) {
  return fmt::format("The browser has not answered yet. If it does not open, open this URL:\n  {}\n",
                     url);
}

}  // namespace vorn::platform
