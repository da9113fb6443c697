// `vorn auth`: status, login, logout, token and profile-token.
#pragma once

#include "cli/auth_command.hpp"
#include "util/output.hpp"

namespace vorn::commands {

void run_auth_command(const cli::AuthCommand& command, OutputFormat format);

}  // namespace vorn::commands
