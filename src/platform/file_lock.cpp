#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/owner.hpp"

namespace vorn::platform {

namespace {

// The locks this process holds, and which thread took each: a thread that
// asks again for a lock it holds would wait for itself for ever.
struct Holder {
  dev_t device;
  ino_t inode;
  std::thread::id thread;
};

std::mutex& holders_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Holder>& holders() {
  static std::vector<Holder> list;
  return list;
}

bool held_by_this_thread(const struct stat& st) {
  std::lock_guard guard(holders_mutex());
  const auto self = std::this_thread::get_id();
  return std::any_of(holders().begin(), holders().end(), [&](const Holder& h) {
    return h.device == st.st_dev && h.inode == st.st_ino && h.thread == self;
  });
}

constexpr std::string_view kLockSuffix = ".vorn_lock";

// The user's alone, like the files the locks guard: flock needs only a
// descriptor to read, so whoever may open a lock file may hold it and keep
// every run of the user's waiting. No other user's run waits on it: another
// user's lock file is refused where others may change the folder, and
// elsewhere nobody else makes files.
constexpr mode_t kLockFileMode = 0600;

FsError open_failure(const Place& place, const std::filesystem::path& path, int err) {
  const auto st = err == EACCES ? place.folder.entry(place.name) : std::nullopt;
  if (st && st->st_uid != ::geteuid()) {
    return FsError(fmt::format("failed to open file {}: {}; it is another user's lock file, which "
                               "may be left over from a vorn run that was killed, and may be "
                               "removed if no vorn run is using it",
                               quoted_path(path), std::strerror(err)),
                   std::error_code(err, std::generic_category()));
  }
  return fs_error(fmt::format("failed to open file {}", quoted_path(path)), err);
}

// Another user's lock file where others may change the folder: they may hold
// it for as long as they like, and every run would wait for them.
Refusal others_lock_refusal(const Place& place, const std::filesystem::path& path, uid_t owner) {
  return others_entry_refusal(fmt::format("failed to lock file {}", quoted_path(path)), owner,
                              place.folder,
                              "vorn waits only on lock files of its own user or of root; remove it "
                              "(or have its owner remove it) and try again");
}

FsError no_lock_file(const std::filesystem::path& path, mode_t mode) {
  const char* what = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISDIR(mode)  ? "a folder"
                                      : "a device";
  return FsError(fmt::format("failed to open file {}: it is {}, not a lock file of vorn's; remove "
                             "it (or have its owner remove it) and try again",
                             quoted_path(path), what),
                 std::make_error_code(std::errc::invalid_argument));
}

// A lock file root makes in a folder of a user's (a `sudo vorn` that kept
// HOME) is given to the folder's owner: root's own, 0600, it would stop the
// user's runs, which could not open it to wait on it.
void give_to_folders_owner(const Place& place, const FileHandle& made) {
  if (::geteuid() != 0) return;
  struct stat folder {};
  if (::fstat(place.folder.fd(), &folder) != 0 || folder.st_uid == 0) return;
  (void)::fchown(made.get(), folder.st_uid, folder.st_gid);
}

// The lock file, opened for reading only: flock needs no more, and a lock
// file that may not be written serves as well. An existing one is opened without
// O_CREAT, which the kernel may refuse for another user's file in a shared
// sticky folder; a new one is made exclusively and given its mode whatever
// the umask. Anything but a regular file at the name is refused unopened
// (a FIFO would keep the open waiting, a device could answer it), and once
// more after the open in case it was put there meanwhile.
FileHandle open_lock_file(const Place& place, const std::filesystem::path& path) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  constexpr int kAttempts = 100;
  // Another run may make or remove the file between the two opens.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto named = place.folder.entry(place.name);
    if (named && !S_ISREG(named->st_mode)) throw no_lock_file(path, named->st_mode);
    if (named && place.folder.planted_here(*named)) throw others_lock_refusal(place, path, named->st_uid);
    std::optional<FileHandle> existing, made;
    try {
      existing = place.folder.open_at(place.name, kFlags);
      if (!existing) made = place.folder.open_at(place.name, kFlags | O_CREAT | O_EXCL, kLockFileMode);
    } catch (const FsError& e) {
      const int err = e.code().value();
      if (err == ELOOP && (named = place.folder.entry(place.name)) && S_ISLNK(named->st_mode)) {
        throw no_lock_file(path, named->st_mode);
      }
      throw open_failure(place, path, err);
    }
    if (existing) {
      struct stat opened {};
      if (::fstat(existing->get(), &opened) == 0 && !S_ISREG(opened.st_mode)) {
        throw no_lock_file(path, opened.st_mode);
      }
      if (place.folder.planted_here(opened)) throw others_lock_refusal(place, path, opened.st_uid);
      // One of the user's that others may open (an older build made them
      // 0644): made the user's alone, so that no other user's run opens it
      // to hold it from now on.
      if (opened.st_uid == ::geteuid() && (opened.st_mode & 07777) != kLockFileMode) {
        (void)::fchmod(existing->get(), kLockFileMode);
      }
      return std::move(*existing);
    }
    if (made) {
      (void)::fchmod(made->get(), kLockFileMode);
      give_to_folders_owner(place, *made);
      return std::move(*made);
    }
    // Made by another run between the two opens: looked at again.
  }
  throw open_failure(place, path, EEXIST);
}

// The processes that /proc/locks names as holding a flock on the file, read
// a line at a time: a machine may hold any number of locks.
std::vector<pid_t> flock_holders_of(const struct stat& file) {
  std::vector<pid_t> out;
  FileHandle locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (locks.get() < 0) return out;
  std::string pending;
  char chunk[16384];
  while (true) {
    const ssize_t n = ::read(locks.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (auto pid = flock_holder_in(line, file.st_dev, file.st_ino)) out.push_back(*pid);
    }
    pending.erase(0, start);
  }
  return out;
}

// The effective user of a process, from /proc; nothing when it cannot be read.
std::optional<uid_t> effective_user_of(pid_t pid) {
  std::string status;
  try {
    status = read_small_file(fmt::format("/proc/{}/status", pid), kSmallFileLimit);
  } catch (const FsError&) {
    return std::nullopt;
  }
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
  return static_cast<uid_t>(effective);
}

// The holder of the lock on `file` that no run waits for, as the refusal
// names it ("a process of nobody (uid 65534) (pid 4321)"): a process of an
// account neither the user's nor root's, which may hold it for as long as
// it likes. Root's are waited for, as root's lock files are: a `sudo vorn`
// that kept HOME takes the user's locks (give_to_folders_owner). A holder
// whose process cannot be read is another account's when the system does
// not let the user signal it (/proc hides others' processes); one that is
// gone, or in another pid namespace (pid 0), is not known, and waited for.
std::optional<std::string> foreign_holder(const struct stat& file) {
  const uid_t self = ::geteuid();
  for (const pid_t pid : flock_holders_of(file)) {
    if (pid <= 0 || pid == ::getpid()) continue;
    if (const auto uid = effective_user_of(pid)) {
      if (*uid != self && *uid != 0) return fmt::format("a process of {} (pid {})", user_name(*uid), pid);
    } else if (::kill(pid, 0) != 0 && errno == EPERM) {
      return fmt::format("a process of another user (pid {})", pid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> flock_holder_in(std::string_view line, dev_t device, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4321 fe:01:123456 0 EOF"; a waiter's line has
  // "->" after its number.
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() < 6 || words[1] != "FLOCK") return std::nullopt;
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode_number = 0;
  long pid = 0;
  char rest = 0;
  const std::string number(words[4]);
  const std::string place(words[5]);
  if (std::sscanf(number.c_str(), "%ld%c", &pid, &rest) != 1 ||
      std::sscanf(place.c_str(), "%x:%x:%llu%c", &major_number, &minor_number, &inode_number, &rest) != 3) {
    return std::nullopt;
  }
  if (::makedev(major_number, minor_number) != device || inode_number != inode) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool is_locked_elsewhere(const std::exception& error) {
  if (dynamic_cast<const LockedElsewhere*>(&error)) return true;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return is_locked_elsewhere(inner);
  } catch (...) {
  }
  return false;
}

namespace {

Place lock_place(const std::filesystem::path& lock_file) {
  return locate(lock_file, FinalLink::Keep, "failed to open file");
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_file)
    : FileLock(lock_place(lock_file), std::chrono::milliseconds::max(), nullptr, nullptr) {}

FileLock::FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience,
                   const std::function<void()>& waiting)
    : FileLock(lock_place(lock_file), patience, &waiting, nullptr) {}

FileLock::FileLock(const std::filesystem::path& lock_file, const LockPause& pause)
    : FileLock(lock_place(lock_file), std::chrono::milliseconds::max(), nullptr,
               pause ? &pause : nullptr) {}

FileLock::FileLock(Place place, std::chrono::milliseconds patience,
                   const std::function<void()>* waiting, const LockPause* pause)
    : place_(std::move(place)), path_(place_.shown()) {
  acquire(patience, waiting, pause);
}

void FileLock::acquire(std::chrono::milliseconds patience, const std::function<void()>* waiting,
                       const LockPause* pause) {
  // The lock gives no sign when it is released, so it is looked at in short
  // steps. Once the patience is over (at once for a wait nobody hears of),
  // the holder is looked up at each longer step: another account's process
  // is named instead of waited for, and only then is the user told of the
  // wait.
  const auto until = waiting ? std::chrono::steady_clock::now() + patience
                             : std::chrono::steady_clock::now();
  constexpr std::chrono::milliseconds kStep{10};
  constexpr std::chrono::milliseconds kHolderStep{50};
  while (true) {
    FileHandle fd = open_lock_file(place_, path_);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
      const int err = errno;
      throw fs_error(fmt::format("failed to lock file {}", quoted_path(path_)), err);
    }
    if (held_by_this_thread(opened)) {
      throw fs_error(fmt::format("failed to lock file {}", quoted_path(path_)), EDEADLK);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int err = errno;
        throw fs_error(fmt::format("failed to lock file {}", quoted_path(path_)), err);
      }
      if (pause) {
        if (!(*pause)(kStep)) {
          throw LockedElsewhere(
              fmt::format("failed to lock file {}: another process holds it", quoted_path(path_)),
              std::error_code(EWOULDBLOCK, std::generic_category()));
        }
      } else if (std::chrono::steady_clock::now() >= until) {
        if (const auto holder = foreign_holder(opened)) {
          throw LockedElsewhere(
              fmt::format("failed to lock file {}: it is held by {}, not by a vorn run of yours, "
                          "so vorn does not wait for it; end that process (or have its owner end "
                          "it) and try again",
                          quoted_path(path_), *holder),
              std::error_code(EWOULDBLOCK, std::generic_category()));
        }
        if (waiting && *waiting) (*waiting)();
        waiting = nullptr;
        std::this_thread::sleep_for(kHolderStep);
      } else {
        std::this_thread::sleep_for(kStep);
      }
    }
    // The holder before may have removed the file on its way out; then the
    // lock is on a file nobody else will open, and the name is tried again.
    const auto named = place_.folder.entry(place_.name);
    if (!named || named->st_dev != opened.st_dev || named->st_ino != opened.st_ino) continue;
    fd_ = std::move(fd);
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    {
      std::lock_guard guard(holders_mutex());
      holders().push_back({device_, inode_, std::this_thread::get_id()});
    }
    // Only the holder may remove the name: anyone else could take away a
    // lock file that another run holds by then.
    removal_ = LiveLockFile(place_.folder.fd(), place_.name);
    return;
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : place_(std::move(other.place_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      removal_(std::move(other.removal_)) {}

FileLock::~FileLock() {
  if (fd_.get() < 0) return;
  {
    std::lock_guard guard(holders_mutex());
    auto& list = holders();
    auto it = std::find_if(list.begin(), list.end(), [&](const Holder& h) {
      return h.device == device_ && h.inode == inode_ && h.thread == std::this_thread::get_id();
    });
    if (it == list.end()) {
      it = std::find_if(list.begin(), list.end(),
                        [&](const Holder& h) { return h.device == device_ && h.inode == inode_; });
    }
    if (it != list.end()) list.erase(it);
  }
  // Removed while still locked, so that nobody can lock the old file and
  // take it for the current one; unless the signal path has removed it
  // already. In a shared sticky folder root's lock file cannot be removed
  // by a user; it stays for root's next run, and serves everyone meanwhile.
  if (removal_.take_back_removal()) {
    try {
      (void)place_.folder.remove(place_.name);
    } catch (const FsError&) {
    }
  }
}

namespace {

std::string change_lock_name(std::string name) {
  if (name.size() + kLockSuffix.size() > NAME_MAX) name.resize(NAME_MAX - kLockSuffix.size());
  return name + std::string(kLockSuffix);
}

// Beside the file the writer replaces, which must be one: a lock beside
// /dev/null would be a file made in /dev.
Place change_lock_of(const std::filesystem::path& file) {
  Place place = replaceable_file(file, AtLink::WriteThrough, "failed to open file", "failed to open file");
  place.name = change_lock_name(std::move(place.name));
  return place;
}

// The notice of a run kept waiting for the lock of `file`.
std::function<void()> waiting_notice(const std::filesystem::path& file) {
  return [file] {
    std::fputs(
        fmt::format("Waiting for another vorn run to finish changing {}…\n", file.string()).c_str(),
        stderr);
    std::fflush(stderr);
  };
}

}  // namespace

std::filesystem::path change_lock_path(const std::filesystem::path& file) {
  return file.parent_path() / change_lock_name(file.filename().string());
}

FileChangeLock::FileChangeLock(const std::filesystem::path& file)
    : lock_(change_lock_of(file), kPatience, waiting_notice(file)) {}

FileChangeLock::FileChangeLock(const Place& file)
    : lock_(Place{file.folder.duplicate(), change_lock_name(file.name)}, kPatience,
            waiting_notice(file.shown())) {}

FileChangeLock::FileChangeLock(const std::filesystem::path& file, const LockPause& pause)
    : lock_(change_lock_of(file), pause) {}

}  // namespace vorn::platform
