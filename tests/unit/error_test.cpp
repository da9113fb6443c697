#include "util/error.hpp"

#include <gtest/gtest.h>

namespace {

struct ReportCase {
  std::vector<std::string> chain;
  std::string expected;
};

TEST(ErrorReport, Layouts) {
  const ReportCase cases[] = {
      {{"device not found"}, "Error: device not found\n"},
      {{"failed to read config", "permission denied"},
       "Error: failed to read config\n\nCaused by:\n    permission denied\n"},
      {{"failed to list devices", "adb failed", "line one\nline two"},
       "Error: failed to list devices\n\nCaused by:\n"
       "    0: adb failed\n    1: line one\n       line two\n"},
      {{"outer", "multi\nline"}, "Error: outer\n\nCaused by:\n    multi\n    line\n"},
      // A headset's or a server's words, wherever in the chain, are shown and
      // never obeyed: a title, a cleared screen, a reordered name.
      {{"ls: \x1b]0;PWNED\x07\x1b[2Jgone\r\n"}, "Error: ls: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jgone\r\n\n"},
      {{"failed to list files", "x\xE2\x80\xAEnib.exe: \x1b[31mred\nnext"},
       "Error: failed to list files\n\nCaused by:\n    x\\u{202e}nib.exe: \\u{1b}[31mred\n    next\n"},
      {{"failed", "adb failed", "\xC2\x9B" "2J"}, "Error: failed\n\nCaused by:\n    0: adb failed\n    1: \\u{9b}2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::format_error_report(c.chain), c.expected);
}

TEST(ErrorReport, ChainFollowsNestedExceptions) {
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(vorn::Error("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(vorn::error_chain(e), (std::vector<std::string>{"outer", "inner"}));
  }
}

// What a headset or a program printed ends with its line end; the report
// gets no blank line from it, wherever in the chain it stands.
TEST(ErrorReport, AQuotedLineEndIsNoPartOfTheMessage) {
  struct Case {
    std::string outer;
    std::string inner;
    std::string report;
  };
  const Case cases[] = {
      {"Failed to list files", "ADB command failed: ls: /x: No such file or directory\n",
       "Error: Failed to list files\n\nCaused by:\n    ADB command failed: ls: /x: No such file "
       "or directory\n"},
      {"Failed: rm: /x: Permission denied\r\n", "closed\n\n",
       "Error: Failed: rm: /x: Permission denied\n\nCaused by:\n    closed\n"},
      // Line ends inside a message stay.
      {"outer", "one\ntwo\n", "Error: outer\n\nCaused by:\n    one\n    two\n"},
  };
  for (const auto& c : cases) {
    try {
      try {
        throw vorn::Error(c.inner);
      } catch (...) {
        std::throw_with_nested(vorn::Error(c.outer));
      }
    } catch (const std::exception& e) {
      EXPECT_EQ(vorn::format_error_report(vorn::error_chain(e)), c.report) << c.inner;
    }
  }
}

}  // namespace
