// Start-up in its fixed order, from the uploader check to the exit code.
#pragma once

#include <string>
#include <vector>

#include "util/streams.hpp"

namespace vorn::commands {

// The process's run: the signal policy, then the command line against the
// process's own streams.
int run_main(int argc, char** argv);

// One command line against `io`, from the uploader check to the exit status:
// a handler's error is reported on `io`'s err ("Error: " and the chain) with
// status 1, and so is an answer that could not be written.
int run_command_line(Streams& io, int argc, char** argv);

// The data-collection notice naming the executable, wrapped to 80 columns.
std::vector<std::string> data_collection_notice(const std::string& executable_name);

// The file name of the running executable, "vorn" when it cannot be told.
std::string executable_file_name();

}  // namespace vorn::commands
