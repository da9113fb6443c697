// `vorn docs`: documentation search and page fetch, API-reference search,
// details and index statistics.
#pragma once

#include "cli/tree/docs_command.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// Prints the result on standard output; errors go back to the dispatcher.
void run_docs_command(Streams& io, const cli::tree::DocsCommand& command, OutputFormat format);

}  // namespace vorn::commands
