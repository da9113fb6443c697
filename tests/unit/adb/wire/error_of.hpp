// The WireError a call throws, for tests that compare its kind and text.
#pragma once

#include <gtest/gtest.h>

#include "adb/wire/error.hpp"

namespace vorn::adb::wire::testing {

template <typename F>
WireError error_of(F&& call) {
  try {
    call();
  } catch (const WireError& e) {
    return e;
  }
  ADD_FAILURE() << "no WireError thrown";
  return WireError(WireErrorKind::Io, "(none)");
}

}  // namespace vorn::adb::wire::testing
