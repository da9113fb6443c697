// The AdbError a call ends with, in its debug form ("" when it succeeds), so
// that tables of cases can compare kind and data in one text.
#pragma once

#include <functional>
#include <string>

#include "adb/error.hpp"

namespace vorn::test {

inline std::string adb_failure_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const adb::AdbError& e) {
    return e.debug_text();
  }
}

}  // namespace vorn::test
