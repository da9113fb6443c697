#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/owner.hpp"
#include "util/shell_quote.hpp"

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit

// Told of each folder a walk is about to make (set_before_making_folder).
std::atomic<BeforeMakingFolder> before_making_folder{nullptr};
// Told of each private folder just made (set_after_making_private_folder).
std::atomic<BeforeMakingFolder> after_making_private_folder{nullptr};

// The parts of a path to walk, the next one last: the names between its
// slashes, as the path's own parts name them, taken from its text without a
// path made of each.
void push_parts(std::vector<std::string>& todo, const fs::path& path) {
  const std::string& text = path.native();
  for (std::size_t end = text.size(); end > 0;) {
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (begin < end) todo.emplace_back(text, begin, end - begin);
    if (slash == std::string::npos) break;
    end = slash;
  }
}

bool on_proc(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

std::string link_text_at(int folder, const char* name, const fs::path& shown) {
  char text[PATH_MAX];
  const ssize_t size = ::readlinkat(folder, name, text, sizeof text);
  if (size < 0 || static_cast<std::size_t>(size) == sizeof text) {
    const int err = errno;
    throw fs_error(fmt::format("failed to read link {}", quoted_path(shown)),
                   size < 0 ? err : ENAMETOOLONG);
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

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

void throw_open_failure(const Place& place, const fs::path& shown, int err) {
  const std::string failed = fmt::format("failed to open file {}", quoted_path(shown));
  std::optional<struct stat> met;
  if (err == ENXIO || err == EACCES || err == ELOOP) {
    try {
      met = place.folder.entry(place.name);
    } catch (const FsError&) {
    }
  }
  std::string text;
  if (met && (err == ENXIO || err == EACCES) && S_ISSOCK(met->st_mode)) {
    // Opening a socket answers "No such device or address" (or, with
    // O_CREAT, another user's in a sticky folder "Permission denied"), which
    // names nothing the user can find.
    text = fmt::format("{}: it is {}, not a regular file", failed, entry_kind_text(*met));
  } else if (met && err == ELOOP && S_ISLNK(met->st_mode) && !place.system_link) {
    // The walk found no link at the name, and the open, which follows none,
    // met one: it was put there in between.
    text = fmt::format("{}: it was replaced by {} between vorn's look at it and its open; try again",
                       failed, entry_kind_text(*met));
  } else {
    throw fs_error(failed, err);
  }
  const std::error_code code(err, std::generic_category());
  if (place.folder.planted_here(*met)) throw Refusal(text, code);
  throw FsError(text, code);
}

namespace {

// The step of the refusals of a folder that was there already.
constexpr std::string_view kRefusedFolder = "refusing to use folder";

// A folder of another user's (not root's) found in `shared`, a folder others
// may change (planted_in), where vorn meant to make one or to go through:
// whatever it put there would be theirs to read, move or swap for a link, and
// their links there would be followed.
// `failure` is the step: "refusing to use folder" where vorn meant to make
// the folder and found it there, "failed to open folder" where it only meant
// to write in it. `use` is what vorn does with such a folder: "fills" or "reads".
Refusal foreign_folder_refusal(const fs::path& folder, uid_t owner, const Folder& shared,
                               std::string_view failure, std::string_view use = "fills") {
  return others_entry_refusal(fmt::format("{} {}", failure, quoted_path(folder)), owner, shared,
                              fmt::format("vorn {} only folders of its own user or of root; "
                                          "remove it or choose another place",
                                          use));
}

// The same for a folder to be filled with what came from elsewhere, which
// must be the user's own wherever it is.
Refusal not_own_folder_refusal(const fs::path& folder, uid_t owner) {
  return Refusal(fmt::format("refusing to use folder {}: it belongs to another user ({}), and "
                             "vorn fills only folders of its own user; remove it or choose another "
                             "place",
                             quoted_path(folder), user_name(owner)),
                 std::make_error_code(std::errc::permission_denied));
}

// `path` (relative to `folder`, names separated by "/") opened as a folder
// to read, no link followed on the way or at its end.
int open_folder_beneath(int folder, const char* path) noexcept {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel before 5.6: only the last name is kept from being a link. The
  // folders removed are private ones that nobody else writes to.
  return ::openat(folder, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Whether the folder open as `fd` holds nothing (read through a description
// of its own, so the reading leaves `fd` as it was).
bool folder_is_empty(int fd) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char entries[1024];
  bool empty = true;
  while (empty) {
    const long got = ::syscall(SYS_getdents64, listing, entries, sizeof entries);
    if (got < 0) empty = false;
    if (got <= 0) break;
    for (long at = 0; at < got && empty;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
      at += entry->d_reclen;
      empty = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
    }
  }
  ::close(listing);
  return empty;
}

}  // namespace

namespace {

// A name for a folder moved up to the top of a tree being removed, made of
// its inode number so that it differs from its neighbours' there, and of a
// try count for a name taken all the same. Nothing is allocated.
void moved_folder_name(char (&name)[40], ino64_t inode, unsigned attempt) noexcept {
  constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = 0;
  for (const char c : std::string_view(".vorn_rm.")) name[at++] = c;
  for (int shift = 60; shift >= 0; shift -= 4) name[at++] = kDigits[(inode >> shift) & 0xf];
  name[at++] = '.';
  name[at++] = kDigits[attempt & 0xf];
  name[at] = '\0';
}

}  // namespace

bool remove_tree_at(int folder, const char* name, std::uintmax_t* removed) noexcept {
  const auto counted = [removed] {
    if (removed) ++*removed;
  };
  if (::unlinkat(folder, name, 0) == 0) {
    counted();
    return true;
  }
  if (errno != EISDIR && errno != EPERM) return false;
  // Depth first without recursion: the path of the folder being emptied,
  // relative to `folder`, grows by a name to go down and loses it to come
  // back up once that folder is gone. A folder too deep for a path from
  // `folder` is moved up to the top of the tree and emptied from there, so
  // no depth is too deep and nothing is held per level.
  char path[PATH_MAX];
  const std::size_t root_size = std::strlen(name);
  if (root_size == 0 || root_size >= sizeof path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(path, name, root_size + 1);
  std::size_t size = root_size;
  alignas(8) char entries[4096];
  const auto go_up = [&] {
    while (path[size] != '/') --size;
    path[size] = '\0';
  };
  while (true) {
    const int fd = open_folder_beneath(folder, path);
    if (fd < 0) {
      // Gone meanwhile: whoever removed it did the work.
      if (errno == ENOENT && size > root_size) {
        go_up();
        continue;
      }
      return false;
    }
    bool down = false;
    while (!down) {
      const long got = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
      if (got <= 0) break;
      for (long at = 0; at < got && !down;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
        at += entry->d_reclen;
        const char* entry_name = entry->d_name;
        if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
        if (entry->d_type != DT_DIR && ::unlinkat(fd, entry_name, 0) == 0) {
          counted();
          continue;
        }
        if (entry->d_type != DT_DIR && errno != EISDIR) continue;  // left: it stays
        if (::unlinkat(fd, entry_name, AT_REMOVEDIR) == 0) {
          counted();
          continue;
        }
        const std::size_t more = std::strlen(entry_name);
        if (size + 1 + more < sizeof path) {
          path[size] = '/';
          std::memcpy(path + size + 1, entry_name, more + 1);
          size += 1 + more;
          down = true;
          continue;
        }
        char moved[40];
        moved_folder_name(moved, entry->d_ino, 0);
        const int top = root_size + 1 + std::strlen(moved) < sizeof path
                            ? open_folder_beneath(folder, name)
                            : -1;
        if (top < 0) continue;  // left: it stays, and so does the tree
        for (unsigned attempt = 1; attempt <= 16; ++attempt) {
          if (::renameat2(fd, entry_name, top, moved, RENAME_NOREPLACE) == 0 || errno != EEXIST) {
            break;
          }
          moved_folder_name(moved, entry->d_ino, attempt);
        }
        ::close(top);
      }
    }
    ::close(fd);
    if (down) continue;
    // Empty now, unless something in it could not be removed: then it stays,
    // and so does everything above it.
    if (::unlinkat(folder, path, AT_REMOVEDIR) == 0) {
      counted();
    } else if (errno != ENOENT || size == root_size) {
      return false;
    }
    if (size == root_size) return true;
    go_up();
  }
}

void set_before_making_folder(BeforeMakingFolder hook) { before_making_folder.store(hook); }

void set_after_making_private_folder(BeforeMakingFolder hook) {
  after_making_private_folder.store(hook);
}

Refusal planted_link_refusal(const fs::path& link, uid_t owner, const Folder& folder) {
  return others_entry_refusal(fmt::format("failed to follow link {}", quoted_path(link)), owner,
                              folder,
                              "only the links of the user running vorn or of root are followed; "
                              "remove it or choose another place");
}

Folder::Folder(FileHandle fd, fs::path path, const struct stat& st)
    : fd_(std::move(fd)), path_(std::move(path)), st_(st) {}

fs::path Folder::shown(std::string_view name) const {
  if (path_.empty() || name.starts_with('/')) return fs::path(name);
  // The same as path_ / name, for the one name a step takes, without
  // appending component by component: every open and walk names its path.
  const std::string& base = path_.native();
  std::string text;
  text.reserve(base.size() + 1 + name.size());
  text = base;
  if (!base.ends_with('/')) text += '/';
  text.append(name);
  return fs::path(std::move(text));
}

bool Folder::writable_by_others() const { return others_may_change(fd(), st_); }

bool Folder::planted_here(const struct stat& entry) const { return planted_in(fd(), st_, entry); }

std::optional<struct stat> Folder::entry(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  const int err = errno;
  throw fs_error(fmt::format("failed to read metadata of {}", quoted_path(shown(name))), err);
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> found;
  const int listing = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to read directory {}", quoted_path(path_.empty() ? "." : path_)),
                   err);
  }
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int err = errno;
    ::close(listing);
    throw fs_error(fmt::format("failed to read directory {}", quoted_path(path_.empty() ? "." : path_)),
                   err);
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") found.emplace_back(name);
  }
  ::closedir(dir);
  return found;
}

namespace {

// What an open of `shown` with `flags` answers: the file, nothing there (or,
// with O_CREAT and O_EXCL, something there), or a failure.
std::optional<FileHandle> answer_of_open(int fd, int flags, const fs::path& shown) {
  if (fd >= 0) return FileHandle(fd);
  const int err = errno;
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if ((err == ENOENT && !(flags & O_CREAT)) || (err == EEXIST && exclusive)) return std::nullopt;
  throw fs_error(fmt::format("{} {}", (flags & O_CREAT) ? "failed to create file" : "failed to open file",
                             quoted_path(shown)),
                 err);
}

}  // namespace

std::optional<FileHandle> Folder::open_at(std::string_view name, int flags, mode_t mode) const {
  const std::string named(name);
  return answer_of_open(::openat(fd(), named.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode), flags,
                        shown(name));
}

std::optional<FileHandle> Place::open(int flags, mode_t mode) const {
  // Only the kernel can follow a link of the system's own (its text is no
  // path); any other place is the name vorn walked to, and opened as it is.
  const int fd = ::openat(folder.fd(), name.c_str(),
                          flags | O_CLOEXEC | (system_link ? 0 : O_NOFOLLOW), mode);
  return answer_of_open(fd, flags, shown());
}

bool Folder::remove(std::string_view name) const {
  if (::unlinkat(fd(), std::string(name).c_str(), 0) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  throw fs_error(fmt::format("failed to remove file {}", quoted_path(shown(name))), err);
}

bool Folder::remove_tree(std::string_view name) const {
  return remove_tree_at(fd(), std::string(name).c_str());
}

bool Folder::remove_empty_folder(std::string_view name) const {
  if (::unlinkat(fd(), std::string(name).c_str(), AT_REMOVEDIR) == 0) return true;
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST || err == ENOENT) return false;
  throw fs_error(fmt::format("failed to remove directory {}", quoted_path(shown(name))), err);
}

namespace {

FsError rename_failure(const Folder& from_folder, std::string_view from, const Folder& to_folder,
                       std::string_view to, int err) {
  return fs_error(fmt::format("failed to rename {} to {}", quoted_path(from_folder.shown(from)),
                              quoted_path(to_folder.shown(to))),
                  err);
}

}  // namespace

void Folder::rename(std::string_view from, const Folder& into, std::string_view to) const {
  if (::renameat(fd(), std::string(from).c_str(), into.fd(), std::string(to).c_str()) == 0) return;
  const int err = errno;
  throw rename_failure(*this, from, into, to, err);
}

bool Folder::rename_without_replacing(std::string_view from, const Folder& into,
                                      std::string_view to) const {
  const std::string source(from), target(to);
  if (::renameat2(fd(), source.c_str(), into.fd(), target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a link refuses to replace what is there.
    if (::linkat(fd(), source.c_str(), into.fd(), target.c_str(), 0) == 0) {
      ::unlinkat(fd(), source.c_str(), 0);
      return true;
    }
    err = errno;
  }
  if (err == EEXIST) return false;
  throw rename_failure(*this, from, into, to, err);
}

bool Folder::make_new(std::string_view name, mode_t mode) const {
  if (::mkdirat(fd(), std::string(name).c_str(), mode) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  throw fs_error(fmt::format("failed to create directory {}", quoted_path(shown(name))), err);
}

void Folder::exchange(std::string_view a, const Folder& into, std::string_view b) const {
  if (::renameat2(fd(), std::string(a).c_str(), into.fd(), std::string(b).c_str(),
                  RENAME_EXCHANGE) == 0) {
    return;
  }
  const int err = errno;
  throw rename_failure(*this, a, into, b, err);
}

void Folder::touch(std::string_view name) const {
  if (::utimensat(fd(), std::string(name).c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to set the times of {}", quoted_path(shown(name))), err);
  }
}

void Folder::sync() const {
  FileHandle readable(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() >= 0) ::fsync(readable.get());
}

// One walk through folders: where it is, what is still to walk, and how many
// links it followed on the way.
struct FolderWalk {
  Folder at;
  std::vector<std::string> todo;
  int links = 0;
  // The failure texts: the path asked for, and how its failures begin.
  fs::path asked;
  std::string failure;
  std::optional<mode_t> make;
  // A walk to read what is there: a name not there ends the walk quietly
  // (`absent` set) rather than as a failure, so that a file that may well not
  // exist is looked for without an exception.
  bool reading = false;
  bool absent = false;

  FsError failed(int err) const { return fs_error(fmt::format("{} {}", failure, quoted_path(asked)), err); }

  static Folder start(bool absolute) {
    FileHandle fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      throw fs_error(absolute ? "failed to open folder `/`" : "failed to open the working folder",
                     err);
    }
    return Folder(std::move(fd), absolute ? fs::path("/") : fs::path(), st);
  }

  // Goes on to the link `name` in the current folder leads to: checks the
  // rule and queues the link's text (or, for the system's own links, which
  // have no text to walk, lets the kernel follow it: `followed`).
  void follow_link(const std::string& name, const struct stat& link, std::optional<Folder>* followed) {
    const fs::path shown = at.shown(name);
    if (++links > kMaxLinks) throw failed(ELOOP);
    if (at.planted_here(link)) throw planted_link_refusal(shown, link.st_uid, at);
    if (on_proc(at.fd())) {
      if (!followed) return;
      FileHandle fd(::openat(at.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) throw failed(errno);
      followed->emplace(Folder(std::move(fd), shown, st));
      return;
    }
    const std::string text = link_text_at(at.fd(), name.c_str(), shown);
    if (text.empty()) throw failed(ENOENT);
    if (text.front() == '/') at = start(true);
    push_parts(todo, text);
  }

  // Walks every name still to walk as a folder.
  void through_folders() {
    while (!todo.empty() && !absent) {
      const std::string name = std::move(todo.back());
      todo.pop_back();
      if (name == ".") continue;
      step(name);
    }
  }

  void step(const std::string& name) {
    for (int attempt = 0;; ++attempt) {
      bool made = false;
      FileHandle fd(::openat(at.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) {
        const int err = errno;
        if (err == ENOENT && make && attempt < 100) {
          if (const auto hook = before_making_folder.load()) hook(at.fd(), name.c_str());
          // Only a folder this call made is vorn's for sure: one that appeared
          // since the look (EEXIST) is checked as one that was there before.
          if (::mkdirat(at.fd(), name.c_str(), *make) == 0) {
            made = true;
          } else if (errno != EEXIST) {
            throw failed(errno);
          }
          fd = FileHandle(::openat(at.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
          if (fd.get() < 0) continue;  // removed meanwhile: made again
        } else if (err == ENOENT && reading) {
          absent = true;
          return;
        } else {
          throw failed(err);
        }
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw failed(errno);
      // Made by this call only when its descriptor says so: another user may
      // have put their own at the name since, where they may change the folder.
      made = made && is_users(st);
      if (S_ISDIR(st.st_mode)) {
        // What vorn writes in a folder of another user's, found in a folder
        // others may change, would be theirs to read, move or swap for a
        // link: it is never entered to write, at any step of the way.
        // Nor is one read from: what vorn obeys there is theirs to have
        // written or to swap for a link to another file of the user's.
        if (!made && name != ".." && at.planted_here(st)) {
          throw foreign_folder_refusal(at.shown(name), st.st_uid, at,
                                       make ? kRefusedFolder : "failed to open folder",
                                       reading ? "reads" : "fills");
        }
        at = Folder(std::move(fd), name == ".." ? parent_shown() : at.shown(name), st);
        at.made_ = made;
        return;
      }
      if (!S_ISLNK(st.st_mode)) throw failed(make && todo.empty() ? EEXIST : ENOTDIR);
      std::optional<Folder> followed;
      follow_link(name, st, &followed);
      if (followed) at = std::move(*followed);
      return;
    }
  }

  fs::path parent_shown() const {
    const fs::path& path = at.path();
    if (path.empty() || path.filename() == "..") return at.shown("..");
    return path.parent_path();
  }
};

namespace {

FolderWalk begin_walk(const fs::path& path, std::string_view failure, std::optional<mode_t> make) {
  FolderWalk walk{FolderWalk::start(path.is_absolute()), {}, 0, path, std::string(failure), make};
  return walk;
}

Folder walk_folder(const fs::path& path, std::string_view failure, std::optional<mode_t> make) {
  FolderWalk walk = begin_walk(path, failure, make);
  push_parts(walk.todo, path);
  walk.through_folders();
  return std::move(walk.at);
}

bool names_a_folder(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Walks on to the place of `name` in the walk's folder, following links at
// the name unless `final_link` keeps them.
Place place_of(FolderWalk& walk, std::string name, FinalLink final_link) {
  if (names_a_folder(name)) throw walk.failed(EISDIR);
  while (true) {
    walk.through_folders();
    if (walk.absent) return Place{};
    std::optional<struct stat> st;
    try {
      st = walk.at.entry(name);
    } catch (const FsError& e) {
      // A folder that cannot be searched fails the walk as any step does.
      throw walk.failed(e.code().value());
    }
    if (!st || !S_ISLNK(st->st_mode) || final_link == FinalLink::Keep) {
      return Place{std::move(walk.at), std::move(name)};
    }
    std::optional<Folder> none;
    const std::size_t before = walk.todo.size();
    const bool proc = on_proc(walk.at.fd());
    walk.follow_link(name, *st, proc ? nullptr : &none);
    if (proc) return Place{std::move(walk.at), std::move(name), true};
    // The link's last name is the next name to look at; the rest are folders.
    if (walk.todo.size() == before) throw walk.failed(ENOENT);
    name = std::move(walk.todo[before]);
    walk.todo.erase(walk.todo.begin() + static_cast<std::ptrdiff_t>(before));
    if (names_a_folder(name)) throw walk.failed(EISDIR);
  }
}

Place locate_in(const fs::path& path, FinalLink final_link, std::string_view failure,
                std::optional<mode_t> make, bool reading = false) {
  FolderWalk walk = begin_walk(path, failure, make);
  walk.reading = reading;
  push_parts(walk.todo, path.parent_path());
  return place_of(walk, path.filename().string(), final_link);
}

}  // namespace

Folder Folder::open(const fs::path& path) {
  return walk_folder(path, "failed to open folder", std::nullopt);
}

Folder Folder::open_or_make(const fs::path& path, mode_t mode) {
  return walk_folder(path, "failed to create directory", mode);
}

Folder Folder::working() { return FolderWalk::start(false); }

Folder Folder::sub(std::string_view name) const {
  FolderWalk walk{duplicate(), {}, 0, shown(name), "failed to open folder", std::nullopt};
  push_parts(walk.todo, fs::path(name));
  walk.through_folders();
  return std::move(walk.at);
}

Folder Folder::duplicate() const {
  FileHandle copy(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to open folder {}", quoted_path(path_.empty() ? "." : path_)),
                   err);
  }
  Folder copied(std::move(copy), path_, st_);
  copied.made_ = made_;
  return copied;
}

bool Folder::gone() const {
  struct stat st {};
  return ::fstat(fd(), &st) == 0 && st.st_nlink == 0;
}

std::string name_taker(const Folder& in, std::string_view name) {
  try {
    if (const auto there = in.entry(name); there && !is_users(*there)) {
      return fmt::format(" ({})", user_name(there->st_uid));
    }
  } catch (const FsError&) {
  }
  return {};
}

std::string removed_folder_text(const Folder& folder) {
  // Looked at anew, for the message alone: the open folder is no longer
  // there to say what took its name.
  std::string who;
  const fs::path& path = folder.path();
  try {
    const fs::path parent = path.parent_path();
    who = name_taker(Folder::open(parent.empty() ? fs::path(".") : parent),
                     path.filename().string());
  } catch (const FsError&) {
  }
  return fmt::format("another user{} removed the folder {} vorn made; choose a folder only you "
                     "can write",
                     who, quoted_path(path));
}

std::optional<Folder> Folder::make_sub_as(std::string_view name, mode_t mode, bool own) const {
  const std::string wanted(name);
  const fs::path shown_name = shown(name);
  auto failed = [&](int err) {
    return fs_error(fmt::format("failed to create directory {}", quoted_path(shown_name)), err);
  };
  if (names_a_folder(wanted) || wanted.find('/') != std::string::npos) throw failed(EINVAL);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Throws "failed to create directory" as `failed` says it.
    const bool made = make_new(wanted, mode);
    FileHandle sub(::openat(fd(), wanted.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: made again
      throw failed(errno);
    }
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) throw failed(errno);
    const bool proven = made && is_users(st);
    if (S_ISLNK(st.st_mode)) {
      if (own) return std::nullopt;
      // A link where the folder goes is followed under the rule, as any other.
      return this->sub(name);
    }
    if (!S_ISDIR(st.st_mode)) throw failed(EEXIST);
    // Another user's folder was there already: it is refused as such, not
    // as a folder that could not be made.
    if (own && !is_users(st)) {
      throw planted_here(st) ? foreign_folder_refusal(shown_name, st.st_uid, *this, kRefusedFolder)
                             : not_own_folder_refusal(shown_name, st.st_uid);
    }
    if (!proven && planted_here(st)) {
      throw foreign_folder_refusal(shown_name, st.st_uid, *this, kRefusedFolder);
    }
    Folder held(std::move(sub), shown_name, st);
    held.made_ = proven;
    return held;
  }
  throw failed(EAGAIN);
}

Folder Folder::make_sub(std::string_view name, mode_t mode) const {
  return *make_sub_as(name, mode, false);
}

std::optional<Folder> Folder::make_own_sub(std::string_view name, mode_t mode) const {
  return make_sub_as(name, mode, true);
}

Place locate(const fs::path& path, FinalLink final_link, std::string_view failure) {
  return locate_in(path, final_link, failure, std::nullopt);
}

Place locate_making_folders(const fs::path& path, FinalLink final_link, std::string_view failure,
                            mode_t mode) {
  return locate_in(path, final_link, failure, mode);
}

Place locate_at(const Folder& folder, std::string_view name, FinalLink final_link,
                std::string_view failure) {
  FolderWalk walk{folder.duplicate(), {}, 0, folder.shown(name), std::string(failure), std::nullopt};
  if (name.find('/') != std::string_view::npos) throw walk.failed(EINVAL);
  return place_of(walk, std::string(name), final_link);
}

namespace {

// The place of an entry changed by path, or nothing with `ec` set.
std::optional<Place> entry_place(const fs::path& path, std::string_view failure,
                                 std::error_code& ec) {
  ec.clear();
  try {
    return locate(path, FinalLink::Keep, failure);
  } catch (const FsError& e) {
    ec = e.code();
    return std::nullopt;
  }
}

}  // namespace

bool remove_entry(const fs::path& path) {
  std::optional<Place> place;
  try {
    place = locate(path, FinalLink::Keep, "failed to remove");
  } catch (const FsError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return false;
    throw;
  }
  const char* name = place->name.c_str();
  if (::unlinkat(place->folder.fd(), name, 0) == 0) return true;
  if (errno == EISDIR && ::unlinkat(place->folder.fd(), name, AT_REMOVEDIR) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  throw fs_error(fmt::format("failed to remove {}", quoted_path(path)), err);
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  auto place = entry_place(path, "failed to remove", ec);
  if (!place) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return 0;
  }
  return remove_tree(place->folder, place->name, ec);
}

std::uintmax_t remove_tree(const Folder& folder, std::string_view name, std::error_code& ec) {
  ec.clear();
  const std::string entry(name);
  std::uintmax_t removed = 0;
  if (!remove_tree_at(folder.fd(), entry.c_str(), &removed)) {
    const int err = errno;
    if (err != ENOENT) ec.assign(err, std::generic_category());
  }
  return removed;
}

void discard_entry(const fs::path& path) noexcept {
  try {
    (void)remove_entry(path);
  } catch (const std::exception&) {
  }
}

void rename_entry(const fs::path& from, const fs::path& to) {
  const Place source = locate(from, FinalLink::Keep, "failed to rename");
  const Place target = locate(to, FinalLink::Keep, "failed to rename");
  source.folder.rename(source.name, target.folder, target.name);
}

void exchange_entries(const fs::path& a, const fs::path& b) {
  const Place first = locate(a, FinalLink::Keep, "failed to rename");
  const Place second = locate(b, FinalLink::Keep, "failed to rename");
  first.folder.exchange(first.name, second.folder, second.name);
}

void copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  FileHandle source = open_regular_file(from);
  copy_file(source.get(), from, to, mode);
}

void copy_file(int from, const fs::path& shown, const fs::path& to, mode_t mode) {
  AtomicFile target(to, mode);
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw fs_error(fmt::format("failed to read from file {}", quoted_path(shown)), err);
    }
    if (n == 0) break;
    target.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    at += n;
  }
  target.commit();
}

void make_link(const fs::path& link, const fs::path& text) {
  const Place place = locate(link, FinalLink::Keep, "failed to create link");
  if (::symlinkat(text.c_str(), place.folder.fd(), place.name.c_str()) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to create link {}", quoted_path(link)), err);
  }
}

bool is_own_name(std::string_view entry, std::string_view stem) {
  return entry.size() == stem.size() + 1 + kOwnNameDigits && entry.starts_with(stem) &&
         own_name_stem(entry).has_value();
}

std::optional<std::string_view> own_name_stem(std::string_view entry) {
  if (entry.size() < 1 + kOwnNameDigits) return std::nullopt;
  const std::size_t dot = entry.size() - 1 - kOwnNameDigits;
  if (entry[dot] != '.' ||
      entry.find_first_not_of("0123456789abcdef", dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return entry.substr(0, dot);
}

namespace {

std::uint32_t random_digits(int attempt) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Without the kernel's randomness the name only needs to differ from the
    // last try: the making is exclusive either way.
    static std::atomic<std::uint32_t> counter{0};
    random = static_cast<std::uint32_t>(::getpid()) * 2654435761u +
             static_cast<std::uint32_t>(attempt) + counter++ * 40503u;
  }
  return random;
}

}  // namespace

std::string own_slot_name(std::string_view stem, std::string_view key, int slot) {
  // FNV-1a of the key, then a step per slot, mixed by a bijection (the
  // finaliser of MurmurHash3): the slots of a key never share their digits.
  std::uint32_t digits = 2166136261u;
  for (const char c : key) {
    digits = (digits ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  digits += static_cast<std::uint32_t>(slot) * 0x9e3779b9u;
  digits = (digits ^ (digits >> 16)) * 0x85ebca6bu;
  digits = (digits ^ (digits >> 13)) * 0xc2b2ae35u;
  digits ^= digits >> 16;
  return fmt::format("{}.{:08x}", stem, digits);
}

std::optional<std::string> make_under_new_name(
    std::string_view stem, const std::function<bool(const std::string&)>& make,
    std::string_view key) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = !key.empty() && attempt < kOwnNameSlots
                           ? own_slot_name(stem, key, attempt)
                           : fmt::format("{}.{:08x}", stem, random_digits(attempt));
    if (make(name)) return name;
  }
  return std::nullopt;
}

bool remove_open_folder(int parent, const char* name, int folder) noexcept {
  // A description of its own, for reading the folder from its start.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char entries[4096];
  bool stays = false;
  // Removing while reading may pass over names: read again until a reading
  // finds nothing, or nothing more goes.
  for (bool removed_some = true; removed_some;) {
    removed_some = false;
    if (::lseek(listing, 0, SEEK_SET) != 0) break;
    stays = false;
    while (true) {
      const long got = ::syscall(SYS_getdents64, listing, entries, sizeof entries);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
        at += entry->d_reclen;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (remove_tree_at(listing, entry->d_name)) {
          removed_some = true;
        } else {
          stays = true;
        }
      }
    }
  }
  struct stat own {};
  struct stat named {};
  const bool same = ::fstat(listing, &own) == 0 &&
                    ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == own.st_dev && named.st_ino == own.st_ino;
  const int err = errno;
  ::close(listing);
  if (stays) {
    errno = ENOTEMPTY;
    return false;
  }
  if (!same) {
    // Gone, or another entry at the name now: nothing of this folder stays.
    errno = err;
    return true;
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

namespace {

std::string names_taken_reason(std::optional<uid_t> taker) {
  return taker ? fmt::format("another user ({}) kept taking the names", user_name(*taker))
               : std::string("another user kept taking the names");
}

}  // namespace

NamesTaken::NamesTaken(const fs::path& shown, std::optional<uid_t> taker)
    : FsError(fmt::format("failed to create directory {}: {}", quoted_path(shown),
                          names_taken_reason(taker)),
              std::make_error_code(std::errc::file_exists)),
      reason_(names_taken_reason(taker)) {}

PrivateFolder::PrivateFolder(const Folder& parent, std::string_view stem, mode_t mode,
                             std::string_view key)
    : parent_(parent.duplicate()) {
  const fs::path shown = parent_.shown(std::string(stem));
  const auto failed = [&](int err) {
    return fs_error(fmt::format("failed to create directory {}", quoted_path(shown)), err);
  };
  // Whose entry was last found where vorn's new folder should have been.
  std::optional<uid_t> taker;
  const auto taken_by = [&](const std::string& name) {
    struct stat there {};
    if (::fstatat(parent_.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !is_users(there)) {
      taker = there.st_uid;
    }
    return false;
  };
  auto made = make_under_new_name(
      stem,
      [&](const std::string& name) {
        if (::mkdirat(parent_.fd(), name.c_str(), mode) != 0) {
          if (errno == EEXIST) return taken_by(name);
          throw failed(errno);
        }
        if (const auto hook = after_making_private_folder.load()) hook(parent_.fd(), name.c_str());
        FileHandle fd(::openat(parent_.fd(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
          // Removed meanwhile (another run's clean-up, another user), or a
          // link or a file put in its place: never ours, and left alone.
          if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return taken_by(name);
          throw failed(errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw failed(errno);
        // Made by this call: the user's, no bit beyond the mode asked, and
        // nothing in it (a folder of the user's moved to the name would be
        // emptied at the end).
        const mode_t beyond = st.st_mode & 07777 & ~(mode | S_ISGID);
        if (!S_ISDIR(st.st_mode) || !is_users(st) || beyond != 0 || !folder_is_empty(fd.get())) {
          return taken_by(name);
        }
        const auto given_up = [&](int err, std::string_view step) {
          (void)remove_open_folder(parent_.fd(), name.c_str(), fd.get());
          return fs_error(fmt::format("{} {}", step, quoted_path(parent_.shown(name))), err);
        };
        if (::fchmod(fd.get(), mode) != 0) throw given_up(errno, "failed to set permissions of");
        // An empty folder may be removed by whoever may change the parent;
        // one that holds an entry nobody else can reach (they cannot enter
        // it) can only be renamed, which its descriptor outlives. Its own
        // name is no name a caller gives what it puts there.
        FileHandle keeper(::openat(fd.get(), name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR));
        if (keeper.get() < 0) {
          // Removed before it could be kept: another name is taken.
          if (errno == ENOENT) return taken_by(name);
          throw given_up(errno, "failed to create directory");
        }
        if (::fstat(fd.get(), &st) != 0) throw given_up(errno, "failed to create directory");
        if (st.st_nlink == 0) return taken_by(name);
        folder_ = Folder(std::move(fd), parent_.shown(name), st);
        return true;
      },
      key);
  if (!made) throw NamesTaken(shown, taker);
  name_ = std::move(*made);
}

PrivateFolder::~PrivateFolder() {
  if (name_.empty() || !parent_.is_open() || !folder_.is_open()) return;
  (void)remove_open_folder(parent_.fd(), name_.c_str(), folder_.fd());
}

namespace {

// Who else may be in the group, which is not the user's alone: the members
// the account databases give it (other_members), or, where they give none,
// why others may hold it all the same (group_is_users_alone).
std::string group_others(gid_t group) {
  const OtherMembers others = other_members(group);
  if (others.names.empty()) {
    if (others.private_by_name && others.unreadable) {
      return "an entry of the account databases cannot be read, so others may be in the group";
    }
    return "the group is not your private group, so others may be in it";
  }
  constexpr std::size_t kNamed = 5;
  std::string names;
  for (std::size_t i = 0; i < others.names.size() && i < kNamed; ++i) {
    names += (i == 0 ? "" : ", ") + others.names[i];
  }
  if (others.names.size() > kNamed) names += fmt::format(" and {} more", others.names.size() - kNamed);
  return fmt::format("the group has members other than you ({})", names);
}

}  // namespace

std::string others_write_reason(int fd, const struct stat& st, OthersWrite why) {
  switch (why) {
    case OthersWrite::Owner:
      return fmt::format("it belongs to another user ({})", user_name(st.st_uid));
    case OthersWrite::Mode:
      return fmt::format("its mode {:04o} lets others write to it", st.st_mode & 07777);
    case OthersWrite::Acl: {
      const std::string writer = acl_writer(fd, st);
      if (writer.empty()) return "its access control list cannot be read, and may let others write to it";
      return fmt::format("its access control list lets {} write to it", writer);
    }
    case OthersWrite::Group:
      return fmt::format("its mode {:04o} lets its group {} write to it, and {}", st.st_mode & 07777,
                         group_name(st.st_gid), group_others(st.st_gid));
    case OthersWrite::Links:
      return fmt::format("it has {} hard links, and whoever made another may write to it through that",
                         st.st_nlink);
  }
  return "users other than you may write to it";
}

std::string changed_by_others(const Folder& folder) {
  const fs::path& path = folder.path();
  const std::string shown = quoted_path(path.empty() ? "." : path);
  const struct stat& st = folder.status();
  const auto why = others_may_write(folder.fd(), st);
  if (why == OthersWrite::Owner) return fmt::format("a folder of {}'s ({})", user_name(st.st_uid), shown);
  if (!why) return fmt::format("a folder others may write to ({})", shown);
  return fmt::format("a folder others may write to ({}: {})", shown,
                     others_write_reason(folder.fd(), st, *why));
}

Refusal others_entry_refusal(std::string_view failed, uid_t owner, const Folder& folder,
                             std::string_view rule) {
  return Refusal(fmt::format("{}: it belongs to another user ({}), and in {} {}", failed,
                             user_name(owner), changed_by_others(folder), rule),
                 std::make_error_code(std::errc::permission_denied));
}

Refusal others_file_refusal(std::string_view failed, uid_t owner, const Folder& folder) {
  return others_entry_refusal(failed, owner, folder,
                              "vorn writes only to files of its own user or of root; remove it or "
                              "write to another name");
}

FsError replace_failure(const Folder& folder, std::string_view name, const fs::path& shown,
                        int err) {
  const std::string failed = fmt::format("failed to replace file {}", quoted_path(shown));
  if ((err == EPERM || err == EACCES) && (folder.status().st_mode & S_ISVTX) != 0) {
    // The kernel refuses the rename over another user's entry in a folder
    // whose sticky bit keeps each entry to its owner: named as what stops it.
    struct stat there {};
    if (::fstatat(folder.fd(), std::string(name).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !is_users(there)) {
      return FsError(fmt::format("{}: it belongs to another user ({}), and in {} the sticky bit "
                                 "lets only its owner replace or remove it; have its owner remove "
                                 "it, or write to another name",
                                 failed, user_name(there.st_uid), changed_by_others(folder)),
                     std::error_code(err, std::generic_category()));
    }
  }
  return fs_error(failed, err);
}

namespace {

Refusal obeyed_file_refusal(const fs::path& path, int fd, const struct stat& st,
                            OthersWrite why) {
  const std::string shown = quoted_path(path);
  const std::string word = util::shell_word(path.string());
  std::string text;
  switch (why) {
    case OthersWrite::Owner:
      text = fmt::format("refusing to use file {}: {}, who may write to it; remove it or have your "
                         "own user make it",
                         shown, others_write_reason(fd, st, why));
      break;
    case OthersWrite::Mode:
    case OthersWrite::Acl:
    case OthersWrite::Group:
      text = fmt::format("refusing to use file {}: {}; make it yours alone with `chmod 600 {}`",
                         shown, others_write_reason(fd, st, why), word);
      break;
    case OthersWrite::Links:
      text = fmt::format("refusing to use file {}: {}; give it a name of its own with "
                         "`cp {} {} && mv {} {}`",
                         shown, others_write_reason(fd, st, why), word,
                         util::shell_word(path.string() + ".copy"),
                         util::shell_word(path.string() + ".copy"), word);
      break;
  }
  return Refusal(std::move(text), std::make_error_code(std::errc::operation_not_permitted));
}

}  // namespace

namespace {

// A file opened to read (without waiting for a writer), where it is and what
// it is.
struct OpenedFile {
  Place place;
  FileHandle file;
  struct stat st {};
};

// The file at `place`; nullopt when nothing is there. Failures name `path`.
std::optional<OpenedFile> open_placed(Place place, const fs::path& path) {
  std::optional<FileHandle> opened;
  try {
    opened = place.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const FsError& e) {
    throw_open_failure(place, path, e.code().value());
  }
  if (!opened) return std::nullopt;
  OpenedFile found{std::move(place), std::move(*opened)};
  if (::fstat(found.file.get(), &found.st) != 0) {
    const int err = errno;
    throw fs_error(fmt::format("failed to open file {}", quoted_path(path)), err);
  }
  return found;
}

// The file `path` leads to, its path walked as a writer's is; nullopt when
// it is not there, a folder on its way included. Failures name `path` as
// asked for.
std::optional<OpenedFile> open_walked(const fs::path& path) {
  Place place = [&] {
    try {
      return locate_in(path, FinalLink::Follow, "failed to open file", std::nullopt, true);
    } catch (const FsError& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return Place{};
      throw;
    }
  }();
  if (!place.folder.is_open()) return std::nullopt;
  return open_placed(std::move(place), path);
}

std::optional<std::string> read_obeyed(std::optional<OpenedFile> opened, const fs::path& path,
                                       std::uint64_t limit, struct stat* status) {
  if (!opened) return std::nullopt;
  const struct stat& st = opened->st;
  // Whoever else may write to the file may have written what vorn would do:
  // the file is refused whatever its folder, since a second name (a hard
  // link) or a descriptor kept from when it was open reaches it past any
  // folder. The rule of OpenSSH's StrictModes, with its user-private groups.
  if (S_ISREG(st.st_mode)) {
    if (const auto why = others_may_write(opened->file.get(), st)) {
      throw obeyed_file_refusal(path, opened->file.get(), st, *why);
    }
  }
  if (status) *status = st;
  return read_open_file(std::move(opened->file), path, limit);
}

}  // namespace

std::optional<std::string> read_obeyed_file(const fs::path& path, std::uint64_t limit,
                                            struct stat* status) {
  return read_obeyed(open_walked(path), path, limit, status);
}

std::optional<std::string> read_obeyed_file(const Place& place, std::uint64_t limit) {
  Place copy{place.folder.duplicate(), place.name, place.system_link};
  const fs::path shown = place.shown();
  return read_obeyed(open_placed(std::move(copy), shown), shown, limit, nullptr);
}

void refuse_others_base(const Place& place, const struct stat& st) {
  if (place.folder.planted_here(st)) {
    throw others_file_refusal(fmt::format("failed to open file {}", quoted_path(place.shown())),
                              st.st_uid, place.folder);
  }
}

std::optional<std::string> read_file_to_change(const fs::path& path, std::uint64_t limit) {
  auto opened = open_walked(path);
  if (!opened) return std::nullopt;
  // What is read is the file opened, so another user who swaps theirs in
  // after the look changes nothing read.
  refuse_others_base(opened->place, opened->st);
  return read_open_file(std::move(opened->file), path, limit);
}

}  // namespace vorn::platform
