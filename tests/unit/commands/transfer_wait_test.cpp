#include "commands/transfer_wait.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(TransferWaiting, TheLineSaysHowLongAndUntilWhen) {
  struct Case {
    milliseconds silent, ceiling;
    std::string line;
  };
  const Case cases[] = {
      {milliseconds(30000), milliseconds(300000),
       "Waiting for the device: nothing received for 30 s (the transfer stops after 300 s "
       "without data)"},
      {milliseconds(150), milliseconds(1500),
       "Waiting for the device: nothing received for 0.15 s (the transfer stops after 1.5 s "
       "without data)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::commands::transfer_waiting_line(c.silent, c.ceiling), c.line);
  }
}

}  // namespace
