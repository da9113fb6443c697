// The hidden `xxqeltz` relay: the immersive-web SDK's dev server reports its
// tool calls, sessions and errors into this program's telemetry, one event
// per run, and gets a one-line JSON acknowledgement.
#pragma once

#include "cli/tree/telemetry_command.hpp"
#include "util/streams.hpp"

namespace vorn::commands::qeltz {

void run(Streams& io, cli::tree::QeltzCommand command);

}  // namespace vorn::commands::qeltz
