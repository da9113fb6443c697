#include "adb/device.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/adb_failure.hpp"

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
      // State words are case-insensitive; others are unknown.
      {"A DEVICE\nB recovery\nC sideload\n",
       {{"A", DeviceState::Device, {}, {}, {}, {}},
        {"B", DeviceState::Unknown, {}, {}, {}, {}},
        {"C", DeviceState::Unknown, {}, {}, {}, {}}}},
      // Empty values, colons inside values, later keys winning, a model cut at a blank.
      {"S device product: model:Two words device:first device:x:y\n",
       {{"S", DeviceState::Device, "Two", "x:y", "", std::nullopt}}},
      // adb writes the product and the device as the banner gave them, blanks too.
      {"S device product:Vy rel sim model:M device:d  x transport_id:1\n",
       {{"S", DeviceState::Device, "M", "d x", "Vy rel sim", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devices_output(c.text), c.expected) << c.text;
}

// Lines as Debian's adb and its server write them, in every state they know.
TEST(DeviceList, RealAdbLines) {
  struct Case {
    std::string line;
    DeviceInfo expected;
  };
  const Case cases[] = {
      {"0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules "
       "wrong?); see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:3",
       {"0123456789ABCDEF", DeviceState::Unknown, {}, {}, {}, "3"}},
      {"0123456789ABCDEF\tno permissions (missing udev rules? user is in the plugdev group); see "
       "[http://developer.android.com/tools/device.html]",
       {"0123456789ABCDEF", DeviceState::Unknown, {}, {}, {}, {}}},
      {"HS1                    unauthorized usb:1-2 transport_id:2",
       {"HS1", DeviceState::Unauthorized, {}, {}, {}, "2"}},
      {"HS2                    authorizing usb:1-3 transport_id:5",
       {"HS2", DeviceState::Unknown, {}, {}, {}, "5"}},
      {"127.0.0.1:40001        offline transport_id:6",
       {"127.0.0.1:40001", DeviceState::Offline, {}, {}, {}, "6"}},
      {"HS3                    recovery product:vyrel2 model:Vyrel_2 device:vyrel2 transport_id:7",
       {"HS3", DeviceState::Unknown, "Vyrel 2", "vyrel2", "vyrel2", "7"}},
      {"HS4\tbootloader", {"HS4", DeviceState::Unknown, {}, {}, {}, {}}},
      {"HS5\tno device", {"HS5", DeviceState::Unknown, {}, {}, {}, {}}},
      // Control characters are the entry's own: kept for whoever shows it to escape.
      {"HS\x1b[31m6\tdevice model:\x07" "bell", {"HS\x1b[31m6", DeviceState::Device, "\x07" "bell", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_devices_output("List of devices attached\n" + c.line + "\n\n"),
              std::vector<DeviceInfo>{c.expected})
        << c.line;
  }
}

// A server that sends garbage must not look like one without devices.
TEST(DeviceList, TextThatIsNoListingIsAnError) {
  const std::pair<std::string, std::string> cases[] = {
      {"List of devices attached\nhello\n", R"(unexpected line in the device list: \"hello\")"},
      {"lonely\nA device\n", R"(unexpected line in the device list: \"lonely\")"},
      {"\x01\x02garbage\n", R"(unexpected line in the device list: \"\\u{1}\\u{2}garbage\")"},
      {"HS1 12:34\n", R"(unexpected line in the device list: \"HS1 12:34\")"},
      {"\x1b[2J\x1b[H \x1b]0;x\x07\n",
       R"(unexpected line in the device list: \"\\u{1b}[2J\\u{1b}[H \\u{1b}]0;x\\u{7}\")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(vorn::test::adb_failure_of([&] { parse_devices_output(text); }),
              "ParseError(\"" + expected + "\")")
        << text;
  }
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
