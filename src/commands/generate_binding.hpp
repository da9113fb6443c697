// The hidden `generate-binding` command that start-up appends to the tree it
// parses, and the hand-off to the binding generators.
#pragma once

#include <string>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::commands {

cli::Command generate_binding_command();

// Runs the chosen target's generator over `root`; returns the text start-up
// prints after "generated ". Throws vorn::Error.
std::string run_binding_generator(const cli::Command& root, const std::string& program,
                                  const cli::ArgMatches& matches);

}  // namespace vorn::commands
