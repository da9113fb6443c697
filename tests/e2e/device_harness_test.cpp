// The device harness itself: servers and simulators come up, answer, and are
// ended by pid; the environment handed to vorn selects the backend.
#include "support/device_harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <sstream>

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::ServerUse;
using vorn::test::SimOptions;

namespace {

// Checks that a DeviceHarness starts an adb server and simulators, passes commands to them, and
// leaves none of its simulators running once it is destroyed. Several tests collect pids while a
// harness lives and judge them after its block ends, so the inner braces are part of what is
// tested. A shared server outlives its harness and is taken up by the next one, while one started
// with ServerUse::Own ends with it.
bool process_exists(pid_t pid) {
  // Signal 0 delivers nothing and only checks the pid. An error such as EPERM still means the
  // process is there, and so does a zombie, so false means ended and reaped.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(DeviceHarness, AttachesSimulatorsInTheirStates) {
  DeviceHarness h;
  auto& first = h.add_simulator();
  SimOptions locked;
  locked.mode = "unauthorized";
  auto& second = h.add_simulator(locked);
  EXPECT_EQ(h.devices(), (std::map<std::string, std::string>{{first.serial(), "device"},
                                                             {second.serial(), "unauthorized"}}));

  auto r = h.adb({"-s", first.serial(), "shell", "echo e >&2; exit 3"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(first.shell_commands(), std::vector<std::string>{"echo e >&2; exit 3"});
  EXPECT_EQ(first.services(),
            std::vector<std::string>{"shell,v2,TERM=xterm,raw:echo e >&2; exit 3"});
}

TEST(DeviceHarness, ScenarioOverridesAndLogMarks) {
  DeviceHarness h;
  SimOptions o;
  // In the raw string \n stays two characters, which the JSON parser then turns into the newline
  // expected in the output.
  o.overrides_json = R"({"commands": [{"match": "dumpsys battery", "stdout": "level: 5\n"}]})";
  auto& sim = h.add_simulator(o);
  h.adb({"shell", "echo", "before"});
  // The mark is taken after "before" has run, so the filtered log below holds the battery command
  // alone.
  auto mark = sim.mark();
  auto r = h.adb({"shell", "dumpsys", "battery"});
  EXPECT_EQ(r.out, "level: 5\n");
  EXPECT_EQ(sim.shell_commands(mark), std::vector<std::string>{"dumpsys battery"});
  EXPECT_EQ(sim.events("shell", mark).size(), 1u);
}

TEST(DeviceHarness, AuthRequiredAcceptsTheServerKeyWhenToldTo) {
  DeviceHarness h;
  SimOptions o;
  o.mode = "auth-required";
  o.server_key_authorized = true;
  auto& sim = h.add_simulator(o);
  EXPECT_EQ(h.devices().at(sim.serial()), "device");
  // Two simulators are attached from here on, so the state has to be looked up by serial.
  o.server_key_authorized = false;
  auto& stranger = h.add_simulator(o);
  EXPECT_EQ(h.devices().at(stranger.serial()), "unauthorized");
}

TEST(DeviceHarness, EveryProcessIsEndedByPid) {
  std::vector<pid_t> pids;
  std::filesystem::path workdir;
  {
    DeviceHarness h(ServerUse::Own);
    pids.push_back(h.server_pid());
    pids.push_back(h.add_simulator().pid());
    SimOptions offline;
    offline.mode = "offline";
    pids.push_back(h.add_simulator(offline).pid());
    workdir = h.workdir();
    // Checked while the harness lives: without this, pids that never ran would pass the check
    // after the block.
    for (pid_t pid : pids) EXPECT_TRUE(process_exists(pid)) << pid;
  }
  for (pid_t pid : pids) EXPECT_FALSE(process_exists(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(workdir));
}

TEST(DeviceHarness, SharedServerIsHandedOnWithNothingConnected) {
  pid_t server = 0;
  std::vector<pid_t> sims;
  {
    DeviceHarness h;
    server = h.server_pid();
    auto& sim = h.add_simulator();
    sims.push_back(sim.pid());
    SimOptions offline;
    offline.mode = "offline";
    sims.push_back(h.add_simulator(offline).pid());
    // Port 0 lets adb choose a free one. The forward is left in place on purpose, to see whether
    // the next harness inherits it.
    ASSERT_TRUE(h.adb({"-s", sim.serial(), "forward", "tcp:0", "tcp:8000"}).success());

    DeviceHarness meanwhile;  // the shared server is taken: one of its own
    EXPECT_NE(meanwhile.server_pid(), server);
    EXPECT_EQ(meanwhile.devices(), (std::map<std::string, std::string>{}));
  }
  for (pid_t pid : sims) EXPECT_FALSE(process_exists(pid)) << pid;
  DeviceHarness next;
  EXPECT_EQ(next.server_pid(), server);
  EXPECT_EQ(next.devices(), (std::map<std::string, std::string>{}));
  // The forward made through h is gone: an empty list prints as a lone newline.
  EXPECT_EQ(next.adb({"forward", "--list"}).out, "\n");
}

TEST(DeviceHarness, SharedServerEndedByATestIsReplaced) {
  pid_t ended = 0;
  {
    DeviceHarness h;
    ended = h.server_pid();
    // Ends the server behind the harness's back, so h is destroyed with its server already gone.
    ASSERT_TRUE(h.adb({"kill-server"}).success());
  }
  DeviceHarness next;
  EXPECT_NE(next.server_pid(), ended);
  EXPECT_FALSE(process_exists(ended));
  next.add_simulator();
  EXPECT_EQ(next.devices().size(), 1u);
}

TEST(DeviceHarness, FailedConnectIsAnError) {
  DeviceHarness h;
  const std::string serial = "127.0.0.1:" + std::to_string(vorn::test::free_port());
  try {
    h.connect(serial);
    // FAIL() records the failure and returns; it throws nothing, so the catch below cannot swallow
    // it.
    FAIL() << "connect to a closed port succeeded";
  } catch (const vorn::test::HarnessError& e) {
    EXPECT_EQ(std::string(e.what()), "adb connect " + serial + " printed \"failed to connect to '" +
                                         serial + "': Connection refused\" ");
  }
}

TEST(DeviceHarness, EnvironmentSelectsTheBackend) {
  DeviceHarness h;
  const std::string home = (h.workdir() / "home").string();
  for (auto backend : {Backend::Cli, Backend::Builtin}) {
    auto r = h.run_program("/usr/bin/env", {}, backend, {{"EXTRA", "1"}});
    ASSERT_EQ(r.exit_code, 0);
    std::map<std::string, std::string> vars;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value that holds one itself stays whole.
      auto eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(vars["HOME"], home);
    EXPECT_EQ(vars["TMPDIR"], (h.workdir() / "tmp").string());
    EXPECT_EQ(vars["VORN_CONFIG_DIR"], (h.workdir() / "config").string());
    EXPECT_EQ(vars["ANDROID_ADB_SERVER_PORT"], std::to_string(h.server_port()));
    EXPECT_EQ(vars["VORN_DISABLE_TELEMETRY"], "1");
    EXPECT_EQ(vars["EXTRA"], "1");
    // The builtin case uses count() because operator[] would insert an empty entry and blur unset
    // with empty.
    if (backend == Backend::Cli)
      EXPECT_EQ(vars["VORN_ADB_PATH"], DeviceHarness::adb_path());
    else
      EXPECT_EQ(vars.count("VORN_ADB_PATH"), 0u);
  }
}

}  // namespace
