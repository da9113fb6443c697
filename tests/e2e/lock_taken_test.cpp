// A run that holds a shared file's lock for as long as its user thinks over
// its question: a signal that ends it leaves no lock file in the user's
// folder, and another run on the same file says that it waits, then makes its
// change once the lock is free.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/vorn_runner.hpp"

namespace lock_taken {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::test::VornRunner;

constexpr std::string_view kQuestion = "Apply these changes? [Y/n] ";

std::string waiting_notice(const fs::path& file) {
  return "Waiting for another vorn run to finish changing " + file.string() + "…\n";
}

// What `fd` gives until it holds `text` (or ends, or 20 s pass).
std::string read_until(int fd, std::string_view text) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A run in the background whose standard error is watched as it comes.
class WatchedRun {
 public:
  WatchedRun(const VornRunner& vorn, std::vector<std::string> args) {
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.on_stderr = [this](std::string_view chunk) {
      std::lock_guard guard(mutex_);
      err_.append(chunk);
    };
    o.timeout = 60s;
    thread_ = std::jthread([this, &vorn, o] { result_ = vorn.run_with(o); });
  }

  // Whether standard error shows `text` within `limit`.
  bool says(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard guard(mutex_);
        if (err_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  vorn::platform::ProcessResult finish() {
    thread_.join();
    return result_;
  }

 private:
  std::mutex mutex_;
  std::string err_;
  vorn::platform::ProcessResult result_;
  std::jthread thread_;
};

struct Target {
  const char* title;
  fs::path file;  // below the home folder
  std::string before;
  std::vector<std::string> install;  // asks before it writes
};

const Target kTargets[] = {
    {"project",
     "p1/mcp.json",
     R"({"mcpServers": {"kept": {"command": "k"}}})",
     {"mcp", "install", "project", "--project", "p1", "--command-type", "path"}},
    {"codex", ".codex/config.toml", "model = \"x\"\n",
     {"mcp", "install", "codex", "--force", "--executable", "/bin/sh"}},
};

// Ended by a signal while it waits for its answer, a run dies of that signal
// and leaves the file as it was, with nothing beside it.
TEST(LockTaken, ASignalAtTheQuestionLeavesNoLockFile) {
  for (const auto& target : kTargets) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(target.title) + ", signal " + std::to_string(signal_number));
      VornRunner vorn;
      const fs::path file = vorn.home() / target.file;
      vorn::test::write_file(file, target.before);
      auto run = vorn.start_piped(target.install);
      const std::string out = read_until(run.out.get(), kQuestion);
      ASSERT_NE(out.find(kQuestion), std::string::npos) << out;
      EXPECT_TRUE(fs::exists(vorn::platform::change_lock_path(file)));

      ASSERT_EQ(::kill(run.child.pid(), signal_number), 0);
      EXPECT_EQ(run.child.wait(), -1);
      EXPECT_EQ(run.child.exit_signal(), signal_number);
      EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{file.filename()});
      EXPECT_EQ(vorn::test::read_file(file), target.before);
    }
  }
}

// A second install on the file that a first one holds at its question says
// on standard error that it waits, and makes its change once the first has
// made its own.
TEST(LockTaken, ARunBehindAQuestionSaysItWaitsAndKeepsItsChange) {
  VornRunner vorn;
  const fs::path file = vorn.home() / "p1" / "mcp.json";
  vorn::test::write_file(file, "{}");
  auto first = vorn.start_piped({"mcp", "install", "project", "--project", "p1", "--name", "A",
                                 "--executable", "/bin/sh"});
  const std::string out = read_until(first.out.get(), kQuestion);
  ASSERT_NE(out.find(kQuestion), std::string::npos) << out;

  WatchedRun second(vorn, {"mcp", "install", "project", "--project", "p1", "-y", "--name", "B",
                           "--executable", "/bin/sh"});
  EXPECT_TRUE(second.says(waiting_notice(file), 10s));
  EXPECT_EQ(vorn::test::read_file(file), "{}");

  ASSERT_EQ(::write(first.in.get(), "y\n", 2), 2);
  first.in.close();
  EXPECT_EQ(first.child.wait(), 0);
  const auto result = second.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, waiting_notice(file));
  const std::string text = vorn::test::read_file(file);
  EXPECT_NE(text.find("\"A\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"B\""), std::string::npos) << text;
  EXPECT_EQ(names_in(file.parent_path()), (std::set<std::string>{"mcp.json", "mcp.json.bak"}));
}

// Every command that changes a shared file tells of a wait for it the same
// way, on standard error alone, and goes on with its change once it may.
TEST(LockTaken, EveryChangingCommandSaysItWaits) {
  struct Case {
    const char* title;
    fs::path file;  // below the home folder
    std::string before;
    std::vector<std::string> args;
    std::string after_holds;
    std::string after_lacks;  // or empty
  };
  const Case cases[] = {
      {"config set", "vorn-config/config.json", "{}", {"config", "set", "default-device", "HS1"},
       R"("default_device": "HS1")", ""},
      {"config reset", "vorn-config/config.json", R"({"default_device": "HS1", "color": false})",
       {"config", "reset", "color"}, R"("color": true)", ""},
      {"auth logout", "vorn-config/config.json", R"({"user_token": "OLD", "color": false})",
       {"auth", "logout", "--local-only"}, R"("color": false)", "user_token"},
      {"codex install", ".codex/config.toml", "model = \"x\"\n",
       {"mcp", "install", "codex", "-y", "--executable", "/bin/sh"}, "[mcp_servers.vorn]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner vorn;
    vorn.set_env("VORN_NO_KEYRING", "1");
    const fs::path file = vorn.home() / c.file;
    vorn::test::write_file(file, c.before);
    std::optional<vorn::platform::FileChangeLock> taken(std::in_place, file);
    WatchedRun run(vorn, c.args);
    EXPECT_TRUE(run.says(waiting_notice(file), 10s));
    EXPECT_EQ(vorn::test::read_file(file), c.before);
    taken.reset();
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, waiting_notice(file));
    const std::string text = vorn::test::read_file(file);
    EXPECT_NE(text.find(c.after_holds), std::string::npos) << text;
    if (!c.after_lacks.empty()) {
      EXPECT_EQ(text.find(c.after_lacks), std::string::npos) << text;
    }
  }
}

class LockTakenAsRoot : public vorn::test::AsRoot<> {};

// nobody's shell running `script` with the lock file as $1, its standard
// output read until it says `ready`.
vorn::platform::PipedChild nobody_with(const fs::path& lock, const std::string& script,
                                       std::string_view ready) {
  vorn::platform::ProcessOptions o;
  o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script,
            "sh", lock.string()};
  auto child = vorn::platform::spawn_piped(o);
  EXPECT_EQ(read_until(child.out.get(), ready), ready);
  return child;
}

// An older build left the user's lock files 0644, so another account may
// have one open. Held by that account's process, the lock is not waited for:
// every command that changes a shared file (the one lock convention) stops
// at the end of its patience, naming the holder, and changes nothing. The
// user here is root, whose runs still wait for their own processes.
TEST_F(LockTakenAsRoot, AnOlderLockAnotherAccountHoldsIsNamedNotWaitedFor) {
  struct Case {
    const char* title;
    fs::path file;  // below the home folder
    std::string before;
    std::vector<std::string> argv;
    std::string out;
    std::string err;  // "{F}" for the file, "{L}" for the refusal
  };
  const Case cases[] = {
      {"config set", "vorn-config/config.json", "{}",
       {VORN_BINARY, "config", "set", "default-device", "HS1"}, "",
       "Error: Failed to write config file {F}: {L}\n"},
      {"mcp install", ".codex/config.toml", "model = \"x\"\n",
       {VORN_BINARY, "mcp", "install", "codex", "-y", "--executable", "/bin/sh"}, "",
       "Error: Failed to lock configuration file\n\nCaused by:\n    {L}\n"},
      {"a tool's install", "vorn-config/tools_install/perfetto.json", "{}",
       {VORN_DEVTOOL, "install", "perfetto"}, "Perfetto Trace Processor 48.1 for Linux x64...\n",
       "Error: {L}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner vorn;
    vorn.set_env("VORN_TOOLS_DOWNLOAD_URL", "http://127.0.0.1:9/");
    const fs::path file = vorn.home() / c.file;
    vorn::test::write_file(file, c.before);
    for (fs::path dir = file.parent_path(); dir != vorn.home().parent_path(); dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms(0755));
    }
    const fs::path lock = vorn::platform::change_lock_path(file);
    vorn::test::write_file(lock, "", 0644);
    auto holder = nobody_with(lock, R"(exec flock "$1" sh -c 'echo taken; cat >/dev/null')", "taken\n");
    vorn.set_prefix({});
    auto r = vorn.run(c.argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    const auto fill = [](std::string text, std::string_view key, const std::string& value) {
      if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
      return text;
    };
    const std::string err = fill(
        fill(c.err, "{F}", file.string()), "{L}",
        "failed to lock file `" + lock.string() + "`: it is held by a process of " +
            std::string(vorn::test::kOtherUserName) + " (pid " + std::to_string(holder.child.pid()) +
            "), not by a vorn run of yours, so vorn does not wait for it; end that process (or "
            "have its owner end it) and try again");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(vorn::test::read_file(file), c.before);
    holder.in.close();
    EXPECT_EQ(holder.child.wait(), 0);
  }
}

// Such a lock file that another account's process has open but does not
// hold yet goes with the first run that takes it, as every lock file goes on
// release: the descriptor kept open then locks a file nobody else opens, and
// the next run, on a lock file of its own, does not wait for it.
TEST_F(LockTakenAsRoot, AnOlderLockAnotherAccountOpenedGoesWithTheFirstRun) {
  VornRunner vorn;
  fs::permissions(vorn.home(), fs::perms(0755));
  fs::create_directories(vorn.config_dir());
  fs::permissions(vorn.config_dir(), fs::perms(0755));
  vorn::test::write_file(vorn.config_file(), "{}");
  const fs::path lock = vorn::platform::change_lock_path(vorn.config_file());
  vorn::test::write_file(lock, "", 0644);
  auto theirs = nobody_with(lock, R"(exec 3<"$1"; echo opened; read go; flock 3; echo taken; cat >/dev/null)",
                            "opened\n");
  auto first = vorn.run({"config", "set", "default-device", "HS1"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(::write(theirs.in.get(), "go\n", 3), 3);
  ASSERT_EQ(read_until(theirs.out.get(), "taken\n"), "taken\n");
  auto second = vorn.run({"config", "set", "default-device", "HS2"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_NE(vorn::test::read_file(vorn.config_file()).find(R"("default_device": "HS2")"),
            std::string::npos);
  EXPECT_EQ(names_in(vorn.config_dir()), std::set<std::string>{"config.json"});
  theirs.in.close();
  EXPECT_EQ(theirs.child.wait(), 0);
}

// In a folder several users share (a project checkout), a lock file of
// another user's is refused at once, naming its owner, instead of waited on:
// its owner may hold it for as long as they like (a lock another user's
// process holds with flock), or have left it, readable or not. Nothing of
// the project changes, and their lock file stays.
TEST_F(LockTakenAsRoot, AnotherUsersLockInASharedFolderIsRefusedAtOnce) {
  constexpr uid_t kFirstUser = 64101;
  constexpr uid_t kSecondUser = 64102;
  struct Case {
    const char* title;
    fs::perms mode;  // of their lock file
    bool taken;      // by a process of theirs
  };
  const Case cases[] = {
      {"left, readable", fs::perms(0644), false},
      {"left, private", fs::perms(0600), false},
      {"taken by a process of theirs", fs::perms(0644), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner vorn;
    fs::permissions(vorn.home(), fs::perms(0755));
    const fs::path project = vorn.home() / "shared";
    fs::create_directories(project);
    fs::permissions(project, fs::perms::all);
    const fs::path file = project / "mcp.json";
    vorn::test::write_file(file, "{}", 0666);
    const fs::path lock = vorn::platform::change_lock_path(file);
    vorn::test::write_file(lock, "", 0600);
    ASSERT_EQ(::chown(lock.c_str(), kFirstUser, kFirstUser), 0);
    fs::permissions(lock, c.mode);
    // Their process holds the lock until its standard input ends.
    std::optional<vorn::platform::PipedChild> holder;
    if (c.taken) {
      vorn::platform::ProcessOptions o;
      o.argv = {"setpriv", "--reuid=" + std::to_string(kFirstUser),
                "--regid=" + std::to_string(kFirstUser), "--clear-groups", "flock", lock.string(),
                "sh", "-c", "echo taken; cat >/dev/null"};
      holder.emplace(vorn::platform::spawn_piped(o));
      ASSERT_EQ(read_until(holder->out.get(), "taken\n"), "taken\n");
    }
    vorn.set_prefix({"setpriv", "--reuid=" + std::to_string(kSecondUser),
                     "--regid=" + std::to_string(kSecondUser), "--clear-groups", VORN_BINARY});
    const auto started = std::chrono::steady_clock::now();
    auto r = vorn.run({"mcp", "install", "project", "--project", "shared", "--command-type", "npx",
                       "-y"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, vorn::platform::FileChangeLock::kPatience);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Failed to lock configuration file\n\nCaused by:\n"
                     "    failed to lock file `" + lock.string() +
                         "`: it belongs to another user (uid 64101), and in a folder others may "
                         "write to (`" + project.string() +
                         "`: its mode 0777 lets others write to it) vorn waits only on lock files "
                         "of its own user or of root; remove it (or have its owner remove it) and "
                         "try again\n");
    EXPECT_EQ(vorn::test::read_file(file), "{}");
    EXPECT_EQ(names_in(project), (std::set<std::string>{"mcp.json", "mcp.json.vorn_lock"}));
    if (holder) {
      holder->in.close();
      EXPECT_EQ(holder->child.wait(), 0);
    }
  }
}

}  // namespace lock_taken
