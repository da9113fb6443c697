// The trace steps that both the `perf` command and the assistant's trace tools
// run on a loaded trace: the load check, one SQL statement, a thread's states
// and GPU counter statistics over frame ranges. Each returns the text its
// callers show.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "perf/rpc.hpp"
#include "perf/session.hpp"

namespace vorn::perf {

// The counter tracks that gpu_counters_for_frames reports, in its order.
extern const std::array<std::string_view, 11> kGpuCounterNames;

// Loads the trace (or finds it loaded) and counts a sample of its slices:
// "Trace loaded successfully …" and the count, for anyone who reads it.
// Throw PerfError.
std::string load_trace_session(const TraceSessions& sessions, const std::string& session_id);
std::string load_trace_file(const TraceSessions& sessions, const std::string& path);

// Assistants write SQL string literals in double quotes; each `"` becomes `'`.
std::string rewrite_double_quotes(std::string sql);

inline constexpr std::size_t kNoTextLimit = static_cast<std::size_t>(-1);

// The rows of one statement as a compact JSON array, written row by row.
// With a text limit, the array holds the first rows whose text fits in it,
// counted as a JSON string writes it (util::json_string_size: a quote two
// bytes), so that an answer carrying the text stays within it; and,
// when rows were left out, a line after it says how many it shows of how
// many; rows past the limit are counted as the reply is read, never kept.
// A stop request ends the wait for the rows (PerfError::QueryFailed).
// Throw PerfError.
std::string query_trace_session(const TraceSessions& sessions, const std::string& session_id,
                                const std::string& sql, std::size_t text_limit = kNoTextLimit,
                                std::stop_token stop = {});
std::string query_trace_path(const TraceSessions& sessions, const std::string& path,
                             const std::string& sql, std::size_t text_limit = kNoTextLimit,
                             std::stop_token stop = {});

enum class JsonLayout { Compact, Pretty };

// The rows of one statement written to `write` as a JSON array while the
// reply is read: query_trace_session's text, or the same document with a
// two-space indent, without a final line feed. The text goes out in pieces of
// about 64 KiB, so that a piece and the batch being read are all it holds
// however many rows come. A failure leaves what was written unfinished (no
// closing bracket); once a piece has gone out the statement is not run again.
// Throw PerfError.
void write_query_rows(const TraceSessions& sessions, const std::string& session_id,
                      const std::string& sql, JsonLayout layout,
                      const std::function<void(std::string_view)>& write);

// The thread's first 100 states in [start_ts, end_ts] with its running,
// runnable and sleeping shares. Throws PerfError.
std::string thread_state_report(const TraceSessions& sessions, const std::string& session_id,
                                std::int64_t utid, std::int64_t start_ts, std::int64_t end_ts);

// Per counter of kGpuCounterNames: its positive samples inside the frame
// ranges [start_ts[i], end_ts[i]], with mean, deviation and 75th percentile
// from 20 samples on; pretty JSON. Throws PerfError.
std::string gpu_counters_for_frames(const TraceSessions& sessions, const std::string& session_id,
                                    const std::vector<std::int64_t>& start_ts,
                                    const std::vector<std::int64_t>& end_ts);
// The statistics part alone, for samples already collected per counter name.
std::string gpu_counter_statistics(const std::vector<std::vector<double>>& buckets);

}  // namespace vorn::perf
