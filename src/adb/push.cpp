/*
 * Plans and accounts for pushing a local folder to a headset when the copy is left to the adb
 * executable, and holds the text and path helpers that go with it. A walk of the local tree
 * records folders, files and their status once; the destination, the mkdir lines for empty
 * folders, the byte total and the count after a broken copy are all worked out from that record.
 * The count relies on the walk's order, so the two must change together. The device is asked about
 * the destination while the push is being set up, since afterwards an existing folder no longer
 * tells whether it was there before.
 */
#include "adb/push.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "adb/adb_process.hpp"
#include "adb/error.hpp"
#include "adb/pull.hpp"
#include "adb/wire/device.hpp"
#include "adb/wire/error.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::adb {

namespace {

constexpr std::string_view kPushLog = "adb";

// The most of the names one mkdir line carries.
constexpr std::size_t kMkdirLineNames = 16 * 1024;

// The empty check matters because all_of is true for an empty range, so a missing count would
// otherwise pass as a number.
bool number(std::string_view digits) {
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits that number() has accepted; "42" goes 4, then 4 * 10 + 2.
std::uint64_t to_number(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace

// Lists folders depth first, parents before children and siblings by name, with each folder's own
// files next to each other. For a root holding a/x and b.txt, folders are "" and "a", and files
// are b.txt and a/x. Paths are relative to the root, which is itself "".
LocalTree local_tree(const platform::Folder& root,
                     const std::function<void(std::string_view)>& skipped) {
  LocalTree tree;
  std::size_t name_bytes = 0;
  // Adds up the path of every entry met, not only of the folders still waiting, so the total never
  // falls and bounds the whole tree kept in memory. The shift by 20 turns the limit into MiB: 64 *
  // 1024 * 1024 prints as 64.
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
    // For "a/b" this opens "a" in the root, then "b" in that; without a slash the substr takes the
    // whole rest and the loop ends.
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
        say_skipped(skipped, skipped_line(folder.shown(name), *status));
        ++tree.skipped;
      }
    }
    // Put in front, so a folder's subfolders come before its later siblings: with b waiting,
    // taking a that holds x and y leaves a/x, a/y, b.
    waiting.insert(waiting.begin(), subfolders.begin(), subfolders.end());
  }
  return tree;
}

std::string skipped_line(const std::filesystem::path& shown, const struct stat& st) {
  return fmt::format("vorn: skipping special file {} ({})", util::debug_quote(shown.string()),
                     platform::entry_kind_text(st));
}

void say_skipped(const std::function<void(std::string_view)>& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    // The line goes in as an argument, not as the format, because a file name in it may contain
    // braces.
    log::warn(kPushLog, "{}", line);
  }
}

// Gives nothing when open_at finds no file to open. The status is read from the open handle, so it
// describes the file that will be read even if the name is replaced meanwhile; the caller has to
// look at it before reading.
std::optional<std::pair<platform::FileHandle, struct stat>> open_to_push(
    const platform::Folder& folder, std::string_view name) {
  // A FIFO opened to read would wait for a writer, and no deadline ends a
  // wait in open: open without waiting, and let the status tell.
  auto file = folder.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) {
    // Kept at once, as building the message may change errno.
    const int err = errno;
    throw platform::fs_error(
        fmt::format("failed to open file {}", platform::quoted_path(folder.shown(name))), err);
  }
  return std::pair(std::move(*file), status);
}

std::string pushed_so_far(std::uint64_t pushed, std::uint64_t of) {
  return fmt::format("{} of {} file{} pushed", pushed, of, of == 1 ? "" : "s");
}

// The opening words are the ones ExecutableFolderPush::so_far looks for in a cause.
std::string cut_copy(std::string_view local, std::string_view remote) {
  return fmt::format("failed to copy '{}' to '{}': couldn't read from device", local, remote);
}

// Pushing "dir/photos/" to the folder "/sdcard/" gives "/sdcard/photos"; when the remote is no
// folder, the result is "/sdcard". Trailing slashes go first, since the last name would otherwise
// be empty, and a lone "/" is kept.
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

// A link is told apart by listing it: one that leads to a folder lists ".". The mode handed back
// is the link's own, and a path with mode 0 counts as no folder.
bool remote_is_folder(wire::SyncSession& sync, std::string_view remote, std::uint32_t* mode) {
  const std::uint32_t there = sync.transfer_stat(remote).mode;
  if (mode) *mode = there;
  if (S_ISDIR(there)) return true;
  if (!S_ISLNK(there)) return false;
  const auto entries = sync.list(remote);
  return std::any_of(entries.begin(), entries.end(),
                     [](const wire::DirEntry& entry) { return entry.name == "."; });
}

// The local tree is read before the device is asked anything, so an unreadable folder fails first,
// as an AdbError. This has to run before the push: new_destination_ rests on a stat that finds
// nothing there yet.
ExecutableFolderPush::ExecutableFolderPush(const std::string& local, const std::string& remote,
                                           const std::optional<std::string>& serial,
                                           const CallLimits& limits,
                                           const std::function<bool()>& is_folder_by_adb)
    : serial_(serial) {
  try {
    tree_ = local_tree(platform::Folder::open(local), limits.on_skipped);
  } catch (const platform::FsError& e) {
    throw AdbError::io_error(e.what());
  }
  bool is_folder = false;
  asked_ = on_server_device(serial_, limits, [&](wire::DeviceHandle& device) {
    auto sync = device.sync_session();
    is_folder = remote_is_folder(sync, remote);
    new_destination_ = sync.transfer_stat(pushed_destination(local, remote, is_folder)).mode == 0;
    // The features only decide whether folder_lines has anything to give, which needs empty
    // folders.
    if (tree_.empty_folders.empty()) return;
    makes_folders_ = wire::makes_push_folders(device.features());
  });
  // Only the empty folders need it when the server cannot be asked.
  if (!asked_ && !tree_.empty_folders.empty()) is_folder = is_folder_by_adb();
  destination_ = pushed_destination(local, remote, is_folder);
}

std::vector<std::string> ExecutableFolderPush::folder_lines() const {
  if (!makes_folders_) return {};
  std::vector<std::string> folders;
  for (const auto& relative : tree_.empty_folders) {
    folders.push_back(remote_path(destination_, relative));
  }
  return mkdir_lines(folders);
}

// Compares the headset's listings with the local record and gives a phrase ending in "; " to put
// before other text. It is empty when the device was not reached, then or now, or when the cause
// is not a failed copy.
std::string ExecutableFolderPush::so_far(std::string_view cause, const CallLimits& limits) const {
  if (!asked_ || !cause.starts_with("failed to copy '")) return {};
  std::uint64_t held = 0;
  const bool counted = on_server_device(serial_, limits, [&](wire::DeviceHandle& device) {
    auto sync = device.sync_session();
    // Runs once through tree_.files across all folders. This works only because local_tree lists
    // files in the order of their folders; a folder without files of its own leaves it where it
    // is.
    std::size_t next = 0;
    for (const auto& folder : tree_.folders) {
      std::vector<wire::DirEntry> entries;
      try {
        // After a DeviceFail the entries stay empty, and the loop below still steps past this
        // folder's files, so the next folder starts at its own.
        entries = sync.list(remote_path(destination_, folder));
      } catch (const wire::WireError& e) {
        // A folder the headset does not have holds nothing pushed.
        if (e.kind() != wire::WireErrorKind::DeviceFail) throw;
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      // The walk gives a folder's files together, in the order of its names.
      for (; next < tree_.files.size(); ++next) {
        const auto& file = tree_.files[next];
        const auto slash = file.relative.rfind('/');
        const std::string_view in = slash == std::string::npos
                                        ? std::string_view{}
                                        : std::string_view(file.relative).substr(0, slash);
        if (in != folder) break;
        const std::string_view name =
            std::string_view(file.relative).substr(slash == std::string::npos ? 0 : slash + 1);
        const auto found = std::lower_bound(
            entries.begin(), entries.end(), name,
            [](const wire::DirEntry& entry, std::string_view n) { return entry.name < n; });
        if (found == entries.end() || found->name != name) continue;
        const auto& there = found->stat;
        // A link counts as held when the headset has a link of that name; its target is not
        // compared. For a regular file, size and time are cut to 32 bits before comparing, so a 5
        // GiB file is matched as 1 GiB (5368709120 - 4294967296 = 1073741824).
        if (S_ISLNK(file.status.st_mode)) {
          held += S_ISLNK(there.mode) ? 1 : 0;
        } else if (S_ISREG(there.mode) &&
                   there.size == static_cast<std::uint32_t>(file.status.st_size) &&
                   there.mtime == static_cast<std::uint32_t>(file.status.st_mtime)) {
          ++held;
        }
      }
    }
  });
  if (!counted) return {};
  // Into a folder that was there, a file as it is here may be an earlier
  // push's: adb keeps each file's time, and does not say which it sent.
  if (!new_destination_ && held > 0) {
    return fmt::format(
        "{} of {} file{} {} on the headset as here (its folder was there before); ", held,
        tree_.files.size(), tree_.files.size() == 1 ? "" : "s", held == 1 ? "is" : "are");
  }
  return pushed_so_far(held, tree_.files.size()) + "; ";
}

// Sizes are those seen during the walk; links add nothing.
std::uint64_t ExecutableFolderPush::bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : tree_.files) {
    if (S_ISREG(file.status.st_mode)) total += static_cast<std::uint64_t>(file.status.st_size);
  }
  return total;
}

// Joins quoted folders into as few lines as the limit allows, keeping their order. The limit is
// held against the whole line, "mkdir -p " included, with 1 for the space. A single name over the
// limit still gets a line to itself, and no folders give no lines.
std::vector<std::string> mkdir_lines(const std::vector<std::string>& folders) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& folder : folders) {
    const std::string word = util::shell_word(folder);
    if (!line.empty() && line.size() + word.size() + 1 > kMkdirLineNames) {
      lines.push_back(std::move(line));
      // A moved-from string has no certain content, and the next step tests for an empty line to
      // begin a new command.
      line.clear();
    }
    line += (line.empty() ? "mkdir -p " : " ") + word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// In "/x: 3 files pushed, 0 skipped." the text before " files pushed, " ends in "3" after the last
// ": ", and "0" stands before " skipped.", giving 3, 0 and pushed. Without a ": " the whole start
// must be the number.
std::optional<TransferTally> transfer_tally(std::string_view line) {
  for (const bool pushed : {true, false}) {
    const std::string_view moved = pushed ? " pushed, " : " pulled, ";
    for (std::string_view files : {" file", " files"}) {
      const std::string middle = std::string(files) + std::string(moved);
      // A path in the line may hold the same words, so a match whose counts are not plain digits
      // is passed over and the search goes on one character later.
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

// The last matching line wins, so earlier tallies in the output are replaced, and tallies of pulls
// are ignored.
std::optional<TransferTally> pushed_tally(std::string_view output) {
  std::optional<TransferTally> last;
  for (const auto line : split_lines(output)) {
    if (auto tally = transfer_tally(line); tally && tally->pushed) last = tally;
  }
  return last;
}

}  // namespace vorn::adb
