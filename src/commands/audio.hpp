// The `audio` command: media volume and mute state of one headset, printed
// as a pretty JSON record or as message lines.
#pragma once

#include <optional>
#include <string>

#include "cli/tree/audio_command.hpp"
#include "device/audio.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// The settings' default device plays no part: without --device the command
// goes to the device the transport picks. Throws device::AudioError.
void handle_audio_command(Streams& io, const std::optional<std::string>& device,
                          const cli::tree::AudioCommand& command, OutputFormat format);

// What each result prints, line feed included (nothing at all for a status
// with no known value in table and plain form).
std::string format_audio_status(const device::AudioStatus& status, OutputFormat format);
std::string format_audio_action(const device::AudioActionResult& result, OutputFormat format);

}  // namespace vorn::commands
