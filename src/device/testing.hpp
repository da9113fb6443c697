// The test-settings profile: puts a headset into a state suited to automated
// tests (no animations, stays awake, proximity sensor overridden) and back.
// The values found before the change are kept in an originals file in the
// configuration directory, one per device name, until the restore.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adb/client.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"

namespace vorn::device {

struct SettingChange {
  std::string namespace_;
  std::string key;
  // A restore puts back what the headset held before.
  util::OutsideText value;
  bool success = false;

  bool operator==(const SettingChange&) const = default;
};

struct ConfigureTestingResult {
  bool success = false;
  std::string mode;  // "setup" or "restore"
  std::vector<SettingChange> changes;
  std::uint64_t applied_count = 0;
  std::uint64_t failed_count = 0;
  std::string message;
};

void to_json(nlohmann::ordered_json& json, const SettingChange& change);
void to_json(nlohmann::ordered_json& json, const ConfigureTestingResult& result);

struct TestingSetting {
  std::string_view namespace_;
  std::string_view key;
  std::string_view test_value;
  std::string_view factory_value;  // empty: restore deletes the setting instead
};

// The profile's settings with their factory values, in the order applied.
extern const std::array<TestingSetting, 5> TESTING_SETTINGS;
// Settings without a factory value: without a saved value, restore deletes them.
extern const std::array<TestingSetting, 1> EXTRA_TESTING_SETTINGS;

// The command's failure to obtain a client; the procedures never raise it.
class DeviceConfigError : public Error {
 public:
  enum class Kind { Adb, Settings, ConfigFailed };

  // `text` is the display text of the transport or settings error.
  static DeviceConfigError adb(const std::string& text);
  static DeviceConfigError settings(const std::string& text);
  static DeviceConfigError config_failed(const std::string& text);

  Kind kind() const { return kind_; }

 private:
  DeviceConfigError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

// "namespace.key" -> value read from the headset.
using SavedSettings = std::map<std::string, std::string>;

// Never fail: a change that cannot be made is recorded as failed. A setup
// whose originals cannot all be read, that reads one a restore would refuse
// (validate_saved_value), or that cannot keep them, changes nothing and says
// so. A setup that finds originals kept by an earlier one keeps them, and
// reads anew only what a restore of them put back since. A setup or restore
// whose originals file is there but cannot be used (load_saved_settings)
// changes nothing and names it. A restore keeps the originals it put back,
// marked as applied, so that a second restore puts them back again rather
// than factory values, which are only for a headset no setup here kept
// originals of; it says when it applied originals an earlier restore had. A
// change that finds the headset out of reach (not attached, unauthorized,
// offline) ends the procedure there with that cause. A restore that writes a
// factory value although originals were saved names the settings it did so
// for.
ConfigureTestingResult setup_testing_profile(const adb::AdbClient& client,
                                             const std::optional<std::string>& device);
ConfigureTestingResult restore_testing_profile(const adb::AdbClient& client,
                                               const std::optional<std::string>& device);

// The trimmed value, or nothing when the setting is unset. Throws
// adb::AdbError when the headset's answer failed or was cut short.
std::optional<std::string> get_device_setting(const adb::AdbClient& client,
                                              std::string_view namespace_, std::string_view key);
SettingChange put_device_setting(const adb::AdbClient& client, std::string_view namespace_,
                                 std::string_view key, std::string_view value);
SettingChange delete_device_setting(const adb::AdbClient& client, std::string_view namespace_,
                                    std::string_view key);

// "testing-originals-<device name>.json" in the configuration directory, or
// nothing when that directory is unknown.
std::optional<std::filesystem::path> originals_file_path(const std::optional<std::string>& device);
// "namespace.key" of settings a restore of the originals in a file put back
// already, in the file beside "values": "applied", whose originals stay in
// "values" for the next restore to apply again; and "restored", of files an
// earlier build wrote, whose values it took away, which a restore leaves as
// they are. A setup reads both anew.
using RestoredSettings = std::set<std::string>;
// Replaces the originals file with `values` (and the marks). Throws Error
// when they cannot be kept (no configuration folder, a failed write).
void save_original_settings(const std::optional<std::string>& device, const SavedSettings& values,
                            const RestoredSettings& restored = {},
                            const RestoredSettings& applied = {});
// The originals kept for the device, and given `restored` and `applied` the
// marks of what restores of them put back; nullopt when none are kept (no
// file, or no configuration folder). A file that is there but cannot be used
// throws Error naming it and why: one that does not parse, is too large,
// cannot be opened or is no regular file, or is refused as one another user
// could have written, or reached through their link or folder.
std::optional<SavedSettings> load_saved_settings(const std::optional<std::string>& device,
                                                 RestoredSettings* restored = nullptr,
                                                 RestoredSettings* applied = nullptr);

// Whether a saved value is sane enough to write back.
bool validate_saved_value(std::string_view key, std::string_view value);

}  // namespace vorn::device
