// Two loaded traces side by side: the same four statements on each, returned
// as one JSON report for the reader to judge.
#pragma once

#include <string>

#include "perf/session.hpp"

namespace vorn::perf {

// The report as pretty JSON (keys in ascending order). Throws PerfError of a
// session load or of a statement.
std::string compare_trace_sessions(const TraceSessions& sessions, const std::string& baseline_id,
                                   const std::string& comparison_id);

// What `perf compare` prints without JSON output: a title block naming both
// sessions, then the report and a line feed.
std::string format_comparison_text(const std::string& baseline_id, const std::string& comparison_id,
                                   const std::string& report);

}  // namespace vorn::perf
