// The user's settings: config.json in the configuration directory, and the
// environment variables that override some of its values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/output.hpp"

namespace vorn::config {

class SettingsFileError : public Error {
 public:
  enum class Kind { ConfigPath, ReadFailed, ParseFailed, SerializeFailed, WriteFailed };

  static SettingsFileError config_path(const std::string& config_dir_error);
  static SettingsFileError read_failed(const std::filesystem::path& path,
                                       const std::string& source);
  // A ReadFailed for a file vorn refuses to obey (platform::Refusal from
  // platform::read_obeyed_file: another user's file or one others may write
  // to, another user's folder on the way, another user's link).
  static SettingsFileError refused(const std::filesystem::path& path, const std::string& source);
  static SettingsFileError parse_failed(const std::filesystem::path& path,
                                        const std::string& source);
  static SettingsFileError serialize_failed(const std::string& source);
  static SettingsFileError write_failed(const std::filesystem::path& path,
                                        const std::string& source);

  Kind kind() const { return kind_; }
  bool is_refusal() const { return refusal_; }
  // Its head ("Failed to parse config file"): the text names the file, and
  // a parser's excerpt of what the file holds.
  std::string_view kind_on_record() const noexcept override;

 private:
  SettingsFileError(Kind kind, const std::string& message, bool refusal = false)
      : Error(message), kind_(kind), refusal_(refusal) {}
  Kind kind_;
  bool refusal_;
};

struct Settings {
  std::optional<std::filesystem::path> adb_path;
  std::optional<std::string> default_device;
  OutputFormat output_format = OutputFormat::Table;
  bool color = true;
  std::optional<std::uint8_t> download_connections;
  // Members of config.json that this program does not know (such as a legacy
  // "user_token"), as (key, JSON text) in file order; an update writes them back.
  std::vector<std::pair<std::string, std::string>> other_keys;

  // Reads config.json afresh; a missing file gives the defaults. Never creates
  // anything. Throws SettingsFileError.
  static Settings load();
  // As load, for reaching a headset: a config.json vorn refuses to obey, or
  // one it refuses to reach (another user's folder or link on the way, the
  // configuration folder among them), gives the defaults, with one warning a
  // run naming it, since another user who could put it there (where the user
  // cannot remove it, in a sticky folder) would otherwise stop every device
  // command. Other failures throw as load's.
  static Settings load_for_devices();
  // As load_for_devices, for a caller that says the refusal itself (the
  // assistant server, whose log is not set up yet and whose standard output
  // is the protocol): `tell` gets the warning's text, once a run, shared
  // with load_for_devices.
  static Settings load_or_defaults(const std::function<void(const std::string&)>& tell);
  // Reads config.json, lets `change` set fields and saves the result through
  // a temporary sibling (the configuration directory made when missing), all
  // under the file's lock, so that runs changing other fields at the same
  // time each keep their change; members that the file holds already keep
  // their place and text. Returns the saved record. Throws SettingsFileError
  // (as load for a file that cannot be read or parsed, which is left as it
  // is).
  static Settings update(const std::function<void(Settings&)>& change);

  bool operator==(const Settings&) const = default;
};

// $VORN_ADB_PATH when set (verbatim, even empty), else the stored adb_path.
std::optional<std::filesystem::path> effective_adb_path(const Settings& settings);

// $VORN_DEVICE when set, else $ANDROID_SERIAL when set, else the stored
// default_device.
std::optional<std::string> effective_default_device(const Settings& settings);

// $VORN_DOWNLOAD_CONNECTIONS when it is a valid 0-255 number, else the stored
// value; clamped to 1..16. None when neither gives a value.
std::optional<std::uint8_t> configured_download_connections(const Settings& settings);

}  // namespace vorn::config
