#include "adb/adb_process.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

// A silent transfer is told of in tenths of its ceiling, each step once; a
// transfer that moves again starts over.
TEST(SilenceNotices, TellTheSilenceInTenthsOfTheCeiling) {
  struct Case {
    std::vector<int> observed;
    std::vector<int> told;
  };
  const Case cases[] = {
      {{100, 149}, {}},
      {{100, 150, 200, 299, 300, 450, 1400}, {150, 300, 450, 1350}},
      {{150, 160, 40, 120, 150, 310}, {150, 150, 300}},
  };
  for (const auto& c : cases) {
    std::vector<int> told;
    vorn::adb::CallLimits limits;
    limits.on_silence = [&](milliseconds silent, milliseconds ceiling) {
      EXPECT_EQ(ceiling, milliseconds(1500));
      told.push_back(static_cast<int>(silent.count()));
    };
    vorn::adb::SilenceNotices notices(limits, milliseconds(1500));
    for (int silent : c.observed) notices.observe(milliseconds(silent));
    EXPECT_EQ(told, c.told) << ::testing::PrintToString(c.observed);
  }
}

}  // namespace
