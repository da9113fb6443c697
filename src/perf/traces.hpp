// The local traces directory: one file per pulled trace, named by its session
// id (the file name without extension).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/outside_text.hpp"

namespace vorn::perf {

// $KTLW_PERFETTO_TRACES_PATH, else kzp/traces in the roaming configuration
// folder; nothing when neither can be named. Creates nothing.
std::optional<std::filesystem::path> traces_dir();

// Session ids of the .pftrace and .ptrace files, newest generated id first
// (descending byte order), at most `limit`. Never fails. They are file names
// as another program may have made them: any byte but "/" and NUL.
std::vector<util::OutsideText> list_traces(std::size_t limit);
std::vector<util::OutsideText> list_traces_in(const std::optional<std::filesystem::path>& dir,
                                              std::size_t limit);

// The trace file of a session id. Throws PerfError (TraceNotFound, or
// InvalidSessionId for an id that is not a plain file name).
std::filesystem::path find_trace_file(const std::string& session_id);

// The given id unchanged, else the newest trace's id. Throws PerfError
// (InvalidSessionId) when there is no trace.
std::string resolve_session_id(const std::optional<std::string>& session_id);

// The time a generated id ("6553F100_capture") was taken, as Unix seconds.
std::optional<std::chrono::sys_seconds> parse_hex_timestamp(std::string_view text);

// Why `name` cannot be one local file name (empty, "." or "..", holding "/",
// "\" or NUL, or anything else is_plain_file_name refuses), or nothing when
// it can.
std::optional<std::string> file_name_problem(std::string_view name);
// The name as messages show it: a NUL written as \0, other controls as
// util::terminal_safe writes them.
std::string shown_name(std::string_view name);

}  // namespace vorn::perf
