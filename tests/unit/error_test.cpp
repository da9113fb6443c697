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

}  // namespace
