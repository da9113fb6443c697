// A local folder pushed as `adb push` pushes it, on both backends: every
// file and link under it, each with its mode, and every folder, empty ones
// too; special files passed over with a warning and counted. The folder goes
// where adb puts it: to the remote path when nothing is there, into it (under
// its own last name) when that is a folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.hpp"
#include "adb/pull.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace vorn::adb {

namespace wire {
class SyncSession;
}

// What a local folder holds to push, walked without following a link and
// without recursion: its files and links (their paths relative to it, with
// "/" between names) in the order of a walk that lists each folder's names
// sorted, its folders (relative, the folder itself as ""), the folders that
// hold nothing, and how many entries were passed over (sockets, pipes,
// devices), each told to `skipped` as its line (skipped_line; without a
// sink, a warning on the log). At most kPendingFoldersMax bytes of names are
// held; more is CommandFailed.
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
LocalTree local_tree(const platform::Folder& root,
                     const std::function<void(std::string_view)>& skipped = {});

// The line that says a folder's entry `shown` (a path as the user named it)
// of status `st` was passed over: "vorn: skipping special file "dirA/fifo"
// (a FIFO)".
std::string skipped_line(const std::filesystem::path& shown, const struct stat& st);
// Says `line` (a skipped_line) through `sink`, or as a warning of the log
// where the caller gave none.
void say_skipped(const std::function<void(std::string_view)>& sink, std::string_view line);

// The file `name` of `folder` opened to be pushed, without waiting for a
// writer (a FIFO put there since the walk opens at once), and its status:
// nothing when it is gone. What is no regular file then is the caller's to
// pass over. Throws platform::FsError.
std::optional<std::pair<platform::FileHandle, struct stat>> open_to_push(
    const platform::Folder& folder, std::string_view name);

// How far a folder push came, before the failure that ended it: "12 of 60
// files pushed".
std::string pushed_so_far(std::uint64_t pushed, std::uint64_t of);

// adb's words for a push whose stream broke under the file LOCAL (the one
// the headset was taking): "failed to copy 'LOCAL' to 'REMOTE': couldn't
// read from device".
std::string cut_copy(std::string_view local, std::string_view remote);

// Where `adb push LOCAL REMOTE` puts what it sends: REMOTE, or, when REMOTE
// is a folder already, LOCAL's last name in it. A trailing "/" of REMOTE
// changes nothing.
std::string pushed_destination(std::string_view local, std::string_view remote,
                               bool remote_is_folder);

// Whether the headset's `remote` is a folder, as adb decides where a push
// goes: a folder, or a link that leads to one. `mode`, when given, is told
// the mode of what is there (of a link itself; 0 for nothing).
bool remote_is_folder(wire::SyncSession& sync, std::string_view remote,
                      std::uint32_t* mode = nullptr);

// A folder push through the adb executable, around adb's own run: the walk
// of the local folder, made first, and where adb will put it, asked then of
// the server adb uses on its socket (no run of adb) as the built-in client
// asks it, with whether the headset makes a pushed file's folders itself.
// Where the server cannot be asked there, `is_folder_by_adb` (a run of adb)
// says where the folder goes, and the headset is taken to make them.
class ExecutableFolderPush {
 public:
  ExecutableFolderPush(const std::string& local, const std::string& remote,
                       const std::optional<std::string>& serial, const CallLimits& limits,
                       const std::function<bool()>& is_folder_by_adb);

  const LocalTree& tree() const { return tree_; }
  // Where the folder goes on the headset (pushed_destination).
  const std::string& destination() const { return destination_; }
  // The lines that make the empty folders once adb has pushed the files
  // (adb 29 makes none on a headset that makes a file's folders itself;
  // on one that does not, it makes every folder, and these are none).
  std::vector<std::string> folder_lines() const;
  // What goes before adb's cause of a failed push, when that names the file
  // adb was copying ("failed to copy 'L' to 'R': …"): how many of the files
  // the headset holds as they were pushed (the size and time of each, a
  // link as a link), looked at once adb has stopped, as adb does not say it
  // ("12 of 60 files pushed; ", or "12 of 60 files are on the headset as
  // here (its folder was there before); " where the destination was there before the
  // push, whose files may be an earlier push's); nothing where the server
  // cannot be asked, or for a failure before the first file.
  std::string so_far(std::string_view cause, const CallLimits& limits) const;
  // The bytes of the regular files walked.
  std::uint64_t bytes() const;

 private:
  std::optional<std::string> serial_;
  LocalTree tree_;
  std::string destination_;
  bool asked_ = false;
  bool new_destination_ = true;
  bool makes_folders_ = true;
};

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
