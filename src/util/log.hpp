// The named logger of a module (its target, such as "vorn::adb::cli_backend").
// Loggers write to standard error; level and format come from the program's
// logging set-up.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace vorn::util {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace vorn::util
