// The `files` command: one device file operation per subcommand, its
// progress and result lines on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/tree/files_command.hpp"
#include "device/files.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// Errors of the operations are nested under the subcommand's context message.
void handle_files_command(Streams& io, const cli::tree::FilesCommand& command,
                          const std::optional<std::string>& device, OutputFormat format);

// What `files ls` prints for `entries` listed at `path` (as the user typed it).
std::string format_file_list(const std::vector<device::FileEntry>& entries, const std::string& path,
                             OutputFormat format);

}  // namespace vorn::commands
