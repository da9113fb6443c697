// Media volume of a headset (audio stream 3) through its shell: reading the
// volume and mute state, setting the level, and muting with the former level
// remembered in a small file per device text, so that a later run can unmute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adb/client.hpp"
#include "util/error.hpp"

namespace vorn::device {

class AudioError : public Error {
 public:
  enum class Kind { Adb, Settings, OperationFailed };

  // "ADB error: …" / "Settings error: …" with the wrapped error's text; throw
  // them with std::throw_with_nested so that the wrapped error is the cause.
  static AudioError adb(const std::exception& error);
  static AudioError settings(const std::exception& error);
  static AudioError operation_failed(const std::string& message);

  Kind kind() const { return kind_; }

 private:
  AudioError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

struct AudioStatus {
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> volume_max;
  std::optional<bool> muted;
  std::string message;

  bool operator==(const AudioStatus&) const = default;
};

struct AudioActionResult {
  bool success = true;
  std::string action;
  std::string message;

  bool operator==(const AudioActionResult&) const = default;
};

// Unknown values are written as null.
void to_json(nlohmann::ordered_json& json, const AudioStatus& status);
void to_json(nlohmann::ordered_json& json, const AudioActionResult& result);

// The client and the device it falls back to (for the audio command, the
// --device text, so that the settings' default device plays no part).
using AudioContext = adb::ClientAndDefault;

// A value the headset's whole answer does not give is unknown (null). A
// query that failed or was cut short fails the status, naming it: "Failed
// to read the volume: …", "Failed to read the mute state: …".
AudioStatus get_audio_status(const AudioContext& context, const std::optional<std::string>& device);
// Throw AudioError (OperationFailed). `mute` changes nothing unless it has
// kept the current level for `unmute`: a level that cannot be read or kept
// fails it. A mute that reads 0 while a level is kept keeps that level (the
// headset is muted already), and one whose kept level cannot be read then
// fails; a kept-level file that holds no number fails any mute, which would
// replace it. `unmute` restores only a level that `mute` kept (and forgets it
// once it is set); without one it fails and changes nothing.
AudioActionResult set_volume(const AudioContext& context, const std::optional<std::string>& device,
                             std::uint32_t level);
AudioActionResult mute(const AudioContext& context, const std::optional<std::string>& device);
AudioActionResult unmute(const AudioContext& context, const std::optional<std::string>& device);

// The kept level, at most 15. No file means no level; a file that is there
// but cannot be read (refused as one another user could have written, or
// reached through their link or folder; too large; no regular file; not to
// be opened) or holds no number throws AudioError (OperationFailed) naming
// it and why, and stays as it is.
std::optional<std::uint32_t> load_pre_mute_volume(const std::optional<std::string>& device);
// Removes the kept level; a file that cannot be removed is left.
void forget_pre_mute_volume(const std::optional<std::string>& device);
// Throws Error when the level cannot be written (no configuration folder, a
// failed write).
void save_pre_mute_volume(const std::optional<std::string>& device, std::uint32_t volume);
// "pre-mute-volume-<device text, or default>.txt"; "/", "\" and NUL in the
// device text become "_" so that the name stays one file in the folder.
std::string pre_mute_file_name(const std::optional<std::string>& device);

// Readers of the device's replies.
struct VolumeReading {
  std::optional<std::uint32_t> volume;
  std::optional<std::uint32_t> volume_max;

  bool operator==(const VolumeReading&) const = default;
};
// Every "volume is" line of "cmd media_session volume --get", later lines
// overriding earlier ones.
VolumeReading parse_volume_reply(std::string_view reply);
// The first "volume is" line only; no maximum.
std::optional<std::uint32_t> parse_current_volume(std::string_view reply);
// The first line of "dumpsys audio" with "Muted:" and without "Internally".
std::optional<bool> parse_muted(std::string_view reply);
// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_volume_number(std::string_view text);
// "Volume: 7/15, State: unmuted" and the like.
std::string audio_status_message(const AudioStatus& status);

}  // namespace vorn::device
