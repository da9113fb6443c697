#include "binding_generator/files.hpp"

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {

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
  // Held from its making: every file goes into the folder made or found
  // here, never one put at its name since. Where another user removed it
  // while it was still empty, the write says so.
  const platform::Folder out = platform::Folder::open_or_make(output_dir, 0777);
  for (const auto& file : files) {
    (void)check_generated_path(output_dir, file.path);
    const fs::path relative(file.path);
    platform::Folder in = out.duplicate();
    for (const auto& part : relative.parent_path()) {
      if (!part.empty() && part != ".") in = in.make_sub(part.string(), 0777);
    }
    // Each file whole or not at all, through the one writer: a link another
    // user planted at its name is refused, a FIFO there never waited for.
    platform::AtomicFile writer(
        platform::replaceable_file(in, relative.filename().string(), platform::AtLink::WriteThrough,
                                   "failed to replace file", "failed to create file"),
        0644, platform::Flush::Synced);
    writer.write(file.contents);
    writer.commit();
  }
}

}  // namespace vorn::binding_generator
