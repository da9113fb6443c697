#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

using namespace vorn::platform;
using vorn::test::ended;
using vorn::test::ends_within;
using namespace std::chrono_literals;

namespace {

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

TEST(Process, CapturesOutputsAndExitCode) {
  auto r = run_process(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, StdinIsNullUnlessFed) {
  EXPECT_EQ(run_process(sh("cat")).out, "");
  auto o = sh("cat");
  o.stdin_mode = StdinMode::Data;
  o.stdin_data = std::string(300000, 'x');  // larger than a pipe buffer
  EXPECT_EQ(run_process(o).out.size(), 300000u);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  ProcessOptions o;
  o.argv = {"printf", "%s|", "a b", "$(echo no)", ";rm"};
  EXPECT_EQ(run_process(o).out, "a b|$(echo no)|;rm|");
}

TEST(Process, EnvironmentOverridesAndRemovals) {
  setenv("VORN_PROCESS_TEST_DROP", "x", 1);
  auto o = sh("echo \"$A-${VORN_PROCESS_TEST_DROP:-gone}\"");
  o.env = {{"A", "set"}, {"VORN_PROCESS_TEST_DROP", std::nullopt}};
  EXPECT_EQ(run_process(o).out, "set-gone\n");
}

TEST(Process, TimeoutKillsAndReaps) {
  auto o = sh("echo started; exec sleep 30");
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, StopRequestEndsTheChild) {
  std::stop_source source;
  auto o = sh("exec sleep 30");
  o.stop = source.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto r = run_process(o);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, StreamsChunksAsTheyArrive) {
  std::string seen;
  auto o = sh("echo a; echo b");
  o.on_stdout = [&](std::string_view c) { seen += c; };
  o.stream_only = true;
  auto r = run_process(o);
  EXPECT_EQ(seen, "a\nb\n");
  EXPECT_EQ(r.out, "");
}

// A reader that gives up (its output went away) must not leave the child
// running behind it.
TEST(Process, ACallbackThatThrowsEndsAndReapsTheChild) {
  pid_t child = 0;
  auto o = sh("echo $$; exec sleep 30");
  o.on_stdout = [&](std::string_view c) {
    child = std::stoi(std::string(c));
    throw std::runtime_error("reader gone");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        try {
          run_process(o);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "reader gone");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), -1);  // killed and reaped: the pid is gone
  EXPECT_EQ(errno, ESRCH);
}

// A child that never stops writing cannot make this process grow without
// bound: past the capture limit it is killed and the run fails; output that is
// only streamed is not held, so not limited.
TEST(Process, OutputPastTheCaptureLimitEndsTheRun) {
  auto endless = sh("exec yes");
  endless.capture_limit = 100000;
  auto start = std::chrono::steady_clock::now();
  try {
    run_process(endless);
    ADD_FAILURE() << "an endless writer was captured";
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "`sh` wrote more than 100000 bytes of output");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto exact = sh("head -c 100000 /dev/zero");
  exact.capture_limit = 100000;
  EXPECT_EQ(run_process(exact).out.size(), 100000u);

  auto streamed = sh("head -c 300000 /dev/zero");
  streamed.capture_limit = 100000;
  std::size_t seen = 0;
  streamed.on_stdout = [&](std::string_view c) { seen += c.size(); };
  streamed.stream_only = true;
  auto result = run_process(streamed);
  EXPECT_EQ(seen, 300000u);
  EXPECT_TRUE(result.out.empty());
}

// Past the keep limit a child's output is read and counted but not held:
// the child runs to its end, however much it writes.
TEST(Process, OutputPastTheKeepLimitIsCountedNotHeld) {
  auto o = sh("head -c 300000 /dev/zero; head -c 5 /dev/zero >&2; exit 4");
  o.keep_limit = 100000;
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, std::string(100000, '\0'));
  EXPECT_EQ(r.out_written, 300000u);
  EXPECT_EQ(r.err, std::string(5, '\0'));
  EXPECT_EQ(r.err_written, 5u);
}

// The system reads each text up to its first NUL: a run whose program,
// argument, variable or folder holds one would start something else than
// asked for (a setting "/bin/sh\0x" would run /bin/sh). It is refused and
// nothing starts.
TEST(Process, ANulInAnyTextOfTheRunStartsNothing) {
  vorn::test::TempDir dir;
  const std::string ran = (dir.path() / "ran").string();
  const std::string touch = "touch '" + ran + "'";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string error;
  };
  auto with = [&](auto change) {
    ProcessOptions o = sh(touch);
    change(o);
    return o;
  };
  const Case cases[] = {
      {"program", with([&](ProcessOptions& o) { o.argv[0] = "/bin/sh" + nul + "x"; }),
       "cannot run \"/bin/sh\\0x\": the program's path holds a NUL character"},
      {"argument", with([&](ProcessOptions& o) { o.argv.push_back("a" + nul + "b"); }),
       "cannot run `sh`: its argument 3 holds a NUL character"},
      {"variable's value", with([&](ProcessOptions& o) { o.env.emplace_back("X", "1" + nul); }),
       "cannot run `sh`: the variable \"X\" holds a NUL character"},
      {"variable's name", with([&](ProcessOptions& o) { o.env.emplace_back("X" + nul, "1"); }),
       "cannot run `sh`: the variable \"X\\0\" holds a NUL character"},
      {"working folder", with([&](ProcessOptions& o) { o.cwd = dir.path().string() + nul + "x"; }),
       "cannot run `sh`: its working folder holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool background : {false, true}) {
      try {
        if (background) {
          Child::spawn(c.options).wait();
        } else {
          run_process(c.options);
        }
        ADD_FAILURE() << "started";
      } catch (const ProcessError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    try {
      spawn_detached(c.options);
      ADD_FAILURE() << "started detached";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.os_error(), EINVAL);
    }
    std::this_thread::sleep_for(50ms);  // a detached start would have run by now
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

// A detached program holds nothing of its starter's but its streams, on
// /dev/null: a pipe the starter holds open (a shell reading `x=$(vorn ...)`)
// ends as soon as the starter lets go of it, however long the program runs.
TEST(Process, ADetachedProgramHoldsNoneOfItsStartersDescriptors) {
  vorn::test::TempDir tmp;
  const auto listing = tmp / "fds";
  int kept_pipe[2];
  ASSERT_EQ(::pipe(kept_pipe), 0);  // inherited: no close-on-exec
  ProcessOptions o;
  o.argv = {find_in_path("sh").value(), "-c",
            "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; "
            "exec sleep 30",
            listing.string()};
  const pid_t pid = spawn_detached(o);
  ::close(kept_pipe[1]);
  pollfd end{kept_pipe[0], POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 5000), 1) << "the program holds the pipe";
  char byte = 0;
  EXPECT_EQ(::read(kept_pipe[0], &byte, 1), 0);
  ::close(kept_pipe[0]);
  for (int i = 0; i < 500 && !std::filesystem::exists(listing); ++i)
    std::this_thread::sleep_for(10ms);
  // The streams, the listing the shell writes to, and what the shell itself
  // keeps of them while it writes.
  std::istringstream lines(vorn::test::read_file(listing));
  std::vector<std::string> open_in_it;
  for (std::string line; std::getline(lines, line);) open_in_it.push_back(line);
  ASSERT_GE(open_in_it.size(), 3u);
  EXPECT_EQ(open_in_it[0], "/dev/null");
  EXPECT_EQ(open_in_it[1], (tmp / "fds.tmp").string());
  EXPECT_EQ(open_in_it[2], "/dev/null");
  for (const auto& target : open_in_it) {
    EXPECT_TRUE(target == "/dev/null" || target == (tmp / "fds.tmp").string()) << target;
  }
  ::kill(pid, SIGKILL);
}

// A detached program, the uploader or a desktop's opener of links, outlives
// whoever started it: it stands in `/`, so that it holds no folder of the
// caller's (a disk the user ran vorn on stays free to unmount). Its first
// steps, taken on the caller's thread's storage, leave the caller's errno as
// it was.
TEST(Process, ADetachedProgramStandsInTheRootAndLeavesTheCallersErrno) {
  vorn::test::TempDir tmp;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "waited for" : "left alone");
    const auto where = tmp / (waited ? "waited" : "alone");
    ProcessOptions o;
    o.argv = {find_in_path("sh").value(), "-c", "pwd -P > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
              where.string()};
    errno = 0;
    if (waited) {
      EXPECT_EQ(spawn_detached_and_wait(o, 5s), 0);
    } else {
      spawn_detached(o);
      EXPECT_EQ(errno, 0) << std::strerror(errno);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(where); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(vorn::test::read_file(where), "/\n");
  }
  std::filesystem::current_path(before);
}

// A program named by its path that cannot start fails with the system's own
// reason, not with "not found" whatever the cause.
TEST(Process, AProgramThatCannotStartGivesTheSystemsReason) {
  vorn::test::TempDir tmp;
  const auto plain = vorn::test::write_file(tmp / "plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"/nonexistent/vorn-test-program",
       "failed to run `/nonexistent/vorn-test-program`: No such file or directory"},
      {plain.string(), "failed to run `" + plain.string() + "`: Permission denied"},
      {tmp.path().string(), "failed to run `" + tmp.path().string() + "`: Permission denied"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = {c.program};
    try {
      run_process(o);
      ADD_FAILURE() << c.program << ": no error";
    } catch (const ProcessError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_THROW(Child::spawn(o), ProcessError) << c.program;
  }
}

// A child that, for the silence limit, prints nothing and neither reads nor
// writes anything else is ended, and told of meanwhile; one that keeps
// printing or reading goes on to its end.
TEST(Process, TheSilenceLimitEndsOnlyAStalledChild) {
  struct Case {
    std::string script;
    bool silent;
  };
  const Case cases[] = {
      {"exec sleep 30", true},
      {"for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.1; done", false},
      {"for i in 1 2 3 4 5 6 7 8; do read x < /proc/self/stat; sleep 0.1; done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = sh(c.script);
    o.silence_limit = 1000ms;
    std::vector<std::chrono::milliseconds> told;
    o.on_silence = [&](std::chrono::milliseconds silent) { told.push_back(silent); };
    auto r = run_process(o);
    EXPECT_EQ(r.silent, c.silent);
    if (!c.silent) {
      EXPECT_EQ(r.exit_code, 0);
      continue;
    }
    EXPECT_EQ(r.signal, SIGKILL);
    ASSERT_FALSE(told.empty());
    for (auto t : told) EXPECT_LT(t, 1000ms);
  }
}

// Standard error is kept even when standard output is only streamed.
TEST(Process, StreamedOutputKeepsTheErrorOutput) {
  std::string seen;
  auto o = sh("echo out; echo err >&2");
  o.on_stdout = [&](std::string_view c) { seen += c; };
  o.on_stderr = [](std::string_view) {};
  o.stream_only = true;
  auto r = run_process(o);
  EXPECT_EQ(seen, "out\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, MissingProgramIsAnError) {
  ProcessOptions o;
  o.argv = {"/nonexistent/vorn-test-program"};
  EXPECT_THROW(run_process(o), ProcessError);
}

// The run is over when the child is: neither a child without pipes nor a
// grandchild that keeps the pipes open may hold it past the time limit, a
// stop request or the child's own end.
TEST(Process, EndsWithTheChildWhateverHoldsThePipes) {
  struct Case {
    const char* name;
    const char* script;
    OutputMode output;
    bool timeout, stop;
    bool timed_out, stopped;
    std::string out;
  };
  const Case cases[] = {
      {"no pipes, time limit", "exec sleep 30", OutputMode::Null, true, false, true, false, ""},
      {"no pipes, stop", "exec sleep 30", OutputMode::Null, false, true, false, true, ""},
      {"grandchild holds the pipes, child ended", "sleep 30 & echo done", OutputMode::Capture,
       false, false, false, false, "done\n"},
      {"grandchild holds the pipes, time limit", "sleep 30 & echo started; exec sleep 30",
       OutputMode::Capture, true, false, true, false, "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = sh(c.script);
    o.stdout_mode = c.output;
    o.stderr_mode = c.output;
    if (c.timeout) o.timeout = 300ms;
    std::stop_source source;
    o.stop = source.get_token();
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        source.request_stop();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.timed_out || c.stopped ? -1 : 0);
  }
}

// A time limit ends what the child started too: its process group goes.
TEST(Process, TimeLimitEndsTheChildsProcessGroup) {
  auto o = sh("sleep 30 & echo $!; wait");
  o.timeout = 300ms;
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
}

// A child that stops reading its input must not end this process with
// SIGPIPE, whatever this process does with that signal.
TEST(Process, ChildThatIgnoresItsInput) {
  auto o = sh("exit 4");
  o.stdin_mode = StdinMode::Data;
  o.stdin_data = std::string(1 << 20, 'x');
  EXPECT_EQ(run_process(o).exit_code, 4);
}

TEST(Process, BackgroundChildIsTerminated) {
  auto child = Child::spawn(sh("exec sleep 30"));
  EXPECT_TRUE(child.running());
  child.terminate(500ms);
  EXPECT_FALSE(child.running());
}

// A piped child answers request after request; closing its input ends it,
// and one that is still running when dropped is killed and reaped.
TEST(Process, PipedChildServesManyRequests) {
  auto exchange = [](PipedChild& p, const std::string& line) {
    EXPECT_EQ(write_without_sigpipe(p.in.get(), line), static_cast<ssize_t>(line.size()));
    std::string got;
    while (got.size() < line.size()) {
      pollfd fd{p.out.get(), POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) break;
      char buf[64];
      ssize_t n = ::read(p.out.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  ProcessOptions o;
  o.argv = {"cat"};
  PipedChild cat = spawn_piped(o);
  EXPECT_EQ(exchange(cat, "one\n"), "one\n");
  EXPECT_EQ(exchange(cat, "two\n"), "two\n");
  cat.in.close();
  EXPECT_EQ(cat.child.wait(), 0);

  pid_t pid;
  {
    PipedChild waiting = spawn_piped(sh("exec sleep 30"));
    pid = waiting.child.pid();
    EXPECT_FALSE(ended(pid));
  }
  EXPECT_TRUE(ended(pid));
}

// A process killed outright (SIGKILL, where no handler runs) takes its
// children with it, the main thread's and one started by a thread that ended
// long before; a detached program, and one that a child started in the
// background on its own (as adb starts its server), stay.
TEST(Process, ChildrenDieWithTheProcessWhicheverThreadStartedThem) {
  vorn::test::TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    ::close(ready[0]);
    try {
      Child main_child = Child::spawn(sh("exec sleep 300"));
      std::optional<Child> child;
      std::thread([&] { child = Child::spawn(sh("exec sleep 300")); }).join();
      const std::string background =
          run_process(sh("sleep 300 >/dev/null 2>&1 & echo $!")).out;
      ProcessOptions detached;
      detached.argv = {find_in_path("sleep").value(), "300"};
      const pid_t detached_pid = spawn_detached(detached);
      std::this_thread::sleep_for(200ms);
      if (!child->running()) ::_exit(98);
      vorn::test::write_file(tmp / "pids", std::to_string(main_child.pid()) + " " +
                                               std::to_string(child->pid()) + " " + background +
                                               " " + std::to_string(detached_pid));
      [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
      ::pause();
    } catch (...) {
    }
    ::_exit(99);
  }
  ::close(ready[1]);
  char c = 0;
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(killed, SIGKILL);
  int status = 0;
  ::waitpid(killed, &status, 0);
  ASSERT_TRUE(started) << "the child did not outlive the thread that started it: " << status;
  std::istringstream pids(vorn::test::read_file(tmp / "pids"));
  pid_t main_child = 0, child = 0, background = 0, detached = 0;
  pids >> main_child >> child >> background >> detached;
  EXPECT_TRUE(ends_within(main_child, 5s));
  EXPECT_TRUE(ends_within(child, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(background));
  EXPECT_FALSE(ended(detached));
  for (pid_t pid : {main_child, child, background, detached}) {
    if (pid > 0 && !ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace

namespace {

TEST(Process, RemovingThenSettingAVariableLeavesOneEntry) {
  setenv("VORN_PROCESS_TEST_TWICE", "parent", 1);
  ProcessOptions o;
  o.argv = {"env"};
  o.env = {{"VORN_PROCESS_TEST_TWICE", std::nullopt}, {"VORN_PROCESS_TEST_TWICE", "child"}};
  auto out = run_process(o).out;
  EXPECT_EQ(out.find("VORN_PROCESS_TEST_TWICE=child\n"), out.rfind("VORN_PROCESS_TEST_TWICE="));
  EXPECT_NE(out.find("VORN_PROCESS_TEST_TWICE=child\n"), std::string::npos);
}

// The child's variables keep their order: a changed one stays where it
// stood, new ones follow in the order of their first value, and a name's last
// change decides.
TEST(Process, TheChildsVariablesKeepTheirOrder) {
  setenv("VORN_PROCESS_TEST_FIRST", "1", 1);
  setenv("VORN_PROCESS_TEST_SECOND", "2", 1);
  ProcessOptions o;
  o.argv = {"env"};
  o.env = {{"VORN_PROCESS_TEST_FIRST", "one"},
           {"VORN_PROCESS_TEST_LATER", std::nullopt},
           {"VORN_PROCESS_TEST_NEW", "new"},
           {"VORN_PROCESS_TEST_LATER", "later"},
           {"VORN_PROCESS_TEST_GONE", "x"},
           {"VORN_PROCESS_TEST_GONE", std::nullopt}};
  std::string ours;
  std::istringstream lines(run_process(o).out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : {"FIRST=", "SECOND=", "NEW=", "LATER=", "GONE="}) {
      if (line.starts_with(std::string("VORN_PROCESS_TEST_") + name)) ours += line + "\n";
    }
  }
  EXPECT_EQ(ours,
            "VORN_PROCESS_TEST_FIRST=one\n"
            "VORN_PROCESS_TEST_SECOND=2\n"
            "VORN_PROCESS_TEST_NEW=new\n"
            "VORN_PROCESS_TEST_LATER=later\n");
}

}  // namespace
