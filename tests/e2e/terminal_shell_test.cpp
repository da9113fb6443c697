// `vorn shell` and `vorn adb shell` without a command, as a person at a
// terminal runs them: against a headset whose shell runs on a terminal of its
// own (a real dash on a pty), typed into through a pseudo-terminal, once per
// backend. Telemetry is on, as users run vorn.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/device_e2e.hpp"
#include "support/device_harness.hpp"
#include "support/pty_session.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::HeadsetSim;
using vorn::test::PtySession;
using vorn::test::same_mode;
using vorn::test::SimOptions;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kRealShell = R"({"real_shell": "/bin/dash"})";

class TerminalShell : public ::testing::TestWithParam<Backend> {
 protected:
  // A vorn run on a terminal of its own, with telemetry on.
  std::unique_ptr<PtySession> start(const HeadsetSim& sim, const Lines& args,
                                    unsigned short rows = 24, unsigned short cols = 80) {
    EnvList env = h.env(GetParam());
    env.insert(env.end(), {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                           {"DEVTELEMETRY_DATA_DIR", (h.workdir() / "telemetry").string()},
                           {"DEVTELEMETRY_NO_UPLOAD", "1"},
                           {"TERM", "xterm"}});
    Lines argv = {VORN_BINARY, "--device", sim.serial()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<PtySession>(argv, env, rows, cols, h.workdir().string());
  }

  // Types a command and waits for what it prints: the prompt is the
  // headset's, and a marker split by quotes shows only once the shell ran it.
  static void run_line(PtySession& s, const std::string& line, const std::string& shows) {
    s.type(line + "\r");
    ASSERT_TRUE(s.wait_for(shows)) << line << "\n--- screen\n" << s.screen();
  }

  // Waits for the headset's first prompt, as a person does before typing
  // (adb flushes what was typed before its terminal went raw), then for a
  // command to run.
  static void wait_ready(PtySession& s) {
    bool prompted = false;
    for (int i = 0; i < 75 && !prompted; ++i) {
      prompted = s.wait_for("# ", 100ms) || s.wait_for("$ ", 100ms);
    }
    ASSERT_TRUE(prompted) << s.screen();
    run_line(s, "echo re''ady", "ready");
  }

  // A program that runs a while, named so that no other run's copy is taken
  // for this one (the backends' runs go side by side).
  static std::string long_sleep() { return "sleep 30." + std::to_string(::getpid()); }

  // Waits until the sleep is the program in front of the headset's
  // terminal. A key typed before then reaches the shell, not the program:
  // the shell has read the line but not yet handed the terminal over, a
  // moment no person types into but a loaded machine shows.
  static void wait_in_front(const PtySession& s, const std::string& sleep) {
    const std::string wanted = "sleep" + std::string(1, '\0') + sleep.substr(6) + '\0';
    for (int i = 0; i < 200; ++i) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string words((std::istreambuf_iterator<char>(cmdline)), {});
        if (words != wanted) continue;
        // After the name's closing parenthesis: state, ppid, pgrp, session,
        // tty, and the terminal's foreground group.
        std::ifstream stat_file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = 0, front = 0;
        if (fields >> state >> ppid >> pgrp >> session >> tty >> front && pgrp == front) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << sleep << " never came in front\n--- screen\n" << s.screen();
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, TerminalShell, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// The headset's shell runs on a terminal in this window's size, and learns
// the new size after a resize; Ctrl-C ends its program and not the session;
// its exit status is vorn's; this terminal is given back as it was.
TEST_P(TerminalShell, AnInteractiveShellIsTheHeadsetsOnThisTerminal) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  for (const Lines& command : {Lines{"shell"}, Lines{"adb", "shell"}}) {
    SCOPED_TRACE(command.front());
    const auto mark = sim.mark();
    auto s = start(sim, command, 24, 80);
    const termios before = s->mode();
    wait_ready(*s);
    run_line(*s, "stty size", "24 80");
    run_line(*s, "echo $TERM", "xterm");
    // The new size goes to the headset as soon as the window changed. adb 29
    // loses a change that comes with a key at the same moment, which no
    // person types: the line follows a moment later.
    s->resize(40, 120);
    std::this_thread::sleep_for(300ms);
    run_line(*s, "stty size", "40 120");
    run_line(*s, "tty", "/dev/pts/");
    // Ctrl-C reaches the program in front, and the shell goes on.
    const std::string sleep = long_sleep();
    run_line(*s, sleep, sleep);
    wait_in_front(*s, sleep);
    s->type("\x03");
    run_line(*s, "echo af''ter", "after");
    s->type("exit 3\r");
    EXPECT_EQ(s->wait_exit(), 3) << s->screen();
    EXPECT_TRUE(same_mode(s->mode(), before));
    // One interactive service with the terminal's type and a pty.
    const Lines services = sim.services(mark);
    EXPECT_EQ(std::count(services.begin(), services.end(), "shell,v2,TERM=xterm,pty:"), 1)
        << ::testing::PrintToString(services);
  }
}

// Ctrl-Z stops the headset's program, not vorn: the headset's shell takes
// it back with `fg`.
TEST_P(TerminalShell, CtrlZGoesToTheHeadsetsProgram) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  auto s = start(sim, {"shell"});
  wait_ready(*s);
  const std::string sleep = long_sleep();
  run_line(*s, sleep, sleep);
  wait_in_front(*s, sleep);
  s->type("\x1a");
  ASSERT_TRUE(s->wait_for("Stopped")) << s->screen();
  run_line(*s, "echo still''here", "stillhere");
  run_line(*s, "fg", sleep);
  wait_in_front(*s, sleep);
  s->type("\x03");
  run_line(*s, "echo do''ne", "done");
  s->type("exit 0\r");
  EXPECT_EQ(s->wait_exit(), 0) << s->screen();
}

// However the session ends, this terminal is given back as it was: the
// headset going away, vorn ended by SIGTERM or by the terminal's hangup.
TEST_P(TerminalShell, TheTerminalComesBackOnEveryWayOut) {
  struct Way {
    const char* name;
    std::optional<int> signal;  // else the headset goes away
    std::optional<int> status;  // the exit status, when it is fixed
  };
  const Way ways[] = {{"headset gone", std::nullopt, std::nullopt},
                      {"SIGTERM", SIGTERM, 128 + SIGTERM},
                      {"SIGHUP", SIGHUP, 128 + SIGHUP}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
    auto s = start(sim, {"shell"});
    const termios before = s->mode();
    wait_ready(*s);
    // Raw meanwhile: nothing of this terminal's line mode is left.
    EXPECT_FALSE(same_mode(s->mode(), before));
    if (way.signal) {
      ::kill(s->pid(), *way.signal);
    } else {
      sim.stop();
    }
    const auto status = s->wait_exit();
    ASSERT_TRUE(status.has_value()) << s->screen();
    if (way.status) {
      EXPECT_EQ(status, way.status);
    } else {
      EXPECT_NE(status, 0);
    }
    EXPECT_TRUE(same_mode(s->mode(), before));
  }
}

// Without a terminal on its input the shell gets none: the lines piped in
// run as adb runs them, and the status is the shell's.
TEST_P(TerminalShell, PipedLinesRunWithoutATerminal) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  for (const Lines& command : {Lines{"shell"}, Lines{"adb", "shell"}}) {
    const auto mark = sim.mark();
    Lines args = {"--device", sim.serial()};
    args.insert(args.end(), command.begin(), command.end());
    const auto r = h.run_vorn(args, GetParam(), {{"TERM", "xterm"}},
                              "echo piped\ntty\necho oops >&2\nexit 4\n");
    EXPECT_EQ(vorn::test::shown(r), (vorn::test::Shown{4, "piped\nnot a tty\n", "oops\n"}));
    for (const auto& service : sim.services(mark)) {
      EXPECT_EQ(service.find("pty"), std::string::npos) << service;
    }
  }
}

// -t gives a command a terminal on the headset, -T takes it from an
// interactive shell, as adb's do.
TEST_P(TerminalShell, DashTAndDashCapitalTAreAdbs) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  {
    auto s = start(sim, {"shell", "-t", "tty; stty size; exit 5"}, 30, 90);
    ASSERT_TRUE(s->wait_for("/dev/pts/")) << s->screen();
    ASSERT_TRUE(s->wait_for("30 90")) << s->screen();
    EXPECT_EQ(s->wait_exit(), 5);
  }
  {
    auto s = start(sim, {"adb", "shell", "-T"});
    s->type("tty\r");
    ASSERT_TRUE(s->wait_for("not a tty")) << s->screen();
    s->type("exit 2\r");
    EXPECT_EQ(s->wait_exit(), 2);
  }
  // -t with no terminal on input: adb's words, and no pty.
  const auto r = h.run_vorn({"--device", sim.serial(), "shell", "-t", "tty"}, GetParam(), {}, "");
  EXPECT_EQ(vorn::test::shown(r),
            (vorn::test::Shown{1, "not a tty\n",
                               "Remote PTY will not be allocated because stdin is not a terminal.\n"
                               "Use multiple -t options to force remote PTY allocation.\n"}));
}

// A headset without the shell protocol gets the first shell service, which
// gives an interactive shell a terminal of its own.
TEST_P(TerminalShell, AHeadsetWithoutTheShellProtocolGetsTheFirstService) {
  auto& sim = h.add_simulator(
      vorn::test::sim_with(R"({"real_shell": "/bin/dash", "features": ["stat_v2"]})"));
  const auto mark = sim.mark();
  auto s = start(sim, {"shell"});
  wait_ready(*s);
  run_line(*s, "tty", "/dev/pts/");
  s->type("exit\r");
  EXPECT_TRUE(s->wait_exit().has_value()) << s->screen();
  const Lines services = sim.services(mark);
  EXPECT_EQ(std::count(services.begin(), services.end(), "shell:"), 1)
      << ::testing::PrintToString(services);
}

}  // namespace
