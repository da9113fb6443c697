// The trace engine as a user meets it through the driver: reports of a
// fixture, and no trace processor left behind when the driver is ended.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "unit/perf/perf_standin.hpp"

namespace {

using vorn::test::fixture;
using vorn::test::StandinEnv;

vorn::platform::ProcessResult driver(std::vector<std::string> args,
                                     std::function<void(std::string_view)> on_out = {}) {
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_PERF_DRIVER};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.on_stdout = std::move(on_out);
  o.timeout = std::chrono::seconds(60);
  return vorn::platform::run_process(o);
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may itself hold blanks or parentheses, so the search is for the last ')'. The
  // parent's id starts 4 characters after it: in "7 (a) S 5" that is the 5.
  return std::atoi(text.c_str() + text.rfind(')') + 4);
}

bool ended(pid_t pid) {
  // Gives the process up to 250 x 20 ms, about five seconds, since it ends some time after the
  // driver does.
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A zombie has exited and only waits to be reaped, so state Z counts as ended, like a stat
    // file that is gone.
    if (!std::getline(stat, text) || text[text.rfind(')') + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(PerfDriver, ReportsOfFixtures) {
  StandinEnv env;
  env.add_trace("app", fixture("app_small.pftrace"));
  env.add_trace("empty", fixture("empty.pftrace"));

  auto text = driver({"analyze", "app"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("  Perfetto Trace Analysis: app\n"), std::string::npos) << text.out;
  auto json = driver({"summary", "app"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["summary"],
            "Frame rate: 63fps avg, 1 slow frames. 2 bottleneck(s) detected");
  auto compare = driver({"compare", "app", "empty"});
  EXPECT_EQ(compare.out.rfind("Trace Comparison Report\n======================\nBaseline:   app\n"
                              "Comparison: empty\n\n{\n  \"baseline\": {\n",
                              0),
            0u)
      << compare.out;
  EXPECT_EQ(driver({"traces", "plain"}).out, "empty\napp\n");
  auto missing = driver({"analyze", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("Error: Trace file not found: No trace found for session: nope", 0),
            0u)
      << missing.err;
}

TEST(PerfDriver, EndingTheDriverEndsItsTraceProcessor) {
  StandinEnv env;
  env.add_trace("app", fixture("app_small.pftrace"));
  for (int signal : {SIGTERM, SIGINT}) {
    pid_t processor = 0;
    std::string seen;
    auto result = driver({"hold", "app"}, [&](std::string_view chunk) {
      seen += chunk;
      // Output may come in pieces: the id is read once a newline shows its line is complete, and
      // the check for 0 lets one signal out.
      if (processor == 0 && seen.find('\n') != std::string::npos) {
        processor = std::atoi(seen.c_str());
        ::kill(parent_of(processor), signal);
      }
    });
    // With processor still 0, /proc/0/stat would not open and the next check would pass without
    // testing anything.
    ASSERT_GT(processor, 0) << result.err;
    EXPECT_TRUE(ended(processor)) << signal;
  }
}

}  // namespace
