// The top-level dispatcher: runs the chosen command's handler with exactly
// what that handler takes, measures it and records one telemetry event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/matches.hpp"
#include "cli/tree/commands.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// The notice `vorn self-update` prints.
extern const char* const kSelfUpdateNotice;

// Runs the handler with `io` as its streams. Throws the handler's error
// unchanged, after recording it.
void run_command(Streams& io, cli::tree::Commands command, const std::optional<std::string>& device,
                 const cli::ArgMatches& matches, bool telemetry_enabled, OutputFormat format);

}  // namespace vorn::commands
