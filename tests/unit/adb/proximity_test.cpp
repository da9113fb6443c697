#include "adb/proximity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using vorn::adb::parse_proximity_status;
using vorn::adb::ProximityStatus;

const std::string kNormal = "Proximity sensor: enabled (normal behavior)";
const std::string kAwake = "Proximity sensor: overridden (headset stays awake regardless of wear)";
const std::string kOff = "Proximity sensor: overridden (headset forced off regardless of wear)";

TEST(Proximity, ParsesThePowerManagerReport) {
  struct Case {
    std::string output;
    ProximityStatus expected;
  };
  const Case cases[] = {
      {"nothing of interest\n", {true, std::nullopt, std::nullopt, std::nullopt, kNormal}},
      {"VrPowerManager:\r\n    Virtual proximity state: CLOSE\r\n  State: ACTIVE\r\n"
       "  isAutosleepDisabled: true\r\n",
       {false, "CLOSE", "ACTIVE", true, kAwake}},
      {"Virtual proximity state:   FAR  \n", {false, "FAR", std::nullopt, std::nullopt, kOff}},
      // Values are compared exactly.
      {"Virtual proximity state: far\n", {true, "far", std::nullopt, std::nullopt, kNormal}},
      {"isAutosleepDisabled: TRUE\n", {true, std::nullopt, std::nullopt, false, kNormal}},
      // A label without its blank, or with nothing after it, does not match.
      {"isAutosleepDisabled:true\nState:\nVirtual proximity state: \n",
       {true, std::nullopt, std::nullopt, std::nullopt, kNormal}},
      // The first matching line counts; "state: " in lower case is another label.
      {"state: x\nState: FIRST\nState: SECOND\n",
       {true, std::nullopt, "FIRST", std::nullopt, kNormal}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proximity_status(c.output), c.expected) << c.output;
}

TEST(Proximity, JsonLeavesOutAbsentFields) {
  nlohmann::ordered_json full = parse_proximity_status(
      "Virtual proximity state: CLOSE\nState: ACTIVE\nisAutosleepDisabled: false\n");
  EXPECT_EQ(full.dump(2),
            "{\n  \"enabled\": false,\n  \"prox_override\": \"CLOSE\",\n  \"power_state\": "
            "\"ACTIVE\",\n  \"autosleep_disabled\": false,\n  \"message\": \"" +
                kAwake + "\"\n}");
  nlohmann::ordered_json bare = parse_proximity_status("");
  EXPECT_EQ(bare.dump(), R"({"enabled":true,"message":")" + kNormal + "\"}");
}

}  // namespace
