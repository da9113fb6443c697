// A machine without the adb executable: in a mount namespace where every adb
// vorn could find is a file bound over it, against the simulator on an adb
// server started before, the file, capture and trace commands and the
// assistant's screenshot and Perfetto tools run on the built-in client as
// they run through adb outside it, and start no process (strace counts the
// programs started). With the executable chosen there, the failure says
// what was looked for and where, and that the built-in client needs none.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adb/path.hpp"
#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/as_root.hpp"
#include "support/temp_dir.hpp"

namespace without_adb {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::Shown;
namespace fs = std::filesystem;

// Every adb a run could find: the usual places, the test's own, and each on
// PATH, as the files they end at (a bind mount over a link covers its file).
std::vector<std::string> adb_executables() {
  std::set<std::string> found;
  std::vector<fs::path> places = {"/usr/bin/adb", "/bin/adb", "/usr/local/bin/adb",
                                  "/usr/lib/android-sdk/platform-tools/adb",
                                  DeviceHarness::adb_path()};
  if (const char* path = std::getenv("PATH")) {
    std::string rest = path;
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t colon = std::min(rest.find(':', at), rest.size());
      if (colon > at) places.push_back(fs::path(rest.substr(at, colon - at)) / "adb");
      at = colon + 1;
    }
  }
  for (const auto& place : places) {
    std::error_code ec;
    const auto real = fs::canonical(place, ec);
    if (!ec && fs::is_regular_file(real)) found.insert(real.string());
  }
  return {found.begin(), found.end()};
}

// The environment of every run: the traces folder in the harness's, and
// telemetry on, as users run vorn, stored in the harness's folder (no
// endpoint to send to).
EnvList as_users_run(const DeviceHarness& h) {
  return {{"KTLW_PERFETTO_TRACES_PATH", (h.workdir() / "traces").string()},
          {"VORN_DISABLE_TELEMETRY", std::nullopt},
          {"VORN_TELEMETRY_URL", ""},
          {"VORN_CONSENT_URL", ""},
          {"DEVTELEMETRY_DATA_DIR", (h.workdir() / "telemetry").string()},
          {"XDG_CONFIG_HOME", (h.workdir() / "xdg").string()}};
}

// Binds the empty file over each adb, checks that none runs any more, then
// runs the command under strace, which notes every program started.
constexpr const char* kHideAdb = R"(for f in $VORN_TEST_HIDE; do
  mount --bind "$VORN_TEST_EMPTY" "$f" || exit 98
done
for f in $VORN_TEST_HIDE; do
  if "$f" version >/dev/null 2>&1; then echo "$f still runs" >&2; exit 97; fi
done
exec strace -f -qq -e trace=execve -o "$VORN_TEST_TRACE" "$@")";

class WithoutAdb {
 public:
  explicit WithoutAdb(const DeviceHarness& h) : h_(h) {
    const auto executables = adb_executables();
    for (const auto& adb : executables) hide_ += (hide_.empty() ? "" : " ") + adb;
    vorn::test::write_file(h.workdir() / "not-adb", "", 0644);
  }

  // Whether a mount namespace can be made here.
  static bool possible() {
    return std::system("/usr/bin/unshare --mount /bin/true >/dev/null 2>&1") == 0;
  }

  // `args` of vorn on the built-in client without adb; the programs it
  // started (vorn itself first) in `started`.
  vorn::platform::ProcessResult run(const std::vector<std::string>& args,
                                    std::vector<std::string>& started, EnvList env = {},
                                    std::optional<std::string> input = std::nullopt) const {
    const fs::path trace = h_.workdir() / "execve.txt";
    std::vector<std::string> argv = {"--mount", "/bin/sh", "-c", kHideAdb, "sh", VORN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back({"VORN_TEST_HIDE", hide_});
    env.push_back({"VORN_TEST_EMPTY", (h_.workdir() / "not-adb").string()});
    env.push_back({"VORN_TEST_TRACE", trace.string()});
    auto r = h_.run_program("/usr/bin/unshare", argv, Backend::Builtin, env, std::move(input));
    started.clear();
    if (fs::exists(trace)) {
      static const std::regex exec(R"(execve\("([^"]*)\")");
      const std::string log = vorn::test::read_file(trace);
      for (auto it = std::sregex_iterator(log.begin(), log.end(), exec);
           it != std::sregex_iterator(); ++it) {
        started.push_back((*it)[1]);
      }
      fs::remove(trace);
    }
    return r;
  }

  const std::string& hidden() const { return hide_; }

 private:
  const DeviceHarness& h_;
  std::string hide_;
};

// What a run shows, less what changes from one run to the next: the
// video's name and size on the headset, the process of a background capture
// (each start on the headset gets the next), written {pid}.
Shown steady(const vorn::platform::ProcessResult& r, const std::string& pid) {
  Shown s = vorn::test::shown(r);
  static const std::regex video("Video saved to device: [^\n]*\nFile size: [^\n]*\n");
  s.out = std::regex_replace(s.out, video, "");
  if (!pid.empty()) s.out = std::regex_replace(s.out, std::regex("\\b" + pid + "\\b"), "{pid}");
  return s;
}

// The process a background capture's start named.
std::string started_pid(const std::string& out) {
  std::smatch m;
  static const std::regex pid("PID: ([0-9]+)");
  return std::regex_search(out, m, pid) ? m[1].str() : std::string();
}

// One step: vorn's words ({pid} the process the last start named), and a
// file it writes (read, then removed) whose bytes must be the same.
struct Step {
  std::vector<std::string> args;
  std::string written = {};
};

struct Done {
  Shown shown;
  std::string written;
  bool operator==(const Done&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Done& d) {
  return os << d.shown << "--- written\n" << ::testing::PrintToString(d.written) << "\n";
}

class CommandsWithoutAdbAsRoot : public vorn::test::AsRoot<> {};

TEST_F(CommandsWithoutAdbAsRoot, EveryCommandRunsAsThroughAdbAndStartsNoProcess) {
  if (!WithoutAdb::possible()) {
    GTEST_SKIP() << vorn::test::needs_right_of_root("make a mount namespace");
  }
  DeviceHarness h;
  h.add_simulator(
      vorn::test::sim_with(R"({"files": {"/sdcard/Download/notes.txt": "pulled notes\n"}})"));
  const WithoutAdb without(h);
  ASSERT_FALSE(without.hidden().empty()) << "no adb to hide";
  vorn::test::write_file(h.workdir() / "a.txt", "pushed text\n");
  const EnvList traces = as_users_run(h);
  const std::string game = "com.example.game";
  // Each leaves the headset as it found it, but for a video more and the
  // next process number.
  const std::vector<Step> steps = {
      {{"files", "ls", "/sdcard/Download"}},
      {{"files", "push", "a.txt", "/sdcard/Download/a.txt"}},
      {{"files", "pull", "/sdcard/Download/a.txt", "got.txt"}, "got.txt"},
      {{"files", "pull", "/sdcard/Download/notes.txt", "notes.txt"}, "notes.txt"},
      {{"files", "mkdir", "/sdcard/Download/made"}},
      {{"files", "ls", "/sdcard/Download"}},
      {{"files", "rm", "-r", "/sdcard/Download/made"}},
      {{"files", "rm", "/sdcard/Download/a.txt"}},
      {{"files", "ls", "/sdcard/Download", "--format", "json"}},
      {{"capture", "screenshot", "-o", "shot.jpg"}, "shot.jpg"},
      {{"capture", "screenshot", "--method", "screencap", "-o", "shot.png"}, "shot.png"},
      {{"capture", "video", "start"}},
      {{"capture", "video", "stop", "--pull", "clip.mp4"}, "clip.mp4"},
      {{"perf", "capture", "--duration", "100", "-o", "run1", "--app", game},
       "traces/run1.pftrace"},
      {{"perf", "start", "-o", "run2", "--app", game}},
      {{"perf", "stop", "{pid}", "run2"}, "traces/run2.pftrace"},
  };
  auto run_all = [&](Backend backend) {
    std::vector<Done> done;
    std::string pid;
    for (const Step& step : steps) {
      std::vector<std::string> args = step.args;
      for (auto& word : args) {
        if (word == "{pid}") word = pid;
      }
      std::vector<std::string> started;
      const auto r = backend == Backend::Cli ? h.run_vorn(args, backend, traces)
                                             : without.run(args, started, traces);
      if (backend == Backend::Builtin) {
        EXPECT_EQ(started, std::vector<std::string>{VORN_BINARY}) << args[0] << " " << args[1];
      }
      std::string bytes;
      if (!step.written.empty()) {
        const fs::path file = h.workdir() / step.written;
        if (fs::exists(file)) bytes = vorn::test::read_file(file);
        fs::remove(file);
      }
      if (const auto named = started_pid(r.out); !named.empty()) pid = named;
      done.push_back({steady(r, pid), bytes});
    }
    return done;
  };
  const auto through_adb = run_all(Backend::Cli);
  const auto built_in = run_all(Backend::Builtin);
  ASSERT_EQ(through_adb.size(), steps.size());
  ASSERT_EQ(built_in.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string title;
    for (const auto& word : steps[i].args) title += word + " ";
    SCOPED_TRACE(title);
    EXPECT_EQ(through_adb[i].shown.code, 0) << through_adb[i];
    EXPECT_EQ(through_adb[i].written.empty(), steps[i].written.empty()) << through_adb[i];
    EXPECT_EQ(built_in[i], through_adb[i]);
  }

  // With the executable chosen, what it looked for and where, and the way
  // out, in place of a bare "No such file or directory".
  std::vector<vorn::adb::TriedPath> tried;
  std::optional<std::string> home;
  for (const auto& [name, value] : h.env(Backend::Builtin)) {
    if (name == "HOME") home = value;
  }
  for (const auto& place : vorn::adb::common_adb_locations(
           vorn::adb::HostOs::Linux, [](std::string_view) { return std::nullopt; }, home)) {
    tried.push_back({place, "common install location: not found"});
  }
  tried.push_back({"adb", "not found in system PATH"});
  std::vector<std::string> started;
  const auto chosen = without.run({"files", "ls", "/sdcard"}, started,
                                  {{"VORN_USE_ADB", "1"}, {"ANDROID_HOME", std::nullopt}});
  EXPECT_EQ(vorn::test::shown(chosen),
            (Shown{1, "",
                   "Error: ADB path error: " + vorn::adb::adb_not_found_help(tried) +
                       "\n\nVORN_USE_ADB chose the adb executable; vorn's built-in ADB client "
                       "needs none: unset VORN_USE_ADB to use it.\n"}));
}

// The assistant's screenshot and Perfetto tools, each call in a server of
// its own, answer without adb as they answer through it.
class ToolsWithoutAdbAsRoot : public vorn::test::AsRoot<> {};

TEST_F(ToolsWithoutAdbAsRoot, TheCaptureToolsAnswerAsThroughAdbAndStartNoProcess) {
  if (!WithoutAdb::possible()) {
    GTEST_SKIP() << vorn::test::needs_right_of_root("make a mount namespace");
  }
  DeviceHarness h;
  h.add_simulator();
  const WithoutAdb without(h);
  const EnvList traces = as_users_run(h);
  const std::string game = R"("app": "com.example.game")";
  const std::pair<std::string, std::string> calls[] = {
      {"take_screenshot", "{}"},
      {"take_screenshot", R"({"method": "screencap"})"},
      {"capture_perfetto_trace", R"({"duration_ms": 100, "output_name": "t1", )" + game + "}"},
      {"start_perfetto_capture", R"({"output_name": "t2", )" + game + "}"},
      {"stop_perfetto_capture", R"({"pid": {pid}, "output_name": "t2"})"},
  };
  const std::vector<std::string> server = {"mcp", "server", "--log-output", "none"};
  auto call_all = [&](Backend backend) {
    std::vector<std::string> answers;
    std::string pid;
    for (const auto& [tool, arguments] : calls) {
      const std::string asked = std::regex_replace(arguments, std::regex("\\{pid\\}"), pid);
      const std::string input = vorn::test::kInit + vorn::test::call_line(1, tool, asked);
      std::vector<std::string> started;
      const auto r = backend == Backend::Cli ? h.run_vorn(server, backend, traces, input)
                                             : without.run(server, started, traces, input);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (backend == Backend::Builtin) {
        EXPECT_EQ(started, std::vector<std::string>{VORN_BINARY});
      }
      std::smatch m;
      if (std::regex_search(r.out, m, std::regex(R"(\\"pid\\": ([0-9]+))"))) pid = m[1].str();
      std::string answer = r.out;
      if (!pid.empty()) {
        answer = std::regex_replace(answer, std::regex("\\b" + pid + "\\b"), "{pid}");
      }
      answers.push_back(answer);
    }
    return answers;
  };
  const auto through_adb = call_all(Backend::Cli);
  const auto built_in = call_all(Backend::Builtin);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].first + " " + calls[i].second);
    EXPECT_EQ(through_adb[i].find("\"isError\":true"), std::string::npos) << through_adb[i];
    EXPECT_EQ(through_adb[i].find("\"error\""), std::string::npos) << through_adb[i];
    EXPECT_EQ(built_in[i], through_adb[i]);
  }
}

}  // namespace without_adb
