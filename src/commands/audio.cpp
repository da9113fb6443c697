/*
 * Reads or changes the headset's volume and mute state and prints the result. handle_audio_command
 * builds the device context first, then the branch for the subcommand returns its text, which is
 * written once at the end; a failure on the way therefore leaves standard output empty.
 */
#include "commands/audio.hpp"

#include <exception>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "config/settings.hpp"

namespace vorn::commands {

namespace {

device::AudioContext audio_context(const std::optional<std::string>& device) {
  try {
    auto [client, default_device] = adb::AdbClient::from_settings();
    return {std::move(client), device};
  } catch (const config::SettingsFileError& e) {
    // Both handlers turn their error into an AudioError and keep the original nested, so the
    // caller has one type to catch without losing the cause.
    std::throw_with_nested(device::AudioError::settings(e));
  } catch (const adb::AdbError& e) {
    std::throw_with_nested(device::AudioError::adb(e));
  }
}

template <typename T>
std::string json_line(const T& record) {
  nlohmann::ordered_json json;
  to_json(json, record);
  return to_pretty_json(json) + "\n";
}

}  // namespace

std::string format_audio_status(const device::AudioStatus& status, OutputFormat format) {
  if (format == OutputFormat::Json) return json_line(status);
  std::string out;
  // A volume of 7 with a maximum of 15 prints "7/15", and without a maximum just "7". A maximum
  // alone prints nothing.
  if (status.volume && status.volume_max) {
    out += fmt::format("  Volume: {}/{}\n", *status.volume, *status.volume_max);
  } else if (status.volume) {
    out += fmt::format("  Volume: {}\n", *status.volume);
  }
  // Tests whether the state is known, not whether it is muted: a known false prints "no".
  if (status.muted) out += fmt::format("  Muted: {}\n", *status.muted ? "yes" : "no");
  return out;
}

std::string format_audio_action(const device::AudioActionResult& result, OutputFormat format) {
  if (format == OutputFormat::Json) return json_line(result);
  return result.message + "\n";
}

void handle_audio_command(Streams& io, const std::optional<std::string>& device,
                          const cli::tree::AudioCommand& command, OutputFormat format) {
  device::AudioContext context = audio_context(device);
  std::string text = std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::tree::AudioCommand::Status>) {
          return format_audio_status(device::get_audio_status(context, device), format);
        } else if constexpr (std::is_same_v<T, cli::tree::AudioCommand::Set>) {
          return format_audio_action(device::set_volume(context, device, c.level), format);
        } else if constexpr (std::is_same_v<T, cli::tree::AudioCommand::Mute>) {
          return format_audio_action(device::mute(context, device), format);
        } else {
          // Takes whatever alternative is not named above, so a new subcommand needs its own
          // branch before this one or it would unmute.
          return format_audio_action(device::unmute(context, device), format);
        }
      },
      command.value);
  io.out(text);
}

}  // namespace vorn::commands
