// The messages of what a call throws, outermost first, so that a test
// compares a whole error chain at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vorn::test {

// {"(no error)"} when the call returns.
inline std::vector<std::string> error_chain_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return vorn::error_chain(e);
  }
  return {"(no error)"};
}

}  // namespace vorn::test
