/*
 * Builds the text of the analysis report, the trace list and an HTTP response as strings, and
 * writes nothing itself. The report is put together section by section from one TraceSummary, and
 * a section whose data is absent leaves no heading behind. GPU counters arrive as JSON text, are
 * parsed here and sorted into active, idle and unavailable before they are printed. The list by
 * limit fetches the ids and hands them to the overload that renders them.
 */
#include "perf/report.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "perf/traces.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vorn::perf {

namespace {

// Built on the first call and kept, so the reference stays valid for later callers.
const std::string& rule() {
  static const std::string text = "  " + std::string(59, '-');
  return text;
}

const std::string& wide_rule() {
  static const std::string text(67, '=');
  return text;
}

// The magnitude picks the unit and the signed value is printed: -2500 gives "-2.5K". The bounds
// are strict, so exactly 1000 stays "1000.0".
std::string scaled(double v) {
  double a = std::fabs(v);
  if (a > 1e9) return fmt::format("{:.1f}G", v / 1e9);
  if (a > 1e6) return fmt::format("{:.1f}M", v / 1e6);
  if (a > 1e3) return fmt::format("{:.1f}K", v / 1e3);
  return fmt::format("{:.1f}", v);
}

// A missing or non-numeric member counts as 0.0, so a counter without max_val shows "0.0" in that
// column.
double number_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

void append_gpu_section(std::string& out, const nlohmann::json& metrics) {
  // These point into `metrics`, which must stay unchanged until the rows are printed.
  std::vector<const nlohmann::json*> active, idle;
  std::size_t unavailable = 0;
  for (const auto& m : metrics) {
    auto it = m.is_object() ? m.find("avg_val") : m.end();
    // A null, missing or negative average means unavailable, and so does an entry that is not an
    // object. The object test comes first, so that `it` is read only when it came from a lookup.
    if (!m.is_object() || it == m.end() || !it->is_number() || it->get<double>() < 0) {
      ++unavailable;
    } else if (it->get<double>() > 0) {
      active.push_back(&m);
    } else {
      idle.push_back(&m);
    }
  }
  // With unavailable counters alone the whole section is dropped, their count included.
  if (active.empty() && idle.empty()) return;
  out += fmt::format("\n  GPU Metrics ({} active, {} idle, {} unavailable)\n{}\n", active.size(),
                     idle.size(), unavailable, rule());
  out += fmt::format("  {:<36} {:>10} {:>10}\n", "Counter", "Avg", "Max");
  out += fmt::format("  {:<36} {:>10} {:>10}\n", "-------", "---", "---");
  for (const auto* m : active) {
    auto name = m->find("name");
    util::OutsideText shown =
        name != m->end() && name->is_string() ? name->get<std::string>() : "?";
    out += fmt::format("  {:<36} {:>10} {:>10}\n", shown, scaled(number_member(*m, "avg_val")),
                       scaled(number_member(*m, "max_val")));
  }
  if (!idle.empty()) {
    std::vector<util::OutsideText> names;
    for (const auto* m : idle) {
      auto name = m->find("name");
      // An idle counter without a name is in the heading's count but not in this list.
      if (name != m->end() && name->is_string()) names.emplace_back(name->get<std::string>());
    }
    out += fmt::format("\n  Idle (0.0): {}\n", fmt::join(names, ", "));
  }
}

}  // namespace

std::string format_trace_summary(const TraceSummary& s) {
  std::string out;
  out += fmt::format("\n{}\n  Perfetto Trace Analysis: {}\n{}\n\n", wide_rule(), s.session_id,
                     wide_rule());
  out += fmt::format("  App:      {}\n", s.target_app);
  out += fmt::format("  Duration: {:.1f}s | {} processes | {} slices\n", s.trace_duration_sec,
                     s.process_count, s.slice_count);
  out += fmt::format("  Summary:  {}\n", s.summary);

  if (const auto& f = s.frame_timing) {
    // Frames per second from the mean frame time: 20 ms gives 50. A mean of zero shows 0 instead
    // of dividing by it.
    double fps = f->avg_frame_time_ms > 0 ? 1000.0 / f->avg_frame_time_ms : 0.0;
    out += fmt::format("\n  Frame Timing\n{}\n", rule());
    // The verdict compares the mean, not the 95th percentile, with the target; a mean equal to the
    // target is still OK.
    out += fmt::format("  FPS:          {:.0f} avg ({})\n", fps,
                       f->avg_frame_time_ms > f->target_frame_time_ms ? "OVER BUDGET" : "OK");
    out += fmt::format("  Frame time:   {:.1f}ms avg | {:.1f}ms p95 | {:.1f}ms target @{}fps\n",
                       f->avg_frame_time_ms, f->p95_frame_time_ms, f->target_frame_time_ms,
                       f->target_fps);
    // 3 slow frames of 120 give 2.5% and the mark [~]; [!] needs more than 10%, so exactly 10%
    // still gets [~]. No frames at all count as 0%.
    double share = f->total_frame_count == 0
                       ? 0.0
                       : static_cast<double>(f->slow_frame_count) /
                             static_cast<double>(f->total_frame_count) * 100.0;
    const char* mark = share > 10 ? " [!]" : share > 0 ? " [~]" : "";
    out += fmt::format("  Slow frames:  {}/{} ({:.1f}%){}\n", f->slow_frame_count,
                       f->total_frame_count, share, mark);
  }

  if (s.gpu_metrics_json) {
    // Malformed text throws from here and no report is returned; valid JSON that is not an array
    // only leaves the section out.
    auto metrics = nlohmann::json::parse(*s.gpu_metrics_json);
    if (metrics.is_array()) append_gpu_section(out, metrics);
  }

  if (!s.top_threads.empty()) {
    out += fmt::format("\n  Top Threads\n{}\n", rule());
    out +=
        fmt::format("  {:<24} {:>8} {:>10} {:>10}\n", "Thread", "Running", "Runnable", "Sleeping");
    out +=
        fmt::format("  {:<24} {:>8} {:>10} {:>10}\n", "------", "-------", "--------", "--------");
    for (const auto& t : s.top_threads) {
      // Cut before it is shown, so that no escape is cut in two.
      const std::string& raw = t.name.raw();
      // 21 characters and three dots fill the column's 24; a name of exactly 24 bytes is kept
      // whole.
      util::OutsideText name = raw.size() > 24 ? std::string(first_chars(raw, 21)) + "..." : raw;
      out += fmt::format("  {:<24} {:>7.1f}% {:>9.1f}% {:>9.1f}%{}\n", name, t.running_pct,
                         t.runnable_pct, t.sleeping_pct, t.running_pct > 80 ? " [!]" : "");
    }
  }

  if (!s.bottlenecks.empty()) {
    out += fmt::format("\n  Bottlenecks\n{}\n", rule());
    for (const auto& b : s.bottlenecks) out += fmt::format("  [!] {}\n", b);
  }

  out += "\n  Use --format json for full machine-readable output.\n\n";
  return out;
}

std::string format_trace_list(std::size_t limit, OutputFormat format) {
  return format_trace_list(list_traces(limit), format);
}

std::string format_trace_list(const std::vector<util::OutsideText>& ids, OutputFormat format) {
  if (ids.empty()) return "No traces found.\n";
  std::string out;
  // There is no default case: a new OutputFormat value needs its own branch, or the result is
  // empty.
  switch (format) {
    case OutputFormat::Table:
      out = "Available Perfetto traces (newest first):\n\n";
      for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("  {}. {}\n", i + 1, ids[i]);
      out += "\nTo load a trace: vorn perf load <session-id>\n";
      break;
    case OutputFormat::Json:
      out = util::json_text(nlohmann::json(ids), 2) + "\n";
      break;
    case OutputFormat::Plain:
      for (const auto& id : ids) out += id.shown() + "\n";
      break;
  }
  return out;
}

// Only the given headers are written, in their order; a Content-Length must come from the caller.
std::string write_http_response(std::string_view status,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body) {
  std::string out;
  // Room for the body and a typical head; a longer head just makes the string grow.
  out.reserve(body.size() + 256);
  out += fmt::format("HTTP/1.1 {}\r\n", status);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  // The empty line ends the head and is needed even when there are no headers.
  out += "\r\n";
  // Appended by length, so a binary body keeps its NUL bytes.
  out.append(body);
  return out;
}

}  // namespace vorn::perf
