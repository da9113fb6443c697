// The process's warnings as a test reads them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace vorn::test {

// The process's log writer at WARN into a file, when no other test of this
// process installed one first; the messages of the lines written since.
class WarningLog {
 public:
  WarningLog() {
    static std::filesystem::path file;
    if (!log::installed()) {
      static TempDir dir;
      file = dir / "log.txt";
      log::Config config;
      config.filter.default_level = log::Level::Warn;
      config.destination = log::Destination::File;
      config.file_descriptor = platform::open_for_appending(file, 0600).release();
      log::install(config);
    }
    file_ = file;
    start_ = file_.empty() ? 0 : read_file(file_).size();
  }
  bool available() const { return !file_.empty(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string text = read_file(file_).substr(start_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      auto at = line.find(" WARN ");
      if (at != std::string::npos) out.push_back(line.substr(at + 6));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  std::size_t start_ = 0;
};

}  // namespace vorn::test
