#include "adb/backend.hpp"

#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::adb {

std::string AdbBackend::getprop(const std::string& name, std::stop_token stop) {
  return std::string(trim(shell("getprop " + util::shell_quote(name), stop)));
}

void AdbBackend::setprop(const std::string& name, const std::string& value, std::stop_token stop) {
  shell("setprop " + util::shell_quote(name) + " " + util::shell_quote(value), stop);
}

void AdbBackend::logcat_stream(const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_text,
                               std::stop_token stop) {
  on_text(logcat(args, stop));
}

}  // namespace vorn::adb
