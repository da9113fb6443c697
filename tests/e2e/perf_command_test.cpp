// `vorn perf` as a user runs it: captures on the simulated headset, analysis
// in the trace processor stand-in, and a trace handed to the web UI through a
// stub browser opener that fetches what it is given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "perf/context.hpp"
#include "e2e/device_e2e.hpp"
#include "e2e/run_vorn.hpp"
#include "platform/fs.hpp"
#include "support/measured_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;
using vorn::test::TempDir;
using vorn::test::whole_answer_line;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The timed capture's expected shell commands are built from this path. The warnings in
// AProfilerSwitchOrARemovalNotDoneIsSaid spell the same path out by hand, in the simulator's rules
// as well as in the expected text, so a change here needs one there too.
const std::string kDeviceTrace = "/data/misc/perfetto-traces/trace";
const std::string kStandardMode =
    "  Mode: General performance analysis: CPU scheduling, app markers, GPU perf counters, XR "
    "runtime. Identifies CPU vs GPU bottlenecks and frame drops.\n";

// Expects status 1 and an empty standard output. A command that prints a line before it fails, as
// `perf load` and `perf stop` do, can't be compared with this; those tests check code, out and err
// one by one.
Shown failure(std::string err) {
  return {1, "", std::move(err)};
}

// The content goes through add() under an id the test chooses, so a fixture's own file name plays
// no part in what the commands print.
std::string fixture(const std::string& name) {
  return vorn::test::read_file(fs::path(VORN_PERF_FIXTURES) / name);
}

// A traces directory and the stand-in as the trace processor.
class PerfTraces : public ::testing::Test {
 protected:
  Shown run(const std::vector<std::string>& args, EnvList extra = {}) const {
    extra.insert(extra.end(), {{"KTLW_PERFETTO_TRACES_PATH", traces.string()},
                               {"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
                               {"KTLW_TRACE_PROCESSOR_PATH", std::nullopt}});
    return shown(vorn::test::run_vorn(args, extra));
  }
  // The id is the file name without its ending, which is what the commands take as session id:
  // add("run1", ...) is what `perf load run1` finds.
  void add(const std::string& id, const std::string& content) const {
    vorn::test::write_file(traces / (id + ".pftrace"), content);
  }

  // Must stay declared before `traces`: members are initialised in the order they are declared,
  // and the path below is built from this folder.
  TempDir tmp;
  // Just a path; the fixture does not create the folder. A test that runs a command before its
  // first add() thereby also covers a traces folder that does not exist yet.
  fs::path traces = tmp / "traces";
};

// A missing subcommand is an error of usage: status 2 with the help on standard error, where a
// command that fails at its work ends with status 1. Standard output stays empty, so a script that
// reads it gets no help text as data.
TEST_F(PerfTraces, BarePerfShowsItsHelp) {
  auto r = run({"perf"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: vorn perf [OPTIONS] <COMMAND>"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  hex-to-datetime        Convert a hexadecimal timestamp to datetime\n"),
            std::string::npos)
      << r.err;
}

TEST_F(PerfTraces, HexToDatetime) {
  // The text up to the first underscore is read as hexadecimal seconds since 1970: 6553F100 is
  // 1700000000, which is 2023-11-14 22:13:20 UTC. Either letter case, a minus sign and any number
  // of leading zeros will do. 3AFFF4417F is the last second of the year 9999; one more gives a
  // year of five digits, which is written with a plus sign.
  const std::pair<const char*, const char*> good[] = {
      {"6553F100_capture", "2023-11-14T22:13:20+00:00"},
      {"6553f100", "2023-11-14T22:13:20+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-1", "1969-12-31T23:59:59+00:00"},
      {"0000000000000000001", "1970-01-01T00:00:01+00:00"},
      {"3AFFF4417F", "9999-12-31T23:59:59+00:00"},
      {"3AFFF44180", "+10000-01-01T00:00:00+00:00"},
  };
  // The "--" ends the options, without which "-1" would look like one. The date comes out bare
  // even with `--format json`, with no quotes around it.
  for (const auto& [text, date] : good) {
    EXPECT_EQ(run({"perf", "hex-to-datetime", "--format", "json", "--", text}),
              success(std::string(date) + "\n"))
        << text;
  }
  // Refused are a 0x prefix, an empty text, nothing before the underscore, and two numbers out of
  // range: 7FFFFFFFFFFFFFFF still fits 64 signed bits but is too far off to be a date, and
  // 8000000000000000 no longer fits.
  for (const char* text : {"0x10", "", "_abc", "7FFFFFFFFFFFFFFF", "8000000000000000"}) {
    EXPECT_EQ(run({"perf", "hex-to-datetime", "--", text}),
              failure("Error: Invalid hex timestamp: " + std::string(text) + "\n"))
        << text;
  }
}

// "Newest" goes by the name, not by the file's time: names are sorted downwards as text, so "zz"
// comes before "6553F101_capture" although it was written earlier. This puts captures in order of
// time because their names begin with a hexadecimal timestamp.
TEST_F(PerfTraces, ListedNewestFirstInEachFormat) {
  // With no trace to list, the JSON form gives the same sentence as the others, not an empty
  // array.
  EXPECT_EQ(run({"perf", "traces", "--format", "json"}), success("No traces found.\n"));
  // The files are empty: listing goes by names alone and does not need a readable trace.
  for (const char* id : {"6553F100_capture", "6553F0FF_capture", "zz"}) add(id, "");
  // The ending .ptrace counts as a trace as well. The one below, in capitals, does not: by its
  // name "a" would stand second, right after "zz", and none of the lists shows it.
  vorn::test::write_file(traces / "6553F101_capture.ptrace", "");
  vorn::test::write_file(traces / "a.PFTRACE", "");
  EXPECT_EQ(run({"perf", "traces", "--limit", "3"}),
            success("Available Perfetto traces (newest first):\n\n  1. zz\n  2. 6553F101_capture\n"
                    "  3. 6553F100_capture\n\nTo load a trace: vorn perf load <session-id>\n"));
  EXPECT_EQ(run({"perf", "traces", "--format", "plain"}),
            success("zz\n6553F101_capture\n6553F100_capture\n6553F0FF_capture\n"));
  EXPECT_EQ(run({"perf", "traces", "-l", "2", "--json"}),
            success("[\n  \"zz\",\n  \"6553F101_capture\"\n]\n"));
  // A limit of 0 means no entries and is not taken as "no limit". Without the option, as in the
  // plain list above, all four traces come out.
  EXPECT_EQ(run({"perf", "traces", "-l", "0"}), success("No traces found.\n"));
}

// A trace's name is a local file name, which may hold anything but "/": the
// terminal forms show what it holds escaped, one name a line; JSON keeps it.
TEST_F(PerfTraces, NamesAreShownNotObeyed) {
  add("a\x1b]0;PWN\x07", "");
  // Shown raw, this name would take two lines in the plain form, and a script reading one id a
  // line would see two traces, "b" and "c".
  add("b\nc", "");
  EXPECT_EQ(run({"perf", "traces"}),
            success("Available Perfetto traces (newest first):\n\n  1. b\\u{a}c\n"
                    "  2. a\\u{1b}]0;PWN\\u{7}\n\nTo load a trace: vorn perf load <session-id>\n"));
  EXPECT_EQ(run({"perf", "traces", "--format", "plain"}),
            success("b\\u{a}c\na\\u{1b}]0;PWN\\u{7}\n"));
  EXPECT_EQ(run({"perf", "traces", "--json"}),
            success("[\n  \"b\\nc\",\n  \"a\\u001b]0;PWN\\u0007\"\n]\n"));
}

TEST_F(PerfTraces, LoadAndQuery) {
  add("run1", fixture("app_small.pftrace"));
  // The seven rows are those of the fixture's slice table, so this text changes with
  // app_small.pftrace. `--format json` does not change it.
  const std::string loaded =
      "Loading trace: run1\nTrace loaded successfully for session run1.\nSample data: 7 rows from "
      "slice table.\n";
  EXPECT_EQ(run({"perf", "load", "run1"}), success(loaded));
  EXPECT_EQ(run({"perf", "load", "run1", "--format", "json"}), success(loaded));

  // The columns are selected as b, then a, but come out as a, then b: each row is a JSON object
  // whose keys are sorted by name, not kept in the order of the statement.
  const std::string sql = "select 1 as b, 2 as a";
  EXPECT_EQ(run({"perf", "query", "run1", sql, "--format", "json"}),
            success("[{\"a\":2,\"b\":1}]\n"));
  // For a query, plain and json are both the compact form on one line. The default, table, is the
  // same JSON with indents.
  EXPECT_EQ(run({"perf", "query", "run1", sql, "--format", "plain"}),
            success("[{\"a\":2,\"b\":1}]\n"));
  EXPECT_EQ(run({"perf", "query", "run1", sql}),
            success("[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]\n"));
  // SQLite reads a double-quoted word that names no column as a string, so this finds the thread
  // instead of failing on an unknown column "UnityMain".
  EXPECT_EQ(run({"perf", "query", "run1", "select name from thread where name = \"UnityMain\""}),
            success("[\n  {\n    \"name\": \"UnityMain\"\n  }\n]\n"));
  // A result without rows is "[]" in the indented form too, with no line break between the
  // brackets.
  EXPECT_EQ(run({"perf", "query", "run1", "select name from thread where 0"}), success("[]\n"));

  // `perf load` says what it loads before it looks for the file, so that line is on standard
  // output even when the load fails. The failed query below leaves standard output empty.
  auto missing = run({"perf", "load", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "Loading trace: nope\n");
  // Just the first 40 characters are compared, up to "No trace fo"; the test leaves the rest of
  // the wording open. The 27 characters below do the same for the SQL error.
  EXPECT_EQ(missing.err.substr(0, 40), "Error: Trace file not found: No trace fo");
  auto bad = run({"perf", "query", "run1", "select * from nowhere"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.substr(0, 27), "Error: Query failed: no suc") << bad.err;
}

// `rows` numbered rows of about 100 bytes of text each; the statement fails
// (integer overflow) at row `failing_at` when that is one of them.
std::string numbered_rows_sql(int rows, int failing_at) {
  // The recursive part yields x from 1 up to `rows`. hex(zeroblob(40)) makes 80 zeros, which gives
  // each row its length. From row `failing_at` on, the else branch asks for abs() of the smallest
  // 64-bit integer, which has no positive counterpart, and SQLite reports an integer overflow. The
  // number is written as a subtraction because its digits alone are one too large for an integer.
  return "with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
         std::to_string(rows) + ") select x, case when x < " + std::to_string(failing_at) +
         " then 'row ' || x || ' ' || hex(zeroblob(40)) else abs(-9223372036854775807 - 1) end "
         "as name from c";
}

// Their text as `perf query` prints it, without the line feed at its end.
std::string numbered_rows_text(int rows, bool pretty) {
  // The hexadecimal form of the 40 zero bytes in numbered_rows_sql(), two digits a byte. The two
  // functions must be changed together.
  const std::string zeros(80, '0');
  std::string text = "[";
  for (int x = 1; x <= rows; ++x) {
    const std::string name = "row " + std::to_string(x) + " " + zeros;
    if (pretty) {
      text += (x > 1 ? ",\n" : "\n");
      // "name" stands before "x" although the statement selects x first, since the keys of a row
      // are sorted.
      text += "  {\n    \"name\": \"" + name + "\",\n    \"x\": " + std::to_string(x) + "\n  }";
    } else {
      text += (x > 1 ? "," : "");
      text += "{\"name\":\"" + name + "\",\"x\":" + std::to_string(x) + "}";
    }
  }
  // Callers ask for at least one row. For none, the indented form here would have a line break
  // between the brackets, where the command prints "[]".
  return text + (pretty ? "\n]" : "]");
}

// A result of many batches goes out as they arrive, in every format: vorn
// holds about one batch, never the whole result, and prints the text it
// prints for a small one.
TEST_F(PerfTraces, AQuerysRowsGoOutAsTheyArrive) {
  // The trace can be empty because the statement makes its rows itself and reads no table.
  add("big", "");
  constexpr int kRows = 150000;  // about 16 MB of text, 23 MB pretty
  // The failing row is one past the last, 150001, so the statement reaches its end without an
  // error.
  const std::string sql = numbered_rows_sql(kRows, kRows + 1);
  const std::string compact = numbered_rows_text(kRows, false) + "\n";
  const std::string pretty = numbered_rows_text(kRows, true) + "\n";
  const TempDir home;
  // This run does not go through the fixture's run(), so the variables that one sets are repeated
  // here, along with a home and configuration folder of its own. At 1000 rows a message the 150000
  // rows arrive in 150 messages, each about 110 KB as compact JSON.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.path().string()},
      {"VORN_CONFIG_DIR", (home / "config").string()},
      {"XDG_CONFIG_HOME", (home / "xdg").string()},
      {"VORN_DISABLE_TELEMETRY", "1"},
      {"SPDLOG_LEVEL", std::nullopt},
      {"KTLW_PERFETTO_TRACES_PATH", traces.string()},
      {"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
      {"KTLW_TRACE_PROCESSOR_PATH", std::nullopt},
      {"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", "1000"}};
  // Pointers, so that the two large expected texts are not copied for each format.
  const std::pair<const char*, const std::string*> formats[] = {
      {"table", &pretty}, {"json", &compact}, {"plain", &compact}};
  for (const auto& [format, expected] : formats) {
    auto r = vorn::test::run_measured(
        {VORN_BINARY, "perf", "query", "big", sql, "--format", format}, env, 120s);
    EXPECT_EQ(r.exit_code, 0) << format << ": " << r.err;
    EXPECT_EQ(r.err, "") << format;
    // EXPECT_TRUE on purpose: when EXPECT_EQ fails it prints both values, which here would put
    // many megabytes into the log. The first 200 characters are enough to see what went wrong.
    EXPECT_TRUE(r.out == *expected) << format << ": " << r.out.substr(0, 200);
    // The figure is in KiB, so the limit is 32 MiB for the whole process, not for the rows alone.
    // The indented result has about 23 MB, so a vorn that gathered it before printing would have
    // little room left for anything else.
    EXPECT_LT(r.peak_rss_kib, 32 * 1024) << format;
    std::cerr << format << ": peak resident memory " << r.peak_rss_kib / 1024 << " MiB\n";
  }
}

// A statement that fails after rows went out ends as every failed query
// does, with the error and status 1. The rows written before stay, in whole
// rows and without the closing bracket, ended by a line feed.
TEST_F(PerfTraces, AQueryFailingAfterRowsWentOutKeepsThemUnclosed) {
  add("t", "");
  // Rows 1 to 3999 are good and row 4000 fails. With 100 rows a message, many messages have gone
  // out by then.
  const std::string sql = numbered_rows_sql(5000, 4000);
  for (const bool pretty : {true, false}) {
    auto r = run({"perf", "query", "t", sql, "--format", pretty ? "table" : "json"},
                 {{"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", "100"}});
    EXPECT_EQ(r.code, 1) << pretty;
    EXPECT_EQ(r.err, "Error: Query failed: integer overflow\n") << pretty;
    // These two checks are ASSERTs because the comparison after them cuts the last character off,
    // which needs an output that is not empty.
    ASSERT_TRUE(r.out.starts_with(pretty ? "[\n  {\n" : "[{")) << r.out.substr(0, 200);
    // The end must be a row's closing brace and a line feed, with no comma and no bracket between
    // them. That tells a reader of the output that the array was not finished.
    ASSERT_TRUE(r.out.ends_with("}\n"))
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 200));
    // Without its last line feed the output must be the beginning of the text for the 3999 good
    // rows. How many of them it holds is left open, as that depends on whether the rows of the
    // message that failed are still passed on.
    EXPECT_TRUE(numbered_rows_text(3999, pretty).starts_with(r.out.substr(0, r.out.size() - 1)))
        << pretty;
  }
}

TEST_F(PerfTraces, ThreadStateAndGpuCounters) {
  add("run1", fixture("app_small.pftrace"));
  // The three states last 900, 50 and 50 ns, together 1000 ns, hence 90%, 5% and 5%, while in
  // milliseconds each rounds to 0.00. In the data a runnable thread has the state R and a sleeping
  // one S. Without --start-ts and --end-ts the range runs from 0 to 10^18 ns.
  const std::string report =
      "Thread State Analysis for utid 1\n\nTime range: 0 to 1000000000000000000 ns\n"
      "Total states found: 3\n\nSummary:\n- Total duration: 0.00 ms\n- Running: 0.00 ms (90.0%)\n"
      "- Runnable: 0.00 ms (5.0%)\n- Sleeping: 0.00 ms (5.0%)\n\nData:\n"
      R"([{"cpu":null,"dur":900,"id":1,"name":"UnityMain","state":"Running","ts":0,"utid":1},)"
      R"({"cpu":null,"dur":50,"id":2,"name":"UnityMain","state":"R","ts":900,"utid":1},)"
      R"({"cpu":null,"dur":50,"id":3,"name":"UnityMain","state":"S","ts":950,"utid":1}])"
      "\n";
  // The report is the same in every format: a text with its data as one line of compact JSON.
  for (const char* format : {"table", "json", "plain"}) {
    EXPECT_EQ(run({"perf", "thread-state", "run1", "1", "--format", format}), success(report))
        << format;
  }

  // In a range without samples a counter is still listed, with samples at 0, a note that says so,
  // and 1.0 in the places of mean, quantile and deviation. Those are fillers, not measurements.
  auto counters = run({"perf", "gpu-counters", "run1", "--start-ts", "0", "--end-ts", "10"});
  EXPECT_EQ(counters.code, 0) << counters.err;
  EXPECT_TRUE(counters.out.starts_with(
      "[\n  {\n    \"mean\": 1.0,\n    \"name\": \"% Time Shading Fragments\",\n    \"note\": "
      "\"Insufficient samples\",\n    \"quantile_75\": 1.0,\n    \"samples\": 0,\n    \"std\": "
      "1.0\n  },\n"))
      << counters.out;
  EXPECT_TRUE(counters.out.ends_with("\n  }\n]\n"));
  EXPECT_EQ(run({"perf", "gpu-counters", "run1", "--start-ts", "0", "--end-ts", "10", "--format",
                 "plain"}),
            counters);
  // The options take lists parted by commas, and here one start meets two ends. The trace "nope"
  // does not exist, yet the error is about the lengths: they are compared before the trace is
  // looked for.
  EXPECT_EQ(run({"perf", "gpu-counters", "nope", "--start-ts", "1", "--end-ts", "2,3"}),
            failure("Error: Query failed: start_ts and end_ts arrays must have the same length\n"));
}

TEST_F(PerfTraces, AnalyzeAndCompare) {
  EXPECT_EQ(run({"perf", "analyze-trace"}),
            failure("Error: Failed to resolve session ID\n\nCaused by:\n    Invalid session ID: No "
                    "traces available. Capture a trace first with capture_perfetto_trace, or "
                    "provide a session_id explicitly.\n"));
  add("A", fixture("app_small.pftrace"));
  add("B", fixture("quoted_app.pftrace"));

  // Without an id the newest (here: greatest) trace is analysed.
  auto newest = run({"perf", "analyze-trace", "--format", "json"});
  EXPECT_EQ(newest.code, 0) << newest.err;
  EXPECT_TRUE(newest.out.starts_with("{\n  \"session_id\": \"B\",\n")) << newest.out;
  auto text = run({"perf", "analyze-trace", "A"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("  Perfetto Trace Analysis: A\n"), std::string::npos) << text.out;
  // Here plain is the readable report, the same as without an option, whereas for a query it is
  // compact JSON.
  EXPECT_EQ(run({"perf", "analyze-trace", "A", "--format", "plain"}), text);
  auto missing = run({"perf", "analyze-trace", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with(
      "Error: Failed to analyze trace\n\nCaused by:\n    Trace file not found: "))
      << missing.err;

  auto json = run({"perf", "compare", "A", "B", "--format", "json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"baseline\": {")) << json.out;
  // The readable comparison is a heading with the two names, followed by the very text the JSON
  // form prints. Taking json.out for the expected text holds the two together.
  EXPECT_EQ(run({"perf", "compare", "A", "B"}),
            success("Trace Comparison Report\n======================\nBaseline:   A\n"
                    "Comparison: B\n\n" +
                    json.out));
  // The baseline A exists and just the second trace is missing. Standard output must be empty even
  // so: the heading may not go out before both traces are known to be there.
  auto half = run({"perf", "compare", "A", "nope"});
  EXPECT_EQ(half.code, 1);
  EXPECT_EQ(half.out, "");
  EXPECT_TRUE(half.err.starts_with("Error: Trace file not found: ")) << half.err;
}

// A trace whose process, thread and counter names hold what a terminal would
// obey (a window title, a cleared screen, C1's CSI).
const char* const kLoudTrace = R"(
INSERT INTO process VALUES (1, 100, 'com.pwn' || char(27) || ']0;PWN' || char(7));
INSERT INTO thread VALUES (1, 100, 'Main' || char(27) || '[2J', 1),
                          (2, 101, 'Render' || char(155), 1);
INSERT INTO track VALUES (1, 'Main', 'thread_track', 1), (2, 'Render', 'thread_track', 2),
                         (3, 'GPU' || char(27) || '[2J Busy', 'gpu_counter_track', NULL),
                         (4, 'GPU Idle' || char(7), 'gpu_counter_track', NULL);
INSERT INTO slice (ts, dur, track_id, name) VALUES
  (0, 10000000, 1, 'PlayerLoop'), (20000000, 10000000, 2, 'DrawFrame');
INSERT INTO counter (ts, track_id, value) VALUES
  (1, 3, 50), (2, 3, 50), (3, 3, 50), (4, 3, 50), (5, 3, 50),
  (1, 4, 0), (2, 4, 0), (3, 4, 0), (4, 4, 0), (5, 4, 0);
INSERT INTO thread_state (ts, dur, utid, state) VALUES (0, 100, 1, 'Running'), (0, 100, 2, 'S');
)";

TEST_F(PerfTraces, TheTracesNamesAreShownNotObeyed) {
  add("loud", kLoudTrace);
  // Both slices last 10000000 ns, or 10 ms, hence 100 frames a second. Main runs for all of its
  // 100 ns and so becomes the bottleneck; the counter whose five samples are 0 is listed as idle.
  // The columns are padded by the length of the escaped name: Main's row has 13 characters and 14
  // spaces, Render's 12 and 17, and their percentages end in the same column.
  const std::string analysis =
      "\n===================================================================\n"
      "  Perfetto Trace Analysis: loud\n"
      "===================================================================\n\n"
      "  App:      com.pwn\\u{1b}]0;PWN\\u{7}\n"
      "  Duration: 0.0s | 1 processes | 2 slices\n"
      "  Summary:  Frame rate: 100fps avg, 0 slow frames. 1 bottleneck(s) detected\n\n"
      "  Frame Timing\n"
      "  -----------------------------------------------------------\n"
      "  FPS:          100 avg (OK)\n"
      "  Frame time:   10.0ms avg | 10.0ms p95 | 11.1ms target @90fps\n"
      "  Slow frames:  0/1 (0.0%)\n\n"
      "  GPU Metrics (1 active, 1 idle, 0 unavailable)\n"
      "  -----------------------------------------------------------\n"
      "  Counter                                     Avg        Max\n"
      "  -------                                     ---        ---\n"
      "  GPU\\u{1b}[2J Busy                          50.0       50.0\n\n"
      "  Idle (0.0): GPU Idle\\u{7}\n\n"
      "  Top Threads\n"
      "  -----------------------------------------------------------\n"
      "  Thread                    Running   Runnable   Sleeping\n"
      "  ------                    -------   --------   --------\n"
      "  Main\\u{1b}[2J              100.0%       0.0%       0.0% [!]\n"
      "  Render\\u{9b}                 0.0%       0.0%     100.0%\n\n"
      "  Bottlenecks\n"
      "  -----------------------------------------------------------\n"
      "  [!] Thread 'Main\\u{1b}[2J' running at 100% \u2014 may be CPU-bound\n\n"
      "  Use --format json for full machine-readable output.\n\n";
  EXPECT_EQ(run({"perf", "analyze-trace", "loud"}), success(analysis));
  EXPECT_EQ(run({"perf", "analyze-trace", "loud", "--format", "plain"}), success(analysis));
  // The option the closing line names gives the whole analysis as JSON.
  auto json = run({"perf", "analyze-trace", "loud", "--format", "json"});
  ASSERT_EQ(json.code, 0) << json;
  // Compared after parsing, so this holds for the value whichever way the JSON escapes it: a
  // program that reads it gets the name's own characters back.
  EXPECT_EQ(nlohmann::json::parse(json.out)["target_app"], "com.pwn\x1b]0;PWN\x07");

  // The cells go out as JSON, in every form with C0 and C1 as its escapes.
  const std::string sql = "select name from thread order by utid";
  // char(155) is the single character U+009B, which some terminals take as the start of a control
  // sequence. JSON itself does not demand that it be escaped, so this pins down that vorn does it
  // anyway.
  EXPECT_EQ(run({"perf", "query", "loud", sql, "--format", "plain"}),
            success("[{\"name\":\"Main\\u001b[2J\"},{\"name\":\"Render\\u009b\"}]\n"));
  EXPECT_EQ(run({"perf", "query", "loud", sql}),
            success("[\n  {\n    \"name\": \"Main\\u001b[2J\"\n  },\n  {\n    \"name\": "
                    "\"Render\\u009b\"\n  }\n]\n"));
  EXPECT_EQ(run({"perf", "query", "loud", sql, "--format", "json"}),
            success("[{\"name\":\"Main\\u001b[2J\"},{\"name\":\"Render\\u009b\"}]\n"));

  // So do the thread states and the comparison, which quote the names in
  // JSON of their own.
  const std::string states =
      "Thread State Analysis for utid 2\n\nTime range: 0 to 10 ns\nTotal states found: 1\n\n"
      "Summary:\n- Total duration: 0.00 ms\n- Running: 0.00 ms (0.0%)\n"
      "- Runnable: 0.00 ms (0.0%)\n- Sleeping: 0.00 ms (100.0%)\n\nData:\n"
      R"([{"cpu":null,"dur":100,"id":2,"name":"Render)";
  const std::string state_row = R"(","state":"S","ts":0,"utid":2}])";
  for (const char* format : {"table", "plain", "json"}) {
    // The range ends at 10 ns, but the state that begins at 0 is listed and counted with its full
    // 100 ns: a state is not cut off at the end of the range.
    EXPECT_EQ(run({"perf", "thread-state", "loud", "2", "--end-ts", "10", "--format", format}),
              success(states + "\\u009b" + state_row + "\n"))
        << format;
  }
  auto compared = run({"perf", "compare", "loud", "loud", "--format", "json"});
  ASSERT_EQ(compared.code, 0) << compared;
  EXPECT_NE(compared.out.find("\"thread_name\": \"Render\\u009b\""), std::string::npos);
  EXPECT_EQ(run({"perf", "compare", "loud", "loud"}),
            success("Trace Comparison Report\n======================\nBaseline:   loud\n"
                    "Comparison: loud\n\n" +
                    compared.out));
}

TEST_F(PerfTraces, ContextPicksTheVariantByTheTrace) {
  add("gpu", fixture("app_small.pftrace"));
  // This trace holds a single process and nothing about a GPU, which is what leads to the shorter
  // guide, the one for `false`, below.
  add("cpu", "INSERT INTO process VALUES (1, 100, 'com.example.game');");
  // The guide's own bytes, nothing added.
  auto full = run({"perf", "context"});
  EXPECT_EQ(full, success(vorn::perf::perfetto_context_text(true)));
  EXPECT_EQ(run({"perf", "context", "gpu", "--format", "json"}), full);
  // An id that no trace has is no error here: the full guide comes out, just as without an id.
  EXPECT_EQ(run({"perf", "context", "nope"}), full);
  EXPECT_EQ(run({"perf", "context", "cpu"}),
            success(vorn::perf::perfetto_context_text(false)));
}

// The opener stands in for a browser: it fetches the favicon first, as
// browsers do, then the trace from the address in the UI's url parameter.
// Handing off, it ends at once as xdg-open does once a browser has the URL;
// otherwise it stays in front until the browser is done.
std::string fetching_opener(bool hands_off) {
  // With hands_off the parent leaves at once and the forked child does the fetching; without it
  // the `and` stops at False and nothing is forked. The result is written under another name and
  // renamed at the end, because the test waits for "fetched" to exist and must not find it half
  // written.
  return std::string("#!") + VORN_TEST_PYTHON + R"(
import os, sys, urllib.error, urllib.parse, urllib.request
if )" + (hands_off ? "True" : "False") + R"( and os.fork() > 0:
    sys.exit(0)
here = os.path.dirname(os.path.abspath(__file__))
url = sys.argv[1]
server = urllib.parse.parse_qs(url.split("#!/?", 1)[1])["url"][0]
try:
    urllib.request.urlopen(server + "/favicon.ico", timeout=10)
    favicon = "200"
except urllib.error.HTTPError as e:
    favicon = str(e.code)
body = urllib.request.urlopen(server + "/", timeout=10).read()
with open(os.path.join(here, "fetched.tmp"), "wb") as f:
    f.write(url.encode() + b"\n" + favicon.encode() + b"\n" + body)
os.rename(os.path.join(here, "fetched.tmp"), os.path.join(here, "fetched"))
)";
}

// Port 9001 is the server's fixed port; these tests need it free. Bound as
// the server binds it: connections of an earlier run waiting out their close
// do not count.
vorn::platform::FileHandle bind_9001() {
  // Whoever keeps the returned handle keeps the port. If the bind fails the handle comes back
  // closed, so callers check for get() >= 0.
  vorn::platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9001);
  // The loopback address alone, the one the UI is told to fetch from; a server on another of the
  // machine's addresses does not matter here.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.close();
  return fd;
}

bool port_9001_free() {
  // The handle is a temporary and closes when this statement ends, so asking does not itself
  // occupy the port. The answer holds for that moment only.
  return bind_9001().get() >= 0;
}

TEST_F(PerfTraces, OpenServesTheTraceToTheWebUiOnce) {
  // The port cannot be chosen, so a machine where something else uses it skips the test instead of
  // failing it.
  if (!port_9001_free()) GTEST_SKIP() << "port 9001 is in use";
  std::string trace(100000, '\0');
  // 7 and 256 have no common factor, so the bytes run through all 256 values, zero and line feed
  // among them. A server that treated the trace as text would be noticed. The 100000 bytes are the
  // "0.1 MB" in the message.
  for (std::size_t i = 0; i < trace.size(); ++i) trace[i] = static_cast<char>(i * 7);
  add("run1", trace);
  TempDir bin;
  // The stub's folder comes first, so that its xdg-open is found before one the machine may have
  // in /usr/bin.
  const std::string path = bin.path().string() + ":/usr/bin:/bin";
  const std::string ui = "https://ui.perfetto.dev/#!/?url=http%3A%2F%2F127.0.0.1%3A9001";

  // One run after the other: the port is free again as soon as a run has
  // served its trace. An opener that has not answered within its wait opened
  // nothing yet that vorn can tell, and the UI's address is the user's to open;
  // the request the browser made meanwhile is still answered.
  for (bool hands_off : {true, false}) {
    SCOPED_TRACE(hands_off ? "opener hands off" : "opener stays in front");
    vorn::test::write_file(bin / "xdg-open", fetching_opener(hands_off), 0755);
    // Without this the second pass would find the first one's file, and the wait below would end
    // before the new fetch was done.
    fs::remove(bin / "fetched");
    const std::string said =
        hands_off ? "Perfetto UI will load the trace automatically.\n"
                  : "The browser has not answered yet. If it does not open, open this URL:\n  " +
                        ui + "\n";
    // What the user is told to expect goes to standard output; that the trace was served goes to
    // standard error.
    EXPECT_EQ(run({"perf", "open", "run1"}, {{"PATH", path}}),
              (Shown{0, "Serving trace (0.1 MB) on http://127.0.0.1:9001\n" + said,
                     "Trace served to Perfetto UI.\n"}));
    // vorn can be done as soon as it has sent the trace, while the stub is still writing its file,
    // so its exit does not mean the file is there.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(bin / "fetched") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // The file holds the URL the opener was given, the answer to the favicon and the trace. The
    // favicon gets a 404 and does not count as the one request the server waits for; otherwise the
    // trace would not have come.
    EXPECT_EQ(vorn::test::read_file(bin / "fetched"), ui + "\n404\n" + trace);
  }
}

TEST_F(PerfTraces, OpenFailures) {
  if (!port_9001_free()) GTEST_SKIP() << "port 9001 is in use";
  add("run1", "trace");
  TempDir empty;
  EXPECT_EQ(run({"perf", "open", "run1"}, {{"PATH", empty.path().string()}}),
            failure("Error: Failed to open browser\n\nCaused by:\n    failed to run `xdg-open`: "
                    "No such file or directory\n"));
  // A failed start must let go of the port, or the next `perf open` could not bind it. Since
  // failure() also expects an empty standard output, nothing may claim by then that the trace is
  // being served.
  EXPECT_TRUE(port_9001_free());
  // As xdg-open ends without a desktop ("no method available"): nothing is
  // said to be served to a UI that will never ask.
  TempDir failing;
  vorn::test::write_file(failing / "xdg-open", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(run({"perf", "open", "run1"}, {{"PATH", failing.path().string()}}),
            failure("Error: Failed to open browser\n\nCaused by:\n    `xdg-open` ended with "
                    "status 3\n"));
  EXPECT_TRUE(port_9001_free());

  auto missing = run({"perf", "open", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: Trace file not found: ")) << missing.err;

  auto holder = bind_9001();
  // The listen() that follows matters. Linux lets two sockets with SO_REUSEADDR bind the same port
  // as long as neither listens, so a holder that was just bound would not get in the server's way.
  ASSERT_GE(holder.get(), 0);
  ::listen(holder.get(), 1);
  TempDir bin;
  // The stub leaves a mark beside itself when it runs. That the mark is missing at the end shows
  // that the port is bound before the browser is started.
  vorn::test::write_file(bin / "xdg-open", "#!/bin/sh\ntouch \"$(dirname \"$0\")/opened\"\n", 0755);
  EXPECT_EQ(run({"perf", "open", "run1"}, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}),
            failure("Error: Failed to bind port 9001 — is another Perfetto server running?\n\n"
                    "Caused by:\n    Address already in use\n"));
  EXPECT_FALSE(fs::exists(bin / "opened"));
}

// Captures with the simulated headset.
class PerfCapture : public ::testing::Test {
 protected:
  // Runs against whatever simulated headsets the test has added to `h`. The fixture itself adds
  // none, which is what NoHeadset relies on.
  Shown run(const std::vector<std::string>& args) const {
    return shown(h.run_vorn(args, Backend::Cli, {{"KTLW_PERFETTO_TRACES_PATH", traces.string()}}));
  }

  // Declared before `traces`, whose path is made from this harness's work folder.
  DeviceHarness h;
  fs::path traces = h.workdir() / "traces";
};

// Refused with nothing printed and no adb run (the adb named does not exist).
TEST_F(PerfCapture, ArgumentsRefusedBeforeAnythingRuns) {
  const std::string unknown_mode =
      "Error: Unknown capture mode 'fast'. Valid modes: standard, gpu, cpu, lightweight, full, "
      "vr, custom\n";
  // A capture of no length would wait out its time limit and fail.
  const std::string no_length =
      "Error: Capture failed: Invalid duration 0 ms: a timed capture needs a length; for a "
      "capture that runs until it is stopped, use `vorn perf start`\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"perf", "capture", "-m", "fast"}, unknown_mode},
      {{"perf", "start", "-m", "fast"}, unknown_mode},
      {{"perf", "capture", "--duration", "0"}, no_length},
      {{"perf", "capture", "--duration", "0", "-m", "gpu", "--app", "com.example.game"}, no_length},
  };
  for (const auto& [args, error] : cases) {
    // Bypasses the fixture's run() to name an adb that does not exist. If vorn started it before
    // checking the arguments, the error would be about adb and not about the mode or the duration.
    EXPECT_EQ(shown(vorn::test::run_vorn(args, {{"VORN_ADB_PATH", "/nonexistent/adb"}})),
              failure(error))
        << fmt::format("{}", fmt::join(args, " "));
  }
}

// The choice's error comes first and alone: nothing said that a capture
// starts where none can.
TEST_F(PerfCapture, NoHeadset) {
  for (const char* sub : {"capture", "start"}) {
    EXPECT_EQ(run({"perf", sub, "--app", "com.example.game"}),
              failure("Error: " + vorn::test::kNoHeadsetText + "\n"))
        << sub;
  }
}

TEST_F(PerfCapture, TimedCaptureWithJsonOutput) {
  auto& sim = h.add_simulator();
  // Remembers how far the headset's log has come, so that shell_commands(mark) returns just what
  // this capture ran.
  auto mark = sim.mark();
  // "Default" is another name for the standard mode, as is "xr" for vr further down. The output
  // gives the mode's own name, not the one that was typed.
  auto r = run({"perf", "capture", "--app", "com.example.game", "-o", "run1", "--duration", "200",
                "--format", "json", "-m", "Default"});
  auto pulled = vorn::test::read_file(traces / "run1.pftrace");
  ASSERT_FALSE(pulled.empty());
  EXPECT_EQ(r, success("Starting Perfetto capture (mode: standard) for 200ms...\n" + kStandardMode +
                       "  Target app: com.example.game\n{\n  \"trace_path\": \"" +
                       (traces / "run1.pftrace").string() +
                       "\",\n  \"size_bytes\": " + std::to_string(pulled.size()) +
                       ",\n  \"duration_ms\": 200,\n  \"app\": \"com.example.game\",\n  "
                       "\"session_id\": \"run1\"\n}\n"));
  // The order counts. An old trace is removed before the capture, so that what `ls` and `stat`
  // find afterwards is the new one, and the file goes once it has been fetched. The configuration
  // comes through standard input (`-c -`), so there is no configuration file to clean up. The
  // transfer itself is not a shell command and is not listed.
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("which perfetto"), whole_answer_line("xqrgpuprofiler -e"),
                   whole_answer_line("rm -f " + kDeviceTrace),
                   whole_answer_line("perfetto -c - --txt -o " + kDeviceTrace),
                   whole_answer_line("ls -la " + kDeviceTrace),
                   whole_answer_line("stat -c %s " + kDeviceTrace),
                   whole_answer_line("rm -f " + kDeviceTrace)}));

  // The shortest capture there is.
  auto text = run({"perf", "capture", "-o", "run2", "--duration", "1", "-m", "xr"});
  auto size = fs::file_size(traces / "run2.pftrace");
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Starting Perfetto capture (mode: vr) for 1ms...\n"));
  EXPECT_TRUE(text.out.ends_with(
      "  Auto-detecting running app...\n\nPerfetto trace captured successfully!\n  Mode: vr\n  "
      "Path: " +
      (traces / "run2.pftrace").string() + "\n  Size: " + std::to_string(size) +
      " bytes\n  Duration: 1ms\n  App: com.brevak.vrshell\n  Session ID: run2\n\nTo analyze "
      "this trace, run:\n  vorn perf load run2\n"))
      << text.out;
}

// Two headsets: -d (or VORN_DEVICE) picks the one the whole capture runs on.
TEST_F(PerfCapture, TheDeviceOptionChoosesTheHeadset) {
  // This headset must stay unused; it is here so that there is a choice to make.
  h.add_simulator();
  auto& chosen = h.add_simulator();
  for (const char* option : {"-d", "--device"}) {
    auto mark = chosen.mark();
    auto r = run({option, chosen.serial(), "perf", "capture", "--app", "com.example.game", "-o",
                  "chosen", "--duration", "100"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = chosen.shell_commands(mark);
    // Counted on the chosen headset, from the mark set for this option. Exactly one capture means
    // that it neither ran on the other headset nor ran twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         whole_answer_line("perfetto -c - --txt -o " + kDeviceTrace)),
              1)
        << option;
  }
  // Calls the harness directly because the fixture's run() has no place for another variable. The
  // stop below uses the option instead, and has to reach the same headset to find the capture.
  auto started = shown(h.run_vorn({"perf", "start", "--app", "com.example.game", "-o", "bg"},
                                  Backend::Cli,
                                  {{"KTLW_PERFETTO_TRACES_PATH", traces.string()},
                                   {"VORN_DEVICE", chosen.serial()}}));
  EXPECT_EQ(started.code, 0) << started.err;
  auto stopped = run({"-d", chosen.serial(), "perf", "stop", "21000", "bg"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(fs::exists(traces / "bg.pftrace"));
}

TEST_F(PerfCapture, BackgroundStartThenStop) {
  h.add_simulator();
  auto started = run({"perf", "start", "--mode", "cpu", "--app", "com.example.game"});
  EXPECT_EQ(started.code, 0) << started.err;
  // An smatch points into the string that was searched. `started.out` must therefore stay
  // unchanged until the name has been copied out below.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(started.out, m, std::regex("vorn perf stop 21000 ([0-9A-F]+_capture)\n$")))
      << started.out;
  // Without -o the name is made up by vorn, hexadecimal digits and "_capture", so the test reads
  // it from the printed stop command and then expects it in both places of the whole text.
  const std::string name = m[1];
  EXPECT_EQ(started.out,
            "Starting background Perfetto capture (mode: cpu)...\n  Mode: CPU thread analysis: "
            "extended scheduling events (wakeup, waking, process exit), app markers. No GPU "
            "overhead.\n  Target app: com.example.game\n\nPerfetto capture started in background!\n"
            "  PID: 21000\n  Mode: cpu\n  App: com.example.game\n  Output name: " +
                name + "\n\nTo stop the capture and pull the trace, run:\n  vorn perf stop 21000 " +
                name + "\n");

  auto stopped = run({"perf", "stop", "21000", name, "--format", "json"});
  auto size = fs::file_size(traces / (name + ".pftrace"));
  // The stop is a process of its own that is given just the PID and the name. Hence a duration of
  // 0, and as app the one running on the headset at that time, not the com.example.game the start
  // was told.
  EXPECT_EQ(stopped, success("Stopping Perfetto capture (PID 21000)...\n{\n  \"trace_path\": \"" +
                             (traces / (name + ".pftrace")).string() +
                             "\",\n  \"size_bytes\": " + std::to_string(size) +
                             ",\n  \"duration_ms\": 0,\n  \"app\": \"com.brevak.vrshell\",\n  "
                             "\"session_id\": \"" +
                             name + "\"\n}\n"));
  // The headset's own complaints come first, as warnings.
  auto again = run({"perf", "stop", "21000", name});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "Stopping Perfetto capture (PID 21000)...\n");
  EXPECT_TRUE(again.err.ends_with(
      "Error: Capture failed: Trace file not found on device after stopping capture\n"))
      << again.err;
}

// The GPU profiler switch and the removal of the device's files never stop a
// capture, but one that failed, or whose answer was cut (whatever text that
// reads like an end came before the cut), is said, not taken for done.
TEST_F(PerfCapture, AProfilerSwitchOrARemovalNotDoneIsSaid) {
  const std::string cut = "the headset's answer was cut off before its end";
  struct Case {
    std::string rule;
    std::string sub;
    std::string warning;
  };
  // Each rule makes the simulator answer one command differently. The second one's output looks
  // like the line that ends a complete answer, 32 hexadecimal digits and a status, but comes
  // before the cut and must not be believed. The configuration file is tried with `start`, since a
  // timed capture sends its configuration through standard input.
  const Case cases[] = {
      {R"({"match": "xqrgpuprofiler -e", "stdout": "GPU profiling enabled\n", "cut": "stream"})",
       "capture", "Failed to enable xqrgpuprofiler: " + cut + ". GPU counters may be unavailable."},
      {R"({"match": "xqrgpuprofiler -e", "cut": "stream",
           "stdout": "\n0123456789abcdef0123456789abcdef:0\n"})",
       "start", "Failed to enable xqrgpuprofiler: " + cut + ". GPU counters may be unavailable."},
      {R"({"match": "xqrgpuprofiler -e", "stderr": "xqrgpuprofiler: permission denied\n",
           "exit": 1})",
       "capture",
       "Failed to enable xqrgpuprofiler: xqrgpuprofiler: permission denied (exit status 1). GPU "
       "counters may be unavailable."},
      {R"({"match": "rm -f /data/misc/perfetto-traces/trace", "cut": "stream"})", "capture",
       "Failed to remove /data/misc/perfetto-traces/trace from the headset: " + cut},
      {R"({"match": "rm -f /data/local/tmp/vorn_perfetto.cfg", "cut": "stream"})", "start",
       "Failed to remove /data/local/tmp/vorn_perfetto.cfg from the headset: " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    vorn::test::SimOptions o;
    o.overrides_json = R"({"commands": [)" + c.rule + "]}";
    // A new headset for each rule. Those of earlier rounds stay connected, so the -d below is
    // needed to pick the right one.
    const std::string serial = h.add_simulator(o).serial();
    std::vector<std::string> args = {"-d", serial, "perf", c.sub, "--app", "com.example.game"};
    // `capture` gets a short length to finish quickly. `start` returns at once and takes none.
    if (c.sub == "capture") args.insert(args.end(), {"--duration", "100"});
    auto r = run(args);
    // Status 0 along with the warning: the capture goes on, and the user still learns what was not
    // done.
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  }
}

// The app a stopped capture names is the headset's text: shown escaped, and
// JSON keeps the bytes.
TEST_F(PerfCapture, TheStoppedCapturesAppIsShownNotObeyed) {
  vorn::test::SimOptions loud;
  loud.overrides_json = R"({"commands": [{"match": "dumpsys activity activities", "stdout":
    "  mResumedActivity: ActivityRecord{1 u0 com.pwn\u001b]0;PWN\u0007/.Main t1}\n"}]})";
  for (const char* format : {"table", "json"}) {
    // A headset of its own for each: its capture stops once.
    const std::string serial = h.add_simulator(loud).serial();
    ASSERT_EQ(run({"-d", serial, "perf", "start", "--app", "com.example.game", "-o", "loud"}).code,
              0);
    auto r = run({"-d", serial, "perf", "stop", "21000", "loud", "--format", format});
    ASSERT_EQ(r.code, 0) << r;
    // Turned into a std::string so that the characters are compared; two `const char*` would be
    // compared by address.
    if (format == std::string("json")) {
      // The line "Stopping Perfetto capture ..." stands before the JSON even in this format, so
      // parsing starts at the first brace.
      EXPECT_EQ(nlohmann::json::parse(r.out.substr(r.out.find('{')))["app"],
                "com.pwn\x1b]0;PWN\x07");
    } else {
      EXPECT_NE(r.out.find("\n  App: com.pwn\\u{1b}]0;PWN\\u{7}\n"), std::string::npos) << r;
      // Looks through the whole output, so the name may not slip out raw in some other line
      // either.
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
    }
  }
}

}  // namespace
