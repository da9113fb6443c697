// The program's version text, apart from the command tree: the log lines,
// the telemetry records and the set-up reports that show it need nothing else
// of the command line.
#pragma once

#include <string>

namespace vorn::cli::tree {

// The program's version ("1.2.1.2.140"), set in the build.
const std::string& cli_version();

}  // namespace vorn::cli::tree
