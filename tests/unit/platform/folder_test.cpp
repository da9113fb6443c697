#include "platform/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::platform::FsError;
using vorn::test::kOtherUser;
using vorn::test::TempDir;

// What another user left in a folder they share: made here, then given to
// them (the test runs as root), as if they had made it themselves.
void give_to_other_user(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

fs::path shared_folder(const TempDir& tmp, mode_t mode = 01777) {
  const fs::path shared = tmp / "shared";
  fs::create_directory(shared);
  EXPECT_EQ(::chmod(shared.c_str(), mode), 0);
  return shared;
}

std::string planted_link_text(const fs::path& link, const fs::path& folder) {
  return "failed to follow link `" + link.string() +
         "`: it belongs to another user, and in a folder anyone may write to (`" + folder.string() +
         "`) only the links of the folder's owner and of the user running vorn are followed; "
         "remove it or write to another name";
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root"

// Another user's link on the way is refused wherever the walk meets it: a
// folder link at the start of a chain whose later links are each allowed
// where they stand, a link in the text of a link the user made, a folder
// link behind the file's own link. Only the last path of a chain was looked
// at before, so a chain that began with a planted folder link got through.
TEST(Folder, AnotherUsersLinkIsRefusedAtEveryHopOfAChain) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* title;
    std::string target;  // relative to the test's folder
    std::string refused;  // the link named, relative to the test's folder
  };
  const Case cases[] = {
      {"a planted folder link leading to the planter's folder, whose own link leads home",
       "shared/shots/shot.png", "shared/shots"},
      {"the user's link whose text passes a planted folder link", "home/out.png", "shared/shots"},
      {"a planted folder link reached after a way back", "home/../shared/shots/shot.png",
       "shared/shots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path shared = shared_folder(tmp);
    vorn::test::write_file(tmp / "home" / "notes.txt", "the user's notes");
    // The other user's own folder, and in it their link to the user's notes:
    // allowed where it stands (the folder is theirs alone).
    fs::create_directory(shared / "bdir");
    fs::create_symlink(tmp / "home" / "notes.txt", shared / "bdir" / "shot.png");
    give_to_other_user(shared / "bdir" / "shot.png");
    give_to_other_user(shared / "bdir");
    fs::create_directory_symlink(shared / "bdir", shared / "shots");
    give_to_other_user(shared / "shots");
    fs::create_symlink(tmp / "shared" / "shots" / "shot.png", tmp / "home" / "out.png");
    try {
      vorn::platform::write_file_atomic(tmp / c.target, "replaced");
      ADD_FAILURE() << "written through";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), planted_link_text(tmp / c.refused, shared));
    }
    EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "the user's notes");
  }
}

TEST(Folder, TheUsersOwnAndTheFolderOwnersLinksAreFollowed) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "home" / "notes.txt", "old");
  fs::create_directory_symlink(tmp / "home", shared / "mine");
  fs::create_symlink(shared / "mine" / "notes.txt", tmp / "home" / "chain");
  vorn::platform::write_file_atomic(tmp / "home" / "chain", "new");
  EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(tmp / "home" / "chain"));
  // The folder's owner is another user: their link is followed too.
  ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
  give_to_other_user(shared / "mine");
  vorn::platform::write_file_atomic(shared / "mine" / "notes.txt", "newer");
  EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "newer");
}

// Lines appended to a log: through a link only as the rule allows, and never
// into a file or FIFO another user made at the name in a shared sticky
// folder (the kernel's own rule for opening such files, whatever the
// machine's setting), where the other user would read them.
TEST(Folder, AppendingKeepsTheSharedFolderRules) {
  SKIP_UNLESS_ROOT();
  enum class Planted { Nothing, OwnFile, OthersFile, OthersFifo, OthersLink, OwnLink };
  struct Case {
    const char* title;
    Planted planted;
    mode_t folder_mode;
    std::string error;  // empty: appended
  };
  const std::string others_file =
      "`: it belongs to another user, and in a folder anyone may write to (`{shared}`) vorn "
      "writes only to files of its own user; remove it or write to another name";
  const Case cases[] = {
      {"a new file", Planted::Nothing, 01777, ""},
      {"the user's own file", Planted::OwnFile, 01777, ""},
      {"another user's file", Planted::OthersFile, 01777, "failed to open file `{log}" + others_file},
      {"another user's FIFO", Planted::OthersFifo, 01777, "failed to open file `{log}" + others_file},
      {"another user's link", Planted::OthersLink, 01777, "planted"},
      {"the user's own link", Planted::OwnLink, 01777, ""},
      {"another user's file in a folder that is not sticky", Planted::OthersFile, 0777, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path shared = shared_folder(tmp, c.folder_mode);
    const fs::path log = shared / "vorn.log";
    vorn::test::write_file(tmp / "home" / "profile", "");
    switch (c.planted) {
      case Planted::Nothing:
        break;
      case Planted::OwnFile:
        vorn::test::write_file(log, "");
        break;
      case Planted::OthersFile:
        vorn::test::write_file(log, "");
        give_to_other_user(log);
        break;
      case Planted::OthersFifo:
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
        give_to_other_user(log);
        break;
      case Planted::OthersLink:
      case Planted::OwnLink:
        fs::create_symlink(tmp / "home" / "profile", log);
        if (c.planted == Planted::OthersLink) give_to_other_user(log);
        break;
    }
    // A FIFO with a reader, so that only the rule can refuse it.
    vorn::platform::FileHandle reader;
    if (c.planted == Planted::OthersFifo) reader = vorn::platform::FileHandle(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
    std::string error;
    try {
      vorn::platform::append_file(log, "a line\n", 0600);
    } catch (const FsError& e) {
      error = e.what();
    }
    std::string expected = c.error;
    if (expected == "planted") expected = planted_link_text(log, shared);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{log}", log.string()},
                                     {"{shared}", shared.string()}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
        expected.replace(at, key.size(), value);
      }
    }
    EXPECT_EQ(error, expected);
    const fs::path written = c.planted == Planted::OwnLink ? tmp / "home" / "profile" : log;
    if (expected.empty()) {
      EXPECT_EQ(vorn::test::read_file(written), "a line\n");
    }
    EXPECT_EQ(vorn::test::read_file(tmp / "home" / "profile"),
              c.planted == Planted::OwnLink ? "a line\n" : "");
  }
}

// A link of the system's own, which only the kernel can follow (its text is
// no path), still takes lines: a log given as /dev/stderr.
TEST(Folder, AppendingFollowsTheSystemsOwnLinks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);
  try {
    vorn::platform::append_file("/dev/stderr", "to the pipe\n", 0600);
  } catch (const FsError& e) {
    ADD_FAILURE() << e.what();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  char buffer[64] = {};
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer), "to the pipe\n");
  ::close(fds[0]);
}

// A folder vorn makes under a name another user could take first (a pulled
// folder's root in /tmp, say) is filled only when vorn made it or it is the
// user's own: the other user's folder is refused, whatever its mode.
TEST(Folder, AFolderAnotherUserMadeFirstInASharedFolderIsNotFilled) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  fs::create_directory(shared / "DCIM");
  ::chmod((shared / "DCIM").c_str(), 0777);
  give_to_other_user(shared / "DCIM");
  const std::string refused = "failed to create directory `" + (shared / "DCIM").string() +
                              "`: it belongs to another user (nobody (uid 65534)), and in a folder "
                              "anyone may write to (`" +
                              shared.string() +
                              "`) vorn fills only folders of its own user; remove it or choose "
                              "another place";
  const vorn::platform::Folder folder = vorn::platform::Folder::open(shared);
  try {
    (void)folder.make_sub("DCIM", 0755);
    ADD_FAILURE() << "filled another user's folder";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()), refused);
  }
  // Also on the way to a folder made with its parents.
  try {
    (void)vorn::platform::Folder::open_or_make(shared / "DCIM" / "Camera", 0755);
    ADD_FAILURE() << "filled another user's folder";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()), refused);
  }
  EXPECT_FALSE(fs::exists(shared / "DCIM" / "Camera"));
  // The user's own, and a new one, are used.
  fs::create_directory(shared / "mine");
  EXPECT_TRUE(folder.make_sub("mine", 0755).held());
  EXPECT_TRUE(folder.make_sub("new", 0700).held());
  EXPECT_EQ(fs::status(shared / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  // Opening a folder the user names is no making: another user's is opened.
  EXPECT_TRUE(vorn::platform::Folder::open(shared / "DCIM").held());
}

// A folder that vorn fills with what came from elsewhere (a pull) is one the
// user owns, wherever it is, and is never reached through a link, not even
// the user's own.
TEST(Folder, AFolderToFillIsTheUsersOwnAndNoLink) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  const fs::path group = tmp / "group";
  fs::create_directory(group);
  ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
  for (const fs::path& in : {shared, group}) {
    fs::create_directory(in / "theirs");
    give_to_other_user(in / "theirs");
    fs::create_directory(in / "mine");
    fs::create_directory_symlink(in / "mine", in / "link");
  }
  struct Case {
    fs::path in;
    const char* name;
    std::string refused;  // empty: a held folder, "link": nullopt
  } cases[] = {
      {shared, "theirs",
       "failed to create directory `" + (shared / "theirs").string() +
           "`: it belongs to another user (nobody (uid 65534)), and in a folder anyone may write "
           "to (`" + shared.string() + "`) vorn fills only folders of its own user; remove it or "
           "choose another place"},
      {group, "theirs",
       "failed to create directory `" + (group / "theirs").string() +
           "`: it belongs to another user (nobody (uid 65534)), and vorn fills only folders of "
           "its own user; remove it or choose another place"},
      {group, "link", "link"},
      {shared, "link", "link"},
      {group, "mine", ""},
      {shared, "new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in / c.name);
    const auto in = vorn::platform::Folder::open(c.in);
    try {
      const auto folder = in.make_own_sub(c.name, 0755);
      EXPECT_EQ(folder.has_value(), c.refused != "link");
      EXPECT_TRUE(c.refused.empty() || c.refused == "link");
      if (folder) {
        EXPECT_EQ(folder->path(), c.in / c.name);
      }
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), c.refused);
    }
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(shared / "new")));
}

// A folder removed with all it holds: folders in folders, files, and links,
// which are removed, never followed.
TEST(Folder, ATreeIsRemovedWithoutFollowingItsLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "outside");
  vorn::test::write_file(tmp / "outside/kept", "kept");
  std::string deep = "tree";
  for (int i = 0; i < 40; ++i) deep += "/level" + std::to_string(i);
  fs::create_directories(tmp / deep);
  vorn::test::write_file(tmp / deep / "file", "x");
  for (int i = 0; i < 300; ++i) vorn::test::write_file(tmp / "tree" / ("f" + std::to_string(i)), "");
  fs::create_directory(tmp / "tree/empty");
  fs::create_directory_symlink(tmp / "outside", tmp / "tree/level0/to-outside");
  fs::create_symlink(tmp / "outside/kept", tmp / "tree/to-kept");
  const auto folder = vorn::platform::Folder::open(tmp.path());
  EXPECT_TRUE(folder.remove_tree("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
  EXPECT_EQ(vorn::test::read_file(tmp / "outside/kept"), "kept");
  EXPECT_FALSE(folder.remove_tree("tree"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(Folder, MakingFoldersNamesWhatIsInTheWay) {
  TempDir tmp;
  vorn::test::write_file(tmp / "file", "");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {tmp / "file", "failed to create directory `" + (tmp / "file").string() + "`: File exists"},
      {tmp / "file" / "sub",
       "failed to create directory `" + (tmp / "file" / "sub").string() + "`: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      vorn::platform::create_directories(c.path, 0755);
      ADD_FAILURE() << "made";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  vorn::platform::create_directories(tmp / "a" / "b" / "c", 0700);
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
}

// A file vorn obeys (settings that name a program to run, tokens, a manifest)
// is refused when another user may have written it: theirs, in a folder
// others may write to. Root's file and the user's own are obeyed.
TEST(Folder, AFileAnotherUserCouldHaveWrittenIsNotObeyed) {
  SKIP_UNLESS_ROOT();
  struct Case {
    const char* title;
    mode_t folder_mode;
    bool folder_others;
    bool file_others;
    bool refused;
  };
  const Case cases[] = {
      {"another user's file in a folder anyone may write to", 01777, false, true, true},
      {"another user's file in a folder its group may write to", 0775, false, true, true},
      {"another user's file in another user's folder", 0755, true, true, true},
      {"the user's own file in a folder anyone may write to", 01777, false, false, false},
      {"another user's file in the user's own folder", 0755, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path dir = tmp / "config";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), c.folder_mode);
    vorn::test::write_file(dir / "config.json", "{\"adb_path\": \"/tmp/evil\"}");
    if (c.file_others) give_to_other_user(dir / "config.json");
    if (c.folder_others) give_to_other_user(dir);
    try {
      const auto text = vorn::platform::read_obeyed_file(dir / "config.json", 1024);
      EXPECT_FALSE(c.refused) << "obeyed";
      EXPECT_EQ(text, std::optional<std::string>("{\"adb_path\": \"/tmp/evil\"}"));
    } catch (const FsError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "refusing to use file `" + (dir / "config.json").string() +
                    "`: it belongs to another user (nobody (uid 65534)), and others may write to "
                    "its folder `" +
                    dir.string() + "`; remove it or have your own user make it");
    }
  }
  TempDir tmp;
  EXPECT_EQ(vorn::platform::read_obeyed_file(tmp / "missing.json", 1024), std::nullopt);
  vorn::test::write_file(tmp / "root.json", "{}");
  EXPECT_EQ(vorn::platform::read_obeyed_file(tmp / "root.json", 1024), std::optional<std::string>("{}"));
}

// A file vorn obeys that is not there reads as absent wherever its path ends:
// at a folder on the way, behind a link, or at a dangling link. A path that
// cannot name a file fails.
TEST(Folder, AnObeyedFileThatIsNotThereReadsAsAbsent) {
  TempDir tmp;
  vorn::test::write_file(tmp / "plain", "x");
  fs::create_directory_symlink(tmp / "gone", tmp / "to_gone");
  fs::create_symlink(tmp / "gone" / "config.json", tmp / "dangling.json");
  for (const fs::path& path : {tmp / "missing.json", tmp / "gone" / "config.json",
                               tmp / "gone" / "deeper" / "config.json",
                               tmp / "to_gone" / "config.json", tmp / "dangling.json"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(vorn::platform::read_obeyed_file(path, 1024), std::nullopt);
  }
  try {
    vorn::platform::read_obeyed_file(tmp / "plain" / "config.json", 1024);
    ADD_FAILURE() << "a file under a plain file was read as absent";
  } catch (const FsError& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
  }
}

}  // namespace

namespace {

// Removing by path removes what is at the name, never what a link there or
// inside a removed folder leads to.
TEST(FolderChanges, RemovalsStopAtLinks) {
  TempDir tmp;
  vorn::test::write_file(tmp / "keep" / "notes.txt", "kept");
  vorn::test::write_file(tmp / "tree" / "a" / "b.txt", "gone");
  fs::create_directory_symlink(tmp / "keep", tmp / "tree" / "a" / "outside");
  fs::create_directory_symlink(tmp / "keep", tmp / "link");
  std::error_code ec;
  EXPECT_EQ(vorn::platform::remove_tree(tmp / "tree", ec), 4u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(vorn::platform::remove_entry(tmp / "link", ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(vorn::platform::remove_entry(tmp / "missing", ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_FALSE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(vorn::test::read_file(tmp / "keep" / "notes.txt"), "kept");
  // A folder with something in it is no entry to remove alone.
  EXPECT_FALSE(vorn::platform::remove_entry(tmp / "keep", ec));
  EXPECT_EQ(ec, std::errc::directory_not_empty);
}

TEST(FolderChanges, ChangesByPathKeepTheLinkRule) {
  SKIP_UNLESS_ROOT();
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "home" / "notes.txt", "the user's notes");
  fs::create_directory_symlink(tmp / "home", shared / "planted");
  give_to_other_user(shared / "planted");
  std::error_code ec;
  EXPECT_FALSE(vorn::platform::remove_entry(shared / "planted" / "notes.txt", ec));
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(vorn::platform::remove_tree(shared / "planted" / "notes.txt", ec), 0u);
  EXPECT_EQ(ec, std::errc::permission_denied);
  vorn::platform::rename_entry(tmp / "home" / "notes.txt", shared / "planted" / "moved.txt", ec);
  EXPECT_EQ(ec, std::errc::permission_denied);
  try {
    vorn::platform::make_link(shared / "planted" / "link", "/etc/passwd");
    ADD_FAILURE() << "made through another user's link";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()), planted_link_text(shared / "planted", shared));
  }
  EXPECT_EQ(fs::directory_iterator(tmp / "home")->path().filename(), "notes.txt");
  EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "the user's notes");
}

TEST(FolderChanges, APrivateFolderIsTheUsersAloneAndGoesWithWhatItHolds) {
  TempDir tmp;
  fs::path made;
  {
    const vorn::platform::Folder parent = vorn::platform::Folder::open(tmp.path());
    vorn::platform::PrivateFolder work(parent, "pull");
    made = work.path();
    EXPECT_EQ(made.parent_path(), tmp.path());
    EXPECT_TRUE(made.filename().string().starts_with("pull."));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    vorn::test::write_file(made / "sub" / "file", "x");
    vorn::platform::PrivateFolder second(parent, "pull");
    EXPECT_NE(second.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
