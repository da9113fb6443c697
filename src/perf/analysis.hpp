// Analysis of one loaded trace into a TraceSummary: overview figures, the app
// under study, frame timing, GPU counters, thread states and findings.
#pragma once

#include <string>
#include <vector>

#include "perf/records.hpp"
#include "perf/rpc.hpp"
#include "perf/session.hpp"

namespace vorn::perf {

// The focus word selects the optional sections: "overview" (all), "frames",
// "gpu", "cpu" (frames and threads), "threads"; any other word none.
// Throws PerfError of the session load or of a base statement.
TraceSummary analyze_trace_session(const TraceSessions& sessions, const std::string& session_id,
                                   const std::string& focus);

// Whether the trace holds GPU tracks or GPU-like counter tracks. Throws PerfError.
bool detect_gpu_data(const TraceSessions& sessions, const std::string& session_id);

// Column "dur" of each row in milliseconds; rows without a positive integer
// are skipped.
std::vector<double> collect_frame_durations_ms(const std::vector<QueryRow>& rows);

}  // namespace vorn::perf
