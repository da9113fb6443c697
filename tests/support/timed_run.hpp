// Runs a child that a test waits for at most its time limit. A child stopped
// by that limit fails the test with what it wrote meanwhile, so a hang shows
// where it hung instead of a bare exit code of -1.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process.hpp"

namespace vorn::test {

inline platform::ProcessResult run_within_time_limit(const platform::ProcessOptions& options) {
  auto result = platform::run_process(options);
  if (result.timed_out) {
    ADD_FAILURE() << fmt::format(
        "`{}` did not end within its time limit of {} ms and was killed.\n"
        "Its standard output:\n{}\nIts standard error:\n{}",
        fmt::join(options.argv, " "), options.timeout ? options.timeout->count() : 0, result.out,
        result.err);
  }
  return result;
}

}  // namespace vorn::test
