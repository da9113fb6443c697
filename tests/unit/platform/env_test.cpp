// A clock that a test sets through the environment: only a whole number of
// milliseconds, at most an hour, changes it; anything else leaves the clock
// as users have it.
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(EnvMilliseconds, OnlyAWholeNumberWithinAnHourSetsTheClock) {
  constexpr const char* kName = "VORN_ENV_TEST_CLOCK_MS";
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 2000ms},
      {"", 2000ms},
      {"0", 0ms},
      {"50", 50ms},
      {"3600000", 3600000ms},
      {"3600001", 2000ms},
      {"18446744073709551616", 2000ms},
      {"-1", 2000ms},
      {" 50", 2000ms},
      {"50 ", 2000ms},
      {"50ms", 2000ms},
      {"1.5", 2000ms},
      {"+50", 2000ms},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(vorn::platform::env_milliseconds(kName, 2000ms), expected);
  }
  unsetenv(kName);
}

}  // namespace
