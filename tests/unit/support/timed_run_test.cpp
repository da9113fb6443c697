// The tests' runner of children with a time limit: a child the limit stops
// fails the test with what it wrote, so a hang says where it hung.
#include "support/timed_run.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// A child that writes to both outputs and then waits past its limit.
void run_past_its_limit() {
  vorn::platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo waiting; echo no answer >&2; exec sleep 30"};
  o.timeout = std::chrono::milliseconds(500);
  vorn::test::run_within_time_limit(o);
}

TEST(TimedRun, AChildStoppedByItsTimeLimitFailsTheTestWithWhatItWrote) {
  EXPECT_NONFATAL_FAILURE(
      run_past_its_limit(),
      "`/bin/sh -c echo waiting; echo no answer >&2; exec sleep 30` did not end within its time "
      "limit of 500 ms and was killed.\nIts standard output:\nwaiting\n\nIts standard error:\n"
      "no answer\n");
}

TEST(TimedRun, AChildThatEndsInTimeIsOnlyRun) {
  vorn::platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo done; exit 3"};
  o.timeout = std::chrono::seconds(30);
  const auto result = vorn::test::run_within_time_limit(o);
  EXPECT_FALSE(HasFailure());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "done\n");
}

}  // namespace
