// The traces directory: where it is, the session ids in it, the file of an id,
// the newest id, and the time a generated id was taken.
#include "perf/traces.hpp"

#include <gtest/gtest.h>

#include "perf/error.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/perf/perf_errors.hpp"

namespace {

using vorn::perf::PerfError;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::write_file;
namespace fs = std::filesystem;

using vorn::test::perf_error_of;

TEST(TracesDir, EnvironmentFirstThenTheRoamingFolder) {
  TempDir tmp;
  {
    // The relative path is expected back exactly as set, not made absolute. The inner block ends
    // this override before the next one names the same variable.
    ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", "rel/traces"}};
    EXPECT_EQ(vorn::perf::traces_dir(), fs::path("rel/traces"));
  }
  // Pointing XDG_CONFIG_HOME into the temporary folder keeps the expected path independent of the
  // machine the test runs on.
  ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", std::nullopt},
                {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  EXPECT_EQ(vorn::perf::traces_dir(), tmp / "xdg" / "kzp" / "traces");
}

TEST(ListTraces, NewestGeneratedIdFirstAndOnlyTraceFiles) {
  TempDir tmp;
  for (const char* name :
       {"6553F100_capture.pftrace", "6553F200_capture.ptrace", "notes.txt", "old.PFTRACE",
        "B_capture.pftrace", "x.pftrace", "x.ptrace", ".pftrace"}) {
    write_file(tmp / name, "t");
  }
  // Ids come in descending text order, which puts the later of two equally long hex stamps first.
  // B_capture precedes 6553F200_capture because 'B' sorts after '6', although 0xB is the far
  // smaller number. x appears twice, once for each extension, as duplicates are kept. The
  // upper-case extension, the .txt file and the bare ".pftrace", which has no stem, are left out.
  EXPECT_EQ(
      vorn::perf::list_traces_in(tmp.path(), 10),
      (std::vector<vorn::util::OutsideText>{"x", "x", "B_capture", "6553F200_capture",
                                            "6553F100_capture"}));
  EXPECT_EQ(vorn::perf::list_traces_in(tmp.path(), 1),
            std::vector<vorn::util::OutsideText>{"x"});
  // A limit of zero, a missing directory and no directory at all each give an empty list, not an
  // error.
  EXPECT_TRUE(vorn::perf::list_traces_in(tmp.path(), 0).empty());
  EXPECT_TRUE(vorn::perf::list_traces_in(tmp / "missing", 10).empty());
  EXPECT_TRUE(vorn::perf::list_traces_in(std::nullopt, 10).empty());
}

TEST(FindTraceFile, PftraceBeforePtraceAndClearMessages) {
  TempDir tmp;
  ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", tmp.path().string()}};
  write_file(tmp / "x.pftrace", "a");
  write_file(tmp / "x.ptrace", "b");
  write_file(tmp / "y.ptrace", "c");
  EXPECT_EQ(vorn::perf::find_trace_file("x"), tmp / "x.pftrace");
  EXPECT_EQ(vorn::perf::find_trace_file("y"), tmp / "y.ptrace");
  EXPECT_EQ(
      perf_error_of([] { vorn::perf::find_trace_file("z"); }),
      "Trace file not found: No trace found for session: z (tried z.pftrace and z.ptrace in " +
          tmp.path().string() + ")");
}

TEST(FindTraceFile, IdsThatAreNoPlainFileNameAreRefused) {
  TempDir tmp;
  ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", (tmp / "traces").string()}};
  // Joined to the traces directory, "../secret" plus the extension spells this file's path. The
  // expected message must therefore come from the check of the id, not from a failed lookup.
  write_file(tmp / "secret.pftrace", "s");
  const std::pair<std::string, const char*> cases[] = {
      {"../secret", "'../secret' holds a path separator or NUL"},
      {"..", "'..' is not a file name"},
      {"", "it is empty"},
  };
  for (const auto& [id, problem] : cases) {
    EXPECT_EQ(
        perf_error_of([&] { vorn::perf::find_trace_file(id); }),
        "Invalid session ID: " + id + " (a session id names one trace file: " + problem + ")");
  }
}

TEST(ResolveSessionId, GivenIdUnchangedElseTheNewest) {
  TempDir tmp;
  ScopedEnv env{{"KTLW_PERFETTO_TRACES_PATH", tmp.path().string()}};
  // No file exists yet, so a given id comes back without any lookup. An empty string counts as
  // given too; just nullopt asks for the newest.
  EXPECT_EQ(vorn::perf::resolve_session_id("missing"), "missing");
  EXPECT_EQ(vorn::perf::resolve_session_id(""), "");
  // This has to run before the files below are written, since it needs an empty directory.
  EXPECT_EQ(perf_error_of([] { vorn::perf::resolve_session_id(std::nullopt); }),
            "Invalid session ID: No traces available. Capture a trace first with "
            "capture_perfetto_trace, or provide a session_id explicitly.");
  write_file(tmp / "6553F100_capture.pftrace", "t");
  write_file(tmp / "6553F200_capture.pftrace", "t");
  EXPECT_EQ(vorn::perf::resolve_session_id(std::nullopt), "6553F200_capture");
}

TEST(HexTimestamp, Table) {
  // The digits end at the first underscore: "+10_x_y" reads as hex 10, which is 16. A sign and
  // either letter case are accepted, a 0x prefix or an inner space is not. 7FFFFFFFFFFFFFFF fits a
  // signed 64-bit integer and is still refused, so the accepted range is narrower than that type.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"6553F100_capture", 1700000000},
      {"6553f100", 1700000000},
      {"-1", -1},
      {"+10_x_y", 16},
      {"0x10", std::nullopt},
      {"_capture", std::nullopt},
      {"", std::nullopt},
      {"12 3", std::nullopt},
      {"7FFFFFFFFFFFFFFF", std::nullopt},
      {"10000000000000000", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    auto got = vorn::perf::parse_hex_timestamp(text);
    if (seconds) {
      // A fatal assertion, because the next line dereferences the optional.
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->time_since_epoch().count(), *seconds) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

}  // namespace
