/*
 * Checks where the configuration folder is, how it is created, and how a file in it is replaced in
 * one step. The tests work in temporary directories: they point the environment or the working
 * directory there, call the function, and then look at the real file system for names, contents
 * and permission bits. Both settings belong to the whole process, so scoped objects make the
 * changes. Failure tests compare the complete message, which makes its wording part of the
 * contract.
 */
#include "config/config_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::config::ConfigDirError;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
namespace fs = std::filesystem;

// Runs the test body with the working directory in `dir`.
class ScopedCwd {
 public:
  // The old directory is saved in the initializer list, before the body moves away from it.
  // Declare the object after the TempDir it enters: it is then destroyed first, and the process
  // has left that directory by the time the TempDir goes.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ConfigDir, ResolutionRules) {
  TempDir home;
  struct Case {
    std::optional<std::string> vorn_config_dir;
    std::optional<std::string> xdg_config_home;
    fs::path expected_config_file;
  };
  // A set VORN_CONFIG_DIR wins over XDG_CONFIG_HOME and is used as given, relative or not, with no
  // vorn folder added. The two fallbacks do add one.
  const Case cases[] = {
      {"/opt/elsewhere", "/xdg", "/opt/elsewhere/config.json"},
      {"relative/dir", std::nullopt, "relative/dir/config.json"},
      {"", std::nullopt, "config.json"},
      {std::nullopt, "/xdg", "/xdg/vorn/config.json"},
      // The XDG rules ignore a relative value.
      {std::nullopt, "not/absolute", home / ".config/vorn/config.json"},
      {std::nullopt, std::nullopt, home / ".config/vorn/config.json"},
  };
  for (const auto& c : cases) {
    // HOME is the temporary directory, so the fallback rows have a known answer whoever runs the
    // test. nullopt stands for a variable that is not set.
    ScopedEnv env{{"HOME", home.path().string()},
                  {"VORN_CONFIG_DIR", c.vorn_config_dir},
                  {"XDG_CONFIG_HOME", c.xdg_config_home}};
    EXPECT_EQ(vorn::config::config_file_path(), c.expected_config_file)
        << c.vorn_config_dir.value_or("(unset)");
    EXPECT_EQ(vorn::config::auth_file_path(), c.expected_config_file.parent_path() / "auth.json");
  }
}

TEST(ConfigDir, FoldersFollowXdgRules) {
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt}};
  EXPECT_EQ(vorn::platform::roaming_app_data_dir(), home / ".config");
  EXPECT_EQ(vorn::platform::local_app_data_dir(), home / ".local/share");
  // Changing the variables between calls shows that the folders are worked out on each call, not
  // remembered from the first.
  env.set("XDG_CONFIG_HOME", "/c");
  env.set("XDG_DATA_HOME", "/d");
  EXPECT_EQ(vorn::platform::roaming_app_data_dir(), fs::path("/c"));
  EXPECT_EQ(vorn::platform::local_app_data_dir(), fs::path("/d"));
}

TEST(ConfigDir, EnsureCreatesMissingParentsOwnerOnly) {
  TempDir tmp;
  fs::path dir = tmp / "a/b/c";
  ScopedEnv env{{"VORN_CONFIG_DIR", dir.string()}};
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(vorn::config::ensure_config_dir(), dir);
  // The parents are checked too, because every level that gets created must be 0700, not just the
  // last one.
  for (auto p : {tmp / "a", tmp / "a/b", dir}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(vorn::test::file_mode(p), 0700u) << p;
  }
  // A second call finds it and changes nothing.
  EXPECT_EQ(vorn::config::ensure_config_dir(), dir);
}

TEST(ConfigDir, EnsureCreatesRelativeDirInWorkingDirectory) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ScopedEnv env{{"VORN_CONFIG_DIR", "rel/cfg"}};
  // The path comes back relative, as it was given; only the creation depends on the working
  // directory.
  EXPECT_EQ(vorn::config::ensure_config_dir(), fs::path("rel/cfg"));
  EXPECT_TRUE(fs::is_directory(tmp / "rel/cfg"));
}

TEST(ConfigDir, EnsureTakesAnyExistingEntryAsIs) {
  TempDir tmp;
  auto file = vorn::test::write_file(tmp / "plain", "x");
  ScopedEnv env{{"VORN_CONFIG_DIR", file.string()}};
  EXPECT_EQ(vorn::config::ensure_config_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(ConfigDir, EnsureReportsCreationFailure) {
  TempDir tmp;
  vorn::test::write_file(tmp / "plain", "x");
  // A path below a plain file fails for root as well, which a test built on permission bits would
  // not.
  fs::path dir = tmp / "plain/sub";
  ScopedEnv env{{"VORN_CONFIG_DIR", dir.string()}};
  try {
    vorn::config::ensure_config_dir();
    FAIL() << "expected an error";
  } catch (const ConfigDirError& e) {
    EXPECT_EQ(e.kind(), ConfigDirError::Kind::CreateDirFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to create config directory " + dir.string() +
                                         ": failed to create directory `" + dir.string() +
                                         "`: Not a directory");
  }
}

// Directory iteration has no defined order, hence the sort. Comparing the full list reveals a
// leftover temporary file whatever its name.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

TEST(WriteAtomic, ReplacesTargetWithOwnerOnlyFile) {
  TempDir tmp;
  fs::path target = tmp / "auth.json";
  // Starting from 0644 proves that the 0600 below comes from the write and is not inherited from
  // the old file.
  vorn::test::write_file(target, "old content", 0644);
  vorn::config::write_atomic(target, "new");
  EXPECT_EQ(vorn::test::read_file(target), "new");
  EXPECT_EQ(vorn::test::file_mode(target), 0600u);
  EXPECT_EQ(entries(tmp.path()), std::vector<fs::path>{"auth.json"});
}

// The temporary name of earlier versions was fixed: a link planted there must
// neither be written through nor stop the write.
TEST(WriteAtomic, NeverWritesThroughALinkAtTheOldTemporaryName) {
  TempDir tmp;
  vorn::test::write_file(tmp / "victim", "untouched");
  fs::create_symlink(tmp / "victim", tmp / "auth.json.vorn_tmp");
  vorn::config::write_atomic(tmp / "auth.json", "{}");
  EXPECT_EQ(vorn::test::read_file(tmp / "auth.json"), "{}");
  EXPECT_EQ(vorn::test::read_file(tmp / "victim"), "untouched");
  // The planted link itself stays too, and there is no fourth entry from the write.
  EXPECT_EQ(entries(tmp.path()),
            (std::vector<fs::path>{"auth.json", "auth.json.vorn_tmp", "victim"}));
}

TEST(WriteAtomic, EmptyBytesGiveEmptyFile) {
  TempDir tmp;
  vorn::test::write_file(tmp / "f", "something");
  vorn::config::write_atomic(tmp / "f", "");
  EXPECT_TRUE(fs::exists(tmp / "f"));
  EXPECT_EQ(fs::file_size(tmp / "f"), 0u);
}

TEST(WriteAtomic, MissingDirectoryNamesTheTarget) {
  TempDir tmp;
  fs::path target = tmp / "missing/auth.json";
  try {
    vorn::config::write_atomic(target, "x");
    FAIL() << "expected an error";
  } catch (const vorn::platform::FsError& e) {
    // The message names the path the caller asked for, not the temporary one.
    EXPECT_EQ(std::string(e.what()),
              "failed to create file `" + target.string() + "`: No such file or directory");
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(WriteAtomic, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp / "config.json";
  fs::create_directory(target);  // a directory cannot be replaced by a file
  vorn::test::write_file(target / "inside", "kept");
  try {
    vorn::config::write_atomic(target, "x");
    FAIL() << "expected an error";
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to replace file `" + target.string() + "`: Is a directory");
  }
  EXPECT_EQ(vorn::test::read_file(target / "inside"), "kept");
  // The temporary file has to be removed when the rename fails, or it would be listed here.
  EXPECT_EQ(entries(tmp.path()), std::vector<fs::path>{"config.json"});
}

TEST(WriteAtomic, TargetWithoutParentIsInWorkingDirectory) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  // A bare file name has an empty parent path, so the temporary file must go to the working
  // directory too.
  vorn::config::write_atomic("plain.json", "1");
  EXPECT_EQ(vorn::test::read_file(tmp / "plain.json"), "1");
}

}  // namespace
