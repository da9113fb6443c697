// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorn::test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under `parent` instead: see kShortFolderParent.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vorn-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Make everything removable again, whatever modes a test left behind.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Where a folder goes whose paths must stay short whatever the test's TMPDIR
// is (Debian's /tmp/user/1000 and deeper): a program that makes Unix sockets
// in it has 107 bytes for a socket's path.
inline const std::filesystem::path kShortFolderParent = "/tmp";

// Writes `content` to `path` (creating parent folders) with `mode`.
inline std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
  return path;
}

// A file of `size` NUL bytes that takes no room on disk, as a crash leaves
// a file behind: the size is set, nothing is written.
inline std::filesystem::path write_sparse_file(const std::filesystem::path& path,
                                               std::uintmax_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, size);
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The process's umask set to `mask` for as long as the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace vorn::test
