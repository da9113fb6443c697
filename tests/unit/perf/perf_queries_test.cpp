// The trace steps shared by `perf` and the assistant's trace tools, run on
// small traces in the stand-in trace processor.
#include "perf/queries.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "perf/context.hpp"
#include "perf/trace_processor.hpp"
#include "unit/perf/perf_errors.hpp"
#include "unit/perf/perf_standin.hpp"

namespace {

using namespace vorn::perf;
using vorn::test::fixture;
using vorn::test::perf_error_of;
using vorn::test::StandinEnv;

// Runs trace queries against small traces written as SQL and compares the text they return or
// throw. A typical test makes a StandinEnv, adds traces under session names and passes a
// TraceSessions to the function under test, which finds the trace by its name. The environment is
// declared before the sessions, so it is destroyed after them. The two threads inserted here, utid
// 1 and 2 of one process, are the base to which some tests add their own rows.
constexpr const char* kThreads = R"(
INSERT INTO process VALUES (1, 100, 'com.example.game');
INSERT INTO thread VALUES (1, 100, 'Main', 1), (2, 101, 'Worker', 1);
)";

TEST(LoadTraceSession, CountsAtMostTenSampleSlices) {
  StandinEnv env;
  env.add_trace("empty", "");
  std::string many;
  // Twelve slices are two more than the sample may hold, so the count of 10 below shows the cap
  // and not the size of the table.
  for (int i = 0; i < 12; ++i) {
    many += fmt::format("INSERT INTO slice (ts, dur, track_id, name) VALUES ({}, 1, 1, 's');\n", i);
  }
  env.add_trace("many", many);
  TraceSessions sessions;
  EXPECT_EQ(load_trace_session(sessions, "empty"),
            "Trace loaded successfully for session empty.\nSample data: 0 rows from slice "
            "table.");
  EXPECT_EQ(load_trace_file(sessions, (env.traces() / "many.pftrace").string()),
            fmt::format("Trace loaded successfully from {}.\nSample data: 10 rows from slice "
                        "table.",
                        (env.traces() / "many.pftrace").string()));
  // The 22 characters compared are just the fixed prefix; the rest of the message is left open.
  EXPECT_EQ(perf_error_of([&] { load_trace_session(sessions, "none"); }).substr(0, 22),
            "Trace file not found: ");
}

TEST(QueryTraceSession, RowsAsCompactJsonWithDoubleQuotesRewritten) {
  StandinEnv env;
  env.add_trace("t", kThreads);
  TraceSessions sessions;
  // Columns come back sorted by name, so b, a in the SQL gives a, b in the JSON. In the third case
  // the column of utid 2 holds 'Worker', yet the answer is the literal 'name'. No matching row
  // gives an empty array, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"select 1 as b, 2 as a", R"([{"a":2,"b":1}])"},
      {"select name from thread where name = \"Main\"", R"([{"name":"Main"}])"},
      // An identifier in double quotes turns into a literal of its letters.
      {"select \"name\" as v from thread where utid = 2", R"([{"v":"name"}])"},
      {"select name from thread where utid = 99", "[]"},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(query_trace_session(sessions, "t", sql), expected) << sql;
  }
  EXPECT_EQ(query_trace_path(sessions, (env.traces() / "t.pftrace").string(), "select 3 as c"),
            R"([{"c":3}])");
  EXPECT_EQ(perf_error_of([&] {
              query_trace_session(sessions, "t", "select * from nowhere");
            }).substr(0, 14),
            "Query failed: ");
}

TEST(QueryTraceSession, ALimitedTextKeepsTheRowsThatFitAndSaysHowMany) {
  StandinEnv env;
  env.add_trace("t", "");
  TraceSessions sessions;
  // Gives the rows {"x":1} to {"x":5}, all of the same length, so the limits below can be worked
  // out by hand.
  const std::string five =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 5) select x from c";
  auto cut = [](std::size_t shown, std::size_t limit) {
    return fmt::format(
        "\n(Showing the first {} of 5 rows: a query's answer is limited to {} B once written as "
        "JSON, escapes included. Use LIMIT and OFFSET, or a narrower query, for the rest.)",
        shown, limit);
  };
  // As a JSON string writes it, each row {"x":1} takes nine bytes.
  const std::pair<std::size_t, std::string> cases[] = {
      {kNoTextLimit, R"([{"x":1},{"x":2},{"x":3},{"x":4},{"x":5}])"},
      {51, R"([{"x":1},{"x":2},{"x":3},{"x":4},{"x":5}])"},
      {50, R"([{"x":1},{"x":2},{"x":3},{"x":4}])" + cut(4, 50)},
      {21, R"([{"x":1},{"x":2}])" + cut(2, 21)},
      {11, R"([{"x":1}])" + cut(1, 11)},
      {10, "[]" + cut(0, 10)},
  };
  // Five rows take 5 x 9 bytes, 4 commas and 2 brackets, 51 in all: limit 51 keeps them and 50
  // drops the last. Two rows need 18 + 1 + 2 = 21 and one needs 11, so limit 10 leaves an empty
  // array. The note comes on top of the limit, so a cut answer is longer than the limit given.
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(query_trace_session(sessions, "t", five, limit), expected) << limit;
  }
}

// The text write_query_rows gives, and how many pieces it came in.
struct Written {
  std::string text;
  // Counts the calls of the callback, which tells text sent in parts from text handed over at
  // once.
  std::size_t pieces = 0;
};

// The session name is fixed to "t", so the caller must have added a trace under that name.
Written written_rows(const TraceSessions& sessions, const std::string& sql, JsonLayout layout) {
  Written w;
  write_query_rows(sessions, "t", sql, layout, [&](std::string_view piece) {
    w.text += piece;
    ++w.pieces;
  });
  return w;
}

// A processor that sends numbered rows, each with a text of twice `bytes`
// digits, in batches of `batch` rows; and the whole text of the rows.
struct BatchedRows {
  BatchedRows(const char* batch, int rows, int bytes)
      : sql(fmt::format(
            "with recursive c(x) as (select 1 union all select x + 1 from c where x < {}) "
            "select x, 'row ' || x || ' ' || hex(zeroblob({})) as name from c",
            rows, bytes)) {
    // Set before the first query brings up a processor, as a child process gets its environment
    // when it is started.
    env.set("TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", batch);
    env.add_trace("t", "");
    // Read without a limit through the other query function, this is the reference that the
    // streamed text is compared with.
    whole = query_trace_session(sessions, "t", sql);
  }

  // Members are destroyed in reverse order, so the sessions go before the environment they work
  // in. Keep env above sessions.
  StandinEnv env;
  TraceSessions sessions;
  const std::string sql;
  std::string whole;
};

TEST(WriteQueryRows, TheRowsAsCompactOrPrettyJson) {
  StandinEnv env;
  env.add_trace("t", kThreads);
  TraceSessions sessions;
  struct Case {
    const char* sql;
    const char* compact;
    const char* pretty;
  };
  // The last case sends an integer, a float, a text, a blob and a null through both layouts. The
  // blob x'00ff' becomes the base64 text AP8=, the line break inside a text is escaped, and "b" in
  // double quotes becomes a literal. The second row takes its keys from the names in the first
  // SELECT.
  const Case cases[] = {
      {"select 1 as b, 2 as a", R"([{"a":2,"b":1}])",
       "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]"},
      {"select name from thread where utid = 99", "[]", "[]"},
      {"select 1 as i, 1.5 as f, 'x' as t, x'00ff' as b, null as n "
       "union all select -2, 1e300, 'a' || char(10) || \"b\", null, 0",
       R"([{"b":"AP8=","f":1.5,"i":1,"n":null,"t":"x"},)"
       R"({"b":null,"f":1e+300,"i":-2,"n":0,"t":"a\nb"}])",
       "[\n  {\n    \"b\": \"AP8=\",\n    \"f\": 1.5,\n    \"i\": 1,\n    \"n\": null,\n"
       "    \"t\": \"x\"\n  },\n  {\n    \"b\": null,\n    \"f\": 1e+300,\n    \"i\": -2,\n"
       "    \"n\": 0,\n    \"t\": \"a\\nb\"\n  }\n]"},
  };
  // The streamed compact text must equal the answer of query_trace_session byte for byte. The
  // pretty layout differs in blanks and line breaks only, and an empty result is [] in both.
  for (const auto& c : cases) {
    EXPECT_EQ(written_rows(sessions, c.sql, JsonLayout::Compact).text, c.compact) << c.sql;
    EXPECT_EQ(written_rows(sessions, c.sql, JsonLayout::Pretty).text, c.pretty) << c.sql;
    EXPECT_EQ(query_trace_session(sessions, "t", c.sql), c.compact) << c.sql;
  }
  EXPECT_EQ(perf_error_of([&] {
              written_rows(sessions, "select * from nowhere", JsonLayout::Compact);
            }).substr(0, 14),
            "Query failed: ");
}

// Many rows in many batches go out piece by piece, with the same text as
// the whole result has.
TEST(WriteQueryRows, ManyBatchesGoOutInPieces) {
  // 5000 rows in batches of 100 make 50 batches, and the 80 digits of each row alone add up to
  // 400,000 characters.
  BatchedRows t("100", 5000, 40);
  auto compact = written_rows(t.sessions, t.sql, JsonLayout::Compact);
  // Compared with EXPECT_TRUE so that a failure prints the first 200 characters and not two very
  // long texts.
  EXPECT_TRUE(compact.text == t.whole) << compact.text.substr(0, 200);
  EXPECT_GT(compact.pieces, 1u);
  auto pretty = written_rows(t.sessions, t.sql, JsonLayout::Pretty);
  // The JSON library serves as a second opinion: ordered_json keeps the keys in the order they
  // were written, and dump(2) indents by two blanks.
  EXPECT_TRUE(pretty.text == nlohmann::ordered_json::parse(t.whole).dump(2))
      << pretty.text.substr(0, 200);
  EXPECT_GT(pretty.pieces, 1u);
}

// Rows that went out cannot be taken back: when the processor dies after
// that, the query is not run again on a new one (its rows would follow the
// first ones a second time) and the text stays unfinished. Before any row
// went out, a dead processor is replaced as for every query.
TEST(WriteQueryRows, AProcessorThatDiesAfterRowsWentOutIsNotAskedAgain) {
  // A reply much larger than what the sockets between the two hold.
  BatchedRows t("1000", 50000, 300);
  const auto& sessions = t.sessions;
  const auto& sql = t.sql;
  const auto& whole = t.whole;
  // This handle is kept over the restart further down: there its pid() gives the new child's id,
  // so the object stays and the child behind it changes.
  auto processor = sessions.get_or_load("t");
  const pid_t first = processor->pid();

  std::string text;
  bool killed = false;
  EXPECT_EQ(perf_error_of([&] {
              write_query_rows(sessions, "t", sql, JsonLayout::Compact,
                               [&](std::string_view piece) {
                                 text += piece;
                                 // Kills on the first piece, when some text has already gone out.
                                 // The flag turns true only if kill() succeeded, and after that no
                                 // further signal is sent.
                                 if (!killed) killed = ::kill(first, SIGKILL) == 0;
                               });
            }),
            "HTTP request failed: the trace processor has exited (signal 9)");
  EXPECT_FALSE(text.empty());
  // Shorter than the whole and yet its beginning: the text stopped early, and no row in it was
  // repeated or changed.
  EXPECT_LT(text.size(), whole.size());
  EXPECT_TRUE(whole.starts_with(text)) << text.substr(0, 200);
  // The old id on a processor that no longer runs shows that the failed call did not start a
  // replacement.
  EXPECT_EQ(processor->pid(), first);
  EXPECT_FALSE(processor->running());

  // This time the processor is dead before the call begins. No row has gone out, so a new one is
  // started and the whole text is written; text is cleared to compare this run alone.
  text.clear();
  write_query_rows(sessions, "t", sql, JsonLayout::Compact,
                   [&](std::string_view piece) { text += piece; });
  EXPECT_TRUE(text == whole) << text.substr(0, 200);
  EXPECT_NE(processor->pid(), first);
  EXPECT_TRUE(processor->running());
}

TEST(ThreadStateReport, SharesOfTheFirstHundredStates) {
  StandinEnv env;
  env.add_trace("t", std::string(kThreads) + R"(
INSERT INTO thread_state (ts, dur, utid, state, cpu) VALUES
  (0, 3000000, 1, 'Running', 0), (10, 1000000, 1, 'R', 1), (20, 4000000, 1, 'S', NULL),
  (30, 2000000, 1, 'D', 2), (40, 500, 2, 'R+', 3), (50, 1500, 2, 'R', 3);
)");
  std::string many;
  for (int i = 0; i < 150; ++i) {
    many +=
        fmt::format("INSERT INTO thread_state (ts, dur, utid, state) VALUES ({}, 1, 1, 'S');\n", i);
  }
  env.add_trace("many", std::string(kThreads) + many);
  TraceSessions sessions;

  // The four states last 3 + 1 + 4 + 2 = 10 ms. State D counts in the total but has no line of its
  // own, so the three shares shown add up to 80%, not 100%.
  EXPECT_EQ(thread_state_report(sessions, "t", 1, 0, 1000000000000000000),
            "Thread State Analysis for utid 1\n\nTime range: 0 to 1000000000000000000 ns\n"
            "Total states found: 4\n\nSummary:\n- Total duration: 10.00 ms\n"
            "- Running: 3.00 ms (30.0%)\n- Runnable: 1.00 ms (10.0%)\n"
            "- Sleeping: 4.00 ms (40.0%)\n\nData:\n"
            R"([{"cpu":0,"dur":3000000,"id":1,"name":"Main","state":"Running","ts":0,"utid":1},)"
            R"({"cpu":1,"dur":1000000,"id":2,"name":"Main","state":"R","ts":10,"utid":1},)"
            R"({"cpu":null,"dur":4000000,"id":3,"name":"Main","state":"S","ts":20,"utid":1},)"
            R"({"cpu":2,"dur":2000000,"id":4,"name":"Main","state":"D","ts":30,"utid":1}])");
  // "R+" counts in the total only; both ends of the range are included.
  auto worker = thread_state_report(sessions, "t", 2, 40, 50);
  EXPECT_NE(worker.find("Total states found: 2\n"), std::string::npos) << worker;
  // The two states last 500 ns (R+) and 1500 ns (R), so Runnable is 1500 / 2000 = 75.0%. Shares
  // come from the nanoseconds: the same durations in ms round to 0.00.
  EXPECT_NE(worker.find("- Total duration: 0.00 ms\n- Running: 0.00 ms (0.0%)\n"
                        "- Runnable: 0.00 ms (75.0%)\n"),
            std::string::npos)
      << worker;
  // Without any state the total is 0, and the shares must still print as 0.0%. The range may also
  // start below zero.
  EXPECT_EQ(thread_state_report(sessions, "t", 7, -5, 5),
            "Thread State Analysis for utid 7\n\nTime range: -5 to 5 ns\nTotal states found: 0\n\n"
            "Summary:\n- Total duration: 0.00 ms\n- Running: 0.00 ms (0.0%)\n"
            "- Runnable: 0.00 ms (0.0%)\n- Sleeping: 0.00 ms (0.0%)\n\nData:\n[]");
  // The trace holds 150 states, but the report takes in 100. At 1 ns each they make 100 ns, which
  // prints as 0.00 ms and still as 100.0%.
  auto first_hundred = thread_state_report(sessions, "many", 1, 0, 1000000000000000000);
  EXPECT_NE(first_hundred.find("Total states found: 100\n"), std::string::npos);
  EXPECT_NE(first_hundred.find("- Sleeping: 0.00 ms (100.0%)\n"), std::string::npos);
}

nlohmann::json counters(const std::string& text) {
  return nlohmann::json::parse(text);
}

TEST(GpuCounterStatistics, FromTwentySamplesOn) {
  // Buckets belong to counter names by index, so the list must be as long as the list of names.
  std::vector<std::vector<double>> buckets(kGpuCounterNames.size());
  for (int i = 20; i >= 1; --i) buckets[0].push_back(i);  // 1..20, unsorted
  for (int i = 1; i <= 19; ++i) buckets[1].push_back(i);
  auto text = gpu_counter_statistics(buckets);
  auto all = counters(text);
  // One entry comes out for each counter name, also for the nine buckets left empty here.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0]["mean"], 10.5);
  // The deviation divides by the number of samples, not by one less: the squares of 1 to 20 sum to
  // 2870, and 2870 / 20 - 10.5 x 10.5 = 33.25.
  EXPECT_EQ(all[0]["std"], std::sqrt(33.25));
  // The quantile is one of the samples: the sorted values hold 16 at index 20 x 0.75 = 15.
  // Interpolating between neighbours would give 15.25.
  EXPECT_EQ(all[0]["quantile_75"], 16.0);
  EXPECT_EQ(all[0]["samples"], 20);
  EXPECT_FALSE(all[0].contains("note"));
  // Below twenty samples the mean, deviation and quantile are all a fixed 1.0, not computed
  // values. A reader must look at the note to tell them from real results; the sample count stays
  // true.
  EXPECT_EQ(all[1].dump(), R"({"mean":1.0,"name":"% Anisotropic Filtered","note":"Insufficient )"
                           R"(samples","quantile_75":1.0,"samples":19,"std":1.0})");
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["name"], kGpuCounterNames[i]);
  // Pretty JSON, members by name, floats always with a point.
  EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
  EXPECT_NE(text.find("    \"mean\": 10.5,\n    \"name\": \"% Time Shading Fragments\",\n"),
            std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(GpuCountersForFrames, SamplesInsideTheRangesOnly) {
  StandinEnv env;
  // Tracks 1 and 2 carry the same name and are counted together. Track 3 differs in case and track
  // 4 ends in a blank, so neither matches a counter name.
  std::string trace = R"(
INSERT INTO track VALUES (1, '% Time Shading Fragments', 'gpu_counter_track', NULL),
                         (2, '% Time Shading Fragments', 'gpu_counter_track', NULL),
                         (3, '% time shading fragments', 'gpu_counter_track', NULL),
                         (4, 'Textures / Fragment ', 'gpu_counter_track', NULL),
                         (5, 'Avg Bytes / Vertex', 'gpu_counter_track', NULL);
)";
  // Twenty positive samples of one counter on two tracks (one per GPU),
  // inside [100, 200] or [150, 300].
  for (int i = 1; i <= 20; ++i) {
    // Times run from 100 (i = 1) to 290 (i = 20). Those from 150 to 200 (i = 6 to 11) lie in both
    // ranges and must still count once, or there would be 26 samples and not 20.
    trace += fmt::format("INSERT INTO counter (ts, track_id, value) VALUES ({}, {}, {});\n",
                         90 + 10 * i, i % 2 + 1, i);
  }
  // These rows test the edges: 0 and -3 are not positive, 99 and 301 lie just outside the ranges,
  // and the two samples at 100 sit on the start of a range, which belongs to it.
  trace += R"(
INSERT INTO counter (ts, track_id, value) VALUES
  (150, 1, 0), (150, 1, -3), (99, 1, 50), (301, 2, 50),
  (150, 3, 7), (150, 4, 7), (100, 5, 4), (100, 5, 6);
)";
  env.add_trace("g", trace);
  TraceSessions sessions;
  // Starts and ends pair up by index: {100, 150} and {200, 300} mean [100, 200] and [150, 300].
  auto all = counters(gpu_counters_for_frames(sessions, "g", {100, 150}, {200, 300}));
  EXPECT_EQ(all[0]["samples"], 20);
  EXPECT_EQ(all[0]["mean"], 10.5);
  EXPECT_EQ(all[0]["quantile_75"], 16.0);
  EXPECT_EQ(all[8]["samples"], 0);  // "Textures / Fragment" without the trailing blank
  EXPECT_EQ(all[9]["samples"], 2);
  EXPECT_EQ(all[9]["note"], "Insufficient samples");

  // A range of one instant holds exactly the samples at it.
  auto instant = counters(gpu_counters_for_frames(sessions, "g", {100}, {100}));
  EXPECT_EQ(instant[0]["samples"], 1);
  EXPECT_EQ(instant[9]["samples"], 2);
  // No range, no samples: every counter is insufficient.
  for (const auto& c : counters(gpu_counters_for_frames(sessions, "g", {}, {}))) {
    EXPECT_EQ(c["samples"], 0);
    EXPECT_EQ(c["note"], "Insufficient samples");
  }
}

TEST(GpuCountersForFrames, RangeListsOfDifferentLengthsFailBeforeLoading) {
  StandinEnv env;
  TraceSessions sessions;
  // The session has no trace: the check comes before any load.
  EXPECT_EQ(perf_error_of([&] {
              gpu_counters_for_frames(sessions, "none", {1}, {2, 3});
            }),
            "Query failed: start_ts and end_ts arrays must have the same length");
  // No child process is alive, so the refused call did not start a processor.
  EXPECT_TRUE(vorn::test::live_children().empty());
}

TEST(PerfettoContext, VariantPerSession) {
  StandinEnv env;
  env.add_trace("gpu", fixture("app_small.pftrace"));
  // The track type here is a plain counter_track; the name alone is enough for the full text.
  env.add_trace("named", "INSERT INTO track VALUES (1, 'Fragment load', 'counter_track', NULL);");
  env.add_trace("cpu", kThreads);
  TraceSessions sessions;
  const std::string full = perfetto_context_text(true);
  const std::string cpu_only = perfetto_context_text(false);
  // The full text is the fallback: it is given without a session and for a session whose trace is
  // not found. Only a trace that was loaded and shows no GPU data gets the shorter one.
  EXPECT_EQ(perfetto_context_for_session(sessions, std::nullopt), full);
  EXPECT_EQ(perfetto_context_for_session(sessions, "gpu"), full);
  EXPECT_EQ(perfetto_context_for_session(sessions, "named"), full);
  EXPECT_EQ(perfetto_context_for_session(sessions, "cpu"), cpu_only);
  EXPECT_EQ(perfetto_context_for_session(sessions, "missing"), full);
}

TEST(PerfettoContext, TheCpuOnlyVariantLeavesOutTheGpuParts) {
  const std::string full = perfetto_context_text(true);
  const std::string cpu = perfetto_context_text(false);
  EXPECT_EQ(full.substr(0, full.find('\n')), "# Vexa Vyrel VR Performance Perfetto Capture Expert");
  EXPECT_EQ(cpu.substr(0, cpu.find('\n')),
            "# Vexa Vyrel VR Performance Perfetto Capture Expert - CPU Analysis");
  // Each phrase is looked for in both texts. Finding it in the full one guards against a reworded
  // phrase, which would be absent from the CPU text for the wrong reason.
  for (const char* gpu_only :
       {"5. **GPU performance analysis**", "6. **Mesh geometry analysis**",
        "| GPU | under 85% utilization", "### GPU Report", "get_counter_for_gpu_frames"}) {
    EXPECT_NE(full.find(gpu_only), std::string::npos) << gpu_only;
    EXPECT_EQ(cpu.find(gpu_only), std::string::npos) << gpu_only;
  }
  // Everything from the tables on, but the GPU report, is the same text.
  auto from_tables = [](const std::string& text) {
    // The leading line break ties the match to a heading at the start of a line.
    return text.substr(text.find("\n## Essential Perfetto Tables"));
  };
  auto full_tail = from_tables(full);
  auto report = full_tail.find("\n### GPU Report");
  // Cuts from the GPU heading up to, but not including, the next main heading, so that the
  // remaining parts join as they do in the CPU text.
  full_tail.erase(report, full_tail.find("\n## Required Output Format") - report);
  EXPECT_EQ(full_tail, from_tables(cpu));
  // Sections are separated by one empty line.
  EXPECT_EQ(full.find("\n\n\n"), std::string::npos);

  const std::string noted = perfetto_context_text(true, true);
  // The third variant only appends: the full text stays its unchanged beginning and the note
  // follows.
  EXPECT_EQ(noted.substr(0, full.size()), full);
  EXPECT_NE(noted.find("pre-processed JSON analysis file"), std::string::npos);
}

}  // namespace
