#include "platform/owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vorn::platform {

namespace {

constexpr mode_t kSharedSticky = S_ISVTX | S_IWOTH;

// The user's name, from the password database; empty when it has none.
std::string own_name() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name) {
    return {};
  }
  return found->pw_name;
}

}  // namespace

bool root_is_user() { return ::geteuid() == 0; }

bool is_users(const struct stat& entry) { return entry.st_uid == ::geteuid(); }

bool is_users_or_roots(const struct stat& entry) { return is_users(entry) || entry.st_uid == 0; }

bool shared_sticky(const struct stat& folder) {
  return (folder.st_mode & kSharedSticky) == kSharedSticky;
}

bool planted_in(const struct stat& folder, const struct stat& entry) {
  return shared_sticky(folder) && !is_users(entry) && entry.st_uid != folder.st_uid;
}

bool others_may_change(const struct stat& folder) {
  return !is_users_or_roots(folder) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool others_may_enter(const struct stat& folder) {
  return !is_users_or_roots(folder) || (folder.st_mode & (S_IXGRP | S_IXOTH)) != 0;
}

bool others_may_replace(const struct stat& folder, const struct stat& entry) {
  if (!others_may_change(folder)) return false;
  return !((folder.st_mode & S_ISVTX) != 0 && is_users_or_roots(folder) && is_users_or_roots(entry));
}

bool group_is_users_alone(gid_t group) {
  const std::string me = own_name();
  if (me.empty()) return false;
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (me != *member) return false;
  }
  // Accounts of other sources (a directory service) are not listed here;
  // they rarely share a user's private group.
  FILE* accounts = ::fopen("/etc/passwd", "re");
  if (!accounts) return false;
  bool alone = true;
  struct passwd account {};
  struct passwd* read = nullptr;
  char line[4096];
  while (alone) {
    const int err = ::fgetpwent_r(accounts, &account, line, sizeof line, &read);
    if (err == ENOENT) break;
    // An entry that cannot be read may be one that has the group.
    alone = err == 0 && read && (read->pw_gid != group || read->pw_uid == ::geteuid());
  }
  ::fclose(accounts);
  return alone;
}

std::optional<OthersWrite> others_may_write(const struct stat& file) {
  if (!is_users_or_roots(file)) return OthersWrite::Owner;
  if ((file.st_mode & S_IWOTH) != 0) return OthersWrite::Mode;
  if ((file.st_mode & S_IWGRP) != 0 && !group_is_users_alone(file.st_gid)) return OthersWrite::Group;
  if (!S_ISDIR(file.st_mode) && file.st_nlink > 1) return OthersWrite::Links;
  return std::nullopt;
}

}  // namespace vorn::platform
