// The advisory lock behind shared state files: one holder at a time, across
// threads as across processes, and never taken through a planted link.
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::platform::FileLock;
using vorn::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another thread's `take` of a lock waits while `held` holds it, and ends
// once `held` lets go.
template <typename Lock>
void expect_waits_for(std::optional<Lock>& held, const std::function<void()>& take) {
  std::atomic<bool> taken = false;
  std::jthread other([&] {
    take();
    taken = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(taken);
  held.reset();
  other.join();
  EXPECT_TRUE(taken);
}

TEST(FileLock, OneHolderAtATime) {
  TempDir tmp;
  const fs::path file = tmp / "state.lock";
  std::optional<FileLock> first(std::in_place, file);
  expect_waits_for(first, [&] { FileLock second(file); });
  EXPECT_FALSE(fs::exists(file));
}

// A lock file is the user's alone whatever the umask, like the files locks
// guard; one that is there already is only read, so a lock file that may not
// be written serves as well.
TEST(FileLock, LockFilesAreTheUsersAloneAndOnlyRead) {
  TempDir tmp;
  const fs::path file = tmp / "state.lock";
  for (const mode_t umask : {mode_t{0}, mode_t{077}}) {
    const mode_t mask = ::umask(umask);
    {
      FileLock lock(file);
      EXPECT_EQ(vorn::test::file_mode(file), 0600u) << umask;
    }
    ::umask(mask);
  }
  vorn::test::write_file(file, "", 0444);
  { FileLock lock(file); }
  EXPECT_FALSE(fs::exists(file));
  // One of the user's that others may open, as an older build left them, is
  // the user's alone once a run takes it.
  for (const mode_t mode : {mode_t{0644}, mode_t{0666}, mode_t{0400}}) {
    vorn::test::write_file(file, "", mode);
    FileLock lock(file);
    EXPECT_EQ(vorn::test::file_mode(file), 0600u) << std::oct << mode;
  }
}

// A line of /proc/locks names the holder of a flock on one file: its device
// (major and minor in hexadecimal) and inode; a waiter's line, a POSIX lock
// and another file's lock name none.
TEST(FileLock, TheHolderIsReadFromProcLocks) {
  const dev_t device = ::makedev(0xfe, 0x01);
  const struct {
    const char* line;
    std::optional<pid_t> holder;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 4321 fe:01:123456 0 EOF", 4321},
      {"12: FLOCK  ADVISORY  READ 77 fe:01:123456 0 EOF", 77},
      {"1: -> FLOCK  ADVISORY  WRITE 4322 fe:01:123456 0 EOF", std::nullopt},
      {"2: POSIX  ADVISORY  WRITE 4321 fe:01:123456 0 EOF", std::nullopt},
      {"3: OFDLCK ADVISORY  WRITE -1 fe:01:123456 0 EOF", std::nullopt},
      {"4: FLOCK  ADVISORY  WRITE 4321 fe:01:123457 0 EOF", std::nullopt},
      {"5: FLOCK  ADVISORY  WRITE 4321 fe:10:123456 0 EOF", std::nullopt},
      {"6: FLOCK  ADVISORY  WRITE 4321 254:1:123456 0 EOF", std::nullopt},
      {"7: FLOCK  ADVISORY  WRITE 4321x fe:01:123456 0 EOF", std::nullopt},
      {"8: FLOCK  ADVISORY", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vorn::platform::flock_holder_in(c.line, device, 123456), c.holder);
  }
}

// What stands at a lock file's name and is no regular file (planted by
// another user, say) is refused at once, saying what it is: a FIFO would
// otherwise keep the open waiting, and a link could lead anywhere.
TEST(FileLock, ALockNameThatIsNoLockFileIsRefusedAndNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& other)> make;
  };
  const Case cases[] = {
      {"a symbolic link", [](const fs::path& lock, const fs::path& other) {
         fs::create_symlink(other, lock);
       }},
      {"a symbolic link", [](const fs::path& lock, const fs::path& other) {
         fs::create_symlink(other.string() + ".missing", lock);
       }},
      {"a FIFO", [](const fs::path& lock, const fs::path&) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
       }},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path lock = tmp / "state.lock";
    vorn::test::write_file(tmp / "other", "other program's file");
    c.make(lock, tmp / "other");
    const auto before = vorn::test::file_tree(tmp.path());
    try {
      FileLock taken(lock);
      ADD_FAILURE() << "locked";
    } catch (const vorn::platform::FsError& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed to open file `" + lock.string() + "`: it is " + c.what +
                    ", not a lock file of vorn's; remove it (or have its owner remove it) and "
                    "try again");
    }
    EXPECT_EQ(vorn::test::file_tree(tmp.path()), before);
    EXPECT_EQ(vorn::test::read_file(tmp / "other"), "other program's file");
  }
  TempDir tmp;
  try {
    FileLock taken(tmp / "none" / "state.lock");
    ADD_FAILURE() << "locked";
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open file `" + (tmp / "none" / "state.lock").string() +
                                         "`: No such file or directory");
  }
}

// A wait the user should hear of: told once, and only when another holder
// keeps the lock past the patience given.
TEST(FileLock, ALongWaitIsToldOnce) {
  TempDir tmp;
  const fs::path file = tmp / "state.lock";
  int told_when_free = 0;
  { FileLock free(file, 50ms, [&] { ++told_when_free; }); }
  EXPECT_EQ(told_when_free, 0);

  std::optional<FileLock> first(std::in_place, file);
  std::atomic<int> told = 0;
  std::atomic<bool> second_held = false;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration told_after{};
  std::jthread waiter([&] {
    FileLock second(file, 200ms, [&] {
      told_after = std::chrono::steady_clock::now() - start;
      ++told;
    });
    second_held = true;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(second_held);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_held);
  EXPECT_EQ(told, 1);
  EXPECT_GE(told_after, 200ms);
}

// A wait that may give up tries again after each pause it is allowed, and
// once none is allowed says that another holds the lock; a free lock is
// taken without a pause.
TEST(FileLock, AWaitThatMayGiveUpGivesUpWhenItsPausesRunOut) {
  TempDir tmp;
  const fs::path settings = tmp / "settings.json";
  const fs::path file = vorn::platform::change_lock_path(settings);
  int pauses = 0;
  const vorn::platform::LockPause three = [&](std::chrono::milliseconds pause) {
    if (pauses == 3) return false;
    ++pauses;
    std::this_thread::sleep_for(pause);
    return true;
  };
  { FileLock free(file, three); }
  EXPECT_EQ(pauses, 0);

  std::optional<FileLock> held(std::in_place, file);
  std::atomic<bool> gave_up = false;
  std::jthread other([&] {
    try {
      FileLock second(file, three);
      ADD_FAILURE() << "the lock was granted while held";
    } catch (const vorn::platform::LockedElsewhere& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed to lock file `" + file.string() + "`: another process holds it");
      gave_up = true;
    }
  });
  other.join();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(pauses, 3);

  expect_waits_for(held, [&] {
    vorn::platform::FileChangeLock lock(settings, [](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      return true;
    });
  });
}

// The lock of one file goes with its last holder, and stays one lock all the
// same: a run that waited on the removed lock file takes the lock again on the
// file that stands there now instead of holding it beside another run.
TEST(FileChangeLock, RemovedOnReleaseAndStillOneHolder) {
  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  {
    vorn::platform::FileChangeLock lock(file);
    EXPECT_EQ(vorn::test::file_mode(tmp / "settings.json.vorn_lock"), 0600u);
  }
  EXPECT_FALSE(fs::exists(tmp / "settings.json.vorn_lock"));

  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  {
    std::vector<std::jthread> runs;
    for (int t = 0; t < 8; ++t) {
      runs.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          vorn::platform::FileChangeLock lock(file);
          if (inside++ != 0) ++overlaps;
          std::this_thread::sleep_for(50us);
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(fs::exists(tmp / "settings.json.vorn_lock"));
}

// Asking again for a lock the thread holds would wait for ever: it is refused.
// Another thread waits for it as for any other holder.
TEST(FileChangeLock, TheHoldingThreadIsRefusedAnotherWaits) {
  TempDir tmp;
  const fs::path file = tmp / "config.json";
  std::optional<vorn::platform::FileChangeLock> held(std::in_place, file);
  try {
    vorn::platform::FileChangeLock again(file);
    ADD_FAILURE() << "the second lock was granted";
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to lock file `" +
                                         (tmp / "config.json.vorn_lock").string() +
                                         "`: Resource deadlock avoided");
  }
  expect_waits_for(held, [&] { vorn::platform::FileChangeLock lock(file); });
}

// A file written through links is replaced where the links end: its lock is
// there too, so runs that reach it by any of its names take turns.
TEST(FileChangeLock, TheFileTheLinksEndAtIsLocked) {
  TempDir tmp;
  vorn::test::write_file(tmp / "dotfiles" / "config.json", "{}");
  fs::create_symlink("dotfiles/config.json", tmp / "first.json");
  fs::create_symlink("first.json", tmp / "second.json");
  fs::create_symlink("dotfiles/new.json", tmp / "dangling.json");
  std::optional<vorn::platform::FileChangeLock> held(std::in_place, tmp / "second.json");
  EXPECT_TRUE(fs::exists(tmp / "dotfiles" / "config.json.vorn_lock"));
  EXPECT_FALSE(fs::exists(tmp / "second.json.vorn_lock"));
  expect_waits_for(held,
                   [&] { vorn::platform::FileChangeLock lock(tmp / "dotfiles" / "config.json"); });
  {
    vorn::platform::FileChangeLock lock(tmp / "dangling.json");
    EXPECT_TRUE(fs::exists(tmp / "dotfiles" / "new.json.vorn_lock"));
  }
  EXPECT_EQ(vorn::test::file_tree(tmp.path()),
            (std::set<std::string>{"dangling.json", "dotfiles", "dotfiles/config.json",
                                   "first.json", "second.json"}));
}

// The lock of a file is made beside the file its links end at, so that end
// is looked at first: anything but a file there (a device node, as
// /dev/null; a FIFO; a socket) is refused naming the user's own file, and
// nothing is made beside it.
TEST(FileChangeLock, NothingIsMadeBesideWhatIsNoFile) {
  struct Case {
    const char* title;
    bool through_link;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"a FIFO", false, [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
      {"a link to a FIFO", true, [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
      {"a link to a device", true,
       [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir tmp;
    fs::create_directories(tmp / "dev");
    fs::create_directories(tmp / "config");
    const fs::path end = c.through_link ? tmp / "dev" / "null" : tmp / "config" / "auth.json";
    if (!c.make(end)) {
      std::cout << "skipped " << c.title << ": " << std::strerror(errno) << "\n";
      continue;
    }
    const fs::path file = tmp / "config" / "auth.json";
    if (c.through_link) fs::create_symlink(end, file);
    const auto before = vorn::test::file_tree(tmp.path());
    try {
      vorn::platform::FileChangeLock lock(file);
      ADD_FAILURE() << "locked";
    } catch (const vorn::platform::FsError& e) {
      EXPECT_EQ(std::string(e.what()), "failed to open file `" + file.string() + "`: not a regular file");
    }
    EXPECT_EQ(vorn::test::file_tree(tmp.path()), before);
  }
}

class FileChangeLockAsRoot : public vorn::test::AsRoot<> {};

// The links another user planted in a shared sticky folder are not followed
// to a lock either: nothing is made beside the file they lead to.
TEST_F(FileChangeLockAsRoot, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  vorn::test::write_file(tmp / "home" / "settings.json", "{}");
  ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, tmp / "home" / "settings.json",
                                         shared / "settings.json"));
  const auto before = vorn::test::file_tree(tmp.path());
  try {
    vorn::platform::FileChangeLock lock(shared / "settings.json");
    ADD_FAILURE() << "locked";
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, std::string("failed to follow link `").size()),
              "failed to follow link `");
  }
  EXPECT_EQ(vorn::test::file_tree(tmp.path()), before);
}

// flock needs only a descriptor to read: another user who could open the
// user's lock file could hold it, and keep the user's runs waiting. Its mode
// refuses them the open, in a folder they may enter.
TEST_F(FileChangeLockAsRoot, AnotherUserCannotOpenTheUsersLockFile) {
  TempDir tmp;
  const fs::path folder = tmp / "project";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const int open_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_folder, 0);
  // The file it guards, which anyone may read here: the folder lets them
  // reach what is in it.
  vorn::test::write_file(folder / "settings.json", "{}", 0644);
  const auto opens = [&](const char* name) {
    return vorn::test::act_as(vorn::test::kOtherUser, [&] {
      return ::openat(open_folder, name, O_RDONLY | O_CLOEXEC) >= 0;
    });
  };
  {
    vorn::platform::FileChangeLock lock(folder / "settings.json");
    EXPECT_TRUE(opens("settings.json"));
    EXPECT_FALSE(opens("settings.json.vorn_lock"));
  }
  ::close(open_folder);
}

// A lock root makes in a folder of a user's (a `sudo vorn` that kept HOME)
// is the folder owner's, still 0600: the user's runs open it and wait on it,
// where they could not open one of root's. In root's own folder it stays
// root's.
TEST_F(FileChangeLockAsRoot, ALockRootMakesInAUsersFolderIsTheirs) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path users = tmp / "home";
  fs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  ASSERT_EQ(::chmod(users.c_str(), 0700), 0);
  const int open_folder = ::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open_folder, 0);
  {
    vorn::platform::FileChangeLock lock(users / "config.json");
    struct stat st {};
    ASSERT_EQ(::stat((users / "config.json.vorn_lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vorn::test::kOtherUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The user can open it to wait on it, and does not get it while root holds it.
    EXPECT_TRUE(vorn::test::act_as(vorn::test::kOtherUser, [&] {
      const int fd = ::openat(open_folder, "config.json.vorn_lock", O_RDONLY | O_CLOEXEC);
      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }));
  }
  ::close(open_folder);
  {
    vorn::platform::FileChangeLock lock(tmp / "state.json");
    EXPECT_EQ(fs::status(tmp / "state.json.vorn_lock").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "state.json.vorn_lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST(FileChangeLock, LockFileNames) {
  const std::string longest(NAME_MAX, 'n');
  const struct {
    fs::path file;
    fs::path lock;
  } cases[] = {
      {"/home/u/.cursor/mcp.json", "/home/u/.cursor/mcp.json.vorn_lock"},
      {"config.json", "config.json.vorn_lock"},
      {fs::path("/d") / longest,
       fs::path("/d") / (longest.substr(0, NAME_MAX - 10) + ".vorn_lock")},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::platform::change_lock_path(c.file), c.lock);
}

// One byte from `fd` within `limit`; 0 when none came or the writer went.
char byte_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

void send_byte(int fd, char c) { [[maybe_unused]] auto n = ::write(fd, &c, 1); }

// From here on every unlink the calling thread makes (and only that thread:
// threads started before keep theirs) waits at a listener until it lets the
// call go on. Gives the listener, or -1 where the system has no such filter.
int hold_up_unlinks_of_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 2, 0),
#ifdef SYS_unlink
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlink, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Lets the held-up unlinks go on; the first only once `go` gives a byte,
// after telling `told` that it waits.
void let_unlinks_go(int listener, int told, int go) {
  bool first = true;
  while (true) {
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (first) {
      first = false;
      send_byte(told, 'U');
      byte_within(go, std::chrono::milliseconds(60000));
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int in() const { return fds[0]; }
  int out() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// A process holding `lock` as the user `uid` (flock(1)), until its standard
// input ends.
vorn::platform::PipedChild hold_as(uid_t uid, const fs::path& lock) {
  vorn::platform::ProcessOptions o;
  o.argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
            "--clear-groups", "flock", lock.string(), "sh", "-c", "echo taken; cat >/dev/null"};
  auto holder = vorn::platform::spawn_piped(o);
  EXPECT_EQ(byte_within(holder.out.get(), 10s), 't');
  return holder;
}

// A lock held by a process of another account (neither the user's nor
// root's) is not waited for: the run is refused at the end of its patience,
// naming the holder, without the notice of a wait. One root holds (a `sudo
// vorn` that kept HOME) is waited for, told once, as the user's own are.
TEST_F(FileChangeLockAsRoot, AnotherAccountsHolderIsNamedRootsIsWaitedFor) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path lock = tmp / "settings.json.vorn_lock";
  vorn::test::write_file(lock, "", 0644);
  auto theirs = hold_as(vorn::test::kOtherUser, lock);
  int told = 0;
  try {
    FileLock taken(lock, 50ms, [&] { ++told; });
    ADD_FAILURE() << "the lock was granted while held";
  } catch (const vorn::platform::LockedElsewhere& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to lock file `" + lock.string() + "`: it is held by a process of " +
                  std::string(vorn::test::kOtherUserName) + " (pid " +
                  std::to_string(theirs.child.pid()) +
                  "), not by a vorn run of yours, so vorn does not wait for it; end that process "
                  "(or have its owner end it) and try again");
  }
  EXPECT_EQ(told, 0);
  theirs.in.close();
  EXPECT_EQ(theirs.child.wait(), 0);

  // Root holds the other user's lock file, and their run waits for it.
  ASSERT_EQ(::chown(lock.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  auto roots = hold_as(0, lock);
  Pipe said;
  std::jthread waiter([&] {
    EXPECT_TRUE(vorn::test::act_as(vorn::test::kOtherUser, [&] {
      // Root's holder reads to the end of its input, which this copy would keep open.
      ::close(roots.in.get());
      FileLock lock_of_theirs(lock, 50ms, [&] { send_byte(said.out(), 'w'); });
      send_byte(said.out(), 'L');
      return true;
    }));
  });
  EXPECT_EQ(byte_within(said.in(), 10s), 'w');
  roots.in.close();
  EXPECT_EQ(roots.child.wait(), 0);
  EXPECT_EQ(byte_within(said.in(), 10s), 'L');
}

const vorn::platform::LockPause kNoWait = [](std::chrono::milliseconds) { return false; };

// A run ended by a signal while a worker thread holds a lock: the signal path
// removes the lock file, and the worker lets go meanwhile. However slow that
// removal is (here it waits at a listener until the test lets it go on), it
// never takes away the lock file of another run that took the lock in the
// meantime, so the lock never has two holders.
TEST(FileLockExit, ASlowRemovalOnTheWayOutNeverMakesTwoHolders) {
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    TempDir tmp;
    const fs::path file = tmp / "state.lock";
    Pipe status, release, go;
    const pid_t pid = ::fork();
    if (pid == 0) {
      vorn::platform::install_signal_policy();
      // The signal is handled on the main thread alone, whose unlinks are
      // held up; the holder's own are not.
      const sigset_t exit_set = vorn::platform::exit_signals();
      ::pthread_sigmask(SIG_BLOCK, &exit_set, nullptr);
      std::atomic<int> listener = -1;
      std::thread holder([&] {
        {
          FileLock lock(file);
          send_byte(status.out(), 'L');
          byte_within(release.in(), std::chrono::milliseconds(60000));
        }
        send_byte(status.out(), 'r');
        while (true) ::pause();
      });
      std::thread passer([&] {
        while (listener < 0) ::usleep(1000);
        let_unlinks_go(listener, status.out(), go.in());
      });
      const int fd = hold_up_unlinks_of_this_thread();
      if (fd < 0) ::_exit(98);
      listener = fd;
      ::pthread_sigmask(SIG_UNBLOCK, &exit_set, nullptr);
      send_byte(status.out(), 'F');
      while (true) ::pause();
    }
    ::close(std::exchange(status.fds[1], -1));
    const std::set<char> ready{byte_within(status.in(), 10s), byte_within(status.in(), 10s)};
    if (ready != std::set<char>{'F', 'L'}) {
      ::kill(pid, SIGKILL);
      int wait_status = 0;
      ::waitpid(pid, &wait_status, 0);
      if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 98) {
        GTEST_SKIP() << "this system holds up no system call for a test";
      }
      FAIL() << "the run did not take the lock";
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(byte_within(status.in(), 10s), 'U') << "the signal path removed nothing";
    send_byte(release.out(), 'R');
    byte_within(status.in(), 300ms);  // the holder has let go, or waits for the removal

    // Another run tries the lock while the removal is held up, then a third
    // once the first run is gone.
    std::optional<FileLock> second;
    try {
      second.emplace(file, kNoWait);
    } catch (const vorn::platform::LockedElsewhere&) {
    }
    send_byte(go.out(), 'G');
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM) << wait_status;
    bool third = false;
    std::thread([&] {
      try {
        FileLock lock(file, kNoWait);
        third = true;
      } catch (const vorn::platform::LockedElsewhere&) {
      }
    }).join();
    EXPECT_FALSE(second.has_value() && third) << "two runs held the lock at once";
    EXPECT_TRUE(second.has_value() || third) << "nobody could take the lock";
  }
}

}  // namespace
