// A local folder pushed as `adb push` pushes it, on both backends: every
// file and link under it, each with its mode, and every folder, empty ones
// too; special files passed over with a warning and counted. The folder goes
// where adb puts it: to the remote path when nothing is there, into it (under
// its own last name) when that is a folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.hpp"
#include "adb/pull.hpp"
#include "platform/folder.hpp"

namespace vorn::adb {

// What a local folder holds to push, walked without following a link and
// without recursion: its files and links (their paths relative to it, with
// "/" between names) in the order of a walk that lists each folder's names
// sorted, its folders (relative, the folder itself as ""), the folders that
// hold nothing, and how many entries were passed over (sockets, pipes,
// devices), each with a warning on the log. At most kPendingFoldersMax bytes
// of names are held; more is CommandFailed.
struct LocalTree {
  struct Entry {
    std::string relative;
    struct stat status;
  };
  std::vector<Entry> files;
  std::vector<std::string> folders;
  std::vector<std::string> empty_folders;
  std::uint64_t skipped = 0;
};
LocalTree local_tree(const platform::Folder& root);

// Where `adb push LOCAL REMOTE` puts what it sends: REMOTE, or, when REMOTE
// is a folder already, LOCAL's last name in it. A trailing "/" of REMOTE
// changes nothing.
std::string pushed_destination(std::string_view local, std::string_view remote,
                               bool remote_is_folder);

// The device lines that make `folders` (with their parents), each line at
// most about 16 KiB of names so that it fits a shell request whatever the
// names.
std::vector<std::string> mkdir_lines(const std::vector<std::string>& folders);

// adb's tally of a transfer on one line: the path and ": " (or nothing), "N
// file(s) pushed" or "pulled", ", M skipped.", then perhaps the rate.
struct TransferTally {
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
  bool pushed = false;
};
std::optional<TransferTally> transfer_tally(std::string_view line);

// adb's tally of a push in its output ("dirA/: 3 files pushed, 0 skipped.
// 0.1 MB/s (…)"): the files it pushed and the entries it passed over.
std::optional<TransferTally> pushed_tally(std::string_view output);

}  // namespace vorn::adb
