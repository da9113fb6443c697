// `vorn auth`: status, login, logout, token and profile-token.
#pragma once

#include "cli/tree/auth_command.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

void run_auth_command(Streams& io, const cli::tree::AuthCommand& command, OutputFormat format);

}  // namespace vorn::commands
