#include "config/settings.hpp"

#include <atomic>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/json_layout.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::config {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

SettingsFileError SettingsFileError::config_path(const std::string& config_dir_error) {
  return SettingsFileError(Kind::ConfigPath,
                           fmt::format("Failed to determine config path: {}", config_dir_error));
}

SettingsFileError SettingsFileError::read_failed(const fs::path& path, const std::string& source) {
  return SettingsFileError(Kind::ReadFailed,
                           fmt::format("Failed to read config file {}: {}", path.string(), source));
}

SettingsFileError SettingsFileError::refused(const fs::path& path, const std::string& source) {
  SettingsFileError e = read_failed(path, source);
  e.refusal_ = true;
  return e;
}

SettingsFileError SettingsFileError::parse_failed(const fs::path& path, const std::string& source) {
  return SettingsFileError(
      Kind::ParseFailed, fmt::format("Failed to parse config file {}: {}", path.string(), source));
}

std::string_view SettingsFileError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::ConfigPath:
      return "Failed to determine config path";
    case Kind::ReadFailed:
      return "Failed to read config file";
    case Kind::ParseFailed:
      return "Failed to parse config file";
    case Kind::SerializeFailed:
      return "Failed to serialize settings";
    case Kind::WriteFailed:
      return "Failed to write config file";
  }
  return "Failed to use config file";
}

SettingsFileError SettingsFileError::serialize_failed(const std::string& source) {
  return SettingsFileError(Kind::SerializeFailed,
                           fmt::format("Failed to serialize settings: {}", source));
}

SettingsFileError SettingsFileError::write_failed(const fs::path& path, const std::string& source) {
  return SettingsFileError(
      Kind::WriteFailed, fmt::format("Failed to write config file {}: {}", path.string(), source));
}

namespace {

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", util::json_text(value));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("number {}", util::json_text(value));
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

[[noreturn]] void invalid(std::string_view key, std::string_view expected, const Json& found) {
  throw util::JsonError(fmt::format("invalid value for `{}`: expected {}, found {}", key, expected,
                                    json_kind(found)));
}

// The adb path and the device serial reach a child's argument vector, which
// would end at a NUL and name another program or headset: such a value is
// refused, never cut.
std::optional<std::string> optional_string(std::string_view key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) invalid(key, "a string or null", value);
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) invalid(key, "a string without NUL characters", value);
  return text;
}

Settings settings_from_json(const Json& root) {
  if (!root.is_object()) {
    throw util::JsonError(fmt::format("expected a JSON object, found {}", json_kind(root)));
  }
  Settings s;
  for (const auto& [key, value] : root.items()) {
    if (key == "adb_path") {
      if (auto text = optional_string(key, value)) s.adb_path = fs::path(*text);
    } else if (key == "default_device") {
      s.default_device = optional_string(key, value);
    } else if (key == "output_format") {
      std::string word = value.is_string() ? value.get<std::string>() : std::string();
      if (word == "table") {
        s.output_format = OutputFormat::Table;
      } else if (word == "json") {
        s.output_format = OutputFormat::Json;
      } else if (word == "plain") {
        s.output_format = OutputFormat::Plain;
      } else {
        invalid(key, "one of \"table\", \"json\", \"plain\"", value);
      }
    } else if (key == "color") {
      if (!value.is_boolean()) invalid(key, "a boolean", value);
      s.color = value.get<bool>();
    } else if (key == "download_connections") {
      if (value.is_null()) continue;
      if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
        s.download_connections = static_cast<std::uint8_t>(value.get<std::uint64_t>());
      } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                 value.get<std::int64_t>() <= 255) {
        s.download_connections = static_cast<std::uint8_t>(value.get<std::int64_t>());
      } else {
        invalid(key, "an integer from 0 to 255", value);
      }
    } else {
      s.other_keys.emplace_back(key, util::json_text(value));
    }
  }
  return s;
}

std::string serialize(const Settings& s) {
  Json root = Json::object();
  if (s.adb_path) {
    std::string text = s.adb_path->string();
    if (!util::is_valid_utf8(text)) {
      throw SettingsFileError::serialize_failed("adb_path is not valid UTF-8");
    }
    root["adb_path"] = text;
  }
  if (s.default_device) root["default_device"] = *s.default_device;
  root["output_format"] = std::string(output_format_name(s.output_format));
  root["color"] = s.color;
  if (s.download_connections) root["download_connections"] = *s.download_connections;
  // Appended without the object's own key search, which is linear: a file of
  // many unknown members must not take quadratic time to save.
  std::unordered_set<std::string> present;
  for (const auto& [key, value] : root.items()) present.insert(key);
  Json::object_t::Container& members = root.get_ref<Json::object_t&>();
  for (const auto& [key, text] : s.other_keys) {
    if (present.insert(key).second) members.emplace_back(key, Json::parse(text));
  }
  try {
    return util::json_text(root, 2);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as a JSON string.
    throw SettingsFileError::serialize_failed(e.what());
  }
}

std::optional<std::string> env_override(const char* name) {
  return platform::env_text(name);
}

std::optional<std::uint8_t> clamp_connections(std::optional<std::uint8_t> n) {
  if (!n) return std::nullopt;
  if (*n == 0) return 1;
  if (*n > 16) return 16;
  return n;
}

// An unsigned 8-bit decimal number: ASCII digits with one optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

namespace {

// config.json's text, read from `where` (a path, or the place a change holds);
// nullopt when there is no file. Throws SettingsFileError naming `path`.
template <typename Where>
std::optional<std::string> read_settings_text(const fs::path& path, const Where& where) {
  std::optional<std::string> text;
  try {
    // It names programs vorn runs (adb_path): one another user could have
    // written is refused.
    text = platform::read_obeyed_file(where, platform::kSmallFileLimit);
  } catch (const platform::Refusal& e) {
    // Another user's hand may be on the file, on a folder on the way or on a
    // link there: whatever was refused, it is not the user's settings.
    throw SettingsFileError::refused(path, e.what());
  } catch (const platform::FsError& e) {
    // Only a file that is not there gives the defaults: a folder that cannot
    // be searched or a file that cannot be read must not pass for "not set".
    throw SettingsFileError::read_failed(path, e.what());
  }
  if (!text) return std::nullopt;
  if (!util::is_valid_utf8(*text)) {
    throw SettingsFileError::read_failed(
        path, fmt::format("failed to read from file {}: stream did not contain valid UTF-8",
                          platform::quoted_path(path)));
  }
  return text;
}

Settings parse_settings(const fs::path& path, std::string_view text) {
  try {
    return settings_from_json(util::parse_json_strict(text));
  } catch (const util::JsonError& e) {
    throw SettingsFileError::parse_failed(path, e.what());
  }
}

// config.json in the configuration directory, which is made when missing.
fs::path settings_path_for_writing() {
  try {
    ensure_config_dir();
    return config_dir() / "config.json";
  } catch (const ConfigDirError& e) {
    throw SettingsFileError::config_path(e.what());
  }
}

// The settings file a change holds: where config.json's links end, in the
// folder held from then on, and its lock taken there. The lock, the read and
// the write are one folder's, whatever another user who may change the folder
// above it does meanwhile; one who removed the configuration folder in the
// moment after it was made (while it was still empty) has it made again, or
// their own met there and refused as at the start.
struct LockedSettings {
  fs::path path;
  platform::Place file;
  platform::FileChangeLock lock;
};

LockedSettings lock_settings() {
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    const fs::path path = settings_path_for_writing();
    try {
      platform::Place file = platform::replaceable_file(path, platform::AtLink::WriteThrough,
                                                        "failed to open file", "failed to open file");
      platform::FileChangeLock lock(file);
      return LockedSettings{path, std::move(file), std::move(lock)};
    } catch (const platform::FsError& e) {
      if (e.code() != std::errc::no_such_file_or_directory || attempt == kAttempts) {
        throw SettingsFileError::write_failed(path, e.what());
      }
    }
  }
}

// Writes the record in the layout of the text it replaces, so that the
// members the change leaves alone stay where and as the user put them.
void write_settings(const LockedSettings& locked, const std::string& text,
                    const std::optional<std::string>& replaced) {
  try {
    platform::AtomicFile file(platform::Place{locked.file.folder.duplicate(), locked.file.name},
                              0600, platform::Flush::Synced);
    file.write(replaced ? util::keep_json_layout(*replaced, text) : text);
    file.commit();
  } catch (const platform::FsError& e) {
    throw SettingsFileError::write_failed(locked.path, e.what());
  }
}

}  // namespace

Settings Settings::load() {
  fs::path path;
  try {
    path = config_file_path();
  } catch (const ConfigDirError& e) {
    throw SettingsFileError::config_path(e.what());
  }
  auto text = read_settings_text(path, path);
  return text ? parse_settings(path, *text) : Settings{};
}

Settings Settings::load_for_devices() {
  return load_or_defaults(
      [](const std::string& warning) { log::warn("config", "{}", warning); });
}

Settings Settings::load_or_defaults(const std::function<void(const std::string&)>& tell) {
  try {
    return load();
  } catch (const SettingsFileError& e) {
    if (!e.is_refusal()) throw;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) tell(fmt::format("Using the default settings: {}", e.what()));
    return Settings{};
  }
}

Settings Settings::update(const std::function<void(Settings&)>& change) {
  const LockedSettings locked = lock_settings();
  const auto replaced = read_settings_text(locked.path, locked.file);
  Settings settings = replaced ? parse_settings(locked.path, *replaced) : Settings{};
  change(settings);
  write_settings(locked, serialize(settings), replaced);
  return settings;
}

std::optional<fs::path> effective_adb_path(const Settings& settings) {
  if (auto value = env_override("VORN_ADB_PATH")) return fs::path(*value);
  return settings.adb_path;
}

std::optional<std::string> effective_default_device(const Settings& settings) {
  if (auto value = env_override("VORN_DEVICE")) return value;
  if (auto value = env_override("ANDROID_SERIAL")) return value;
  return settings.default_device;
}

std::optional<std::uint8_t> configured_download_connections(const Settings& settings) {
  if (auto value = env_override("VORN_DOWNLOAD_CONNECTIONS")) {
    if (auto n = parse_u8(*value)) return clamp_connections(n);
  }
  return clamp_connections(settings.download_connections);
}

}  // namespace vorn::config
