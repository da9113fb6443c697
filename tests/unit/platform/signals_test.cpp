// The signal policy, in a forked copy of this test process that installs it
// as start-up does.
#include "platform/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::test::TempDir;
namespace fs = std::filesystem;

// Runs `body` in a forked process with the policy installed; gives its wait
// status. The body reports being ready by writing to `ready`; `once_ready`
// then runs here while the process goes on.
template <typename Body>
int in_forked_process(Body body, bool wait_until_ready, int signal_number,
                      const std::function<void()>& once_ready = {}) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    vorn::platform::install_signal_policy();
    int code = 0;
    try {
      body(ready[1]);
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  ::close(ready[1]);
  if (wait_until_ready) {
    char c = 0;
    if (::read(ready[0], &c, 1) == 1 && signal_number != 0) ::kill(pid, signal_number);
    if (once_ready) once_ready();
  }
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Whether the signal had a handler before the policy: a sanitizer's for the
// faults, which the policy leaves to it.
bool handled_before_policy(int signal_number) {
  struct sigaction current {};
  ::sigaction(signal_number, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// Runs a process that holds a temporary, a working folder with files in
// folders, a child (which started one of its own) and a terminal without
// echo, then ends as `end` makes it: the temporary and the working folder
// are removed, the child and what it started are killed, the terminal gets
// its settings back, and the process dies of `signal_number`.
template <typename End>
void expect_ended_cleanly(int signal_number, End end, bool sent) {
  int terminal = -1, terminal_peer = -1;
  ASSERT_EQ(::openpty(&terminal, &terminal_peer, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal_peer, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  TempDir tmp;
  vorn::test::write_file(tmp / "pulled.bin", "old");
  int status = in_forked_process(
      [&](int ready) {
        // SIGQUIT's default and the faults' would write a core file.
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(terminal_peer, STDIN_FILENO);
        vorn::platform::TerminalMode quiet([](termios& mode) { mode.c_lflag &= ~ECHO; },
                                           TCSANOW);
        if (!quiet.active()) ::_exit(90);
        vorn::platform::AtomicFile file(tmp / "pulled.bin");
        file.write("part of the new content");
        vorn::platform::WorkingFolder work(vorn::platform::Folder::open(tmp.path()), ".vorn_pull");
        fs::create_directories(work.folder().path() / "copy/sub");
        vorn::test::write_file(work.folder().path() / "copy/sub/part.bin", "part");
        vorn::platform::ProcessOptions o;
        o.argv = {"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", (tmp / "sleep.pid").string()};
        auto child = vorn::platform::Child::spawn(o);
        while (!fs::exists(tmp / "sleep.pid") || fs::file_size(tmp / "sleep.pid") == 0) {
          ::usleep(10000);
        }
        std::ofstream(tmp / "sh.pid") << child.pid();
        end(ready);
      },
      sent, sent ? signal_number : 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
  EXPECT_EQ(vorn::test::read_file(tmp / "pulled.bin"), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pulled.bin", "sh.pid", "sleep.pid"}));
  for (const char* name : {"sh.pid", "sleep.pid"}) {
    if (!fs::exists(tmp / name)) continue;
    pid_t pid = std::stoi(vorn::test::read_file(tmp / name));
    EXPECT_TRUE(vorn::test::ends_within(pid, 5s)) << name;
    if (!vorn::test::ended(pid)) ::kill(pid, SIGKILL);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal_peer, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal was left without echo";
  ::close(terminal);
  ::close(terminal_peer);
}

// Each signal whose default ends the process, sent to it: from a user, a
// terminal, a supervisor, a resource limit, a profiler's timer, a real-time
// signal, or one of the faults sent by another program.
TEST(SignalPolicy, EveryEndingSignalRemovesTemporariesEndsChildrenAndRestoresTheTerminal) {
  for (int signal_number :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPROF, SIGSEGV,
        SIGBUS, SIGABRT, SIGSYS, SIGTRAP, SIGRTMIN + 2, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(signal_number));
    if (handled_before_policy(signal_number)) continue;
    expect_ended_cleanly(
        signal_number,
        [](int ready) {
          [[maybe_unused]] auto n = ::write(ready, "x", 1);
          ::pause();
        },
        true);
  }
}

volatile bool g_never = false;

int overflow_the_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return overflow_the_stack(depth + 1) + frame[0];
}

// The program's own faults, on the main thread (its stack overflowed too) and
// on another: the same end, and the process still dies of the fault.
TEST(SignalPolicy, AFaultOfTheProgramsOwnEndsItsChildrenAndKeepsItsSignal) {
  struct Case {
    const char* name;
    int signal_number;
    void (*fault)();
  };
  const Case cases[] = {
      {"a write through a null pointer", SIGSEGV,
       [] {
         volatile int* volatile nowhere = nullptr;
         *nowhere = 1;
       }},
      {"a stack that overflowed", SIGSEGV, [] { overflow_the_stack(0); }},
      {"a write through a null pointer on another thread", SIGSEGV,
       [] {
         std::thread([] {
           volatile int* volatile nowhere = nullptr;
           *nowhere = 1;
         }).join();
       }},
      {"an abort on another thread", SIGABRT, [] { std::thread([] { std::abort(); }).join(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (handled_before_policy(c.signal_number)) continue;
    expect_ended_cleanly(c.signal_number, [&](int) { c.fault(); }, false);
  }
}

// A signal that another part of the process handled before the policy (a
// profiler's SIGPROF, a sanitizer's SIGSEGV, a library's own) keeps its
// handler.
TEST(SignalPolicy, ASignalHandledBeforeThePolicyKeepsItsHandler) {
  for (int signal_number : {SIGPROF, SIGUSR1, SIGSEGV, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signal_number));
    int status = in_forked_process(
        [&](int) {
          static volatile sig_atomic_t caught = 0;
          struct sigaction theirs {};
          theirs.sa_handler = [](int) { caught = caught + 1; };
          ::sigaction(signal_number, &theirs, nullptr);
          vorn::platform::install_signal_policy();
          ::raise(signal_number);
          ::_exit(caught == 1 ? 0 : 97);
        },
        false, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A signal ignored when the program starts (nohup) stays ignored.
TEST(SignalPolicy, ASignalIgnoredAtStartStaysIgnored) {
  int status = in_forked_process(
      [](int ready) {
        ::signal(SIGHUP, SIG_IGN);
        vorn::platform::install_signal_policy();
        ::raise(SIGHUP);
        [[maybe_unused]] auto n = ::write(ready, "x", 1);
      },
      false, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Threads that start children one after another while a signal ends the
// process: every child is ended, the one whose start was under way too, and
// none starts afterwards. Each child carries a mark in its environment, so
// one that outlived the process is found wherever it went.
TEST(SignalPolicy, ChildrenStartedAroundTheSignalAreEndedToo) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string mark = vorn::test::unique_mark("VORN_SIGNAL_TEST");
    int status = in_forked_process(
        [&](int ready) {
          ::putenv(const_cast<char*>(mark.c_str()));
          std::vector<std::thread> threads;
          std::atomic<int> started{0};
          for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
              std::vector<vorn::platform::Child> children;
              vorn::platform::ProcessOptions o;
              o.argv = {"sleep", "300"};
              while (children.size() < 50) {
                try {
                  children.push_back(vorn::platform::Child::spawn(o));
                } catch (const vorn::platform::SpawnError&) {
                  // The process is ending.
                }
                ++started;
              }
              ::pause();
            });
          }
          while (started < 16) ::usleep(1000);
          [[maybe_unused]] auto n = ::write(ready, "x", 1);
          for (auto& t : threads) t.join();
        },
        true, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    auto left = vorn::test::marked_left_after(mark, 5s);
    vorn::test::kill_marked(mark);
    EXPECT_EQ(left, std::vector<pid_t>{});
  }
}

// A server whose session has ended kills its children, and from then on no
// child starts.
TEST(SignalPolicy, AfterTheChildrenAreEndedNoneStarts) {
  TempDir tmp;
  int status = in_forked_process(
      [&](int) {
        vorn::platform::ProcessOptions o;
        o.argv = {"sh", "-c", "echo $$ > \"$0\"; exec sleep 300", (tmp / "first.pid").string()};
        auto first = vorn::platform::Child::spawn(o);
        while (!fs::exists(tmp / "first.pid") || fs::file_size(tmp / "first.pid") == 0) {
          ::usleep(10000);
        }
        vorn::platform::kill_started_children();
        if (first.wait() != -1) ::_exit(97);
        try {
          vorn::platform::Child::spawn(o);
        } catch (const vorn::platform::SpawnError& e) {
          ::_exit(std::string(e.what()) == "failed to run `sh`: the program is ending" ? 0 : 96);
        }
        ::_exit(95);
      },
      false, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A pipe other than standard output: the write fails with EPIPE and the
// process goes on.
TEST(SignalPolicy, ClosedPipeOtherThanStandardOutputIsAnError) {
  int status = in_forked_process(
      [](int) {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(98);
        ::close(fds[0]);
        bool epipe = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
        ::_exit(epipe ? 0 : 97);
      },
      false, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A final record is written whole as the process dies of the signal, with
// the text last given; an empty or too long one, one whose object is gone,
// and any record of a process that ends normally write nothing.
TEST(SignalPolicy, FinalRecordsAreWrittenOnTheWayOut) {
  using vorn::platform::LiveFinalRecord;
  auto records = [](const fs::path& dir, int ready) {
    LiveFinalRecord written(dir / "progress.json");
    written.set("{\"state\":\"downloading\"}");
    written.set("{\"state\":\"error\"}");
    LiveFinalRecord emptied(dir / "kept.json");
    emptied.set("x");
    emptied.set("");
    LiveFinalRecord too_long(dir / "long.json");
    too_long.set(std::string(LiveFinalRecord::kMaxBytes + 1, 'x'));
    { LiveFinalRecord(dir / "gone.json").set("never"); }
    if (ready < 0) return;
    [[maybe_unused]] auto n = ::write(ready, "x", 1);
    ::pause();
  };
  auto listing = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = vorn::test::read_file(e.path());
    return out;
  };
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    TempDir tmp;
    vorn::test::write_file(tmp / "kept.json", "kept");
    vorn::test::write_file(tmp / "gone.json", "as it was");
    int status = in_forked_process([&](int ready) { records(tmp.path(), ready); }, true, signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(listing(tmp.path()), (std::map<std::string, std::string>{
                                       {"gone.json", "as it was"}, {"kept.json", "kept"},
                                       {"progress.json", "{\"state\":\"error\"}"}}));
  }
  TempDir tmp;
  int status = in_forked_process([&](int) { records(tmp.path(), -1); }, false, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(listing(tmp.path()), (std::map<std::string, std::string>{}));
}

// A record that replaces nothing takes the first free of its names, counted
// from the first it was given round to it again, and is written whole with
// no temporary left; where every name is taken it is dropped.
TEST(SignalPolicy, FinalRecordsOfFreeNamesReplaceNothing) {
  using vorn::platform::LiveFinalRecord;
  const LiveFinalRecord::FreeNames names{"ended.", ".json", 3, 1};
  auto listing = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = vorn::test::read_file(e.path());
    return out;
  };
  TempDir tmp;
  vorn::test::write_file(tmp / "ended.1.json", "one");
  vorn::test::write_file(tmp / "ended.2.json", "two");
  const std::map<std::string, std::string> all_taken{
      {"ended.0.json", "mine"}, {"ended.1.json", "one"}, {"ended.2.json", "two"}};
  // The second run finds every name taken.
  for (const auto& [session, text, signal_number] :
       {std::tuple{"session.json", "mine", SIGINT}, std::tuple{"other.json", "dropped", SIGTERM}}) {
    SCOPED_TRACE(text);
    // The bindings named again: clang 14 captures no structured binding.
    const int status = in_forked_process(
        [&, &session = session, &text = text](int ready) {
          LiveFinalRecord record(tmp / session, names);
          record.set(text);
          [[maybe_unused]] auto n = ::write(ready, "x", 1);
          ::pause();
        },
        true, signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(listing(tmp.path()), all_taken);
  }
}

// A second thread that comes to end the process while the first is writing
// the final records (another signal sent to it, or a crash of its own) waits
// for that end: each record is written once, and the process dies of the
// first signal. The record's temporary is a pipe here, so the first writer
// waits in it for the test to read, and a second one would wait beside it.
TEST(SignalPolicy, ASecondEndingWaitsForTheFirst) {
  struct Case {
    const char* name;
    void (*second)(pthread_t thread);
  };
  const Case cases[] = {
      {"another signal", [](pthread_t thread) { ::pthread_kill(thread, SIGINT); }},
      {"a crash of the other thread", [](pthread_t) { std::abort(); }},
  };
  const std::string text = "{\"state\":\"error\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (handled_before_policy(SIGABRT)) continue;
    TempDir tmp;
    const fs::path temporary = tmp / "progress.json.vorn_tmp.final";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    std::string written;
    int status = in_forked_process(
        [&](int ready) {
          rlimit no_core{0, 0};
          ::setrlimit(RLIMIT_CORE, &no_core);
          vorn::platform::LiveFinalRecord record(tmp / "progress.json");
          record.set(text);
          const pthread_t first = ::pthread_self();
          std::atomic<bool> go{false};
          std::thread second([&] {
            while (!go) ::usleep(1000);
            c.second(::pthread_self());
            for (;;) ::pause();
          });
          std::thread sender([&] {
            ::pthread_kill(first, SIGTERM);
            ::usleep(200000);
            go = true;
            ::usleep(200000);
            [[maybe_unused]] auto n = ::write(ready, "x", 1);
          });
          for (;;) ::pause();
        },
        true, 0,
        [&] {
          // Whatever writes the record is waiting in the pipe by now.
          const int fd = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          char buffer[4096];
          for (int waits = 0; waits < 100;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
              written.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
              break;
            } else {
              pollfd p{fd, POLLIN, 0};
              ::poll(&p, 1, 50);
              ++waits;
            }
          }
          ::close(fd);
        });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(written, text);
  }
}

}  // namespace
