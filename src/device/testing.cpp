#include "device/testing.hpp"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "config/config_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kTestingLog = "device::testing";

constexpr std::string_view kSetupBroadcast =
    "am broadcast -a com.brevak.vrpowermanager.prox_close --ei duration 7200000";
constexpr std::string_view kRestoreBroadcast =
    "am broadcast -a com.brevak.vrpowermanager.automation_disable";

std::string saved_key(std::string_view namespace_, std::string_view key) {
  return fmt::format("{}.{}", namespace_, key);
}

// Whether a failure says that the headset cannot be reached at all, so that
// every change after it would fail the same way.
bool headset_unreachable(const adb::AdbError& error) {
  using Kind = adb::AdbError::Kind;
  switch (error.kind()) {
    case Kind::DeviceNotFound:
    case Kind::DeviceNotFoundWithHint:
    case Kind::NoDevices:
    case Kind::Unauthorized:
    case Kind::UnauthorizedWithHint:
    case Kind::Offline:
    case Kind::OfflineWithHint:
      return true;
    default:
      return false;
  }
}

// Thrown by a change that found the headset out of reach; carries its cause.
// An Error, so that a caller of the exported changes other than setup and
// restore meets it as any other failure.
struct Unreachable : Error {
  explicit Unreachable(const std::string& why) : Error(why), cause(why) {}
  std::string cause;
};

SettingChange run_change(const adb::AdbClient& client, const std::string& command,
                         std::string_view namespace_, std::string_view key,
                         std::string_view value) {
  SettingChange change{std::string(namespace_), std::string(key), std::string(value), false};
  try {
    client.shell_answer(command);
    change.success = true;
  } catch (const adb::AdbError& e) {
    log::debug(kTestingLog, "Failed to change {}.{}: {}", namespace_, key, e.what());
    if (headset_unreachable(e)) throw Unreachable(std::string(trim_unicode(e.what())));
  }
  return change;
}

SettingChange proximity_broadcast(const adb::AdbClient& client, std::string_view command,
                                  std::string_view recorded) {
  return run_change(client, std::string(command), "broadcast", "proximity_sensor", recorded);
}

// Counts the changes; any failed change makes the whole result a failure.
void finish(ConfigureTestingResult& result) {
  for (const auto& change : result.changes) {
    if (change.success) {
      ++result.applied_count;
    } else {
      ++result.failed_count;
    }
  }
  result.success = result.failed_count == 0;
}

// Decimal digits with one optional leading "+", within [min, max].
bool unsigned_within(std::string_view text, std::uint64_t min, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// A floating-point number (exponents allowed) within [0, 10].
bool scale_within_range(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0.0 && value <= 10.0;
}

// A result that changed nothing, for its one message.
ConfigureTestingResult nothing_changed(std::string_view mode, std::string message) {
  ConfigureTestingResult result;
  result.mode = mode;
  result.success = false;
  result.message = std::move(message);
  return result;
}

// An originals file that is there but cannot be used holds what may be the
// user's only record of their settings: neither procedure goes on as if
// there were none, as that would write the test or factory values over it.
std::string unreadable_originals(std::string_view why) {
  return fmt::format("Could not read the saved original settings ({}); nothing was changed", why);
}

// The lock of one headset's originals, held from the first read of what is
// to be kept or put back to the last change of their file: a restore run
// beside a setup would otherwise remove the originals the setup had just
// kept, and the setup's test values would be left with none. Throws Error.
platform::FileChangeLock lock_originals(const std::optional<std::string>& device) {
  auto path = originals_file_path(device);
  if (!path) throw Error("the configuration folder is not known");
  return platform::FileChangeLock(*path);
}

}  // namespace

const std::array<TestingSetting, 5> TESTING_SETTINGS = {{
    {"global", "window_animation_scale", "0.0", "1.0"},
    {"global", "transition_animation_scale", "0.0", "1.0"},
    {"global", "animator_duration_scale", "0.0", "1.0"},
    {"global", "stay_on_while_plugged_in", "7", "0"},
    {"system", "screen_off_timeout", "1800000", "86400000"},
}};

const std::array<TestingSetting, 1> EXTRA_TESTING_SETTINGS = {{
    {"secure", "immersive_mode_confirmations", "confirmed", ""},
}};

void to_json(nlohmann::ordered_json& json, const SettingChange& change) {
  json = nlohmann::ordered_json::object();
  json["namespace"] = change.namespace_;
  json["key"] = change.key;
  json["value"] = change.value;
  json["success"] = change.success;
}

void to_json(nlohmann::ordered_json& json, const ConfigureTestingResult& result) {
  json = nlohmann::ordered_json::object();
  json["success"] = result.success;
  json["mode"] = result.mode;
  json["changes"] = nlohmann::ordered_json::array();
  for (const auto& change : result.changes) {
    nlohmann::ordered_json item;
    to_json(item, change);
    json["changes"].push_back(std::move(item));
  }
  json["applied_count"] = result.applied_count;
  json["failed_count"] = result.failed_count;
  json["message"] = result.message;
}

DeviceConfigError DeviceConfigError::adb(const std::string& text) {
  return DeviceConfigError(Kind::Adb, fmt::format("ADB error: {}", text));
}

DeviceConfigError DeviceConfigError::settings(const std::string& text) {
  return DeviceConfigError(Kind::Settings, fmt::format("Settings error: {}", text));
}

DeviceConfigError DeviceConfigError::config_failed(const std::string& text) {
  return DeviceConfigError(Kind::ConfigFailed, fmt::format("Configuration failed: {}", text));
}

std::optional<std::string> get_device_setting(const adb::AdbClient& client,
                                              std::string_view namespace_, std::string_view key) {
  // Read whole: an answer cut short or a failed read taken for "not set"
  // would have the restore write the factory value over the user's own, or
  // delete it.
  const std::string out = client.shell_answer(fmt::format("settings get {} {}", namespace_, key));
  auto value = trim_unicode(out);
  if (value.empty() || value == "null") return std::nullopt;
  return std::string(value);
}

SettingChange put_device_setting(const adb::AdbClient& client, std::string_view namespace_,
                                 std::string_view key, std::string_view value) {
  // A value read back from a file must not be able to add commands to the line.
  return run_change(client,
                    fmt::format("settings put {} {} {}", namespace_, key, util::shell_word(value)),
                    namespace_, key, value);
}

SettingChange delete_device_setting(const adb::AdbClient& client, std::string_view namespace_,
                                    std::string_view key) {
  return run_change(client, fmt::format("settings delete {} {}", namespace_, key), namespace_, key,
                    "(deleted)");
}

ConfigureTestingResult setup_testing_profile(const adb::AdbClient& client,
                                             const std::optional<std::string>& device) {
  ConfigureTestingResult result;
  result.mode = "setup";
  const auto unkept = [&](std::string_view why) {
    return nothing_changed(result.mode,
                           fmt::format("Could not keep the original settings for a restore ({}); "
                                       "nothing was changed",
                                       why));
  };
  try {
    config::ensure_config_dir();
  } catch (const Error&) {
    // The lock below reports what matters.
  }
  std::optional<platform::FileChangeLock> lock;
  try {
    lock.emplace(lock_originals(device));
  } catch (const Error& e) {
    return unkept(e.what());
  }
  // Originals kept by an earlier setup are the user's values; this setup
  // would find the test values in their place. What a restore of them put
  // back already is on the headset again, and is read anew.
  std::optional<SavedSettings> earlier;
  RestoredSettings put_back;
  try {
    earlier = load_saved_settings(device, &put_back, &put_back);
  } catch (const Error& e) {
    return nothing_changed(result.mode, unreadable_originals(e.what()));
  }
  // A setting the earlier setup found unset has no value among its
  // originals, and stays unset for the restore: it is not read again.
  const auto wanted = [&](const std::string& name) { return !earlier || put_back.contains(name); };
  SavedSettings read;
  std::string reading;
  auto remember = [&](const TestingSetting& s) {
    reading = saved_key(s.namespace_, s.key);
    if (!wanted(reading)) return;
    if (auto value = get_device_setting(client, s.namespace_, s.key)) read[reading] = *value;
  };
  try {
    for (const auto& s : TESTING_SETTINGS) remember(s);
    for (const auto& s : EXTRA_TESTING_SETTINGS) remember(s);
  } catch (const adb::AdbError& e) {
    // Nothing is changed whose value could not be kept for the restore, and
    // an originals file saved by an earlier setup stays as it is.
    return nothing_changed(
        result.mode, fmt::format("Could not read {} from the headset ({}); nothing was changed",
                                 reading, trim_unicode(e.what())));
  }
  // A value the restore would refuse cannot be put back, so it is no
  // original: the restore would write the factory value over it.
  for (const auto& s : TESTING_SETTINGS) {
    auto found = read.find(saved_key(s.namespace_, s.key));
    if (found == read.end() || validate_saved_value(s.key, found->second)) continue;
    return nothing_changed(
        result.mode,
        fmt::format(
            "{} on the headset reads {}, which a restore could not write back; nothing was changed",
            found->first, util::terminal_safe_message(util::debug_quote(found->second))));
  }
  // Changed without its originals kept, the user's values would be lost to
  // the restore, which would write the factory values in their place. Every
  // setting is changed again, so the next restore puts every one back. An
  // earlier setup's file that gains nothing is left as it is.
  if (!earlier || !put_back.empty()) {
    SavedSettings originals = earlier.value_or(SavedSettings{});
    for (const auto& name : put_back) originals.erase(name);
    for (auto& [name, value] : read) originals[name] = std::move(value);
    try {
      save_original_settings(device, originals);
    } catch (const Error& e) {
      return unkept(e.what());
    }
  }
  const std::string_view kept_note = earlier ? "; the originals of an earlier setup are kept" : "";

  try {
    for (const auto& s : TESTING_SETTINGS) {
      result.changes.push_back(put_device_setting(client, s.namespace_, s.key, s.test_value));
    }
    for (const auto& s : EXTRA_TESTING_SETTINGS) {
      result.changes.push_back(put_device_setting(client, s.namespace_, s.key, s.test_value));
    }
    result.changes.push_back(proximity_broadcast(client, kSetupBroadcast, "disabled for 2 hours"));
  } catch (const Unreachable& e) {
    finish(result);
    result.success = false;
    result.message =
        fmt::format("Setup stopped: the headset could not be reached ({}){}", e.cause, kept_note);
    return result;
  }
  finish(result);
  result.message = result.success
                       ? fmt::format("Device configured for testing ({} settings applied){}",
                                     result.applied_count, kept_note)
                       : fmt::format("Configuration partially applied ({} succeeded, {} failed){}",
                                     result.applied_count, result.failed_count, kept_note);
  return result;
}

ConfigureTestingResult restore_testing_profile(const adb::AdbClient& client,
                                               const std::optional<std::string>& device) {
  std::optional<platform::FileChangeLock> lock;
  try {
    lock.emplace(lock_originals(device));
  } catch (const Error&) {
    // Where no lock can be made (no configuration folder, or another user's
    // entry on the way), no setup could keep originals either: the load
    // below finds what is there, and refuses what it must.
  }
  ConfigureTestingResult result;
  result.mode = "restore";
  // What an earlier build's restore put back and took the value of: left as
  // it is, never given a factory value for want of its original. What an
  // earlier restore applied is applied again from the value kept.
  RestoredSettings restored;
  RestoredSettings applied;
  std::optional<SavedSettings> saved;
  try {
    saved = load_saved_settings(device, &restored, &applied);
  } catch (const Error& e) {
    // Its originals may be there all the same: the file stays for the user
    // to mend, and the headset as it is.
    return nothing_changed(result.mode, unreadable_originals(e.what()));
  }
  // The settings that got their factory value although originals were saved.
  std::vector<std::string> factory;
  // The settings changed, in the order of result.changes.
  std::vector<std::string> changed;
  const auto record = [&](const std::string& name, SettingChange change) {
    changed.push_back(name);
    result.changes.push_back(std::move(change));
  };
  try {
    for (const auto& s : TESTING_SETTINGS) {
      std::string value(s.factory_value);
      const std::string name = saved_key(s.namespace_, s.key);
      if (saved) {
        auto found = saved->find(name);
        if (found == saved->end() && restored.contains(name)) continue;
        if (found != saved->end() && validate_saved_value(s.key, found->second)) {
          value = found->second;
        } else {
          if (found != saved->end()) {
            log::warn(kTestingLog,
                      "Saved value for {} looks invalid ({}), using factory default ({})", s.key,
                      found->second, s.factory_value);
          }
          factory.push_back(name);
        }
      }
      record(name, put_device_setting(client, s.namespace_, s.key, value));
    }
    for (const auto& s : EXTRA_TESTING_SETTINGS) {
      const std::string name = saved_key(s.namespace_, s.key);
      std::optional<std::string> value;
      if (saved) {
        if (auto found = saved->find(name); found != saved->end()) {
          value = found->second;
        } else if (restored.contains(name)) {
          continue;
        }
      }
      record(name, value ? put_device_setting(client, s.namespace_, s.key, *value)
                         : delete_device_setting(client, s.namespace_, s.key));
    }
    result.changes.push_back(proximity_broadcast(client, kRestoreBroadcast, "re-enabled"));
  } catch (const Unreachable& e) {
    // Every change after it would fail the same way; the originals stay for
    // a restore that can reach the headset.
    finish(result);
    result.success = false;
    result.message =
        saved ? fmt::format(
                    "Restore stopped: the headset could not be reached ({}); the saved originals "
                    "are kept",
                    e.cause)
              : fmt::format("Restore stopped: the headset could not be reached ({})", e.cause);
    return result;
  }

  // The originals stay, those put back marked as applied: a second restore
  // puts them back again, and the next setup reads those anew. A file the
  // marks cannot be added to stays as it was, every original in it.
  std::vector<std::string> unrestored;
  bool again = !changed.empty();
  RestoredSettings now_applied = applied;
  for (std::size_t at = 0; at < changed.size(); ++at) {
    again = again && applied.contains(changed[at]);
    if (result.changes[at].success) {
      now_applied.insert(changed[at]);
    } else {
      unrestored.push_back(changed[at]);
    }
  }
  const bool kept = saved && !unrestored.empty();
  if (saved && now_applied != applied) {
    try {
      save_original_settings(device, *saved, restored, now_applied);
    } catch (const Error& e) {
      log::warn(kTestingLog, "Failed to mark the originals put back: {}", e.what());
    }
  }

  finish(result);
  if (!result.success) {
    result.message = fmt::format("Restore partially applied ({} succeeded, {} failed)",
                                 result.applied_count, result.failed_count);
    if (kept) {
      result.message +=
          fmt::format("; the originals are kept for {}, and a second restore will try them again",
                      fmt::join(unrestored, ", "));
    }
  } else if (!saved) {
    result.message = fmt::format(
        "Device restored to factory defaults ({} settings reverted, no saved originals found)",
        result.applied_count);
  } else if (!factory.empty()) {
    result.message = fmt::format(
        "Device restored ({} settings reverted); {} got the factory value, as no valid original "
        "was saved",
        result.applied_count, fmt::join(factory, ", "));
  } else if (again) {
    result.message = fmt::format(
        "Device restored to original settings again ({} settings reverted): an earlier restore "
        "had put back these originals, which stay saved",
        result.applied_count);
  } else {
    result.message = fmt::format("Device restored to original settings ({} settings reverted)",
                                 result.applied_count);
  }
  return result;
}

std::optional<std::filesystem::path> originals_file_path(const std::optional<std::string>& device) {
  std::filesystem::path dir;
  try {
    dir = config::config_dir();
  } catch (const Error&) {
    return std::nullopt;
  }
  std::string name = device ? file_name_part(*device) : "default";
  return dir / fmt::format("testing-originals-{}.json", name);
}

void save_original_settings(const std::optional<std::string>& device, const SavedSettings& values,
                            const RestoredSettings& restored, const RestoredSettings& applied) {
  auto path = originals_file_path(device);
  if (!path) throw Error("the configuration folder is not known");
  try {
    config::ensure_config_dir();
  } catch (const Error&) {
    // The write below reports what matters.
  }
  std::string text;
  try {
    nlohmann::json doc;
    doc["values"] = nlohmann::json::object();
    for (const auto& [key, value] : values) doc["values"][key] = value;
    if (!restored.empty()) doc["restored"] = restored;
    if (!applied.empty()) doc["applied"] = applied;
    text = util::json_text(doc, 2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("Failed to serialize original settings: {}", e.what()));
  }
  // Through a temporary sibling: a file cut short would lose the originals.
  config::write_atomic(*path, text);
  log::debug(kTestingLog, "Saved original settings to {}", path->string());
}

std::optional<SavedSettings> load_saved_settings(const std::optional<std::string>& device,
                                                 RestoredSettings* restored,
                                                 RestoredSettings* applied) {
  auto path = originals_file_path(device);
  if (!path) return std::nullopt;
  // Its values are written back to the headset: a file another user could
  // have written, or reached through their link or folder, is refused.
  const auto text = platform::read_obeyed_file(*path, platform::kSmallFileLimit);
  if (!text) return std::nullopt;
  SavedSettings values;
  try {
    auto doc = util::parse_json_strict(*text);
    if (!doc.is_object()) throw util::JsonError("invalid type: expected an object");
    auto found = doc.find("values");
    if (found == doc.end()) throw util::JsonError("missing field `values`");
    if (!found->is_object()) throw util::JsonError("invalid type for `values`: expected a map");
    for (const auto& [key, value] : found->items()) {
      if (!value.is_string()) {
        throw util::JsonError(fmt::format("invalid type for `{}`: expected a string", key));
      }
      values[key] = value.get<std::string>();
    }
    const auto marks = [&](const char* key, RestoredSettings* into) {
      auto done = doc.find(key);
      if (done == doc.end()) return;
      if (!done->is_array()) {
        throw util::JsonError(fmt::format("invalid type for `{}`: expected a list", key));
      }
      for (const auto& name : *done) {
        if (!name.is_string()) {
          throw util::JsonError(fmt::format("invalid type in `{}`: expected a string", key));
        }
        if (into) into->insert(name.get<std::string>());
      }
    };
    marks("restored", restored);
    marks("applied", applied);
  } catch (const util::JsonError& e) {
    throw Error(fmt::format("failed to parse file {}: {}", platform::quoted_path(*path), e.what()));
  }
  log::debug(kTestingLog, "Loaded original settings from {}", path->string());
  return values;
}

bool validate_saved_value(std::string_view key, std::string_view value) {
  if (key == "screen_off_timeout") return unsigned_within(value, 1, 86400000);
  if (key == "stay_on_while_plugged_in") return unsigned_within(value, 0, 7);
  if (key == "window_animation_scale" || key == "transition_animation_scale" ||
      key == "animator_duration_scale") {
    return scale_within_range(value);
  }
  return true;
}

}  // namespace vorn::device
