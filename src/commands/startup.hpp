// Start-up in its fixed order, from the uploader check to the exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// The process's run: the signal policy, then the command line against the
// process's own streams.
int run_main(int argc, char** argv);

// The program's command tree: banner, version and the generator command
// included. With `only`, that top-level command alone is built whole (with
// `only_sub`, only that subcommand of it where the family can), the others by
// name and summary, and the banner and generator are left out.
cli::Command program_command_tree(std::optional<std::string_view> only = std::nullopt,
                                  std::optional<std::string_view> only_sub = std::nullopt);

// The parse of the program's words (the program's name first), exactly as the
// whole tree parses them. Throws cli::ParseError.
cli::ArgMatches parse_command_line(const std::vector<std::string>& args);

// One command line against `io`, from the uploader check to the exit status:
// a handler's error is reported on `io`'s err ("Error: " and the chain) with
// status 1, and so is an answer that could not be written.
int run_command_line(Streams& io, int argc, char** argv);

// The data-collection notice naming the executable, wrapped to 80 columns.
std::vector<std::string> data_collection_notice(const std::string& executable_name);

// The file name of the running executable, "vorn" when it cannot be told.
std::string executable_file_name();

}  // namespace vorn::commands
