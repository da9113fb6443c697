#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 100;

// A temporary's name is "<target's name>.vorn_tmp.<8 hex digits>", and the
// file a child writes beside the target is named after the temporary that
// claims it (ChildOutput): "<target's name>.vorn_out.<the same digits>".
constexpr std::string_view kTempMark = ".vorn_tmp";
constexpr std::string_view kChildMark = ".vorn_out";
static_assert(kTempMark.size() == kChildMark.size());
constexpr std::size_t kTempSuffixSize = kTempMark.size() + 1 + kOwnNameDigits;

// The target's file name as its temporaries begin with it: shortened so that
// a temporary's whole name is no longer than a file name may be.
std::string temporary_stem(std::string name) {
  if (name.size() + kTempSuffixSize > NAME_MAX) name.resize(NAME_MAX - kTempSuffixSize);
  return name;
}

// The name of the child's file that the temporary `claim` claims.
std::string child_file_of(std::string_view claim) {
  const std::size_t digits = claim.size() - kOwnNameDigits - 1;
  const std::size_t mark = digits - kTempMark.size();
  return std::string(claim.substr(0, mark)) + std::string(kChildMark) +
         std::string(claim.substr(digits));
}

// Whether `entry` is exactly the name of a temporary of some file.
bool is_temporary_name(std::string_view entry) {
  const auto stem = own_name_stem(entry);
  return stem && stem->size() > kTempMark.size() && stem->ends_with(kTempMark);
}

// A working folder's mode is this exactly: 0700 and the mark, set by
// PrivateFolder whatever the umask. A pulled folder never has the sticky bit
// (neither vorn nor adb makes one with it), so one that the headset named
// like a working folder is never taken for a leftover, even under a umask of
// 077.
constexpr mode_t kWorkingFolderMode = kOwnMark | S_IRWXU;

// Whose slots a working folder takes its name from: the user's, whatever file
// it is for, so that any run of theirs that makes a child's output in a
// folder clears the working folders (a folder's copy, maybe large) that a
// killed run of theirs left there. Other users' have other names.
std::string working_folder_key() { return fmt::format("user {}", ::geteuid()); }

// The kinds of entry vorn leaves behind when it is killed outright.
enum class Leftover {
  Temporary,      // a temporary (AtomicFile, a child's claim): a file with the mark
  WorkingFolder,  // a WorkingFolder: a folder of mode kWorkingFolderMode exactly
  WorkingFile,    // a locked file made with the mark (create_locked_file): a file
                  // with the mark, and no child's file beside it
};

// An entry taken as a leftover: the descriptor holding its lock, and what it is.
struct Claim {
  FileHandle entry;
  struct stat st;
};

// The one test of what vorn left: takes `name` in `in` when its descriptor
// shows it made by vorn and no live writer holds it: the user's, of its kind
// and with its mark, that this process could lock (every writer keeps its
// entry locked until it is done with it, and the lock dies with the writer),
// still at the name once locked. The caller has checked the name. The claim
// holds until it goes: the entry is removed before it is let go.
std::optional<Claim> claim_abandoned(const Folder& in, const std::string& name,
                                     Leftover kind) try {
  const bool folder = kind == Leftover::WorkingFolder;
  std::optional<FileHandle> opened_entry =
      in.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0));
  if (!opened_entry) return std::nullopt;
  FileHandle entry = std::move(*opened_entry);
  struct stat opened {};
  if (::fstat(entry.get(), &opened) != 0 || !is_users(opened)) return std::nullopt;
  bool right_kind = false;
  switch (kind) {
    case Leftover::Temporary:
    case Leftover::WorkingFile:
      right_kind = S_ISREG(opened.st_mode) && (opened.st_mode & kOwnMark) != 0;
      break;
    case Leftover::WorkingFolder:
      right_kind = S_ISDIR(opened.st_mode) && (opened.st_mode & 07777) == kWorkingFolderMode;
      break;
  }
  if (!right_kind || ::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct stat named {};
  if (::fstatat(in.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return Claim{std::move(entry), opened};
} catch (const FsError&) {
  // A link or another kind of entry at the name: not vorn's leftover.
  return std::nullopt;
}

// Removes what `claim` took at `name` in `in`, while it still holds it. A
// file goes by its name: where another user may change `in`, they may remove
// any file there themselves, so a swap since the claim costs nothing they
// could not take. A working folder goes through its descriptor
// (remove_open_folder). A temporary takes with it the file a child wrote
// under its claim (never a folder: one the child made there stays). False
// when something stays.
bool remove_claimed(const Folder& in, const std::string& name, const Claim& claim, Leftover kind) {
  if (kind == Leftover::WorkingFolder) {
    return remove_open_folder(in.fd(), name.c_str(), claim.entry.get());
  }
  if (kind == Leftover::Temporary) {
    const std::string child = child_file_of(name);
    if (::unlinkat(in.fd(), child.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  try {
    return in.remove(name);
  } catch (const FsError&) {
    return false;  // it stays for the next clean-up
  }
}

// Removes one leftover of `kind` at `name` when no live writer holds it;
// the size of the file removed.
std::optional<std::uint64_t> remove_if_abandoned(const Folder& in, const std::string& name,
                                                 Leftover kind) {
  const auto claimed = claim_abandoned(in, name, kind);
  if (!claimed || !remove_claimed(in, name, *claimed, kind)) return std::nullopt;
  return static_cast<std::uint64_t>(claimed->st.st_size);
}

// The names in `folder`; none when it cannot be read (its leftovers then
// stay for a later clean-up).
std::vector<std::string> names_or_none(const Folder& folder) {
  try {
    return folder.names();
  } catch (const FsError&) {
    return {};
  }
}

// Removes the leftovers of `kind` that killed writers left at the slots of
// `stem` for `key` in `in` (own_slot_name), each name looked up, the folder
// never read: true when a slot is free after, false when every one is taken
// (by a live writer, or by what is not vorn's leftover).
bool remove_from_slots(const Folder& in, std::string_view stem, std::string_view key,
                       Leftover kind) {
  bool free = false;
  for (int slot = 0; slot < kOwnNameSlots; ++slot) {
    const std::string name = own_slot_name(stem, key, slot);
    std::optional<struct stat> there;
    try {
      there = in.entry(name);
    } catch (const FsError&) {
      continue;
    }
    if (!there || remove_if_abandoned(in, name, kind)) free = true;
  }
  return free;
}

// Removes the leftovers of the file at `place` under any digits, read from
// the folder: its temporaries (when `temporaries`), and the working folders
// of `working_stem` there (none when empty).
void remove_listed_leftovers(const Place& place, bool temporaries, std::string_view working_stem) {
  const std::string stem = temporary_stem(place.name) + std::string(kTempMark);
  for (const auto& name : names_or_none(place.folder)) {
    if (temporaries && is_own_name(name, stem)) {
      (void)remove_if_abandoned(place.folder, name, Leftover::Temporary);
    } else if (!working_stem.empty() && is_own_name(name, working_stem)) {
      (void)remove_if_abandoned(place.folder, name, Leftover::WorkingFolder);
    }
  }
}

// The temporaries of the file at `place` that killed writers left, and the
// working folders of `working_stem` there (none when empty): those at the
// file's slots and at the user's, which is where writers make them. Only when
// every slot of a kind is taken will the writer draw a random name, under
// which what it leaves when killed is found by no look-up: then, and only
// then, the folder is read for that kind's leftovers under any digits.
void remove_leftovers_beside(const Place& place, std::string_view working_stem) {
  const std::string stem = temporary_stem(place.name) + std::string(kTempMark);
  const bool temporaries_taken =
      !remove_from_slots(place.folder, stem, place.name, Leftover::Temporary);
  const bool working_taken = !working_stem.empty() &&
                            !remove_from_slots(place.folder, working_stem, working_folder_key(),
                                               Leftover::WorkingFolder);
  if (temporaries_taken || working_taken) {
    remove_listed_leftovers(place, temporaries_taken,
                            working_taken ? working_stem : std::string_view{});
  }
}

// Removes `name` in `folder` while it still names the file open as `fd`. A
// slot's name is taken again by the next writer of the file once it is free:
// where someone else removed this file meanwhile, what is at the name now is
// that writer's, and stays.
void remove_own(const Folder& folder, const std::string& name, int fd) noexcept {
  struct stat own {};
  struct stat named {};
  if (::fstat(fd, &own) != 0 ||
      ::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    return;
  }
  (void)::unlinkat(folder.fd(), name.c_str(), 0);
}

// The plain absolute path of `folder` when anyone who resolves it while vorn
// holds the folder reaches that folder: each name on it a folder, none a
// link, none where another user could rename or replace it.
std::optional<std::string> steady_path(const Folder& folder) {
  char text[PATH_MAX];
  const std::string own = fmt::format("/proc/self/fd/{}", folder.fd());
  const ssize_t size = ::readlink(own.c_str(), text, sizeof text);
  if (size <= 0 || static_cast<std::size_t>(size) == sizeof text || text[0] != '/') {
    return std::nullopt;
  }
  std::string path(text, static_cast<std::size_t>(size));
  struct stat folder_st {};
  struct stat at_st {};
  FileHandle at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (::fstat(folder.fd(), &folder_st) != 0 || at.get() < 0 || ::fstat(at.get(), &at_st) != 0) {
    return std::nullopt;
  }
  for (std::size_t begin = 1; begin < path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    FileHandle next(
        ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st {};
    if (next.get() < 0 || ::fstat(next.get(), &next_st) != 0 ||
        platform::others_may_replace(at.get(), at_st, next_st)) {
      return std::nullopt;
    }
    at = std::move(next);
    at_st = next_st;
  }
  if (at_st.st_dev != folder_st.st_dev || at_st.st_ino != folder_st.st_ino) return std::nullopt;
  return path;
}

// The path by which a child reaches `name` in `folder` (see ChildOutput).
std::string child_path(const Folder& folder, const std::string& name) {
  if (auto steady = steady_path(folder)) {
    return *steady == "/" ? "/" + name : *steady + "/" + name;
  }
  return fmt::format("/proc/{}/fd/{}/{}", ::getpid(), folder.fd(), name);
}

}  // namespace

namespace {

// Takes the lock that marks a live writer on what it just made: false when a
// clean-up that took it in the moment before holds it (and removes it), or
// took and removed it already. Where the file system has no locks, clean-up
// cannot lock either and leaves every such entry alone.
bool locked_as_live(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat st {};
  return !(::fstat(fd, &st) == 0 && st.st_nlink == 0);
}

}  // namespace

namespace {

// create_locked_file, its names drawn first from the slots of `key` (the
// target's name; none when empty). `keeps(name)`, when given, is asked once the file
// is made and held: false, and the file is removed and another name tried.
LockedFile create_locked(const Folder& folder, std::string_view stem, std::string_view key,
                         int access, mode_t mode, const fs::path& shown, fs::path* tried_last,
                         const std::function<bool(const std::string&)>& keeps = {}) {
  FileHandle file;
  std::optional<std::string> name = make_under_new_name(
      stem,
      [&](const std::string& tried) {
        std::optional<FileHandle> made;
        if (tried_last) *tried_last = folder.shown(tried);
        const fs::path named = shown.empty() ? folder.shown(tried) : shown;
        try {
          // Exclusive and never through a link: the file is new, and this
          // call's.
          made = folder.open_at(tried, access | O_CREAT | O_EXCL, mode);
        } catch (const FsError& e) {
          // The folder this run made is gone: whoever may change the folder
          // it was made in removed it while it was empty.
          if (e.code() == std::errc::no_such_file_or_directory && folder.made() && folder.gone()) {
            throw FsError(fmt::format("failed to create file {}: {}", quoted_path(named),
                                      removed_folder_text(folder)),
                          e.code());
          }
          throw fs_error(fmt::format("failed to create file {}", quoted_path(named)),
                         e.code().value());
        }
        // Held until the writer is done: the mark of a live writer.
        if (!made || !locked_as_live(made->get())) return false;
        bool kept = false;
        try {
          kept = !keeps || keeps(tried);
        } catch (...) {
          (void)::unlinkat(folder.fd(), tried.c_str(), 0);
          throw;
        }
        if (!kept) {
          (void)::unlinkat(folder.fd(), tried.c_str(), 0);
          return false;
        }
        file = std::move(*made);
        return true;
      },
      key);
  if (!name) {
    throw fs_error(fmt::format("failed to create file {}",
                               quoted_path(shown.empty() ? folder.shown(std::string(stem)) : shown)),
                   EEXIST);
  }
  fs::path path = folder.shown(*name);
  return LockedFile{std::move(*name), std::move(path), std::move(file)};
}

}  // namespace

LockedFile create_locked_file(const Folder& folder, std::string_view stem, int access, mode_t mode,
                              const fs::path& shown, fs::path* tried_last) {
  return create_locked(folder, stem, {}, access, mode, shown, tried_last);
}

WorkingFolder::WorkingFolder(const Folder& in, std::string_view stem) : in_(in.duplicate()) {
  const std::string key = working_folder_key();
  const LiveEntryStart making;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Made with its mark, so that a run killed outright a moment later leaves
    // a folder the next clean-up takes. That clean-up may take it in the
    // moment before the lock, too: it then holds the folder until it has
    // removed it, and another name is tried.
    PrivateFolder made(in_, stem, kWorkingFolderMode, key);
    FileHandle lock(::fcntl(made.folder().fd(), F_DUPFD_CLOEXEC, 0));
    if (lock.get() < 0) {
      const int err = errno;
      throw fs_error(fmt::format("failed to create directory {}", quoted_path(made.path())), err);
    }
    if (!locked_as_live(lock.get())) continue;
    // The lock's descriptor is the folder's own: the signal path removes
    // what it holds through it, and it stays open until this goes.
    live_ = LiveWorkingFolder(in_.fd(), made.name(), lock.get());
    made_.emplace(std::move(made));
    lock_ = std::move(lock);
    return;
  }
  throw fs_error(fmt::format("failed to create directory {}", quoted_path(in_.shown(stem))), EEXIST);
}

WorkingFolder::~WorkingFolder() {
  // Removed while still locked; the lock goes with lock_, after.
  made_.reset();
  live_.release();
}

void remove_abandoned_working_folders(const Folder& in, std::string_view stem) {
  const std::vector<std::string> names = names_or_none(in);
  for (const auto& name : names) {
    if (is_own_name(name, stem)) (void)remove_if_abandoned(in, name, Leftover::WorkingFolder);
  }
}

void remove_abandoned_files(const Folder& folder, std::string_view stem,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  if (stem.empty()) return;
  remove_abandoned_files(
      folder, [stem](std::string_view of) { return of == stem; }, on_removed);
}

void remove_abandoned_files(const Folder& folder,
                            const std::function<bool(std::string_view)>& takes_stem,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  const std::vector<std::string> names = names_or_none(folder);
  for (const auto& name : names) {
    const auto stem = own_name_stem(name);
    if (!stem || !takes_stem(*stem)) continue;
    auto size = remove_if_abandoned(folder, name, Leftover::WorkingFile);
    if (size && on_removed) on_removed(folder.shown(name), *size);
  }
}

namespace {

// `place`, found for `file`, when a file may be replaced there.
Place checked_replaceable(Place place, const fs::path& file, std::string_view failure) {
  // Only a file is replaced: the rename would swap a device node, a FIFO or
  // a socket at the name for a plain file (a run as root, /dev/null itself),
  // and whatever reads or writes through it would never know. A folder is
  // left to the rename to refuse, and a link is only here to be replaced.
  // What only the kernel can follow (a link of the system's own) is no name
  // in a folder that a file could be renamed to, whatever it leads to.
  std::optional<struct stat> st;
  if (const auto opened = place.open(O_PATH)) {
    struct stat seen {};
    if (::fstat(opened->get(), &seen) == 0) st = seen;
  }
  if (place.system_link ||
      (st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode))) {
    throw FsError(fmt::format("{} {}: not a regular file", failure, quoted_path(file)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  return place;
}

FinalLink final_link_of(AtLink at_link) {
  return at_link == AtLink::WriteThrough ? FinalLink::Follow : FinalLink::Keep;
}

}  // namespace

Place replaceable_file(const fs::path& file, AtLink at_link, std::string_view failure,
                       std::string_view way_failure) {
  return checked_replaceable(locate(file, final_link_of(at_link), way_failure), file, failure);
}

Place replaceable_file(const Folder& folder, std::string_view name, AtLink at_link,
                       std::string_view failure, std::string_view way_failure) {
  return checked_replaceable(locate_at(folder, name, final_link_of(at_link), way_failure),
                             folder.shown(name), failure);
}

void remove_stale_temporaries(const fs::path& target) {
  try {
    remove_listed_leftovers(locate(target, FinalLink::Follow, "failed to open file"), true, {});
  } catch (const FsError&) {
    // Nothing to clean where the file cannot be reached.
  }
}

void remove_stale_temporaries_in(const Folder& folder) {
  const std::vector<std::string> names = names_or_none(folder);
  for (const auto& name : names) {
    if (is_temporary_name(name)) (void)remove_if_abandoned(folder, name, Leftover::Temporary);
  }
}

FilledFolder::FilledFolder(Folder folder) : folder_(std::move(folder)) {
  remove_stale_temporaries_in(folder_);
}

AtomicFile::AtomicFile(const fs::path& target, mode_t mode, AtLink at_link, Flush flush)
    : AtomicFile(replaceable_file(target, at_link, "failed to replace file", "failed to create file"),
                 mode, flush) {}

AtomicFile::AtomicFile(Place place, mode_t mode, Flush flush)
    : place_(std::move(place)), target_(place_.shown()), flush_(flush) {
  remove_leftovers_beside(place_, {});
  create(mode);
}

AtomicFile::AtomicFile(const Folder& folder, std::string name, mode_t mode)
    : place_{folder.duplicate(), std::move(name)}, target_(place_.shown()) {
  remove_leftovers_beside(place_, {});
  create(mode);
}

AtomicFile::AtomicFile(const FilledFolder& folder, std::string name, mode_t mode, Flush flush)
    : place_{folder.folder().duplicate(), std::move(name)},
      target_(place_.shown()),
      flush_(flush) {
  create(mode);
}

void AtomicFile::create(mode_t mode) {
  const LiveEntryStart making;
  // Held until the rename, and marked as vorn's until just before it: only
  // a file with the mark is ever taken for a temporary a killed writer left.
  LockedFile locked =
      create_locked(place_.folder, temporary_stem(place_.name) + std::string(kTempMark),
                    place_.name, O_WRONLY, mode | kOwnMark, target_, nullptr);
  temp_ = std::move(locked.name);
  file_ = std::move(locked.file);
  live_ = LiveTemporary(place_.folder.fd(), temp_);
}

AtomicFile::~AtomicFile() {
  // Where it cannot be removed, the next write of the file removes it, once
  // nobody holds it.
  if (!committed_) remove_own(place_.folder, temp_, file_.get());
  live_.release();
  file_.close();
}

void AtomicFile::write(std::string_view bytes) {
  write_all(file_.get(), bytes, target_);
  written_ += bytes.size();
}

void AtomicFile::finish_writing() {
  // The file keeps vorn's mark (and its lock) until it has the target's name:
  // a writer killed at any moment before the rename leaves a temporary the
  // next clean-up takes, never one it must leave to the user.
  if (flush_ == Flush::Synced && ::fsync(file_.get()) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(target_)), err);
  }
}

void AtomicFile::after_rename() {
  committed_ = true;
  // The mark comes off the file in place, through the descriptor that wrote
  // it. A writer killed in the moment between leaves the mark on the file,
  // whose bit means nothing on a regular file and which the next write of
  // it replaces; under the target's name it is never taken for a temporary.
  struct stat st {};
  if (::fstat(file_.get(), &st) == 0 && (st.st_mode & kOwnMark) != 0) {
    (void)::fchmod(file_.get(), st.st_mode & 07777 & ~kOwnMark);
  }
  live_.release();
  file_.close();
  if (flush_ == Flush::Synced) place_.folder.sync();
}

void AtomicFile::commit() {
  finish_writing();
  try {
    place_.folder.rename(temp_, place_.folder, place_.name);
  } catch (const FsError& e) {
    throw replace_failure(place_.folder, place_.name, target_, e.code().value());
  }
  after_rename();
}

bool AtomicFile::commit_if_absent() {
  finish_writing();
  bool renamed = false;
  try {
    renamed = place_.folder.rename_without_replacing(temp_, place_.folder, place_.name);
  } catch (const FsError& e) {
    throw fs_error(fmt::format("failed to create file {}", quoted_path(target_)), e.code().value());
  }
  if (!renamed) return false;
  after_rename();
  return true;
}

bool make_new_file(const Folder& folder, std::string_view name, std::string_view bytes,
                   mode_t mode) {
  const auto failed = [&](int err) {
    return fs_error(fmt::format("failed to create file {}", quoted_path(folder.shown(name))), err);
  };
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    throw failed(EINVAL);
  }
  FileHandle file(::openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file.get() < 0) {
    const int err = errno;
    // A file system without unnamed files: the temporary gets a name.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) throw failed(err);
    AtomicFile named(Place{folder.duplicate(), std::string(name)}, mode, Flush::Unsynced);
    named.write(bytes);
    return named.commit_if_absent();
  }
  write_all(file.get(), bytes, folder.shown(name));
  // The descriptor's link in /proc names the unnamed file: linking through
  // it needs no privilege, where linking the descriptor itself does.
  const std::string self = fmt::format("/proc/self/fd/{}", file.get());
  if (::linkat(AT_FDCWD, self.c_str(), folder.fd(), std::string(name).c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    const int err = errno;
    if (err == EEXIST) return false;
    throw failed(err);
  }
  return true;
}

void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                       AtLink at_link) {
  AtomicFile file(target, mode, at_link);
  file.write(bytes);
  file.commit();
}

void replace_file_keeping_mode(const fs::path& path, std::string_view bytes, mode_t new_mode,
                               Flush flush) {
  AtomicFile file(path, new_mode, AtLink::WriteThrough, flush);
  // The temporary is still empty: it gets the mode of the file it replaces
  // before anything is written to it, and keeps vorn's mark until its commit.
  const Place& place = file.place();
  struct stat st {};
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && ::fchmod(file.fd(), (st.st_mode & 07777 & ~kOwnMark) | kOwnMark) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to set permissions of file {}", quoted_path(file.target())),
                   err);
  }
  file.write(bytes);
  file.commit();
}

void replace_shared_file(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  replace_file_keeping_mode(path, bytes, new_mode);
}

ChildFileBeside::ChildFileBeside(const Place& target) : folder_(target.folder.duplicate()) {
  const fs::path shown = target.shown();
  const LiveEntryStart making;
  claim_ =
      create_locked(folder_, temporary_stem(target.name) + std::string(kTempMark), target.name,
                    O_RDONLY, S_IRUSR | kOwnMark, shown, nullptr, [&](const std::string& claim) {
                      // A child's file that no claim holds (a run killed
                      // outright in the moment between removing the two)
                      // is nobody's to take: the claim takes another name.
                      return !folder_.entry(child_file_of(claim));
                    });
  claim_live_ = LiveTemporary(folder_.fd(), claim_.name);
  name_ = child_file_of(claim_.name);
  live_ = LiveWorkingFolder(folder_.fd(), name_);
}

ChildFileBeside::~ChildFileBeside() {
  if (!taken_) (void)remove_tree_at(folder_.fd(), name_.c_str());
  live_.release();
  // After the child's file: a claim is never gone while what it claims stays.
  remove_own(folder_, claim_.name, claim_.file.get());
  claim_live_.release();
}

void ChildFileBeside::taken() noexcept {
  taken_ = true;
  live_.release();
}

bool WorkingFolder::gone() const { return folder().gone(); }

ChildOutput::ChildOutput(const fs::path& target, std::string_view working_stem, Flush flush,
                         ChildMakes makes)
    : place_(replaceable_file(target, AtLink::WriteThrough, "failed to replace file",
                              "failed to create file")),
      flush_(flush) {
  prepare(working_stem, makes);
}

ChildOutput::ChildOutput(Place place, std::string_view working_stem, Flush flush, ChildMakes makes)
    : place_(std::move(place)), flush_(flush) {
  prepare(working_stem, makes);
}

void ChildOutput::prepare(std::string_view working_stem, ChildMakes makes) {
  remove_leftovers_beside(place_, working_stem);
  if (makes == ChildMakes::File && !place_.folder.writable_by_others()) {
    // Only the user's own processes can change this folder: the child writes
    // beside the target.
    beside_.emplace(place_);
    path_ = child_path(beside_->folder(), beside_->name());
    return;
  }
  try {
    work_.emplace(place_.folder, working_stem);
  } catch (const FsError& e) {
    // The user is shown what the child was to make, not a working name, and
    // that the working folder failed: a reason such as "No such file or
    // directory" said of the file alone would call a folder missing that is
    // there.
    const auto* taken = dynamic_cast<const NamesTaken*>(&e);
    throw FsError(fmt::format("failed to create {}: failed to make a working folder in {}: {}",
                              quoted_path(place_.shown()),
                              quoted_path(place_.folder.path().empty() ? "." : place_.folder.path()),
                              taken ? taken->reason() : std::strerror(e.code().value())),
                  e.code());
  }
  path_ = child_path(work_->folder(), place_.name);
}

const Folder& ChildOutput::folder() const {
  return work_ ? work_->folder() : beside_->folder();
}

const std::string& ChildOutput::name() const {
  return work_ ? place_.name : beside_->name();
}

namespace {

// The child's path is one into a descriptor (child_path).
bool names_a_descriptor(const std::string& path) { return path.starts_with("/proc/"); }

}  // namespace

std::string ChildOutput::told(const std::string& said) const {
  if (work_ && work_->gone()) {
    const std::string who = name_taker(work_->in(), work_->name());
    const fs::path& in = work_->in().path();
    return fmt::format("another user{} removed the working folder vorn made in {}", who,
                       quoted_path(in.empty() ? "." : in));
  }
  if (!names_a_descriptor(path_)) return said;
  const std::string shown = folder().shown(name()).string();
  std::string text = said;
  for (auto at = text.find(path_); at != std::string::npos; at = text.find(path_, at + shown.size())) {
    text.replace(at, path_.size(), shown);
  }
  return text;
}

FileHandle ChildOutput::commit() {
  const fs::path shown = place_.shown();
  // A link the child left at the name (which O_NOFOLLOW refuses with ELOOP)
  // is no regular file either.
  std::optional<FileHandle> opened;
  bool link = false;
  try {
    opened = folder().open_at(name(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const FsError& e) {
    if (e.code().value() != ELOOP) {
      throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), e.code().value());
    }
    link = true;
  }
  if (!opened && !link) {
    if (work_ && work_->gone()) {
      throw FsError(fmt::format("failed to create file {}: {}", quoted_path(shown), told({})),
                    std::make_error_code(std::errc::no_such_file_or_directory));
    }
    throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), ENOENT);
  }
  FileHandle file = link ? FileHandle() : std::move(*opened);
  struct stat st {};
  if (link || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Said as what is there, where the child wrote: what vorn found in its
    // working folder (or beside the file) is what the user needs to know.
    struct stat there {};
    const int got = link ? ::fstatat(folder().fd(), name().c_str(), &there, AT_SYMLINK_NOFOLLOW)
                         : ::fstat(file.get(), &there);
    if (got != 0) {
      there.st_mode = link ? S_IFLNK : 0;
      there.st_uid = ::geteuid();
    }
    throw FsError(fmt::format("failed to create file {}: {} is {}, not a regular file",
                              quoted_path(shown), quoted_path(folder().shown(name())),
                              entry_kind_text(there)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  if (flush_ == Flush::Synced && ::fsync(file.get()) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(shown)), err);
  }
  try {
    folder().rename(name(), place_.folder, place_.name);
  } catch (const FsError& e) {
    throw replace_failure(place_.folder, place_.name, shown, e.code().value());
  }
  if (beside_) {
    beside_->taken();
    beside_.reset();
  }
  if (flush_ == Flush::Synced) place_.folder.sync();
  return file;
}

}  // namespace vorn::platform
