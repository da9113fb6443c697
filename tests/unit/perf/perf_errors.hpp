// The text of the PerfError a call throws, for the trace engine's tests.
#pragma once

#include <string>

#include "perf/error.hpp"

namespace vorn::test {

template <typename F>
std::string perf_error_of(F&& f) {
  try {
    f();
  } catch (const perf::PerfError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace vorn::test
