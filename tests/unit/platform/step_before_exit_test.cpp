// A step that runs before a signal ends vorn, in a forked copy of this test
// process that installs the signal policy as start-up does.
#include "platform/step_before_exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::platform::StepBeforeExit;
using vorn::test::TempDir;
namespace fs = std::filesystem;

// The wait status of a forked process that installs the signal policy and
// runs `body`; one still running after 20 s is killed.
template <typename Body>
int ending_of(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    vorn::platform::install_signal_policy();
    body();
    ::_exit(0);
  }
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 2000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

std::string ended_by(int status) {
  if (WIFSIGNALED(status)) return strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The first ending signal runs the step, then ends the process by that
// signal as the signal path ends it: the temporaries go too.
TEST(StepBeforeExit, TheStepRunsAndTheSignalStillEndsTheProcess) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    vorn::test::write_file(dir / "part", "half");
    int status = ending_of([&] {
      vorn::platform::LiveTemporary temporary(dir / "part");
      StepBeforeExit step([&] { vorn::test::write_file(dir / "step", "ran"); }, 2s);
      ::raise(signal_number);
      StepBeforeExit::wait_if_exiting();
    });
    EXPECT_EQ(ended_by(status), strsignal(signal_number));
    EXPECT_EQ(vorn::platform::read_file(dir / "step"), "ran");
    EXPECT_FALSE(fs::exists(dir / "part"));
  }
}

// Nothing keeps the end waiting: a step that never returns is left behind
// after its limit, a second signal ends the process at once, and once the
// object is gone a signal ends the process without the step.
TEST(StepBeforeExit, NothingHoldsTheEndForLong) {
  TempDir dir;
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    std::vector<int> signals;
    bool released_first;
    const char* ends_by;
  };
  const Case cases[] = {
      {"step that never returns", 200ms, {SIGTERM}, false, strsignal(SIGTERM)},
      {"second signal", 60s, {SIGINT, SIGTERM}, false, strsignal(SIGTERM)},
      {"object gone", 60s, {SIGINT}, true, strsignal(SIGINT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    int status = ending_of([&] {
      {
        std::optional<StepBeforeExit> step;
        step.emplace([] { std::this_thread::sleep_for(1h); }, c.limit);
        if (c.released_first) step.reset();
        for (int signal_number : c.signals) ::raise(signal_number);
      }
      ::_exit(3);
    });
    EXPECT_EQ(ended_by(status), c.ends_by);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A crash of vorn's own does not wait for the step: it ends the process at
// once through the signal path, which still takes its temporaries away.
TEST(StepBeforeExit, ACrashOfItsOwnDoesNotWait) {
  struct Case {
    const char* what;
    void (*crash)();
    int ends_by;
  };
  const Case cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT},
      {"null write",
       [] {
         volatile int* volatile nowhere = nullptr;
         *nowhere = 1;
       },
       SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A sanitizer that handles the fault itself keeps it.
    struct sigaction before {};
    ::sigaction(c.ends_by, nullptr, &before);
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
    TempDir dir;
    vorn::test::write_file(dir / "part", "half");
    int status = ending_of([&] {
      vorn::platform::LiveTemporary temporary(dir / "part");
      StepBeforeExit step([&] { vorn::test::write_file(dir / "step", "ran"); }, 60s);
      c.crash();
    });
    EXPECT_EQ(ended_by(status), strsignal(c.ends_by));
    EXPECT_FALSE(fs::exists(dir / "step"));
    EXPECT_FALSE(fs::exists(dir / "part"));
  }
}

}  // namespace
