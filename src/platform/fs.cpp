#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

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

bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    throw fs_error(fmt::format("failed to rename {} to {}", quoted_path(from), quoted_path(to)),
                   errno);
  }
  // A file system without the flag: the callers' locks keep other runs of
  // this program away between the look and the rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw fs_error(fmt::format("failed to rename {} to {}", quoted_path(from), quoted_path(to)),
                   errno);
  }
  return true;
}

std::filesystem::path damaged_name(const std::filesystem::path& path, unsigned n) {
  return std::filesystem::path(path.native() +
                               (n < 2 ? std::string(".damaged") : fmt::format(".damaged.{}", n)));
}

std::filesystem::path move_to_damaged_name(const std::filesystem::path& path) {
  constexpr unsigned kNames = 1000;
  for (unsigned n = 1; n <= kNames; ++n) {
    if (rename_without_replacing(path, damaged_name(path, n))) return damaged_name(path, n);
  }
  throw FsError(fmt::format("{} earlier damaged copies of {} are in the way", kNames,
                            quoted_path(path)),
                std::make_error_code(std::errc::file_exists));
}

FileHandle open_regular_file(const std::filesystem::path& path) {
  // Opening a FIFO for reading would wait for a writer: open without waiting,
  // then refuse what is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), errno);
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), errno);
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
  FileHandle file = open_regular_file(path);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), errno);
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
      throw fs_error(fmt::format("failed to read from file {}", quoted_path(path)), errno);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) {
      throw too_large(path, fmt::format("the file holds more than the {} it may hold",
                                        util::format_bytes(limit)));
    }
  }
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  return read_up_to(path, UINT64_MAX);
}

std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_up_to(path, limit);
}

void create_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return;
  auto failure = [&](int err) {
    return fs_error(fmt::format("failed to create directory {}", quoted_path(path)), err);
  };
  if (::mkdir(path.c_str(), mode) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw failure(EEXIST);
  }
  auto parent = path.parent_path();
  if (err != ENOENT || parent.empty() || parent == path) throw failure(err);
  try {
    create_directories(parent, mode);
  } catch (const FsError& e) {
    // Name the directory that was asked for, with the parent's reason.
    throw FsError(fmt::format("failed to create directory {}: {}", quoted_path(path),
                              e.code().message()),
                  e.code());
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw failure(errno);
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
      throw fs_error(fmt::format("failed to write to file {}", quoted_path(path)), errno);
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
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      throw FsError(failed + ": no process reads this FIFO",
                    std::error_code(ENXIO, std::generic_category()));
    }
    throw fs_error(failed, err);
  }
  FileHandle file(fd);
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
