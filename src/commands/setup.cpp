#include "commands/setup.hpp"

#include "util/error.hpp"

namespace vorn::commands {

void handle_setup_command(const cli::DeviceSetupCommand&) {
  throw Error("`vorn device setup` is not available in this build yet");
}

}  // namespace vorn::commands
