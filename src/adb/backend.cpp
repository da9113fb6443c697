#include "adb/backend.hpp"

#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

void WholeLines::add(std::string_view bytes) {
  pending_.append(bytes);
  auto end = pending_.rfind('\n');
  if (end == std::string::npos) return;
  on_text_(util::utf8_lossy(std::string_view(pending_).substr(0, end + 1)));
  pending_.erase(0, end + 1);
}

void WholeLines::finish() {
  if (!pending_.empty()) on_text_(util::utf8_lossy(pending_));
  pending_.clear();
}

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
