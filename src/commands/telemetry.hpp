// The hidden `telemetry` command: see and change the consent, and the
// questions the maker's other tools ask through this program.
#pragma once

#include "cli/tree/telemetry_command.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands::telemetry_command {

// Records a choice (1 opt in, 0 essential only) in the account, or locally
// when no account choice is cached; false when the account's choice stands.
// Throws when the local file cannot be written.
bool set_consent_remote_or_local(int level);

void run(Streams& io, const cli::tree::TelemetryArgs& args, OutputFormat format);

}  // namespace vorn::commands::telemetry_command
