// A program vorn installed itself and runs (a tool in its tools folder), held
// by its descriptor from the moment it was proven that nobody but the user
// (and root) could have put it there or changed it: what runs is that
// descriptor (ProcessOptions::program_fd), never the name looked up again.
#pragma once

#include <filesystem>

#include "platform/fs.hpp"

namespace vorn::platform {

class OpenedProgram {
 public:
  // The program `relative` below the folder `root`. `root` is walked as
  // Folder::open walks a path; from there down, every folder (`root` too)
  // must be one others may not change (platform::others_may_change: the
  // user's or root's, and no one else may write to it), no name on the way a
  // link, and the program a file others may not write to
  // (platform::others_may_write), whatever the kernel would let run. A
  // refusal names the program, what was found and the fix, as "refusing to
  // run `p`: the folder `f` belongs to another user (nobody (uid 65534)),
  // who may have put anything in it; remove it and run the command again"
  // (Refusal, EACCES). Other failures throw FsError ("failed to open folder
  // `f`: …", "failed to open file `p`: …").
  static OpenedProgram open(const std::filesystem::path& root,
                            const std::filesystem::path& relative);

  OpenedProgram(OpenedProgram&&) noexcept = default;
  OpenedProgram& operator=(OpenedProgram&&) noexcept = default;

  // An O_PATH descriptor of the program, closed on exec.
  int fd() const { return file_.get(); }
  // As messages name it.
  const std::filesystem::path& path() const { return path_; }

 private:
  OpenedProgram(FileHandle file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  FileHandle file_;
  std::filesystem::path path_;
};

}  // namespace vorn::platform
