#include "device/files.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/backend.hpp"
#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/library_backend.hpp"
#include "adb/pull.hpp"
#include "adb/push.hpp"
#include "config/settings.hpp"
#include "platform/fs.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kFilesLog = "files";

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::uint64_t> local_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// A time of day as ls writes it: "12:00", or with seconds and a fraction
// ("12:00:59.123456789").
bool is_clock_time(std::string_view word) {
  if (auto dot = word.find('.'); dot != std::string_view::npos) {
    if (!all_digits(word.substr(dot + 1))) return false;
    word = word.substr(0, dot);
  }
  auto colon = word.find(':');
  if (colon == std::string_view::npos || colon > 2 || !all_digits(word.substr(0, colon))) {
    return false;
  }
  std::size_t parts = 0;
  for (word.remove_prefix(colon); !word.empty(); word.remove_prefix(3), ++parts) {
    if (word.size() < 3 || word[0] != ':' || !all_digits(word.substr(1, 2))) return false;
  }
  return parts == 1 || parts == 2;
}

// A name as `ls -b` writes it, back to its bytes: a backslash and one of
// "abefnrtv" is that control (BEL … VT, "e" ESC), a backslash and three octal
// digits one byte, a backslash before anything else (a blank, a backslash)
// that character; one at the end stays.
std::string unescape_listed_name(std::string_view text) {
  static constexpr std::string_view kLetters = "abefnrtv";
  static constexpr std::string_view kControls = "\a\b\x1b\f\n\r\t\v";
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string name;
  name.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      name += text[i];
      continue;
    }
    const char next = text[++i];
    if (auto at = kLetters.find(next); at != std::string_view::npos) {
      name += kControls[at];
    } else if (i + 2 < text.size() && next <= '3' && octal(next) && octal(text[i + 1]) &&
               octal(text[i + 2])) {
      name += static_cast<char>((next - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0'));
      i += 2;
    } else {
      name += next;
    }
  }
  return name;
}

// The entry's name in a listing line split into `fields` (views into it), as
// ls writes it. ls writes the name after the time and one blank; asked to
// escape (-b), it writes no blank or line end of a name as itself, so a name
// is one line and a link's target follows the first " -> ". The time is
// looked for from the sixth field on, since a device node's size takes two
// ("1, 3"). A line without one keeps its last field.
std::string_view listed_name(std::string_view line, const std::vector<std::string_view>& fields) {
  for (std::size_t i = 5; i + 1 < fields.size(); ++i) {
    if (!is_clock_time(fields[i])) continue;
    const std::size_t start = static_cast<std::size_t>(fields[i].data() - line.data()) +
                              fields[i].size() + 1;
    std::string_view name = line.substr(start);
    if (fields.front().starts_with('l')) {
      if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) {
        name = name.substr(0, arrow);
      }
    }
    return name;
  }
  return fields.back();
}

}  // namespace

FilesError FilesError::file_not_found(const std::string& path) {
  return FilesError(Kind::FileNotFound, "File not found: " + path);
}

FilesError FilesError::directory_not_found(const std::string& path) {
  return FilesError(Kind::DirectoryNotFound, "Directory not found: " + path);
}

FilesError FilesError::permission_denied(const std::string& path) {
  return FilesError(Kind::PermissionDenied, "Permission denied: " + path);
}

FilesError FilesError::adb_command_failed(const std::string& message) {
  return FilesError(Kind::AdbCommandFailed, "ADB command failed: " + message);
}

FilesError FilesError::settings_error(const std::exception& error) {
  return FilesError(Kind::SettingsError, std::string("Configuration error: ") + error.what());
}

void to_json(nlohmann::ordered_json& json, const FileEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["name"] = entry.name;
  json["path"] = entry.path;
  json["is_directory"] = entry.is_directory;
  json["size"] = entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json();
  json["permissions"] = entry.permissions;
}

AdbRunResult run_files_adb(const std::string& adb_path, const std::vector<std::string>& args,
                           const std::optional<std::string>& device,
                           const adb::CallLimits& limits, const adb::Ceilings& ceilings,
                           bool keep_bytes, bool server_checked) {
  try {
    return run_adb_for_device(kFilesLog, adb_path, args, device, limits, ceilings, keep_bytes,
                              adb::kWholeReplyMax, server_checked);
  } catch (const AdbLaunchError& e) {
    throw FilesError::adb_command_failed(fmt::format("Failed to execute ADB: {}", e.what()));
  } catch (const adb::AdbError& e) {
    throw FilesError::adb_command_failed(e.what());
  }
}

std::optional<FileEntry> parse_ls_line(std::string_view line, std::string_view directory) {
  auto fields = split_white_space(line);
  if (fields.size() < 8) return std::nullopt;
  std::string name = unescape_listed_name(listed_name(line, fields));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  FileEntry entry;
  entry.name = name;
  entry.permissions = fields.front();
  entry.is_directory = fields.front().starts_with('d');
  if (!entry.is_directory) entry.size = util::parse_u64(fields[4]);
  entry.path = fmt::format("{}/{}", without_trailing_slashes(directory), name);
  return entry;
}

FilesClient FilesClient::create() {
  try {
    auto [client, default_device] = adb::AdbClient::from_settings();
    return FilesClient(
        HeadsetRoute::of(client.backend(), adb::adb_path_text(client.adb_path()), std::nullopt));
  } catch (const config::SettingsFileError& e) {
    std::throw_with_nested(FilesError::settings_error(e));
  } catch (const adb::AdbError& e) {
    throw FilesError::adb_command_failed(e.what());
  }
}

FilesClient FilesClient::with_device(std::optional<std::string> device) const {
  FilesClient bound = *this;
  bound.route_ = route_.with_device(std::move(device));
  return bound;
}

adb::CallLimits FilesClient::transfer_limits() const {
  adb::CallLimits limits;
  limits.on_silence = on_silence_;
  limits.on_progress = on_progress_;
  limits.on_skipped = on_skipped_;
  return limits;
}

AdbRunResult FilesClient::run(const std::vector<std::string>& args, bool keep_bytes,
                              bool server_checked) const {
  return run_files_adb(route_.adb_path(), args, route_.serial(), transfer_limits(),
                       route_.ceilings(), keep_bytes, server_checked);
}

std::vector<FileEntry> FilesClient::list_files(const std::string& path, bool include_hidden) const {
  log::info(kFilesLog, "Listing files at: {}", path);
  std::string directory(without_trailing_slashes(path));
  // The path reaches the device shell: one word, whatever it holds, and the
  // root itself rather than no argument at all; after "--", so that a name
  // starting with "-" is a name. Names come back escaped (-b): a name that
  // holds a line end is still one line, and cannot add an entry of its own.
  std::string word = directory.empty() ? "/" : util::shell_word(directory);
  // adb ends a shell exchange that the headset's side cut short as if the
  // command had succeeded: the listing is whole only with its own end.
  const std::string listing =
      ask({fmt::format("ls {} -- {}", include_hidden ? "-lab" : "-lb", word),
           adb::OtherStatus::Fails, adb::Decoding::Bytes},
          "Failed to list files")
          .out;

  std::vector<FileEntry> entries;
  bool folder = false;
  for (auto line : split_lines(listing)) {
    if (line.starts_with("total ")) folder = true;
    if (line.empty() || line.starts_with("total ")) continue;
    if (auto entry = parse_ls_line(line, directory)) entries.push_back(std::move(*entry));
  }
  // A folder's entries follow a "total" line; a path that is no folder (a
  // file, a link) is listed alone, named as it was given: its entry is the
  // path itself, not a name inside it.
  if (!folder && entries.size() == 1 && entries.front().name.raw() == directory) {
    auto slash = directory.find_last_of('/');
    entries.front().name = slash == std::string::npos ? directory : directory.substr(slash + 1);
    entries.front().path = directory;
  }
  return entries;
}

TransferResult FilesClient::pull_built_in(adb::LibraryBackend& client,
                                          const std::string& device_path,
                                          const std::string& local_path) const {
  adb::CallLimits limits = transfer_limits();
  limits.on_size = on_size_;
  adb::PullSummary pulled;
  try {
    pulled = client.pull(device_path, local_path, limits);
  } catch (const adb::AdbError& e) {
    throw FilesError::adb_command_failed("Failed to pull file: " +
                                         built_in_transfer_failure(e, "pull"));
  }
  return {device_path, adb::adb_path_text(pulled.path),
          pulled.folder ? std::optional(pulled.bytes) : local_file_size(pulled.path)};
}

TransferResult FilesClient::pull_file(const std::string& device_path,
                                      const std::string& local_path) const {
  log::info(kFilesLog, "Pulling file from {} to {}", device_path, local_path);
  if (auto* client = route_.built_in()) return pull_built_in(*client, device_path, local_path);
  auto refuse = [](const std::string& text) {
    throw FilesError::adb_command_failed("Failed to pull file: " + text);
  };
  // adb writes as it goes and leaves what it has when it is ended: it copies
  // a file under a temporary's name, or a file or folder into a working
  // folder, from which each file is moved into place once adb is done (see
  // adb/pull.hpp).
  bool checked = false;
  adb::ExecutableSource source(
      [&](const std::vector<std::string>& args) {
        auto run = this->run(args, true, checked);
        // A device that stopped answering is not asked anything more.
        if (run.cut_short) refuse(util::utf8_lossy(adb::without_progress_lines(run.reason())));
        std::string reason;
        if (!run.success) reason = transfer_failure(run.reason());
        return adb::ExecutableRun{run.success, std::move(run.out), std::move(run.err),
                                  std::move(reason)};
      },
      refuse,
      [&](const std::string& path) -> std::function<bool()> {
        auto check = adb::PullCheck::take_offered(path, route_.serial());
        if (!check) {
          check = std::make_shared<adb::PullCheck>(path, route_.serial(), adb::CallLimits{});
        }
        if (check->server_silent()) refuse(std::string(check->server_silent()->what()) + "\n");
        checked = true;
        return [check, on_size = on_size_] { return check->plain_file(on_size); };
      });
  adb::Pulled pulled;
  try {
    pulled = adb::pull_from_device(source, device_path, local_path);
  } catch (const platform::FsError& e) {
    throw FilesError::adb_command_failed(fmt::format("Failed to pull file: {}", e.what()));
  } catch (const adb::PullError& e) {
    throw FilesError::adb_command_failed(fmt::format("Failed to pull file: {}", e.what()));
  }
  // A folder's size is that of the files it brought.
  return {device_path, adb::adb_path_text(pulled.path),
          pulled.folder ? std::optional(pulled.bytes) : local_file_size(pulled.path)};
}

TransferResult FilesClient::push_file(const std::string& local_path,
                                      const std::string& device_path) const {
  log::info(kFilesLog, "Pushing file from {} to {}", local_path, device_path);
  std::error_code ec;
  auto status = std::filesystem::status(local_path, ec);
  if (ec || !std::filesystem::exists(status)) throw FilesError::file_not_found(local_path);
  const bool folder = std::filesystem::is_directory(status);
  const auto pushed_folder = [&](const std::string& destination, std::uint64_t files,
                                 std::uint64_t skipped, std::uint64_t bytes) {
    TransferResult result{local_path, destination, bytes};
    result.files = files;
    result.skipped = skipped;
    return result;
  };
  const auto failed = [](const std::string& cause) {
    return FilesError::adb_command_failed("Failed to push file: " + cause);
  };
  if (auto* client = route_.built_in()) {
    adb::PushSummary pushed;
    try {
      pushed = client->push(local_path, device_path, transfer_limits());
    } catch (const adb::AdbError& e) {
      throw failed(built_in_transfer_failure(e, "push"));
    }
    if (!pushed.folder) return {local_path, device_path, local_file_size(local_path)};
    return pushed_folder(pushed.path.string(), pushed.files, pushed.skipped, pushed.bytes);
  }
  std::optional<adb::ExecutableFolderPush> around;
  if (folder) {
    try {
      around.emplace(local_path, device_path, route_.serial(), transfer_limits(), [&] {
        return ask({"[ -d " + util::shell_word(device_path) + " ]", adb::OtherStatus::Answers},
                   "Failed to push file")
                   .status == 0;
      });
    } catch (const adb::AdbError& e) {
      throw failed(built_in_transfer_failure(e, "push"));
    }
  }
  auto run = this->run({"push", local_path, device_path});
  if (!run.success) {
    // A device that stopped answering is not asked anything more.
    if (run.cut_short) throw failed(util::utf8_lossy(adb::without_progress_lines(run.reason())));
    const std::string cause = transfer_failure(run.reason());
    throw failed((around ? around->so_far(cause, transfer_limits()) : std::string()) + cause);
  }
  if (!around) return {local_path, device_path, local_file_size(local_path)};
  for (const auto& line : around->folder_lines()) ask({line}, "Failed to push file");
  const auto tally = adb::pushed_tally(run.out);
  return pushed_folder(around->destination(), tally ? tally->files : 0,
                       tally ? tally->skipped : around->tree().skipped, around->bytes());
}

std::string FilesClient::transfer_failure(const std::string& said) const {
  return util::utf8_lossy(adb::transfer_failure(said, [this] {
    // A question, not a transfer: nothing of it is shown as progress.
    auto state =
        run_files_adb(route_.adb_path(), {"get-state"}, route_.serial(), {}, route_.ceilings());
    return adb::HeadsetState{state.success ? 0 : 1, state.out, state.err};
  }));
}

adb::ShellAnswer FilesClient::ask(const adb::Request& request, std::string_view failed) const {
  adb::CallLimits limits;
  limits.on_silence = on_silence_;
  try {
    return route_.ask(kFilesLog, request, limits);
  } catch (const AdbLaunchError& e) {
    throw FilesError::adb_command_failed(fmt::format("Failed to execute ADB: {}", e.what()));
  } catch (const adb::AdbError& e) {
    // A reply past the cap is never the device's answer, nor the command's failure.
    if (e.kind() != adb::AdbError::Kind::CommandFailed) {
      throw FilesError::adb_command_failed(e.what());
    }
    throw FilesError::adb_command_failed(fmt::format("{}: {}", failed, e.text()));
  }
}

std::string FilesClient::delete_file(const std::string& path, bool recursive) const {
  log::info(kFilesLog, "Deleting {} (recursive={})", path, recursive);
  const std::string quoted = util::shell_quote(path);
  // -r keeps -f for what it removes (a folder it may not read), and -f says
  // nothing of a path that is not there: such a path goes to the plain rm
  // instead, which fails in its own words, as a removal without -r does.
  ask({recursive
           ? fmt::format("ls -d -- {0} >/dev/null 2>&1 || rm -- {0} && rm -rf -- {0}", quoted)
           : "rm -- " + quoted},
      "Failed to delete");
  return "Deleted: " + path;
}

std::string FilesClient::create_directory(const std::string& path, bool parents) const {
  log::info(kFilesLog, "Creating directory {} (parents={})", path, parents);
  ask({(parents ? "mkdir -p -- " : "mkdir -- ") + util::shell_quote(path)},
      "Failed to create directory");
  return "Created directory: " + path;
}

std::string format_file_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  auto scaled = [bytes](std::uint64_t unit) {
    return static_cast<double>(bytes) / static_cast<double>(unit);
  };
  if (bytes >= kGb) return fmt::format("{:.1f} GB", scaled(kGb));
  if (bytes >= kMb) return fmt::format("{:.1f} MB", scaled(kMb));
  if (bytes >= kKb) return fmt::format("{:.1f} KB", scaled(kKb));
  return fmt::format("{} B", bytes);
}

}  // namespace vorn::device
