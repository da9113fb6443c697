#include "adb/device.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using vorn::adb::DeviceInfo;
using vorn::adb::DeviceState;
using vorn::adb::parse_devices_output;

TEST(DeviceList, ParsesDevicesOutput) {
  struct Case {
    std::string text;
    std::vector<DeviceInfo> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"List of devices attached\n\n", {}},
      {"List of devices attached\n"
       "1WMHH8 device usb:1-1 product:P model:A_B device:D transport_id:4\n\n",
       {{"1WMHH8", DeviceState::Device, "A B", "D", "P", "4"}}},
      // The real server pads the serial column and ends lines with \n only;
      // some builds write \r\n.
      {"List of devices attached\r\n"
       "127.0.0.1:40123        device product:vyrel model:Vyrel_Pro device:eureka "
       "transport_id:1\r\n"
       "emulator-5554\toffline\r\n"
       "R3CN90   unauthorized usb:3-2 transport_id:7\r\n",
       {{"127.0.0.1:40123", DeviceState::Device, "Vyrel Pro", "eureka", "vyrel", "1"},
        {"emulator-5554", DeviceState::Offline, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"R3CN90", DeviceState::Unauthorized, std::nullopt, std::nullopt, std::nullopt, "7"}}},
      // A lone serial is skipped; state words are case-insensitive; others are unknown.
      {"lonely\nA DEVICE\nB recovery\nC sideload\n",
       {{"A", DeviceState::Device, {}, {}, {}, {}},
        {"B", DeviceState::Unknown, {}, {}, {}, {}},
        {"C", DeviceState::Unknown, {}, {}, {}, {}}}},
      // Empty values, colons inside values, later keys winning, a value cut at a blank.
      {"S device product: model:Two words device:first device:x:y\n",
       {{"S", DeviceState::Device, "Two", "x:y", "", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices_output(c.text), c.expected) << c.text;
}

TEST(DeviceList, JsonForm) {
  nlohmann::ordered_json full = DeviceInfo{"S", DeviceState::Device, "M", "D", "P", "4"};
  EXPECT_EQ(
      full.dump(),
      R"({"id":"S","state":"device","model":"M","device":"D","product":"P","transport_id":"4"})");
  nlohmann::ordered_json bare = DeviceInfo{"S", DeviceState::Offline, {}, {}, {}, {}};
  EXPECT_EQ(bare.dump(), R"({"id":"S","state":"offline"})");
}

}  // namespace
