#include "platform/owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorn::platform {

namespace {

// The user's account: its name and primary group; nullopt when the password
// database has none.
struct Account {
  std::string name;
  gid_t group = 0;
};

std::optional<Account> own_account() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name) {
    return std::nullopt;
  }
  return Account{found->pw_name, found->pw_gid};
}

// The group's name and member list; nullopt when the group database has no
// such group or cannot be read whole.
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::optional<GroupEntry> group_entry(gid_t group) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->gr_name) {
    return std::nullopt;
  }
  GroupEntry read{found->gr_name, {}};
  for (char** member = found->gr_mem; member && *member; ++member) read.members.emplace_back(*member);
  return read;
}

// The access ACL as the kernel gives it (posix_acl_xattr.h): a version, then
// entries of a tag, permissions and an id, all little-endian.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};

std::uint32_t little_endian(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// What the access ACL of the entry open as `fd` says: nothing read (no ACL,
// or a file system without them), its entries, or a failure (`readable`
// false).
struct Acl {
  bool readable = true;
  std::vector<AclEntry> entries;
};

Acl access_acl(int fd) {
  std::vector<unsigned char> value(256);
  ssize_t size = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size = ::fgetxattr(fd, kAccessAcl, value.data(), value.size());
    if (size < 0 && errno == EBADF) {
      // A descriptor opened with O_PATH reads no attribute itself; its link
      // under /proc leads to the entry it holds, whatever its name now.
      const std::string held = fmt::format("/proc/self/fd/{}", fd);
      size = ::getxattr(held.c_str(), kAccessAcl, value.data(), value.size());
    }
    if (size >= 0 || errno != ERANGE) break;
    value.resize(value.size() * 16);
  }
  if (size < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return {};
    return {false, {}};
  }
  const auto bytes = static_cast<std::size_t>(size);
  if (bytes < 4 || (bytes - 4) % 8 != 0 || little_endian(value.data(), 4) != kAclVersion) {
    return {false, {}};
  }
  Acl acl;
  for (std::size_t at = 4; at < bytes; at += 8) {
    acl.entries.push_back({static_cast<std::uint16_t>(little_endian(&value[at], 2)),
                           static_cast<std::uint16_t>(little_endian(&value[at + 2], 2)),
                           little_endian(&value[at + 4], 4)});
  }
  return acl;
}

// The first entry of the ACL that lets someone else write, within the mask:
// a named user but the user and root, a named group not the user's alone.
// Its owning group's entry is the group's, asked apart.
const AclEntry* named_writer(const Acl& acl) {
  std::uint16_t mask = kAclWrite;
  for (const auto& e : acl.entries) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  if ((mask & kAclWrite) == 0) return nullptr;
  for (const auto& e : acl.entries) {
    if ((e.perm & kAclWrite) == 0) continue;
    if (e.tag == kAclUser && e.id != ::geteuid() && e.id != 0) return &e;
    if (e.tag == kAclGroup && !group_is_users_alone(e.id)) return &e;
  }
  return nullptr;
}

bool has_named_entries(const Acl& acl) {
  for (const auto& e : acl.entries) {
    if (e.tag == kAclUser || e.tag == kAclGroup) return true;
  }
  return false;
}

}  // namespace

bool is_users(const struct stat& entry) { return entry.st_uid == ::geteuid(); }

bool is_users_or_roots(const struct stat& entry) { return is_users(entry) || entry.st_uid == 0; }

bool group_is_users_alone(gid_t group) {
  const auto me = own_account();
  if (!me || me->group != group) return false;
  const auto entry = group_entry(group);
  if (!entry || entry->name != me->name) return false;
  for (const auto& member : entry->members) {
    if (member != me->name) return false;
  }
  return true;
}

std::vector<std::string> other_listed_members(gid_t group) {
  const auto entry = group_entry(group);
  if (!entry) return {};
  const auto me = own_account();
  std::vector<std::string> others;
  for (const auto& member : entry->members) {
    if (!me || member != me->name) others.push_back(member);
  }
  return others;
}

std::optional<OthersWrite> others_may_write(int fd, const struct stat& entry) {
  if (!is_users_or_roots(entry)) return OthersWrite::Owner;
  if ((entry.st_mode & S_IWOTH) != 0) return OthersWrite::Mode;
  // With no group write in the mode, no entry of an ACL may write either:
  // the group bits are its mask then.
  if ((entry.st_mode & S_IWGRP) != 0) {
    const Acl acl = access_acl(fd);
    if (!acl.readable) return OthersWrite::Acl;
    if (has_named_entries(acl)) {
      // The group bits are the mask, not the group's right: the owning
      // group's is its own entry.
      if (named_writer(acl)) return OthersWrite::Acl;
      for (const auto& e : acl.entries) {
        if (e.tag == kAclGroupObj && (e.perm & kAclWrite) != 0 &&
            !group_is_users_alone(entry.st_gid)) {
          return OthersWrite::Group;
        }
      }
    } else if (!group_is_users_alone(entry.st_gid)) {
      return OthersWrite::Group;
    }
  }
  if (!S_ISDIR(entry.st_mode) && entry.st_nlink > 1) return OthersWrite::Links;
  return std::nullopt;
}

std::string acl_writer(int fd, const struct stat& entry) {
  if ((entry.st_mode & S_IWGRP) == 0) return {};
  const Acl acl = access_acl(fd);
  const AclEntry* e = named_writer(acl);
  if (!e) return {};
  if (e->tag == kAclUser) {
    struct passwd account {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(e->id, &account, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_name) {
      return fmt::format("user {} (uid {})", found->pw_name, e->id);
    }
    return fmt::format("user with uid {}", e->id);
  }
  struct group group {};
  struct group* found = nullptr;
  char buffer[16384];
  if (::getgrgid_r(e->id, &group, buffer, sizeof buffer, &found) == 0 && found && found->gr_name) {
    return fmt::format("group {} (gid {})", found->gr_name, e->id);
  }
  return fmt::format("group with gid {}", e->id);
}

bool others_may_change(int fd, const struct stat& folder) {
  return others_may_write(fd, folder).has_value();
}

bool planted_in(int fd, const struct stat& folder, const struct stat& entry) {
  return !is_users_or_roots(entry) && others_may_change(fd, folder);
}

bool appending_reaches_others(int fd, const struct stat& folder, const struct stat& file) {
  return (S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) && planted_in(fd, folder, file);
}

bool others_may_replace(int fd, const struct stat& folder, const struct stat& entry) {
  if (!others_may_change(fd, folder)) return false;
  return !((folder.st_mode & S_ISVTX) != 0 && is_users_or_roots(folder) && is_users_or_roots(entry));
}

bool is_users_private_folder(const struct stat& folder) {
  return S_ISDIR(folder.st_mode) && is_users(folder) && (folder.st_mode & 077) == 0;
}

}  // namespace vorn::platform
