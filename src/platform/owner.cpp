#include "platform/owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorn::platform {

namespace {

// The most an entry of the account databases is given to be read in: a
// group's member list of some hundred thousand names.
constexpr std::size_t kAccountEntryLimit = std::size_t{16} << 20;

// Calls `read` (a reentrant read of an account database: getpwuid_r,
// getgrent_r, ...) with `buffer`, grown and read again while the entry does
// not fit, up to kAccountEntryLimit; what the read answered.
int read_with_room(std::vector<char>& buffer, const std::function<int(char*, std::size_t)>& read) {
  while (true) {
    const int err = read(buffer.data(), buffer.size());
    if (err != ERANGE || buffer.size() >= kAccountEntryLimit) return err;
    buffer.resize(buffer.size() * 4);
  }
}

// What an entry of the account databases is first read in: most fit.
constexpr std::size_t kAccountEntryStart = 16384;

std::optional<UserAccount> own_account() { return user_account(::geteuid()); }

// The walks of the account databases (setpwent, getpwent_r, endpwent and
// their group kin) share one position in each, kept by the C library for the
// whole process: one walk at a time, and every walk is here.
std::mutex& account_walk() {
  static std::mutex walking;
  return walking;
}

// Calls `take` with every entry of a database, read by `next` (getpwent_r,
// getgrent_r) between `open` and `close`, until it answers false. False
// when an entry could not be read: one larger than the limit, or a failure
// of the database.
template <typename Entry>
bool walk_database(void (*open)(), void (*close)(),
                   int (*next)(Entry*, char*, std::size_t, Entry**),
                   const std::function<bool(const Entry&)>& take) {
  const std::lock_guard lock(account_walk());
  open();
  struct Closing {
    void (*close)();
    ~Closing() { close(); }
  } closing{close};
  std::vector<char> buffer(kAccountEntryStart);
  while (true) {
    Entry entry {};
    Entry* found = nullptr;
    // Too large for the buffer: the C library reads the same entry again.
    const int err = read_with_room(
        buffer, [&](char* room, std::size_t size) { return next(&entry, room, size, &found); });
    if (err == ENOENT) return true;
    if (err != 0 || !found) return false;
    if (!take(*found)) return true;
  }
}

// Who besides `me` the account databases put in the group (other_members);
// with `first_only` the walk ends at the first one found.
OtherMembers members_besides(gid_t group, const std::optional<UserAccount>& me, bool first_only) {
  OtherMembers others;
  const auto more = [&] { return !first_only || (others.names.empty() && !others.unreadable); };
  const auto add = [&](const std::string& name) {
    if (std::find(others.names.begin(), others.names.end(), name) == others.names.end()) {
      others.names.push_back(name);
    }
  };
  const bool groups_read = walk_database<struct group>(
      ::setgrent, ::endgrent, ::getgrent_r, [&](const struct group& entry) {
        if (entry.gr_gid != group) return true;
        for (char** member = entry.gr_mem; member && *member && more(); ++member) {
          if (!me || me->name != *member) add(*member);
        }
        return more();
      });
  if (!groups_read) others.unreadable = true;
  // Whose primary group it is says more only of the user's own: any other
  // group is no private group of the user's whoever has it as theirs.
  if (!me || me->group != group || !more()) return others;
  const bool accounts_read = walk_database<struct passwd>(
      ::setpwent, ::endpwent, ::getpwent_r, [&](const struct passwd& account) {
        if (account.pw_gid == group && account.pw_uid != ::geteuid()) {
          add(account.pw_name ? account.pw_name : fmt::format("uid {}", account.pw_uid));
        }
        return more();
      });
  if (!accounts_read) others.unreadable = true;
  return others;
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
      const std::string fd_path = fmt::format("/proc/self/fd/{}", fd);
      size = ::getxattr(fd_path.c_str(), kAccessAcl, value.data(), value.size());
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

// Whether groups are the user's alone, for one question about an entry: the
// group may be asked of twice (a named entry of the ACL, the owning group's),
// the databases are walked once.
class GroupAnswers {
 public:
  bool alone(gid_t group) {
    for (const auto& [asked, answer] : known_) {
      if (asked == group) return answer;
    }
    const bool answer = group_is_users_alone(group);
    known_.emplace_back(group, answer);
    return answer;
  }

 private:
  std::vector<std::pair<gid_t, bool>> known_;
};

// The first entry of the ACL that lets someone else write, within the mask:
// a named user but the user and root, a named group not the user's alone.
// Its owning group's entry is the group's, asked apart.
const AclEntry* named_writer(const Acl& acl, GroupAnswers& groups) {
  std::uint16_t mask = kAclWrite;
  for (const auto& e : acl.entries) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  if ((mask & kAclWrite) == 0) return nullptr;
  for (const auto& e : acl.entries) {
    if ((e.perm & kAclWrite) == 0) continue;
    if (e.tag == kAclUser && e.id != ::geteuid() && e.id != 0) return &e;
    if (e.tag == kAclGroup && !groups.alone(e.id)) return &e;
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

std::optional<UserAccount> user_account(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(kAccountEntryStart);
  const int err = read_with_room(buffer, [&](char* room, std::size_t size) {
    return ::getpwuid_r(uid, &entry, room, size, &found);
  });
  if (err != 0 || !found || !found->pw_name) return std::nullopt;
  return UserAccount{found->pw_name, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

std::optional<std::string> group_name_of(gid_t group) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(kAccountEntryStart);
  const int err = read_with_room(buffer, [&](char* room, std::size_t size) {
    return ::getgrgid_r(group, &entry, room, size, &found);
  });
  if (err != 0 || !found || !found->gr_name) return std::nullopt;
  return std::string(found->gr_name);
}

std::string user_name(uid_t uid) {
  if (const auto account = user_account(uid)) return fmt::format("{} (uid {})", account->name, uid);
  return fmt::format("uid {}", uid);
}

std::string group_name(gid_t group) {
  if (const auto name = group_name_of(group)) return fmt::format("{} (gid {})", *name, group);
  return fmt::format("gid {}", group);
}

bool is_users(const struct stat& entry) { return entry.st_uid == ::geteuid(); }

bool is_users_or_roots(const struct stat& entry) { return is_users(entry) || entry.st_uid == 0; }

bool group_is_users_alone(gid_t group) {
  const auto me = own_account();
  if (!me || me->group != group || group_name_of(group) != me->name) return false;
  const OtherMembers others = members_besides(group, me, true);
  return others.names.empty() && !others.unreadable;
}

OtherMembers other_members(gid_t group) {
  const auto me = own_account();
  OtherMembers others = members_besides(group, me, false);
  others.private_by_name = me && me->group == group && group_name_of(group) == me->name;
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
    GroupAnswers groups;
    if (has_named_entries(acl)) {
      // The group bits are the mask, not the group's right: the owning
      // group's is its own entry.
      if (named_writer(acl, groups)) return OthersWrite::Acl;
      for (const auto& e : acl.entries) {
        if (e.tag == kAclGroupObj && (e.perm & kAclWrite) != 0 && !groups.alone(entry.st_gid)) {
          return OthersWrite::Group;
        }
      }
    } else if (!groups.alone(entry.st_gid)) {
      return OthersWrite::Group;
    }
  }
  if (!S_ISDIR(entry.st_mode) && entry.st_nlink > 1) return OthersWrite::Links;
  return std::nullopt;
}

std::string acl_writer(int fd, const struct stat& entry) {
  if ((entry.st_mode & S_IWGRP) == 0) return {};
  const Acl acl = access_acl(fd);
  GroupAnswers groups;
  const AclEntry* e = named_writer(acl, groups);
  if (!e) return {};
  if (e->tag == kAclUser) {
    if (const auto account = user_account(e->id)) {
      return fmt::format("user {} (uid {})", account->name, e->id);
    }
    return fmt::format("user with uid {}", e->id);
  }
  if (const auto name = group_name_of(e->id)) return fmt::format("group {} (gid {})", *name, e->id);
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
