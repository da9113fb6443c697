// The printed analysis report, the trace list and the one-shot server's
// response bytes.
#include "perf/report.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vorn::perf;
using vorn::OutputFormat;

// Compares the analysis report, the trace list and the HTTP response with expected text, byte for
// byte. One summary fills the report's sections and is held against a golden file. A second starts
// nearly empty and is changed step by step, so its expected text is the header, the section under
// test and the closing hint. The formatters work on values passed in, except for the trace list
// asked for by number, which finds traces in a directory named by an environment variable.
TraceSummary full_summary() {
  TraceSummary s;
  s.session_id = "6553F100_capture";
  s.trace_duration_sec = 12.345;
  s.process_count = 3;
  s.slice_count = 4567;
  s.target_app = "com.example.game";
  s.summary = "Frame rate: 63fps avg, 11 slow frames. 2 bottleneck(s) detected";
  // In order: average and p95 frame time in ms, slow frames, all frames, target fps and target ms.
  // 1000 / 15.75 gives the 63 fps of the summary line.
  s.frame_timing = FrameStats{15.75, 30.0, 11, 100, 60, 16.7};
  s.gpu_metrics_json = R"([{"avg_val":1500,"max_val":2500000,"name":"Shader ALU"},)"
                       R"({"avg_val":3000000000,"max_val":-2000,"name":7},)"
                       R"({"avg_val":1000,"name":"Texture"},)"
                       R"({"avg_val":0,"max_val":0,"name":"Stall Idle"},{"avg_val":0},)"
                       R"({"avg_val":-1,"name":"Broken"},{"name":"No Avg"},{"avg_val":"5"}])";
  s.top_threads = {{"UnityMain", 1, 90.04, 5.0, 4.96},
                   {"exactly_twenty_four_char", 2, 80.0, 10.0, 10.0},
                   {"twenty_five_characters_xy", 3, 0.0, 0.0, 100.0}};
  s.bottlenecks = {"11 slow frames detected (>16.7ms target at 60fps)",
                   "Thread 'UnityMain' running at 90% — may be CPU-bound"};
  return s;
}

TEST(FormatTraceSummary, EverySection) {
  EXPECT_EQ(
      format_trace_summary(full_summary()),
      vorn::test::read_file(std::filesystem::path(VORN_UNIT_GOLDEN_DIR) / "perf_summary_full.txt"));
}

TEST(FormatTraceSummary, OnlyTheHeaderWhenNothingWasFound) {
  TraceSummary s;
  s.session_id = "e";
  s.target_app = "unknown";
  s.summary = "Trace: 0.0s, 0 processes, 0 slices";
  s.gpu_metrics_json = "null";
  const std::string header = "\n" + std::string(67, '=') + "\n  Perfetto Trace Analysis: e\n" +
                             std::string(67, '=') +
                             "\n\n  App:      unknown\n  Duration: 0.0s | 0 processes | 0 slices\n"
                             "  Summary:  Trace: 0.0s, 0 processes, 0 slices\n";
  const std::string hint = "\n  Use --format json for full machine-readable output.\n\n";
  EXPECT_EQ(format_trace_summary(s), header + hint);
  // Neither entry has a number for avg_val, so the whole GPU section is left out, its heading
  // included.
  s.gpu_metrics_json = R"([{"name":"a"},{"avg_val":null}])";
  EXPECT_EQ(format_trace_summary(s), header + hint);

  struct Case {
    FrameStats frames;
    std::string lines;
  };
  const std::string rule = "  " + std::string(59, '-') + "\n";
  // The first case has no frames: the rate prints as 0 and the share as 0.0%, with no division by
  // zero. In the second, 1000 / 10 ms gives 100 fps, and one slow frame is enough for the [~]
  // mark.
  const Case cases[] = {
      {{0, 0, 0, 0, 90, 11.1},
       "  FPS:          0 avg (OK)\n  Frame time:   0.0ms avg | 0.0ms p95 | 11.1ms target @90fps\n"
       "  Slow frames:  0/0 (0.0%)\n"},
      {{10, 12, 1, 100, 90, 11.1},
       "  FPS:          100 avg (OK)\n  Frame time:   10.0ms avg | 12.0ms p95 | 11.1ms target "
       "@90fps\n"
       "  Slow frames:  1/100 (1.0%) [~]\n"},
  };
  for (const auto& c : cases) {
    s.frame_timing = c.frames;
    EXPECT_EQ(format_trace_summary(s), header + "\n  Frame Timing\n" + rule + c.lines + hint);
  }
}

TEST(FormatTraceList, EachFormat) {
  const std::vector<vorn::util::OutsideText> ids = {"B_capture", "A_capture"};
  EXPECT_EQ(format_trace_list(ids, OutputFormat::Table),
            "Available Perfetto traces (newest first):\n\n  1. B_capture\n  2. A_capture\n\n"
            "To load a trace: vorn perf load <session-id>\n");
  EXPECT_EQ(format_trace_list(ids, OutputFormat::Json),
            "[\n  \"B_capture\",\n  \"A_capture\"\n]\n");
  EXPECT_EQ(format_trace_list(ids, OutputFormat::Plain), "B_capture\nA_capture\n");
  for (auto f : {OutputFormat::Table, OutputFormat::Json, OutputFormat::Plain}) {
    // An empty list gives the same sentence in each format, so a reader of the JSON output must
    // expect plain text here.
    EXPECT_EQ(format_trace_list({}, f), "No traces found.\n");
  }
  vorn::test::TempDir tmp;
  vorn::test::write_file(tmp / "x.pftrace", "");
  vorn::test::ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", tmp.path().string()}};
  // The number is an upper limit: 0 lists nothing although the directory holds a trace, and 5
  // lists the single one, without its extension.
  EXPECT_EQ(format_trace_list(0, OutputFormat::Plain), "No traces found.\n");
  EXPECT_EQ(format_trace_list(5, OutputFormat::Plain), "x\n");
}

TEST(WriteHttpResponse, StatusHeadersAndBodyAsGiven) {
  // The empty line that ends the headers is written even when there are none.
  EXPECT_EQ(write_http_response("404 Not Found", {}, ""), "HTTP/1.1 404 Not Found\r\n\r\n");
  // The body holds a NUL byte, so both literals need an explicit length: 17 + 19 + 6 + 2 + 2 = 46
  // bytes. No header is added to those given, not even a Content-Length.
  EXPECT_EQ(
      write_http_response("200 OK", {{"Content-Type", "a/b"}, {"X", "y"}}, std::string("\0b", 2)),
      std::string("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nX: y\r\n\r\n\0b", 46));
}

}  // namespace
