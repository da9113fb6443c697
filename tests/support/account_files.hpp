// The account databases as one run sees them, changed as a machine's may
// be (a test run as root): a private copy of /etc whose passwd and group
// have some lines changed or added, bound over /etc in a mount namespace of
// that run's own (`unshare --mount`), so that no other process of the
// machine, and no test beside it, sees them. The whole folder is bound, not
// the two files: a program that replaces /etc/passwd by a rename (`useradd`,
// `userdel`, `usermod`, anywhere on the machine) takes the file a bind of it
// stands on away, and the kernel drops such a bind in every namespace, where
// the copy of the folder stays whatever is renamed in the machine's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/shell_quote.hpp"

namespace vorn::test {

class AccountFiles {
 public:
  // The system's /etc, each line of its passwd whose name is a key of
  // `accounts` replaced by its value, and `more_accounts` and `more_groups`
  // (whole lines) added at the end of passwd and group. The copy is kept in
  // `folder`.
  AccountFiles(const std::filesystem::path& folder,
               const std::vector<std::pair<std::string, std::string>>& accounts,
               const std::string& more_accounts = {}, const std::string& more_groups = {})
      : etc_(folder / "etc") {
    std::filesystem::create_directories(folder);
    std::filesystem::remove_all(etc_);
    // A file that goes while it is copied (the lock file of a `useradd`
    // beside the test) is one no run needs: the copy goes on without it.
    (void)std::system(
        ("/bin/cp -a /etc " + util::shell_quote(etc_.string()) + " 2>/dev/null").c_str());
    if (!std::filesystem::is_regular_file(etc_ / "nsswitch.conf")) {
      throw std::runtime_error("could not copy /etc to " + etc_.string());
    }
    std::ifstream system_accounts("/etc/passwd");
    std::ostringstream changed;
    for (std::string line; std::getline(system_accounts, line);) {
      for (const auto& [name, account] : accounts) {
        if (line.starts_with(name + ":")) line = account;
      }
      changed << line << "\n";
    }
    changed << more_accounts;
    std::ifstream system_groups("/etc/group");
    std::ostringstream groups;
    groups << system_groups.rdbuf() << more_groups;
    // Written anew rather than through: the copy's files may be links.
    for (const auto& [name, text] : {std::pair{"passwd", changed.str()}, {"group", groups.str()}}) {
      std::filesystem::remove(etc_ / name);
      std::ofstream(etc_ / name) << text;
    }
  }

  // Whether this machine lets root make a mount namespace (some containers
  // do not).
  static bool can_bind() {
    return std::system("/usr/bin/unshare --mount /bin/true >/dev/null 2>&1") == 0;
  }

  // `argv` (a program and its words) run where the copy is /etc.
  std::vector<std::string> around(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                      "/usr/bin/mount --bind \"$0\" /etc && exec \"$@\"",
                                      etc_.string()};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  }

 private:
  std::filesystem::path etc_;
};

// nobody's account line, its primary group root's (gid 0): an account whose
// primary group is the group of the user (root) the tests run as.
inline const std::pair<std::string, std::string> kNobodyInRootsGroup = {
    "nobody", "nobody:x:65534:0:nobody:/nonexistent:/usr/sbin/nologin"};

}  // namespace vorn::test
