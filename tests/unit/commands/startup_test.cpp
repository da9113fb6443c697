#include <gtest/gtest.h>

#include "commands/startup.hpp"
#include "util/text.hpp"

using namespace vorn;

TEST(DataCollectionNotice, WrapsWithinEightyColumns) {
  auto notice = commands::data_collection_notice("vorn");
  for (const auto& line : notice) EXPECT_LE(utf8_length(line), 80u) << line;
  EXPECT_EQ(notice.back(),
            "safety, security and integrity. Run `vorn telemetry about` to learn more.");
  std::string joined;
  for (const auto& l : notice) joined += (joined.empty() ? "" : " ") + l;
  EXPECT_NE(joined.find("Run `vorn telemetry about`"), std::string::npos);
}
