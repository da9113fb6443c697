// `vorn init` on a real terminal: tmux gives it one, and keys are typed with
// send-keys. A stand-in `claude` on PATH is the one assistant found.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InitPrompt : public ::testing::Test {
 protected:
  InitPrompt() {
    vorn::test::write_file(bin() / "claude", "#!/bin/sh\nexit 0\n", 0755);
    start("'" + std::string(VORN_BINARY) + "' init");
  }
  ~InitPrompt() override { tmux({"kill-server"}); }

  // A session whose shell (a plain sh, which gives the terminal no settings
  // of its own) runs `command`, then prints "EXIT=" and its status.
  void start(const std::string& command) {
    // tmux puts its own PATH in front of the session's, so the script sets it.
    const std::string script =
        fmt::format("PATH='{}:/usr/bin:/bin'; export PATH; {}; echo \"EXIT=$?\"; exec sleep 60",
                    bin().string(), command);
    tmux({"new-session", "-d", "-x", "100", "-y", "40", "-e", "HOME=" + home.path().string(),
          "-e", "VORN_DISABLE_TELEMETRY=1", "/bin/sh", "-c", script});
  }

  fs::path bin() const { return home.path() / "bin"; }

  vorn::platform::ProcessResult tmux(std::vector<std::string> args) const {
    vorn::platform::ProcessOptions o;
    o.argv = {"tmux", "-S", (sockets / "tmux").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"TMUX", std::nullopt}, {"TERM", "xterm-256color"}};
    o.timeout = 10s;
    return vorn::platform::run_process(o);
  }

  // The screen once it shows `text`, or the last screen after a while.
  std::string wait_for(const std::string& text) const {
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = tmux({"capture-pane", "-p", "-S", "-40"}).out;
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen;
    return screen;
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), "send-keys");
    tmux(k);
  }

  // The server goes some moments after it is told to.
  void restart(const std::string& command) {
    tmux({"kill-server"});
    for (int i = 0; i < 250 && tmux({"list-sessions"}).exit_code == 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    start(command);
  }

  // The terminal's settings as `stty` prints them (`-g`, `-a`), read from
  // outside.
  std::string terminal_settings(const char* form) const {
    std::string tty = tmux({"list-panes", "-F", "#{pane_tty}"}).out;
    if (!tty.empty() && tty.back() == '\n') tty.pop_back();
    vorn::platform::ProcessOptions o;
    o.argv = {"stty", form, "-F", tty};
    return vorn::platform::run_process(o).out;
  }

  // A fresh session with `shell` at its prompt, where `vorn init` is started
  // (in the background when told) after the terminal's settings are kept in
  // "before"; gives vorn's pid.
  pid_t launch(const char* shell, bool background) {
    restart(shell);
    wait_for("shell>");
    const fs::path pid_file = home.path() / "vorn.pid";
    fs::remove(pid_file);
    keys({fmt::format("stty -g > '{}'; sh -c 'echo $$ > \"$0\"; exec \"$1\" init' '{}' '{}'{}",
                      (home.path() / "before").string(), pid_file.string(), VORN_BINARY,
                      background ? " &" : ""),
          "Enter"});
    for (int i = 0; i < 500 && vorn::test::read_file(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return std::stoi(vorn::test::read_file(pid_file));
  }

  static bool stopped_within(pid_t pid, std::chrono::milliseconds limit) {
    return state_within(pid, limit, [](char state) { return state == 'T'; });
  }
  static bool continued_within(pid_t pid, std::chrono::milliseconds limit) {
    return state_within(pid, limit, [](char state) { return state != 'T'; });
  }
  template <typename Wanted>
  static bool state_within(pid_t pid, std::chrono::milliseconds limit, Wanted wanted) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!wanted(vorn::test::process_state(pid))) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool linked(const std::string& folder) const {
    return fs::is_symlink(home.path() / folder / "vorn-cli");
  }

  vorn::test::TempDir home;
  // The tmux server's socket: short whatever the test's TMPDIR is.
  vorn::test::TempDir sockets{vorn::test::kShortFolderParent};
};

TEST_F(InitPrompt, DetectedToolsArePreselected) {
  std::string screen = wait_for("Detected tools are pre-selected.");
  EXPECT_NE(screen.find("? Install vorn skill for which AI tools?\n> [x] Claude Code (detected)\n"
                        "  [ ] Cursor\n"),
            std::string::npos)
      << screen;
  keys({"Down", "Space", "Enter"});
  screen = wait_for("Install the vorn MCP server for Claude Code, Cursor?");
  keys({"n"});
  screen = wait_for("EXIT=0");
  EXPECT_NE(screen.find("Skill installed for: Claude Code, Cursor\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Skipped. Install later with: vorn mcp install <tool>\n"),
            std::string::npos)
      << screen;
  EXPECT_TRUE(linked(".claude/skills"));
  EXPECT_TRUE(linked(".cursor/skills"));
  EXPECT_FALSE(linked(".gemini/skills"));
}

TEST_F(InitPrompt, EscapeCancelsCleanly) {
  wait_for("Detected tools are pre-selected.");
  keys({"Escape"});
  wait_for("Install the vorn MCP server for Claude Code?");
  keys({"Escape"});
  std::string screen = wait_for("EXIT=0");
  EXPECT_NE(screen.find("Selection cancelled. Using detected agents only.\n  Claude Code: linked\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("<canceled>\n\nDone!\nEXIT=0"), std::string::npos) << screen;
  EXPECT_TRUE(linked(".claude/skills"));
  EXPECT_FALSE(linked(".cursor/skills"));
}

// An interrupt, a termination request, a profiler's timer or a real-time
// signal sent to vorn while its prompt holds the terminal in raw mode: vorn
// dies of it and the terminal has its settings back, as the shell after it
// would find them.
TEST_F(InitPrompt, ASignalAtThePromptGivesTheTerminalItsSettingsBack) {
  for (int signal_number : {SIGINT, SIGTERM, SIGPROF, SIGRTMIN + 1}) {
    SCOPED_TRACE(signal_number);
    const auto settings = [&](const char* name) { return (home.path() / name).string(); };
    restart(fmt::format("stty -g > '{}'; sh -c 'echo $$ > \"$0\"; exec \"$1\" init' '{}' '{}'; "
                      "status=$?; stty -g > '{}'; (exit $status)",
                      settings("before"), settings("vorn.pid"), VORN_BINARY, settings("after")));
    wait_for("Detected tools are pre-selected.");
    const pid_t vorn = std::stoi(vorn::test::read_file(home.path() / "vorn.pid"));
    ASSERT_EQ(::kill(vorn, signal_number), 0);
    wait_for(fmt::format("EXIT={}", 128 + signal_number));
    EXPECT_EQ(vorn::test::read_file(home.path() / "after"),
              vorn::test::read_file(home.path() / "before"));
  }
}

// Interactive shells with job control that give the terminal no settings of
// their own while they read a command (bash without line editing; and
// without a history file, which it would write into the test's home after
// the test). dash leaves the terminal as a stopped program had it; bash puts
// its own settings back when a job stops.
constexpr const char* kDash = "PS1='shell> ' exec /bin/dash -i";
constexpr const char* kBash =
    "PS1='shell> ' exec /bin/bash --norc --noprofile --noediting +o history -i";

// vorn stopped at its list, however the stop came and whichever shell: while
// vorn is stopped the terminal has the settings from before the list, and
// after `fg` the list is drawn again, in raw mode, and takes keys.
TEST_F(InitPrompt, AStopGivesTheTerminalBackAndFgBringsTheListBack) {
  const std::string question = "? Install vorn skill for which AI tools?";
  enum class Stop { Key, Tstp, Sigstop };
  struct Case {
    const char* name;
    const char* shell;
    Stop stop;
  };
  for (const Case c : {Case{"the suspend key", kDash, Stop::Key},
                       Case{"SIGTSTP", kDash, Stop::Tstp},
                       Case{"SIGSTOP, which no handler sees", kBash, Stop::Sigstop}}) {
    SCOPED_TRACE(c.name);
    const pid_t vorn = launch(c.shell, false);
    wait_for("Detected tools are pre-selected.");
    const std::string before = vorn::test::read_file(home.path() / "before");
    if (c.stop == Stop::Key) {
      keys({"C-z"});
    } else {
      ASSERT_EQ(::kill(vorn, c.stop == Stop::Tstp ? SIGTSTP : SIGSTOP), 0);
    }
    wait_for("Stopped");
    EXPECT_EQ(terminal_settings("-g"), before) << "the terminal stayed as the list had it";

    keys({"fg", "Enter"});
    // Drawn again below what the shell wrote.
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
      std::this_thread::sleep_for(20ms);
      screen = tmux({"capture-pane", "-p", "-S", "-40"}).out;
    } while (screen.find(question, screen.find("Stopped")) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    const auto stopped = screen.find("Stopped");
    ASSERT_NE(screen.find(question + "\n> [x] Claude Code (detected)\n", stopped),
              std::string::npos)
        << screen;
    const std::string raw = terminal_settings("-a");
    EXPECT_NE(raw.find(" -icanon "), std::string::npos) << raw;
    EXPECT_NE(raw.find(" -echo "), std::string::npos) << raw;

    keys({"Down", "Space", "Enter"});
    wait_for("Install the vorn MCP server for Claude Code, Cursor?");
    keys({"n"});
    screen = wait_for("Done!");
    EXPECT_NE(screen.find("Skill installed for: Claude Code, Cursor\n"), std::string::npos)
        << screen;
    EXPECT_TRUE(vorn::test::ends_within(vorn, 10s));
    EXPECT_EQ(terminal_settings("-g"), before);
  }
}

// vorn at its list, in the background when it is ended: started with `&`
// (stopped before the list takes the terminal), stopped and sent on with
// `bg`, or stopped by SIGSTOP under a shell that keeps its raw mode and
// continued from outside. It ends, and the terminal has the shell's settings.
TEST_F(InitPrompt, EndedInTheBackgroundItEndsAndTheTerminalHasItsSettings) {
  struct Case {
    const char* name;
    const char* shell;
    bool started_in_background;
    std::function<void(pid_t)> end;
  };
  const Case cases[] = {
      {"started with &, then kill %1", kBash, true,
       [&](pid_t vorn) {
         ASSERT_TRUE(stopped_within(vorn, 10s));
         keys({"kill %1", "Enter"});
       }},
      {"the suspend key, bg, then kill %1", kBash, false,
       [&](pid_t) {
         keys({"C-z"});
         wait_for("Stopped");
         // One line: a line typed for the shell while vorn waits in the
         // background would wake vorn's read into a stop by SIGTTIN that the
         // shell may not have seen yet when it runs `kill %1`, which then
         // sends no SIGCONT with the SIGTERM.
         keys({"bg; kill %1", "Enter"});
       }},
      {"SIGSTOP, SIGCONT in the background, then SIGTERM", kDash, false,
       [&](pid_t vorn) {
         ASSERT_EQ(::kill(vorn, SIGSTOP), 0);
         wait_for("Stopped");
         ASSERT_EQ(::kill(vorn, SIGCONT), 0);
         ASSERT_TRUE(continued_within(vorn, 10s));
         ASSERT_EQ(::kill(vorn, SIGTERM), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t vorn = launch(c.shell, c.started_in_background);
    if (!c.started_in_background) wait_for("Detected tools are pre-selected.");
    c.end(vorn);
    const bool ended = vorn::test::ends_within(vorn, 10s);
    EXPECT_TRUE(ended) << "state " << vorn::test::process_state(vorn);
    EXPECT_EQ(terminal_settings("-g"), vorn::test::read_file(home.path() / "before"));
    if (!ended) ::kill(vorn, SIGKILL);
  }
}

}  // namespace
