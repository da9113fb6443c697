// The `capture` command: a screenshot written to a local file, and the hidden
// screen recording start and stop. All of its output is on standard output.
#pragma once

#include <optional>
#include <string>

#include "cli/tree/capture_command.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

void handle_capture_command(Streams& io, const cli::tree::CaptureCommand& command,
                            const std::optional<std::string>& device, OutputFormat format);

}  // namespace vorn::commands
