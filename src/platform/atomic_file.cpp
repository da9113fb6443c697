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

// Whether `entry` is `stem` followed by "." and hexadecimal digits, or by
// nothing (the form earlier versions wrote).
bool is_held_name_of(std::string_view entry, std::string_view stem) {
  if (entry.substr(0, stem.size()) != stem) return false;
  entry.remove_prefix(stem.size());
  if (entry.empty()) return true;
  if (entry.front() != '.' || entry.size() < 2 || entry.size() > 17) return false;
  return entry.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string_view::npos;
}

// Removes one file when no live writer holds it: every writer keeps its
// file locked until it is done with it, and the lock dies with the writer.
// Gives the size of the file removed.
std::optional<std::uint64_t> remove_if_abandoned(const Folder& folder, const std::string& name) try {
  std::optional<FileHandle> held = folder.open_at(name, O_RDONLY | O_NONBLOCK);
  if (!held) return std::nullopt;
  const FileHandle file = std::move(*held);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The name must still be the file that was checked.
  struct stat named {};
  if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  if (!folder.remove(name)) return std::nullopt;
  return static_cast<std::uint64_t>(opened.st_size);
} catch (const FsError&) {
  // It stays for the next clean-up.
  return std::nullopt;
}

void remove_stale_temporaries_beside(const Place& place) {
  const std::string stem = temporary_stem(place.name);
  if (stem.empty()) return;
  remove_abandoned_files(place.folder, stem + std::string(kTempMark));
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
    PrivateFolder made(in_, stem);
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
    if (!is_held_name_of(name, stem)) continue;
    FileHandle folder;
    try {
      if (auto held = in.open_at(name, O_RDONLY | O_DIRECTORY | O_NONBLOCK)) folder = std::move(*held);
    } catch (const FsError&) {
      continue;  // it stays for the next clean-up
    }
    struct stat opened {};
    if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0 ||
        opened.st_uid != ::geteuid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // The name must still be the folder that was checked.
    struct stat named {};
    if (::fstatat(in.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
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
  for (const auto& name : names) {
    if (!is_leftover(name)) continue;
    auto size = remove_if_abandoned(folder, name);
    if (size && on_removed) on_removed(folder.shown(name), *size);
  }
}

Place replaceable_file(const fs::path& file, AtLink at_link, std::string_view failure,
                       std::string_view way_failure) {
  Place place = locate(file, at_link == AtLink::WriteThrough ? FinalLink::Follow : FinalLink::Keep,
                       way_failure);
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
    : place_(replaceable_file(target, at_link, "failed to replace file", "failed to create file")),
      target_(place_.shown()),
      flush_(flush) {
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

}  // namespace vorn::platform
