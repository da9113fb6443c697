// The analysis guide handed to assistants (and printed by `perf context`): how
// to read a Perfetto trace of a headset app, in a full variant and one for
// traces without GPU data.
#pragma once

#include <optional>
#include <string>

#include "perf/session.hpp"

namespace vorn::perf {

// `gpu_data`: the full variant, else the CPU-only one. `json_analysis_note`
// adds a note that a pre-processed JSON analysis of the session exists.
std::string perfetto_context_text(bool gpu_data, bool json_analysis_note = false);

// The guide for a session: the CPU-only variant when the session's trace
// holds no GPU data; the full one without a session or when the trace
// cannot be looked into. Never fails.
std::string perfetto_context_for_session(const TraceSessions& sessions,
                                         const std::optional<std::string>& session_id);

}  // namespace vorn::perf
