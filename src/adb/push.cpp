#include "adb/push.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "adb/error.hpp"
#include "adb/pull.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::adb {

namespace {

constexpr std::string_view kPushLog = "adb";

// The most of the names one mkdir line carries.
constexpr std::size_t kMkdirLineNames = 16 * 1024;

bool number(std::string_view digits) {
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t to_number(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace

LocalTree local_tree(const platform::Folder& root) {
  LocalTree tree;
  std::size_t name_bytes = 0;
  auto count_name = [&name_bytes, &root](const std::string& name) {
    name_bytes += name.size();
    if (name_bytes > kPendingFoldersMax) {
      throw AdbError::command_failed(fmt::format("push failed: {} holds more than {} MiB of names",
                                                 util::debug_quote(root.path().string()),
                                                 kPendingFoldersMax >> 20));
    }
  };
  // Folders wait on a list, not on the stack: a deep tree is only longer.
  std::deque<std::string> waiting = {""};
  while (!waiting.empty()) {
    const std::string relative = std::move(waiting.front());
    waiting.pop_front();
    tree.folders.push_back(relative);
    // Reached again from the root, one name at a time, never through a link.
    platform::Folder folder = root.duplicate();
    for (std::string_view rest = relative; !rest.empty();) {
      const auto slash = rest.find('/');
      folder = folder.sub(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    std::vector<std::string> names = folder.names();
    std::sort(names.begin(), names.end());
    if (names.empty()) tree.empty_folders.push_back(relative);
    std::vector<std::string> subfolders;
    for (const auto& name : names) {
      const auto status = folder.entry(name);
      if (!status) continue;  // gone meanwhile
      const std::string path = relative.empty() ? name : relative + "/" + name;
      count_name(path);
      if (S_ISDIR(status->st_mode)) {
        subfolders.push_back(path);
      } else if (S_ISREG(status->st_mode) || S_ISLNK(status->st_mode)) {
        tree.files.push_back({path, *status});
      } else {
        log::warn(kPushLog, "skipping special file {} (mode = 0o{:o})",
                  util::debug_quote(folder.shown(name).string()), status->st_mode);
        ++tree.skipped;
      }
    }
    waiting.insert(waiting.begin(), subfolders.begin(), subfolders.end());
  }
  return tree;
}

std::string pushed_destination(std::string_view local, std::string_view remote,
                               bool remote_is_folder) {
  std::string_view bare = remote;
  while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
  if (!remote_is_folder) return std::string(bare);
  std::string_view name = local;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  return remote_path(bare, name);
}

std::vector<std::string> mkdir_lines(const std::vector<std::string>& folders) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& folder : folders) {
    const std::string word = util::shell_word(folder);
    if (!line.empty() && line.size() + word.size() + 1 > kMkdirLineNames) {
      lines.push_back(std::move(line));
      line.clear();
    }
    line += (line.empty() ? "mkdir -p " : " ") + word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::optional<TransferTally> transfer_tally(std::string_view line) {
  for (const bool pushed : {true, false}) {
    const std::string_view moved = pushed ? " pushed, " : " pulled, ";
    for (std::string_view files : {" file", " files"}) {
      const std::string middle = std::string(files) + std::string(moved);
      for (auto at = line.find(middle); at != std::string_view::npos;
           at = line.find(middle, at + 1)) {
        const std::string_view before = line.substr(0, at);
        const auto start = before.rfind(": ");
        const std::string_view count =
            start == std::string_view::npos ? before : before.substr(start + 2);
        const std::string_view after = line.substr(at + middle.size());
        const auto skipped = after.find(" skipped.");
        if (number(count) && skipped != std::string_view::npos &&
            number(after.substr(0, skipped))) {
          return TransferTally{to_number(count), to_number(after.substr(0, skipped)), pushed};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<TransferTally> pushed_tally(std::string_view output) {
  std::optional<TransferTally> last;
  for (const auto line : split_lines(output)) {
    if (auto tally = transfer_tally(line); tally && tally->pushed) last = tally;
  }
  return last;
}

}  // namespace vorn::adb
