#include "adb/pull.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "adb/wire/device.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::adb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "adb";

// The device path's last component, "/" and "\" both separating.
std::string last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The device path of `relative` inside the pulled folder `remote`; the folder
// itself keeps the form it was asked for.
std::string remote_path(std::string_view remote, std::string_view relative) {
  if (relative.empty()) return std::string(remote);
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  return fmt::format("{}/{}", remote, relative);
}

// A folder of the pull, made when missing. Whatever else holds the name is
// refused, a link too: a link inside the folder being filled could lead the
// files the headset names anywhere.
void make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISLNK(st.st_mode)) {
      throw platform::FsError(
          fmt::format("failed to create directory {}: a link is in its place, and a folder "
                      "pulled from the headset follows no links",
                      platform::quoted_path(path)),
          std::make_error_code(std::errc::file_exists));
    }
  }
  throw platform::fs_error(fmt::format("failed to create directory {}", platform::quoted_path(path)),
                           err);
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

// Fetches one file through the writer; gives the refusal's text when the
// fetch was refused (the file then stays as it was).
std::optional<std::string> fetch_file(PullSource& source, const std::string& remote,
                                      const fs::path& path, platform::AtLink at_link) {
  platform::AtomicFile file(path, 0666, at_link);
  auto failure = source.fetch(remote, file);
  if (!failure) {
    file.commit();
    return std::nullopt;
  }
  return without_working_name(std::move(*failure), file.path_for_child().string(), path.string());
}

[[noreturn]] void refuse(PullSource& source, const std::string& text) {
  source.refused(text);
  throw PullError(text);  // for a source whose refusal did not throw
}

std::size_t held_size(const std::string& relative) {
  return sizeof(std::string) + relative.size();
}

// Walks the device folder without recursion: the folders still to walk wait
// on a list whose size is bounded, and the path's length bounds the depth.
// Each is made when its turn comes, so a listing that is refused leaves
// nothing of itself. A link to a folder is followed, but not again inside
// the folder it led to: links that lead back (to "." or a folder above)
// would otherwise copy the folder into itself until the path is too long,
// and two of them would double the copies at every level.
void pull_folder(PullSource& source, const std::string& remote, const fs::path& root) {
  // The folders are made here, not by the one writer: the way to them keeps
  // its rule for links another user planted.
  (void)platform::Folder::open(root.has_parent_path() ? root.parent_path() : fs::path("."));
  struct Pending {
    std::string relative;
    bool through_link;
  };
  std::vector<Pending> pending{{std::string(), false}};
  std::size_t held = held_size(pending.back().relative);
  while (!pending.empty()) {
    const auto [relative, through_link] = std::move(pending.back());
    pending.pop_back();
    held -= held_size(relative);
    make_folder(relative.empty() ? root : root / relative);
    for (const RemoteEntry& entry : source.list(remote_path(remote, relative))) {
      if (entry.name == "." || entry.name == "..") continue;
      std::string child_relative =
          relative.empty() ? entry.name : fmt::format("{}/{}", relative, entry.name);
      const std::string child = remote_path(remote, child_relative);
      if (!is_plain_file_name(entry.name)) {
        log::warn(kLog, "Skipped {}: its name cannot be a local file name",
                  util::debug_quote(child));
        continue;
      }
      if (child.size() > wire::kSyncPathMax) {
        throw PullError(fmt::format("path too long ({} bytes, at most {}): {}", child.size(),
                                    wire::kSyncPathMax, util::debug_quote(child)));
      }
      const bool link = S_ISLNK(entry.mode);
      const bool folder = S_ISDIR(entry.mode) || (link && source.is_folder(child));
      if (folder && link && through_link) {
        log::warn(kLog, "Skipped link {}: it leads to a folder from a folder reached through a link",
                  util::debug_quote(child));
        continue;
      }
      if (folder) {
        held += held_size(child_relative);
        if (held > kPendingFoldersMax) {
          throw PullError(fmt::format("{} holds more folders than a pull keeps track of ({} MiB)",
                                      util::debug_quote(remote), kPendingFoldersMax >> 20));
        }
        pending.push_back({std::move(child_relative), through_link || link});
      } else if (S_ISREG(entry.mode) || link) {
        auto failure = fetch_file(source, child, root / child_relative, platform::AtLink::Replace);
        if (!failure) continue;
        // A link that leads nowhere (or nowhere readable) is no file of the
        // folder's own: adb passes it over too, and the rest of the folder
        // still comes.
        if (!link) refuse(source, *failure);
        log::warn(kLog, "Skipped link {}: {}", util::debug_quote(child),
                  trim(*failure));
      } else {
        log::warn(kLog, "Skipped special file {} (mode = 0o{:o})", util::debug_quote(child),
                  entry.mode);
      }
    }
  }
}

}  // namespace

fs::path pull_destination(std::string_view remote, const std::string& local) {
  std::error_code ec;
  if (!fs::is_directory(local, ec)) return local;
  // Named as the device would resolve it, so that a path ending in ".."
  // never names the folder above `local`.
  std::string name = last_component(fs::path(remote).lexically_normal().generic_string());
  if (name == "." || name == "..") name.clear();
  return fs::path(local) / (name.empty() ? std::string("file") : name);
}

fs::path pull_from_device(PullSource& source, const std::string& remote, const std::string& local) {
  const fs::path destination = pull_destination(remote, local);
  const std::optional<bool> known = source.folder_known(remote);
  if (known.value_or(false)) {
    pull_folder(source, remote, destination);
    return destination;
  }
  auto failure = fetch_file(source, remote, destination, platform::AtLink::WriteThrough);
  if (!failure) return destination;
  // adb refuses to write a folder over the file it was given; whether that
  // was the reason only the device can say.
  if (!known && source.is_folder(remote)) {
    pull_folder(source, remote, destination);
    return destination;
  }
  refuse(source, *failure);
}

std::vector<RemoteEntry> parse_adb_ls(std::string_view out, std::string_view remote) {
  std::vector<RemoteEntry> entries;
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.empty()) return entries;
  constexpr std::size_t kFieldsSize = 27;  // three fields of 8 hex digits, each with a blank
  auto hex_field = [](std::string_view line, std::size_t at, std::uint32_t& value) {
    auto digits = line.substr(at, 8);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return ec == std::errc() && end == digits.data() + digits.size() && line[at + 8] == ' ';
  };
  while (true) {
    auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    std::uint32_t mode = 0, size = 0, time = 0;
    if (line.size() >= kFieldsSize && hex_field(line, 0, mode) && hex_field(line, 9, size) &&
        hex_field(line, 18, time)) {
      entries.push_back({mode, std::string(line.substr(kFieldsSize))});
    } else if (!entries.empty()) {
      entries.back().name += '\n';
      entries.back().name += line;
    } else {
      throw PullError(fmt::format("adb listed {} in a form that cannot be read: {}",
                                  util::debug_quote(remote), util::debug_quote(line)));
    }
    if (end == std::string_view::npos) return entries;
    out.remove_prefix(end + 1);
  }
}

bool ExecutablePullSource::is_folder(const std::string& remote) {
  auto run = run_({"ls", remote});
  if (!run.succeeded) return false;
  try {
    for (const auto& entry : parse_adb_ls(run.out, remote)) {
      if (entry.name == ".") return true;
    }
  } catch (const PullError&) {
    return false;
  }
  return false;
}

std::vector<RemoteEntry> ExecutablePullSource::list(const std::string& remote) {
  auto run = run_({"ls", remote});
  if (!run.succeeded) refuse(*this, run.failure);
  return parse_adb_ls(run.out, remote);
}

std::optional<std::string> ExecutablePullSource::fetch(const std::string& remote,
                                                       platform::AtomicFile& file) {
  // The exact bytes of the name: adb must write the writer's own temporary.
  auto run = run_({"pull", remote, file.path_for_child().string()});
  if (run.succeeded) return std::nullopt;
  return std::move(run.failure);
}

void ExecutablePullSource::refused(const std::string& text) { refuse_(text); }

}  // namespace vorn::adb
