// Readers of the headset's battery and controller replies, the proximity
// broadcast lines, and the choice of headset.
#include "device/device.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "support/answer_marker_lines.hpp"
#include "support/fake_adb.hpp"
#include "device/operations/device.hpp"

namespace {

using vorn::device::BatteryStatus;
using vorn::device::ControllerInfo;

// The parameters follow the field order of BatteryStatus, since the braces fill it by position;
// swapping two of the same type would compile and go unnoticed. The last one, the message, is the
// reply itself in each row below.
BatteryStatus battery(std::int32_t level, std::int32_t status, std::int32_t health, bool present,
                      bool ac, bool usb, std::int32_t temperature, std::int32_t voltage,
                      std::string technology, std::string message) {
  return BatteryStatus{level,
                       status,
                       health,
                       present,
                       ac,
                       usb,
                       temperature,
                       voltage,
                       std::move(technology),
                       std::move(message)};
}

// A value that is missing or unreadable leaves its field at 0, false or empty and does not stop
// the lines after it from being read, so the reader answers even a shell error with a status.
TEST(BatteryReader, KeysValuesAndTheirFaults) {
  const std::string full =
      "Current Battery Service state:\n"
      "  AC powered: false\n"
      "  USB powered: true\n"
      "  status: 2\n"
      "  health: 2\n"
      "  present: true\n"
      "  level: 87\n"
      "  voltage: 4211\n"
      "  temperature: 291\n"
      "  technology: Li-ion\n";
  struct Case {
    std::string reply;
    BatteryStatus expected;
  };
  // Numbers are signed 32-bit: 2147483647 and -2147483648 are the ends that still fit, and
  // 2147483648 leaves the voltage at 0. In the row with tabs and carriage returns, "Max charging
  // voltage" does not set the voltage and "Level" does not set the level, while the "\r" after
  // "true" does not spoil the flag. The technology loses the blanks on both sides.
  const std::vector<Case> cases = {
      {full, battery(87, 2, 2, true, false, true, 291, 4211, "Li-ion", full)},
      // A unit or sign of its own makes a number unreadable.
      {"level: 87%\n", battery(0, 0, 0, false, false, false, 0, 0, "", "level: 87%\n")},
      {"level: 8 7", battery(0, 0, 0, false, false, false, 0, 0, "", "level: 8 7")},
      {"level: +87\ntemperature: -5",
       battery(87, 0, 0, false, false, false, -5, 0, "", "level: +87\ntemperature: -5")},
      {"level: 2147483647\nvoltage: 2147483648\ntemperature: -2147483648",
       battery(2147483647, 0, 0, false, false, false, -2147483648, 0, "",
               "level: 2147483647\nvoltage: 2147483648\ntemperature: -2147483648")},
      // Flags are true only when written exactly so.
      {"present: True\nAC powered: 1\nUSB powered: yes",
       battery(0, 0, 0, false, false, false, 0, 0, "",
               "present: True\nAC powered: 1\nUSB powered: yes")},
      // The first matching line wins; an empty "level: " line is no match.
      {"level: \nlevel: 50\nlevel: 60",
       battery(50, 0, 0, false, false, false, 0, 0, "", "level: \nlevel: 50\nlevel: 60")},
      // Keys match at the start of the stripped line only, case-sensitively.
      {"\t  AC powered: true\r\nMax charging voltage: 5000000\r\nLevel: 40\r\n",
       battery(0, 0, 0, false, true, false, 0, 0, "",
               "\t  AC powered: true\r\nMax charging voltage: 5000000\r\nLevel: 40\r\n")},
      {"technology:  Li-poly  \n",
       battery(0, 0, 0, false, false, false, 0, 0, "Li-poly", "technology:  Li-poly  \n")},
      {"/system/bin/sh: dumpsys: not found\n",
       battery(0, 0, 0, false, false, false, 0, 0, "", "/system/bin/sh: dumpsys: not found\n")},
  };
  for (const auto& c : cases) {
    // The comparison includes the message, which keeps the reply as it came, with its blanks and
    // line ends, whether or not anything in it was understood.
    EXPECT_EQ(vorn::device::parse_battery_status(c.reply), c.expected) << c.reply;
  }
}

TEST(ControllerReader, ArraysOfControllers) {
  struct Case {
    std::string reply;
    std::vector<ControllerInfo> expected;
  };
  // Controllers keep the order of the reply, and blanks or line ends around the array are allowed.
  // A battery level of -1 is passed on as it stands. An empty array is a sound reply with no
  // controllers, not a fault.
  const std::vector<Case> cases = {
      {R"([{"type":"left","status":"connected","batteryLevel":80,"serial":"L1","trackingStatus":"tracked"},)"
       R"({"type":"right","status":"idle","batteryLevel":-1,"serial":"R1","trackingStatus":""}])"
       "\n",
       {{"left", "connected", 80, "L1", "tracked"}, {"right", "idle", -1, "R1", ""}}},
      {"[]", {}},
      {" \t\r\n[ ]\r\n ", {}},
      // Missing keys take their empty values; other keys are skipped whatever they hold.
      {R"([{"serial":"S9","firmware":{"v":[1,2.5,null]},"batteryLevel":-2147483648}])",
       {{"", "", -2147483648, "S9", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::device::parse_controller_reply(c.reply), c.expected) << c.reply;
  }
}

TEST(ControllerReader, AnyFaultGivesUpTheWholeReply) {
  // This object is sound inside an array. Put in front of a faulty one, it shows that the
  // controllers already read are given up too, instead of being returned as a partial list.
  const std::string sound = R"({"type":"left","batteryLevel":80})";
  // A level must be a whole number in signed 32-bit range: a fraction, null, a quoted number and
  // 2147483648 are each refused. Text fields accept neither null nor a number. A repeated key is a
  // fault, with neither value winning, and so is text after the closing bracket. The object on its
  // own fails because the reply has to be an array.
  const std::vector<std::string> faulty = {
      "[" + sound + R"(,{"batteryLevel":85.5}])",
      "[" + sound + R"(,{"batteryLevel":null}])",
      R"([{"batteryLevel":"80"}])",
      R"([{"batteryLevel":2147483648}])",
      R"([{"type":null}])",
      R"([{"serial":7}])",
      R"([{"type":"left","type":"right"}])",
      "[" + sound + "] ok",
      "[" + sound + "]]",
      sound,
      "[1]",
      "",
      "/system/bin/sh: rstest: inaccessible or not found",
  };
  for (const auto& reply : faulty) {
    EXPECT_THROW(vorn::device::parse_controller_reply(reply), vorn::device::ControllerReplyError)
        << reply;
  }
}

TEST(ControllerReader, TheFaultShowsTheFirst200Characters) {
  std::string reply;
  // Each pair is two characters but three bytes in UTF-8, so the cut shows whether characters or
  // bytes are counted.
  for (int i = 0; i < 250; ++i) reply += "\u00e9x";  // 500 characters, 750 bytes
  std::string first;
  // 100 pairs are 200 characters in 300 bytes. A cut at 200 bytes would end after 133 characters
  // and fail the comparison.
  for (int i = 0; i < 100; ++i) first += "\u00e9x";
  EXPECT_EQ(vorn::device::controller_reply_fault("expected value at line 1 column 1", reply),
            "rstest info --json: expected value at line 1 column 1. Raw output: " + first);
  // A shorter reply is shown whole, with no filling and no sign of a cut.
  EXPECT_EQ(vorn::device::controller_reply_fault("x", "short"),
            "rstest info --json: x. Raw output: short");
}

TEST(ProximityLines, BroadcastPerArguments) {
  using vorn::device::proximity_command;
  const std::string normal = "am broadcast -a com.brevak.vrpowermanager.automation_disable";
  const std::string close = "am broadcast -a com.brevak.vrpowermanager.prox_close";
  EXPECT_EQ(proximity_command(true, std::nullopt), normal);
  // Turning the sensor's normal behaviour back on takes no duration, so one that is given leaves
  // the line as it is.
  EXPECT_EQ(proximity_command(true, 600000), normal);
  EXPECT_EQ(proximity_command(false, std::nullopt), close);
  // Zero is a duration that was given, not a missing one: the optional is tested for holding a
  // value, not for the value being non-zero.
  EXPECT_EQ(proximity_command(false, 0), close + " --ei duration 0");
  EXPECT_EQ(proximity_command(false, 2147483647), close + " --ei duration 2147483647");
}

// GoogleTest builds a new fixture for each test, so neither answers nor recorded runs pass from
// one test to another. The order of the members matters: env reads the paths of config and adb, so
// it has to be declared after them, and it is destroyed before them.
class WithFakeAdb : public ::testing::Test {
 protected:
  vorn::test::TempDir config;
  vorn::test::FakeAdb adb;
  // The settings folder and HOME both name the test's temporary folder, which keeps the settings
  // of whoever runs the tests out of the result, and VORN_ADB_PATH leads to the fake.
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", config.path().string()},
                            {"HOME", config.path().string()},
                            {"VORN_ADB_PATH", adb.path().string()},
                            {"VORN_USE_ADB", std::nullopt},
                            {"ANDROID_HOME", std::nullopt}};

  // The environment is already in place when a test body calls this, because env is a member. Of
  // the pair that from_settings returns, the client alone is used.
  vorn::adb::AdbClient client() { return vorn::adb::AdbClient::from_settings().first; }

  using Runs = std::vector<std::vector<std::string>>;
};

TEST_F(WithFakeAdb, DeviceResolutionPrecedence) {
  const std::string one = "List of devices attached\nHS1\tunauthorized usb:1-1 transport_id:1\n\n";
  // Dropping the last line feed of the first listing removes its closing blank line, so HS2
  // follows directly on HS1 in one list.
  const std::string two = one.substr(0, one.size() - 1) + "HS2\tdevice transport_id:2\n\n";
  const Runs listing = {{"devices", "-l"}};
  struct Case {
    std::optional<std::string> device;
    std::optional<std::string> default_device;
    std::string devices_output;
    std::string serial_or_error;
    Runs runs;
  };
  // A device named outright is bound without asking adb, even though HS9 is not in the listing;
  // that row expects no runs. The others cost one "devices -l". A default that is not attached is
  // an error and does not fall back to one of the attached devices.
  const std::vector<Case> cases = {
      {"HS9", "HS8", two, "HS9", {}},
      // A default device is taken only when it is attached.
      {std::nullopt, "HS2", two, "HS2", listing},
      {std::nullopt, "HS8", two, R"(DeviceNotFound("HS8"))", listing},
      // The only attached device is taken whatever its state.
      {std::nullopt, std::nullopt, one, "HS1", listing},
      {std::nullopt, std::nullopt, "List of devices attached\n\n", "NoDevices", listing},
      {std::nullopt, std::nullopt, two, "MultipleDevices", listing},
  };
  for (const auto& c : cases) {
    adb.answer(c.devices_output, "", 0);
    std::string got;
    try {
      auto bound = vorn::device::resolve_device_client(client(), c.default_device, c.device);
      // A client left without a serial shows up as "(unbound)" in the comparison, where value()
      // would throw.
      got = bound.device_serial().value_or("(unbound)");
    } catch (const vorn::adb::AdbError& e) {
      // The debug text names the kind of error and its argument, so one column of the table can
      // hold either a serial or an error.
      got = e.debug_text();
    }
    EXPECT_EQ(got, c.serial_or_error)
        << c.device.value_or("-") << " / " << c.default_device.value_or("-");
    // Taking the runs also empties the record, which lets each row compare against its own runs
    // alone.
    EXPECT_EQ(adb.take_runs(), c.runs);
  }
}

TEST_F(WithFakeAdb, ConnectReadsTheReply) {
  struct Case {
    std::string reply;
    bool success;
    std::string message;
  };
  // The fake exits with 0 in each row, so success is read from the reply's words, and being
  // connected already counts as success. In the last row the no-break space is trimmed as a blank,
  // which leaves nothing after the colon.
  const std::vector<Case> cases = {
      {"connected to 10.0.0.5:5555\n", true, "Successfully connected to 10.0.0.5:5555"},
      {"already connected to 10.0.0.5:5555\n", true, "Successfully connected to 10.0.0.5:5555"},
      {"failed to connect to '10.0.0.5:5555': Connection refused\n", false,
       "Connection failed: failed to connect to '10.0.0.5:5555': Connection refused"},
      {"\u00a0 \n", false, "Connection failed: "},
  };
  for (const auto& c : cases) {
    adb.answer(c.reply, "", 0);
    auto result = vorn::device::operations::device_connect("10.0.0.5:5555");
    EXPECT_EQ(result.address, "10.0.0.5:5555");
    EXPECT_EQ(result.success, c.success) << c.reply;
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(adb.take_runs(), (Runs{{"connect", "10.0.0.5:5555"}}));
  }
}

TEST_F(WithFakeAdb, ProximityDurationBeyondTheBroadcastIsRefusedUnsent) {
  try {
    // 2147483648 is one more than the largest signed 32-bit integer, the type that "--ei" sends.
    vorn::device::operations::device_set_proximity("HS1", false, 2147483648u);
    FAIL() << "expected an error";
  } catch (const vorn::device::operations::McpToolError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid argument: Proximity duration 2147483648 ms is too large (at most "
              "2147483647 ms)");
  }
  // The range is checked before anything is sent, so adb is not started at all.
  EXPECT_EQ(adb.take_runs(), Runs{});

  // Cut down to 32 bits this value would be -1 and look small, so the check has to be made on the
  // full 64-bit number.
  auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(vorn::device::operations::device_set_proximity("HS1", false, max),
               vorn::device::operations::McpToolError);
  // Enabling ignores the duration.
  adb.mark_answers(0);
  // The same number that was refused just above passes here.
  vorn::device::operations::device_set_proximity("HS1", true, max);
  auto runs = adb.take_runs();
  // The marker's token is hidden before the comparison with the expected line. It sits in the
  // shell line, the last argument of the run, so the others stay as recorded.
  for (auto& run : runs) run.back() = vorn::test::with_marker_token_hidden(run.back());
  EXPECT_EQ(runs, (Runs{{"-s", "HS1", "shell",
                         vorn::test::whole_answer_line(
                             "am broadcast -a com.brevak.vrpowermanager.automation_disable")}}));
}

}  // namespace
