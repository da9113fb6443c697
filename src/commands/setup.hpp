// `vorn device setup`: headset setup over Bluetooth LE.
#pragma once

#include "cli/setup_command.hpp"

namespace vorn::commands {

// Runs one setup subcommand. Bluetooth LE setup is not part of this build
// yet: every subcommand reports so.
void handle_setup_command(const cli::DeviceSetupCommand& command);

}  // namespace vorn::commands
