// The pure parts of the on-device capture and the trace engine's records:
// time limit, PID and foreground readings, generated names, the refusals made
// before any device work, the error texts and the JSON forms.
#include "perf/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "perf/error.hpp"
#include "perf/traces.hpp"
#include "support/fake_adb.hpp"
#include "support/scoped_env.hpp"
#include "unit/perf/perf_errors.hpp"
#include "util/text.hpp"

namespace {

using vorn::perf::PerfError;

using vorn::test::perf_error_of;

TEST(PerfCapture, TimeLimitIsTheWholeSecondsPlusThirty) {
  const std::pair<std::uint32_t, long> cases[] = {{5000, 35}, {999, 30}, {1999, 31}, {0, 30}};
  for (const auto& [ms, seconds] : cases) {
    EXPECT_EQ(vorn::perf::capture_time_limit(ms).count(), seconds) << ms;
  }
}

TEST(PerfCapture, BackgroundPid) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"12345\n", 12345},          {" 4711\r\n", 4711},          {"+7", 7},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt},          {"pid 12", std::nullopt},     {"12 started", std::nullopt},
  };
  for (const auto& [output, pid] : cases) {
    if (pid) {
      EXPECT_EQ(vorn::perf::parse_background_pid(output), *pid) << output;
    } else {
      std::string trimmed(vorn::trim(output));
      EXPECT_EQ(perf_error_of([&] { vorn::perf::parse_background_pid(output); }),
                "Capture failed: Failed to parse perfetto PID from output: '" + trimmed + "'");
    }
  }
}

TEST(PerfCapture, ForegroundAppFromTheResumedActivity) {
  const std::pair<const char*, const char*> cases[] = {
      {"  mResumedActivity: ActivityRecord{5f1 u0 com.example.game/.MainActivity t12}\n",
       "com.example.game"},
      {"u0 com.example.app t5", "com.example.app"},
      {"u0 org.example/.Main", "*"},
      {"u0 com.example", "*"},
      {"", "*"},
  };
  for (const auto& [output, app] : cases) {
    EXPECT_EQ(vorn::perf::foreground_app_from(output), app) << output;
  }
}

TEST(PerfCapture, GeneratedOutputNameIsTheHexUnixTime) {
  vorn::perf::CaptureOptions options;
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(vorn::perf::capture_output_name(options, at), "6553F100_capture");
  options.output_name = "run1";
  EXPECT_EQ(vorn::perf::capture_output_name(options, at), "run1");
}

TEST(PerfCapture, AppTextAndOutputNamesAreRefusedBeforeAnyDeviceWork) {
  vorn::test::FakeAdb adb;
  vorn::test::ScopedEnv env{{"VORN_ADB_PATH", adb.path().string()}};
  for (const char* app : {"com.x\"\nbuffers {", "com.a b", "com.a'b", ""}) {
    vorn::perf::CaptureOptions options;
    options.app = app;
    auto expected = std::string("Capture failed: Invalid app '") + app +
                    "': an app to trace is a package name made of letters, digits and . _ : * -";
    EXPECT_EQ(perf_error_of([&] { vorn::perf::capture_trace(options); }), expected);
    EXPECT_EQ(perf_error_of([&] { vorn::perf::start_background_capture(options); }),
              expected);
  }
  const std::string nul("a\0b", 3);
  const std::pair<std::string, std::string> names[] = {
      {"", "it is empty"},
      {".", "'.' is not a file name"},
      {"..", "'..' is not a file name"},
      {"../x", "'../x' holds a path separator or NUL"},
      {"a\\b", "'a\\\\b' holds a path separator or NUL"},
      {nul, "'a\\0b' holds a path separator or NUL"},
      {"\x1b]0;X\x07",
       "'\\u{1b}]0;X\\u{7}' holds a control character, a mark that reorders text or bytes that "
       "are not UTF-8"},
      {"x\xE2\x80\xAEnib",
       "'x\\u{202e}nib' holds a control character, a mark that reorders text or bytes "
       "that are not UTF-8"},
  };
  for (const auto& [name, problem] : names) {
    vorn::perf::CaptureOptions options;
    options.output_name = name;
    auto expected = "Capture failed: Invalid output name '" + vorn::perf::shown_name(name) +
                    "': it names one file in the traces directory, but " + problem;
    EXPECT_EQ(perf_error_of([&] { vorn::perf::capture_trace(options); }), expected);
    EXPECT_EQ(perf_error_of([&] { vorn::perf::start_background_capture(options); }),
              expected);
    EXPECT_EQ(perf_error_of([&] { vorn::perf::stop_background_capture(1, name); }), expected);
  }
  EXPECT_TRUE(adb.take_runs().empty());
}

TEST(PerfError, TextsAndDebugForms) {
  const std::tuple<PerfError, const char*, const char*> cases[] = {
      {PerfError::adb_error("Failed to execute ADB: x"), "ADB error: Failed to execute ADB: x",
       "AdbError(\"Failed to execute ADB: x\")"},
      {PerfError::no_running_app(), "No running app detected", "NoRunningApp"},
      {PerfError::no_device_connected(), "No device connected", "NoDeviceConnected"},
      {PerfError::io_error("Permission denied"), "IO error: Permission denied",
       "IoError(\"Permission denied\")"},
      {PerfError::perfetto_unavailable("Perfetto binary not found on device"),
       "Perfetto service unavailable: Perfetto binary not found on device",
       "PerfettoUnavailable(\"Perfetto binary not found on device\")"},
      {PerfError::download_failed("x"), "Failed to download trace processor: x",
       "DownloadFailed(\"x\")"},
      {PerfError::binary_not_found(), "Trace processor binary not found", "BinaryNotFound"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_STREQ(error.what(), text);
    EXPECT_EQ(error.debug_text(), debug);
  }
}

TEST(PerfRecords, JsonKeepsFieldOrderAndWritesAbsentValuesAsNull) {
  using namespace vorn::perf;
  auto dump = [](const auto& record) {
    nlohmann::ordered_json json;
    to_json(json, record);
    return json.dump();
  };
  EXPECT_EQ(dump(CaptureResult{"/t/run1.pftrace", 42, 5000, "com.x", "run1"}),
            R"({"trace_path":"/t/run1.pftrace","size_bytes":42,"duration_ms":5000,)"
            R"("app":"com.x","session_id":"run1"})");
  EXPECT_EQ(dump(BackgroundCapture{12345, "vr", "*", "6553F100_capture"}),
            R"({"pid":12345,"mode":"vr","app":"*","output_name":"6553F100_capture"})");
  TraceSummary summary;
  summary.session_id = "s";
  summary.trace_duration_sec = std::numeric_limits<double>::infinity();
  summary.target_app = "unknown";
  EXPECT_EQ(dump(summary),
            R"({"session_id":"s","trace_duration_sec":null,"process_count":0,"slice_count":0,)"
            R"("target_app":"unknown","summary":"","frame_timing":null,"gpu_metrics":null,)"
            R"("top_threads":[],"bottlenecks":[]})");
  summary.frame_timing = FrameStats{11.5, 20.0, 3, 90, 90, 11.1};
  summary.gpu_metrics_json = R"([{"b":1,"a":2}])";
  summary.top_threads = {ThreadStats{"RenderThread", 7, 50.0, std::nan(""), 25.5}};
  summary.trace_duration_sec = 90.0;
  EXPECT_EQ(dump(summary),
            R"({"session_id":"s","trace_duration_sec":90.0,"process_count":0,"slice_count":0,)"
            R"("target_app":"unknown","summary":"","frame_timing":{"avg_frame_time_ms":11.5,)"
            R"("p95_frame_time_ms":20.0,"slow_frame_count":3,"total_frame_count":90,)"
            R"("target_fps":90,"target_frame_time_ms":11.1},"gpu_metrics":[{"b":1,"a":2}],)"
            R"("top_threads":[{"name":"RenderThread","utid":7,"running_pct":50.0,)"
            R"("runnable_pct":null,"sleeping_pct":25.5}],"bottlenecks":[]})");
}

}  // namespace
