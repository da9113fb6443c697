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
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kNameAttempts = 100;

std::uint64_t random_number() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // Without the kernel's randomness the name only needs to differ from the
  // last try: O_EXCL keeps it safe either way.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++;
}

constexpr std::string_view kTempMark = ".vorn_tmp";
constexpr std::size_t kTempSuffixSize = kTempMark.size() + 9;  // ".vorn_tmp.XXXXXXXX"

// The target's file name as its temporaries begin with it: shortened so that
// a temporary's whole name is no longer than a file name may be.
std::string temporary_stem(std::string name) {
  if (name.size() + kTempSuffixSize > NAME_MAX) name.resize(NAME_MAX - kTempSuffixSize);
  return name;
}

// A working folder's name is "<stem>.<8 hex digits>" (PrivateFolder), and its
// mode this exactly: 0700 and the sticky bit, set by WorkingFolder whatever
// the umask. A pulled folder never has the sticky bit (neither vorn nor adb
// makes one with it), so one that the headset named like a working folder is
// never taken for a leftover, even under a umask of 077.
constexpr std::size_t kWorkingNameDigits = 8;
constexpr mode_t kWorkingFolderMode = S_ISVTX | S_IRWXU;

// Whether `entry` is exactly a working folder's name of `stem`.
bool is_working_folder_name(std::string_view entry, std::string_view stem) {
  if (entry.size() != stem.size() + 1 + kWorkingNameDigits || !entry.starts_with(stem) ||
      entry[stem.size()] != '.') {
    return false;
  }
  return entry.find_first_not_of("0123456789abcdef", stem.size() + 1) == std::string_view::npos;
}

// Whether `entry` is `stem` followed by "." and hexadecimal digits, or by
// nothing (the form earlier versions wrote).
bool is_held_name_of(std::string_view entry, std::string_view stem) {
  if (entry.substr(0, stem.size()) != stem) return false;
  entry.remove_prefix(stem.size());
  if (entry.empty()) return true;
  if (entry.front() != '.' || entry.size() < 2 || entry.size() > 17) return false;
  return entry.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
}

// The two kinds of entry vorn leaves behind when it is killed outright.
enum class Leftover {
  File,           // a temporary or working file (create_held_file)
  WorkingFolder,  // a WorkingFolder
};

// Takes `name` in `in` when it is an entry vorn made and no live writer
// holds: a plain file, or a folder marked as WorkingFolder marks its own
// (mode kWorkingFolderMode exactly), of this user, that this process could
// lock (every writer keeps its entry locked until it is done with it, and
// the lock dies with the writer), still at the name once locked. The
// descriptor holding the lock, with what it is; nothing for anything else.
std::optional<std::pair<FileHandle, struct stat>> claim_abandoned(const Folder& in,
                                                                  const std::string& name,
                                                                  Leftover kind) try {
  const bool folder = kind == Leftover::WorkingFolder;
  std::optional<FileHandle> held =
      in.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0));
  if (!held) return std::nullopt;
  FileHandle entry = std::move(*held);
  struct stat opened {};
  if (::fstat(entry.get(), &opened) != 0 || opened.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  const bool right_kind =
      folder ? S_ISDIR(opened.st_mode) && (opened.st_mode & 07777) == kWorkingFolderMode
             : S_ISREG(opened.st_mode);
  if (!right_kind || ::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct stat named {};
  if (::fstatat(in.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  return std::pair{std::move(entry), opened};
} catch (const FsError&) {
  // A link or another kind of entry at the name: not vorn's leftover.
  return std::nullopt;
}

// A child program that writes its file beside the target (ChildOutput in a
// folder only the user can write) cannot lock that file: it makes the file
// itself. It holds a shared lock on the folder instead, and a file of the
// shape of a temporary that nobody locks is removed only while no such
// writer is there: the clean-up takes the folder's lock exclusively, once,
// and keeps it until it is done.
class ChildWritersAbsent {
 public:
  explicit ChildWritersAbsent(const Folder& in) : in_(in) {}
  bool confirmed() {
    if (!asked_) {
      asked_ = true;
      try {
        if (auto held = in_.open_at(".", O_RDONLY | O_DIRECTORY)) lock_ = std::move(*held);
      } catch (const FsError&) {
        // Unconfirmed: the temporaries stay for the next clean-up.
      }
      absent_ = lock_.get() >= 0 && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    return absent_;
  }

 private:
  const Folder& in_;
  FileHandle lock_;
  bool asked_ = false;
  bool absent_ = false;
};

// Removes one file when no live writer holds it; gives the size of the file
// removed.
std::optional<std::uint64_t> remove_if_abandoned(const Folder& folder, const std::string& name,
                                                 ChildWritersAbsent& absent) {
  auto claimed = claim_abandoned(folder, name, Leftover::File);
  if (!claimed || !absent.confirmed()) return std::nullopt;
  try {
    if (!folder.remove(name)) return std::nullopt;
  } catch (const FsError&) {
    return std::nullopt;  // it stays for the next clean-up
  }
  return static_cast<std::uint64_t>(claimed->second.st_size);
}

void remove_stale_temporaries_beside(const Place& place) {
  const std::string stem = temporary_stem(place.name);
  if (stem.empty()) return;
  remove_abandoned_files(place.folder, stem + std::string(kTempMark));
}

// The same, and the working folders of `working_stem` there, in one look at
// the folder.
void remove_leftovers_beside(const Place& place, std::string_view working_stem) {
  std::vector<std::string> names;
  try {
    names = place.folder.names();
  } catch (const FsError&) {
    return;
  }
  const std::string temporaries = temporary_stem(place.name) + std::string(kTempMark);
  ChildWritersAbsent absent(place.folder);
  for (const auto& name : names) {
    if (is_held_name_of(name, temporaries)) {
      (void)remove_if_abandoned(place.folder, name, absent);
    } else if (is_working_folder_name(name, working_stem) &&
               claim_abandoned(place.folder, name, Leftover::WorkingFolder)) {
      (void)place.folder.remove_tree(name);
    }
  }
}

// Whether another user could rename or replace `entry`, a folder in
// `parent`: they may write to `parent` (it is theirs, or its group or
// everyone may write), and no sticky bit of a folder of the user's or root's
// keeps an entry of the user's or root's to its owner.
bool others_may_replace(const struct stat& parent, const struct stat& entry) {
  const uid_t me = ::geteuid();
  const auto ours = [me](uid_t uid) { return uid == me || uid == 0; };
  if (ours(parent.st_uid) && (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !((parent.st_mode & S_ISVTX) != 0 && ours(parent.st_uid) && ours(entry.st_uid));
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
  struct stat held {};
  struct stat at_st {};
  FileHandle at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (::fstat(folder.fd(), &held) != 0 || at.get() < 0 || ::fstat(at.get(), &at_st) != 0) {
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
        others_may_replace(at_st, next_st)) {
      return std::nullopt;
    }
    at = std::move(next);
    at_st = next_st;
  }
  if (at_st.st_dev != held.st_dev || at_st.st_ino != held.st_ino) return std::nullopt;
  return path;
}

// The path by which a child reaches `name` in `folder` (see ChildOutput).
std::string child_path(const Folder& folder, const std::string& name) {
  if (auto steady = steady_path(folder)) {
    return *steady == "/" ? "/" + name : *steady + "/" + name;
  }
  return fmt::format("/proc/{}/fd/{}/{}", ::getpid(), folder.fd(), name);
}

// Whether `entry` is the temporary of some file: a name, then ".vorn_tmp"
// and what is_held_name_of accepts after a stem.
bool is_temporary_name(std::string_view entry) {
  for (auto at = entry.find(kTempMark); at != std::string_view::npos;
       at = entry.find(kTempMark, at + 1)) {
    if (at > 0 && is_held_name_of(entry.substr(at), kTempMark)) return true;
  }
  return false;
}

}  // namespace

HeldFile create_held_file(const Folder& folder, std::string_view stem, int access, mode_t mode,
                          const fs::path& shown) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = fmt::format("{}.{:08x}", stem, random_number() & 0xffffffffu);
    std::optional<FileHandle> made;
    try {
      made = folder.open_at(name, access | O_CREAT | O_EXCL, mode);
    } catch (const FsError& e) {
      throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), e.code().value());
    }
    if (!made) continue;  // the name is taken
    FileHandle file = std::move(*made);
    // Held until the writer is done: the mark of a live writer. Another run's
    // clean-up may have taken the name in the moment before the lock; then the
    // file is gone and another name is tried. Where the file system has no
    // locks, clean-up cannot lock either and leaves every such file alone.
    (void)::flock(file.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && st.st_nlink == 0) continue;
    fs::path path = folder.shown(name);
    return HeldFile{std::move(name), std::move(path), std::move(file)};
  }
  throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), EEXIST);
}

WorkingFolder::WorkingFolder(const Folder& in, std::string_view stem) : in_(in.duplicate()) {
  const LiveEntryStart making;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Made with its mark: a run killed outright a moment later leaves a
    // folder the next clean-up takes.
    PrivateFolder made(in_, stem, kWorkingFolderMode);
    std::optional<FileHandle> held;
    try {
      held = made.folder().open_at(".", O_RDONLY | O_DIRECTORY);
    } catch (const FsError& e) {
      throw fs_error(fmt::format("failed to create directory {}", quoted_path(made.path())),
                     e.code().value());
    }
    if (!held) continue;  // removed meanwhile by another run's clean-up
    FileHandle lock = std::move(*held);
    // Held until it goes, as a held file is (create_held_file): another run's
    // clean-up that took it in the moment before the lock leaves it removed,
    // and another name is tried.
    (void)::flock(lock.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(lock.get(), &st) == 0 && st.st_nlink == 0) continue;
    // The mark of a working folder again, where the umask took bits of the
    // user's from it (a folder that cannot take it is never cleared by the
    // next run, only by this one).
    (void)::fchmod(lock.get(), kWorkingFolderMode);
    live_ = LiveWorkingFolder(in_.fd(), made.name());
    made_.emplace(std::move(made));
    lock_ = std::move(lock);
    return;
  }
  throw fs_error(fmt::format("failed to create directory {}", quoted_path(in_.shown(stem))), EEXIST);
}

WorkingFolder::~WorkingFolder() {
  made_.reset();
  live_.release();
}

void remove_abandoned_working_folders(const Folder& in, std::string_view stem) {
  std::vector<std::string> names;
  try {
    names = in.names();
  } catch (const FsError&) {
    return;
  }
  for (const auto& name : names) {
    if (is_working_folder_name(name, stem) && claim_abandoned(in, name, Leftover::WorkingFolder)) {
      (void)in.remove_tree(name);
    }
  }
}

void remove_abandoned_files(const Folder& folder, std::string_view stem,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  if (stem.empty()) return;
  remove_abandoned_files(
      folder, [stem](std::string_view entry) { return is_held_name_of(entry, stem); }, on_removed);
}

void remove_abandoned_files(const Folder& folder,
                            const std::function<bool(std::string_view)>& is_leftover,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  std::vector<std::string> names;
  try {
    names = folder.names();
  } catch (const FsError&) {
    return;
  }
  ChildWritersAbsent absent(folder);
  for (const auto& name : names) {
    if (!is_leftover(name)) continue;
    auto size = remove_if_abandoned(folder, name, absent);
    if (size && on_removed) on_removed(folder.shown(name), *size);
  }
}

namespace {

// What `st` says an entry is, for a message: "a symbolic link", "a FIFO",
// "a folder of another user (nobody (uid 65534))", and so on.
std::string entry_kind_text(const struct stat& st) {
  const char* kind = "something other than a file";
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: kind = "a symbolic link"; break;
    case S_IFDIR: kind = "a folder"; break;
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFSOCK: kind = "a socket"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFBLK: kind = "a block device"; break;
    default: return kind;
  }
  if (st.st_uid == ::geteuid()) return kind;
  return fmt::format("{} of another user ({})", kind, user_name(st.st_uid));
}

// `place`, found for `file`, when a file may be replaced there.
Place checked_replaceable(Place place, const fs::path& file, std::string_view failure) {
  // Only a file is replaced: the rename would swap a device node, a FIFO or
  // a socket at the name for a plain file (a run as root, /dev/null itself),
  // and whatever reads or writes through it would never know. A folder is
  // left to the rename to refuse, and a link is only here to be replaced.
  // What only the kernel can follow (a link of the system's own) is no name
  // in a folder that a file could be renamed to, whatever it leads to.
  std::optional<struct stat> st;
  if (const auto held = place.open(O_PATH)) {
    struct stat seen {};
    if (::fstat(held->get(), &seen) == 0) st = seen;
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
    remove_stale_temporaries_beside(locate(target, FinalLink::Follow, "failed to open file"));
  } catch (const FsError&) {
    // Nothing to clean where the file cannot be reached.
  }
}

void remove_stale_temporaries_in(const Folder& folder) {
  remove_abandoned_files(folder, is_temporary_name);
}

FilledFolder::FilledFolder(Folder folder) : folder_(std::move(folder)) {
  remove_stale_temporaries_in(folder_);
}

AtomicFile::AtomicFile(const fs::path& target, mode_t mode, AtLink at_link, Flush flush)
    : AtomicFile(replaceable_file(target, at_link, "failed to replace file", "failed to create file"),
                 mode, flush) {}

AtomicFile::AtomicFile(Place place, mode_t mode, Flush flush)
    : place_(std::move(place)), target_(place_.shown()), flush_(flush) {
  remove_stale_temporaries_beside(place_);
  create(mode);
}

AtomicFile::AtomicFile(const Folder& folder, std::string name, mode_t mode)
    : place_{folder.duplicate(), std::move(name)}, target_(place_.shown()) {
  remove_stale_temporaries_beside(place_);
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
  // Held until the rename.
  HeldFile held = create_held_file(place_.folder, temporary_stem(place_.name) + std::string(kTempMark),
                                   O_WRONLY, mode, target_);
  temp_ = std::move(held.name);
  file_ = std::move(held.file);
  live_ = LiveTemporary(place_.folder.fd(), temp_);
}

AtomicFile::~AtomicFile() {
  try {
    if (!committed_) (void)place_.folder.remove(temp_);
  } catch (const FsError&) {
    // The next write of the file removes it, once nobody holds it.
  }
  live_.release();
  file_.close();
}

void AtomicFile::write(std::string_view bytes) {
  write_all(file_.get(), bytes, target_);
  written_ += bytes.size();
}

void AtomicFile::finish_writing() {
  // The file stays open (and locked) until it has its final name; once
  // synced, closing it can report nothing more.
  if (flush_ == Flush::Synced && ::fsync(file_.get()) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(target_)), err);
  }
}

void AtomicFile::after_rename() {
  committed_ = true;
  live_.release();
  file_.close();
  if (flush_ == Flush::Synced) place_.folder.sync();
}

void AtomicFile::commit() {
  finish_writing();
  try {
    place_.folder.rename(temp_, place_.folder, place_.name);
  } catch (const FsError& e) {
    throw fs_error(fmt::format("failed to replace file {}", quoted_path(target_)), e.code().value());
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

void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                       AtLink at_link) {
  AtomicFile file(target, mode, at_link);
  file.write(bytes);
  file.commit();
}

void replace_file_keeping_mode(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  AtomicFile file(path, new_mode);
  // The temporary is still empty: it gets the mode of the file it replaces
  // before anything is written to it.
  const Place& place = file.place();
  struct stat st {};
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && ::fchmod(file.fd(), st.st_mode & 07777) != 0) {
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
  const fs::path shown = place_.shown();
  if (makes == ChildMakes::File && !place_.folder.writable_by_others()) {
    // Only the user's own processes can change this folder: the child writes
    // beside the target, under a temporary's name nothing holds.
    std::optional<FileHandle> lock = place_.folder.open_at(".", O_RDONLY | O_DIRECTORY);
    if (lock && ::flock(lock->get(), LOCK_SH | LOCK_NB) == 0) {
      const std::string stem = temporary_stem(place_.name) + std::string(kTempMark);
      for (int attempt = 0; attempt < kNameAttempts && name_.empty(); ++attempt) {
        std::string name = fmt::format("{}.{:08x}", stem, random_number() & 0xffffffffu);
        if (!place_.folder.entry(name)) name_ = std::move(name);
      }
      if (name_.empty()) {
        throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), EEXIST);
      }
      const LiveEntryStart making;
      live_ = LiveWorkingFolder(place_.folder.fd(), name_);
      shared_lock_ = std::move(*lock);
      path_ = child_path(place_.folder, name_);
      return;
    }
  }
  try {
    work_.emplace(place_.folder, working_stem);
  } catch (const FsError& e) {
    // The user is shown what the child was to make, not a working name, and
    // that the working folder failed: a reason such as "No such file or
    // directory" said of the file alone would call a folder missing that is
    // there.
    throw fs_error(fmt::format("failed to create {}: failed to make a working folder in {}",
                               quoted_path(shown),
                               quoted_path(place_.folder.path().empty() ? "." : place_.folder.path())),
                   e.code().value());
  }
  name_ = place_.name;
  path_ = child_path(work_->folder(), name_);
}

ChildOutput::~ChildOutput() {
  if (!committed_ && !work_ && !name_.empty()) {
    (void)remove_tree_at(place_.folder.fd(), name_.c_str());
  }
  live_.release();
}

const Folder& ChildOutput::folder() const {
  return work_ ? work_->folder() : place_.folder;
}

FileHandle ChildOutput::commit() {
  const fs::path shown = place_.shown();
  // A link the child left at the name (which O_NOFOLLOW refuses with ELOOP)
  // is no regular file either.
  std::optional<FileHandle> opened;
  bool link = false;
  try {
    opened = folder().open_at(name_, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const FsError& e) {
    if (e.code().value() != ELOOP) {
      throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), e.code().value());
    }
    link = true;
  }
  if (!opened && !link) {
    throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), ENOENT);
  }
  FileHandle file = link ? FileHandle() : std::move(*opened);
  struct stat st {};
  if (link || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Said as what is there, where the child wrote: what vorn found in its
    // working folder (or beside the file) is what the user needs to know.
    struct stat there {};
    const int got = link ? ::fstatat(folder().fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW)
                         : ::fstat(file.get(), &there);
    if (got != 0) {
      there.st_mode = link ? S_IFLNK : 0;
      there.st_uid = ::geteuid();
    }
    throw FsError(fmt::format("failed to create file {}: {} is {}, not a regular file",
                              quoted_path(shown), quoted_path(folder().shown(name_)),
                              entry_kind_text(there)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  if (flush_ == Flush::Synced && ::fsync(file.get()) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(shown)), err);
  }
  try {
    folder().rename(name_, place_.folder, place_.name);
  } catch (const FsError& e) {
    throw fs_error(fmt::format("failed to replace file {}", quoted_path(shown)), e.code().value());
  }
  committed_ = true;
  live_.release();
  if (flush_ == Flush::Synced) place_.folder.sync();
  return file;
}

}  // namespace vorn::platform
