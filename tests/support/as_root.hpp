// Tests that only root may run: acting as another user of the machine (a
// child gives up root to act as nobody), mounting a disk. Their suites are
// named "…AsRoot" and skip
// every test they hold when not run as root, saying kNeedsRoot; CTest takes
// that text for a skip in those suites' entries alone
// (cmake/gtest_suites_discover.cmake), so an entry whose tests asserted
// nothing shows as skipped, not as passed. A suite that also holds tests
// that need no root would hide their failures behind that skip: it is never
// named so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vorn::test {

inline constexpr const char* kNeedsRoot = "skipped: this test needs root";

// What a test says when root here lacks a right it needs (mounting, a
// namespace of its own), as in some containers. CTest takes it for a skip as
// it takes kNeedsRoot; such a test is the only one of its suite, so that its
// skip hides no other test's failure.
inline std::string needs_right_of_root(const char* right) {
  return std::string(kNeedsRoot) + " with the right to " + right + ", which root lacks here";
}

// The fixture of such a suite, over the fixture `Base` it would have had.
template <typename Base = ::testing::Test>
class AsRoot : public Base {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Base::SetUp();
  }
};

}  // namespace vorn::test
