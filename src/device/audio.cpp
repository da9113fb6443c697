#include "device/audio.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "config/config_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kGetVolume = "cmd media_session volume --get --stream 3";
constexpr std::uint32_t kMaxLevel = 15;

// The device's reply read whole, or why it could not be read. A value taken
// from a read that failed or was cut short, or taken as unknown, would be
// shown or kept as the headset's. A reply past the cap is the transport's
// own error.
struct Reply {
  std::optional<std::string> text;
  std::string failure;
};

Reply read_reply(const adb::AdbClient& client, std::string_view command) {
  try {
    return {client.shell_answer(std::string(command)), {}};
  } catch (const adb::AdbError& e) {
    if (e.kind() == adb::AdbError::Kind::ReplyTooLarge) throw AudioError::adb(e);
    // Said inside a sentence: without the headset's line end.
    return {std::nullopt, std::string(trim_unicode(e.what()))};
  }
}

// The reply, or AudioError (OperationFailed) naming `what` could not be read.
std::string reply_of(const adb::AdbClient& client, std::string_view command,
                     std::string_view what) {
  Reply reply = read_reply(client, command);
  if (!reply.text) {
    throw AudioError::operation_failed(fmt::format("Failed to read {}: {}", what, reply.failure));
  }
  return std::move(*reply.text);
}

// The first word after "volume is " in the line, up to a second "volume is ".
std::optional<std::uint32_t> volume_after_marker(std::string_view line) {
  constexpr std::string_view kMarker = "volume is ";
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  auto words = split_white_space(rest);
  if (words.empty()) return std::nullopt;
  return parse_volume_number(words.front());
}

std::optional<std::filesystem::path> pre_mute_file(const std::optional<std::string>& device) {
  try {
    return config::config_dir() / pre_mute_file_name(device);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Why a kept level that is there was not used.
AudioError kept_level_not_used(const std::string& why) {
  return AudioError::operation_failed(
      fmt::format("The volume kept by `vorn audio mute` was not used: {}", why));
}

// A kept-level file that holds no level: someone's, or a level cut short,
// which a mute must not replace nor an unmute take for none.
struct LevellessFile : Error {
  using Error::Error;
};

// The kept level, at most 15; nullopt when none is kept (no file). A file
// that is there but cannot be read (refused, too large, no regular file, not
// to be opened) throws its FsError, which names it, and one that holds no
// number LevellessFile: taken for none, the level in it would be lost.
std::optional<std::uint32_t> read_kept_level(const std::optional<std::string>& device) {
  auto path = pre_mute_file(device);
  if (!path) return std::nullopt;
  // The level is sent to the headset: one that another user could have
  // written, or a link of theirs to another file, is refused.
  const auto text = platform::read_obeyed_file(*path, platform::kSmallFileLimit);
  if (!text) return std::nullopt;
  const auto level = parse_volume_number(trim(*text));
  if (!level) {
    throw LevellessFile(fmt::format(
        "file {} holds no volume level but {}; remove it, or write a level from 0 to 15 in it, "
        "and try again",
        platform::quoted_path(*path),
        util::terminal_safe_message(util::debug_quote(std::string(utf8_prefix(trim(*text), 40))))));
  }
  return std::min(*level, kMaxLevel);
}

// The lock of one headset's kept level, held from the read of what is kept
// (or of the level to keep) to the last change of it: a mute and an unmute
// run together would otherwise interleave, and the unmute's forgetting could
// take away the level the mute had just kept. `make_folder`: the
// configuration folder is made first (a mute keeps the level there). Throws
// Error.
platform::FileChangeLock lock_kept_level(const std::optional<std::string>& device, bool make_folder) {
  auto path = pre_mute_file(device);
  if (!path) throw Error("the configuration folder is not known");
  if (make_folder) {
    try {
      platform::create_directories(path->parent_path(), 0700);
    } catch (const std::exception&) {
      // A folder that cannot be made shows in the lock.
    }
  }
  return platform::FileChangeLock(*path);
}

void send_level(const adb::AdbClient& client, std::uint32_t level, std::string_view failure) {
  try {
    client.shell_answer(fmt::format("cmd media_session volume --set {} --stream 3", level));
  } catch (const adb::AdbError& e) {
    throw AudioError::operation_failed(fmt::format("{}: {}", failure, e.what()));
  }
}

}  // namespace

AudioError AudioError::adb(const std::exception& error) {
  return AudioError(Kind::Adb, fmt::format("ADB error: {}", error.what()));
}
AudioError AudioError::settings(const std::exception& error) {
  return AudioError(Kind::Settings, fmt::format("Settings error: {}", error.what()));
}
AudioError AudioError::operation_failed(const std::string& message) {
  return AudioError(Kind::OperationFailed, fmt::format("Audio operation failed: {}", message));
}

void to_json(nlohmann::ordered_json& json, const AudioStatus& status) {
  json = nlohmann::ordered_json::object();
  json["volume"] = status.volume ? nlohmann::ordered_json(*status.volume) : nullptr;
  json["volume_max"] = status.volume_max ? nlohmann::ordered_json(*status.volume_max) : nullptr;
  json["muted"] = status.muted ? nlohmann::ordered_json(*status.muted) : nullptr;
  json["message"] = status.message;
}

void to_json(nlohmann::ordered_json& json, const AudioActionResult& result) {
  json = nlohmann::ordered_json::object();
  json["success"] = result.success;
  json["action"] = result.action;
  json["message"] = result.message;
}

std::optional<std::uint32_t> parse_volume_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

VolumeReading parse_volume_reply(std::string_view reply) {
  VolumeReading reading;
  for (auto raw : split_lines(reply)) {
    std::string_view line = trim(raw);
    if (line.find("volume is") == std::string_view::npos) continue;
    if (line.find("volume is ") != std::string_view::npos) {
      reading.volume = volume_after_marker(line);
    }
    auto range = line.find("[0..");
    if (range != std::string_view::npos) {
      std::string_view max = line.substr(range + 4);
      while (max.ends_with(']')) max.remove_suffix(1);
      reading.volume_max = parse_volume_number(max);
    }
  }
  return reading;
}

std::optional<std::uint32_t> parse_current_volume(std::string_view reply) {
  for (auto line : split_lines(reply)) {
    if (line.find("volume is") != std::string_view::npos) return volume_after_marker(line);
  }
  return std::nullopt;
}

std::optional<bool> parse_muted(std::string_view reply) {
  for (auto line : split_lines(reply)) {
    if (line.find("Muted:") != std::string_view::npos &&
        line.find("Internally") == std::string_view::npos) {
      return line.find("true") != std::string_view::npos;
    }
  }
  return std::nullopt;
}

std::string audio_status_message(const AudioStatus& status) {
  std::string volume = "unknown";
  if (status.volume && status.volume_max) {
    volume = fmt::format("{}/{}", *status.volume, *status.volume_max);
  } else if (status.volume) {
    volume = std::to_string(*status.volume);
  }
  std::string_view state = !status.muted ? "unknown" : *status.muted ? "muted" : "unmuted";
  return fmt::format("Volume: {}, State: {}", volume, state);
}

AudioStatus get_audio_status(const AudioContext& context,
                             const std::optional<std::string>& device) {
  adb::AdbClient client = adb::AdbClient::for_device(context, device);
  AudioStatus status;
  VolumeReading reading = parse_volume_reply(reply_of(client, kGetVolume, "the volume"));
  status.volume = reading.volume;
  status.volume_max = reading.volume_max;
  status.muted = parse_muted(reply_of(client, "dumpsys audio", "the mute state"));
  status.message = audio_status_message(status);
  return status;
}

AudioActionResult set_volume(const AudioContext& context, const std::optional<std::string>& device,
                             std::uint32_t level) {
  if (level > kMaxLevel) {
    throw AudioError::operation_failed(fmt::format("Volume must be 0-15, got {}", level));
  }
  send_level(adb::AdbClient::for_device(context, device), level, "Failed to set volume");
  return {true, "set_volume", fmt::format("Volume set to {}", level)};
}

AudioActionResult mute(const AudioContext& context, const std::optional<std::string>& device) {
  adb::AdbClient client = adb::AdbClient::for_device(context, device);
  // Muted without its level kept, the user's level would be lost: the next
  // unmute could not put it back. Nothing is changed then.
  auto refuse = [](const std::string& why) {
    return AudioError::operation_failed(fmt::format(
        "Not muted, as an unmute could not restore the volume: {}; `vorn audio set 0` silences "
        "it without keeping the level",
        why));
  };
  // A lock that cannot be taken is told as the level that could not be
  // kept, once that level is read.
  std::optional<platform::FileChangeLock> lock;
  std::string unlocked;
  try {
    lock.emplace(lock_kept_level(device, true));
  } catch (const std::exception& e) {
    unlocked = e.what();
  }
  const Reply reply = read_reply(client, kGetVolume);
  if (!reply.text) throw refuse("it could not be read: " + reply.failure);
  const auto before = parse_current_volume(*reply.text);
  if (!before) throw refuse("the headset's answer gave no volume level");
  const auto unkept = [&](const std::string& why) {
    return refuse(fmt::format("the level ({}) could not be kept: {}", *before, why));
  };
  if (!lock) throw unkept(unlocked);
  // Silent with a level kept, the headset is most likely muted already: a 0
  // kept over that level would leave the unmute nothing to restore. A file
  // that holds no level is not replaced whatever the headset's level.
  std::optional<std::uint32_t> kept;
  try {
    kept = read_kept_level(device);
  } catch (const LevellessFile& e) {
    throw refuse(fmt::format("the level kept before was not used: {}", e.what()));
  } catch (const Error& e) {
    if (*before == 0) throw refuse(fmt::format("the level kept before was not used: {}", e.what()));
  }
  if (*before == 0 && kept) {
    send_level(client, 0, "Failed to mute");
    return {true, "mute", fmt::format("Audio muted (was 0; {} is kept for unmute)", *kept)};
  }
  try {
    save_pre_mute_volume(device, *before);
  } catch (const std::exception& e) {
    throw unkept(e.what());
  }
  send_level(client, 0, "Failed to mute");
  return {true, "mute", fmt::format("Audio muted (was {})", *before)};
}

AudioActionResult unmute(const AudioContext& context, const std::optional<std::string>& device) {
  adb::AdbClient client = adb::AdbClient::for_device(context, device);
  std::optional<platform::FileChangeLock> lock;
  try {
    lock.emplace(lock_kept_level(device, false));
  } catch (const platform::Refusal& e) {
    // Another user's entry on the way, refused as the read would refuse it.
    throw kept_level_not_used(e.what());
  } catch (const Error&) {
    // Where no lock can be made (no configuration folder, or one that
    // cannot be written), no mute can keep a level either: the load below
    // finds what is kept.
  }
  // Only a level that mute kept is the user's; any other would be a guess
  // said as a restore.
  const auto level = load_pre_mute_volume(device);
  if (!level) {
    throw AudioError::operation_failed(
        "No volume kept by `vorn audio mute` was found for this headset, so none was restored; "
        "`vorn audio set <LEVEL>` sets one");
  }
  send_level(client, *level, "Failed to unmute");
  // Kept until the level is back: a failed unmute can be tried again.
  forget_pre_mute_volume(device);
  return {true, "unmute", fmt::format("Audio unmuted (volume restored to {})", *level)};
}

std::string pre_mute_file_name(const std::optional<std::string>& device) {
  std::string name = device.value_or("default");
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
  return fmt::format("pre-mute-volume-{}.txt", name);
}

std::optional<std::uint32_t> load_pre_mute_volume(const std::optional<std::string>& device) {
  try {
    return read_kept_level(device);
  } catch (const Error& e) {
    throw kept_level_not_used(e.what());
  }
}

void forget_pre_mute_volume(const std::optional<std::string>& device) {
  if (auto path = pre_mute_file(device)) platform::discard_entry(*path);
}

void save_pre_mute_volume(const std::optional<std::string>& device, std::uint32_t volume) {
  auto path = pre_mute_file(device);
  if (!path) throw Error("the configuration folder is not known");
  try {
    platform::create_directories(path->parent_path(), 0700);
  } catch (const std::exception&) {
    // A folder that cannot be made shows in the write below.
  }
  config::write_atomic(*path, std::to_string(volume));
}

}  // namespace vorn::device
