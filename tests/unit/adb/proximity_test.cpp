/*
 * Checks how a headset's power manager report becomes a ProximityStatus and then JSON. Each test
 * feeds literal text to parse_proximity_status and compares the whole result, message included.
 * The virtual proximity state line decides the enabled flag and the message, and its absence is an
 * error; the other two lines only fill optional fields.
 */
#include "adb/proximity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adb/error.hpp"

namespace {

using vorn::adb::parse_proximity_status;
using vorn::adb::ProximityStatus;

// CLOSE gives kAwake and FAR gives kOff; other values, even unknown ones such as "far", give
// kNormal.
const std::string kNormal = "Proximity sensor: enabled (normal behavior)";
const std::string kAwake = "Proximity sensor: overridden (headset stays awake regardless of wear)";
const std::string kOff = "Proximity sensor: overridden (headset forced off regardless of wear)";

TEST(Proximity, ParsesThePowerManagerReport) {
  struct Case {
    std::string output;
    ProximityStatus expected;
  };
  // In the expected values nullopt means no line matched, while false means one did with a value
  // other than "true": "TRUE" gives false. The first row also shows that indentation and the "\r"
  // before a newline stay out of the values.
  const Case cases[] = {
      {"VrPowerManager:\r\n    Virtual proximity state: CLOSE\r\n  State: ACTIVE\r\n"
       "  isAutosleepDisabled: true\r\n",
       {false, "CLOSE", "ACTIVE", true, kAwake}},
      {"Virtual proximity state:   FAR  \n", {false, "FAR", std::nullopt, std::nullopt, kOff}},
      {"Virtual proximity state: DISABLED\n",
       {true, "DISABLED", std::nullopt, std::nullopt, kNormal}},
      // Values are compared exactly.
      {"Virtual proximity state: far\n", {true, "far", std::nullopt, std::nullopt, kNormal}},
      {"Virtual proximity state: DISABLED\nisAutosleepDisabled: TRUE\n",
       {true, "DISABLED", std::nullopt, false, kNormal}},
      // A label without its blank, or with nothing after it, does not match.
      {"isAutosleepDisabled:true\nState:\nVirtual proximity state: DISABLED\n",
       {true, "DISABLED", std::nullopt, std::nullopt, kNormal}},
      // The first matching line counts; "state: " in lower case is another label.
      {"state: x\nState: FIRST\nState: SECOND\nVirtual proximity state: DISABLED\n",
       {true, "DISABLED", "FIRST", std::nullopt, kNormal}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proximity_status(c.output), c.expected) << c.output;
}

// Without the state line the report says nothing of the sensor: no answer,
// rather than "enabled".
TEST(Proximity, AReportWithoutItsStateLineIsNoAnswer) {
  // The third output has both optional lines intact, yet they cannot stand in for the missing
  // state.
  for (const char* output : {"", "nothing of interest\n", "State: AWAKE\nisAutosleepDisabled: false\n",
                             "Virtual proximity state: \n", "Virtual proximity state:CLOSE\n"}) {
    try {
      parse_proximity_status(output);
      // Reached only when the parser returns normally; the loop then goes on to the remaining
      // outputs.
      ADD_FAILURE() << output;
    } catch (const vorn::adb::AdbError& e) {
      EXPECT_EQ(e.kind(), vorn::adb::AdbError::Kind::ParseError) << output;
      EXPECT_STREQ(e.what(),
                   "Failed to parse ADB output: dumpsys vrpowermanager printed no \"Virtual "
                   "proximity state:\" line")
          << output;
    }
  }
}

TEST(Proximity, JsonLeavesOutAbsentFields) {
  // ordered_json keeps insertion order, so the string comparisons below also fix the order of the
  // keys.
  nlohmann::ordered_json full = parse_proximity_status(
      "Virtual proximity state: CLOSE\nState: ACTIVE\nisAutosleepDisabled: false\n");
  EXPECT_EQ(full.dump(2),
            "{\n  \"enabled\": false,\n  \"prox_override\": \"CLOSE\",\n  \"power_state\": "
            "\"ACTIVE\",\n  \"autosleep_disabled\": false,\n  \"message\": \"" +
                kAwake + "\"\n}");
  // Both optional fields are empty here, so their keys vanish instead of appearing as null,
  // whereas the false above was written out.
  nlohmann::ordered_json bare = parse_proximity_status("Virtual proximity state: DISABLED\n");
  EXPECT_EQ(bare.dump(),
            R"({"enabled":true,"prox_override":"DISABLED","message":")" + kNormal + "\"}");
}

}  // namespace
