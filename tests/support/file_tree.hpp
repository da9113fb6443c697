// What a folder holds, for comparing before and after: every file and folder
// below it as a path relative to it, links listed, never followed.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// The same with what each holds: a file's bytes, "/" for a folder, "-> " and
// the target for a link.
inline std::map<std::string, std::string> file_tree_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : file_tree(dir)) {
    const auto path = dir / name;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_symlink(status)) {
      out[name] = "-> " + std::filesystem::read_symlink(path, ec).string();
    } else if (std::filesystem::is_directory(status)) {
      out[name] = "/";
    } else {
      std::ifstream in(path, std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A tree of file_tree_contents as seen from the folder holding `folder`.
inline std::map<std::string, std::string> tree_under(const std::string& folder,
                                                     const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out{{folder, "/"}};
  for (const auto& [path, content] : tree) out[folder + "/" + path] = content;
  return out;
}

}  // namespace vorn::test
