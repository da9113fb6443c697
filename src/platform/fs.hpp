// File-system calls whose failures name the operation and the path, then ": "
// and the system's text (for instance "failed to open file `/x/config.json`:
// Permission denied"). The system's error code is kept with the message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace vorn::platform {

class FsError : public Error {
 public:
  FsError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

// vorn will not use an entry because someone other than the user may have
// put it there or may change it: a file it would obey, a folder on the way,
// a link, another user's file at a name it writes. Not a failure of the
// system: callers that go on without such an entry (the settings, the hub's
// file) recognise it by its type, whatever code it carries.
class Refusal : public FsError {
 public:
  using FsError::FsError;
};

// An open descriptor (or -1), closed when the object goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }
  int get() const { return fd_; }
  void close();
  int release();

 private:
  int fd_ = -1;
};

// `what` is the failed operation with its path, such as "failed to open file `x`".
FsError fs_error(std::string_view what, int errno_value);

// The path in backticks, as the failure texts show it.
std::string quoted_path(const std::filesystem::path& path);

// Opens a regular file for reading. Anything else is refused without waiting
// for a writer: a folder as "failed to read from file `x`: Is a directory", a
// FIFO or a device as "failed to open file `x`: not a regular file".
FileHandle open_regular_file(const std::filesystem::path& path);

// Reads the whole file. Anything but a regular file is refused without
// waiting for a writer: a folder as "failed to read from file `x`: Is a
// directory", a FIFO or a device as "failed to open file `x`: not a regular
// file".
std::string read_file(const std::filesystem::path& path);

// What a file that holds a few settings or records may hold: the program's
// own files (settings, accounts, pins, records of installs and choices, keys)
// and the desktop hub's settings are a few hundred bytes, so a larger one is
// a remnant (a crash leaves files of NUL bytes behind) that would only cost
// time and memory on every run.
inline constexpr std::uint64_t kSmallFileLimit = std::uint64_t{1} << 20;
// Other programs' files that vorn reads whole to change or look into (an
// assistant's or editor's configuration, a project's .gitignore, a Unity
// manifest): far above any real one.
inline constexpr std::uint64_t kOtherProgramFileLimit = std::uint64_t{16} << 20;

// Reads the whole file, as `read_file` does, when it holds at most `limit`
// bytes. A larger one is refused by its size before anything is read, as
// "failed to read from file `x`: the file is 500.00 MiB (524288000 bytes),
// more than the 1.00 MiB it may hold", and no more than `limit` + 1 bytes
// are ever read, in case the size lies (a file still growing, one of /proc):
// "failed to read from file `x`: the file holds more than the 1.00 MiB it may
// hold". The refusal's code is EFBIG.
std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit);

// Reads the whole of a file already open (for reading, without waiting for a
// writer), as read_small_file reads one by name; `path` names it in messages.
std::string read_open_file(FileHandle file, const std::filesystem::path& path,
                           std::uint64_t limit);

// Creates the directory and every missing parent, each with `mode` (less the
// umask). An existing directory is not an error.
void create_directories(const std::filesystem::path& path, mode_t mode);

// Opens a file for appending, creating it with `mode` when missing; an
// existing file is never truncated. Its path is walked under the link rule of
// folder.hpp, and a file or FIFO of another user's at the name, in a folder
// others may change, is refused (platform::appending_reaches_others; a
// Refusal: "failed to open file `x`: it belongs to another user (…), and in
// a folder others may write to (`d`: <why>) vorn writes only to files of its own
// user or of root; remove it or write to another name"). The open never
// waits: a FIFO that no process reads is refused at once, as "failed to open
// file `x`: no process reads this FIFO" (code ENXIO); one with a reader is
// written as a file is.
FileHandle open_for_appending(const std::filesystem::path& path, mode_t mode);

// Appends the bytes to the file, opened as `open_for_appending` does.
void append_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Where a file that exists but does not load is kept for the user to look at
// (or repair): "<path>.damaged" for n = 1, "<path>.damaged.<n>" from 2 on.
std::filesystem::path damaged_name(const std::filesystem::path& path, unsigned n);

// Moves the file the links of `path` end at (each under the link rule of
// folder.hpp) to the first damaged name that nothing holds, so that a later
// damaged file never replaces an earlier one; the name it took. Throws
// FsError when the rename fails (also when `path` is gone) or the first
// thousand names are all taken.
std::filesystem::path move_to_damaged_name(const std::filesystem::path& path);

// Points the descriptor `fd` at /dev/null for writing, so that nothing opened
// later takes its number; false when /dev/null could not be opened.
bool point_at_null(int fd);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, before anything else is opened: otherwise the first folder or file
// vorn opens takes the number, and a prompt reads its answer from a lock file
// or a message lands in a file being written. A closed standard input then
// reads as the end of input. False when /dev/null could not be opened.
bool reserve_standard_descriptors();

// Writes all bytes to an open descriptor, repeating partial and interrupted
// writes. Failures name the operation as "failed to write to file `path`".
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// The same at a position of the file, leaving the descriptor's own offset
// alone, so that several writers can fill one file at their own places.
void write_all_at(int fd, std::string_view bytes, std::uint64_t offset,
                  const std::filesystem::path& path);

}  // namespace vorn::platform
