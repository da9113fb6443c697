// The account databases as one run sees them, changed as a machine's may
// be (a test run as root): copies of /etc/passwd and /etc/group with some
// lines changed or added, bound over the system's files in a mount namespace
// of that run's own (`unshare --mount`), so that no other process of the
// machine, and no test beside it, sees them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

class AccountFiles {
 public:
  // The system's files, each line of /etc/passwd whose name is a key of
  // `accounts` replaced by its value, and `more_accounts` and `more_groups`
  // (whole lines) added at the end. The copies are kept in `folder`.
  AccountFiles(const std::filesystem::path& folder,
               const std::vector<std::pair<std::string, std::string>>& accounts,
               const std::string& more_accounts = {}, const std::string& more_groups = {})
      : passwd_(folder / "passwd"), group_(folder / "group") {
    std::filesystem::create_directories(folder);
    std::ifstream system_accounts("/etc/passwd");
    std::ofstream copy(passwd_);
    for (std::string line; std::getline(system_accounts, line);) {
      for (const auto& [name, changed] : accounts) {
        if (line.starts_with(name + ":")) line = changed;
      }
      copy << line << "\n";
    }
    copy << more_accounts;
    std::ifstream system_groups("/etc/group");
    std::ostringstream groups;
    groups << system_groups.rdbuf();
    std::ofstream(group_) << groups.str() << more_groups;
  }

  // Whether this machine lets root make a mount namespace (some containers
  // do not).
  static bool can_bind() {
    return std::system("/usr/bin/unshare --mount /bin/true >/dev/null 2>&1") == 0;
  }

  // `argv` (a program and its words) run where the copies are the account
  // databases.
  std::vector<std::string> around(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = {
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "/usr/bin/mount --bind \"$0\" /etc/passwd && /usr/bin/mount --bind \"$1\" /etc/group "
        "&& shift && exec \"$@\"",
        passwd_.string(), group_.string()};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  }

 private:
  std::filesystem::path passwd_;
  std::filesystem::path group_;
};

// nobody's account line, its primary group root's (gid 0): an account whose
// primary group is the group of the user (root) the tests run as.
inline const std::pair<std::string, std::string> kNobodyInRootsGroup = {
    "nobody", "nobody:x:65534:0:nobody:/nonexistent:/usr/sbin/nologin"};

}  // namespace vorn::test
