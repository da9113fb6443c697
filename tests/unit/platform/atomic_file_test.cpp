#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/socket_file.hpp"
#include "support/temp_dir.hpp"
#include "support/without_override.hpp"

namespace {

using vorn::platform::AtomicFile;
using vorn::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class UmaskOf022 {
 public:
  UmaskOf022() : old_(::umask(022)) {}
  ~UmaskOf022() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, NewFileHasTheModeAskedLessTheUmask) {
  UmaskOf022 umask;
  struct Case {
    mode_t asked;
    mode_t expected;
  };
  for (const auto& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0666, 0644}}) {
    TempDir tmp;
    vorn::test::write_file(tmp / "f", "old", 0600);
    vorn::platform::write_file_atomic(tmp / "f", "new", c.asked);
    EXPECT_EQ(vorn::test::read_file(tmp / "f"), "new");
    EXPECT_EQ(vorn::test::file_mode(tmp / "f"), c.expected) << std::oct << c.asked;
  }
}

// Every file vorn replaces keeps a link a link: the file the links end at is
// replaced, beside itself and with the mode asked; a dangling link makes the
// file it names. Only a write asked to replace the link does so, leaving the
// file it led to as it was.
// A new file appears whole under its name, with the mode asked, or not at
// all: nothing stands beside it, and a name already taken is left as it is.
TEST(MakeNewFile, AppearsWholeOrNotAtAll) {
  vorn::test::TempDir dir;
  const auto folder = vorn::platform::Folder::open(dir.path());
  EXPECT_TRUE(vorn::platform::make_new_file(folder, "run.json", "what the run did", 0600));
  EXPECT_EQ(vorn::test::read_file(dir / "run.json"), "what the run did");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_FALSE(vorn::platform::make_new_file(folder, "run.json", "another", 0600));
  EXPECT_EQ(vorn::test::read_file(dir / "run.json"), "what the run did");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(vorn::platform::make_new_file(folder, bad, "x"), vorn::platform::FsError) << bad;
  }
}

TEST(AtomicFile, ALinkStaysALink) {
  UmaskOf022 umask;
  struct Case {
    const char* title;
    std::vector<std::string> links;  // from "target" on, each naming the next
    bool file_there;
    vorn::platform::AtLink at_link;
  };
  const Case cases[] = {
      {"a link", {"dotfiles/real"}, true, vorn::platform::AtLink::WriteThrough},
      {"a chain of links", {"middle", "dotfiles/real"}, true, vorn::platform::AtLink::WriteThrough},
      {"a dangling link", {"dotfiles/real"}, false, vorn::platform::AtLink::WriteThrough},
      {"a link replaced", {"dotfiles/real"}, true, vorn::platform::AtLink::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    fs::create_directories(tmp / "dotfiles");
    if (c.file_there) vorn::test::write_file(tmp / "dotfiles" / "real", "old", 0644);
    fs::path at = tmp / "target";
    for (const auto& link : c.links) {
      fs::create_symlink(link, at);
      at = tmp / link;
    }
    vorn::platform::write_file_atomic(tmp / "target", "new", 0600, c.at_link);
    if (c.at_link == vorn::platform::AtLink::Replace) {
      EXPECT_FALSE(fs::is_symlink(tmp / "target"));
      EXPECT_EQ(vorn::test::read_file(tmp / "target"), "new");
      EXPECT_EQ(vorn::test::read_file(tmp / "dotfiles" / "real"), "old");
      continue;
    }
    EXPECT_TRUE(fs::is_symlink(tmp / "target"));
    EXPECT_EQ(vorn::test::read_file(tmp / "dotfiles" / "real"), "new");
    EXPECT_EQ(vorn::test::file_mode(tmp / "dotfiles" / "real"), 0600u);
    EXPECT_EQ(entries(tmp / "dotfiles"), std::vector<std::string>{"real"});
  }

  // A loop of links is refused, and nothing is written.
  TempDir tmp;
  fs::create_symlink("b", tmp / "a");
  fs::create_symlink("a", tmp / "b");
  EXPECT_THROW(vorn::platform::write_file_atomic(tmp / "a", "x"), vorn::platform::FsError);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"a", "b"}));
}

// Only a file is replaced: a FIFO or a socket at the name (as a device node,
// /dev/null for a run as root) is refused before anything is written, also
// when a link leads to it, and stays what it was.
TEST(AtomicFile, WhatIsNoFileIsRefused) {
  struct Case {
    const char* title;
    bool socket;  // else a FIFO
    bool through_link;
    vorn::platform::AtLink at_link;
  };
  const Case cases[] = {
      {"a FIFO", false, false, vorn::platform::AtLink::WriteThrough},
      {"a socket", true, false, vorn::platform::AtLink::WriteThrough},
      {"a link to a FIFO", false, true, vorn::platform::AtLink::WriteThrough},
      {"a FIFO, the link replaced", false, false, vorn::platform::AtLink::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Short whatever the test's TMPDIR is: a socket's path has 107 bytes.
    TempDir tmp(vorn::test::kShortFolderParent);
    const fs::path special = tmp / "special";
    vorn::platform::FileHandle bound;
    if (c.socket) {
      bound = vorn::test::bind_socket(special);
      ASSERT_GE(bound.get(), 0);
    } else {
      ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
    }
    fs::path target = special;
    if (c.through_link) {
      target = tmp / "link";
      fs::create_symlink("special", target);
    }
    try {
      vorn::platform::write_file_atomic(target, "new", 0600, c.at_link);
      ADD_FAILURE() << "replaced";
    } catch (const vorn::platform::FsError& e) {
      // Named as the user knows it: the link, not the device it leads to.
      EXPECT_EQ(std::string(e.what()),
                "failed to replace file `" + target.string() + "`: not a regular file");
    }
    bound.close();
    const auto kind = fs::symlink_status(special).type();
    EXPECT_EQ(kind, c.socket ? fs::file_type::socket : fs::file_type::fifo);
    EXPECT_EQ(entries(tmp.path()).size(), c.through_link ? 2u : 1u);
  }
}

class AtomicFileAsRoot : public vorn::test::AsRoot<> {};

// In a folder others may write to (anyone, or a group with another member,
// or another user through its ACL; sticky or not), another user may plant a
// link under a name the user is about to write (a screenshot's default name,
// say), leading to one of the user's files. Such a link is followed only
// when it is the user's own (or root's), at every link of a chain, whoever
// owns the folder; else the write is refused before anything is written,
// saying why others may write to the folder (its mode, its group, its ACL),
// or whose it is. In a folder only the user may change, whatever link is
// there is followed.
TEST_F(AtomicFileAsRoot, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  constexpr uid_t kOther = vorn::test::kOtherUser;
  struct Case {
    const char* title;
    mode_t folder_mode;
    uid_t folder_owner;
    gid_t folder_group;
    std::vector<uid_t> link_owners;  // from the target's own name on, each naming the next
    int refused_at;                  // the link refused (its index), or -1
    std::optional<uid_t> acl = std::nullopt;  // who the folder's ACL lets write to it
    std::string why = "";  // why others may write to the folder, as said; "" for its owner
  };
  using vorn::test::mode_lets_others;
  const std::string nogroup = vorn::test::group_lets_others(02770, "nogroup (gid 65534)");
  const uid_t me = ::geteuid();
  // The other user's first group, which has a member other than the user;
  // and the user's own group, which has none.
  const gid_t theirs = kOther;
  const gid_t mine = ::getegid();
  const Case cases[] = {
      {"another user's link in a sticky folder anyone may write to", 01777, me, mine, {kOther}, 0,
       std::nullopt, mode_lets_others(01777)},
      {"the user's own link there", 01777, me, mine, {me}, -1},
      {"the folder owner's link there", 01777, kOther, theirs, {kOther}, 0},
      // Root meets a user's own link in the user's folder alone so: the
      // folder is theirs, whoever else may write to it.
      {"the folder owner's link in their folder alone", 0700, kOther, theirs, {kOther}, 0},
      {"another user's link further along the chain", 01777, me, mine, {me, kOther}, 1,
       std::nullopt, mode_lets_others(01777)},
      {"another user's link in a folder anyone may write to, not sticky", 0777, me, mine,
       {kOther}, 0, std::nullopt, mode_lets_others(0777)},
      {"another user's link in a folder their group may write to", 02770, me, theirs, {kOther}, 0,
       std::nullopt, nogroup},
      {"another user's link in a sticky folder their group may write to", 01775, me, theirs,
       {kOther}, 0, std::nullopt, vorn::test::group_lets_others(01775, "nogroup (gid 65534)")},
      {"another user's link in a folder they may write to through its ACL", 0755, me, mine,
       {kOther}, 0, kOther, vorn::test::acl_lets_others("user nobody (uid 65534)")},
      {"a link in a folder whose ACL lets only the user write", 0755, me, mine, {kOther}, -1, me},
      {"the user's own link in a folder their group may write to", 02770, me, theirs, {me}, -1},
      {"a link in a folder only the user's own group may write to", 0775, me, mine, {kOther}, -1},
      {"a link in a folder of the user's alone", 0755, me, mine, {kOther}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path shared = tmp / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    if (c.acl) {
      ASSERT_TRUE(vorn::test::give_acl_write(shared, *c.acl));
    }
    vorn::test::write_file(tmp / "notes.txt", "the user's notes");
    std::vector<fs::path> links;
    for (std::size_t i = 0; i < c.link_owners.size(); ++i) {
      links.push_back(shared / ("link" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
      const fs::path next = i + 1 < links.size() ? links[i + 1] : tmp / "notes.txt";
      fs::create_symlink(next, links[i]);
      ASSERT_EQ(::lchown(links[i].c_str(), c.link_owners[i], c.link_owners[i]), 0);
    }
    try {
      vorn::platform::write_file_atomic(links.front(), "new");
      EXPECT_EQ(c.refused_at, -1) << "written through";
      EXPECT_EQ(vorn::test::read_file(tmp / "notes.txt"), "new");
    } catch (const vorn::platform::FsError& e) {
      ASSERT_NE(c.refused_at, -1) << e.what();
      const auto in = c.why.empty() ? vorn::test::InFolder::of(vorn::test::kOtherUserName, shared)
                                    : vorn::test::InFolder(shared, c.why);
      EXPECT_EQ(std::string(e.what()),
                vorn::test::planted_link_text(links[static_cast<std::size_t>(c.refused_at)], in));
      EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied));
      EXPECT_TRUE(dynamic_cast<const vorn::platform::Refusal*>(&e));
      EXPECT_EQ(vorn::test::read_file(tmp / "notes.txt"), "the user's notes");
      EXPECT_EQ(entries(shared).size(), links.size());
      EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"notes.txt", "shared"}));
    }
    for (const auto& link : links) EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The same for a link on the way to the file: another user's link planted
// as a folder in the shared folder (`/tmp/shots` leading to the user's home)
// would take the write into the user's folder. The kernel follows it under
// the machine's own setting, which may be off; vorn holds it to the rule
// itself, whether the file's own name is replaced or followed.
TEST_F(AtomicFileAsRoot, AFolderLinkAnotherUserPlantedOnTheWayIsNotFollowed) {
  constexpr uid_t kOther = vorn::test::kOtherUser;
  const uid_t me = ::geteuid();
  struct Case {
    const char* title;
    uid_t link_owner;
    // The way to the file from the test's folder; "shared/shots" is the link.
    std::string way;
    vorn::platform::AtLink at_link;
    bool refused;
  };
  const Case cases[] = {
      {"another user's folder link", kOther, "shared/shots/notes.txt",
       vorn::platform::AtLink::WriteThrough, true},
      {"another user's folder link, the name replaced", kOther, "shared/shots/notes.txt",
       vorn::platform::AtLink::Replace, true},
      {"another user's folder link reached through the user's own", kOther, "mine/shots/notes.txt",
       vorn::platform::AtLink::WriteThrough, true},
      {"another user's folder link after a way back", kOther, "home/../shared/./shots/notes.txt",
       vorn::platform::AtLink::WriteThrough, true},
      {"the user's own folder link", me, "shared/shots/notes.txt",
       vorn::platform::AtLink::WriteThrough, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    const fs::path shared = tmp / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    vorn::test::write_file(tmp / "home" / "notes.txt", "the user's notes");
    fs::create_directory_symlink(shared, tmp / "mine");
    if (c.link_owner == me) {
      fs::create_directory_symlink(tmp / "home", shared / "shots");
    } else {
      ASSERT_TRUE(vorn::test::plant_link_as(c.link_owner, tmp / "home", shared / "shots"));
    }
    try {
      vorn::platform::write_file_atomic(tmp / c.way, "new", 0600, c.at_link);
      EXPECT_FALSE(c.refused) << "written through";
      EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "new");
    } catch (const vorn::platform::FsError& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), vorn::test::planted_link_text(shared / "shots", shared));
      EXPECT_EQ(vorn::test::read_file(tmp / "home" / "notes.txt"), "the user's notes");
      EXPECT_EQ(entries(tmp / "home"), std::vector<std::string>{"notes.txt"});
    }
  }
}

TEST(AtomicFile, UncommittedWriteLeavesTheTargetAndNoTemporary) {
  TempDir tmp;
  vorn::test::write_file(tmp / "pulled.bin", "old");
  {
    AtomicFile file(tmp / "pulled.bin");
    file.write("half of it");
    EXPECT_EQ(entries(tmp.path()).size(), 2u);  // the target and the temporary
  }
  EXPECT_EQ(vorn::test::read_file(tmp / "pulled.bin"), "old");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"pulled.bin"});
}

TEST(AtomicFile, CommitIfAbsentKeepsWhatIsThere) {
  TempDir tmp;
  {
    AtomicFile file(tmp / "adbkey");
    file.write("first");
    EXPECT_TRUE(file.commit_if_absent());
  }
  {
    AtomicFile file(tmp / "adbkey");
    file.write("second");
    EXPECT_FALSE(file.commit_if_absent());
  }
  EXPECT_EQ(vorn::test::read_file(tmp / "adbkey"), "first");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"adbkey"});
}

TEST(AtomicFile, TwoWritersOfOneTargetUseTheirOwnTemporaries) {
  TempDir tmp;
  AtomicFile a(tmp / "config.json");
  AtomicFile b(tmp / "config.json");
  a.write("from a");
  b.write("from b");
  a.commit();
  b.commit();
  EXPECT_EQ(vorn::test::read_file(tmp / "config.json"), "from b");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"config.json"});
}

// Temporaries whose writer died (killed mid-write) go with the clean-up of
// their file under any digits: exactly a temporary's name, with vorn's mark
// (the sticky bit) in the mode. Everything else beside it stays, whatever its
// name.
TEST(AtomicFile, TheCleanUpOfAFileRemovesExactlyItsTemporaries) {
  TempDir tmp;
  struct Case {
    std::string name;
    mode_t mode;
    bool removed;
  };
  const Case cases[] = {
      {"auth.json.vorn_tmp.1a2b3c4d", 01600, true},
      {"auth.json.vorn_tmp.2b3c4d5e", 0600, false},  // no mark: the user's, or pulled
      {"auth.json.vorn_tmp.DEADBEEF", 01600, false},
      {"auth.json.vorn_tmp.1a2b3c4", 01600, false},
      {"auth.json.vorn_tmp", 01600, false},
      {"auth.json.vorn_tmp.", 01600, false},
      {"auth.json.vorn_tmp.xyz", 01600, false},
      {"auth.json.vorn_tmpx", 01600, false},
      {"auth.json.vorn_tmp.1a2b3c4d.bak", 01600, false},
      {"config.json.vorn_tmp.1a2b3c4d", 01600, false},
      {"xauth.json.vorn_tmp.1a2b3c4d", 01600, false},
  };
  for (const auto& c : cases) {
    vorn::test::write_file(tmp / c.name, "{\"user_token\":\"T\"}");
    ASSERT_EQ(::chmod((tmp / c.name).c_str(), c.mode), 0);
  }
  // Not plain files: left alone, and a link is not followed.
  fs::create_directory(tmp / "auth.json.vorn_tmp.00000001");
  vorn::test::write_file(tmp / "elsewhere", "kept");
  fs::create_symlink(tmp / "elsewhere", tmp / "auth.json.vorn_tmp.00000002");

  vorn::platform::remove_stale_temporaries(tmp / "auth.json");

  std::vector<std::string> expected = {"auth.json.vorn_tmp.00000001",
                                       "auth.json.vorn_tmp.00000002", "elsewhere"};
  for (const auto& c : cases) {
    if (!c.removed) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(tmp.path()), expected);
  EXPECT_EQ(vorn::test::read_file(tmp / "elsewhere"), "kept");
}

// A writer in another process: its temporary stays while it lives, and goes
// with the first write after it was killed.
TEST(AtomicFile, TemporaryOfALiveWriterStays) {
  TempDir tmp;
  const fs::path target = tmp / "manifest.json";
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    AtomicFile file(target);
    file.write("half");
    (void)!::write(ready[1], "w", 1);
    char byte;
    (void)!::read(go[0], &byte, 1);  // waits here until killed
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  // Once it is writing, the writer holds its temporary (a temporary seen
  // before its lock is taken may be swept, and the writer takes another name).
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(entries(tmp.path()).size(), 1u);
  const std::string live = entries(tmp.path())[0];

  vorn::platform::write_file_atomic(target, "mine");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"manifest.json", live}));

  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(go[1]);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"manifest.json", live}));
  vorn::platform::write_file_atomic(target, "again");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(vorn::test::read_file(target), "again");
}

// A run in another process that made something for a file and holds it,
// waiting, until it is killed outright (SIGKILL): a live run, and once
// killed, one that left what it held.
class RunHolding {
 public:
  // `run` makes what it holds, then calls the function it is given, which
  // never returns.
  explicit RunHolding(const std::function<void(const std::function<void()>& hold)>& run) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      try {
        run([&] {
          (void)!::write(ready[1], "r", 1);
          while (true) ::pause();
        });
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  RunHolding(const RunHolding&) = delete;
  RunHolding& operator=(const RunHolding&) = delete;
  ~RunHolding() { kill(); }

  bool ready() const { return ready_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The names in `folder`, read with a right to read it for that moment.
std::vector<std::string> entries_of_unreadable(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || ::chmod(folder.c_str(), 0700) != 0) return {};
  auto found = entries(folder);
  ::chmod(folder.c_str(), st.st_mode & 07777);
  return found;
}

// The next write of a file removes what a killed run of it left beside it and
// leaves what a live run holds, without reading the folder: here nobody may
// read it (write and search rights alone), and only names looked up are
// found. Each kind of leftover: an atomic write's temporary; a child's file
// written beside the file with the temporary that claims it; a working folder,
// where others may write to the folder.
TEST(AtomicFile, TheNextWriteRemovesWhatAKilledRunLeftWithoutReadingTheFolder) {
  using vorn::platform::ChildOutput;
  using vorn::platform::Flush;
  using Hold = std::function<void()>;
  using Run = std::function<void(const fs::path& target, const Hold& hold)>;
  using Write = std::function<void(const fs::path& target)>;
  const Run writer_holds = [](const fs::path& target, const Hold& hold) {
    AtomicFile file(target);
    file.write("half");
    hold();
  };
  const Run child_holds = [](const fs::path& target, const Hold& hold) {
    ChildOutput out(target, ".vorn_pull", Flush::Unsynced);
    vorn::test::write_file(out.for_child(), "half");
    hold();
  };
  const Write writer_writes = [](const fs::path& target) {
    vorn::platform::write_file_atomic(target, "whole");
  };
  const Write child_writes = [](const fs::path& target) {
    ChildOutput out(target, ".vorn_pull", Flush::Unsynced);
    vorn::test::write_file(out.for_child(), "whole");
    out.commit();
  };
  struct Case {
    const char* what;
    mode_t folder_mode;
    Run run;
    Write next_write;
  };
  const Case cases[] = {
      {"a temporary", 0311, writer_holds, writer_writes},
      {"a child's file and its claim", 0311, child_holds, writer_writes},
      {"a working folder", 01333, child_holds, child_writes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path folder = tmp / "shots";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const fs::path target = folder / "x.bin";
    const auto next_write_unable_to_read = [&] {
      const vorn::test::WithoutPermissionOverride no_override;
      EXPECT_THROW((void)vorn::platform::Folder::open(folder).names(), vorn::platform::FsError);
      c.next_write(target);
    };

    RunHolding live([&](const auto& hold) { c.run(target, hold); });
    ASSERT_TRUE(live.ready());
    const auto held = entries_of_unreadable(folder);
    ASSERT_FALSE(held.empty());
    {
      RunHolding killed([&](const auto& hold) { c.run(target, hold); });
      ASSERT_TRUE(killed.ready());
    }
    ASSERT_GT(entries_of_unreadable(folder).size(), held.size());

    next_write_unable_to_read();
    auto expected = held;
    expected.push_back("x.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of_unreadable(folder), expected);

    live.kill();
    next_write_unable_to_read();
    EXPECT_EQ(entries_of_unreadable(folder), std::vector<std::string>{"x.bin"});
    EXPECT_EQ(vorn::test::read_file(target), "whole");
  }
}

// Where every slot of a file is held (more writers of it at once than it has
// slots), a write takes a random name, and what a killed writer left under
// any digits (as an older version of vorn did, or a writer that found every
// slot held) is found then by reading the folder; a write that finds a slot
// free never reads the folder, and leaves it.
TEST(AtomicFile, AWriteThatFindsEverySlotHeldRemovesLeftoversUnderAnyDigits) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  const std::string random = "config.json.vorn_tmp.0badc0de";
  vorn::test::write_file(tmp / random, "half");
  ASSERT_EQ(::chmod((tmp / random).c_str(), 01600), 0);

  vorn::platform::write_file_atomic(target, "first");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"config.json", random}));

  std::vector<std::unique_ptr<AtomicFile>> writers;
  for (int slot = 0; slot < vorn::platform::kOwnNameSlots; ++slot) {
    writers.push_back(std::make_unique<AtomicFile>(target));
  }
  std::vector<std::string> held;
  for (const auto& name : entries(tmp.path())) {
    if (name != "config.json" && name != random) held.push_back(name);
  }
  std::vector<std::string> slots;
  for (int slot = 0; slot < vorn::platform::kOwnNameSlots; ++slot) {
    slots.push_back(vorn::platform::own_slot_name("config.json.vorn_tmp", "config.json", slot));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(held, slots);

  {
    AtomicFile file(target);
    // Beside the slots' temporaries, only the write's own: the leftover is
    // gone.
    std::vector<std::string> beside;
    for (const auto& name : entries(tmp.path())) {
      if (name != "config.json" && !std::binary_search(slots.begin(), slots.end(), name)) {
        beside.push_back(name);
      }
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_NE(beside[0], random);
    EXPECT_TRUE(vorn::platform::is_own_name(beside[0], "config.json.vorn_tmp")) << beside[0];
    file.write("second");
    file.commit();
  }
  writers.clear();
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(vorn::test::read_file(target), "second");
}

// A folder being filled with many files has the temporaries of killed
// writers removed once, when it is taken, whatever file they were for; the
// files written into it then look for none of their own.
TEST(AtomicFile, AFilledFolderRemovesTheTemporariesOfEveryFileOnce) {
  TempDir tmp;
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"a.jpg.vorn_tmp.1a2b3c4d", true},
      {"c.vorn_tmp.vorn_tmp.0000000f", true},
      {"b.png.vorn_tmp", false},
      {".vorn_tmp.1a2b3c4d", false},  // no file's name before it
      {"d.vorn_tmp.xyz", false},
      {"e.vorn_tmp.1a2b3c4d.bak", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) {
    vorn::test::write_file(tmp / c.name, "half");
    ASSERT_EQ(::chmod((tmp / c.name).c_str(), 01600), 0);
  }
  const auto folder = vorn::platform::Folder::open(tmp.path());
  auto live =
      vorn::platform::create_locked_file(folder, "f.jpg.vorn_tmp", O_WRONLY, 0600, tmp / "f");

  const vorn::platform::FilledFolder filled(folder.duplicate());
  std::vector<std::string> expected = {live.name};
  for (const auto& c : cases) {
    if (!c.removed) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(tmp.path()), expected);

  vorn::test::write_file(tmp / "later.vorn_tmp.00000001", "left by a writer killed meanwhile");
  ASSERT_EQ(::chmod((tmp / "later.vorn_tmp.00000001").c_str(), 01600), 0);
  AtomicFile file(filled, "a.jpg", 0644, vorn::platform::Flush::Unsynced);
  file.write("whole");
  file.commit();
  EXPECT_EQ(file.written(), 5u);
  EXPECT_EQ(vorn::test::read_file(tmp / "a.jpg"), "whole");
  EXPECT_TRUE(fs::exists(tmp / "later.vorn_tmp.00000001"));
}

// What looks like vorn's but is not (a file or a folder the headset sent
// under such a name, or the user made) stays through every clean-up: the
// writes of a file beside it, a folder being filled, a child's output and
// the clean-up of working folders. Only exactly vorn's names (8 lowercase
// hex digits) of the user's own entries with vorn's mark are leftovers.
struct LookAlike {
  std::string name;
  bool folder;
  mode_t mode;
  bool others;  // another user's (giving it to them needs root)
};

void expect_look_alikes_stay(const std::vector<LookAlike>& cases) {
  TempDir tmp;
  for (const auto& c : cases) {
    const fs::path path = tmp / c.name;
    if (c.folder) {
      fs::create_directories(path / "inside");
      vorn::test::write_file(path / "inside" / "kept", "kept");
    } else {
      vorn::test::write_file(path, "kept");
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::lchown(path.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    }
  }
  const auto before = entries(tmp.path());
  const auto folder = vorn::platform::Folder::open(tmp.path());

  vorn::platform::write_file_atomic(tmp / "x.bin", "written");
  { const vorn::platform::FilledFolder filled(folder.duplicate()); }
  vorn::platform::remove_abandoned_working_folders(folder, ".vorn_pull");
  for (const auto makes : {vorn::platform::ChildMakes::File, vorn::platform::ChildMakes::FileOrFolder}) {
    vorn::platform::ChildOutput out(tmp / "x.bin", ".vorn_pull", vorn::platform::Flush::Unsynced,
                                    makes);
    vorn::test::write_file(out.for_child(), "from the child");
    out.commit();
  }

  auto expected = before;
  expected.push_back("x.bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(tmp.path()), expected);
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::test::read_file(c.folder ? tmp / c.name / "inside" / "kept" : tmp / c.name),
              "kept")
        << c.name;
  }
  EXPECT_EQ(vorn::test::read_file(tmp / "x.bin"), "from the child");
}

// The name of `x.bin`'s slot `slot` of `stem`, where its writes look.
std::string x_slot(std::string_view stem, int slot) {
  return vorn::platform::own_slot_name(stem, "x.bin", slot);
}

TEST(Leftovers, LookAlikesStayThroughEveryCleanUp) {
  expect_look_alikes_stay({
      // At the file's slots, where its writes look names up.
      {x_slot("x.bin.vorn_tmp", 0), false, 0644, false},  // pulled
      {x_slot("x.bin.vorn_tmp", 1), true, 01700, false},  // a folder
      // A child's file that no claim holds: its slot is passed over.
      {"x.bin.vorn_out." + x_slot("x.bin.vorn_tmp", 2).substr(15), false, 0644, false},
      {x_slot(".vorn_pull", 0), true, 0755, false},
      {x_slot(".vorn_pull", 1), false, 01700, false},
      {"x.bin.vorn_tmp.1a2b3c4d", false, 0644, false},  // pulled
      {"x.bin.vorn_tmp.2b3c4d5e", false, 0600, false},  // the user's, umask 077
      {"x.bin.vorn_tmp", false, 01600, false},
      {"x.bin.vorn_tmp.1", false, 01600, false},
      {"x.bin.vorn_tmp.0123456789abcdef", false, 01600, false},
      {"x.bin.vorn_tmp.1A2B3C4D", false, 01600, false},
      {"x.bin.vorn_out.3c4d5e6f", false, 0644, false},  // no claim beside it
      {"y.vorn_tmp.4d5e6f70", true, 01700, false},      // a folder, not a file
      {".vorn_pull.1a2b3c4d", true, 0755, false},       // pulled, umask 022
      {".vorn_pull.2b3c4d5e", true, 0700, false},       // pulled, umask 077
      {".vorn_pull.3c4d5e6f", false, 01700, false},     // a file, not a folder
      {".vorn_pull.1A2B3C4D", true, 01700, false},
      {".vorn_pull.4d5e6f7", true, 01700, false},
  });
}

class LeftoversAsRoot : public vorn::test::AsRoot<> {};

TEST_F(LeftoversAsRoot, AnotherUsersLookAlikesStayThroughEveryCleanUp) {
  expect_look_alikes_stay({
      {"x.bin.vorn_tmp.5e6f7081", false, 01600, true},
      {".vorn_pull.5e6f7081", true, 01700, true},
      {x_slot("x.bin.vorn_tmp", 3), false, 01600, true},
      {x_slot(".vorn_pull", 2), true, 01700, true},
  });
}

// A working folder is the user's alone while it lives and goes with all it
// holds.
TEST(WorkingFolder, IsPrivateAndLeavesNothing) {
  UmaskOf022 umask;
  TempDir tmp;
  fs::path made;
  {
    const vorn::platform::WorkingFolder work(vorn::platform::Folder::open(tmp.path()), ".vorn_pull");
    made = work.folder().path();
    EXPECT_EQ(made.parent_path(), tmp.path());
    EXPECT_TRUE(made.filename().string().starts_with(".vorn_pull.")) << made;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(made / "copy/a/b");
    vorn::test::write_file(made / "copy/a/b/file", "x");
  }
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

// What is at a working folder's name right after it was made is taken only
// when its descriptor proves it the user's new folder. Another user's folder
// put in its place (with a link where the child will write), or a folder of
// the user's with something in it moved there, is left as it is and a new
// name taken; a folder another run's clean-up removed in that moment is made
// again under a new name.
struct Swap {
  const char* title;
  void (*act)(int folder, const char* name);
  bool their_link;  // what was put at the name holds their link, else the user's work
  // What the folder holds after, "put" standing for what was put at the name.
  std::vector<std::string> left;
};
const vorn::platform::Folder* g_swap_in = nullptr;
void (*g_swap_act)(int folder, const char* name) = nullptr;
int g_swaps = 0;

void expect_proven_before_taken(const std::vector<Swap>& swaps) {
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.title);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    vorn::test::write_file(tmp / "mine", "the user's own");
    vorn::test::write_file(tmp / "project" / "work", "the user's work");
    ASSERT_EQ(::chmod((tmp / "project").c_str(), 01700), 0);
    const auto in = vorn::platform::Folder::open(tmp.path());
    g_swap_in = &in;
    g_swap_act = swap.act;
    g_swaps = 0;
    vorn::platform::set_after_making_private_folder([](int folder, const char* name) {
      if (g_swaps++ == 0) g_swap_act(folder, name);
    });
    std::string taken;
    {
      const vorn::platform::WorkingFolder work(in, ".vorn_pull");
      taken = work.folder().path().filename().string();
      vorn::test::write_file(work.folder().path() / "out.bin", "from the child");
    }
    vorn::platform::set_after_making_private_folder(nullptr);
    EXPECT_EQ(g_swaps, 2);
    EXPECT_FALSE(fs::exists(tmp / taken));
    EXPECT_EQ(vorn::test::read_file(tmp / "mine"), "the user's own");
    // What was put at the name, as it was put there.
    auto left = entries(tmp.path());
    if (!left.empty() && left[0].starts_with(".vorn_pull.")) {
      const fs::path put = tmp / left[0];
      if (swap.their_link) {
        EXPECT_TRUE(fs::is_symlink(put / "out.bin"));
      } else {
        EXPECT_EQ(vorn::test::read_file(put / "work"), "the user's work");
      }
      left[0] = "put";
    }
    EXPECT_EQ(left, swap.left);
  }
}

TEST(WorkingFolder, WhatIsAtItsNameIsProvenBeforeItIsTaken) {
  expect_proven_before_taken({
      {"a folder of the user's moved to the name",
       [](int folder, const char* name) {
         ASSERT_EQ(::unlinkat(folder, name, AT_REMOVEDIR), 0);
         ASSERT_EQ(::renameat(folder, "project", folder, name), 0);
       },
       false, {"put", "mine"}},
      {"removed by another run's clean-up",
       [](int, const char*) { vorn::platform::remove_abandoned_working_folders(*g_swap_in, ".vorn_pull"); },
       false, {"mine", "project"}},
  });
}

class WorkingFolderAsRoot : public vorn::test::AsRoot<> {};

TEST_F(WorkingFolderAsRoot, AnotherUsersFolderAtItsNameIsNotTaken) {
  expect_proven_before_taken({
      {"another user's folder with a link in it",
       [](int folder, const char* name) {
         ASSERT_EQ(::unlinkat(folder, name, AT_REMOVEDIR), 0);
         ASSERT_EQ(::mkdirat(folder, name, 0777), 0);
         ASSERT_EQ(::fchmodat(folder, name, 01777, 0), 0);
         const std::string link = std::string(name) + "/out.bin";
         ASSERT_EQ(::symlinkat("../mine", folder, link.c_str()), 0);
         ASSERT_EQ(::fchownat(folder, link.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser,
                              AT_SYMLINK_NOFOLLOW), 0);
         ASSERT_EQ(::fchownat(folder, name, vorn::test::kOtherUser, vorn::test::kOtherUser, 0), 0);
       },
       true, {"put", "mine", "project"}},
  });
}

// A working folder that a run killed outright left holds the entry it was
// given at its making: it is still vorn's to the next clean-up, which removes
// it with that entry.
TEST(WorkingFolder, OneAKilledRunLeftGoesWithItsOwnEntry) {
  TempDir tmp;
  int names[2];
  ASSERT_EQ(::pipe(names), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const vorn::platform::WorkingFolder work(vorn::platform::Folder::open(tmp.path()), ".vorn_pull");
    const std::string name = work.folder().path().filename().string();
    (void)!::write(names[1], name.data(), name.size());
    ::_exit(0);  // as a kill would: no destructor runs
  }
  ::close(names[1]);
  char buffer[64] = {};
  const ssize_t got = ::read(names[0], buffer, sizeof buffer);
  ::close(names[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_GT(got, 0);
  const std::string name(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(entries(tmp / name), std::vector<std::string>{name});
  vorn::platform::remove_abandoned_working_folders(vorn::platform::Folder::open(tmp.path()),
                                                   ".vorn_pull");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

// The working folders a killed run left are removed by the next clean-up of
// their stem, and nothing else: only what vorn can tell it made (exactly its
// name, with the 8 digits it writes, this user's, mode 01700), which no live
// run holds; no link followed. A folder pulled from the headset under such a
// name, whatever the umask made of its mode, is no leftover. `put_more` puts
// what else is there that is no leftover.
void expect_only_abandoned_removed(const std::function<void(const fs::path& in)>& put_more) {
  TempDir tmp;
  const auto in = vorn::platform::Folder::open(tmp.path());
  fs::create_directories(tmp / "outside");
  vorn::test::write_file(tmp / "outside/kept", "kept");
  struct Case {
    std::string name;
    mode_t mode;
    bool removed;
  };
  const Case cases[] = {
      {".vorn_pull.0000aaaa", 01700, true},  // vorn's own, left by a run killed outright
      {".vorn_pull", 01700, false},
      {".vorn_pull.0", 01700, false},
      {".vorn_pull.0a1b2c3", 01700, false},
      {".vorn_pull.0a1b2c3d0", 01700, false},
      {".vorn_pull.0A1B2C3D", 01700, false},
      {".vorn_pull.zz", 01700, false},
      {"other.0000eeee", 01700, false},
      {".vorn_pull.0a1b2c3d", 0755, false},  // pulled, under a umask of 022
      {".vorn_pull.0a1b2c3e", 0700, false},  // pulled, under a umask of 077
      {".vorn_pull.0a1b2c3f", 03700, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(tmp / c.name / "copy/sub");
    vorn::test::write_file(tmp / c.name / "copy/sub/part", "part");
    ASSERT_EQ(::chmod((tmp / c.name).c_str(), c.mode), 0);
  }
  fs::create_directory_symlink(tmp / "outside", tmp / ".vorn_pull.0000bbbb");
  vorn::test::write_file(tmp / ".vorn_pull.0000cccc", "a file");
  ASSERT_NO_FATAL_FAILURE(put_more(tmp.path()));
  // One held by a run that was killed, and one of a run still under way.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    const vorn::platform::WorkingFolder work(vorn::platform::Folder::open(tmp.path()), ".vorn_dead");
    vorn::test::write_file(work.folder().path() / "half", "half");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  const vorn::platform::WorkingFolder live(in, ".vorn_pull");
  const auto before = entries(tmp.path());
  ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const std::string& name) { return name.starts_with(".vorn_dead."); }));

  vorn::platform::remove_abandoned_working_folders(in, ".vorn_pull");
  vorn::platform::remove_abandoned_working_folders(in, ".vorn_dead");
  std::vector<std::string> expected;
  for (const auto& name : before) {
    const bool removed = name.starts_with(".vorn_dead.") ||
                         std::any_of(std::begin(cases), std::end(cases),
                                     [&](const Case& c) { return c.removed && c.name == name; });
    if (!removed) expected.push_back(name);
  }
  EXPECT_EQ(entries(tmp.path()), expected);
  EXPECT_TRUE(fs::exists(live.folder().path()));
  EXPECT_EQ(vorn::test::read_file(tmp / "outside/kept"), "kept");
  EXPECT_EQ(vorn::test::read_file(tmp / ".vorn_pull.0a1b2c3e/copy/sub/part"), "part");
}

TEST(WorkingFolder, OnlyAbandonedOnesAreRemoved) {
  expect_only_abandoned_removed([](const fs::path&) {});
}

TEST_F(WorkingFolderAsRoot, AnotherUsersIsNoLeftover) {
  expect_only_abandoned_removed([](const fs::path& in) {
    const fs::path theirs = in / ".vorn_pull.0000dddd";
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 01700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  });
}

// Where a child program is told to write, by the folder the file goes to: in
// a folder only the user can write (its group one of the user's alone
// included), beside the file under a temporary's name; in one that others may
// write to, inside a private working folder beside it. The path is a plain one when nobody else can rename or replace
// a folder on it (a sticky folder of root's keeps the user's entry to the
// user), else the open folder's path under /proc, which resolves to the
// folder vorn holds whatever is done to the names meanwhile.
class ChildOutputAsRoot : public vorn::test::AsRoot<> {};

TEST_F(ChildOutputAsRoot, WhereTheChildWrites) {
  UmaskOf022 umask;
  TempDir tmp;
  struct Case {
    const char* folder;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::string path;  // a pattern, the folder's path before it
  };
  const std::string proc = "/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+/out\\.bin";
  constexpr uid_t kOther = vorn::test::kOtherUser;
  const Case cases[] = {
      {"own", 0700, 0, 0, "/out\\.bin\\.vorn_out\\.[0-9a-f]{8}"},
      {"readable", 0755, 0, 0, "/out\\.bin\\.vorn_out\\.[0-9a-f]{8}"},
      {"own_group", 0775, 0, 0, "/out\\.bin\\.vorn_out\\.[0-9a-f]{8}"},
      {"shared", 01777, 0, 0, "/\\.vorn_pull\\.[0-9a-f]{8}/out\\.bin"},
      {"group", 0775, 0, kOther, proc},
      {"theirs_shared", 01777, kOther, kOther, proc},
      {"theirs", 0755, kOther, kOther, proc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = tmp / c.folder;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
    struct stat synced {};
    {
      vorn::platform::ChildOutput out(folder / "out.bin", ".vorn_pull",
                                      vorn::platform::Flush::Synced);
      const std::string expected = c.path == proc ? proc : folder.string() + c.path;
      EXPECT_TRUE(std::regex_match(out.for_child(), std::regex(expected))) << out.for_child();
      vorn::test::write_file(out.for_child(), "from the child");
      ASSERT_EQ(::fstat(out.commit().get(), &synced), 0);
    }
    EXPECT_EQ(vorn::test::read_file(folder / "out.bin"), "from the child");
    struct stat named {};
    ASSERT_EQ(::stat((folder / "out.bin").c_str(), &named), 0);
    EXPECT_EQ(synced.st_ino, named.st_ino);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.bin"});
  }
}

// A working folder in a folder another user may change holds an entry of its
// own from the start: that user can neither empty nor remove it (they cannot
// enter it, and a folder with something in it cannot be removed), only rename
// it and put their own at its name. The child still writes where vorn holds,
// the file lands, and what it says names the working folder, never a path
// into a descriptor.
TEST_F(ChildOutputAsRoot, AnotherUserCanOnlyRenameAWorkingFolder) {
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  vorn::test::write_file(tmp / "mine", "the user's own");
  vorn::platform::ChildOutput out(shared / "x.bin", ".vorn_pull", vorn::platform::Flush::Unsynced,
                                  vorn::platform::ChildMakes::FileOrFolder);
  const std::string working = out.folder().path().filename().string();
  const int in = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const std::string mine = (tmp / "mine").string();
  int removal = 0;
  EXPECT_TRUE(vorn::test::act_as(vorn::test::kOtherUser, [&] {
    removal = ::unlinkat(in, working.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    if (removal != ENOTEMPTY) return false;
    const std::string moved = working + ".moved";
    const std::string link = working + "/x.bin";
    return ::renameat(in, working.c_str(), in, moved.c_str()) == 0 &&
           ::mkdirat(in, working.c_str(), 0777) == 0 &&
           ::symlinkat(mine.c_str(), in, link.c_str()) == 0;
  }));
  ::close(in);
  const std::string path = out.for_child();
  EXPECT_TRUE(path.starts_with("/proc/")) << path;
  EXPECT_EQ(out.told("cannot create '" + path + "': Disk full"),
            "cannot create '" + (shared / working / "x.bin").string() + "': Disk full");
  vorn::test::write_file(path, "from the child");
  (void)out.commit();
  EXPECT_EQ(vorn::test::read_file(shared / "x.bin"), "from the child");
  EXPECT_EQ(vorn::test::read_file(tmp / "mine"), "the user's own");
}

// Where the working folder is gone all the same (root may remove it), or
// another user takes every name drawn for one, vorn says so, naming the
// folder it was made in and that user when it can tell.
TEST_F(ChildOutputAsRoot, AWorkingFolderGoneOrNeverMadeIsSaidSo) {
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string removed = "another user (nobody (uid 65534)) removed the working folder vorn "
                              "made in `" + shared.string() + "`";
  {
    vorn::platform::ChildOutput out(shared / "x.bin", ".vorn_pull", vorn::platform::Flush::Unsynced,
                                    vorn::platform::ChildMakes::FileOrFolder);
    const fs::path working = out.folder().path();
    fs::remove_all(working);
    fs::create_directory(working);
    ASSERT_EQ(::chown(working.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    EXPECT_EQ(out.told("adb: error: cannot create '" + out.for_child() + "': No such file or directory"),
              removed);
    try {
      (void)out.commit();
      ADD_FAILURE() << "committed";
    } catch (const vorn::platform::FsError& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed to create file `" + (shared / "x.bin").string() + "`: " + removed);
    }
  }
  vorn::platform::set_after_making_private_folder([](int folder, const char* name) {
    ASSERT_EQ(::unlinkat(folder, name, AT_REMOVEDIR), 0);
    ASSERT_EQ(::mkdirat(folder, name, 0777), 0);
    ASSERT_EQ(::fchownat(folder, name, vorn::test::kOtherUser, vorn::test::kOtherUser, 0), 0);
  });
  try {
    vorn::platform::ChildOutput out(shared / "x.bin", ".vorn_pull", vorn::platform::Flush::Unsynced,
                                    vorn::platform::ChildMakes::FileOrFolder);
    ADD_FAILURE() << "made";
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to create `" + (shared / "x.bin").string() +
                  "`: failed to make a working folder in `" + shared.string() +
                  "`: another user (nobody (uid 65534)) kept taking the names");
  }
  vorn::platform::set_after_making_private_folder(nullptr);
  // Their folders, one at each name drawn (the first since the first working
  // folder was made there), and nothing of vorn's.
  const auto left = entries(shared);
  EXPECT_EQ(left.size(), 100u);
  for (const auto& name : left) {
    struct stat st {};
    ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vorn::test::kOtherUser) << name;
  }
}

// What the child left is taken only when it is a file: anything else fails,
// naming the file the run was for and saying what was found where the child
// wrote (in the working folder, or beside the file), and whose it is when it
// is not the user's; the file there stays as it was, and what the child left
// goes with the object.
struct LeftByChild {
  const char* what;
  // Leaves it at `written`; `elsewhere` is a file beside the target.
  std::function<void(const std::string& written, const fs::path& elsewhere)> child;
  const char* found;  // what the message says is there; null: nothing is
};

void give_away(const std::string& p) {
  ASSERT_EQ(::lchown(p.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
}

void expect_only_a_file_taken(const std::vector<LeftByChild>& cases) {
  TempDir tmp;
  const fs::path target = tmp / "x.mp4";
  const std::string shown = "`" + target.string() + "`";
  vorn::test::write_file(tmp / "elsewhere", "kept");
  for (const char* folder_mode : {"own", "shared"}) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), std::string(folder_mode) == "own" ? 0700 : 01777), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(folder_mode) + ", " + c.what);
      vorn::test::write_file(target, "the last one");
      {
        vorn::platform::ChildOutput out(target, ".vorn_pull", vorn::platform::Flush::Unsynced);
        c.child(out.for_child(), tmp / "elsewhere");
        const std::string written = "`" + out.folder().shown(out.name()).string() + "`";
        try {
          out.commit();
          ADD_FAILURE() << "taken";
        } catch (const vorn::platform::FsError& e) {
          EXPECT_EQ(std::string(e.what()),
                    c.found ? "failed to create file " + shown + ": " + written + " is " + c.found +
                                  ", not a regular file"
                            : "failed to create file " + shown + ": No such file or directory");
        }
      }
      EXPECT_EQ(vorn::test::read_file(target), "the last one");
      EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"elsewhere", "x.mp4"}));
    }
  }
}

TEST(ChildOutput, OnlyAFileIsTakenIntoPlace) {
  expect_only_a_file_taken({
      {"nothing", [](const std::string&, const fs::path&) {}, nullptr},
      {"a folder",
       [](const std::string& p, const fs::path&) { fs::create_directories(fs::path(p) / "inside"); },
       "a folder"},
      {"a link", [](const std::string& p, const fs::path& elsewhere) { fs::create_symlink(elsewhere, p); },
       "a symbolic link"},
      {"a FIFO", [](const std::string& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO"},
  });
}

TEST_F(ChildOutputAsRoot, AnotherUsersEntryIsNotTakenIntoPlace) {
  expect_only_a_file_taken({
      {"another user's folder",
       [](const std::string& p, const fs::path&) {
         fs::create_directory(p);
         give_away(p);
       },
       "a folder of another user (nobody (uid 65534))"},
      {"another user's link",
       [](const std::string& p, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, p);
         give_away(p);
       },
       "a symbolic link of another user (nobody (uid 65534))"},
  });
}

// A child writing beside the file holds no lock on what it writes (it makes
// the file itself), and its file has no mark: a temporary of vorn's claims
// it. What it wrote stays while its run lives, though other runs clear the
// temporaries nobody locks there, and goes with its claim at the next
// clean-up once that run was killed.
TEST(ChildOutput, WhatALiveChildWritesStays) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  const fs::path target = tmp / "trace.pftrace";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::close(ready[0]);
    vorn::platform::ChildOutput out(target, ".vorn_pull", vorn::platform::Flush::Synced);
    vorn::test::write_file(out.for_child(), "half");
    (void)!::write(ready[1], "w", 1);
    ::pause();  // until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto written = entries(tmp.path());
  ASSERT_EQ(written.size(), 2u);  // the child's file and its claim

  vorn::platform::write_file_atomic(target, "another run's");
  vorn::platform::remove_stale_temporaries_in(vorn::platform::Folder::open(tmp.path()));
  EXPECT_EQ(entries(tmp.path()),
            (std::vector<std::string>{"trace.pftrace", written[0], written[1]}));

  ::kill(run, SIGKILL);
  int status = 0;
  ::waitpid(run, &status, 0);
  vorn::platform::write_file_atomic(target, "the next run's");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"trace.pftrace"});
}

}  // namespace
