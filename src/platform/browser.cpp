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

}  // namespace

void open_url(const std::string& url) {
  auto program = find_in_path(kOpener);
  if (!program) fail(ENOENT);
  ProcessOptions options;
  options.argv = {*program, url};
  try {
    spawn_detached(options);
  } catch (const SpawnError& e) {
    fail(e.os_error());
  }
}

}  // namespace vorn::platform
