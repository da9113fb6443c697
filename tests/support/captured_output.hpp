// What a piece of code writes on standard error, captured through gtest; the
// capture always ends, also when the code throws, so a later test can
// capture again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::test {

inline std::string stderr_of(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

}  // namespace vorn::test
