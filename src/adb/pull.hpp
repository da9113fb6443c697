// Pulling from the headset as adb pulls: one file, or a folder with all it
// holds, landing where adb puts it. Both backends and the file commands pull
// through here, so the local tree is the same whichever reached the device.
//
// Every file appears whole under its name or not at all, and a pull that
// fails or is ended leaves no half file: a file is written under a working
// name and renamed once complete. A folder is filled only through the
// folders vorn holds open, each of them made by the pull or the user's own
// (never another user's, never one reached through a link), and each name
// the headset lists is checked before it becomes a local name: a name that is
// no plain file name is skipped with a warning. A folder is filled in a
// private working folder beside the destination (a ChildOutput), which holds
// an entry of its own from its making, and put in place from there once the
// pull succeeded: whole in one rename where it is new, else file by file.
// The built-in client fills it walking the folder over one sync session
// (PullSource); the adb executable copies what it is asked for whole, in one
// run (CopySource), and a file the device says is a regular file is written
// beside the destination under a temporary's name instead, where no other
// user may write to that folder. A pull into an existing folder, which goes inside it,
// refuses that folder when another user made it in a folder others may
// write to, as every writer refuses the folders it would fill.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.hpp"
#include "util/error.hpp"

namespace vorn::adb {

// The local path a pull of `remote` into `local` writes: inside `local` when
// that is an existing folder, under the remote path's last name ("/" and "\"
// both separate, trailing ones ignored; "file" when it has none), else
// `local` itself.
std::filesystem::path pull_destination(std::string_view remote, const std::string& local);

// An entry of a device folder, as the sync listing gives it.
struct RemoteEntry {
  std::uint32_t mode = 0;
  std::string name;
  bool operator==(const RemoteEntry&) const = default;
};

// A device that vorn walks, file by file. Each way of reaching it answers in
// its own way and throws its own errors.
class PullSource {
 public:
  virtual ~PullSource() = default;
  // Whether `remote`, as asked for, is a folder (or a link to one); throws
  // the source's error when it does not exist.
  virtual bool folder_asked(const std::string& remote) = 0;
  // Whether `remote` is a folder, or a link to one: it lists ".".
  virtual bool is_folder(const std::string& remote) = 0;
  virtual std::vector<RemoteEntry> list(const std::string& remote) = 0;
  // Copies the device file into the file `make` makes, which a fetch that
  // succeeds always calls: a source that waits for the device calls it
  // once the file is asked for, so the file is made during the round trip.
  // A fetch that the device refused comes back as its text (a file made
  // stays as it was); anything else throws.
  using MakeFile = std::function<platform::AtomicFile&()>;
  virtual std::optional<std::string> fetch(const std::string& remote, const MakeFile& make) = 0;
  // The file the walk fetches after the next fetch, with nothing else asked
  // of the source in between: a source that waits for the device may ask
  // for it during that fetch.
  virtual void fetches_next(const std::string& remote) { (void)remote; }
  // Throws the caller's error for a refused fetch or listing.
  virtual void refused(const std::string& text) = 0;
};

// How a copy went.
struct Copy {
  bool succeeded = false;
  // Why it failed.
  std::string failure;
  // What was said of entries passed over (adb's warnings), one a line.
  std::vector<std::string> warnings;
};

// A device reached through a program that copies a file or a folder whole
// (adb pull).
class CopySource {
 public:
  virtual ~CopySource() = default;
  // Copies `remote` to where `into` tells a child to write, where nothing is
  // yet.
  virtual Copy copy(const std::string& remote, const platform::ChildOutput& into) = 0;
  // Throws the caller's error for a failed copy.
  virtual void refused(const std::string& text) = 0;
  // Told first, before any local work of the pull: a source that asks the
  // device about `remote` (plain_file) may ask now and take the answer
  // then. Throws the caller's error when the copy could not go on anyway.
  virtual void ask(const std::string& remote) { (void)remote; }
  // Asked just before the copy of `remote` as a file: whether the device
  // says it is a regular file. Only a hint of what the copy will make: the
  // path may change before the copy reaches it.
  virtual bool plain_file(const std::string& remote) {
    (void)remote;
    return false;
  }
};

// A device folder that a pull will not follow (a path longer than the device
// may name, or more folders waiting than a pull keeps track of), or whose
// every file was skipped.
class PullError : public Error {
 public:
  using Error::Error;
};

// The device path of `relative` (names with "/" between them) inside the
// remote folder `remote`; the folder itself ("") keeps the form it was given.
std::string remote_path(std::string_view remote, std::string_view relative);

// The most a pull holds of the folders it has still to fill: their paths,
// counted with their bookkeeping.
inline constexpr std::size_t kPendingFoldersMax = 64 * 1024 * 1024;

// What a pull wrote.
struct Pulled {
  std::filesystem::path path;  // the local path
  bool folder = false;
  // In the files of a folder pulled; in a file asked for by name, where the
  // source fetched it (PullSource), else 0.
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // files pulled (1 for a file asked for by name)
  std::uint64_t skipped = 0;  // entries of a folder passed over with a warning
};

// Pulls `remote` into `local` as adb does (see pull_destination); a folder
// is made where it is missing, an existing folder keeps what the pull does
// not replace. A folder whose every file was skipped fails the pull, as
// PullError, and nothing of it is put in place (a pull that fails otherwise
// puts nothing there either). Throws platform::FsError, PullError and what
// the source throws. A file asked for by name is flushed as `flush` says (a
// copy that is to outlive the headset's, Synced); a folder's files are not.
Pulled pull_from_device(PullSource& source, const std::string& remote, const std::string& local,
                        platform::Flush flush = platform::Flush::Unsynced);
Pulled pull_from_device(CopySource& source, const std::string& remote, const std::string& local);

// One run of the adb executable: its two outputs, and for a run that failed,
// the text that says why.
struct ExecutableRun {
  bool succeeded = false;
  std::string out;
  std::string err;
  std::string failure;
};

// The device through the adb executable: "pull" copies a file or a folder
// where the ChildOutput says. `run` runs adb with those words (the device
// added) and throws for a run that did not end by itself; `refuse` throws the
// caller's error for a failed run; `look`, when given, asks the device about
// a path and gives what answers plain_file later (a PullCheck, whose server
// check the run that follows then leaves out).
class ExecutableSource final : public CopySource {
 public:
  using Look = std::function<std::function<bool()>(const std::string&)>;
  ExecutableSource(std::function<ExecutableRun(const std::vector<std::string>&)> run,
                   std::function<void(const std::string&)> refuse, Look look = {})
      : run_(std::move(run)), refuse_(std::move(refuse)), look_(std::move(look)) {}

  Copy copy(const std::string& remote, const platform::ChildOutput& into) override;
  void refused(const std::string& text) override;
  void ask(const std::string& remote) override {
    if (look_) answer_ = look_(remote);
  }
  bool plain_file(const std::string&) override { return answer_ && answer_(); }

 private:
  std::function<ExecutableRun(const std::vector<std::string>&)> run_;
  std::function<void(const std::string&)> refuse_;
  Look look_;
  std::function<bool()> answer_;
};

}  // namespace vorn::adb
