#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/executable.hpp"

namespace {

// An installed program finds its files under its prefix, a built one beside
// itself.
TEST(CompanionFolder, InstalledOrBuilt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/vorn", "/usr/lib/vorn"},
      {"/usr/local/bin/vorn", "/usr/local/lib/vorn"},
      {"/home/ann/.local/bin/vorn", "/home/ann/.local/lib/vorn"},
      {"/bin/vorn", "/lib/vorn"},
      {"/home/ann/vorn/build/vorn", "/home/ann/vorn/build"},
      {"/tmp/bin-old/vorn", "/tmp/bin-old"},
      {"/opt/bin/tools/vorn", "/opt/bin/tools"},
  };
  for (const auto& [program, folder] : cases) {
    EXPECT_EQ(vorn::platform::companion_folder(program).string(), folder) << program;
  }
}

}  // namespace
