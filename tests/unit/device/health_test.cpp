// The six health checks' readings of their replies, their thresholds, the
// summary over them, and the run's time limit and failures of any kind.
#include "device/health.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "adb/error.hpp"
#include "support/device_harness.hpp"
#include "support/fake_adb.hpp"

namespace {

using vorn::device::CheckReply;
using vorn::device::HealthCheck;
using vorn::device::HealthStatus;

const auto Pass = HealthStatus::Pass;
const auto Warn = HealthStatus::Warn;
const auto Fail = HealthStatus::Fail;
const auto Skip = HealthStatus::Skip;

// A check is a plain function from a reply to a reading, so each row can call it directly with no
// client or device. The expected value is a whole HealthCheck: name, status and detail text are
// compared together, and rewording a detail breaks its row.
struct Case {
  HealthCheck (*check)(const CheckReply&);
  CheckReply reply;
  HealthCheck expected;
};

CheckReply ok(std::string s) {
  return CheckReply::ok(std::move(s));
}
// One failed reply serves every check in the table, but they treat it differently. Connectivity
// and device_info put its reason in their detail and fail. Display, battery and storage drop the
// reason and are skipped, and ui_responsive fails with a fixed text.
const CheckReply kFailed = CheckReply::failed("Device offline");

// Battery fails below 10, warns from 10 to 19 and passes from 20. The number has no upper cap (250
// passes), but it must fit 32 unsigned bits: 4294967295 is read, while 4294967296 and -1 are
// skipped as unparsable. A bare "57" with no "level:" in front is accepted too.
TEST(HealthChecks, ReadingsAndThresholds) {
  using namespace vorn::device;
  // Storage reads the fourth column of the df line in KiB and rounds down: 102399 / 1024 gives 99
  // MB and fails, 102400 gives 100 MB and warns, 511999 gives 499 MB and still warns, 512000 gives
  // 500 MB and passes. From 1048576 KiB the detail switches to GB. A line with too few columns, or
  // a value with a unit such as "92G", is skipped with the raw reply, line end included, in the
  // detail.
  const std::vector<Case> cases = {
      {connectivity_check, ok("ok\n"), {"connectivity", Pass, "ADB connection active"}},
      {connectivity_check,
       ok(" OK \n"),
       {"connectivity", Warn, "ADB responded with unexpected output: OK"}},
      {connectivity_check, kFailed, {"connectivity", Fail, "Cannot reach device: Device offline"}},
      {device_info_check, ok("Vyrel 2"), {"device_info", Pass, "Vyrel 2"}},
      {device_info_check, ok(""), {"device_info", Warn, "Could not determine device model"}},
      {device_info_check,
       kFailed,
       {"device_info", Fail, "Failed to query device info: Device offline"}},
      {display_check, ok("Display Power: state=ON\n"), {"display", Pass, "Display is ON"}},
      {display_check,
       ok("Display Power: state=OFF\n"),
       {"display", Warn, "Display is OFF (device may be sleeping)"}},
      {display_check,
       ok("  Display Power: state=DOZE\n"),
       {"display", Pass, "Display state: Display Power: state=DOZE"}},
      {display_check, kFailed, {"display", Skip, "Could not query display state"}},
      {battery_check, ok("  level: 9\n"), {"battery", Fail, "9%"}},
      {battery_check, ok("  level: 10\n"), {"battery", Warn, "10%"}},
      {battery_check, ok("  level: 19\n"), {"battery", Warn, "19%"}},
      {battery_check, ok("  level: 20\n"), {"battery", Pass, "20%"}},
      {battery_check, ok("level: +250"), {"battery", Pass, "250%"}},
      {battery_check, ok("57"), {"battery", Pass, "57%"}},
      {battery_check, ok("level: 4294967295"), {"battery", Pass, "4294967295%"}},
      {battery_check,
       ok("level: abc\n"),
       {"battery", Skip, "Could not parse battery level: level: abc\n"}},
      {battery_check,
       ok("level: 4294967296"),
       {"battery", Skip, "Could not parse battery level: level: 4294967296"}},
      {battery_check,
       ok("level: -1"),
       {"battery", Skip, "Could not parse battery level: level: -1"}},
      {battery_check, ok(""), {"battery", Skip, "Could not parse battery level: "}},
      {battery_check, kFailed, {"battery", Skip, "Could not query battery"}},
      // Headsets whose report also has a capacity line: only "level" is the level.
      {battery_check, ok("  level: 77\n  Capacity level: 3\n"), {"battery", Pass, "77%"}},
      {battery_check, ok("  Capacity level: 3\n  level: 77\n"), {"battery", Pass, "77%"}},
      {battery_check, ok("  level: 5\n  Capacity level: 90\n"), {"battery", Fail, "5%"}},
      {battery_check,
       ok("  Capacity level: 3\n"),
       {"battery", Skip, "Could not parse battery level:   Capacity level: 3\n"}},
      {battery_check,
       ok("  level: \n  Capacity level: 80\n"),
       {"battery", Skip, "Could not parse battery level:   level: \n  Capacity level: 80\n"}},
      {storage_check,
       ok("/dev/block/dm-5 115249236 23145120 102399 100% /data\n"),
       {"storage", Fail, "99 MB available"}},
      {storage_check, ok("/dev/dm 1 1 102400 1% /data"), {"storage", Warn, "100 MB available"}},
      {storage_check, ok("/dev/dm 1 1 511999 1% /data"), {"storage", Warn, "499 MB available"}},
      {storage_check, ok("/dev/dm 1 1 512000 1% /data"), {"storage", Pass, "500 MB available"}},
      {storage_check, ok("/dev/dm 1 1 1048575 1% /data"), {"storage", Pass, "1023 MB available"}},
      {storage_check, ok("/dev/dm 1 1 1048576 1% /data"), {"storage", Pass, "1 GB available"}},
      {storage_check,
       ok("/dev/dm 1 1\n"),
       {"storage", Skip, "Could not parse storage info: /dev/dm 1 1\n"}},
      {storage_check,
       ok("/dev/dm 1 1 92G 1% /data"),
       {"storage", Skip, "Could not parse storage info: /dev/dm 1 1 92G 1% /data"}},
      {storage_check, kFailed, {"storage", Skip, "Could not query storage"}},
      {ui_responsive_check,
       ok("UI hierchary dumped to: /dev/null\n"),
       {"ui_responsive", Pass, "UI automation available"}},
      {ui_responsive_check,
       ok("ERROR: null root node returned by UiTestAutomationBridge.\n"),
       {"ui_responsive", Warn,
        "UI dump returned: ERROR: null root node returned by UiTestAutomationBridge."}},
      {ui_responsive_check, ok("window.xml"), {"ui_responsive", Pass, "UI automation available"}},
      {ui_responsive_check, kFailed, {"ui_responsive", Fail, "UI automation not responding"}},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows every row
  // that differs.
  for (const auto& c : cases) {
    // The rows have no names, so the reply text identifies the one that differs. A failed reply
    // has no output, hence the fallback.
    EXPECT_EQ(c.check(c.reply), c.expected) << c.reply.output.value_or("(failed)");
  }
}

// One Fail makes the device unhealthy; Warn and Skip do not. The message has three forms. Without
// warnings or failures it is passes over the total, so a skipped check shows only as 5/6. With a
// warning it counts passes and warnings, and with a failure it counts all three. Skips are not
// mentioned: the last row has six checks, but its message adds up to 1 + 2 + 2 = 5.
TEST(HealthSummary, VerdictAndMessage) {
  struct SummaryCase {
    std::vector<HealthStatus> statuses;
    bool healthy;
    std::string message;
  };
  const std::vector<SummaryCase> cases = {
      {{Pass, Pass, Pass, Pass, Pass, Pass}, true, "Device healthy (6/6 checks passed)"},
      {{Pass, Pass, Skip, Pass, Pass, Pass}, true, "Device healthy (5/6 checks passed)"},
      {{Pass, Warn, Pass, Pass, Pass, Pass}, true, "Device healthy (5 passed, 1 warning(s))"},
      {{Fail, Fail, Skip, Skip, Skip, Fail},
       false,
       "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)"},
      {{Pass, Fail, Warn, Skip, Pass, Warn},
       false,
       "Device NOT healthy (1 failure(s), 2 warning(s), 2 passed)"},
  };
  for (const auto& c : cases) {
    std::vector<HealthCheck> checks;
    // The size is read before the push, so the names run c0, c1 and so on. Distinct names let the
    // comparison of report.checks below notice checks that were reordered, even between equal
    // statuses.
    for (auto s : c.statuses) checks.push_back({"c" + std::to_string(checks.size()), s, "d"});
    auto report = vorn::device::summarize_health(checks);
    EXPECT_EQ(report.healthy, c.healthy);
    EXPECT_EQ(report.message, c.message);
    // The summary must hand the checks on unchanged and in the order given, next to the verdict it
    // derives from them.
    EXPECT_EQ(report.checks, checks);
  }
}

// A headset the transport cannot reach: every request fails, and the report
// says which checks fail and which are skipped.
TEST(HealthReport, UnreachableDevice) {
  // The folder and the fake adb come before the environment because its entries hold their paths.
  // Destruction runs in reverse, so the environment object goes before the paths it names.
  vorn::test::TempDir config;
  vorn::test::FakeAdb adb;
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", config.path().string()},
                            {"HOME", config.path().string()},
                            {"VORN_ADB_PATH", adb.path().string()},
                            {"VORN_USE_ADB", std::nullopt}};
  // The tool's error line and exit status 1 are turned into the transport's own wording, "Device
  // not found: HS1", which is what the first two details below contain.
  adb.answer("", "error: device 'HS1' not found\n", 1);
  // The client is built from the settings, so the environment above must already be in place here.
  auto client = vorn::adb::AdbClient::from_settings().first.with_device("HS1");
  auto report = vorn::device::run_health_checks(client);
  // The same transport error gives two statuses: connectivity, device_info and ui_responsive fail,
  // while display, battery and storage are skipped because nothing could be read.
  const std::vector<HealthCheck> expected = {
      {"connectivity", Fail, "Cannot reach device: Device not found: HS1"},
      {"device_info", Fail, "Failed to query device info: Device not found: HS1"},
      {"display", Skip, "Could not query display state"},
      {"battery", Skip, "Could not query battery"},
      {"storage", Skip, "Could not query storage"},
      {"ui_responsive", Fail, "UI automation not responding"},
  };
  EXPECT_EQ(report.checks, expected);
  EXPECT_FALSE(report.healthy);
  // Skipped checks enter none of the three counters, so for these six checks they add up to 3, not
  // 6.
  EXPECT_EQ(report.pass_count, 0u);
  EXPECT_EQ(report.warn_count, 0u);
  EXPECT_EQ(report.fail_count, 3u);
  EXPECT_EQ(report.message, "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)");
}

using namespace std::chrono_literals;

// A backend in this process whose shell answers come from the test, for
// what no real peer does: throwing something other than AdbError, or a
// request that only a stop request ends.
class ScriptedBackend final : public vorn::adb::AdbBackend {
 public:
  using Answer = std::function<std::string(const std::string&, std::stop_token)>;
  explicit ScriptedBackend(Answer answer) : answer_(std::move(answer)) {}

  // The checks' lines run inside the end of an answer read whole: the test
  // answers the command inside it, and the end follows as a whole answer's does.
  std::optional<int> run_line(const std::string& line, const vorn::adb::Input&,
                              const vorn::adb::OutputSinks& raw,
                              const vorn::adb::CallLimits& call) override {
    // This pattern must follow the wrapper the client puts around a command: the command in single
    // quotes after eval, then a printf of a 32-digit hex mark with the exit status. Group 1 is the
    // quoted command, in which an inner quote appears as '\'' and is matched as a unit, so it does
    // not end the group early. Group 2 is the mark. If the wrapper changes, lines stop matching
    // and take the plain branch below.
    static const std::regex ended(
        R"(\( eval '((?:[^']|'\\'')*)' \); s=\$\?; printf '\\n([0-9a-f]{32}):%s\\n' "\$s"; exit "\$s")");
    std::smatch m;
    // A line without the wrapper goes to the test as it stands, and its answer is sent with no
    // mark after it.
    if (!std::regex_match(line, m, ended)) {
      raw.out(answer_(line, call.stop));
      return 0;
    }
    // Undoes the shell quoting, so the test can compare with the command as the check wrote it:
    // getprop '\''ro.product.model'\'' becomes getprop 'ro.product.model' again.
    static const std::regex quote(R"('\\'')");
    // Repeats what the printf would have printed: a line break, the mark taken from this very
    // request, and status 0. The answer is computed before anything is sent, so when it throws,
    // the sink receives nothing and the exception leaves run_line as it is.
    raw.out(answer_(std::regex_replace(m[1].str(), quote, "'"), call.stop) + "\n" + m[2].str() +
            ":0\n");
    return 0;
  }
  std::optional<std::string> device_serial() const override { return "HS1"; }

  // Nothing below is used by the health checks.
  std::string debug_text() const override { return "scripted"; }
  // If a check came to use one of these calls, the exception would turn up in its reading as a
  // failed check, and the comparison of the report would show it.
  vorn::adb::ProcessOutput execute(const std::vector<std::string>&, vorn::adb::CallLimits) override {
    throw unused();
  }
  std::string execute_text(const std::vector<std::string>&, vorn::adb::CallLimits) override {
    throw unused();
  }
  vorn::adb::PullSummary pull(const std::string&, const std::string&,
                              vorn::adb::CallLimits) override {
    throw unused();
  }
  vorn::adb::PushSummary push(const std::string&, const std::string&,
                              vorn::adb::CallLimits) override {
    throw unused();
  }
  void install(const std::string&, const vorn::adb::InstallOptions&, vorn::adb::CallLimits) override {
    throw unused();
  }
  std::optional<std::uint16_t> forward(const std::string&, const std::string&,
                                       vorn::adb::CallLimits) override {
    throw unused();
  }
  void reverse(const std::string&, const std::string&, vorn::adb::CallLimits) override { throw unused(); }
  void reboot(const std::optional<std::string>&, vorn::adb::CallLimits) override { throw unused(); }
  std::string connect(const std::string&, vorn::adb::CallLimits) override { throw unused(); }
  std::string disconnect(const std::optional<std::string>&, vorn::adb::CallLimits) override {
    throw unused();
  }
  void forward_remove_all(vorn::adb::CallLimits) override { throw unused(); }
  void reverse_remove_all(vorn::adb::CallLimits) override { throw unused(); }
  void pair(const std::string&, const std::string&, vorn::adb::CallLimits) override { throw unused(); }
  void tcpip(std::uint16_t, vorn::adb::CallLimits) override { throw unused(); }
  std::string root(vorn::adb::CallLimits) override { throw unused(); }
  void usb_mode(vorn::adb::CallLimits) override { throw unused(); }
  void kill_server(vorn::adb::CallLimits) override { throw unused(); }
  void reconnect(vorn::adb::CallLimits) override { throw unused(); }
  void wait_for_device(const std::string&, vorn::adb::CallLimits) override { throw unused(); }
  vorn::adb::FileStatus stat(const std::string&, vorn::adb::CallLimits) override { throw unused(); }
  void logcat_stream(const std::vector<std::string>&, const std::function<void(std::string_view)>&,
                     vorn::adb::CallLimits) override {
    throw unused();
  }
  std::uint8_t terminal_shell(const vorn::adb::TerminalShellRequest&, const vorn::adb::OutputSinks&,
                              vorn::adb::CallLimits) override {
    throw unused();
  }
  // As this throws too, a client over this backend has to be built directly and not through
  // with_device.
  std::unique_ptr<vorn::adb::AdbBackend> with_device(const std::string&) const override {
    throw unused();
  }

 private:
  // Returns the exception instead of throwing it, so each caller has its own throw statement and
  // needs no return value after it.
  static std::logic_error unused() { return std::logic_error("not used by the health checks"); }
  Answer answer_;
};

// Blocks until the stop request, then fails as the backends do.
[[noreturn]] void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nobody notifies this variable and the predicate is always false, so a spurious wakeup just
  // waits again. The wait returns once a stop is requested, or at once if that has already
  // happened. Without a stop request it would block forever.
  woken.wait(lock, stop, [] { return false; });
  throw vorn::adb::AdbError::io_error("Operation canceled");
}

// A check that throws, whatever it throws, is a failed check; a request
// still running at the time limit is ended and fails; the others stand.
TEST(HealthRun, ThrowingAndHangingChecks) {
  // The answer depends on the command text alone and the lambda keeps no state, so the order in
  // which the requests arrive does not matter.
  auto backend = std::make_shared<ScriptedBackend>(
      [](const std::string& command, std::stop_token stop) -> std::string {
        // An exception derived from std::exception contributes its what() text to the detail. The
        // int thrown for the next command has none and is reported as "unknown error".
        if (command == "echo ok") throw std::runtime_error("socket table full");
        if (command == "getprop 'ro.product.model'") throw 42;
        if (command == "dumpsys power | grep 'Display Power'") wait_for_stop(stop);
        // An AdbError is an ordinary failed request, not a broken check: the battery check reads
        // it as a failed reply and is skipped, without the "Health check failed" text.
        if (command == "dumpsys battery | grep level") throw vorn::adb::AdbError::offline();
        // The fourth column, 92104116 KiB, is 89945 MB or 87.8 GB, which the expected detail
        // rounds down to 87 GB.
        if (command == "df /data | tail -1") {
          return "/dev/block/dm-5 115249236 23145120 92104116 21% /data\n";
        }
        return "UI hierchary dumped to: /dev/null\n";
      });
  vorn::adb::AdbClient client("adb", backend);
  // The display request ends only through the stop request, so this call lasts about as long as
  // the limit given here.
  auto report = vorn::device::run_health_checks(client, 2s);
  // The display detail is the time limit's text and not the "Operation canceled" that
  // wait_for_stop throws. The checks listed after it still have their own readings.
  const std::vector<HealthCheck> expected = {
      {"connectivity", Fail, "Health check failed: socket table full"},
      {"device_info", Fail, "Health check failed: unknown error"},
      {"display", Fail, "Timed out after 2s waiting for the device to reply"},
      {"battery", Skip, "Could not query battery"},
      {"storage", Pass, "87 GB available"},
      {"ui_responsive", Pass, "UI automation available"},
  };
  EXPECT_EQ(report.checks, expected);
  EXPECT_EQ(report.message, "Device NOT healthy (3 failure(s), 0 warning(s), 2 passed)");
}

// Adds nothing to the base class; the parameter chooses the backend, so each TEST_P of this suite
// runs once over the adb executable and once over the built-in one.
class HealthOnHeadset : public ::testing::TestWithParam<vorn::test::Backend> {};

INSTANTIATE_TEST_SUITE_P(Backends, HealthOnHeadset,
                         ::testing::Values(vorn::test::Backend::Cli, vorn::test::Backend::Builtin),
                         [](const auto& info) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores. A third backend would also be called "BuiltIn" here and
                           // clash, so it needs a name of its own.
                           return info.param == vorn::test::Backend::Cli ? "AdbExecutable"
                                                                         : "BuiltIn";
                         });

// A headset that takes every request but never answers: the run ends at its
// time limit (the adb children ended, the connections closed) with every
// check failed, instead of waiting for the headset.
TEST_P(HealthOnHeadset, SilentHeadsetEndsAtTheTimeLimit) {
  vorn::test::DeviceHarness h;
  vorn::test::SimOptions silent;
  // The pattern matches every command, so no check has its reply before the limit.
  silent.overrides_json = R"({"commands": [{"regex": ".*", "delay": 120}]})";
  auto& sim = h.add_simulator(silent);
  // Takes the harness and the backend under test, and has to exist before the client is made from
  // the settings.
  vorn::test::InProcessEnv env(h, GetParam());
  auto client = vorn::adb::AdbClient::from_settings().first.with_device(sim.serial());
  auto report = vorn::device::run_health_checks(client, 2s);
  // Running out of time is a failure for every check, even for display, battery and storage, which
  // are skipped when their request merely fails.
  const std::string late = "Timed out after 2s waiting for the device to reply";
  const std::vector<HealthCheck> expected = {
      {"connectivity", Fail, late}, {"device_info", Fail, late}, {"display", Fail, late},
      {"battery", Fail, late},      {"storage", Fail, late},     {"ui_responsive", Fail, late},
  };
  EXPECT_EQ(report.checks, expected);
  EXPECT_EQ(report.message, "Device NOT healthy (6 failure(s), 0 warning(s), 0 passed)");
}

}  // namespace
