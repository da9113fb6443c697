// `vorn init` on a real terminal: tmux gives it one, and keys are typed with
// send-keys. A stand-in `claude` on PATH is the one assistant found.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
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
    const auto started =
        tmux({"new-session", "-d", "-x", "100", "-y", "40", "-e", "HOME=" + home.path().string(),
              "-e", "VORN_DISABLE_TELEMETRY=1", "/bin/sh", "-c", script});
    EXPECT_EQ(started.exit_code, 0) << "tmux new-session: " << started.err;
  }

  fs::path bin() const { return home.path() / "bin"; }

  vorn::platform::ProcessResult tmux(std::vector<std::string> args) const {
    vorn::platform::ProcessOptions o;
    o.argv = {"tmux", "-S", (sockets / fmt::format("tmux{}", server)).string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"TMUX", std::nullopt}, {"TERM", "xterm-256color"}};
    o.timeout = 10s;
    return vorn::platform::run_process(o);
  }

  // The screen once it shows `text`, or the last screen after a while.
  std::string wait_for(const std::string& text) const {
    vorn::platform::ProcessResult capture;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      capture = tmux({"capture-pane", "-p", "-S", "-40"});
      if (capture.out.find(text) != std::string::npos) return capture.out;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n"
                  << capture.out << (capture.success() ? "" : "tmux capture-pane: " + capture.err);
    return capture.out;
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), "send-keys");
    tmux(k);
  }

  // A server of its own for the new session: the old one goes some moments
  // after it is told to, and a session asked of it meanwhile goes with it
  // although new-session exits 0 (a busy machine left a round with an empty
  // screen that way).
  void restart(const std::string& command) {
    tmux({"kill-server"});
    ++server;
    start(command);
  }

  // The pid that the pane's shell writes to `file` before it becomes vorn.
  // A test sends signals to it, so nothing but a whole positive number
  // passes.
  static std::optional<pid_t> pid_in(const fs::path& file) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
      text = vorn::test::read_file(file);
      if (!text.empty() && text.back() == '\n') {
        const char* end = &text.back();
        pid_t pid = 0;
        if (std::from_chars(text.data(), end, pid).ptr == end && pid > 0) return pid;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the pane's shell wrote no pid to " << file << " but \"" << text << "\"";
    return std::nullopt;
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
  std::optional<pid_t> launch(const char* shell, bool background) {
    restart(shell);
    wait_for("shell>");
    const fs::path pid_file = home.path() / "vorn.pid";
    fs::remove(pid_file);
    keys({fmt::format("stty -g > '{}'; sh -c 'echo $$ > \"$0\"; exec \"$1\" init' '{}' '{}'{}",
                      (home.path() / "before").string(), pid_file.string(), VORN_BINARY,
                      background ? " &" : ""),
          "Enter"});
    return pid_in(pid_file);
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
  int server = 0;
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
    fs::remove(settings("vorn.pid"));
    restart(fmt::format("stty -g > '{}'; sh -c 'echo $$ > \"$0\"; exec \"$1\" init' '{}' '{}'; "
                      "status=$?; stty -g > '{}'; (exit $status)",
                      settings("before"), settings("vorn.pid"), VORN_BINARY, settings("after")));
    wait_for("Detected tools are pre-selected.");
    const std::optional<pid_t> vorn = pid_in(home.path() / "vorn.pid");
    ASSERT_TRUE(vorn);
    ASSERT_EQ(::kill(*vorn, signal_number), 0);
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
    const std::optional<pid_t> launched = launch(c.shell, false);
    ASSERT_TRUE(launched);
    const pid_t vorn = *launched;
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
    const std::optional<pid_t> launched = launch(c.shell, c.started_in_background);
    ASSERT_TRUE(launched);
    const pid_t vorn = *launched;
    if (!c.started_in_background) wait_for("Detected tools are pre-selected.");
    c.end(vorn);
    const bool ended = vorn::test::ends_within(vorn, 10s);
    EXPECT_TRUE(ended) << "state " << vorn::test::process_state(vorn);
    EXPECT_EQ(terminal_settings("-g"), vorn::test::read_file(home.path() / "before"));
    if (!ended) ::kill(vorn, SIGKILL);
  }
}

}  // namespace
