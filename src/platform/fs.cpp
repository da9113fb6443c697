#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/folder.hpp"
#include "platform/owner.hpp"
#include "util/byte_size.hpp"

namespace vorn::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

FsError fs_error(std::string_view what, int errno_value) {
  return FsError(fmt::format("{}: {}", what, std::strerror(errno_value)),
                 std::error_code(errno_value, std::generic_category()));
}

std::string quoted_path(const std::filesystem::path& path) {
  return fmt::format("`{}`", path.string());
}

namespace {

std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view reason,
                                 unsigned n) {
  return std::filesystem::path(path.native() + (n < 2 ? fmt::format(".{}", reason)
                                                      : fmt::format(".{}.{}", reason, n)));
}

}  // namespace

std::filesystem::path damaged_name(const std::filesystem::path& path, unsigned n) {
  return aside_name(path, "damaged", n);
}

std::filesystem::path move_to_damaged_name(const std::filesystem::path& path) {
  return move_to_damaged_name(locate(path, FinalLink::Follow, "failed to open file"));
}

std::filesystem::path move_to_damaged_name(const Place& place) {
  return move_aside(place, "damaged");
}

std::filesystem::path move_aside(const Place& place, std::string_view reason) {
  const std::filesystem::path file = place.shown();
  constexpr unsigned kNames = 1000;
  for (unsigned n = 1; n <= kNames; ++n) {
    const std::string name = aside_name(place.name, reason, n).string();
    // Throws, naming both, when the rename fails for another reason.
    if (place.folder.rename_without_replacing(place.name, place.folder, name)) {
      return place.folder.shown(name);
    }
  }
  throw FsError(fmt::format("{} earlier {} copies of {} are in the way", kNames, reason,
                            quoted_path(file)),
                std::make_error_code(std::errc::file_exists));
}

FileHandle open_regular_file(const std::filesystem::path& path) {
  // Opening a FIFO for reading would wait for a writer: open without waiting,
  // then refuse what is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // What opening a socket answers ("No such device or address") names
      // nothing the user can find.
      throw FsError(fmt::format("failed to open file {}: it is {}, not a regular file",
                                quoted_path(path), entry_kind_text(st)),
                    std::error_code(err, std::generic_category()));
    }
    throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), err);
  }
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), err);
  }
  if (S_ISDIR(st.st_mode)) {
    throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FsError(fmt::format("failed to open file {}: not a regular file", quoted_path(path)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  return file;
}

namespace {

FsError too_large(const std::filesystem::path& path, std::string_view how) {
  return FsError(fmt::format("failed to read from file {}: {}", quoted_path(path), how),
                 std::make_error_code(std::errc::file_too_large));
}

std::string read_up_to(const std::filesystem::path& path, std::uint64_t limit) {
  return read_open_file(open_regular_file(path), path, limit);
}

}  // namespace

std::string read_open_file(FileHandle file, const std::filesystem::path& path,
                           std::uint64_t limit) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), err);
  }
  if (S_ISDIR(st.st_mode)) {
    throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FsError(fmt::format("failed to open file {}: not a regular file", quoted_path(path)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) {
    throw too_large(path, fmt::format("the file is {} ({} bytes), more than the {} it may hold",
                                      util::format_bytes(size), size, util::format_bytes(limit)));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buffer[16384];
  while (true) {
    // One byte past the limit tells a file that holds more from one that
    // holds exactly the limit.
    const std::uint64_t left = limit - data.size();
    const std::size_t want =
        left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
    ssize_t n = ::read(file.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), err);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      throw too_large(path, fmt::format("the file holds more than the {} it may hold",
                                        util::format_bytes(limit)));
    }
  }
}

std::string read_file(const std::filesystem::path& path) {
  return read_up_to(path, UINT64_MAX);
}

std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_up_to(path, limit);
}

void create_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return;
  (void)Folder::open_or_make(path, mode);
}

namespace {

// Repeats partial and interrupted writes of `write_some` until all bytes are out.
template <typename WriteSome>
void write_whole(std::string_view bytes, const std::filesystem::path& path, WriteSome write_some) {
  std::uint64_t done = 0;
  while (!bytes.empty()) {
    ssize_t n = write_some(bytes, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw fs_error(fmt::format("failed to write to file {}", quoted_path(path)), err);
    }
    if (n == 0) {
      throw FsError(fmt::format("failed to write to file {}: failed to write whole buffer",
                                quoted_path(path)),
                    std::make_error_code(std::errc::io_error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

bool point_at_null(int fd) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return false;
  ::dup2(null_fd, fd);
  ::close(null_fd);
  return true;
}

bool reserve_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below are open. Not
    // closed on exec, as a standard descriptor is not.
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return true;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  write_whole(bytes, path,
              [fd](std::string_view rest, std::uint64_t) { return ::write(fd, rest.data(), rest.size()); });
}

void write_all_at(int fd, std::string_view bytes, std::uint64_t offset,
                  const std::filesystem::path& path) {
  write_whole(bytes, path, [fd, offset](std::string_view rest, std::uint64_t done) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
  });
}

FileHandle open_for_appending(const std::filesystem::path& path, mode_t mode) {
  const std::string failed = fmt::format("failed to open file {}", quoted_path(path));
  // Opening a FIFO for writing waits until some process opens it for
  // reading, which may be never: open without waiting, then write as to any
  // file once it is open.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK;
  FileHandle file;
  Place place;
  for (int attempt = 0;; ++attempt) {
    place = locate(path, FinalLink::Follow, "failed to open file");
    try {
      // With O_CREAT an open answers a file or throws.
      file = std::move(*place.open(kFlags, mode));
      break;
    } catch (const FsError& e) {
      const int err = e.code().value();
      // A link put at the name after it was looked at fails the open and is
      // looked at again, under the rule.
      if (err == ELOOP && attempt < 2) continue;
      const auto st = place.folder.entry(place.name);
      if (err == ENXIO && st && S_ISFIFO(st->st_mode)) {
        throw FsError(failed + ": no process reads this FIFO",
                      std::error_code(ENXIO, std::generic_category()));
      }
      throw_open_failure(place, path, err);
    }
  }
  // What another user made at the name in a folder others may change (a
  // file, a FIFO) would take the lines to them.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw fs_error(failed, errno);
  if (appending_reaches_others(place.folder.fd(), place.folder.status(), st)) {
    throw others_file_refusal(failed, st.st_uid, place.folder);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw fs_error(failed, errno);
  }
  return file;
}

void append_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  FileHandle file = open_for_appending(path, mode);
  write_all(file.get(), bytes, path);
}

}  // namespace vorn::platform
