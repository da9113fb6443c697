/*
 * Binds functions from the C library and from a library that does not exist, checking that a
 * failure is kept in the object for the caller to read after binding.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace vorn::platform {
namespace {

using Strlen = std::size_t (*)(const char*);

TEST(SharedLibrary, BindsWhatTheLibraryHas) {
  auto lib = SharedLibrary::open("libc.so.6");
  Strlen length = nullptr;
  lib.bind("strlen", length);
  // Stops the test here on failure, since the call below would go through a null pointer.
  ASSERT_TRUE(lib.usable()) << lib.failure;
  EXPECT_EQ(length("four"), 4u);
}

// The first missing symbol is the reason; later ones neither replace it nor
// resolve.
TEST(SharedLibrary, TheFirstMissingSymbolMakesItUnusable) {
  auto lib = SharedLibrary::open("libc.so.6");
  Strlen missing = nullptr;
  Strlen length = nullptr;
  lib.bind("vorn_no_such_function", missing);
  // The C library does have this one, so a null result can only come from the earlier miss.
  lib.bind("strlen", length);
  EXPECT_FALSE(lib.usable());
  EXPECT_EQ(lib.failure, "libc.so.6 lacks vorn_no_such_function");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(length, nullptr);
}

TEST(SharedLibrary, AMissingLibraryGivesTheLoadersReason) {
  auto lib = SharedLibrary::open("libvorn-no-such-library.so.0");
  Strlen length = nullptr;
  // Binding without a handle must leave the loader's message in place.
  lib.bind("strlen", length);
  EXPECT_FALSE(lib.usable());
  EXPECT_EQ(lib.handle, nullptr);
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(lib.failure,
            "libvorn-no-such-library.so.0: cannot open shared object file: No such file or "
            "directory");
}

}  // namespace
}  // namespace vorn::platform
