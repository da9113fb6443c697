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
std::string temporary_stem(const fs::path& target) {
  std::string name = target.filename().string();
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
std::optional<std::uint64_t> remove_if_abandoned(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The name must still be the file that was checked.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(opened.st_size);
}

}  // namespace

HeldFile create_held_file(const fs::path& folder, std::string_view stem, int access, mode_t mode,
                          const fs::path& shown) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
    fs::path path = folder / fmt::format("{}.{:08x}", stem, random_number() & 0xffffffffu);
    FileHandle file(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
      err = errno;
      continue;
    }
    // Held until the writer is done: the mark of a live writer. Another run's
    // clean-up may have taken the name in the moment before the lock; then the
    // file is gone and another name is tried. Where the file system has no
    // locks, clean-up cannot lock either and leaves every such file alone.
    (void)::flock(file.get(), LOCK_EX);
    struct stat st {};
    if (::fstat(file.get(), &st) == 0 && st.st_nlink == 0) continue;
    return HeldFile{std::move(path), std::move(file)};
  }
  throw fs_error(fmt::format("failed to create file {}", quoted_path(shown)), err);
}

void remove_abandoned_files(const fs::path& folder, std::string_view stem,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  if (stem.empty()) return;
  remove_abandoned_files(
      folder, [stem](std::string_view entry) { return is_held_name_of(entry, stem); }, on_removed);
}

void remove_abandoned_files(const fs::path& folder, const std::function<bool(std::string_view)>& is_leftover,
                            const std::function<void(const fs::path&, std::uint64_t)>& on_removed) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_leftover(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : found) {
    const fs::path path = folder / name;
    auto size = remove_if_abandoned(path);
    if (size && on_removed) on_removed(path, *size);
  }
}

namespace {

void remove_stale_temporaries_beside(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string stem = temporary_stem(target);
  if (stem.empty()) return;
  remove_abandoned_files(folder, stem + std::string(kTempMark));
}

}  // namespace

fs::path replaceable_file(const fs::path& file, AtLink at_link, std::string_view failure) {
  fs::path target = at_link == AtLink::WriteThrough ? linked_file(file) : file;
  if (at_link != AtLink::WriteThrough) refuse_planted_links_on_the_way(target);
  // Only a file is replaced: the rename would swap a device node, a FIFO or
  // a socket at the name for a plain file (a run as root, /dev/null itself),
  // and whatever reads or writes through it would never know. A folder is
  // left to the rename to refuse, and a link is only here to be replaced.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    throw FsError(fmt::format("{} {}: not a regular file", failure, quoted_path(file)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  return target;
}

void remove_stale_temporaries(const fs::path& target) {
  fs::path file = target;
  try {
    file = linked_file(target);
  } catch (const FsError&) {
    // A loop of links has nothing beside its end; the name's own folder
    // may still hold leftovers.
  }
  remove_stale_temporaries_beside(file);
}

AtomicFile::AtomicFile(const fs::path& target, mode_t mode, AtLink at_link)
    : target_(replaceable_file(target, at_link, "failed to replace file")) {
  remove_stale_temporaries_beside(target_);
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  // Held until the rename.
  HeldFile held =
      create_held_file(folder, temporary_stem(target_) + std::string(kTempMark), O_WRONLY, mode, target_);
  temp_ = std::move(held.path);
  file_ = std::move(held.file);
  live_ = LiveTemporary(temp_);
}

AtomicFile::~AtomicFile() {
  if (!committed_) ::unlink(temp_.c_str());
  file_.close();
}

void AtomicFile::write(std::string_view bytes) {
  write_all(file_.get(), bytes, target_);
}

void AtomicFile::finish_writing() {
  // The file stays open (and locked) until it has its final name; once
  // synced, closing it can report nothing more.
  if (::fsync(file_.get()) != 0) {
    throw fs_error(fmt::format("failed to sync file {}", quoted_path(target_)), errno);
  }
}

void AtomicFile::commit() {
  finish_writing();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw fs_error(fmt::format("failed to replace file {}", quoted_path(target_)), errno);
  }
  committed_ = true;
  live_.release();
  file_.close();
  sync_folder();
}

bool AtomicFile::commit_if_absent() {
  finish_writing();
  // link() refuses to replace what is there; the temporary name then goes.
  if (::link(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) return false;
    throw fs_error(fmt::format("failed to create file {}", quoted_path(target_)), err);
  }
  ::unlink(temp_.c_str());
  committed_ = true;
  live_.release();
  file_.close();
  sync_folder();
  return true;
}

void AtomicFile::sync_folder() const {
  // Makes the new name last through a power cut. The file is already in
  // place, so a folder that cannot be synced (some file systems refuse) is no
  // reason to report the write as failed.
  fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                       AtLink at_link) {
  AtomicFile file(target, mode, at_link);
  file.write(bytes);
  file.commit();
}

namespace {

// The kernel follows a link in a folder that anyone may write to and whose
// sticky bit keeps each entry to its owner (as /tmp) only when the link is
// the follower's own or the folder owner's (fs.protected_symlinks): another
// user could plant one there under a name vorn is about to write (a
// screenshot's default name, say), leading to any file of the user's. vorn
// follows links itself, so it keeps that rule, whatever the machine's
// setting.
void refusing_a_planted_link(const fs::path& link, const struct stat& st) {
  const fs::path folder = link.has_parent_path() ? link.parent_path() : fs::path(".");
  struct stat shared {};
  if (::stat(folder.c_str(), &shared) != 0) {
    throw fs_error(fmt::format("failed to follow link {}", quoted_path(link)), errno);
  }
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((shared.st_mode & kShared) != kShared || st.st_uid == ::geteuid() ||
      st.st_uid == shared.st_uid) {
    return;
  }
  throw FsError(fmt::format("failed to follow link {}: it belongs to another user, and in a folder "
                            "anyone may write to ({}) only the links of the folder's owner and of "
                            "the user running vorn are followed; remove it or write to another "
                            "name",
                            quoted_path(link), quoted_path(folder)),
                std::make_error_code(std::errc::permission_denied));
}

// The text of the link open at `fd` (as O_PATH), named `path` in messages.
fs::path link_text(int fd, const fs::path& path) {
  char text[PATH_MAX];
  const ssize_t size = ::readlinkat(fd, "", text, sizeof text);
  if (size < 0 || static_cast<std::size_t>(size) == sizeof text) {
    throw fs_error(fmt::format("failed to read link {}", quoted_path(path)),
                   size < 0 ? errno : ENAMETOOLONG);
  }
  return fs::path(std::string(text, static_cast<std::size_t>(size)));
}

}  // namespace

// The folders on the way to `file` are links the kernel follows, under the
// machine's own setting, which may be off: a link another user planted as a
// folder in /tmp (`/tmp/shots` leading into the user's home) would take the
// write there. The way is walked as the kernel walks it, a name at a time,
// and each link on it is held to the same rule.
void refuse_planted_links_on_the_way(const fs::path& file) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::vector<fs::path> names;   // still to walk, the next one last
  auto push_names = [&names](const fs::path& path) {
    std::vector<fs::path> parts(path.begin(), path.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty() && *it != "/") names.push_back(*it);
    }
  };
  push_names(file.parent_path());
  std::error_code ec;
  fs::path at = file.is_absolute() ? fs::path("/") : fs::current_path(ec);
  if (ec) return;
  int links = 0;
  while (!names.empty()) {
    const fs::path name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    FileHandle link(::open(next.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // What is missing or no folder is the write's own to refuse.
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0) return;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMaxLinks) {
      throw fs_error(fmt::format("failed to open file {}", quoted_path(file)), ELOOP);
    }
    refusing_a_planted_link(next, st);
    const fs::path target = link_text(link.get(), next);
    if (target.is_absolute()) at = "/";
    push_names(target);
  }
}

fs::path linked_file(fs::path path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int i = 0; i < kMaxLinks; ++i) {
    // The owner looked at and the text read are those of one link, even if
    // the name is given to another meanwhile.
    FileHandle link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (link.get() < 0 || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      refuse_planted_links_on_the_way(path);
      return path;
    }
    refusing_a_planted_link(path, st);
    fs::path next = link_text(link.get(), path);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), ELOOP);
}

void replace_file_keeping_mode(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  AtomicFile file(path, existed ? 0600 : new_mode);
  if (existed && ::fchmod(file.fd(), st.st_mode & 07777) != 0) {
    throw fs_error(fmt::format("failed to set permissions of file {}", quoted_path(file.target())),
                   errno);
  }
  file.write(bytes);
  file.commit();
}

void replace_shared_file(const fs::path& path, std::string_view bytes, mode_t new_mode) {
  replace_file_keeping_mode(path, bytes, new_mode);
}

}  // namespace vorn::platform
