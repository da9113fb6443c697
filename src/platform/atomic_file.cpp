#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 100;

std::uint64_t random_number() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // Without the kernel's randomness the name only needs to differ from the
  // last try: O_EXCL keeps it safe either way.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++;
}

// "<name>.vorn_tmp.<8 hex digits>" beside the target, the name shortened when
// the whole would be longer than a file name may be.
fs::path temporary_name(const fs::path& target) {
  std::string suffix = fmt::format(".vorn_tmp.{:08x}", random_number() & 0xffffffffu);
  std::string name = target.filename().string();
  if (name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - suffix.size());
  return target.parent_path() / (name + suffix);
}

}  // namespace

AtomicFile::AtomicFile(fs::path target, mode_t mode) : target_(std::move(target)) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    temp_ = temporary_name(target_);
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_ = FileHandle(fd);
      live_ = LiveTemporary(temp_);
      return;
    }
    err = errno;
  }
  throw fs_error(fmt::format("failed to create file {}", quoted_path(target_)), err);
}

AtomicFile::~AtomicFile() {
  file_.close();
  if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  write_all(file_.get(), bytes, target_);
}

void AtomicFile::finish_writing() {
  if (::fsync(file_.get()) != 0) {
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(target_)), errno);
  }
  if (::close(file_.release()) != 0) {
    throw fs_error(fmt::format("failed to write to file {}", quoted_path(target_)), errno);
  }
}

void AtomicFile::commit() {
  finish_writing();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw fs_error(fmt::format("failed to replace file {}", quoted_path(target_)), errno);
  }
  committed_ = true;
  live_.release();
  sync_folder();
}

bool AtomicFile::commit_if_absent() {
  finish_writing();
  // link() refuses to replace what is there; the temporary name then goes.
  if (::link(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) return false;
    throw fs_error(fmt::format("failed to create file {}", quoted_path(target_)), err);
  }
  ::unlink(temp_.c_str());
  committed_ = true;
  live_.release();
  sync_folder();
  return true;
}

void AtomicFile::sync_folder() const {
  // Makes the new name last through a power cut. The file is already in
  // place, so a folder that cannot be synced (some file systems refuse) is no
  // reason to report the write as failed.
  fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  AtomicFile file(target, mode);
  file.write(bytes);
  file.commit();
}

namespace {

// The file a chain of links ends at (the path itself when it is no link).
// A dangling link gives the missing file it names, so writing creates that.
fs::path follow_links(fs::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) throw fs_error(fmt::format("failed to read link {}", quoted_path(path)), ec.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), ELOOP);
}

}  // namespace

void replace_file_keeping_mode(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  fs::path target = follow_links(path);
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  AtomicFile file(target, existed ? 0600 : new_mode);
  if (existed && ::fchmod(file.fd(), st.st_mode & 07777) != 0) {
    throw fs_error(fmt::format("failed to set permissions of file {}", quoted_path(target)),
                   errno);
  }
  file.write(bytes);
  file.commit();
}

void replace_shared_file(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  replace_file_keeping_mode(path, bytes, new_mode);
}

}  // namespace vorn::platform
