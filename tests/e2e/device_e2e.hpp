// What a vorn run shows the user, for the device end-to-end tests of the
// files and capture commands, which run every case with both backends.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/device_harness.hpp"

namespace vorn::test {

struct Shown {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const Shown&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "exit " << s.code << "\n--- stdout\n" << s.out << "--- stderr\n" << s.err;
}

inline Shown shown(const platform::ProcessResult& r) {
  return {r.exit_code, r.out, r.err};
}

inline Shown success(std::string out) {
  return {0, std::move(out), ""};
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Cli ? "Cli" : "Builtin";
}

// The names the app and device suites give the two backends.
inline std::string adb_backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Cli ? "AdbExecutable" : "BuiltIn";
}

inline SimOptions sim_with(std::string overrides_json) {
  SimOptions o;
  o.overrides_json = std::move(overrides_json);
  return o;
}

}  // namespace vorn::test
