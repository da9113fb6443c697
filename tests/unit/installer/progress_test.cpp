/*
 * Checks the text that byte formatting and the line-based progress printer produce, with time
 * under the test's control. A Recorder gives a LogProgress its clock, its line sink and a 5 s
 * interval, so moving `now` takes the place of waiting. Creation prints the start line, and later
 * position changes print only once the interval has passed.
 */
#include "installer/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::installer::format_bytes;
using vorn::installer::LogProgress;
using vorn::installer::LogProgressSetup;

TEST(FormatBytes, UnitsAndDecimals) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024.0. GiB is the largest unit, so 2^64 - 1 comes out as 2^34 of them.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.00 MiB"},
      {1572864, "1.50 MiB"},
      {1073741824, "1.00 GiB"},
      {18446744073709551615ull, "17179869184.00 GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

// A LogProgress on a clock the test moves, printing into a list.
struct Recorder {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> lines;
  // Both callbacks hold `this`, so the Recorder must stay in place and outlive the LogProgress
  // that uses them.
  LogProgressSetup setup() {
    return {[this] { return now; }, [this](std::string_view l) { lines.emplace_back(l); }, 5s};
  }
};

TEST(LogProgress, StartLineNamesWhatIsKnown) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::uint64_t> total;
    const char* line;
  };
  const Case cases[] = {
      {"file.zip", 2048, "[download] Starting file.zip (2.0 KiB)"},
      {"file.zip", std::nullopt, "[download] Starting file.zip"},
      {std::nullopt, 2048, "[download] Starting (2.0 KiB)"},
      {std::nullopt, std::nullopt, "[download] Starting"},
  };
  for (const auto& c : cases) {
    Recorder r;
    LogProgress p("download", c.message, c.total, r.setup());
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
  }
}

TEST(LogProgress, PrintsAtMostOneLineAnInterval) {
  Recorder r;
  LogProgress p("download", "f", 10 * 1048576, r.setup());
  r.now += 4999ms;
  p.inc(1048576);  // within 5 s of creation: nothing
  r.now += 1ms;
  p.inc(1048576);  // 5 s: 2 MiB in 5 s
  r.now += 2s;
  p.inc(1048576);  // 2 s after the last line: nothing
  r.now += 3s;
  // The rate is the average since creation: 5 MiB in 10 s is 512 KiB/s, which leaves 10 s for the
  // other 5 MiB. Counted from the last line it would be 3 MiB in 5 s, or 614.4 KiB/s.
  p.set_position(5 * 1048576);
  p.finish_with_message("Downloaded f");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "[download] Starting f (10.00 MiB)",
                         "[download] 20% 2.00 MiB/10.00 MiB (409.6 KiB/s, 20s remaining)",
                         "[download] 50% 5.00 MiB/10.00 MiB (512.0 KiB/s, 10s remaining)",
                         "[download] Downloaded f",
                     }));
}

TEST(LogProgress, LinesWithoutTotalOrBeyondIt) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t position;
    const char* line;
  };
  // A total of 0 shows 0% instead of dividing by it. Past the total the percentage runs on while
  // the time left stays at 0s, and a zero rate prints no estimate.
  const Case cases[] = {
      {std::nullopt, 5 * 1048576, "[merge] 5.00 MiB (1.00 MiB/s)"},
      {0, 5 * 1048576, "[merge] 0% 5.00 MiB/0 B (1.00 MiB/s, 0s remaining)"},
      {1048576, 2 * 1048576, "[merge] 200% 2.00 MiB/1.00 MiB (409.6 KiB/s, 0s remaining)"},
      {1048576, 0, "[merge] 0% 0 B/1.00 MiB (0 B/s)"},
  };
  for (const auto& c : cases) {
    Recorder r;
    LogProgress p("merge", std::nullopt, c.total, r.setup());
    r.now += 5s;
    p.set_position(c.position);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], c.line);
  }
}

}  // namespace
