#include <gtest/gtest.h>

#include "util/log.hpp"
#include "util/text.hpp"

using namespace vorn;

namespace {

std::size_t cost(const std::vector<std::string>& lines, std::size_t width) {
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::size_t slack = width - utf8_length(lines[i]);
    total += slack * slack;
  }
  return total;
}

TEST(OptimalFit, NeverOverWidthAndBetterThanGreedy) {
  // Greedy fills "aaa bb" first and leaves a ragged paragraph.
  auto optimal = wrap_optimal_fit("aaa bb cc ddddd", 6);
  EXPECT_EQ(optimal, (std::vector<std::string>{"aaa", "bb cc", "ddddd"}));
  auto greedy = wrap_greedy("aaa bb cc ddddd", 6);
  EXPECT_EQ(greedy, (std::vector<std::string>{"aaa bb", "cc", "ddddd"}));
  EXPECT_LT(cost(optimal, 6), cost(greedy, 6));

  EXPECT_EQ(wrap_optimal_fit("averyveryverylongword x", 5),
            (std::vector<std::string>{"averyveryverylongword", "x"}));
  EXPECT_TRUE(wrap_optimal_fit("", 80).empty());
}

TEST(Logging, LevelsFromTheVerbosityOffset) {
  using log::Level;
  const std::pair<int, Level> cases[] = {{-5, Level::Off}, {-2, Level::Off}, {-1, Level::Error},
                                         {0, Level::Warn},  {1, Level::Info},  {2, Level::Debug},
                                         {3, Level::Trace}, {9, Level::Trace}};
  for (auto [offset, level] : cases) EXPECT_EQ(log::level_for_offset(offset), level) << offset;
}

TEST(Logging, FilterDirectives) {
  int valid = 0;
  auto f = log::Filter::parse("info, adb=trace,bogus=loud,=debug,  telemetry = off ,nonsense", &valid);
  EXPECT_EQ(valid, 3);
  EXPECT_EQ(f.default_level, log::Level::Info);
  EXPECT_EQ(f.level_for("adb"), log::Level::Trace);
  EXPECT_EQ(f.level_for("adb::wire"), log::Level::Trace);
  EXPECT_EQ(f.level_for("adbx"), log::Level::Info);
  EXPECT_EQ(f.level_for("telemetry"), log::Level::Off);
  log::Filter::parse("", &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(log::Filter::parse("").default_level, log::Level::Error);
}

TEST(Logging, LineFormat) {
  // 2026-01-02T03:04:05.000007Z
  long long micros = 1767323045LL * 1000000 + 7;
  EXPECT_EQ(log::format_line(log::Level::Warn, "hello", false, micros),
            "2026-01-02T03:04:05.000007Z  WARN hello");
  EXPECT_EQ(log::format_line(log::Level::Error, "x", false, micros),
            "2026-01-02T03:04:05.000007Z ERROR x");
  EXPECT_EQ(log::format_line(log::Level::Info, "x", true, micros),
            "\x1b[2m2026-01-02T03:04:05.000007Z\x1b[0m \x1b[32m INFO\x1b[0m x");
  // What a headset or a server sent, quoted in a message, is shown and never
  // obeyed.
  EXPECT_EQ(log::format_line(log::Level::Warn, "Raw output: \x1b]0;PWNED\x07\x1b[2Jx", true, micros),
            "\x1b[2m2026-01-02T03:04:05.000007Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "Raw output: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jx");
}

// A message is one line of the log, whatever it quotes: every character that
// a reader of a text file takes for a line end is escaped, so that no quoted
// text reads as a line of the log's own.
TEST(Logging, AMessageStaysOnItsLine) {
  const long long micros = 1767323045LL * 1000000 + 7;
  const std::string forged = "2026-01-01T00:00:00.000000Z  INFO forged";
  struct Case {
    const char* name;
    std::string line_end;
    std::string escaped;
  };
  const Case cases[] = {
      {"LF", "\n", "\\u{a}"},
      {"CR LF", "\r\n", "\\u{d}\\u{a}"},
      {"CR", "\r", "\\u{d}"},
      {"VT", "\v", "\\u{b}"},
      {"FF", "\f", "\\u{c}"},
      {"NEL", "\u0085", "\\u{85}"},
      {"line separator", "\u2028", "\\u{2028}"},
      {"paragraph separator", "\u2029", "\\u{2029}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log::format_line(log::Level::Warn, "name: x" + c.line_end + forged, false, micros),
              "2026-01-02T03:04:05.000007Z  WARN name: x" + c.escaped + forged);
  }
}

// A message that ends with a line end (a reply quoted whole) ends there: one
// line end at its very end is no part of it; anything else stays escaped.
TEST(Logging, OneLineEndAtTheEndIsNoPartOfTheMessage) {
  const long long micros = 1767323045LL * 1000000 + 7;
  const std::pair<std::string, std::string> cases[] = {
      {"Raw output: x\n", "Raw output: x"},
      {"Raw output: x\r\n", "Raw output: x"},
      {"Raw output: x\n\n", "Raw output: x\\u{a}"},
      {"Raw output: x\r", "Raw output: x\\u{d}"},
      {"\n", ""},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(log::format_line(log::Level::Warn, message, false, micros),
              "2026-01-02T03:04:05.000007Z  WARN " + shown)
        << message;
  }
}

// A text meant as several lines keeps its own lines; a line end that the
// first line quotes, or any other inside one of them, stays on its line.
TEST(Logging, AHelpTextKeepsItsLines) {
  const long long micros = 1767323045LL * 1000000 + 7;
  EXPECT_EQ(log::format_line(log::Level::Warn, "Device x\ny is offline.", false, micros,
                             "Try:\n  1. one\r\n  2. t\u2028wo\n"),
            "2026-01-02T03:04:05.000007Z  WARN Device x\\u{a}y is offline.\n"
            "Try:\n"
            "  1. one\n"
            "  2. t\\u{2028}wo");
}

}  // namespace
