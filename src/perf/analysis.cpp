/*
 * Summarises a loaded performance trace by running fixed SQL over its slices, counters and thread
 * states. The analysis first finds the busiest app, whose name then filters the thread and frame
 * queries, and the focus decides which sections are filled. Frame and thread figures feed the
 * bottleneck list, and both feed the closing summary sentence, so those steps must stay in this
 * order. Failed frame or GPU queries leave their section empty, while errors from the opening
 * queries reach the caller.
 */
#include "perf/analysis.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "perf/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::perf {

namespace {

constexpr std::string_view kAnalysisLog = "vorn_lib::core::perf";

// The joins keep slices on thread tracks whose thread has a process, so other slices are not
// counted. Processes are counted by distinct name: two with the same name count once.
constexpr const char* kOverviewSql =
    "SELECT (MAX(ts) - MIN(ts))/1e9 AS trace_duration_sec, COUNT(DISTINCT p.name) AS "
    "process_count, COUNT(*) AS slice_count FROM slice JOIN thread_track tt ON slice.track_id = "
    "tt.id JOIN thread t ON tt.utid = t.utid JOIN process p ON t.upid = p.upid";
// Takes the process name with the most slices as the app, after leaving out kernel workers and
// system binaries that could otherwise win.
constexpr const char* kTargetAppSql =
    "SELECT p.name, p.upid, COUNT(*) AS slice_cnt FROM slice JOIN thread_track tt ON "
    "slice.track_id = tt.id JOIN thread t ON tt.utid = t.utid JOIN process p ON t.upid = p.upid "
    "WHERE p.name != '' AND p.name NOT LIKE 'kworker%' AND p.name NOT LIKE '/system/%' GROUP BY "
    "p.name ORDER BY slice_cnt DESC LIMIT 1";
// The placeholder takes the escaped app name, and the % after it makes a prefix match: com.a also
// finds com.a:render.
constexpr const char* kTopThreadsSql =
    "SELECT t.name, t.utid, COUNT(*) AS slice_cnt, SUM(slice.dur)/1e9 AS total_sec FROM thread t "
    "JOIN process p ON t.upid = p.upid JOIN thread_track tt ON t.utid = tt.utid JOIN slice ON "
    "tt.id = slice.track_id WHERE p.name LIKE '{}%' AND t.name != '' GROUP BY t.name, t.utid "
    "ORDER BY total_sec DESC LIMIT 10";
constexpr const char* kFramesSql =
    "SELECT slice.dur FROM slice JOIN thread_track tt ON slice.track_id = tt.id JOIN thread t ON "
    "tt.utid = t.utid JOIN process p ON t.upid = p.upid WHERE p.name LIKE '{}%' AND (slice.name "
    "LIKE '%xrEndFrame%' OR slice.name LIKE '%tolmi_WaitFrame%' OR slice.name LIKE 'PlayerLoop' "
    "OR slice.name LIKE 'FEngineLoop::Tick%') ORDER BY slice.ts";
// Tracks with fewer than five samples are dropped, and the highest average comes first.
constexpr const char* kGpuCountersSql =
    "SELECT track.name, AVG(counter.value) AS avg_val, MAX(counter.value) AS max_val, COUNT(*) AS "
    "samples FROM counter JOIN track ON counter.track_id = track.id WHERE track.name LIKE "
    "'%Shader%' OR track.name LIKE '%Fragment%' OR track.name LIKE '%GPU%' OR track.name LIKE "
    "'%Vertex%' OR track.name LIKE '%Texture%' OR track.name LIKE '%Stall%' OR track.name LIKE "
    "'%ALU%' OR track.name LIKE '%Shading%' GROUP BY track.name HAVING samples >= 5 ORDER BY "
    "avg_val DESC";
constexpr const char* kThreadStateSql =
    "SELECT state, SUM(dur) AS total_dur FROM thread_state WHERE utid = {} GROUP BY state";
constexpr const char* kGpuTracksSql =
    "SELECT COUNT(*) AS cnt FROM track WHERE type = 'gpu_counter_track' OR type = 'gpu_track'";
constexpr const char* kGpuNamedTracksSql =
    "SELECT COUNT(*) AS cnt FROM track WHERE name LIKE '%Shader%' OR name LIKE '%Fragment%' OR "
    "name LIKE '%GPU%' OR name LIKE '%Shading%'";

// Which optional parts of the summary to compute.
struct Sections {
  bool frames, gpu, threads;
};

// An unknown focus selects no section. The analysis still succeeds then and gives the general
// trace line as its summary.
Sections sections_for(const std::string& focus) {
  if (focus == "overview") return {true, true, true};
  if (focus == "frames") return {true, false, false};
  if (focus == "gpu") return {false, true, false};
  if (focus == "cpu") return {true, false, true};
  if (focus == "threads") return {false, false, true};
  return {false, false, false};
}

// The pointer refers into the given rows, so they must outlive its use. Passing a query's
// temporary result is fine as long as the value is read within the same full expression.
const QueryRow* first(const QueryRows& rows) {
  return rows.rows.empty() ? nullptr : &rows.rows[0];
}

// A null row, a missing column and a value that is no integer all give nullopt, so callers need
// one value_or for every case.
std::optional<std::int64_t> i64_of(const QueryRow* row, std::string_view column) {
  if (!row) return std::nullopt;
  auto v = row->get(column);
  return v ? v->as_i64() : std::nullopt;
}

std::optional<double> f64_of(const QueryRow* row, std::string_view column) {
  if (!row) return std::nullopt;
  auto v = row->get(column);
  return v ? v->as_f64() : std::nullopt;
}

std::optional<std::string> str_of(const QueryRow* row, std::string_view column) {
  if (!row) return std::nullopt;
  auto v = row->get(column);
  if (!v) return std::nullopt;
  auto s = v->as_str();
  // Copied into an owned string, so the result stays valid after the query rows are gone.
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Doubling the quotes is enough for a text inside an SQL string literal.
std::string sql_literal_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // The name it's becomes it''s, which SQL reads back as a single quote.
    if (c == '\'') out += '\'';
  }
  return out;
}

// The statement must contain the placeholder, since replace throws when find gives npos. One plain
// replacement is made, so braces inside the value are not read as another placeholder.
std::string with_value(const char* sql, std::string_view value) {
  std::string out = sql;
  out.replace(out.find("{}"), 2, value);
  return out;
}

// Derives the target rate from the average frame time, then counts slow frames against that rate's
// budget. An empty list gives nullopt, which also keeps the division below from dividing by zero.
std::optional<FrameStats> frame_stats(const std::vector<double>& durations) {
  if (durations.empty()) return std::nullopt;
  double sum = 0;
  for (double d : durations) sum += d;
  const auto n = durations.size();
  FrameStats f;
  f.avg_frame_time_ms = sum / static_cast<double>(n);
  std::vector<double> sorted = durations;
  std::sort(sorted.begin(), sorted.end());
  // With 10 frames, 0.95 * 10 is 9.5, so index 9 is taken, the largest of the sorted times.
  auto index = static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n)));
  f.p95_frame_time_ms = sorted[std::min(n - 1, index)];
  // The limits lie above each budget, so an app that slightly misses its rate is still measured
  // against it: an average of 12.0 ms counts as 90 fps with an 11.1 ms budget, and 14.0 ms as 72
  // fps with 13.9 ms.
  if (f.avg_frame_time_ms < 12.5) {
    f.target_fps = 90;
    f.target_frame_time_ms = 11.1;
  } else if (f.avg_frame_time_ms < 15.0) {
    f.target_fps = 72;
    f.target_frame_time_ms = 13.9;
  } else {
    f.target_fps = 60;
    f.target_frame_time_ms = 16.7;
  }
  f.slow_frame_count = static_cast<std::uint64_t>(std::count_if(
      durations.begin(), durations.end(), [&](double d) { return d > f.target_frame_time_ms; }));
  f.total_frame_count = n;
  return f;
}

// Splits one thread's recorded time into shares per scheduler state. A failed state query gives
// nullopt, and the caller then leaves this thread out instead of failing the analysis.
std::optional<ThreadStats> thread_stats(const TraceProcessor& processor, const QueryRow& row) {
  ThreadStats t;
  t.name = str_of(&row, "name").value_or("?");
  t.utid = i64_of(&row, "utid").value_or(0);
  QueryRows states;
  try {
    states = processor.query(with_value(kThreadStateSql, std::to_string(t.utid)));
  } catch (const PerfError&) {
    return std::nullopt;
  }
  std::int64_t total = 0, running = 0, runnable = 0, sleeping = 0;
  for (const auto& s : states.rows) {
    std::string state = str_of(&s, "state").value_or("");
    std::int64_t dur = i64_of(&s, "total_dur").value_or(0);
    // States outside the three groups still count towards the total, so the shares may add up to
    // less than 100. With 60 running, 30 sleeping and 10 in another state, the result is 60, 0 and
    // 30 percent.
    total += dur;
    if (state == "Running") {
      running += dur;
    } else if (state == "R" || state == "R+") {
      runnable += dur;
    } else if (state == "S" || state == "D") {
      sleeping += dur;
    }
  }
  // Without any recorded time the percentages keep their initial values, which avoids a division
  // by zero.
  if (total != 0) {
    auto pct = [&](std::int64_t part) {
      return static_cast<double>(part) / static_cast<double>(total) * 100.0;
    };
    t.running_pct = pct(running);
    t.runnable_pct = pct(runnable);
    t.sleeping_pct = pct(sleeping);
  }
  return t;
}

}  // namespace

std::vector<double> collect_frame_durations_ms(const std::vector<QueryRow>& rows) {
  std::vector<double> out;
  for (const auto& row : rows) {
    auto dur = i64_of(&row, "dur");
    // Rows with no duration, or one that is zero or negative, are skipped so they cannot pull the
    // average down. Nanoseconds become milliseconds: 16,700,000 gives 16.7.
    if (dur && *dur > 0) out.push_back(static_cast<double>(*dur) / 1'000'000.0);
  }
  return out;
}

// Looks for tracks of a GPU type first and falls back to matching track names when there are none.
// Query errors are not caught here.
bool detect_gpu_data(const TraceSessions& sessions, const std::string& session_id) {
  auto processor = sessions.get_or_load(session_id);
  if (i64_of(first(processor->query(kGpuTracksSql)), "cnt").value_or(0) > 0) return true;
  return i64_of(first(processor->query(kGpuNamedTracksSql)), "cnt").value_or(0) > 0;
}

TraceSummary analyze_trace_session(const TraceSessions& sessions, const std::string& session_id,
                                   const std::string& focus) {
  log::info(kAnalysisLog, "Analyzing trace session={} focus={}", session_id, focus);
  auto processor = sessions.get_or_load(session_id);
  const Sections want = sections_for(focus);

  TraceSummary s;
  s.session_id = session_id;
  auto overview = processor->query(kOverviewSql);
  s.trace_duration_sec = f64_of(first(overview), "trace_duration_sec").value_or(0.0);
  s.process_count = i64_of(first(overview), "process_count").value_or(0);
  s.slice_count = i64_of(first(overview), "slice_count").value_or(0);

  // If no process qualifies, the name becomes "unknown", and the later queries filter on that
  // text.
  s.target_app = str_of(first(processor->query(kTargetAppSql)), "name").value_or("unknown");
  const std::string app = sql_literal_text(s.target_app.raw());
  auto top_threads = processor->query(with_value(kTopThreadsSql, app));

  if (want.frames) {
    // A failed query leaves frame_timing empty, and the bottleneck and summary steps below then
    // skip it.
    try {
      s.frame_timing = frame_stats(
          collect_frame_durations_ms(processor->query(with_value(kFramesSql, app)).rows));
    } catch (const PerfError&) {
    }
  }

  if (want.gpu) {
    try {
      if (detect_gpu_data(sessions, session_id)) {
        auto rows = processor->query(kGpuCountersSql);
        if (!rows.rows.empty()) s.gpu_metrics_json = util::json_text(rows_to_json(rows.rows));
      }
    } catch (const PerfError&) {
    }
  }

  if (want.threads) {
    // The rows come sorted by total slice time, so these are the five highest. A thread whose
    // state query fails is not replaced by the sixth.
    for (std::size_t i = 0; i < top_threads.rows.size() && i < 5; ++i) {
      if (auto t = thread_stats(*processor, top_threads.rows[i])) s.top_threads.push_back(*t);
    }
  }

  if (const auto& f = s.frame_timing) {
    if (f->slow_frame_count != 0) {
      s.bottlenecks.push_back(fmt::format("{} slow frames detected (>{:.1f}ms target at {}fps)",
                                          f->slow_frame_count, f->target_frame_time_ms,
                                          f->target_fps));
    }
    // An average of 12.0 ms against 11.1 ms gives 12.0 / 11.1 - 1, reported as 8% over budget.
    if (f->avg_frame_time_ms > f->target_frame_time_ms) {
      s.bottlenecks.push_back(
          fmt::format("Average frame time {:.1f}ms is {:.0f}% over budget", f->avg_frame_time_ms,
                      (f->avg_frame_time_ms / f->target_frame_time_ms - 1.0) * 100.0));
    }
  }
  for (const auto& t : s.top_threads) {
    if (t.running_pct > 80.0) {
      s.bottlenecks.push_back(
          fmt::format("Thread '{}' running at {:.0f}% — may be CPU-bound", t.name.raw(),
                      t.running_pct));
    }
  }

  std::vector<std::string> parts;
  if (const auto& f = s.frame_timing) {
    // The average rate is the inverse of the average frame time: 12.0 ms gives 83 fps.
    double fps = f->avg_frame_time_ms > 0 ? 1000.0 / f->avg_frame_time_ms : 0.0;
    parts.push_back(
        fmt::format("Frame rate: {:.0f}fps avg, {} slow frames", fps, f->slow_frame_count));
  }
  if (!s.bottlenecks.empty()) {
    parts.push_back(fmt::format("{} bottleneck(s) detected", s.bottlenecks.size()));
  }
  // Reached when there is neither frame timing nor a bottleneck, for example with the gpu focus,
  // so the summary is never left empty.
  if (parts.empty()) {
    s.summary = fmt::format("Trace: {:.1f}s, {} processes, {} slices", s.trace_duration_sec,
                            s.process_count, s.slice_count);
  } else {
    s.summary = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) s.summary += ". " + parts[i];
  }
  return s;
}

}  // namespace vorn::perf
