// The download engine: one file from an HTTP server into a directory. A file
// already there with the expected MD5 is reused without a request; a large
// one is fetched in parallel byte ranges when the server allows it (see
// parallel.hpp); otherwise one connection streams it into a hidden temporary
// file, hashing as it goes. The checksum is verified before the file takes
// its final name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installer/download_http.hpp"
#include "installer/progress.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vorn::installer {

class DownloadError : public Error {
 public:
  using Error::Error;
};

// Throws DownloadError(message) with the exception being handled nested below.
[[noreturn]] void fail_download(std::string message);

// An answer showed that the file on the server is not the one the download
// began with: another version, or another size than the one announced for
// it. The download may start again from its first request, once.
class FileChanged : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

inline constexpr const char* kDefaultDownloadName = "download";

// What a download of unknown length must leave free on the target's file
// system: the body stops there rather than fill the disk.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{1} << 30;

// The bytes a connection of a segmented download asks for at a time. The
// connections take the file in order, so the hashed prefix advances at
// their combined rate; small enough that little is left to hash after the
// last byte, large enough that a request's round trip is lost in its
// transfer.
inline constexpr std::uint64_t kPieceSize = std::uint64_t{2} << 20;

// The body of an answer that failed, kept for its message: as much of its
// beginning as the message may quote (util::body_excerpt), and the count of
// the rest, read up to kErrorBodyLimit, where the transfer is ended.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
class ErrorBody {
 public:
  // False once the limit is reached: the rest is not read.
  bool take(std::string_view bytes);
  // The body as a message shows it: of the announced length, when the answer
  // gave one.
  std::string shown(std::optional<std::uint64_t> announced) const;

 private:
  std::string head_;
  std::uint64_t received_ = 0;
};

// Told (bytes so far, total when known) after every chunk written.
using ProgressCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// Every time the engine waits on; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds connect_timeout{10000};
  // The longest silence of one transfer (a segment's wait for its next chunk,
  // and the single connection's).
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds stall_check_interval{5000};
  // A transfer that keeps trickling is no better than a silent one: under
  // `low_speed_limit` bytes a second for a whole `low_speed_window` ends the
  // attempt.
  std::uint32_t low_speed_limit = 1024;
  std::chrono::seconds low_speed_window{60};
  // The pause before a range is asked for again: `retry_pause` before the
  // first retry, doubled for each further one, never above
  // `retry_pause_ceiling`, which also bounds what a busy server's
  // Retry-After may ask for.
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds retry_pause_ceiling{30000};
  // Plain progress lines.
  std::chrono::milliseconds report_interval{5000};
};

struct DownloadOptions {
  std::optional<std::string> file_name;
  std::optional<std::string> checksum;
  std::optional<std::string> authorization;
  ProgressCallback on_progress;
  std::string url;
  std::filesystem::path dest_dir;
  std::uint8_t connections = 1;
  bool force_parallel = false;
  DownloadTimings timings;
  // Tests make it small to have many pieces in a small file.
  std::uint64_t piece_size = kPieceSize;
};

struct DownloadResult {
  std::filesystem::path path;
  std::string md5;  // 32 lowercase hexadecimal digits
  std::uint64_t size = 0;
  // The file itself, as it was hashed: what installs it reads this (from its
  // start), never the name again, so that a file swapped in at the name
  // since cannot be installed in place of the one checked.
  std::shared_ptr<platform::FileHandle> file = nullptr;

  // The same download: name, digest and size (whichever descriptor).
  bool operator==(const DownloadResult& other) const {
    return path == other.path && md5 == other.md5 && size == other.size;
  }
};

DownloadResult download_artifact(std::optional<std::string> file_name,
                                 std::optional<std::string> checksum, ProgressCallback on_progress,
                                 std::string url, std::filesystem::path dest_dir,
                                 std::uint8_t connections, bool force_parallel);

// Throws DownloadError (causes nested).
DownloadResult download_with_cache(const DownloadOptions& options);

// The folder a download goes into, walked once (under the shared-folder
// rule, platform/folder.hpp) and then held: the cache check, the clean-up of
// earlier runs, the working file, its publication and every removal happen
// in the folder that walk found, never by path again.
class DownloadFolder {
 public:
  explicit DownloadFolder(std::filesystem::path path) : path_(std::move(path)) {}
  // As it was asked for: messages name it so.
  const std::filesystem::path& path() const { return path_; }
  // The folder when it is there; nullptr when it is missing. Throws FsError.
  const platform::Folder* existing();
  // The folder, made with its missing parents (0755 less the umask) when it
  // is missing. Throws FsError.
  const platform::Folder& made();

 private:
  std::filesystem::path path_;
  platform::Folder folder_;
};

// The cached file `name` in `folder` when its MD5 equals `expected` (any
// case); a stale file is removed. Only a regular file is a download: a link
// at the name (a download's file is always renamed into place) is not
// followed, and a FIFO or device is not read; the download replaces them.
// The result holds the descriptor the file was hashed through. Never throws.
std::optional<DownloadResult> check_cache(DownloadFolder& folder, const std::string& name,
                                          const std::string& expected);

// The MD5 of the open file `fd`; `path` names it in messages. Throws
// DownloadError.
std::string compute_file_md5(int fd, const std::filesystem::path& path);

// Throws on a mismatch (the working file goes with its WorkingFile); nothing
// to check without `expected`.
void verify_checksum(const std::string& actual, const std::optional<std::string>& expected);

// Removes the working files that runs which are gone left in `folder`: those
// for `name`, and those of any other name (a run ended outright, by SIGKILL
// or a crash, leaves its own); those of live runs stay, and so does every
// file that is not a working file by its exact name and vorn's mark
// (platform::remove_abandoned_files), however like one it looks. Earlier
// versions' segments folder of `name` goes only when it holds nothing but
// their segment files (".segment_<index>").
// The working file's name of earlier versions (".<name>.downloading", with no
// mark) cannot be told from a file of the user's: it stays.
void discard_partial_download(const platform::Folder& folder, const std::string& name);

std::optional<std::string> filename_from_content_disposition(const http::Headers& headers);
// The address's last path segment without its query or fragment, its
// "%XX" decoded; nothing when that has no ".".
std::optional<std::string> filename_from_url(std::string_view url);

// The one check of every name from outside that becomes a file
// (util/text.hpp); archive entries are held to it alone.
using vorn::is_plain_file_name;

// Whether a name from outside (the name asked for, the Content-Disposition
// name, the address's name) may be a download's file: a plain file name
// (util/text.hpp) that fits a directory entry (NAME_MAX bytes: the file
// takes the name as it is), and that does not begin with a dot. Every
// working file of a download does, so such a name could be taken for a
// leftover and removed by the next download into the folder.
bool is_download_name(std::string_view name);

// The target name: the first download name (is_download_name) of
// `file_name`, the response's Content-Disposition, the address, else
// "download".
std::string choose_target_name(const std::optional<std::string>& file_name,
                               const http::Headers* headers, std::string_view url);

// ".<name>.downloading", the name shortened where a working file's whole
// name would be longer than a file name may be.
std::string working_file_stem(const std::string& name);
// ".<name>.segments": earlier versions' folder of a segmented download.
std::string segments_dir_name(const std::string& name);
std::filesystem::path segments_dir_path(const std::filesystem::path& dir, const std::string& name);

// The file a download is written into before it takes its name:
// "<working_file_stem>.<8 lowercase hex digits>" in the download directory,
// one of its own per run (platform::create_locked_file). It is created
// exclusively, never through a link, with vorn's mark (platform::kOwnMark,
// taken off once it has its final name), and held locked until it is renamed
// or removed, so that the start of another download discards only the
// leftovers of runs that are gone; the signal path removes it when vorn is
// ended meanwhile, and it is removed when the object goes unless it was
// published.
class WorkingFile {
 public:
  // In `folder`, named in messages as the folder names it. Throws FsError
  // (naming the file, and saying that another user removed the folder when
  // this run made it and it is gone); `tried`, when given, gets the file it
  // tried to make, for the caller's words.
  WorkingFile(const platform::Folder& folder, const std::string& name,
              std::filesystem::path* tried = nullptr);
  ~WorkingFile();
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;

  int fd() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor the bytes were written through, reporting what
  // closing reports (FsError); the file stays held until it is published.
  void close();
  // Renames it to `name` in its folder, replacing what is there. Throws
  // FsError.
  void publish(const std::string& name);
  // The file, once published: a descriptor of what was written and hashed.
  std::shared_ptr<platform::FileHandle> published_file();

 private:
  platform::Folder folder_;
  std::string name_;
  std::filesystem::path path_;
  platform::FileHandle file_;
  platform::FileHandle hold_;  // the lock, past close()
  platform::LiveTemporary live_;
  bool published_ = false;
};

// The settings of the one client a download uses: the program's User-Agent,
// the connect time-out, the proxies the environment names now, and the TLS
// sessions and DNS answers all of the download's requests share.
http::ClientSettings download_client_settings(const DownloadTimings& timings);

// The space an unprivileged writer may still fill on the file system that
// holds `folder`; nothing when the system cannot tell.
std::optional<std::uint64_t> free_space(const platform::Folder& folder);

// Refuses (DownloadError naming both figures and `shown`, the folder as
// asked for) a file of `size` bytes that the file system of `folder` has no
// room for.
void check_room(const platform::Folder& folder, const std::filesystem::path& shown,
                const std::string& name, std::uint64_t size);

// Incremental MD5; OpenSSL stays out of this header.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  void* ctx_;
};

// The MD5 of a file that is being written front to back (or whose prefix
// grows as pieces complete in order), computed on a thread of its own that
// reads the bytes back from the file as the writer reports them in place, so
// that hashing overlaps the transfer instead of following it. The file
// descriptor is borrowed and must stay open until the object is gone.
class TrailingMd5 {
 public:
  TrailingMd5(int fd, std::filesystem::path path);
  ~TrailingMd5();
  TrailingMd5(const TrailingMd5&) = delete;
  TrailingMd5& operator=(const TrailingMd5&) = delete;

  // Bytes [0, `prefix`) are in the file.
  void advance(std::uint64_t prefix);
  std::uint64_t hashed() const;
  // Waits until `total` bytes are hashed, telling `on_hashed` the count now
  // and then, and returns the digest. Throws the read's FsError.
  std::string finish(std::uint64_t total, const std::function<void(std::uint64_t)>& on_hashed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::installer
