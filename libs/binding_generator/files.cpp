#include "binding_generator/files.hpp"

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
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

void write_generated_files(const fs::path& output_dir, const std::vector<GeneratedFile>& files) {
  platform::create_directories(output_dir, 0777);
  for (const auto& file : files) {
    const fs::path target = check_generated_path(output_dir, file.path);
    platform::create_directories(target.parent_path(), 0777);
    // Each file whole or not at all, through the one writer: a link another
    // user planted at its name is refused, a FIFO there never waited for.
    platform::write_file_atomic(target, file.contents, 0644);
  }
}

}  // namespace vorn::binding
