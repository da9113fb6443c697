#include "binding_generator/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorn::binding {

namespace fs = std::filesystem;

fs::path check_generated_path(const fs::path& output_dir, const std::string& relative) {
  if (relative.empty()) throw Error("generated file path cannot be empty");
  const fs::path rel(relative);
  auto refuse = [&] {
    throw Error(fmt::format(
        "generated file path `{}` must be relative and stay inside the output directory",
        rel.string()));
  };
  if (rel.has_root_name() || rel.has_root_directory() || relative.front() == '\\') refuse();
  for (const auto& part : rel) {
    if (part == "..") refuse();
  }
  return output_dir / rel;
}

namespace {

[[noreturn]] void throw_os_error(int err, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

void write_whole(const fs::path& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, path);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    if (n == 0) {
      ::close(fd);
      throw Error("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw_os_error(errno, path);
}

}  // namespace

void write_generated_files(const fs::path& output_dir, const std::vector<GeneratedFile>& files) {
  fs::create_directories(output_dir);
  for (const auto& file : files) {
    const fs::path target = check_generated_path(output_dir, file.path);
    fs::create_directories(target.parent_path());
    write_whole(target, file.contents);
  }
}

}  // namespace vorn::binding
