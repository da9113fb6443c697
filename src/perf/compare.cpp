/*
 * Runs one fixed set of four SQL statements on a baseline trace and on a comparison trace and puts
 * the rows into a single JSON report. compare_trace_sessions gets both trace processors first,
 * fills one section per trace from kStatements, and adds a text that tells the reader how to judge
 * the figures; no difference is computed here. format_comparison_text wraps a finished report for
 * plain-text output.
 */
#include "perf/compare.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::perf {

namespace {

constexpr std::string_view kCompareLog = "vorn_lib::core::perf";

// Names avg_frame_ms, a column alias of the frame_timing statement below, so the two have to be
// renamed together.
constexpr const char* kInstructions =
    "Compare the baseline vs comparison metrics. Look for: frame timing regressions (higher "
    "avg_frame_ms), new expensive slices, increased thread contention. Positive delta = "
    "regression, negative delta = improvement.";

// In running order, with the section key each one fills.
constexpr std::array<std::pair<const char*, const char*>, 4> kStatements = {{
    {"metadata",
     "SELECT (MAX(ts) - MIN(ts)) / 1e6 AS duration_ms, COUNT(*) AS total_slices FROM slice"},
    {"top_slices",
     "SELECT name, COUNT(*) AS count, SUM(dur) / 1e6 AS total_ms, AVG(dur) / 1e6 AS avg_ms, "
     "MAX(dur) / 1e6 AS max_ms FROM slice WHERE dur > 0 GROUP BY name ORDER BY total_ms DESC "
     "LIMIT 15"},
    {"frame_timing",
     "SELECT AVG(dur) / 1e6 AS avg_frame_ms, MIN(dur) / 1e6 AS min_frame_ms, MAX(dur) / 1e6 AS "
     "max_frame_ms, COUNT(*) AS frame_count FROM slice WHERE name IN ('xrEndFrame', "
     "'WaitGetPoses', 'PlayerLoop', 'Render Thread')"},
    {"thread_utilization",
     "SELECT t.name AS thread_name, SUM(CASE WHEN ts.state = 'Running' THEN ts.dur ELSE 0 END) / "
     "1e6 AS running_ms, SUM(ts.dur) / 1e6 AS total_ms FROM thread_state ts JOIN thread t "
     "USING(utid) WHERE t.name != '' AND ts.dur > 0 GROUP BY t.name ORDER BY running_ms DESC "
     "LIMIT 10"},
}};

}  // namespace

std::string compare_trace_sessions(const TraceSessions& sessions, const std::string& baseline_id,
                                   const std::string& comparison_id) {
  log::info(kCompareLog, "Comparing traces: baseline={} vs comparison={}", baseline_id,
            comparison_id);
  // Both sessions are obtained before the first statement runs, so a failing load costs no query
  // work.
  auto baseline = sessions.get_or_load(baseline_id);
  auto comparison = sessions.get_or_load(comparison_id);
  nlohmann::json base_section = {{"session_id", baseline_id}};
  nlohmann::json comp_section = {{"session_id", comparison_id}};
  for (const auto& [key, sql] : kStatements) {
    base_section[key] = rows_to_json(baseline->query(sql).rows);
    comp_section[key] = rows_to_json(comparison->query(sql).rows);
  }
  nlohmann::json report = {
      {"baseline", std::move(base_section)},
      {"comparison", std::move(comp_section)},
      {"instructions", kInstructions},
  };
  // Covers only the writing of the report: a JSON exception here becomes the returned string,
  // while errors from loading or querying leave the function as exceptions.
  try {
    return util::json_text(report, 2);
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("Failed to serialize comparison report: {}", e.what());
  }
}

std::string format_comparison_text(const std::string& baseline_id, const std::string& comparison_id,
                                   const std::string& report) {
  // The report goes in unparsed, so a serialization message from compare_trace_sessions prints
  // just as a real report would.
  return fmt::format("Trace Comparison Report\n{}\nBaseline:   {}\nComparison: {}\n\n{}\n",
                     std::string(22, '='), baseline_id, comparison_id, report);
}

}  // namespace vorn::perf
