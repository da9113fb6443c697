#include "platform/folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/socket_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::platform::FsError;
using vorn::test::kOtherUser;
using vorn::test::others_folder_text;
using vorn::test::planted_link_text;
using vorn::test::TempDir;

class FolderAsRoot : public vorn::test::AsRoot<> {};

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

// Another user's link on the way is refused wherever the walk meets it: a
// folder link at the start of a chain whose later links are each allowed
// where they stand, a link in the text of a link the user made, a folder
// link behind the file's own link. Only the last path of a chain was looked
// at before, so a chain that began with a planted folder link got through.
TEST_F(FolderAsRoot, AnotherUsersLinkIsRefusedAtEveryHopOfAChain) {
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

// The user's own links are followed in a folder others may write to, on the
// way and at the end of a chain.
TEST(Folder, TheUsersOwnLinksAreFollowedInASharedFolder) {
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "home" / "notes.txt", "old");
  fs::create_directory_symlink(tmp / "home", shared / "mine");
  fs::create_symlink(shared / "mine" / "notes.txt", tmp / "home" / "chain");
  vorn::platform::write_file_atomic(tmp / "home" / "chain", "new");
  EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(tmp / "home" / "chain"));
}

// Lines appended to a log: through a link only as the rule allows, and never
// into a file or FIFO another user made at the name in a folder others may
// write to, sticky or not (the kernel's own rule for opening such files in a
// sticky folder, whatever the machine's setting), where the other user would
// read them. In a folder only the user may change, whatever is there is the
// user's doing.
TEST_F(FolderAsRoot, AppendingKeepsTheSharedFolderRules) {
  enum class Planted { Nothing, OwnFile, OthersFile, OthersFifo, OthersLink, OwnLink };
  struct Case {
    const char* title;
    Planted planted;
    mode_t folder_mode;
    std::string error;  // empty: appended; "planted": the link refused; "theirs": the file
  };
  const Case cases[] = {
      {"a new file", Planted::Nothing, 01777, ""},
      {"the user's own file", Planted::OwnFile, 01777, ""},
      {"another user's file", Planted::OthersFile, 01777, "theirs"},
      {"another user's FIFO", Planted::OthersFifo, 01777, "theirs"},
      {"another user's link", Planted::OthersLink, 01777, "planted"},
      {"the user's own link", Planted::OwnLink, 01777, ""},
      {"another user's file in a folder that is not sticky", Planted::OthersFile, 0777, "theirs"},
      {"another user's link in a folder that is not sticky", Planted::OthersLink, 0777, "planted"},
      {"another user's file in a folder their group may write to", Planted::OthersFile, 02770,
       "theirs"},
      {"another user's FIFO in a folder their group may write to", Planted::OthersFifo, 02770,
       "theirs"},
      {"another user's file in a folder only the user may change", Planted::OthersFile, 0755, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path shared = shared_folder(tmp, c.folder_mode);
    // A group the other user is in (their first group), for the group's folder.
    ASSERT_EQ(::chown(shared.c_str(), 0, kOtherUser), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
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
    // Why others may write to the folder: everyone may, or its group (the
    // other user's) may.
    const vorn::test::InFolder in(
        shared, (c.folder_mode & S_IWOTH) != 0
                    ? vorn::test::mode_lets_others(c.folder_mode)
                    : vorn::test::group_lets_others(c.folder_mode, "nogroup (gid 65534)"));
    std::string expected = c.error;
    if (expected == "planted") expected = planted_link_text(log, in);
    if (expected == "theirs") expected = vorn::test::others_file_text(log, in);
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

// Every reader of a file by its name (a file vorn obeys, one it changes,
// one it reads whole, one it appends to), each meeting a socket at the name,
// whose open fails with a reason that names nothing ("No such device or
// address"): what is there is said, with its owner when that is not the
// user, and where another user's socket is in a folder others may change,
// that is a refusal.
struct SocketReader {
  const char* title;
  std::function<void(const fs::path&)> read;
  bool refuses_others;  // another user's socket where others may change the folder is a Refusal
};
const std::vector<SocketReader>& socket_readers() {
  static const std::vector<SocketReader> all = {
      {"an obeyed file",
       [](const fs::path& p) { (void)vorn::platform::read_obeyed_file(p, 1024); }, true},
      {"a file to change",
       [](const fs::path& p) { (void)vorn::platform::read_file_to_change(p, 1024); }, true},
      {"a small file", [](const fs::path& p) { (void)vorn::platform::read_small_file(p, 1024); },
       false},
      {"a file appended to",
       [](const fs::path& p) { vorn::platform::append_file(p, "a line\n", 0600); }, true},
  };
  return all;
}

// Each reader over a socket another user (`owner`, or the user) bound at the
// name in a folder of `mode`.
void expect_socket_named(uid_t owner, mode_t mode, const std::string& kind) {
  for (const auto& reader : socket_readers()) {
    SCOPED_TRACE(reader.title);
    // Short whatever the test's TMPDIR is: a socket's path has 107 bytes.
    TempDir tmp(vorn::test::kShortFolderParent);
    const fs::path folder = shared_folder(tmp, mode);
    const fs::path socket_path = folder / "config.json";
    const auto bound = vorn::test::bind_socket(socket_path);
    ASSERT_GE(bound.get(), 0);
    if (owner != ::geteuid()) give_to_other_user(socket_path);
    try {
      reader.read(socket_path);
      ADD_FAILURE() << "read";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed to open file `" + socket_path.string() + "`: it is " + kind +
                    ", not a regular file");
      const bool refusal = dynamic_cast<const vorn::platform::Refusal*>(&e) != nullptr;
      EXPECT_EQ(refusal, owner != ::geteuid() && reader.refuses_others);
    }
    EXPECT_EQ(fs::symlink_status(socket_path).type(), fs::file_type::socket);
  }
}

TEST(Folder, ASocketAtAFilesNameIsNamed) { expect_socket_named(::geteuid(), 0700, "a socket"); }

TEST_F(FolderAsRoot, AnotherUsersSocketAtAFilesNameIsNamedWithItsOwner) {
  expect_socket_named(kOtherUser, 01777,
                      "a socket of another user (" + std::string(vorn::test::kOtherUserName) + ")");
}

// A folder vorn makes under a name another user could take first (a pulled
// folder's root in /tmp, say) is filled only when vorn made it or it is the
// user's own: the other user's folder is refused, whatever its mode.
TEST_F(FolderAsRoot, AFolderAnotherUserMadeFirstInASharedFolderIsNotFilled) {
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  fs::create_directory(shared / "DCIM");
  ::chmod((shared / "DCIM").c_str(), 0777);
  give_to_other_user(shared / "DCIM");
  const std::string refused =
      others_folder_text("refusing to use folder", shared / "DCIM", shared);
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
  EXPECT_TRUE(folder.make_sub("mine", 0755).is_open());
  EXPECT_TRUE(folder.make_sub("new", 0700).is_open());
  EXPECT_EQ(fs::status(shared / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  // Nor is it entered to write in it, made or not: a file's place in it is
  // refused at the folder, as is the folder itself.
  const std::string not_entered = "failed to open folder `" + (shared / "DCIM").string() +
                                  refused.substr(refused.find("`: it belongs"));
  const std::function<void()> writes[] = {
      [&] { (void)vorn::platform::Folder::open(shared / "DCIM"); },
      [&] {
        (void)vorn::platform::locate(shared / "DCIM" / "a.png", vorn::platform::FinalLink::Follow,
                                     "failed to create file");
      },
      [&] { vorn::platform::AtomicFile file(shared / "DCIM" / "a.png"); },
      [&] { (void)vorn::platform::open_for_appending(shared / "DCIM" / "log", 0600); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "entered another user's folder";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), not_entered);
    }
  }
  EXPECT_TRUE(fs::is_empty(shared / "DCIM"));
}

// Another user who makes the folder in the moment between the walk's look at
// the name (missing) and its own mkdir wins the name: the mkdir fails with
// EEXIST, and what stands there is checked as a folder that was there before.
// The planter's folder holds a link to the user's file, which a walk that
// took the folder for its own would write through.
TEST_F(FolderAsRoot, AFolderAnotherUserMakesDuringTheWalkIsNotFilled) {
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "notes.txt", "the user's notes\n");
  static fs::path notes;
  notes = tmp / "notes.txt";
  struct Planter {
    Planter() {
      vorn::platform::set_before_making_folder([](int folder, const char* name) {
        ASSERT_EQ(::mkdirat(folder, name, 0777), 0);
        ASSERT_EQ(::fchmodat(folder, name, 0777, 0), 0);
        const int made = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(made, 0);
        ASSERT_EQ(::symlinkat(notes.c_str(), made, "vorn.ts"), 0);
        ASSERT_EQ(::fchownat(made, "vorn.ts", kOtherUser, kOtherUser, AT_SYMLINK_NOFOLLOW), 0);
        ::close(made);
        ASSERT_EQ(::fchownat(folder, name, kOtherUser, kOtherUser, 0), 0);
      });
    }
    ~Planter() { vorn::platform::set_before_making_folder(nullptr); }
  };
  const std::string refused = others_folder_text("refusing to use folder", shared / "gen", shared);
  const std::function<void()> walks[] = {
      [&] { (void)vorn::platform::Folder::open_or_make(shared / "gen", 0755); },
      [&] { vorn::platform::create_directories(shared / "gen" / "python", 0755); },
      [&] {
        (void)vorn::platform::locate_making_folders(shared / "gen" / "vorn.ts",
                                                    vorn::platform::FinalLink::Follow,
                                                    "failed to create file", 0755);
      },
  };
  for (const auto& walk : walks) {
    fs::remove_all(shared / "gen");
    const Planter planter;
    try {
      walk();
      ADD_FAILURE() << "walked into the folder another user made";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
    EXPECT_EQ(vorn::test::read_file(notes), "the user's notes\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "gen" / "python")));
  }
}

// A folder that vorn fills with what came from elsewhere (a pull) is one the
// user owns, wherever it is, and is never reached through a link, not even
// the user's own.
TEST_F(FolderAsRoot, AFolderToFillIsTheUsersOwnAndNoLink) {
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
    std::string refused;  // empty: an open folder, "link": nullopt
  } cases[] = {
      {shared, "theirs", others_folder_text("refusing to use folder", shared / "theirs", shared)},
      {group, "theirs",
       "refusing to use folder `" + (group / "theirs").string() +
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

// However deep a tree goes, one removal takes it whole: 300 folders, each
// with a file, whose path from the top is longer than a path may be. Both
// ways in count what they removed alike.
TEST(Folder, ATreeOfAnyDepthIsRemoved) {
  TempDir tmp;
  const auto make_tree = [&](const std::string& top) {
    int at = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name = top;
    for (int level = 0; level < 300; ++level) {
      EXPECT_EQ(::mkdirat(at, name.c_str(), 0700), 0);
      const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
      const int file = ::openat(at, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ::close(file);
      name = "a-folder-name-of-level-" + std::to_string(level);
    }
    ::close(at);
  };
  make_tree("by-path");
  std::error_code ec;
  EXPECT_EQ(vorn::platform::remove_tree(tmp / "by-path", ec), 600u);
  EXPECT_FALSE(ec) << ec.message();
  make_tree("held");
  std::uintmax_t removed = 0;
  const auto folder = vorn::platform::Folder::open(tmp.path());
  EXPECT_TRUE(vorn::platform::remove_tree_at(folder.fd(), "held", &removed));
  EXPECT_EQ(removed, 600u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// What stands in the way of a folder is named as the folder the walk was
// after, a loop of links as the loop it is.
TEST(Folder, MakingFoldersNamesWhatIsInTheWay) {
  TempDir tmp;
  vorn::test::write_file(tmp / "file", "");
  fs::create_directory_symlink(tmp / "loop", tmp / "loop");
  struct Case {
    fs::path path;
    bool make;
    std::string error;
  };
  const Case cases[] = {
      {tmp / "file", true, "failed to create directory `" + (tmp / "file").string() + "`: File exists"},
      {tmp / "file" / "sub", true,
       "failed to create directory `" + (tmp / "file" / "sub").string() + "`: Not a directory"},
      {tmp / "loop" / "sub", true,
       "failed to create directory `" + (tmp / "loop" / "sub").string() +
           "`: Too many levels of symbolic links"},
      {tmp / "loop", false,
       "failed to open folder `" + (tmp / "loop").string() + "`: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      if (c.make) {
        vorn::platform::create_directories(c.path, 0755);
      } else {
        (void)vorn::platform::Folder::open(c.path);
      }
      ADD_FAILURE() << "made";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  vorn::platform::create_directories(tmp / "a" / "b" / "c", 0700);
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
}

// A name in a folder is shown as the folder's path and the name joined as
// paths join, whatever the path's end: the messages name what the walk opened.
TEST(Folder, ANameIsShownInItsFolder) {
  TempDir tmp;
  fs::create_directory(tmp / "sub");
  const vorn::platform::Folder folders[] = {
      vorn::platform::Folder::open(tmp.path()), vorn::platform::Folder::open(tmp / "sub/"),
      vorn::platform::Folder::open("/"), vorn::platform::Folder::working()};
  for (const auto& folder : folders) {
    for (const char* name : {"file", "a/b", "", "/elsewhere", ".."}) {
      const fs::path expected = folder.path().empty() ? fs::path(name) : folder.path() / name;
      EXPECT_EQ(folder.shown(name), expected) << folder.path() << " " << name;
    }
  }
}

// The user is asked once per process, and again in a child that gave up
// root: what it finds its own is its new user's.
TEST_F(FolderAsRoot, AChildThatGaveUpRootOwnsWhatItsNewUserOwns) {
  struct stat roots {};
  roots.st_uid = 0;
  struct stat others {};
  others.st_uid = kOtherUser;
  ASSERT_TRUE(vorn::platform::is_users(roots));
  EXPECT_TRUE(vorn::test::act_as(kOtherUser, [&] {
    return vorn::platform::is_users(others) && !vorn::platform::is_users(roots);
  }));
  EXPECT_TRUE(vorn::platform::is_users(roots));
}

// A file vorn obeys (settings that name a program to run, tokens, a manifest)
// is refused when another user may have written it: theirs, whatever its
// folder. Root's file and the user's own are obeyed.
TEST_F(FolderAsRoot, AFileAnotherUserCouldHaveWrittenIsNotObeyed) {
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
      {"another user's file in the user's own folder", 0755, false, true, true},
      {"another user's file in a folder only the user may enter", 0700, false, true, true},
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
                    "`: it belongs to another user (nobody (uid 65534)), who may write to it; "
                    "remove it or have your own user make it");
    }
  }
  TempDir tmp;
  EXPECT_EQ(vorn::platform::read_obeyed_file(tmp / "missing.json", 1024), std::nullopt);
  vorn::test::write_file(tmp / "root.json", "{}");
  EXPECT_EQ(vorn::platform::read_obeyed_file(tmp / "root.json", 1024), std::optional<std::string>("{}"));
}

// A file vorn obeys is reached as a file it writes is: through another
// user's folder in a shared sticky folder it is not read, since what is in
// that folder (a link to another file of the user's) is theirs to choose.
TEST_F(FolderAsRoot, AnObeyedFileIsNotReadThroughAnotherUsersFolder) {
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "home" / "other.json", "{\"adb_path\": \"/home/a/tool\"}");
  fs::create_directory(shared / "bdir");
  fs::create_symlink(tmp / "home" / "other.json", shared / "bdir" / "config.json");
  give_to_other_user(shared / "bdir" / "config.json");
  give_to_other_user(shared / "bdir");
  try {
    (void)vorn::platform::read_obeyed_file(shared / "bdir" / "config.json", 1024);
    ADD_FAILURE() << "read";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              others_folder_text("failed to open folder", shared / "bdir", shared, "reads"));
  }
}

// The user's own file is refused too when anyone else may write to it,
// whatever its folder (a second name or a descriptor kept from when it was
// open reaches it past any folder): its mode lets everyone write, or its
// group when the group has a member other than the user, or an entry of its
// access ACL names another user who may write (the group bits are then the
// ACL's mask, whatever group the file has), or it has a second name. The
// message names the file and the command that mends it. Giving the file a
// group of others needs root.
constexpr gid_t kOwnGroup = static_cast<gid_t>(-1);  // the group it is made with
constexpr uid_t kNoAcl = static_cast<uid_t>(-1);
struct ObeyedFile {
  const char* title;
  mode_t folder_mode;
  mode_t file_mode;
  gid_t group;
  bool second_name;
  std::string refusal;  // after "refusing to use file `<file>`: "; empty when obeyed
  uid_t acl_writer = kNoAcl;  // given write through the ACL, after the mode
  mode_t then_mode = 0;       // given after that, when not 0
  bool acl_group = false;     // acl_writer is a group's id
};
constexpr const char* kFix = "make it yours alone with `chmod 600 '{file}'`";
// Another user than the one the test runs as.
uid_t another_user() { return ::geteuid() == kOtherUser ? 1 : kOtherUser; }
std::string acl_lets() {
  return "its access control list lets user " + vorn::platform::user_name(another_user()) +
         " write to it; ";
}

void expect_obeyed_or_refused(const std::vector<ObeyedFile>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path dir = tmp / "my config";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    const fs::path file = dir / "config.json";
    vorn::test::write_file(file, "{}");
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    if (c.group != kOwnGroup) {
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), c.group), 0);
    }
    if (c.acl_writer != kNoAcl) {
      ASSERT_TRUE(vorn::test::give_acl_write(file, c.acl_writer, c.acl_group));
    }
    if (c.then_mode != 0) {
      ASSERT_EQ(::chmod(file.c_str(), c.then_mode), 0);
    }
    if (c.second_name) fs::create_hard_link(file, tmp / "their name");
    std::string expected = c.refusal;
    for (std::size_t at; (at = expected.find("{file}")) != std::string::npos;) {
      expected.replace(at, 6, file.string());
    }
    try {
      EXPECT_EQ(vorn::platform::read_obeyed_file(file, 1024), std::optional<std::string>("{}"));
      EXPECT_EQ(expected, "") << "obeyed";
    } catch (const FsError& e) {
      EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
      EXPECT_EQ(std::string(e.what()), "refusing to use file `" + file.string() + "`: " + expected);
    }
  }
}

TEST(Folder, AFileOthersMayWriteIsNotObeyed) {
  const std::string fix = kFix;
  const uid_t other = another_user();
  expect_obeyed_or_refused({
      {"anyone may write, in a folder of the user's alone", 0700, 0666, kOwnGroup, false,
       "its mode 0666 lets others write to it; " + fix},
      {"anyone may write, in a folder anyone may enter", 0755, 0666, kOwnGroup, false,
       "its mode 0666 lets others write to it; " + fix},
      {"anyone may write, and no one else may read", 0700, 0602, kOwnGroup, false,
       "its mode 0602 lets others write to it; " + fix},
      {"a second name, made while others could write to it", 0700, 0600, kOwnGroup, true,
       "it has 2 hard links, and whoever made another may write to it through that; give it a "
       "name of its own with `cp '{file}' '{file}.copy' && mv '{file}.copy' '{file}'`"},
      {"only the user may write, in a folder anyone may enter", 0755, 0644, kOwnGroup, false, ""},
      {"another user may write through the ACL", 0700, 0600, kOwnGroup, false, acl_lets() + fix,
       other},
      {"the ACL's other user may write no more once the mode is 0600", 0700, 0660, kOwnGroup,
       false, "", other, 0600},
  });
}

// A group is the user's alone only when it is the user's private group:
// their first group, named as they are, listing nobody else. Any other group
// may hold others, whatever its list says: nogroup (the other user's first
// group) as much as staff, which nobody has as their first and whose list is
// empty, but which credentials give (pam_group, a container's added groups).
// A named group of the ACL is judged alike. The user's own group is not.
TEST_F(FolderAsRoot, AFileAGroupOfOthersMayWriteIsNotObeyed) {
  const std::string fix = kFix;
  const gid_t staff = vorn::test::kCredentialsGroup;
  const std::string staff_name(vorn::test::kCredentialsGroupName);
  expect_obeyed_or_refused({
      {"a group of others may write", 0700, 0620, vorn::test::kOtherUser, false,
       vorn::test::group_lets_others(0620, "nogroup (gid 65534)") + "; " + fix},
      {"a group held by credentials alone may write", 0700, 0660, staff, false,
       vorn::test::group_lets_others(0660, staff_name) + "; " + fix},
      {"the group of root alone may write", 0700, 0660, 0, false, ""},
      {"another user may write through the ACL, its group the user's alone", 0700, 0660, 0, false,
       acl_lets() + fix, another_user()},
      {"a group held by credentials alone may write through the ACL", 0700, 0660, 0, false,
       vorn::test::acl_lets_others("group " + staff_name) + "; " + fix, staff, 0, true},
      {"the user's own group may write through the ACL", 0700, 0660, 0, false, "", 0, 0, true},
  });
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
  EXPECT_TRUE(vorn::platform::remove_entry(tmp / "link"));
  EXPECT_FALSE(vorn::platform::remove_entry(tmp / "missing"));
  EXPECT_FALSE(vorn::platform::remove_entry(tmp / "missing-folder" / "missing"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_FALSE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(vorn::test::read_file(tmp / "keep" / "notes.txt"), "kept");
  // A folder with something in it is no entry to remove alone.
  try {
    (void)vorn::platform::remove_entry(tmp / "keep");
    ADD_FAILURE() << "removed";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to remove `" + (tmp / "keep").string() + "`: Directory not empty");
  }
}

// An open folder answers the state of a name (nothing there; something there
// where the name must be new) and throws every failure, naming the step and
// the name.
TEST(FolderChanges, TheStateOfANameIsAnsweredAndFailuresThrown) {
  using vorn::platform::Folder;
  TempDir tmp;
  vorn::test::write_file(tmp / "file", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "link");
  const Folder folder = Folder::open(tmp.path());
  EXPECT_FALSE(folder.open_at("missing", O_RDONLY));
  EXPECT_FALSE(folder.open_at("file", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(folder.open_at("new", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_FALSE(folder.remove("missing"));
  EXPECT_TRUE(folder.remove("new"));
  EXPECT_FALSE(folder.make_new("dir", 0700));
  EXPECT_FALSE(folder.rename_without_replacing("file", folder, "dir"));
  const auto failure = [](const std::function<void()>& change) {
    try {
      change();
    } catch (const FsError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const std::string at = tmp.path().string();
  EXPECT_EQ(failure([&] { (void)folder.open_at("link", O_RDONLY); }),
            "failed to open file `" + at + "/link`: Too many levels of symbolic links");
  EXPECT_EQ(failure([&] { (void)folder.open_at("file/x", O_WRONLY | O_CREAT, 0600); }),
            "failed to create file `" + at + "/file/x`: Not a directory");
  EXPECT_EQ(failure([&] { (void)folder.remove("dir"); }),
            "failed to remove file `" + at + "/dir`: Is a directory");
  EXPECT_EQ(failure([&] { folder.rename("missing", folder, "other"); }),
            "failed to rename `" + at + "/missing` to `" + at + "/other`: No such file or directory");
  EXPECT_EQ(failure([&] { (void)folder.make_new("file/sub", 0700); }),
            "failed to create directory `" + at + "/file/sub`: Not a directory");
  // A place the kernel must follow is opened by following it; any other as
  // it stands.
  const auto stderr_place = vorn::platform::locate("/dev/stderr", vorn::platform::FinalLink::Follow,
                                                   "failed to open file");
  EXPECT_TRUE(stderr_place.system_link);
  EXPECT_TRUE(stderr_place.open(O_WRONLY));
  const vorn::platform::Place link{folder.duplicate(), "link"};
  EXPECT_EQ(failure([&] { (void)link.open(O_RDONLY); }),
            "failed to open file `" + at + "/link`: Too many levels of symbolic links");
}

class FolderChangesAsRoot : public vorn::test::AsRoot<> {};

TEST_F(FolderChangesAsRoot, ChangesByPathKeepTheLinkRule) {
  TempDir tmp;
  const fs::path shared = shared_folder(tmp);
  vorn::test::write_file(tmp / "home" / "notes.txt", "the user's notes");
  fs::create_directory_symlink(tmp / "home", shared / "planted");
  give_to_other_user(shared / "planted");
  std::error_code ec;
  EXPECT_EQ(vorn::platform::remove_tree(shared / "planted" / "notes.txt", ec), 0u);
  EXPECT_EQ(ec, std::errc::permission_denied);
  const std::function<void()> changes[] = {
      [&] { (void)vorn::platform::remove_entry(shared / "planted" / "notes.txt"); },
      [&] { vorn::platform::rename_entry(tmp / "home" / "notes.txt", shared / "planted" / "moved.txt"); },
      [&] { vorn::platform::make_link(shared / "planted" / "link", "/etc/passwd"); },
  };
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "changed through another user's link";
    } catch (const FsError& e) {
      EXPECT_EQ(std::string(e.what()), planted_link_text(shared / "planted", shared));
    }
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

// A mode asked for is the folder's from its making, the sticky bit included,
// whatever the umask takes of the others' bits: a working folder carries its
// mark even when the run that makes it is killed the moment after.
TEST(FolderChanges, APrivateFolderHasItsModeFromItsMaking) {
  TempDir tmp;
  const vorn::platform::Folder parent = vorn::platform::Folder::open(tmp.path());
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    std::optional<vorn::platform::PrivateFolder> work;
    work.emplace(parent, "pull", S_ISVTX | S_IRWXU);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(work->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, S_ISVTX | S_IRWXU);
  }
}

}  // namespace
