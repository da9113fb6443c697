// What stands at the name of a file vorn reads or changes and is no file.
// A file vorn changes that is a link to /dev/null: the end of the links is
// looked at before the change lock is made beside it, so a run as a user
// names the user's own file instead of blaming a lock file in /dev. A run as
// root makes no file there either: it enters no folder of that user's in a
// folder the user may change, and says so. A socket at the settings' name is
// said to be one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/socket_file.hpp"
#include "support/temp_dir.hpp"
#include "support/vorn_runner.hpp"

namespace not_a_file {

namespace fs = std::filesystem;
using vorn::test::VornRunner;

class NotAFileAsRoot : public vorn::test::AsRoot<> {};

TEST_F(NotAFileAsRoot, NothingIsMadeBesideADeviceNode) {
  struct Case {
    const char* title;
    fs::path file;  // below the home folder
    std::vector<std::string> args;
    std::string context;  // the command's own words before the cause
    std::string root_context;  // the same for root's refusal of the folder
    const char* step;          // the refusal's
    const char* use;
  };
  const Case cases[] = {
      {"an assistant's file", ".cursor/mcp.json",
       {"mcp", "install", "cursor", "--executable", "/bin/sh", "-y"},
       "Error: Failed to lock configuration file\n\nCaused by:\n    ",
       "Error: Failed to create configuration directory\n\nCaused by:\n    ",
       "refusing to use folder", "fills"},
      {"the settings", "vorn-config/config.json", {"config", "set", "color", "false"},
       "Error: Failed to read config file <file>: ", "Error: Failed to read config file <file>: ",
       "failed to open folder", "reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner vorn;
    const fs::path file = vorn.home() / c.file;
    fs::create_directories(file.parent_path());
    fs::create_symlink("/dev/null", file);
    for (const auto& entry : fs::recursive_directory_iterator(vorn.home())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    }
    ASSERT_EQ(::chown(vorn.home().c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    const auto dev = vorn::test::file_tree("/dev");
    for (bool as_root : {false, true}) {
      SCOPED_TRACE(as_root ? "as root" : "as a user");
      vorn.set_prefix(as_root ? std::vector<std::string>{VORN_BINARY}
                              : std::vector<std::string>{"setpriv", "--reuid=nobody",
                                                         "--regid=nogroup", "--clear-groups",
                                                         VORN_BINARY});
      const auto r = vorn.run(c.args);
      std::string context = as_root ? c.root_context : c.context;
      if (auto at = context.find("<file>"); at != std::string::npos) {
        context.replace(at, 6, file.string());
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, context +
                           (as_root ? vorn::test::others_folder_text(
                                          c.step, file.parent_path(),
                                          vorn::test::InFolder::of(vorn::test::kOtherUserName,
                                                                   vorn.home()),
                                          c.use)
                                    : "failed to open file `" + file.string() +
                                          "`: not a regular file") +
                           "\n");
      EXPECT_TRUE(fs::is_symlink(file));
    }
    EXPECT_EQ(vorn::test::file_tree("/dev"), dev);
  }
}

// Opening a socket fails with "No such device or address", which names
// nothing the user could find: the settings read says what is at their name.
TEST(NotAFile, ASocketAtTheSettingsNameIsNamed) {
  VornRunner vorn;
  // Short whatever the test's TMPDIR is: a socket's path has 107 bytes.
  const vorn::test::TempDir config(vorn::test::kShortFolderParent);
  const fs::path file = config / "config.json";
  vorn.set_env("VORN_CONFIG_DIR", config.path().string());
  const auto bound = vorn::test::bind_socket(file);
  ASSERT_GE(bound.get(), 0);
  const auto r = vorn.run({"config", "get", "color"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Failed to read config file " + file.string() + ": failed to open file `" +
                       file.string() + "`: it is a socket, not a regular file\n");
}

}  // namespace not_a_file
