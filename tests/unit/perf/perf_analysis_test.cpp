// Analysis and comparison of small traces in the stand-in trace processor.
#include "perf/analysis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "perf/compare.hpp"
#include "perf/error.hpp"
#include "unit/perf/perf_errors.hpp"
#include "unit/perf/perf_standin.hpp"

namespace {

using namespace vorn::perf;
using vorn::test::fixture;
using vorn::test::StandinEnv;

std::string summary_json(const TraceSessions& sessions, const std::string& id,
                         const std::string& focus) {
  nlohmann::ordered_json json;
  to_json(json, analyze_trace_session(sessions, id, focus));
  return json.dump();
}

TEST(AnalyzeTraceSession, SmallAppTrace) {
  StandinEnv env;
  env.add_trace("app", fixture("app_small.pftrace"));
  TraceSessions sessions;
  EXPECT_EQ(
      summary_json(sessions, "app", "overview"),
      R"({"session_id":"app","trace_duration_sec":0.5,"process_count":2,"slice_count":7,)"
      R"("target_app":"com.example.game","summary":"Frame rate: 63fps avg, 1 slow frames. 2 bottleneck(s) detected",)"
      R"("frame_timing":{"avg_frame_time_ms":15.75,"p95_frame_time_ms":30.0,"slow_frame_count":1,)"
      R"("total_frame_count":4,"target_fps":60,"target_frame_time_ms":16.7},)"
      R"("gpu_metrics":[{"avg_val":2500.0,"max_val":3500.0,"name":"GPU Shader Busy","samples":5},)"
      R"({"avg_val":0.0,"max_val":0.0,"name":"GPU Texture Stall","samples":5}],)"
      R"("top_threads":[{"name":"UnityMain","utid":1,"running_pct":90.0,"runnable_pct":5.0,"sleeping_pct":5.0},)"
      R"({"name":"RenderThread","utid":2,"running_pct":10.0,"runnable_pct":30.0,"sleeping_pct":60.0}],)"
      R"j("bottlenecks":["1 slow frames detected (>16.7ms target at 60fps)",)j"
      R"("Thread 'UnityMain' running at 90% — may be CPU-bound"]})");
  EXPECT_TRUE(detect_gpu_data(sessions, "app"));

  // The focus word picks sections, exactly as written.
  auto frames = analyze_trace_session(sessions, "app", "frames");
  EXPECT_TRUE(frames.frame_timing && !frames.gpu_metrics_json && frames.top_threads.empty());
  auto gpu = analyze_trace_session(sessions, "app", "gpu");
  EXPECT_TRUE(!gpu.frame_timing && gpu.gpu_metrics_json && gpu.top_threads.empty());
  auto cpu = analyze_trace_session(sessions, "app", "cpu");
  EXPECT_TRUE(cpu.frame_timing && !cpu.gpu_metrics_json && cpu.top_threads.size() == 2);
  auto other = analyze_trace_session(sessions, "app", "Overview");
  EXPECT_TRUE(!other.frame_timing && !other.gpu_metrics_json && other.top_threads.empty());
  EXPECT_EQ(other.summary, "Trace: 0.5s, 2 processes, 7 slices");
}

TEST(AnalyzeTraceSession, QuotedAppNameAndTooFewGpuSamples) {
  StandinEnv env;
  env.add_trace("q", fixture("quoted_app.pftrace"));
  TraceSessions sessions;
  auto s = analyze_trace_session(sessions, "q", "overview");
  EXPECT_EQ(s.target_app, "com.o'brien.vr");
  ASSERT_TRUE(s.frame_timing);
  EXPECT_EQ(s.frame_timing->total_frame_count, 2u);
  EXPECT_EQ(s.frame_timing->target_fps, 90u);
  EXPECT_FALSE(s.gpu_metrics_json);
  ASSERT_EQ(s.top_threads.size(), 1u);
  EXPECT_EQ(s.top_threads[0].running_pct, 80.0);
  EXPECT_EQ(s.summary, "Frame rate: 100fps avg, 0 slow frames");
  EXPECT_TRUE(s.bottlenecks.empty());
}

TEST(AnalyzeTraceSession, EmptyTrace) {
  StandinEnv env;
  env.add_trace("e", fixture("empty.pftrace"));
  TraceSessions sessions;
  EXPECT_EQ(summary_json(sessions, "e", "overview"),
            R"({"session_id":"e","trace_duration_sec":0.0,"process_count":0,"slice_count":0,)"
            R"("target_app":"unknown","summary":"Trace: 0.0s, 0 processes, 0 slices",)"
            R"("frame_timing":null,"gpu_metrics":null,"top_threads":[],"bottlenecks":[]})");
  EXPECT_FALSE(detect_gpu_data(sessions, "e"));
}

TEST(CollectFrameDurations, PositiveIntegersOnly) {
  CellsBatch b;
  b.cells = {CELL_VARINT, CELL_VARINT, CELL_VARINT, CELL_FLOAT64, CELL_NULL};
  b.varint_cells = {2500000, 0, -5};
  b.float64_cells = {3e6};
  QueryResult q;
  q.column_names = {"dur"};
  q.batch = {b};
  EXPECT_EQ(collect_frame_durations_ms(query_rows(q).rows), std::vector<double>{2.5});
}

TEST(CompareTraceSessions, SideBySideAndFirstFailureWins) {
  StandinEnv env;
  env.add_trace("app", fixture("app_small.pftrace"));
  env.add_trace("e", fixture("empty.pftrace"));
  TraceSessions sessions;
  auto report = nlohmann::json::parse(compare_trace_sessions(sessions, "app", "e"));
  EXPECT_EQ(
      report["comparison"].dump(),
      R"({"frame_timing":[{"avg_frame_ms":null,"frame_count":0,"max_frame_ms":null,"min_frame_ms":null}],)"
      R"("metadata":[{"duration_ms":null,"total_slices":0}],"session_id":"e",)"
      R"("thread_utilization":[],"top_slices":[]})");
  EXPECT_EQ(report["baseline"]["top_slices"][0].dump(),
            R"({"avg_ms":15.75,"count":4,"max_ms":30.0,"name":"xrEndFrame","total_ms":63.0})");
  EXPECT_EQ(report["instructions"].get<std::string>().size(), 211u);
  EXPECT_EQ(vorn::test::perf_error_of([&] {
              compare_trace_sessions(sessions, "app", "missing");
            }).rfind("Trace file not found: No trace found for session: missing", 0),
            0u);
  EXPECT_EQ(
      format_comparison_text("a", "b", "{}"),
      "Trace Comparison Report\n======================\nBaseline:   a\nComparison: b\n\n{}\n");
}

}  // namespace
