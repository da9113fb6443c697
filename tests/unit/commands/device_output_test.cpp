// The printed forms of the device command's results: the device list in its
// three forms, the text reports, and the JSON records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/device.hpp"
#include "commands/health.hpp"
#include "device/device.hpp"
#include "device/health.hpp"
#include "device/testing.hpp"
#include "util/output.hpp"

namespace {

using vorn::OutputFormat;
using vorn::adb::DeviceInfo;
using vorn::adb::DeviceState;
using vorn::commands::format_device_table;

// The unqualified to_json call is resolved by the record's own namespace. An ordered_json keeps
// the keys in the order to_json adds them, so the expected texts below also pin that order; a
// plain nlohmann::json would sort them.
template <typename T>
std::string json_of(const T& record) {
  nlohmann::ordered_json json;
  to_json(json, record);
  return vorn::to_pretty_json(json);
}

// One device with every field and one with only its ID and state. The longer ID, 16 characters,
// sets the width of the ID column.
const std::vector<DeviceInfo> kTwo = {
    {"0123456789AB", DeviceState::Device, "Test Model", "board1", "prod1", "3"},
    {"192.168.1.5:5555", DeviceState::Offline, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt},
};

// Each column is as wide as its longest cell or header, with two spaces between columns: the
// 12-character ID gets 4 spaces of padding and 2 of gap. The last column is padded too, so a line
// with "-" there ends in 5 spaces.
TEST(DeviceTable, TableForm) {
  EXPECT_EQ(format_device_table(kTwo, OutputFormat::Table),
            "ID                STATE    MODEL       DEVICE\n"
            "----------------  -------  ----------  ------\n"
            "0123456789AB      device   Test Model  board1\n"
            "192.168.1.5:5555  offline  -           -     \n");
  // No model anywhere: the column keeps its header's width.
  EXPECT_EQ(format_device_table({kTwo[1]}, OutputFormat::Table),
            "ID                STATE    MODEL  DEVICE\n"
            "----------------  -------  -----  ------\n"
            "192.168.1.5:5555  offline  -      -     \n");
}

TEST(DeviceTable, PlainAndJsonForms) {
  // Every line ends, the last too, so that a reader of lines sees each.
  EXPECT_EQ(format_device_table(kTwo, OutputFormat::Plain), "0123456789AB\n192.168.1.5:5555\n");
  EXPECT_EQ(format_device_table({kTwo[0]}, OutputFormat::Plain), "0123456789AB\n");
  // A missing field is left out of the object here, while the detail record below writes null. The
  // array has no line break after it.
  EXPECT_EQ(format_device_table(kTwo, OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"id\": \"0123456789AB\",\n"
            "    \"state\": \"device\",\n"
            "    \"model\": \"Test Model\",\n"
            "    \"device\": \"board1\",\n"
            "    \"product\": \"prod1\",\n"
            "    \"transport_id\": \"3\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"192.168.1.5:5555\",\n"
            "    \"state\": \"offline\"\n"
            "  }\n"
            "]");
}

// A hostile server or headset can put terminal controls into any field of a
// listing line: the text forms show them escaped, JSON writes them as its escapes.
TEST(DeviceTable, ControlCharactersShownEscaped) {
  // The first device holds ESC, BEL, a carriage return, DEL and U+009B, a control character that
  // takes two bytes in UTF-8. The second has a tab and a line break in its ID, a printable é that
  // must survive, and the byte 0xff, which is not UTF-8.
  const std::vector<DeviceInfo> hostile = {
      {"\x1b]0;owned\a\x1b[2J", DeviceState::Device, "Vyrel\r2", "b\x7f\xc2\x9b", "p", "1"},
      {"tcp\t1\n", DeviceState::Unknown, "Vyr\xc3\xa9l", "b\xff", std::nullopt, std::nullopt},
  };
  // Widths are counted on the escaped text: the first ID becomes 28 characters. They count
  // characters, not bytes: Vyrél is 5 wide although it takes 6 bytes, so 6 spaces fill the 11 of
  // the column. The invalid byte comes out as U+FFFD, 1 wide.
  EXPECT_EQ(
      format_device_table(hostile, OutputFormat::Table),
      "ID                            STATE    MODEL        DEVICE       \n"
      "----------------------------  -------  -----------  -------------\n"
      "\\u{1b}]0;owned\\u{7}\\u{1b}[2J  device   Vyrel\\u{d}2  b\\u{7f}\\u{9b}\n"
      "tcp\\u{9}1\\u{a}                unknown  Vyr\xc3\xa9l        b\xef\xbf\xbd           \n");
  // The line break in the second ID stays escaped, so one device is still one line.
  EXPECT_EQ(format_device_table(hostile, OutputFormat::Plain),
            "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\ntcp\\u{9}1\\u{a}\n");
  // DEL and U+009B are escaped too, although of the control characters JSON itself asks that only
  // for those below 0x20.
  EXPECT_EQ(format_device_table({hostile[0]}, OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"id\": \"\\u001b]0;owned\\u0007\\u001b[2J\",\n"
            "    \"state\": \"device\",\n"
            "    \"model\": \"Vyrel\\r2\",\n"
            "    \"device\": \"b\\u007f\\u009b\",\n"
            "    \"product\": \"p\",\n"
            "    \"transport_id\": \"1\"\n"
            "  }\n"
            "]");
}

TEST(DeviceRecords, JsonForms) {
  // Each value that could not be read is written as null and named again under unreadable, which
  // tells it from a value that was read and is empty.
  vorn::device::DeviceDetails bare{kTwo[1],      std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json_of(bare),
            "{\n  \"id\": \"192.168.1.5:5555\",\n  \"state\": \"offline\",\n  \"build_id\": "
            "null,\n  \"android_version\": null,\n  \"sdk_version\": null,\n  \"serial\": null,\n  "
            "\"device_family\": null,\n  \"unreadable\": [\n    \"build_id\",\n    "
            "\"android_version\",\n    \"sdk_version\",\n    \"serial\",\n    \"device_family\"\n  "
            "]\n}");
  // The serial is an empty string: it was read, so it is written as "" and there is no unreadable
  // list.
  vorn::device::DeviceDetails full{kTwo[0], "B1", "12", "32", "", "vyrel"};
  EXPECT_EQ(json_of(full),
            "{\n  \"id\": \"0123456789AB\",\n  \"state\": \"device\",\n  \"model\": \"Test "
            "Model\",\n  \"device\": \"board1\",\n  \"product\": \"prod1\",\n  "
            "\"transport_id\": \"3\",\n  \"build_id\": \"B1\",\n  \"android_version\": \"12\",\n "
            " \"sdk_version\": \"32\",\n  \"serial\": \"\",\n  \"device_family\": \"vyrel\"\n}");
  // A missing address stays in the record as null, so a reader finds the key either way.
  EXPECT_EQ(json_of(vorn::device::DisconnectResult{std::nullopt, ""}),
            "{\n  \"address\": null,\n  \"message\": \"\"\n}");
  EXPECT_EQ(json_of(vorn::device::RebootResult{std::nullopt, "Rebooting device"}),
            "{\n  \"device_id\": null,\n  \"message\": \"Rebooting device\"\n}");
  EXPECT_EQ(json_of(vorn::device::ConnectResult{"h:1", false, "m"}),
            "{\n  \"address\": \"h:1\",\n  \"success\": false,\n  \"message\": \"m\"\n}");
  // The timeout is the largest unsigned 64-bit number; passing through a signed integer or a
  // double would change it.
  EXPECT_EQ(json_of(vorn::device::WaitResult{"RECOVERY", 18446744073709551615u, "m"}),
            "{\n  \"state\": \"RECOVERY\",\n  \"timeout_secs\": 18446744073709551615,\n  "
            "\"message\": \"m\"\n}");
  EXPECT_EQ(json_of(vorn::device::ControllersResult{}), "{\n  \"controllers\": []\n}");
  EXPECT_EQ(json_of(vorn::device::ControllersResult{{{"left", "on", -1, "S", "lost"}}}),
            "{\n  \"controllers\": [\n    {\n      \"type\": \"left\",\n      \"status\": "
            "\"on\",\n      \"batteryLevel\": -1,\n      \"serial\": \"S\",\n      "
            "\"trackingStatus\": \"lost\"\n    }\n  ]\n}");
  // Only the message is set: enabled is true by default.
  vorn::adb::ProximityStatus quiet;
  quiet.message = "Proximity sensor: enabled (normal behavior)";
  EXPECT_EQ(json_of(quiet),
            "{\n  \"enabled\": true,\n  \"message\": \"Proximity sensor: enabled (normal "
            "behavior)\"\n}");
}

TEST(HealthReportText, MarksNamesAndSummary) {
  using vorn::device::HealthStatus;
  // The skipped check stays in the list but enters none of the counts: four checks give 1 failure,
  // 1 warning and 1 passed. One failure is enough for not healthy.
  auto report = vorn::device::summarize_health({
      {"connectivity", HealthStatus::Pass, "ADB connection active"},
      {"storage", HealthStatus::Warn, "300 MB available"},
      {"display", HealthStatus::Skip, "Could not query display state"},
      {"a_name_longer_than_16", HealthStatus::Fail, "x"},
  });
  // Names are padded to 16 characters and followed by a space, so connectivity, 12 long, gets 5
  // spaces. A longer name is not cut and does not widen the column; it just pushes its detail to
  // the right.
  EXPECT_EQ(vorn::commands::format_health_report(report),
            "  [PASS] connectivity     ADB connection active\n"
            "  [WARN] storage          300 MB available\n"
            "  [SKIP] display          Could not query display state\n"
            "  [FAIL] a_name_longer_than_16 x\n"
            "\n"
            "Device NOT healthy (1 failure(s), 1 warning(s), 1 passed)\n");
  EXPECT_EQ(json_of(report),
            "{\n  \"healthy\": false,\n  \"pass_count\": 1,\n  \"warn_count\": 1,\n  "
            "\"fail_count\": 1,\n  \"checks\": [\n    {\n      \"name\": \"connectivity\",\n     "
            " \"status\": \"pass\",\n      \"detail\": \"ADB connection active\"\n    },\n    {\n "
            "     \"name\": \"storage\",\n      \"status\": \"warn\",\n      \"detail\": \"300 MB "
            "available\"\n    },\n    {\n      \"name\": \"display\",\n      \"status\": "
            "\"skip\",\n      \"detail\": \"Could not query display state\"\n    },\n    {\n      "
            "\"name\": \"a_name_longer_than_16\",\n      \"status\": \"fail\",\n      \"detail\": "
            "\"x\"\n    }\n  ],\n  \"message\": \"Device NOT healthy (1 failure(s), 1 warning(s), "
            "1 passed)\"\n}");
}

TEST(ConfigureTestingText, MarksAreNotPadded) {
  vorn::device::ConfigureTestingResult result;
  result.mode = "setup";
  // Each change is a namespace, a key, a value and whether it worked; the text joins the first two
  // with a dot. The counts and message below are filled in by hand to agree with this list.
  result.changes = {{"global", "window_animation_scale", "0.0", true},
                    {"broadcast", "proximity_sensor", "disabled for 2 hours", false}};
  result.applied_count = 1;
  result.failed_count = 1;
  result.message = "Configuration partially applied (1 succeeded, 1 failed)";
  EXPECT_EQ(vorn::commands::format_configure_testing_result(result),
            "  [OK] global.window_animation_scale = 0.0\n"
            "  [FAIL] broadcast.proximity_sensor = disabled for 2 hours\n"
            "\n"
            "Configuration partially applied (1 succeeded, 1 failed)\n");
  EXPECT_EQ(json_of(result),
            "{\n  \"success\": false,\n  \"mode\": \"setup\",\n  \"changes\": [\n    {\n      "
            "\"namespace\": \"global\",\n      \"key\": \"window_animation_scale\",\n      "
            "\"value\": \"0.0\",\n      \"success\": true\n    },\n    {\n      \"namespace\": "
            "\"broadcast\",\n      \"key\": \"proximity_sensor\",\n      \"value\": \"disabled "
            "for 2 hours\",\n      \"success\": false\n    }\n  ],\n  \"applied_count\": 1,\n  "
            "\"failed_count\": 1,\n  \"message\": \"Configuration partially applied (1 "
            "succeeded, 1 failed)\"\n}");
}

}  // namespace
