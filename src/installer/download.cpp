#include "installer/download.hpp"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/http.hpp"
#include "installer/parallel.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadLog = "vorn_lib::core::tools::download";
constexpr std::size_t kHashBufferSize = 65536;
// Bytes gathered before they are written, at most.
constexpr std::size_t kWriteBatch = 256 * 1024;

void print_plain(std::string_view line) {
  if (!install_output_is_terminal()) print_install_line(line);
}

}  // namespace

void fail_download(std::string message) {
  std::throw_with_nested(DownloadError(std::move(message)));
}

// ---- the body of a failed answer ----------------------------------------------

bool ErrorBody::take(std::string_view bytes) {
  // A few bytes past the excerpt show whether its last character is whole.
  constexpr std::size_t kKept = util::kExcerptBytes + 3;
  head_.append(bytes.substr(0, kKept - std::min(kKept, head_.size())));
  received_ = std::min<std::uint64_t>(received_ + bytes.size(), kErrorBodyLimit);
  return received_ < kErrorBodyLimit;
}

std::string ErrorBody::shown(std::optional<std::uint64_t> announced) const {
  if (announced) return util::body_excerpt(head_, *announced);
  return util::body_excerpt(head_, received_, received_ >= kErrorBodyLimit);
}

// ---- MD5 --------------------------------------------------------------------

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Md5::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---- MD5 behind the writer ------------------------------------------------------

namespace {
// Large reads keep the system calls few next to the hashing itself.
constexpr std::size_t kTrailingReadSize = 1 << 20;
}  // namespace

struct TrailingMd5::State {
  int fd = -1;
  fs::path path;
  Md5 md5;
  std::mutex mutex;
  std::condition_variable_any more;  // the writer moved the prefix on
  std::condition_variable progress;  // the hasher moved on or ended
  std::uint64_t prefix = 0;
  std::atomic<std::uint64_t> hashed{0};
  std::exception_ptr error;
  std::jthread thread;  // last: stopped and joined before the rest goes

  void run(const std::stop_token& stop) {
    std::string buffer(kTrailingReadSize, '\0');
    std::uint64_t pos = 0;
    while (true) {
      std::uint64_t until = 0;
      {
        std::unique_lock lock(mutex);
        more.wait(lock, stop, [&] { return prefix > pos; });
        if (stop.stop_requested()) return;
        until = prefix;
      }
      try {
        while (pos < until && !stop.stop_requested()) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - pos));
          ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(pos));
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            const int err = errno;
            throw platform::fs_error(
                fmt::format("failed to read from file {}", platform::quoted_path(path)),
                n < 0 ? err : EIO);
          }
          md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          pos += static_cast<std::uint64_t>(n);
          hashed.store(pos);
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        error = std::current_exception();
        progress.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      progress.notify_all();
    }
  }
};

TrailingMd5::TrailingMd5(int fd, fs::path path) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->path = std::move(path);
  state_->thread = std::jthread([s = state_.get()](std::stop_token stop) { s->run(stop); });
}

TrailingMd5::~TrailingMd5() = default;

void TrailingMd5::advance(std::uint64_t prefix) {
  {
    std::lock_guard lock(state_->mutex);
    if (prefix <= state_->prefix) return;
    state_->prefix = prefix;
  }
  state_->more.notify_one();
}

std::uint64_t TrailingMd5::hashed() const {
  return state_->hashed.load();
}

std::string TrailingMd5::finish(std::uint64_t total,
                                const std::function<void(std::uint64_t)>& on_hashed) {
  advance(total);
  while (true) {
    std::uint64_t now = 0;
    {
      std::unique_lock lock(state_->mutex);
      state_->progress.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return state_->error || state_->hashed.load() >= total;
      });
      if (state_->error) std::rethrow_exception(state_->error);
      now = state_->hashed.load();
    }
    if (on_hashed) on_hashed(now);
    if (now >= total) break;
  }
  state_->thread.request_stop();
  state_->thread.join();
  return state_->md5.hex_digest();
}

// ---- free space ---------------------------------------------------------------

std::optional<std::uint64_t> free_space(const platform::Folder& folder) {
  struct statvfs st {};
  if (::fstatvfs(folder.fd(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const std::uint64_t blocks = st.f_bavail;
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * unit;
}

void check_room(const platform::Folder& folder, const fs::path& shown, const std::string& name,
                std::uint64_t size) {
  const auto free = free_space(folder);
  if (!free || size <= *free) return;
  throw DownloadError(fmt::format("Not enough free space for {}: the server announces {} and {} has {} free",
                                  name, format_bytes(size), shown.string(), format_bytes(*free)));
}

// ---- names -----------------------------------------------------------------

std::optional<std::string> filename_from_url(std::string_view url) {
  // The fragment belongs to the client and never reaches the server.
  url = url.substr(0, url.find('#'));
  auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  last = last.substr(0, last.find('?'));
  std::string name = util::percent_decode(last);
  if (name.empty() || name.find('.') == std::string::npos) return std::nullopt;
  return name;
}

std::optional<std::string> filename_from_content_disposition(const http::Headers& headers) {
  auto value = headers.get("content-disposition");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kKey = "filename=";
  auto at = value->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*value).substr(at + kKey.size());
  rest = rest.substr(0, rest.find(kKey));
  rest = rest.substr(0, rest.find(';'));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  return std::string(rest);
}

bool is_download_name(std::string_view name) {
  return is_plain_file_name(name) && name.front() != '.' && name.size() <= NAME_MAX;
}

std::string choose_target_name(const std::optional<std::string>& file_name,
                               const http::Headers* headers, std::string_view url) {
  if (file_name && is_download_name(*file_name)) return *file_name;
  if (headers) {
    auto from_header = filename_from_content_disposition(*headers);
    if (from_header && is_download_name(*from_header)) return *from_header;
  }
  auto from_url = filename_from_url(url);
  if (from_url && is_download_name(*from_url)) return *from_url;
  return kDefaultDownloadName;
}

namespace {

constexpr std::string_view kWorkingMark = ".downloading";

// Whether `stem` is a working file's stem (working_file_stem) for a download
// of any name: ".<name>.downloading"; the name it was for, as it may be shown.
std::optional<std::string> working_stem_target(std::string_view stem) {
  if (stem.size() <= 1 + kWorkingMark.size() || stem.front() != '.' || !stem.ends_with(kWorkingMark)) {
    return std::nullopt;
  }
  stem.remove_suffix(kWorkingMark.size());
  return util::terminal_safe(stem.substr(1));
}

}  // namespace

std::string working_file_stem(const std::string& name) {
  // The name is shortened, never the mark, so that every working file is
  // known for one whatever its name.
  const std::size_t room = NAME_MAX - (1 + platform::kOwnNameDigits) - kWorkingMark.size() - 1;
  return "." + std::string(utf8_prefix(name, room)) + std::string(kWorkingMark);
}

std::string segments_dir_name(const std::string& name) {
  return fmt::format(".{}.segments", name);
}

fs::path segments_dir_path(const fs::path& dir, const std::string& name) {
  return dir / segments_dir_name(name);
}

http::ClientSettings download_client_settings(const DownloadTimings& timings) {
  return http::ClientSettings{std::string(api::USER_AGENT), timings.connect_timeout,
                              api::ProxySettings::from_env(), timings.low_speed_limit,
                              timings.low_speed_window, std::make_shared<const api::TransferShare>()};
}

// ---- cache and checks --------------------------------------------------------

// ---- the folder --------------------------------------------------------------

const platform::Folder* DownloadFolder::existing() {
  if (folder_.is_open()) return &folder_;
  try {
    folder_ = platform::Folder::open(path_);
  } catch (const platform::FsError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return nullptr;
    throw;
  }
  return &folder_;
}

const platform::Folder& DownloadFolder::made() {
  if (!folder_.is_open()) folder_ = platform::Folder::open_or_make(path_, 0755);
  return folder_;
}

std::string compute_file_md5(int fd, const fs::path& path) {
  Md5 md5;
  std::string buffer(kHashBufferSize, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      try {
        const int err = errno;
        throw platform::fs_error(
            fmt::format("failed to read from file {}", platform::quoted_path(path)), err);
      } catch (...) {
        fail_download(fmt::format("Failed to read file for hashing: {}", path.string()));
      }
    }
    if (n == 0) break;
    md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return md5.hex_digest();
}

std::optional<DownloadResult> check_cache(DownloadFolder& folder, const std::string& name,
                                          const std::string& expected) {
  const fs::path path = folder.path() / name;
  const platform::Folder* dir = nullptr;
  try {
    dir = folder.existing();
  } catch (const std::exception& e) {
    log::debug(kDownloadLog, "Cache check: cannot open {}: {}. Treating as cache miss.",
               folder.path().string(), e.what());
  }
  if (!dir) return std::nullopt;
  std::shared_ptr<platform::FileHandle> file;
  struct stat st {};
  try {
    auto opened = dir->open_at(name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!opened) return std::nullopt;
    file = std::make_shared<platform::FileHandle>(std::move(*opened));
    if (::fstat(file->get(), &st) != 0) {
      const int err = errno;
      throw platform::fs_error(fmt::format("failed to open file {}", platform::quoted_path(path)), err);
    }
  } catch (const platform::FsError& e) {
    log::debug(kDownloadLog, "Cache check: {}. Treating as cache miss.", e.what());
    return std::nullopt;
  }
  // A FIFO or a device could give the hash one content and the install
  // another.
  if (!S_ISREG(st.st_mode)) {
    log::debug(kDownloadLog, "Cache check: {} is not a regular file. Treating as cache miss.",
               path.string());
    return std::nullopt;
  }
  std::string display = util::utf8_lossy(name);
  std::string digest;
  try {
    digest = compute_file_md5(file->get(), path);
  } catch (const std::exception& e) {
    log::debug(kDownloadLog, "Cache check: failed to hash {}: {}. Treating as cache miss.",
               path.string(), e.what());
    return std::nullopt;
  }
  const std::string want = ascii_lower(expected);
  if (want == digest) {
    log::info(kDownloadLog, "Using cached download: {}", display);
    print_plain(fmt::format("[download] Using cached download: {}", display));
    return DownloadResult{path, digest, static_cast<std::uint64_t>(st.st_size), std::move(file)};
  }
  log::debug(kDownloadLog, "Cache check: stale file at {} (got {}, expected {}); removing",
             path.string(), digest, want);
  try {
    (void)dir->remove(name);
  } catch (const platform::FsError& e) {
    log::debug(kDownloadLog, "Cache check: {}", e.what());
  }
  return std::nullopt;
}

void verify_checksum(const std::string& actual, const std::optional<std::string>& expected) {
  if (!expected) {
    log::debug(kDownloadLog, "No checksum provided; skipping verification");
    return;
  }
  const std::string want = ascii_lower(*expected);
  if (want == actual) {
    log::info(kDownloadLog, "Checksum verified: {}", actual);
    print_plain(fmt::format("[checksum] Verified: {}", actual));
    return;
  }
  throw DownloadError(fmt::format(
      "Checksum verification failed!\nExpected: {}\nGot:      {}\nThe download may be corrupted. "
      "Please try again.",
      want, actual));
}

namespace {

// A segment file of earlier versions' segmented downloads: ".segment_<index>",
// the index in decimal.
bool is_old_segment_name(std::string_view entry) {
  constexpr std::string_view kPrefix = ".segment_";
  return entry.size() > kPrefix.size() && entry.starts_with(kPrefix) &&
         entry.find_first_not_of("0123456789", kPrefix.size()) == std::string_view::npos;
}

// Earlier versions' segments folder of `name` (no run makes one any more),
// removed only when it is a folder of the user's holding nothing but their
// segment files: anything else in it is the user's, and stays with it.
void discard_old_segments(const platform::Folder& folder, const std::string& name) {
  const std::string segments = segments_dir_name(name);
  platform::Folder open_folder;
  std::vector<std::string> names;
  try {
    const auto st = folder.entry(segments);
    if (!st || !S_ISDIR(st->st_mode) || !platform::is_users(*st)) return;
    open_folder = folder.sub(segments);
    // Not the folder looked at (a link put at the name since): left alone.
    if (open_folder.status().st_dev != st->st_dev || open_folder.status().st_ino != st->st_ino) return;
    names = open_folder.names();
    for (const auto& entry : names) {
      if (!is_old_segment_name(entry)) return;
      const auto file = open_folder.entry(entry);
      if (!file || !S_ISREG(file->st_mode) || !platform::is_users(*file)) return;
    }
  } catch (const platform::FsError&) {
    return;
  }
  const fs::path shown = folder.shown(segments);
  log::info(kDownloadLog,
            "Discarding partial segment directory from a prior interrupted parallel download: {}",
            shown.string());
  print_plain(fmt::format(
      "[download] Discarding partial segment directory from a prior interrupted parallel download: {}",
      name));
  try {
    for (const auto& entry : names) (void)open_folder.remove(entry);
    // Only while it is empty: whatever appeared in it since stays.
    (void)folder.remove_empty_folder(segments);
  } catch (const platform::FsError& e) {
    log::debug(kDownloadLog, "Failed to remove stale segment directory {}: {}", shown.string(),
               e.what());
  }
}

}  // namespace

void discard_partial_download(const platform::Folder& folder, const std::string& name) {
  auto report = [](std::string_view shown, const fs::path& path, std::uint64_t size) {
    log::info(kDownloadLog, "Discarding partial download from a prior interrupted attempt: {} ({})",
              util::terminal_safe(path.string()), format_bytes(size));
    print_plain(fmt::format(
        "[download] Discarding partial download from a prior interrupted attempt: {} ({})", shown,
        format_bytes(size)));
  };
  // Only what a run of vorn made and left is taken: its exact name, vorn's
  // mark, and no live run's lock (platform::remove_abandoned_files). The
  // folder is any the user names, where files of the user's may look like
  // one. The file of this name comes first, named as asked for.
  platform::remove_abandoned_files(folder, working_file_stem(name), [&](const fs::path& path, std::uint64_t size) {
    report(name, path, size);
  });
  // Those of any other name that a run ended outright (SIGKILL, a crash)
  // left in the folder.
  platform::remove_abandoned_files(
      folder, [](std::string_view stem) { return working_stem_target(stem).has_value(); },
      [&](const fs::path& path, std::uint64_t size) {
        const std::string entry = path.filename().string();
        const auto stem = platform::own_name_stem(entry);
        report(stem ? working_stem_target(*stem).value_or("") : "", path, size);
      });
  discard_old_segments(folder, name);
}

// ---- the working file ------------------------------------------------------

WorkingFile::WorkingFile(const platform::Folder& folder, const std::string& name, fs::path* tried)
    : folder_(folder.duplicate()) {
  const std::string stem = working_file_stem(name);
  // Read back too, by the hash that trails the writes. Made with vorn's mark,
  // which it keeps until it has its final name: a run killed before leaves a
  // file the next download's clean-up knows for vorn's, and only such a one.
  platform::LockedFile locked =
      platform::create_locked_file(folder_, stem, O_RDWR, 0644 | platform::kOwnMark, {}, tried);
  // A second descriptor of the same open file keeps the lock while the first
  // is closed to learn whether every write reached the file.
  platform::FileHandle hold(::fcntl(locked.file.get(), F_DUPFD_CLOEXEC, 0));
  if (hold.get() < 0) {
    const int err = errno;
    try {
      (void)folder_.remove(locked.name);
    } catch (const platform::FsError&) {
      // Left for the next download's clean-up, once nobody holds it.
    }
    throw platform::fs_error(fmt::format("failed to create file {}", platform::quoted_path(locked.path)), err);
  }
  name_ = std::move(locked.name);
  path_ = std::move(locked.path);
  file_ = std::move(locked.file);
  hold_ = std::move(hold);
  live_ = platform::LiveTemporary(folder_.fd(), name_);
}

WorkingFile::~WorkingFile() {
  // Removed while still held, so no other run can take it for a leftover
  // and remove a file of its own that took the name meanwhile.
  try {
    if (!published_) (void)folder_.remove(name_);
  } catch (const platform::FsError&) {
    // Left for the next download's clean-up, once nobody holds it.
  }
  live_.release();
}

void WorkingFile::close() {
  const int fd = file_.release();
  if (fd >= 0 && ::close(fd) != 0) {
    const int err = errno;
    throw platform::fs_error(fmt::format("failed to close file {}", platform::quoted_path(path_)),
                             err);
  }
}

void WorkingFile::publish(const std::string& name) {
  try {
    folder_.rename(name_, folder_, name);
  } catch (const platform::FsError& e) {
    // The caller names both; another user's file that stops it is named here.
    throw platform::replace_failure(folder_, name, folder_.shown(name), e.code().value());
  }
  published_ = true;
  live_.release();
  // The mark comes off in place, through the descriptor that holds the file:
  // under its final name it is never taken for a leftover, whatever its mode.
  struct stat st {};
  if (::fstat(hold_.get(), &st) == 0 && (st.st_mode & platform::kOwnMark) != 0) {
    (void)::fchmod(hold_.get(), st.st_mode & 07777 & ~platform::kOwnMark);
  }
}

std::shared_ptr<platform::FileHandle> WorkingFile::published_file() {
  return std::make_shared<platform::FileHandle>(std::move(hold_));
}

// ---- the single connection ----------------------------------------------------

namespace {

struct SingleTransfer {
  const DownloadOptions& options;
  DownloadFolder& folder;
  // The size the server announced for the file before this request (its
  // HEAD answer): a body of any other size is not the file.
  std::optional<std::uint64_t> known_size;
  std::string& name;
  fs::path target;
  std::optional<std::uint64_t> total;
  std::optional<DownloadProgress> progress;
  std::chrono::steady_clock::time_point started;
  std::uint64_t done = 0;
  // A failed transfer leaves nothing behind: a partial file is never resumed,
  // and one cut off at the free-space limit would hold the disk full.
  std::optional<WorkingFile> work;
  // Gone before the file is.
  std::optional<TrailingMd5> md5;
  // Received bytes not yet written: one write per read from the socket
  // instead of one per 16 KiB the transport hands over.
  std::string pending;
  std::uint64_t written = 0;
  bool prepared = false;
  // Without an announced length, the most the body may take.
  std::optional<std::uint64_t> budget;
  ErrorBody error_body;

  SingleTransfer(const DownloadOptions& o, DownloadFolder& f, std::optional<std::uint64_t> size,
                 std::string& target_name)
      : options(o), folder(f), known_size(size), name(target_name) {}
  SingleTransfer(const SingleTransfer&) = delete;
  SingleTransfer& operator=(const SingleTransfer&) = delete;
  ~SingleTransfer() { md5.reset(); }

  void prepare(const http::Request& request) {
    prepared = true;
    // A malformed answer is refused before anything is made on disk.
    total = request.content_length();
    name = choose_target_name(options.file_name, &request.headers(), options.url);
    if (known_size && total && *total != *known_size) {
      throw FileChanged(fmt::format("The file's length was {} bytes, now the server announces {}", *known_size,
                                    *total));
    }
    const platform::Folder* dir = nullptr;
    try {
      dir = &folder.made();
    } catch (...) {
      fail_download(
          fmt::format("Failed to create download directory: {}", options.dest_dir.string()));
    }
    target = options.dest_dir / name;
    discard_partial_download(*dir, name);
    if (total) {
      check_room(*dir, options.dest_dir, name, *total);
    } else if (auto free = free_space(*dir)) {
      budget = *free > kFreeSpaceReserve ? *free - kFreeSpaceReserve : 0;
    }
    progress = create_download_progress(
        total, name, LogProgress::Setup{{}, {}, options.timings.report_interval});
    started = std::chrono::steady_clock::now();
    fs::path tried;
    try {
      work.emplace(*dir, name, &tried);
    } catch (...) {
      fail_download(fmt::format("Failed to create temp file: {}", tried.string()));
    }
    md5.emplace(work->fd(), work->path());
    pending.reserve(kWriteBatch);
  }

  void flush() {
    if (pending.empty()) return;
    try {
      platform::write_all(work->fd(), pending, work->path());
    } catch (...) {
      fail_download("Failed to write to temp file");
    }
    written += pending.size();
    pending.clear();
    md5->advance(written);
  }

  void chunk(std::string_view bytes) {
    if (known_size && bytes.size() > *known_size - done) {
      throw FileChanged(fmt::format("The server sent more than the file's {} bytes", *known_size));
    }
    if (total && bytes.size() > *total - done) {
      throw DownloadError(fmt::format(
          "Download of {} stopped: the server sent more than the {} bytes it announced", name, *total));
    }
    if (budget && bytes.size() > *budget - done) {
      throw DownloadError(fmt::format(
          "Download of {} stopped at {}: the server announced no size, and {} must keep {} free",
          name, format_bytes(*budget), options.dest_dir.string(), format_bytes(kFreeSpaceReserve)));
    }
    pending.append(bytes);
    if (pending.size() >= kWriteBatch) flush();
    done += bytes.size();
    progress->set_position(done);
    if (options.on_progress) options.on_progress(done, total);
  }
};

// Only a 200 carries the file: a 204 or 202 has none, and any other success
// is not the whole file this request asked for.
bool is_success(long status) {
  return status == 200;
}

// `known_size`: the size announced for the file before (see
// SingleTransfer); the target's name goes to `name` once an answer gives it.
DownloadResult download_single(const DownloadOptions& options, const http::ClientSettings& settings,
                               DownloadFolder& folder, std::optional<std::uint64_t> known_size,
                               std::string& name) {
  SingleTransfer t(options, folder, known_size, name);
  http::Request request;
  request.prepare(settings, options.url, options.authorization, {}, false);
  request.on_head = [&](http::Request& r) {
    if (is_success(r.status())) t.prepare(r);
    return true;
  };
  request.on_data = [&](std::string_view bytes) {
    if (!is_success(request.status())) return t.error_body.take(bytes);
    t.chunk(bytes);
    return true;
  };
  const int code = http::perform(request, options.timings.read_timeout);
  if (auto failure = request.failure()) std::rethrow_exception(failure);
  if (!request.head_done()) {
    try {
      throw DownloadError(request.error_text(code));
    } catch (...) {
      fail_download("Failed to start download");
    }
  }
  const long status = request.status();
  if (!is_success(status)) {
    if (status == 401 || status == 403) {
      throw DownloadError(fmt::format(
          "Download authentication failed (HTTP {}). Run `vorn auth login` to refresh "
          "credentials.",
          api::status_text(status)));
    }
    throw DownloadError(fmt::format("Download failed with HTTP {}: {}", api::status_text(status),
                                    t.error_body.shown(request.content_length())));
  }
  if (code != 0) {
    try {
      throw DownloadError(request.went_silent()
                              ? fmt::format("no data received for {} ms",
                                            options.timings.read_timeout.count())
                              : request.error_text(code));
    } catch (...) {
      fail_download("Error reading download stream");
    }
  }
  if (!t.prepared) t.prepare(request);
  // An answer that ends cleanly short of the file is no file: a close
  // without a length, or a chunked body's early last chunk.
  if (t.known_size && t.done != *t.known_size) {
    throw FileChanged(fmt::format("The server's answer ended after {} of the file's {} bytes", t.done,
                                  *t.known_size));
  }
  // The transport ends a chunked body at its last chunk whatever length the
  // answer announced beside it.
  if (t.total && t.done != *t.total) {
    try {
      throw DownloadError(fmt::format("the server's answer ended after {} of the {} bytes it announced",
                                      t.done, *t.total));
    } catch (...) {
      fail_download("Error reading download stream");
    }
  }
  t.flush();
  std::string digest;
  try {
    digest = t.md5->finish(t.done, {});
  } catch (...) {
    fail_download(fmt::format("Failed to read file for hashing: {}", t.work->path().string()));
  }
  t.md5.reset();
  try {
    t.work->close();
  } catch (...) {
    fail_download("Failed to flush temp file");
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t.started).count();
  t.progress->finish_with_message(fmt::format("Downloaded {} in {:.1f}s", t.name, secs));
  log::debug(kDownloadLog, "Download complete: {} bytes, MD5: {}", t.done, digest);
  verify_checksum(digest, options.checksum);
  try {
    t.work->publish(t.target.filename().string());
  } catch (...) {
    fail_download(
        fmt::format("Failed to rename {} to {}", t.work->path().string(), t.target.string()));
  }
  return DownloadResult{t.target, digest, t.done, t.work->published_file()};
}

}  // namespace

DownloadResult download_with_cache(const DownloadOptions& options) {
  const std::uint8_t n = options.connections == 0 ? 1 : options.connections;
  DownloadFolder folder(options.dest_dir);
  if (options.checksum) {
    std::optional<std::string> candidate;
    if (options.file_name && is_download_name(*options.file_name)) {
      candidate = options.file_name;
    } else if (auto from_url = filename_from_url(options.url); from_url && is_download_name(*from_url)) {
      candidate = from_url;
    }
    if (candidate) {
      if (auto cached = check_cache(folder, *candidate, *options.checksum)) return std::move(*cached);
    }
  }
  const http::ClientSettings settings = download_client_settings(options.timings);
  log::debug(kDownloadLog, "Starting download from {} with {} connection(s), force_parallel={}",
             options.url, n, options.force_parallel);
  if (n < 2) {
    std::string name;
    return download_single(options, settings, folder, std::nullopt, name);
  }
  DownloadOptions parallel = options;
  parallel.connections = n;
  // The plain request after ranges were declined is held to the size the
  // HEAD answer gave the file, and a change it finds starts the whole
  // download over.
  return *start_over_once([&](std::string& name) -> std::optional<DownloadResult> {
    RangedTry ranged = try_ranges(parallel, settings, folder, name);
    if (ranged.result) return ranged.result;
    log::info(kDownloadLog,
              "Server does not support range requests; falling back to single-connection download");
    return download_single(options, settings, folder, ranged.size, name);
  });
}

DownloadResult download_artifact(std::optional<std::string> file_name,
                                 std::optional<std::string> checksum, ProgressCallback on_progress,
                                 std::string url, fs::path dest_dir, std::uint8_t connections,
                                 bool force_parallel) {
  DownloadOptions options;
  options.file_name = std::move(file_name);
  options.checksum = std::move(checksum);
  options.on_progress = std::move(on_progress);
  options.url = std::move(url);
  options.dest_dir = std::move(dest_dir);
  options.connections = connections;
  options.force_parallel = force_parallel;
  return download_with_cache(options);
}

}  // namespace vorn::installer
