#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::test::ScopedEnv;
using vorn::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An opener that records how it was started, then stays until the test lets it
// go, so that the test sees whether open_url waited for it.
constexpr const char* kRecordingOpener = R"SH(#!/bin/sh
dir=$(dirname "$0")
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
err=$(readlink /proc/$$/fd/2)
{
  echo "argc=$#"
  for a in "$@"; do echo "arg=$a"; done
  echo "in=$in"
  echo "out=$out"
  echo "err=$err"
  echo "ppid=$(awk '{print $4}' /proc/$$/stat)"
  echo "sid=$(awk '{print $6}' /proc/$$/stat)"
  echo "pid=$$"
} > "$dir/record.tmp"
mv "$dir/record.tmp" "$dir/record"
i=0
while [ ! -e "$dir/release" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
)SH";

std::string wait_for_file(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return vorn::test::read_file(path);
}

// Zombies among this process's children: what a child that nobody reaps
// leaves behind.
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == ::getpid()) ++count;
  }
  return count;
}

TEST(OpenUrl, StartsTheOpenerDetachedWithTheUrlAsOneArgument) {
  TempDir tmp;
  vorn::test::write_file(tmp / "xdg-open", kRecordingOpener, 0755);
  ScopedEnv env{{"PATH", tmp.path().string() + ":/usr/bin:/bin"}};
  // A shell would split this, expand the variable and run the command.
  const std::string url = "https://ui.example/#!/?url=a b;touch $HOME/ran&x='y'";

  vorn::platform::open_url(url);
  std::string record = wait_for_file(tmp / "record");
  // The opener is still running: open_url did not wait for it.
  EXPECT_FALSE(fs::exists(tmp / "release"));

  std::string pid_line = record.substr(record.find("pid=", record.find("sid=")) + 4);
  std::string pid = pid_line.substr(0, pid_line.find('\n'));
  std::string expected = "argc=1\narg=" + url + "\nin=/dev/null\nout=/dev/null\nerr=/dev/null\n";
  EXPECT_EQ(record.substr(0, expected.size()), expected);
  EXPECT_EQ(record.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("sid=" + pid + "\n"), std::string::npos) << record;
  EXPECT_EQ(zombie_children(), 0);
  vorn::test::write_file(tmp / "release", "");
}

TEST(OpenUrl, FailsWhenTheOpenerCannotStart) {
  struct Case {
    const char* name;
    const char* opener;  // nothing: no opener on PATH at all
    const char* expected;
  };
  const Case cases[] = {
      {"missing", nullptr, "failed to run `xdg-open`: No such file or directory"},
      {"no such interpreter", "#!/nonexistent/sh\n",
       "failed to run `xdg-open`: No such file or directory"},
      {"not a program", "\x01\x02 not a script\n", "failed to run `xdg-open`: Exec format error"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.opener) vorn::test::write_file(tmp / "xdg-open", c.opener, 0755);
    ScopedEnv env{{"PATH", tmp.path().string()}};
    try {
      vorn::platform::open_url("https://ui.example/");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vorn::platform::ProcessError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
    EXPECT_EQ(zombie_children(), 0) << c.name;
  }
}

// Waiting for the opener's answer: its status says whether it opened the URL;
// one that has not answered within the wait goes on alone, and none is left
// a zombie.
TEST(OpenUrlAndWait, TheOpenersAnswer) {
  using vorn::platform::OpenerAnswer;
  struct Case {
    const char* name;
    std::string opener;
    std::optional<OpenerAnswer> answer;  // none: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"succeeds", "#!/bin/sh\nexit 0\n", OpenerAnswer::Opened, ""},
      {"fails", "#!/bin/sh\nexit 3\n", std::nullopt, "`xdg-open` ended with status 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", std::nullopt, "`xdg-open` was ended by a signal"},
      {"still running", kRecordingOpener, OpenerAnswer::StillRunning, ""},
      {"cannot start", "#!/nonexistent/sh\n", std::nullopt,
       "failed to run `xdg-open`: No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    vorn::test::write_file(tmp / "xdg-open", c.opener, 0755);
    ScopedEnv env{{"PATH", tmp.path().string() + ":/usr/bin:/bin"}};
    try {
      auto answer = vorn::platform::open_url_and_wait("https://ui.example/", 300ms);
      EXPECT_EQ(std::optional(answer), c.answer) << c.name;
    } catch (const vorn::platform::ProcessError& e) {
      EXPECT_FALSE(c.answer) << c.name;
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    EXPECT_EQ(zombie_children(), 0) << c.name;
    if (c.answer == OpenerAnswer::StillRunning) {
      // It was started and is still there after the wait; it ends here.
      const std::string record = wait_for_file(tmp / "record");
      EXPECT_NE(record.find("arg=https://ui.example/\n"), std::string::npos);
      const auto at = record.find("\npid=");
      ASSERT_NE(at, std::string::npos) << record;
      ::kill(std::stoi(record.substr(at + 5)), SIGKILL);
    }
  }
}

}  // namespace
