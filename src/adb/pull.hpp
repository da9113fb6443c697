// Pulling from the headset as adb pulls: one file, or a folder with all it
// holds, landing where adb puts it. Both backends and the file commands pull
// through here, so the local tree is the same whichever reached the device.
//
// Every file goes through the one file writer: it appears whole under its
// name or not at all, and a pull that fails or is ended leaves no half file.
// A folder is walked by vorn, not by adb, so that each name the headset
// lists is checked before it becomes a local name: a name that is no plain
// file name is skipped with a warning, and a link found inside the folder
// being filled is never followed.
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

// What a pull asks of the device. Each way of reaching it answers in its own
// way and throws its own errors.
class PullSource {
 public:
  virtual ~PullSource() = default;
  // Whether `remote` is a folder, when that is known without fetching it;
  // without an answer the file is fetched first and the folder asked after.
  virtual std::optional<bool> folder_known(const std::string& remote) = 0;
  // Whether `remote` is a folder, or a link to one: it lists ".".
  virtual bool is_folder(const std::string& remote) = 0;
  virtual std::vector<RemoteEntry> list(const std::string& remote) = 0;
  // Copies the device file into the writer's file. A fetch that adb refused
  // comes back as its text; anything else throws.
  virtual std::optional<std::string> fetch(const std::string& remote,
                                           platform::AtomicFile& file) = 0;
  // Throws the caller's error for a refused fetch or listing.
  virtual void refused(const std::string& text) = 0;
};

// A device folder that a pull will not follow: a path longer than the device
// may name, or more folders waiting than a pull keeps track of.
class PullError : public Error {
 public:
  using Error::Error;
};

// The most a pull holds of the folders it has still to walk: their paths,
// counted with their bookkeeping.
inline constexpr std::size_t kPendingFoldersMax = 64 * 1024 * 1024;

// Pulls `remote` into `local` as adb does (see pull_destination); a folder
// is made where it is missing and filled file by file, an existing folder
// keeps what the pull does not replace. Gives the local path written. Throws
// platform::FsError, PullError and what the source throws.
std::filesystem::path pull_from_device(PullSource& source, const std::string& remote,
                                       const std::string& local);

// One run of the adb executable: its standard output as adb wrote it, and
// for a run that failed, the text that says why.
struct ExecutableRun {
  bool succeeded = false;
  std::string out;
  std::string failure;
};

// The device through the adb executable: "ls" lists a folder and "pull"
// writes one file into the writer's temporary. `run` runs adb with those
// words (the device added) and throws for a run that did not end by itself;
// `refuse` throws the caller's error for a failed run.
class ExecutablePullSource final : public PullSource {
 public:
  ExecutablePullSource(std::function<ExecutableRun(const std::vector<std::string>&)> run,
                       std::function<void(const std::string&)> refuse)
      : run_(std::move(run)), refuse_(std::move(refuse)) {}

  std::optional<bool> folder_known(const std::string&) override { return std::nullopt; }
  bool is_folder(const std::string& remote) override;
  std::vector<RemoteEntry> list(const std::string& remote) override;
  std::optional<std::string> fetch(const std::string& remote,
                                   platform::AtomicFile& file) override;
  void refused(const std::string& text) override;

 private:
  std::function<ExecutableRun(const std::vector<std::string>&)> run_;
  std::function<void(const std::string&)> refuse_;
};

// The entries of adb's "ls" output ("%08x %08x %08x NAME" lines: mode, size,
// time, name). A line of another form continues the name before it, which
// held a line break. Throws PullError for output that begins otherwise.
std::vector<RemoteEntry> parse_adb_ls(std::string_view out, std::string_view remote);

}  // namespace vorn::adb
