// Acting as another user of the machine (a test run as root): a link that
// user plants in a folder they share, and a planter who acts in it while the
// user's run is at work there.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// nobody on Debian.
inline constexpr uid_t kOtherUser = 65534;
// How vorn names that user.
inline constexpr std::string_view kOtherUserName = "nobody (uid 65534)";

// Why others may write to a folder, as vorn says it of its mode (by default
// that of a folder such as /tmp).
inline std::string mode_lets_others(mode_t mode = 01777) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode));
  return std::string("its mode ") + digits + " lets others write to it";
}

// Why others may write to an entry, as vorn says it of its group (`group` as
// vorn names it, "nogroup (gid 65534)"), which lists no other member and is
// not the user's private group; or (`others` given) of a group in which the
// account databases name others, as vorn lists them ("nobody").
inline std::string group_lets_others(mode_t mode, std::string_view group,
                                     std::string_view others = {}) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04o", static_cast<unsigned>(mode));
  return std::string("its mode ") + digits + " lets its group " + std::string(group) +
         " write to it, and " +
         (others.empty() ? std::string("the group is not your private group, so others may be in it")
                         : "the group has members other than you (" + std::string(others) + ")");
}
// The same of its access control list (`who` as vorn names them, "user
// nobody (uid 65534)").
inline std::string acl_lets_others(std::string_view who) {
  return "its access control list lets " + std::string(who) + " write to it";
}

// A folder others may change, as vorn names it in the refusal of an entry in
// it: "a folder others may write to (`F`: <why>)", or, for a folder of
// another user's, "a folder of <owner>'s (`F`)". Made from a folder alone,
// it is one anyone may write to, as /tmp.
class InFolder {
 public:
  InFolder(const std::filesystem::path& folder, std::string_view why = mode_lets_others())
      : text_("a folder others may write to (`" + folder.string() + "`: " + std::string(why) + ")") {}
  static InFolder of(std::string_view owner, const std::filesystem::path& folder) {
    InFolder named(folder);
    named.text_ = "a folder of " + std::string(owner) + "'s (`" + folder.string() + "`)";
    return named;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What vorn says of another user's entry in a folder others may change
// (`in`): their link it would follow, their folder it would enter (`step` as
// the walk says it, "failed to open folder" or "refusing to use folder";
// `use` what vorn does with such a folder, "fills" or "reads"), their file it
// would append to or start a change from.
inline std::string planted_link_text(const std::filesystem::path& link, const InFolder& in) {
  return "failed to follow link `" + link.string() + "`: it belongs to another user (" +
         std::string(kOtherUserName) + "), and in " + in.text() +
         " only the links of the user running vorn or of root are followed; remove it or "
         "choose another place";
}
inline std::string others_folder_text(std::string_view step, const std::filesystem::path& theirs,
                                      const InFolder& in, std::string_view use = "fills") {
  return std::string(step) + " `" + theirs.string() + "`: it belongs to another user (" +
         std::string(kOtherUserName) + "), and in " + in.text() + " vorn " + std::string(use) +
         " only folders of its own user or of root; remove it or choose another place";
}
inline std::string others_file_text(const std::filesystem::path& file, const InFolder& in) {
  return "failed to open file `" + file.string() + "`: it belongs to another user (" +
         std::string(kOtherUserName) + "), and in " + in.text() +
         " vorn writes only to files of its own user or of root; remove it or write to another "
         "name";
}

// A group of the machine that no account has as its first and whose list
// names nobody (staff on Debian): another user is in it by their credentials
// alone, as pam_group, newgrp, a service's supplementary groups or a
// container's added groups make them (setpriv --groups here).
inline constexpr gid_t kCredentialsGroup = 50;
// How vorn names it.
inline constexpr std::string_view kCredentialsGroupName = "staff (gid 50)";

// Lets `uid` (or with `group` the group `uid`) read and write `path` through
// an entry of its access ACL, as `setfacl -m u:<uid>:rw` (`g:<gid>:rw`)
// would (or rwx for a folder): the extended attribute written as the kernel
// keeps it, the owner's, the group's and everyone's entries taken from the
// mode, the mask letting the named entry write. False where the file system
// keeps no ACLs.
inline bool give_acl_write(const std::filesystem::path& path, uid_t uid, bool group = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const std::uint16_t named = S_ISDIR(st.st_mode) ? 07 : 06;
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {
      {0x01, static_cast<std::uint16_t>((st.st_mode >> 6) & 07), 0xffffffff},
      {static_cast<std::uint16_t>(group ? 0x04 : 0x02),
       static_cast<std::uint16_t>(group ? (st.st_mode >> 3) & 07 : named),
       group ? 0xffffffff : uid},
      {static_cast<std::uint16_t>(group ? 0x08 : 0x04),
       static_cast<std::uint16_t>(group ? named : (st.st_mode >> 3) & 07),
       group ? uid : 0xffffffff},
      {0x10, static_cast<std::uint16_t>(((st.st_mode >> 3) & 07) | named), 0xffffffff},
      {0x20, static_cast<std::uint16_t>(st.st_mode & 07), 0xffffffff},
  };
  std::string value;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::lsetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Calls `act` as the user `uid` (their own group their first, `groups`
// their others), in a child process that gives up root first: true when
// `act` did. What it needs open (a folder above which the other user has no
// way) is opened before.
inline bool act_as(uid_t uid, const std::function<bool()>& act,
                   const std::vector<gid_t>& groups = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool acted = ::setgroups(groups.size(), groups.data()) == 0 &&
                       ::setresgid(uid, uid, uid) == 0 &&
                       ::setresuid(uid, uid, uid) == 0 && act();
    ::_exit(acted ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Makes `link` (leading to `target`) as the user `uid`; the folder is opened
// before, so the other user needs no way into the folders above it. False
// when it could not be made.
inline bool plant_link_as(uid_t uid, const std::filesystem::path& target,
                          const std::filesystem::path& link) {
  const int folder = ::open(link.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool planted = act_as(uid, [&] {
    return ::symlinkat(target.c_str(), folder, link.filename().c_str()) == 0;
  });
  ::close(folder);
  return planted;
}

// Another user who watches a folder they share (inotify, `events`) and, at
// its first event, calls `act` with the folder's descriptor: a child process
// that gives up root before it acts, so that whatever it makes is that
// user's own. The constructor returns once the watch is in place.
class FirstEventActor {
 public:
  FirstEventActor(uid_t uid, const std::filesystem::path& folder, std::uint32_t events,
          std::function<bool(int folder)> act) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::umask(0);
      // Watched before root is given up: the other user need not reach the
      // folder through the test's own folders.
      const int watch = ::inotify_init1(IN_CLOEXEC);
      const bool watching = dir >= 0 && watch >= 0 &&
                            ::inotify_add_watch(watch, folder.c_str(), events) >= 0 &&
                            ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                            ::setresuid(uid, uid, uid) == 0;
      if (!watching) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      alignas(inotify_event) char buffer[4096];
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1 || ::read(watch, buffer, sizeof buffer) <= 0) ::_exit(3);
      ::_exit(act(dir) ? 0 : 1);
    }
    ::close(ready[1]);
    if (dir >= 0) ::close(dir);
    char byte = 0;
    watching_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  FirstEventActor(const FirstEventActor&) = delete;
  FirstEventActor& operator=(const FirstEventActor&) = delete;
  ~FirstEventActor() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The watch is in place.
  bool watching() const { return watching_; }
  // Waits for the planter: true when it saw its event and `act` succeeded.
  bool acted() {
    int status = 0;
    ended_ = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool watching_ = false;
  bool ended_ = false;
};

}  // namespace vorn::test
