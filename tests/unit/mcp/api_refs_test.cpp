#include "mcp/tools/api_refs.hpp"

#include <gtest/gtest.h>

namespace vorn::mcp::tools {
namespace {

TEST(ApiRefTexts, Statistics) {
  EXPECT_EQ(format_api_ref_stats({}), "# API Reference Index Statistics\n\n**Loaded engines:** \n");
  EXPECT_EQ(format_api_ref_stats({{"unity", 120, {{"method", 100}, {"class", 20}}},
                                  {"unreal_ue5", 7, {}}}),
            "# API Reference Index Statistics\n\n**Loaded engines:** unity, unreal_ue5\n\n"
            "## unity\n- **120** total indexed entries\n  - **20** class(s)\n"
            "  - **100** method(s)\n\n## unreal_ue5\n- **7** total indexed entries\n");
}

TEST(ApiRefTexts, Details) {
  EXPECT_EQ(format_api_ref_details({"Grab", "class", "unity", "Line 1\nLine 2", {}}),
            "# Grab\nType: class\nEngine: unity\n\nLine 1\nLine 2");
  EXPECT_EQ(format_api_ref_details({"Grab", "method", "unity", "", {{"OnSelect", "event"}}}),
            "# Grab\nType: method\nEngine: unity\n\n\n\n"
            "## Available subsections (use get_api_details to expand):\n  - OnSelect (event)");
}

}  // namespace
}  // namespace vorn::mcp::tools
