// `vorn shell` and `vorn adb shell` without a command, as a person at a
// terminal runs them: against a headset whose shell runs on a terminal of its
// own (a real dash on a pty), typed into through a pseudo-terminal, once per
// backend. Telemetry is on, as users run vorn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/device_e2e.hpp"
#include "platform/process.hpp"
#include "support/device_harness.hpp"
#include "support/processes.hpp"
#include "support/pty_session.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::HeadsetSim;
using vorn::test::PtySession;
using vorn::test::PtyStdin;
using vorn::test::same_mode;
using vorn::test::SimOptions;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kRealShell = R"({"real_shell": "/bin/dash"})";

class TerminalShell : public ::testing::TestWithParam<Backend> {
 protected:
  // The environment of a vorn run on a terminal, with telemetry on.
  EnvList vorn_env(const std::string& term = "xterm") const {
    EnvList env = h.env(GetParam());
    env.insert(env.end(), {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                           {"DEVTELEMETRY_DATA_DIR", (h.workdir() / "telemetry").string()},
                           {"DEVTELEMETRY_NO_UPLOAD", "1"},
                           {"TERM", term}});
    return env;
  }

  // A vorn run on a terminal of its own, with telemetry on.
  std::unique_ptr<PtySession> start(const HeadsetSim& sim, const Lines& args,
                                    unsigned short rows = 24, unsigned short cols = 80,
                                    const std::string& term = "xterm") {
    Lines argv = {VORN_BINARY, "--device", sim.serial()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<PtySession>(argv, vorn_env(term), rows, cols, h.workdir().string());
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
        const std::string words = vorn::test::proc_text(entry.path() / "cmdline");
        if (words != wanted) continue;
        // After the name's closing parenthesis: state, ppid, pgrp, session,
        // tty, and the terminal's foreground group.
        const std::string stat = vorn::test::proc_text(entry.path() / "stat");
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
    const termios before = s->first_mode();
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
    const termios before = s->first_mode();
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
    auto s = start(sim, {"shell", "-t", "tty; while [ \"$(stty size)\" = \"0 0\" ]; do sleep 0.05; done; stty size; exit 5"}, 30, 90);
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


// One way to run a shell from this terminal: adb's options, a command or
// none, and where standard input comes from.
struct Way {
  Lines options;
  bool command;
  PtyStdin::From input;
};

// What a run on this terminal came to, as its user sees it.
struct Seen {
  std::optional<int> status;
  bool interrupted = false;     // it waited until Ctrl-C ended it
  bool raw = false;             // this terminal was raw meanwhile
  bool given_back = false;      // its mode afterwards is the one before
  bool no_pty_words = false;    // adb's words that -t gets no terminal
  bool only_pty_words = false;  // adb's words that -T cannot be had
  bool on_pty = false;          // the headset's side had a terminal
  bool input_came = false;      // what was typed or piped reached the headset
  bool operator==(const Seen&) const = default;
};

std::string way_name(const Way& way) {
  std::string name = way.options.empty() ? "(no option)" : "";
  for (const auto& o : way.options) name += (name.empty() ? "" : " ") + o;
  name += way.command ? ", a command" : ", no command";
  switch (way.input) {
    case PtyStdin::From::Terminal: return name + ", input the terminal";
    case PtyStdin::From::Pipe: return name + ", input a pipe";
    case PtyStdin::From::Null: return name + ", input /dev/null";
  }
  return name;
}

std::string seen_text(const Seen& s) {
  return fmt::format(
      "status {} interrupted {} raw {} given back {} -t words {} -T words {} pty {} input came {}",
      s.status ? std::to_string(*s.status) : "none", s.interrupted, s.raw, s.given_back,
      s.no_pty_words, s.only_pty_words, s.on_pty, s.input_came);
}

// Runs `argv` (adb's shell or vorn's, whose words follow) the way `way`
// says, on a terminal of its own: a command reads a line and exits 3, a
// shell runs what it is given and exits; the screen is kept in `screen`.
Seen run_the_way(Lines argv, const EnvList& env, const std::string& cwd, const Way& way,
                 std::string& screen) {
  argv.insert(argv.end(), way.options.begin(), way.options.end());
  if (way.command) argv.emplace_back("tty; read x; echo \"got:$x\"; echo bye >&2; exit 3");
  PtyStdin input{way.input, {}};
  if (way.input == PtyStdin::From::Pipe) {
    input.bytes = way.command ? "def\n" : "echo re''ady; tty\nexit 4\n";
  }
  PtySession s(argv, env, 24, 80, cwd, input);
  const termios before = s.first_mode();
  Seen seen;
  // Only a terminal on standard input is made raw, once the headset's
  // shell is there.
  bool raw = false;
  for (int i = 0; way.input == PtyStdin::From::Terminal && i < 60 && !raw && !s.wait_exit(50ms);
       ++i) {
    raw = (s.mode().c_lflag & ICANON) == 0;
  }
  if (way.input == PtyStdin::From::Terminal) {
    // Keys go once what reads them is there: the headset's prompt on its
    // terminal, a command's first line; this terminal's own line mode keeps
    // them meanwhile.
    if (way.command) {
      s.wait_for("\n", 5s);
    } else if (raw) {
      s.wait_for("# ", 5s);
    }
    s.type(way.command ? "abc\r" : "echo re''ady; tty\r");
    if (!way.command) {
      s.wait_for("ready", 5s);
      s.type("exit 5\r");
    }
  }
  seen.raw = raw;
  seen.status = s.wait_exit(8s);
  if (!seen.status) {
    seen.interrupted = true;
    s.type("\x03");
    seen.status = s.wait_exit(10s);
  }
  screen = s.screen();
  seen.given_back = same_mode(s.mode(), before);
  seen.no_pty_words = screen.find("Remote PTY will not be allocated") != std::string::npos;
  seen.only_pty_words =
      screen.find("error: device only supports allocating a pty") != std::string::npos;
  seen.on_pty = screen.find("/dev/pts/") != std::string::npos;
  seen.input_came = screen.find(way.command ? "got:" + std::string(way.input == PtyStdin::From::Pipe ? "def" : "abc")
                                            : std::string("ready")) != std::string::npos;
  return seen;
}

// Runs `jobs` on a few threads at once (`threads` of them: more where most of
// the runs wait out a time).
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& job,
                  int threads = 8) {
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) job(i);
    });
  }
}

// In every combination of -n, -t, -tt and -T, a command or none, and input
// from this terminal, a pipe or /dev/null, a shell from this terminal is
// adb's, on the same headset: the status (also where both wait until Ctrl-C
// ends them), adb's words, whether this terminal went raw and came back,
// whether the headset's side got a terminal and what was typed or piped.
// -n is input from /dev/null: never raw, no key read. Of a headset without
// the shell protocol, the interactive shells (vorn's commands there carry
// their status, which adb's do not).
TEST_P(TerminalShell, EveryWayToRunAShellIsAdbs) {
  auto& v2 = h.add_simulator(vorn::test::sim_with(kRealShell));
  auto& v1 = h.add_simulator(
      vorn::test::sim_with(R"({"real_shell": "/bin/dash", "features": ["stat_v2"]})"));
  const Lines options[] = {{},         {"-n"},       {"-t"},        {"-tt"},
                           {"-T"},     {"-n", "-t"}, {"-n", "-tt"}, {"-n", "-T"}};
  struct Row {
    const HeadsetSim* sim;
    Way way;
  };
  std::vector<Row> rows;
  for (const auto* sim : {&v2, &v1}) {
    for (const auto& o : options) {
      for (const bool command : {false, true}) {
        if (command && sim == &v1) continue;
        for (const auto input :
             {PtyStdin::From::Terminal, PtyStdin::From::Pipe, PtyStdin::From::Null}) {
          rows.push_back({sim, {o, command, input}});
        }
      }
    }
  }
  const std::string cwd = h.workdir().string();
  std::vector<Seen> by_adb(rows.size()), by_vorn(rows.size());
  std::vector<std::string> adb_screens(rows.size()), vorn_screens(rows.size());
  side_by_side(rows.size() * 2, [&](std::size_t i) {
    const Row& row = rows[i / 2];
    if (i % 2 == 0) {
      by_adb[i / 2] = run_the_way({DeviceHarness::adb_path(), "-s", row.sim->serial(), "shell"},
                                  h.env(Backend::Cli), cwd, row.way, adb_screens[i / 2]);
    } else {
      by_vorn[i / 2] = run_the_way({VORN_BINARY, "--device", row.sim->serial(), "shell"},
                                   vorn_env(), cwd, row.way, vorn_screens[i / 2]);
    }
  }, 48);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].sim == &v1 ? "no shell protocol: " : "") +
                 way_name(rows[i].way));
    EXPECT_EQ(by_vorn[i], by_adb[i]) << "vorn: " << seen_text(by_vorn[i])
                                     << "\nadb:  " << seen_text(by_adb[i])
                                     << "\n--- vorn's screen\n" << vorn_screens[i]
                                     << "\n--- adb's screen\n" << adb_screens[i];
    EXPECT_TRUE(by_vorn[i].given_back);
    // -n reads no key and sets no mode.
    if (!rows[i].way.options.empty() && rows[i].way.options.front() == "-n") {
      EXPECT_FALSE(by_vorn[i].raw);
    }
  }
}

// A command without a terminal on the headset gets what is typed here, each
// line as this terminal, in its own mode, echoes and edits it, until Ctrl-D.
TEST_P(TerminalShell, ACommandWithoutATerminalGetsWhatIsTyped) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  {
    auto s = start(sim, {"shell", "cat"});
    const termios before = s->first_mode();
    // A key taken back with Backspace stays here.
    s->type("hellp\x7fo\r");
    ASSERT_TRUE(s->wait_for("o\r\nhello\r\n")) << s->screen();
    EXPECT_TRUE(same_mode(s->mode(), before));
    s->type("\x04");
    EXPECT_EQ(s->wait_exit(), 0) << s->screen();
  }
  {
    auto s = start(sim, {"adb", "shell", "sh"});
    s->type("echo fr''om sh\r");
    ASSERT_TRUE(s->wait_for("from sh")) << s->screen();
    s->type("exit 4\r");
    EXPECT_EQ(s->wait_exit(), 4) << s->screen();
  }
}

// However the terminal's session ends first (its foreground group hung up or
// ended, or its leader, the shell that started vorn, killed), the terminal
// comes back as it was, also when it is no longer the session's, where no
// one else takes it back. Twenty times each way, a few side by side.
TEST_P(TerminalShell, TheTerminalComesBackWhenItsSessionEndsFirst) {
  auto& sim = h.add_simulator(vorn::test::sim_with(kRealShell));
  enum class End { HangUpTheGroup, EndTheGroup, KillTheLeader };
  const std::pair<End, const char*> ends[] = {{End::HangUpTheGroup, "SIGHUP to the group"},
                                              {End::EndTheGroup, "SIGTERM to the group"},
                                              {End::KillTheLeader, "the session leader killed"}};
  constexpr std::size_t kRuns = 20;
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    std::vector<std::string> failures(kRuns);
    side_by_side(kRuns, [&, end = end](std::size_t i) {
      // A shell leads the terminal's session and runs vorn in its own group,
      // as `script -c 'sh -c "vorn shell"'` does.
      PtySession s({"/bin/sh", "-c", "\"$0\" --device \"$1\" shell; :", VORN_BINARY,
                    sim.serial()},
                   vorn_env(), 24, 80, h.workdir().string());
      const termios before = s.first_mode();
      bool ready = false;
      for (int t = 0; t < 100 && !ready; ++t) ready = s.wait_for("# ", 100ms);
      s.type("echo re''ady\r");
      if (!ready || !s.wait_for("ready")) {
        failures[i] = "no prompt:\n" + s.screen();
        return;
      }
      if (same_mode(s.mode(), before)) {
        failures[i] = "the terminal was not raw";
        return;
      }
      switch (end) {
        case End::HangUpTheGroup:
          ::kill(-s.foreground_group(), SIGHUP);
          break;
        case End::EndTheGroup:
          ::kill(-s.foreground_group(), SIGTERM);
          break;
        case End::KillTheLeader:
          ::kill(s.pid(), SIGKILL);
          break;
      }
      if (!s.wait_closed()) {
        failures[i] = "vorn did not end";
      } else if (!same_mode(s.mode(), before)) {
        failures[i] = "the terminal was left as vorn's shell had it";
      }
      s.wait_exit();
    });
    for (std::size_t i = 0; i < kRuns; ++i) EXPECT_EQ(failures[i], "") << "run " << i;
  }
}

// TERM goes to the headset only as a terminal's name: one that could end the
// shell request's options (":", ",") is left out, and the headset's shell
// still gets its terminal.
TEST_P(TerminalShell, ATermThatIsNoTerminalNameIsLeftOut) {
  auto& sim = h.add_simulator();
  const auto mark = sim.mark();
  auto s = start(sim, {"shell"}, 24, 80, "vt100:echo INJECTED");
  ASSERT_TRUE(s->wait_for("$ ")) << s->screen();
  s->type("exit 3\r");
  EXPECT_EQ(s->wait_exit(), 3) << s->screen();
  const auto piped = h.run_vorn({"--device", sim.serial(), "shell", "echo", "ok"}, GetParam(),
                                {{"TERM", "vt100,pty:echo INJECTED"}});
  EXPECT_EQ(vorn::test::shown(piped), vorn::test::success("ok\n"));
  const Lines services = sim.services(mark);
  EXPECT_EQ(std::count(services.begin(), services.end(), "shell,v2,pty:"), 1)
      << ::testing::PrintToString(services);
  for (const auto& service : services) {
    EXPECT_EQ(service.find("INJECTED"), std::string::npos) << service;
  }
  for (const auto& command : sim.shell_commands(mark)) {
    EXPECT_EQ(command.find("INJECTED"), std::string::npos) << command;
  }
}

// The words of vorn's, after the output, when it ends otherwise: on a line of
// their own, the error and only it.
void expect_own_last_line(const std::string& screen, const std::string& words) {
  const auto at = screen.rfind("Error: ");
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_TRUE(at >= 2 && screen.compare(at - 2, 2, "\r\n") == 0) << screen;
  EXPECT_EQ(screen.find("Error: "), at) << screen;
  const std::string last = screen.substr(at);
  EXPECT_TRUE(last.starts_with(words) && last.ends_with("\r\n") &&
              last.find('\n') == last.size() - 1)
      << last;
}

// A headset that goes away, or whose connection is reset, during an
// interactive shell or a followed log ends it with status 1 and one line,
// after the prompt's, that names the connection that ended.
TEST_P(TerminalShell, AConnectionThatEndsIsNamedOnALineOfItsOwn) {
  for (const bool reset : {false, true}) {
    for (const bool log : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "gone") + (log ? " during log -f" : " during a shell"));
      auto& sim = h.add_simulator(vorn::test::sim_with(log ? "{}" : kRealShell));
      auto s = start(sim, log ? Lines{"log", "-f"} : Lines{"shell"});
      if (log) {
        ASSERT_TRUE(s->wait_for("Unity")) << s->screen();
      } else {
        wait_ready(*s);
      }
      if (reset) {
        ::kill(sim.pid(), SIGUSR1);
      } else {
        sim.stop();
      }
      EXPECT_EQ(s->wait_exit(), 1) << s->screen();
      const std::string ended =
          "Error: ADB command failed: the connection to the headset " + sim.serial() + " ended: ";
      expect_own_last_line(s->screen(), ended);
      const std::string last = s->screen().substr(s->screen().rfind("Error: "));
      const Lines causes = reset ? Lines{"it is offline now", "the ADB server no longer lists it",
                                         "it was reset, and the headset is attached again"}
                                 : Lines{"it is offline now", "the ADB server no longer lists it"};
      EXPECT_TRUE(std::any_of(causes.begin(), causes.end(), [&](const std::string& cause) {
        return last == ended + cause + "\r\n";
      })) << last;
    }
  }
}

// Whether something accepts connections on the loopback port.
bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// The ADB server that goes away during a followed log or an interactive
// shell is named, and vorn's look at what ended starts none in its place.
TEST_P(TerminalShell, AServerThatGoesAwayIsNamedAndNotStartedAgain) {
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "log -f" : "a shell");
    DeviceHarness own(vorn::test::ServerUse::Own);
    auto& sim = own.add_simulator(vorn::test::sim_with(log ? "{}" : kRealShell));
    EnvList env = own.env(GetParam());
    env.emplace_back("TERM", "xterm");
    Lines argv = {VORN_BINARY, "--device", sim.serial(), "shell"};
    if (log) argv = {VORN_BINARY, "--device", sim.serial(), "log", "-f"};
    PtySession s(argv, env, 24, 80, own.workdir().string());
    if (log) {
      ASSERT_TRUE(s.wait_for("Unity")) << s.screen();
    } else {
      wait_ready(s);
    }
    const int port = own.server_port();
    ::kill(own.server_pid(), SIGKILL);
    EXPECT_EQ(s.wait_exit(), 1) << s.screen();
    expect_own_last_line(s.screen(), fmt::format("Error: ADB command failed: the connection to the "
                                                 "headset {} ended: the ADB server at "
                                                 "127.0.0.1:{} is no longer running\r\n",
                                                 sim.serial(), port));
    EXPECT_FALSE(answers(port)) << "a server was started on " << port;
  }
}

// The simulator that the README offers newcomers (scripts/sim-headset)
// answers an interactive shell as a headset does, through the built-in
// client with the variables it prints, and through the adb executable with
// the one more it offers.
TEST_P(TerminalShell, TheSimulatorForNewcomersAnswersAShell) {
  const auto env_file = h.workdir() / "sim-headset.env";
  vorn::platform::ProcessOptions p;
  p.argv = {std::string(VORN_SOURCE_DIR) + "/scripts/sim-headset", "--env-file",
            env_file.string()};
  p.stdout_mode = vorn::platform::OutputMode::Null;
  p.stderr_mode = vorn::platform::OutputMode::Null;
  auto session = vorn::platform::Child::spawn(p);
  for (int i = 0; i < 600 && !std::filesystem::exists(env_file); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::filesystem::exists(env_file));
  EnvList env = vorn_env();
  std::ifstream lines(env_file);
  std::optional<std::string> adb;
  for (std::string line; std::getline(lines, line);) {
    const bool exported = line.starts_with("export ");
    if (exported) line.erase(0, 7);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (exported) env.emplace_back(name, value);
    if (name == "VORN_ADB_PATH") adb = value;
  }
  ASSERT_TRUE(adb) << "the executable's line is offered";
  // The printed exports choose the built-in client; the executable is the option.
  env.emplace_back("VORN_ADB_PATH", GetParam() == Backend::Cli ? adb : std::nullopt);
  {
    PtySession s({VORN_BINARY, "shell"}, env, 24, 80, h.workdir().string());
    ASSERT_TRUE(s.wait_for("vyrel2:/ $ ")) << s.screen();
    s.type("echo he''llo\r");
    ASSERT_TRUE(s.wait_for("hello\r\n")) << s.screen();
    s.type("exit 3\r");
    EXPECT_EQ(s.wait_exit(), 3) << s.screen();
  }
  {
    // A command on a terminal of the headset's: it echoes what is typed,
    // and Ctrl-C ends the command.
    PtySession s({VORN_BINARY, "shell", "-t", "cat"}, env, 24, 80, h.workdir().string());
    // Keys typed once this terminal is raw go to the headset's alone.
    for (int i = 0; i < 100 && (s.mode().c_lflag & ICANON) != 0; ++i) s.wait_exit(50ms);
    s.type("typed\r");
    ASSERT_TRUE(s.wait_for("typed\r\ntyped\r\n")) << s.screen();
    s.type("\x03");
    EXPECT_EQ(s.wait_exit(), 130) << s.screen();
  }
  // Its clean-up (the server it started, its folder) takes its time on a
  // loaded machine: SIGKILL at the default two seconds would leave both.
  session.terminate(std::chrono::seconds(30));
}

}  // namespace
