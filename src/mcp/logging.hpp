// Log lines of the assistant server. Its lines name their target after the
// level ("vorn_lib::mcp::server: Client initialized"), so that a log file
// shared by several parts of the server tells them apart.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/log_targets.hpp"

namespace vorn::mcp {

template <typename... A>
void mcp_log(std::string_view target, log::Level level, fmt::format_string<A...> f, A&&... args) {
  if (!log::enabled(target, level)) return;
  if (log::shows_targets()) {
    log::write(target, level, fmt::format(f, std::forward<A>(args)...));
  } else {
    log::write(target, level,
               fmt::format("{}: {}", target, fmt::format(f, std::forward<A>(args)...)));
  }
}

}  // namespace vorn::mcp
