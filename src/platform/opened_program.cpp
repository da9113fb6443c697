#include "platform/opened_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/folder.hpp"
#include "platform/owner.hpp"

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {

// Why others may have written the program, as the refusal says it.
std::string program_written_by_others(int fd, const struct stat& st, OthersWrite why) {
  if (why == OthersWrite::Owner) {
    return fmt::format("{}, who may have written it", others_write_reason(fd, st, why));
  }
  return others_write_reason(fd, st, why);
}

}  // namespace

OpenedProgram OpenedProgram::open(const fs::path& root, const fs::path& relative) {
  const fs::path program = root / relative;
  // Whatever was found, the program itself may be someone else's work: it is
  // removed, and installed again by the command that needs it.
  auto refused = [&](const std::string& why) {
    return Refusal(fmt::format("refusing to run {}: {}; remove it and run the command again",
                               quoted_path(program), why),
                   std::make_error_code(std::errc::permission_denied));
  };
  // Someone who may change a folder may have swapped anything in it, however
  // it looks now.
  auto check_folder = [&](const Folder& folder) {
    const struct stat& st = folder.status();
    const auto why = others_may_write(folder.fd(), st);
    if (!why) return;
    if (*why == OthersWrite::Owner) {
      throw refused(
          fmt::format("the folder {} belongs to another user ({}), who may have put anything in it",
                      quoted_path(folder.path()), user_name(st.st_uid)));
    }
    throw refused(
        fmt::format("other users may change the folder {} ({}), and may have put anything in it",
                    quoted_path(folder.path()), others_write_reason(folder.fd(), st, *why)));
  };
  // A link leads out of the folders checked, to wherever its maker chose.
  auto link_refused = [&](const Folder& folder, const std::string& name) {
    return refused(fmt::format("{} is a link, which vorn does not follow below {}",
                               quoted_path(folder.shown(name)), quoted_path(root)));
  };

  std::vector<std::string> names;
  for (const auto& part : relative) names.push_back(part.string());
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name == "/") {
      throw fs_error(fmt::format("failed to open file {}", quoted_path(program)), EINVAL);
    }
  }
  if (names.empty())
    throw fs_error(fmt::format("failed to open file {}", quoted_path(program)), EISDIR);

  Folder at = Folder::open(root);
  check_folder(at);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    const auto st = at.entry(name);
    if (!st)
      throw fs_error(fmt::format("failed to open folder {}", quoted_path(at.shown(name))), ENOENT);
    if (S_ISLNK(st->st_mode)) throw link_refused(at, name);
    // Not a link, in a folder that nobody but the user changes: what is
    // opened is what was looked at.
    Folder next = at.sub(name);
    at = std::move(next);
    check_folder(at);
  }
  const std::string& name = names.back();
  // O_NOFOLLOW is added: a link there is opened as itself.
  auto file = at.open_at(name, O_PATH);
  if (!file) throw fs_error(fmt::format("failed to open file {}", quoted_path(program)), ENOENT);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to open file {}", quoted_path(program)), err);
  }
  if (S_ISLNK(st.st_mode)) throw link_refused(at, name);
  if (const auto why = others_may_write(file->get(), st)) {
    throw refused(program_written_by_others(file->get(), st, *why));
  }
  return OpenedProgram(std::move(*file), program);
}

}  // namespace vorn::platform
