// The `perf` tree read back into PerfCommand values, and the usage errors the
// parser and the reader give for it.
#include "cli/tree/perf_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/parser.hpp"
#include "cli_test_support.hpp"

namespace {

using vorn::cli::tree::PerfCommand;
using vorn::test::run_cli;

using vorn::test::opt;

// Turns the six capture switches into one fixed run of key=true or key=false. The rows of
// ReadIntoTheRecord spell out these short keys in this order, so a change here means changing each
// capture and start row there.
std::string switches(const vorn::cli::tree::perf_args::CaptureSwitches& s) {
  return fmt::format("rs={} gm={} cs={} xr={} vk={} ext={}", s.gpu_render_stage, s.gpu_metrics,
                     s.cpu_scheduling, s.xr_runtime, s.vulkan_layer, s.extended_scheduling);
}

// Flattens whichever alternative the command holds into one line, so that a single string
// comparison checks both which subcommand was read and what its fields contain. Optional fields go
// through opt, which the rows expect as none or as a quoted value, while required ids are printed
// bare: "Context 'run1'" but "Load run1".
std::string describe(const PerfCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain has to be if constexpr: a branch names fields that the other alternatives
        // lack, so it may only be compiled for its own type. T is decayed first because v is a
        // const reference, which would equal none of the listed types.
        if constexpr (std::is_same_v<T, PerfCommand::Capture>) {
          return fmt::format("Capture mode={} duration={} app={} output={} {}", v.mode, v.duration,
                             opt(v.app), opt(v.output), switches(v.switches));
        } else if constexpr (std::is_same_v<T, PerfCommand::Start>) {
          return fmt::format("Start mode={} app={} output={} {}", v.mode, opt(v.app), opt(v.output),
                             switches(v.switches));
        } else if constexpr (std::is_same_v<T, PerfCommand::Context>) {
          return "Context " + opt(v.session_id);
        } else if constexpr (std::is_same_v<T, PerfCommand::GpuCounters>) {
          // The brackets make an empty list visible: without timestamps the line reads start=[]
          // end=[].
          return fmt::format("GpuCounters {} start=[{}] end=[{}]", v.session_id,
                             fmt::join(v.start_ts, ","), fmt::join(v.end_ts, ","));
        } else if constexpr (std::is_same_v<T, PerfCommand::AnalyzeTrace>) {
          return fmt::format("AnalyzeTrace {} focus={}", opt(v.session_id), v.focus);
        } else if constexpr (std::is_same_v<T, PerfCommand::HexToDatetime>) {
          return "HexToDatetime '" + v.hex_str + "'";
        } else if constexpr (std::is_same_v<T, PerfCommand::Load>) {
          return "Load " + v.session_id;
        } else if constexpr (std::is_same_v<T, PerfCommand::Open>) {
          return "Open " + v.session_id;
        } else if constexpr (std::is_same_v<T, PerfCommand::Query>) {
          return fmt::format("Query {} '{}'", v.session_id, v.query);
        } else if constexpr (std::is_same_v<T, PerfCommand::Stop>) {
          return fmt::format("Stop {} {}", v.pid, v.output_name);
        } else if constexpr (std::is_same_v<T, PerfCommand::ThreadState>) {
          return fmt::format("ThreadState {} utid={} {}..{}", v.session_id, v.utid, v.start_ts,
                             v.end_ts);
        } else if constexpr (std::is_same_v<T, PerfCommand::Compare>) {
          return fmt::format("Compare {} {}", v.baseline_id, v.comparison_id);
        } else {
          // Whatever was not named above ends here and must have a limit. A new alternative
          // without that field stops the build at this line; one that has it would be described as
          // Traces until it gets a branch of its own.
          return fmt::format("Traces limit={}", v.limit);
        }
      },
      c.value);
}

// Each row pairs a command line with the description of the value read from it. The numbers sit on
// the edges of their types: 4294967295 is the largest 32-bit unsigned value and
// -9223372036854775808 the smallest signed 64-bit one. A list option takes commas and repeats
// together, so "1,2,3" followed by "4" gives [1,2,3,4]. Negative numbers are attached with "=" or,
// for a positional, placed after "--".
TEST(PerfArguments, ReadIntoTheRecord) {
  // What a capture or start without any switch flag must read as.
  const std::string defaults = "rs=false gm=true cs=true xr=false vk=false ext=false";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"perf", "capture"}, "Capture mode=standard duration=5000 app=none output=none " + defaults},
      // The two switches that default to true stay true with or without their flag.
      {{"perf", "capture", "--gpu-metrics", "--cpu-scheduling", "--xr-runtime", "-m", "fast",
        "--duration", "0", "--app", "com.example.game", "-o", "run1"},
       "Capture mode=fast duration=0 app='com.example.game' output='run1' rs=false gm=true "
       "cs=true xr=true vk=false ext=false"},
      {{"perf", "capture", "--duration", "4294967295", "--gpu-render-stage", "--vulkan-layer",
        "--extended-scheduling"},
       "Capture mode=standard duration=4294967295 app=none output=none rs=true gm=true cs=true "
       "xr=false vk=true ext=true"},
      {{"perf", "start"}, "Start mode=standard app=none output=none " + defaults},
      {{"perf", "start", "--mode", "xr", "-o", "bg"},
       "Start mode=xr app=none output='bg' " + defaults},
      {{"perf", "context"}, "Context none"},
      {{"perf", "context", "run1"}, "Context 'run1'"},
      {{"perf", "gpu-counters", "run1"}, "GpuCounters run1 start=[] end=[]"},
      {{"perf", "gpu-counters", "run1", "--start-ts", "1,2,3", "--start-ts", "4",
        "--end-ts=-9223372036854775808"},
       "GpuCounters run1 start=[1,2,3,4] end=[-9223372036854775808]"},
      {{"perf", "analyze-trace"}, "AnalyzeTrace none focus=overview"},
      {{"perf", "analyze-trace", "run1", "--focus", "GPU"}, "AnalyzeTrace 'run1' focus=GPU"},
      {{"perf", "hex-to-datetime", "6553F100_capture"}, "HexToDatetime '6553F100_capture'"},
      {{"perf", "load", "run1"}, "Load run1"},
      {{"perf", "open", "run1"}, "Open run1"},
      {{"perf", "query", "run1", "select 1 as b, 2 as a"}, "Query run1 'select 1 as b, 2 as a'"},
      {{"perf", "stop", "12345", "6553F100_capture"}, "Stop 12345 6553F100_capture"},
      {{"perf", "thread-state", "run1", "7"}, "ThreadState run1 utid=7 0..1000000000000000000"},
      {{"perf", "thread-state", "run1", "--start-ts=-5", "--end-ts", "5", "--", "-3"},
       "ThreadState run1 utid=-3 -5..5"},
      {{"perf", "compare", "A", "B"}, "Compare A B"},
      {{"perf", "traces"}, "Traces limit=10"},
      {{"perf", "traces", "--limit", "0"}, "Traces limit=0"},
      {{"perf", "traces", "-l", "+5"}, "Traces limit=5"},
  };
  for (const auto& [args, expected] : cases) {
    auto o = run_cli(args);
    // This has to be an ASSERT, since the next check dereferences the parsed command. The first
    // row that does not parse ends the test and shows its arguments and the parser's text.
    ASSERT_TRUE(o.cli && o.cli->command) << fmt::format("{}", fmt::join(args, " ")) << o.text;
    // std::get throws if the line was read as a different root command, so a wrong branch fails
    // the test too.
    EXPECT_EQ(describe(std::get<vorn::cli::tree::PerfArgs>(o.cli->command->value).command),
              expected);
  }
}

// Each row pairs a refused command line with a piece of the message it must produce. 4294967296 is
// one more than the largest duration accepted above. For gpu-counters "1,x" is split and only 'x'
// is blamed, whereas the --start-ts of thread-state takes one number, so '1,2' is refused as a
// whole.
TEST(PerfArguments, UsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"perf", "capture", "--gpu-metrics=false"}, "--gpu-metrics"},
      {{"perf", "capture", "--duration", "4294967296"},
       "invalid value '4294967296' for '--duration"},
      {{"perf", "stop", "12345"},
       "the following required arguments were not provided:\n  <OUTPUT_NAME>"},
      {{"perf", "stop", "4294967296", "x"}, "invalid value '4294967296' for '<PID>'"},
      {{"perf", "traces", "--limit", "-1"}, "--limit"},
      {{"perf", "compare", "A"},
       "the following required arguments were not provided:\n  <COMPARISON_ID>"},
      {{"perf", "query", "run1"}, "the following required arguments were not provided:\n  <QUERY>"},
      {{"perf", "thread-state", "run1"},
       "the following required arguments were not provided:\n  <UTID>"},
      {{"perf", "thread-state", "run1", "7", "--start-ts", "1,2"}, "invalid value '1,2'"},
      {{"perf", "gpu-counters", "run1", "--start-ts", "1,x"}, "invalid value 'x'"},
      {{"perf", "bogus"}, "unrecognized subcommand 'bogus'"},
  };
  for (const auto& [args, expected] : cases) {
    auto o = run_cli(args);
    // Usage errors are told apart from help by exit code 2 and by going to standard error. The
    // text is only searched for the expected piece, which is why the --duration row can leave its
    // closing quote open.
    EXPECT_EQ(o.exit_code, 2) << expected;
    EXPECT_TRUE(o.on_stderr);
    EXPECT_NE(o.text.find(expected), std::string::npos) << expected << "\n" << o.text;
  }
  // Naming no subcommand counts as a usage error as well: the usage line appears, but with code 2
  // on standard error, while --help below ends with 0.
  auto bare = run_cli({"perf"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.on_stderr);
  EXPECT_NE(bare.text.find("Usage: vorn perf [OPTIONS] <COMMAND>"), std::string::npos) << bare.text;
}

TEST(PerfArguments, HelpListsTheSubcommandsInOrder) {
  auto o = run_cli({"perf", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  std::size_t at = 0;
  for (const char* line : {"  capture ", "  context ", "  gpu-counters ", "  analyze-trace ",
                           "  hex-to-datetime ", "  load ", "  open ", "  query ", "  start ",
                           "  stop ", "  thread-state ", "  compare ", "  traces ", "  help "}) {
    // The search resumes where the previous name was found, so a name listed before its
    // predecessor is not found and the assertion fails. The blanks around each name keep it from
    // matching inside a longer word.
    auto found = o.text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << o.text;
    at = found;
  }
  auto open = run_cli({"perf", "open", "--help"});
  EXPECT_NE(open.text.find("Open a Perfetto trace in the Perfetto UI (ui.perfetto.dev)"),
            std::string::npos)
      << open.text;
}

// Hands from_matches hand-built matches, so that the reader's own checks are reached. On a real
// command line the parser would first refuse a missing positional, or fill in defaults such as
// mode=standard, focus=overview and limit=10.
TEST(PerfArguments, ReaderErrorsWithoutTheParser) {
  // The value that was read is dropped, because these checks only look at the error that reading
  // raises.
  auto read = [](vorn::cli::ArgMatches& m) { PerfCommand::from_matches(m); };
  vorn::test::expect_subcommand_errors(read);
  const std::pair<const char*, const char*> missing_ids[] = {
      {"capture", "mode"},       {"gpu-counters", "session_id"}, {"analyze-trace", "focus"},
      {"stop", "pid"},           {"thread-state", "session_id"}, {"traces", "limit"},
      {"compare", "baseline_id"}};
  for (const auto& [sub, id] : missing_ids) {
    vorn::cli::ArgMatches missing;
    // The subcommand is set with no values at all, so the id in the message is the one whose
    // absence the reader reports first: thread-state lacks both session_id and utid, and
    // session_id is expected.
    missing.set_subcommand(sub, {});
    // The matches are moved away here, which is why each round builds its own.
    auto error = vorn::test::reader_error(std::move(missing), read);
    EXPECT_NE(error.find(fmt::format("the following required argument was not provided: {}", id)),
              std::string::npos)
        << sub << ": " << error;
  }
}

}  // namespace
