// Files on the headset: listing, copying both ways, deleting and creating
// directories. Over the built-in client every step goes over its own
// connection (its runner, and its sync pulls and pushes); through the adb
// executable, as direct adb runs (`adb shell`, `adb pull`, `adb push`).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device/adb_runner.hpp"
#include "device/headset_route.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"
#include "util/utf8.hpp"

namespace vorn::device {

class FilesError : public Error {
 public:
  enum class Kind {
    FileNotFound,
    DirectoryNotFound,
    PermissionDenied,
    AdbCommandFailed,
    SettingsError
  };

  static FilesError file_not_found(const std::string& path);
  static FilesError directory_not_found(const std::string& path);
  static FilesError permission_denied(const std::string& path);
  static FilesError adb_command_failed(const std::string& message);
  // "Configuration error: …"; throw it with std::throw_with_nested so that the
  // settings error is the cause.
  static FilesError settings_error(const std::exception& error);

  Kind kind() const { return kind_; }

 private:
  FilesError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

// An entry of the headset's listing: its texts are the headset's.
struct FileEntry {
  util::OutsideText name;
  util::OutsideText path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;
  util::OutsideText permissions;

  bool operator==(const FileEntry&) const = default;
};

void to_json(nlohmann::ordered_json& json, const FileEntry& entry);

struct TransferResult {
  std::string source;
  std::string destination;
  std::optional<std::uint64_t> size;
  // A pushed folder: the headset's path it went to is `destination`, and
  // these are its files pushed and the entries passed over.
  std::optional<std::uint64_t> files{};
  std::uint64_t skipped = 0;

  bool operator==(const TransferResult&) const = default;
};

// One adb run for the file operations (outputs decoded unless `keep_bytes`).
// Throws FilesError (AdbCommandFailed, "Failed to execute ADB: …") when adb
// cannot be started.
AdbRunResult run_files_adb(const std::string& adb_path, const std::vector<std::string>& args,
                           const std::optional<std::string>& device,
                           const adb::CallLimits& limits = {}, const adb::Ceilings& ceilings = {},
                           bool keep_bytes = false, bool server_checked = false);

// One line of an `ls -lb` listing of `directory`; nothing for a line that is
// not an entry (too few fields, "." or ".."). The name is all that follows
// the time column, a link's what comes before " -> ", its escapes undone.
std::optional<FileEntry> parse_ls_line(std::string_view line, std::string_view directory);

class FilesClient {
 public:
  // Through the adb executable at `adb_path`.
  FilesClient(const std::filesystem::path& adb_path, std::optional<std::string> device)
      : route_(util::utf8_lossy(adb_path.string()), std::move(device)) {}
  explicit FilesClient(HeadsetRoute route) : route_(std::move(route)) {}

  // The backend the settings and the environment choose, no device. Throws
  // FilesError (SettingsError; AdbCommandFailed naming the adb executable
  // that was chosen and not found).
  static FilesClient create();
  FilesClient with_device(std::optional<std::string> device) const;

  const std::string& adb_path() const { return route_.adb_path(); }
  const std::optional<std::string>& device() const { return route_.serial(); }
  const HeadsetRoute& route() const { return route_; }

  // The ceilings of its steps (tests shorten them).
  void set_ceilings(const adb::Ceilings& ceilings) { route_.set_ceilings(ceilings); }
  // Told how long a pull or push has waited on a silent device.
  void on_silence(std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> told) {
    on_silence_ = std::move(told);
  }
  // Told how far a pull or push has come (adb::CallLimits::on_progress).
  void on_progress(std::function<void(std::uint64_t)> told) { on_progress_ = std::move(told); }
  // Told the size of a pulled file, once the device has said it
  // (adb::CallLimits::on_size).
  void on_size(std::function<void(std::uint64_t)> told) { on_size_ = std::move(told); }
  // Told the line of each entry a folder push passes over
  // (adb::CallLimits::on_skipped).
  void on_skipped(std::function<void(std::string_view)> told) { on_skipped_ = std::move(told); }

  // Each throws FilesError. A pull takes a file or a folder as adb does
  // (adb/pull.hpp): each file is written to a temporary beside it and put in
  // its place once complete. A push sends a file or a folder as adb does
  // (adb/push.hpp); a folder's result says where it went and its files.
  std::vector<FileEntry> list_files(const std::string& path, bool include_hidden) const;
  TransferResult pull_file(const std::string& device_path, const std::string& local_path) const;
  TransferResult push_file(const std::string& local_path, const std::string& device_path) const;
  std::string delete_file(const std::string& path, bool recursive) const;
  std::string create_directory(const std::string& path, bool parents) const;

 private:
  // `server_checked`: the server was asked just before (a pull's check).
  AdbRunResult run(const std::vector<std::string>& args, bool keep_bytes = false,
                   bool server_checked = false) const;
  // Asks the headset through the adb executable (adb::ask_through): the
  // answer, else FilesError, `failed` and the cause.
  adb::ShellAnswer ask(const adb::Request& request, std::string_view failed) const;
  // The cause of a failed pull or push from what adb said (`said`), the
  // headset's state asked when adb gave no reason or only a broken link
  // (see adb::transfer_failure).
  std::string transfer_failure(const std::string& said) const;
  // A pull's and a push's limits: the callbacks that show them.
  adb::CallLimits transfer_limits() const;
  TransferResult pull_built_in(adb::LibraryBackend& client, const std::string& device_path,
                               const std::string& local_path) const;

  HeadsetRoute route_;
  std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> on_silence_;
  std::function<void(std::uint64_t)> on_progress_;
  std::function<void(std::uint64_t)> on_size_;
  std::function<void(std::string_view)> on_skipped_;
};

// A byte count for people: "1.5 KB", "1.0 MB", "2.0 GB", "1023 B".
std::string format_file_size(std::uint64_t bytes);

}  // namespace vorn::device
