// What a folder holds, for comparing before and after: every file and folder
// below it as a path relative to it, links listed, never followed.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace vorn::test {

inline std::set<std::string> file_tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

}  // namespace vorn::test
