#include "adb/pull.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "adb/wire/device.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/outside_text.hpp"
#include "util/text.hpp"

namespace vorn::adb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPullLog = "adb";

// The device path's last component, "/" and "\" both separating.
std::string last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The name of the working folder that adb's copy goes into (ChildOutput).
constexpr std::string_view kWorkingStem = ".vorn_pull";

// A folder of the pull, made when missing, the user's own; a link in its
// place is refused: a link inside the folder being filled could lead the
// files the headset names anywhere.
platform::Folder own_folder(const platform::Folder& in, const std::string& name) {
  auto folder = in.make_own_sub(name, 0777);
  if (!folder) {
    throw platform::FsError(
        fmt::format("failed to create directory {}: a link is in its place, and a folder "
                    "pulled from the headset follows no links",
                    platform::quoted_path(in.shown(name))),
        std::make_error_code(std::errc::file_exists));
  }
  return std::move(*folder);
}

// adb names the file it was given, which is the writer's working name: the
// user is shown the file the pull was for.
std::string without_working_name(std::string text, const std::string& working,
                                 const std::string& shown) {
  if (working.empty()) return text;
  for (auto at = text.find(working); at != std::string::npos;
       at = text.find(working, at + shown.size())) {
    text.replace(at, working.size(), shown);
  }
  return text;
}

// Fetches one file asked for by name through the writer (a link at the name
// is written through) to `place`; gives the refusal's text when the fetch was
// refused (the file then stays as it was).
std::optional<std::string> fetch_file(PullSource& source, const std::string& remote,
                                      const std::function<platform::Place()>& place,
                                      platform::Flush flush, std::uint64_t& written) {
  std::optional<platform::AtomicFile> file;
  auto failure = source.fetch(
      remote, [&]() -> platform::AtomicFile& { return file.emplace(place(), 0666, flush); });
  if (!failure) {
    written = file->written();
    file->commit();
  }
  return failure;
}

template <typename Source>
[[noreturn]] void refuse(Source& source, const std::string& text) {
  source.refused(text);
  throw PullError(text);  // for a source whose refusal did not throw
}

std::size_t kept_size(const std::string& relative) {
  return sizeof(std::string) + relative.size();
}

// What a folder pull brought and passed over.
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;

  void skip(const std::string& warning) {
    log::warn(kPullLog, "{}", warning);
    ++skipped;
  }
};

std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : fmt::format("{}/{}", relative, name);
}

// Folders still to fill, each made when its turn comes in a folder made
// before, which it shares with its siblings. What they hold is bounded by
// their paths' size.
template <typename Made>
class PendingFolders {
 public:
  struct Folder {
    std::shared_ptr<const Made> parent;
    std::string name;
    std::string relative;
    bool through_link = false;
  };

  explicit PendingFolders(std::string remote) : remote_(std::move(remote)) {}
  bool empty() const { return folders_.empty(); }
  void add(Folder folder) {
    kept_bytes_ += kept_size(folder.relative);
    if (kept_bytes_ > kPendingFoldersMax) {
      throw PullError(fmt::format("{} holds more folders than a pull keeps track of ({} MiB)",
                                  util::debug_quote(remote_), kPendingFoldersMax >> 20));
    }
    folders_.push_back(std::move(folder));
  }
  Folder take() {
    Folder folder = std::move(folders_.back());
    folders_.pop_back();
    kept_bytes_ -= kept_size(folder.relative);
    return folder;
  }

 private:
  std::string remote_;
  std::vector<Folder> folders_;
  std::size_t kept_bytes_ = 0;
};

// The name of the entry from `from` on that the walk below fetches next with
// nothing asked of the source before it; none when a link (which is looked
// at first) or the end of the listing comes first. Names it passes over or
// only notes (folders, special files) ask nothing.
std::optional<std::string> next_fetched(const std::vector<RemoteEntry>& entries, std::size_t from) {
  for (std::size_t at = from; at < entries.size(); ++at) {
    const RemoteEntry& entry = entries[at];
    if (entry.name == "." || entry.name == ".." || !is_plain_file_name(entry.name)) continue;
    if (S_ISLNK(entry.mode)) return std::nullopt;
    if (S_ISREG(entry.mode)) return entry.name;
  }
  return std::nullopt;
}

// Walks the device folder without recursion: the folders still to walk wait
// on a list whose size is bounded, and the path's length bounds the depth.
// Each is made when its turn comes, so a listing that is refused leaves
// nothing of itself. A link to a folder is followed, but not again inside
// the folder it led to: links that lead back (to "." or a folder above)
// would otherwise copy the folder into itself until the path is too long,
// and two of them would double the copies at every level.
void walk_folder(PullSource& source, const std::string& remote, platform::Folder root,
                 Tally& tally) {
  using Filled = platform::FilledFolder;
  PendingFolders<Filled> pending(remote);
  auto filled = std::make_shared<const Filled>(std::move(root));
  std::string relative;
  bool through_link = false;
  while (true) {
    std::vector<RemoteEntry> entries = source.list(remote_path(remote, relative));
    for (std::size_t at = 0; at < entries.size(); ++at) {
      RemoteEntry& entry = entries[at];
      if (entry.name == "." || entry.name == "..") continue;
      std::string child_relative = joined(relative, entry.name);
      const std::string child = remote_path(remote, child_relative);
      if (!is_plain_file_name(entry.name)) {
        tally.skip(fmt::format("Skipped {}: its name cannot be a local file name",
                               util::debug_quote(child)));
        continue;
      }
      if (child.size() > wire::kSyncPathMax) {
        throw PullError(fmt::format("path too long ({} bytes, at most {}): {}", child.size(),
                                    wire::kSyncPathMax, util::debug_quote(child)));
      }
      const bool link = S_ISLNK(entry.mode);
      const bool folder = S_ISDIR(entry.mode) || (link && source.is_folder(child));
      if (folder && link && through_link) {
        tally.skip(fmt::format(
            "Skipped link {}: it leads to a folder from a folder reached through a link",
            util::debug_quote(child)));
        continue;
      }
      if (folder) {
        pending.add({filled, std::move(entry.name), std::move(child_relative), through_link || link});
      } else if (S_ISREG(entry.mode) || link) {
        if (auto next = next_fetched(entries, at + 1)) {
          source.fetches_next(remote_path(remote, joined(relative, *next)));
        }
        std::optional<platform::AtomicFile> file;
        auto failure = source.fetch(child, [&]() -> platform::AtomicFile& {
          return file.emplace(*filled, entry.name, 0666, platform::Flush::Unsynced);
        });
        if (!failure) {
          file->commit();
          ++tally.files;
          tally.bytes += file->written();
          continue;
        }
        // A link that leads nowhere (or nowhere readable) is no file of the
        // folder's own: adb passes it over too, and the rest of the folder
        // still comes.
        if (!link) refuse(source, *failure);
        tally.skip(fmt::format("Skipped link {}: {}", util::debug_quote(child), trim(*failure)));
      } else {
        tally.skip(fmt::format("Skipped special file {} (mode = 0o{:o})", util::debug_quote(child),
                               entry.mode));
      }
    }
    if (pending.empty()) return;
    auto next = pending.take();
    filled = std::make_shared<const Filled>(own_folder(next.parent->folder(), next.name));
    relative = std::move(next.relative);
    through_link = next.through_link;
  }
}

// Moves what the source copied into `copy` (in the working folder) into the
// folder being filled, file by file, each folder on the way made there or
// the user's own: the checks of a walk, made on a local tree.
void place_copy(platform::Folder copy, const std::string& remote, platform::Folder root,
                Tally& tally) {
  struct Both {
    platform::Folder from;
    platform::FilledFolder to;
  };
  PendingFolders<Both> pending(remote);
  auto both = std::make_shared<const Both>(Both{std::move(copy), platform::FilledFolder(std::move(root))});
  std::string relative;
  while (true) {
    for (std::string& name : both->from.names()) {
      std::string child_relative = joined(relative, name);
      if (!is_plain_file_name(name)) {
        tally.skip(fmt::format("Skipped {}: its name cannot be a local file name",
                               util::debug_quote(remote_path(remote, child_relative))));
        continue;
      }
      const auto st = both->from.entry(name);
      if (st && S_ISDIR(st->st_mode)) {
        pending.add({both, std::move(name), std::move(child_relative)});
      } else if (st && S_ISREG(st->st_mode)) {
        try {
          both->from.rename(name, both->to.folder(), name);
        } catch (const platform::FsError& e) {
          throw platform::replace_failure(both->to.folder(), name, both->to.folder().shown(name),
                                          e.code().value());
        }
        ++tally.files;
        tally.bytes += static_cast<std::uint64_t>(st->st_size);
      }
    }
    if (pending.empty()) return;
    auto next = pending.take();
    both = std::make_shared<const Both>(Both{own_folder(next.parent->from, next.name),
                                             platform::FilledFolder(own_folder(next.parent->to.folder(), next.name))});
    relative = std::move(next.relative);
  }
}

// What adb's copy of a folder holds when it can take the place of a folder
// that is not there yet in one rename: only files and folders whose names are
// plain file names (anything else is left to place_copy, which skips it with a
// warning). The copy is in the user's private working folder and adb is done
// with it: nobody else can change it between this look and the rename.
std::optional<Tally> clean_copy(const platform::Folder& copy, const std::string& remote) {
  PendingFolders<platform::Folder> pending(remote);
  auto folder = std::make_shared<const platform::Folder>(copy.duplicate());
  Tally tally;
  while (true) {
    for (std::string& name : folder->names()) {
      const auto st = is_plain_file_name(name) ? folder->entry(name) : std::nullopt;
      if (!st) return std::nullopt;
      if (S_ISDIR(st->st_mode)) {
        pending.add({folder, std::move(name), std::string()});
      } else if (S_ISREG(st->st_mode)) {
        ++tally.files;
        tally.bytes += static_cast<std::uint64_t>(st->st_size);
      } else {
        return std::nullopt;
      }
    }
    if (pending.empty()) return tally;
    auto next = pending.take();
    folder = std::make_shared<const platform::Folder>(next.parent->sub(next.name));
  }
}

// Where a folder pulled to `destination` goes: its name and the folder that
// holds it ("new/" is "new").
struct FolderPlace {
  platform::Folder in;
  std::string name;
};

// Refuses what stands at the destination unless it is a folder of the
// user's own, before anything comes. A folder gone since it was seen is not
// made again here: the pull may be of a file, which must not find a folder of
// vorn's in its place.
void refuse_unless_own_folder(const FolderPlace& folder) {
  const platform::Folder there = own_folder(folder.in, folder.name);
  if (there.made()) (void)folder.in.remove_empty_folder(folder.name);
}

FolderPlace folder_place(const fs::path& destination) {
  fs::path in = destination.parent_path();
  std::string name = destination.filename().string();
  if (name.empty() && in.has_filename()) {
    name = in.filename().string();
    in = in.parent_path();
  }
  return {platform::Folder::open(in.empty() ? fs::path(".") : in), std::move(name)};
}

// The name a pull into an existing folder gives what it pulls: the remote
// path's last name as the device would resolve it, so that a path ending in
// ".." never names the folder above; "file" when it has none.
std::string pulled_name(std::string_view remote) {
  std::string name = last_component(fs::path(remote).lexically_normal().generic_string());
  if (name == "." || name == "..") name.clear();
  return name.empty() ? std::string("file") : name;
}

// Where a pull of `remote` to `local` writes (pull_destination), and the
// folder that holds it.
struct Target {
  fs::path destination;
  // The existing folder `local` and the name in it, when the pull goes there.
  std::optional<FolderPlace> inside;

  // The folder that holds the destination, and its name there.
  FolderPlace place() const {
    if (inside) return FolderPlace{inside->in.duplicate(), inside->name};
    return folder_place(destination);
  }
  // Where a file pulled to the destination goes (see AtomicFile).
  platform::Place file_place() const {
    if (inside) {
      return platform::replaceable_file(inside->in, inside->name, platform::AtLink::WriteThrough,
                                        "failed to replace file", "failed to create file");
    }
    return platform::replaceable_file(destination, platform::AtLink::WriteThrough,
                                      "failed to replace file", "failed to create file");
  }
};

// Whether `local` is an existing folder, which by adb's rule the pull goes
// inside, is told by opening it: the folder opened is the folder filled, so
// one that is there at a look and gone (or another) at the next never moves
// the pull a level deeper. It is walked as every writer walks the folders it
// fills, so that another user's folder there, or on the way, in a folder
// others may write to is refused rather than entered.
Target target_of(const std::string& remote, const std::string& local) {
  std::optional<platform::Folder> existing;
  if (!local.empty()) {
    try {
      existing = platform::Folder::open(local);
    } catch (const platform::FsError& e) {
      if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) {
        throw;
      }
    }
  }
  if (!existing) return Target{fs::path(local), std::nullopt};
  std::string name = pulled_name(remote);
  fs::path destination = fs::path(local) / name;
  return Target{std::move(destination), FolderPlace{std::move(*existing), std::move(name)}};
}

// Takes away the folder `name` that a pull made in `in` and filled with
// folders alone: each empty folder, deepest first. Whatever else is found
// there (something another program put in meanwhile) stays, with the
// folders on its way. The depth is bounded by the device's path length.
void remove_made_folder(const platform::Folder& in, const std::string& name) {
  try {
    const platform::Folder folder = in.sub(name);
    for (const std::string& child : folder.names()) {
      const auto st = folder.entry(child);
      if (st && S_ISDIR(st->st_mode)) remove_made_folder(folder, child);
    }
  } catch (const platform::FsError& e) {
    log::debug(kPullLog, "Left {} in place: {}", util::debug_quote(name), e.what());
    return;
  }
  try {
    (void)in.remove_empty_folder(name);
  } catch (const platform::FsError& e) {
    log::debug(kPullLog, "Left {} in place: {}", util::debug_quote(name), e.what());
  }
}

// A folder whose every file was skipped fails the pull; `made`, when the
// pull made the folder (`name` in it), leaves nothing of it behind.
void fail_when_all_skipped(const Tally& tally, const std::string& remote,
                           const platform::Folder* made = nullptr, const std::string& name = {}) {
  if (tally.files == 0 && tally.skipped > 0) {
    if (made) remove_made_folder(*made, name);
    throw PullError(
        fmt::format("nothing pulled: every file in {} was skipped", util::debug_quote(remote)));
  }
}

// Puts the folder that a pull made as `work.name()` in its working folder
// (none when the device's copy made nothing), `skipped` entries passed over
// on the way there, in place at `folder`: a new
// folder takes it whole, in one rename, when nothing in it is to be skipped;
// otherwise (or when another run made the folder meanwhile) each file is
// moved into place. A pull whose every file was skipped puts nothing there.
Pulled take_into_place(const platform::ChildOutput& work, const FolderPlace& folder,
                       const std::string& remote, const fs::path& destination,
                       std::uint64_t skipped) {
  Tally tally;
  tally.skipped = skipped;
  const bool made = work.folder().entry(work.name()).has_value();
  if (made && !folder.in.entry(folder.name)) {
    const platform::Folder whole_copy = own_folder(work.folder(), work.name());
    if (auto whole = clean_copy(whole_copy, remote)) {
      whole->skipped = tally.skipped;
      fail_when_all_skipped(*whole, remote);
      if (work.folder().rename_without_replacing(work.name(), folder.in, folder.name)) {
        return Pulled{destination, true, whole->bytes, whole->files, whole->skipped};
      }
    }
  }
  // The copy passed over what was asked for (a special file) and made
  // nothing: no folder is made in its place.
  if (!made) fail_when_all_skipped(tally, remote);
  const bool made_root = !folder.in.entry(folder.name);
  platform::Folder root = own_folder(folder.in, folder.name);
  if (made) place_copy(own_folder(work.folder(), work.name()), remote, std::move(root), tally);
  fail_when_all_skipped(tally, remote, made_root ? &folder.in : nullptr, folder.name);
  return Pulled{destination, true, tally.bytes, tally.files, tally.skipped};
}

}  // namespace

std::string remote_path(std::string_view remote, std::string_view relative) {
  if (relative.empty()) return std::string(remote);
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  return fmt::format("{}/{}", remote, relative);
}

Pulled pull_from_device(PullSource& source, const std::string& remote, const std::string& local,
                        platform::Flush flush) {
  const Target target = target_of(remote, local);
  const fs::path& destination = target.destination;
  if (!source.folder_asked(remote)) {
    std::uint64_t written = 0;
    auto failure = fetch_file(
        source, remote, [&] { return target.file_place(); }, flush, written);
    if (failure) refuse(source, *failure);
    return Pulled{destination, false, written, 1, 0};
  }
  const FolderPlace folder = target.place();
  // Whatever is at the destination must be a folder of the user's: anything
  // else is refused before anything comes.
  if (folder.in.entry(folder.name)) refuse_unless_own_folder(folder);
  // Filled in a working folder beside the destination, as adb's copy is, and
  // put in place from there: a new folder that another user could remove
  // while it is still empty, or that a run ended meanwhile would leave half
  // filled with its temporaries, never stands at the destination.
  platform::ChildOutput work(platform::Place{folder.in.duplicate(), folder.name}, kWorkingStem,
                             platform::Flush::Unsynced, platform::ChildMakes::FileOrFolder);
  Tally tally;
  walk_folder(source, remote, own_folder(work.folder(), work.name()), tally);
  return take_into_place(work, folder, remote, destination, tally.skipped);
}

Pulled pull_from_device(CopySource& source, const std::string& remote, const std::string& local) {
  source.ask(remote);
  const Target target = target_of(remote, local);
  const fs::path& destination = target.destination;
  const FolderPlace folder = target.place();
  // A folder at the destination takes a folder: another user's is refused
  // before anything comes.
  if (const auto there = folder.in.entry(folder.name); there && S_ISDIR(there->st_mode)) {
    refuse_unless_own_folder(folder);
  }
  // A file goes where the destination's links end (see AtomicFile), and adb
  // writes in a working folder beside it, so that a rename moves it there. A
  // path that ends in "/" can only take a folder.
  const bool file = !destination.filename().empty();
  platform::Place place =
      file ? target.file_place() : platform::Place{folder.in.duplicate(), folder.name};
  // What the device says is a regular file is made as a file alone: beside
  // the destination, where nobody else may write to its folder (ChildOutput).
  // The device's word is no proof: the path may be a folder by the time adb
  // asks for it. Then adb makes a folder under the temporary's name, commit
  // refuses it (only a regular file is taken) and the ChildOutput removes it,
  // in a folder where nothing but the user's own processes can have put
  // anything at that name; and were vorn killed first, nothing takes that
  // folder for a leftover of its own, as only regular files are.
  // (Asked also of a path that can only take a folder, which ends what was
  // asked before adb runs.)
  const bool plain_file = source.plain_file(remote) && file;
  platform::ChildOutput copy(
      std::move(place), kWorkingStem, platform::Flush::Unsynced,
      plain_file ? platform::ChildMakes::File : platform::ChildMakes::FileOrFolder);
  Copy copied = source.copy(remote, copy);
  const std::string& working = copy.for_child();
  const std::string shown = destination.string();
  if (!copied.succeeded) {
    // Where adb made something at the path it was given, its words are of
    // the file the pull was for. Where it made nothing, they may be of a
    // path it could not reach (an adb in a mount namespace of its own sees
    // other folders than vorn): said of the user's path they would call a
    // folder missing that is there, so the path is named as adb was given it.
    // A write that failed (a full disk) had the file open, and adb removes
    // what it wrote before it says so: that path was reached.
    bool reached = copied.failure.find("cannot write '") != std::string::npos;
    try {
      reached = reached || copy.folder().entry(copy.name()).has_value();
    } catch (const platform::FsError&) {
    }
    refuse(source,
           reached ? without_working_name(copied.failure, working, shown) : copy.told(copied.failure));
  }
  for (const auto& warning : copied.warnings) {
    log::warn(kPullLog, "{}", util::OutsideText(without_working_name(warning, working, shown)));
  }
  if (plain_file) {
    copy.commit();
    return Pulled{destination, false, 0, 1, 0};
  }
  if (const auto made = copy.folder().entry(copy.name()); made && !S_ISDIR(made->st_mode)) {
    if (!file) {
      throw platform::fs_error(
          fmt::format("failed to create file {}", platform::quoted_path(destination)), EISDIR);
    }
    copy.commit();
    return Pulled{destination, false, 0, 1, 0};
  }
  return take_into_place(copy, folder, remote, destination, copied.warnings.size());
}

fs::path pull_destination(std::string_view remote, const std::string& local) {
  std::error_code ec;
  if (!fs::is_directory(local, ec)) return local;
  return fs::path(local) / pulled_name(remote);
}

Copy ExecutableSource::copy(const std::string& remote, const platform::ChildOutput& into) {
  // The exact bytes of the name: adb must write where it is told.
  auto run = run_({"pull", remote, into.for_child()});
  Copy copy{run.succeeded, std::move(run.failure), {}};
  // adb passes over what it cannot pull (a link that leads nowhere, a
  // special file) with a warning, on standard output, and goes on.
  constexpr std::string_view kWarning = "adb: warning: ";
  for (const std::string& output : {run.out, run.err}) {
    for (std::string_view rest = output; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.starts_with(kWarning)) copy.warnings.emplace_back(line);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return copy;
}

void ExecutableSource::refused(const std::string& text) { refuse_(text); }

}  // namespace vorn::adb
