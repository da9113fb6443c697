// `vorn files …` against the private adb server and a simulated headset, with
// each backend: the exact output, the device command lines and what changed
// on the headset and on the desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/files.hpp"
#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "e2e/run_vorn.hpp"
#include "support/as_root.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;
using vorn::test::whole_answer_line;
using vorn::test::with_marker_token_hidden;
using Lines = std::vector<std::string>;

const char* const kFiles = R"({"files": {
  "/sdcard/x.txt": {"content": "%s", "perm": "0660", "mtime": 1700000000},
  "/sdcard/it's here": "delete me",
  "/sdcard/it": "keep me",
  "/sdcard/s; t/inner.txt": "inside",
  "/sdcard/Empty": {"dir": true}
}})";

class FilesCommand : public ::testing::TestWithParam<Backend> {
 protected:
  FilesCommand() : sim(h.add_simulator(vorn::test::sim_with(files_json()))) {}

  static std::string files_json() {
    std::string json = kFiles;
    return json.replace(json.find("%s"), 2, std::string(1536, 'x'));
  }
  Shown run(const std::vector<std::string>& args, const vorn::test::EnvList& env = {}) const {
    return shown(h.run_vorn(args, GetParam(), env));
  }
  std::string device(const std::string& line) const {
    return h.adb({"-s", sim.serial(), "shell", line}).out;
  }
  // The text of the assistant's file tool's answer to a call with `arguments`.
  std::string tool_answer(const std::string& arguments) const {
    const std::string calls = vorn::test::initialize_line("2025-06-18") + "\n" +
                              vorn::test::call_line(1, "vorn_files", arguments);
    auto served = h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), {}, calls);
    EXPECT_EQ(served.exit_code, 0) << served.err;
    const auto answer = nlohmann::json::parse(served.out.substr(served.out.find('\n') + 1));
    return answer["result"]["content"][0]["text"];
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, FilesCommand, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(FilesCommand, ListingRecordsEachAdbRun) {
  auto record = h.workdir() / "rec.jsonl";
  auto mark = sim.mark();
  EXPECT_EQ(run({"files", "ls", "/sdcard/"}, {{"VORN_ADB_RECORD", record.string()}}),
            success("Permissions         Size Name\n"
                    "--------------------------------------------------\n"
                    "drwxrwx--x            - Android/\n"
                    "drwxrwx--x            - Brevak/\n"
                    "drwxrwx--x            - DCIM/\n"
                    "drwxrwx--x            - Download/\n"
                    "drwxrwx--x            - Empty/\n"
                    "-rw-rw----          7 B it\n"
                    "-rw-rw----          9 B it's here\n"
                    "drwxrwx--x            - s; t/\n"
                    "-rw-rw----       1.5 KB x.txt\n"
                    "\n"
                    "9 items\n"));
  EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line("ls -lb -- /sdcard")});
  // The built-in client runs no adb: nothing to record.
  if (GetParam() == Backend::Builtin) {
    EXPECT_FALSE(std::filesystem::exists(record));
    return;
  }
  auto lines = vorn::test::read_file(record);
  // The headset is chosen from the server's list, asked on its socket: the
  // listing is the one adb run.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  auto json = nlohmann::ordered_json::parse(lines);
  ASSERT_EQ(json["args"].size(), 4u) << json["args"];
  const std::string line = json["args"][3];
  EXPECT_EQ((Lines{json["args"][0], json["args"][1], json["args"][2], with_marker_token_hidden(line)}),
            (Lines{"-s", sim.serial(), "shell", whole_answer_line("ls -lb -- /sdcard")}));
  EXPECT_EQ(json["exit_code"], 0);
  EXPECT_EQ(json["stderr_b64"], "");
  // The answer ends with the end its own line asked for.
  std::smatch token;
  ASSERT_TRUE(std::regex_search(line, token, std::regex(R"(printf '\\n([0-9a-f]{32}):%s)"))) << line;
  EXPECT_EQ(json["stdout_b64"], vorn::util::base64_encode(device("ls -lb /sdcard") + "\n" +
                                                          token[1].str() + ":0\n"));
}

TEST_P(FilesCommand, ListingFormsAndPaths) {
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "-a", "/sdcard/s; t"}),
            success("inner.txt\n"));
  EXPECT_EQ(run({"files", "ls", "--format", "json", "/sdcard/Empty/"}), success("[]\n"));
  EXPECT_EQ(run({"files", "ls", "/sdcard/Empty/"}), success("No files found in /sdcard/Empty/\n"));
  auto root = run({"files", "ls", "--format", "json", "/"});
  ASSERT_EQ(root.code, 0) << root;
  auto entries = nlohmann::ordered_json::parse(root.out);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
}

// Names that hold characters no reader sees (a tag character, a variation
// selector, a joiner between ASCII letters, a Hangul filler) are shown with
// them escaped, and a name's own backslash doubled so that it cannot pass
// for an escape; a Persian name keeps the joiner it is spelt with, an
// emoji its variation selector. JSON
// writes them as its escapes and reads back as they are.
TEST_P(FilesCommand, CharactersThatShowNothingAreShownEscaped) {
  const Lines names = {"\\u{1b}.txt",
                       "tag\U000E0041.txt",
                       "to\u200Dol.txt",
                       "vs\uFE0F.txt",
                       "\u0645\u06CC\u200C\u062E.txt",
                       "\u2764\uFE0F.txt",
                       "\u3164fill.txt"};
  std::string touch = "mkdir /sdcard/h && touch";
  for (const auto& name : names) touch += " '/sdcard/h/" + name + "'";
  device(touch);
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "/sdcard/h"}),
            success("\\\\u{1b}.txt\ntag\\u{e0041}.txt\nto\\u{200d}ol.txt\nvs\\u{fe0f}.txt\n"
                    "\u0645\u06CC\u200C\u062E.txt\n\u2764\uFE0F.txt\n\\u{3164}fill.txt\n"));
  const auto json = run({"files", "ls", "--format", "json", "/sdcard/h"});
  ASSERT_EQ(json.code, 0) << json;
  EXPECT_NE(json.out.find("\"tag\\udb40\\udc41.txt\""), std::string::npos) << json.out;
  Lines listed;
  for (const auto& e : nlohmann::json::parse(json.out)) listed.push_back(e["name"]);
  EXPECT_EQ(listed, names);
}

// A name that is no UTF-8 (a Latin-1 "é", written by ls as an octal escape)
// is listed with U+FFFD in its place, as a table, as JSON and through the
// assistant's file tool, beside the names that are text.
TEST_P(FilesCommand, ANameThatIsNoUtf8IsListedWithAReplacement) {
  device("mkdir /sdcard/l && touch '/sdcard/l/caf\xE9.txt' /sdcard/l/plain.txt");
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "/sdcard/l"}),
            success("caf\uFFFD.txt\nplain.txt\n"));
  const auto json = run({"files", "ls", "--format", "json", "/sdcard/l"});
  ASSERT_EQ(json.code, 0) << json;
  Lines paths;
  for (const auto& e : nlohmann::json::parse(json.out)) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (Lines{"/sdcard/l/caf\uFFFD.txt", "/sdcard/l/plain.txt"}));
  EXPECT_EQ(tool_answer(R"({"action":"ls","path":"/sdcard/l"})"), json.out);
}

// A path that is no folder is listed as itself, in every form: its path is
// the path and its name its last part. A folder that holds a file of its
// own name lists that file inside it.
TEST_P(FilesCommand, AFileIsListedAsItself) {
  device("mkdir -p /sdcard/same && touch /sdcard/same/same");
  auto entry = [](const std::string& name, const std::string& path, int size) {
    return "[\n  {\n    \"name\": \"" + name + "\",\n    \"path\": \"" + path +
           "\",\n    \"is_directory\": false,\n    \"size\": " + std::to_string(size) +
           ",\n    \"permissions\": \"-rw-rw----\"\n  }\n]\n";
  };
  EXPECT_EQ(run({"files", "ls", "--format", "json", "/sdcard/x.txt"}),
            success(entry("x.txt", "/sdcard/x.txt", 1536)));
  EXPECT_EQ(run({"files", "ls", "--format", "json", "sdcard/it"}),
            success(entry("it", "sdcard/it", 7)));
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "/sdcard/x.txt"}), success("x.txt\n"));
  const std::string table = run({"files", "ls", "/sdcard/x.txt"}).out;
  EXPECT_EQ(table.substr(table.find("\n-----") + 52), "-rw-rw----       1.5 KB x.txt\n\n1 items\n");
  const auto inside = run({"files", "ls", "--format", "json", "/sdcard/same"});
  ASSERT_EQ(inside.code, 0) << inside;
  EXPECT_EQ(nlohmann::json::parse(inside.out)[0]["path"], "/sdcard/same/same");
}

TEST_P(FilesCommand, AListedPathRunsNothingElse) {
  auto mark = sim.mark();
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "/sdcard/s; t/"}), success("inner.txt\n"));
  EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line("ls -lb -- '/sdcard/s; t'")});
  mark = sim.mark();
  EXPECT_EQ(run({"files", "ls", "/sdcard/nope; touch /sdcard/pwned"}),
            (Shown{1, "",
                   "Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed to "
                   "list files: ls: /sdcard/nope; touch /sdcard/pwned: No such file or "
                   "directory (exit status 1)\n"}));
  EXPECT_EQ(device("ls /sdcard/pwned 2>&1"), "ls: /sdcard/pwned: No such file or directory\n");
}

// A name is all that follows the time column, its own blanks included, in
// every form and for the assistant's file tool; what it holds that a terminal
// would obey is shown, not sent, while JSON keeps its bytes (as its escapes).
TEST_P(FilesCommand, NamesListWholeAndTheirControlsAreShownNotObeyed) {
  device("mkdir -p '/sdcard/n/My Folder'");
  device("touch '/sdcard/n/ lead  two' '/sdcard/n/b64\x1b]0;PWN\x07x.txt'");
  const std::string table = run({"files", "ls", "/sdcard/n"}).out;
  EXPECT_EQ(table.substr(table.find("\n-----") + 52),
            "-rw-rw----          0 B  lead  two\n"
            "drwxrwx--x            - My Folder/\n"
            "-rw-rw----          0 B b64\\u{1b}]0;PWN\\u{7}x.txt\n"
            "\n"
            "3 items\n");
  EXPECT_EQ(run({"files", "ls", "--format", "plain", "/sdcard/n/"}),
            success(" lead  two\nMy Folder/\nb64\\u{1b}]0;PWN\\u{7}x.txt\n"));

  const auto json = run({"files", "ls", "--format", "json", "/sdcard/n"});
  ASSERT_EQ(json.code, 0) << json;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  Lines names, paths;
  for (const auto& e : nlohmann::json::parse(json.out)) {
    names.push_back(e["name"]);
    paths.push_back(e["path"]);
  }
  EXPECT_EQ(names, (Lines{" lead  two", "My Folder", "b64\x1b]0;PWN\x07x.txt"}));
  EXPECT_EQ(paths, (Lines{"/sdcard/n/ lead  two", "/sdcard/n/My Folder",
                          "/sdcard/n/b64\x1b]0;PWN\x07x.txt"}));
  // The listed path is the one the next command takes.
  EXPECT_EQ(run({"files", "ls", "--format", "plain", paths[1]}), success("No files found in " + paths[1] + "\n"));
  EXPECT_EQ(tool_answer(R"({"action":"ls","path":"/sdcard/n"})"), json.out);
}

// A name that holds a line end and a whole listing line after it, in the name
// or in a link's target, is still one entry: no file that is not there is
// listed, in any form or through the assistant's file tool.
TEST_P(FilesCommand, ANameThatHoldsAListingLineAddsNoEntry) {
  auto& hostile = h.add_simulator(vorn::test::sim_with(R"({"files": {
    "/sdcard/h/x\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk": "",
    "/sdcard/h/link": {"link": "/sdcard/y\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 LINKED.apk"}
  }})"));
  auto list = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-d", hostile.serial(), "/sdcard/h"});
    return run(args);
  };
  const std::string forged = "x\\u{a}-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk";
  EXPECT_EQ(list({"files", "ls"}),
            success("Permissions         Size Name\n"
                    "--------------------------------------------------\n"
                    "lrwxrwxrwx         67 B link\n"
                    "-rw-rw----          0 B " + forged + "\n"
                    "\n"
                    "2 items\n"));
  EXPECT_EQ(list({"files", "ls", "--format", "plain"}), success("link\n" + forged + "\n"));
  const std::string json =
      "[\n"
      "  {\n"
      "    \"name\": \"link\",\n"
      "    \"path\": \"/sdcard/h/link\",\n"
      "    \"is_directory\": false,\n"
      "    \"size\": 67,\n"
      "    \"permissions\": \"lrwxrwxrwx\"\n"
      "  },\n"
      "  {\n"
      "    \"name\": \"x\\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk\",\n"
      "    \"path\": \"/sdcard/h/x\\n-rw-r--r-- 1 root root 999999 2024-01-01 00:00 FORGED.apk\",\n"
      "    \"is_directory\": false,\n"
      "    \"size\": 0,\n"
      "    \"permissions\": \"-rw-rw----\"\n"
      "  }\n"
      "]\n";
  EXPECT_EQ(list({"files", "ls", "--format", "json"}), success(json));
  EXPECT_EQ(tool_answer(R"({"action":"ls","path":"/sdcard/h","target":")" + hostile.serial() +
                        R"("})"),
            json);
}

TEST_P(FilesCommand, PullIntoTheWorkingDirectory) {
  EXPECT_EQ(run({"files", "pull", "/sdcard/x.txt"}),
            success("Pulling /sdcard/x.txt to ./x.txt...\nDownloaded: ./x.txt (1.5 KB)\n"));
  EXPECT_EQ(vorn::test::read_file(h.workdir() / "x.txt"), std::string(1536, 'x'));
  EXPECT_EQ(run({"--format", "json", "files", "pull", "/sdcard/it", "copy.txt"}),
            success("Pulling /sdcard/it to copy.txt...\nDownloaded: copy.txt (7 B)\n"));
  // The line before the pull names the file it would write, also for a file
  // the headset does not have, whether "." is given or meant.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"files", "pull", "/sdcard/nope.txt"},
        std::vector<std::string>{"files", "pull", "/sdcard/nope.txt", "."}}) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(r.out, "Pulling /sdcard/nope.txt to ./nope.txt...\n");
  }
}

TEST_P(FilesCommand, PushAndItsMissingFile) {
  EXPECT_EQ(run({"files", "push", "missing.bin", "/sdcard/"}),
            (Shown{1, "", "Error: Local file not found: missing.bin\n"}));
  vorn::test::write_file(h.workdir() / "up.bin", "12345");
  EXPECT_EQ(run({"files", "push", "up.bin", "/sdcard/up.bin"}),
            success("Pushing up.bin to /sdcard/up.bin...\nUploaded: /sdcard/up.bin (5 B)\n"));
  EXPECT_EQ(device("cat /sdcard/up.bin"), "12345");
}

TEST_P(FilesCommand, RemoveTakesExactlyThatPath) {
  auto mark = sim.mark();
  EXPECT_EQ(run({"files", "rm", "-r", "/sdcard/it's here"}),
            success("Deleted: /sdcard/it's here\n"));
  EXPECT_EQ(sim.shell_commands(mark),
            Lines{vorn::test::whole_answer_line(
                "ls -d -- '/sdcard/it'\\''s here' >/dev/null 2>&1 || rm -- '/sdcard/it'\\''s here' "
                "&& rm -rf -- '/sdcard/it'\\''s here'")});
  EXPECT_EQ(device("ls /sdcard/it* 2>&1"), "/sdcard/it\n");
  EXPECT_EQ(run({"files", "rm", "/sdcard/Empty"}),
            (Shown{1, "",
                   "Error: Failed to delete file\n\nCaused by:\n    ADB command failed: Failed to "
                   "delete: rm: /sdcard/Empty: Is a directory (exit status 1)\n"}));
}

// A path that is not there is no removal, with -r as without it: rm -f
// says nothing of it, so the removal fails in rm's own words either way.
// What is there goes whole with -r, a folder with what it holds.
TEST_P(FilesCommand, RemovingAPathThatIsNotThereFails) {
  for (const Lines& flags : {Lines{}, Lines{"-r"}}) {
    SCOPED_TRACE(flags.empty() ? "rm" : "rm -r");
    Lines args = {"files", "rm"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("/sdcard/nope");
    EXPECT_EQ(run(args), (Shown{1, "",
                                "Error: Failed to delete file\n\nCaused by:\n    ADB command "
                                "failed: Failed to delete: rm: /sdcard/nope: No such file or "
                                "directory (exit status 1)\n"}));
  }
  EXPECT_EQ(run({"files", "rm", "-r", "/sdcard/s; t"}), success("Deleted: /sdcard/s; t\n"));
  EXPECT_EQ(device("ls '/sdcard/s; t' 2>&1"), "ls: /sdcard/s; t: No such file or directory\n");
}

TEST_P(FilesCommand, MkdirAlwaysMakesParents) {
  auto mark = sim.mark();
  EXPECT_EQ(run({"files", "mkdir", "/sdcard/a/b"}), success("Created directory: /sdcard/a/b\n"));
  EXPECT_EQ(run({"files", "mkdir", "-p", "/sdcard/a/c d"}),
            success("Created directory: /sdcard/a/c d\n"));
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{vorn::test::whole_answer_line("mkdir -p -- '/sdcard/a/b'"),
                   vorn::test::whole_answer_line("mkdir -p -- '/sdcard/a/c d'")}));
  EXPECT_EQ(device("ls /sdcard/a"), "b\nc d\n");
}

// adb reports these failures on standard output and leaves standard error
// empty: the reason is still shown, without the tally and timing adb ends a
// failed push with.
TEST_P(FilesCommand, FailuresGiveAdbsReasonWhicheverStreamHoldsIt) {
  vorn::test::write_file(h.workdir() / "up.bin", "12345");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing path fails in the same words on both backends.
  const Case cases[] = {
      {{"files", "pull", "/sdcard/nope.txt"},
       "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: "
       "failed to stat remote object '/sdcard/nope.txt': No such file or directory\n"},
      {{"files", "ls", "/sdcard/nope"},
       "Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed to list files: "
       "ls: /sdcard/nope: No such file or directory (exit status 1)\n"},
      {{"files", "push", "up.bin", "/sdcard/x.txt/inside"},
       "Error: Failed to push file\n\nCaused by:\n    ADB command failed: Failed to push file: "
       "failed to copy 'up.bin' to '/sdcard/x.txt/inside': remote couldn't create "
       "file: File exists\n"},
      // A headset that is not attached is named before adb runs.
      {{"-d", "nosuch", "files", "pull", "/sdcard/x.txt"},
       "Error: " + vorn::test::not_attached_text(h, "nosuch", "-d/--device") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(h.workdir() / "nope.txt"));
}

// A listing the headset's side cuts short before ls's exit status (its
// stream closed, or its connection dropped): adb ends the exchange as if ls
// had succeeded with what came, and the listing is no answer.
class CutListing : public ::testing::TestWithParam<Backend> {
 protected:
  CutListing()
      : sim(h.add_simulator(vorn::test::sim_with(R"({"commands": [
            {"match": "ls -lb -- /sdcard/Cut", "stdout": "total 0\n", "cut": "stream"},
            {"match": "ls -lb -- /sdcard/Dropped", "stdout":
             "total 8\n-rw-rw---- 1 root sdcard_rw 5 2024-01-01 12:00 a.txt\n",
             "cut": "connection"}]})"))) {}

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, CutListing, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(CutListing, IsAnErrorNamingTheCut) {
  // Last: the headset is gone from the server for a while after it.
  for (const char* folder : {"/sdcard/Cut", "/sdcard/Dropped"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(shown(h.run_vorn({"files", "ls", folder}, GetParam())),
              (Shown{1, "",
                     "Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed "
                     "to list files: the headset's answer was cut off before its end\n"}));
  }
}

// rm, mkdir and ls succeed only when their answer ended whole with status 0:
// adb ends an exchange the headset's side cut short (its stream closed, its
// connection dropped) as a success, whatever text that reads like an end
// came before the cut, and a headset without the shell protocol sends no
// exit status at all.
class WholeAnswers : public ::testing::TestWithParam<Backend> {
 protected:
  WholeAnswers()
      : sim(h.add_simulator(vorn::test::sim_with(R"({"commands": [
            {"match": "rm -- /sdcard/Cut", "cut": "stream"},
            {"match": "rm -- /sdcard/Forged", "stdout": "vorn-answer-end\n", "cut": "stream"},
            {"match": "rm -- /sdcard/Token",
             "stdout": "\n0123456789abcdef0123456789abcdef:0\n", "cut": "stream"},
            {"match": "rm -- /sdcard/Told", "stdout": "rm: /sdcard/Told: Read-only file system\n",
             "exit": 1},
            {"match": "mkdir -p -- /sdcard/Cut", "cut": "stream"},
            {"match": "ls -lb -- /sdcard/Forged", "stdout": "total 0\nvorn-listing-end\n",
             "cut": "stream"},
            {"match": "mkdir -p -- /sdcard/Dropped", "cut": "connection"}]})"))),
        without_status(h.add_simulator(vorn::test::sim_with(R"({"features": ["stat_v2"],
          "commands": [
            {"match": "rm -- /sdcard/Failed", "exit": 1,
             "stdout": "rm: /sdcard/Failed: Permission denied\nvorn-answer-end\n"},
            {"match": "mkdir -p -- /sdcard/Failed", "exit": 1,
             "stdout": "mkdir: '/sdcard/Failed': Permission denied\n"},
            {"match": "ls -lb -- /sdcard/Failed", "exit": 1,
             "stdout": "ls: /sdcard/Failed: Permission denied\nvorn-listing-end\n"}]})"))) {}

  DeviceHarness h;
  HeadsetSim& sim;
  HeadsetSim& without_status;
};

INSTANTIATE_TEST_SUITE_P(Backends, WholeAnswers, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(WholeAnswers, RemoveAndMkdirFailUnlessTheirAnswerEndedWhole) {
  const std::string cut = "the headset's answer was cut off before its end\n";
  auto failure = [](const std::string& what, const std::string& failed, const std::string& cause) {
    return Shown{1, "",
                 "Error: Failed to " + what + "\n\nCaused by:\n    ADB command failed: Failed to " +
                     failed + ": " + cause};
  };
  const std::pair<std::vector<std::string>, Shown> cases[] = {
      {{"-d", sim.serial(), "files", "rm", "/sdcard/Cut"}, failure("delete file", "delete", cut)},
      {{"-d", sim.serial(), "files", "rm", "/sdcard/Forged"}, failure("delete file", "delete", cut)},
      {{"-d", sim.serial(), "files", "rm", "/sdcard/Token"}, failure("delete file", "delete", cut)},
      {{"-d", sim.serial(), "files", "mkdir", "/sdcard/Cut"},
       failure("create directory", "create directory", cut)},
      // A failure told on standard output alone, without the end that follows it.
      {{"-d", sim.serial(), "files", "rm", "/sdcard/Told"},
       failure("delete file", "delete", "rm: /sdcard/Told: Read-only file system (exit status 1)\n")},
      {{"-d", without_status.serial(), "files", "rm", "/sdcard/Failed"},
       failure("delete file", "delete",
               "rm: /sdcard/Failed: Permission denied\n    vorn-answer-end (exit status 1)\n")},
      {{"-d", without_status.serial(), "files", "mkdir", "/sdcard/Failed"},
       failure("create directory", "create directory",
               "mkdir: '/sdcard/Failed': Permission denied (exit status 1)\n")},
      {{"-d", without_status.serial(), "files", "rm", "/sdcard/Download/notes.txt"},
       success("Deleted: /sdcard/Download/notes.txt\n")},
      // A listing's end that a name or the listed text can write is no end.
      {{"-d", sim.serial(), "files", "ls", "/sdcard/Forged"},
       failure("list files", "list files", cut)},
      {{"-d", without_status.serial(), "files", "ls", "/sdcard/Failed"},
       failure("list files", "list files",
               "ls: /sdcard/Failed: Permission denied\n    vorn-listing-end (exit status 1)\n")},
      // Last: the headset is gone from the server for a while after it.
      {{"-d", sim.serial(), "files", "mkdir", "/sdcard/Dropped"},
       failure("create directory", "create directory", cut)},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args[2] + " " + args[3] + " " + args[4]);
    EXPECT_EQ(shown(h.run_vorn(args, GetParam())), expected);
  }
}

// A headset that stops sending in the middle of a pull.
class StalledPull : public ::testing::TestWithParam<Backend> {
 protected:
  StalledPull()
      : sim(h.add_simulator(vorn::test::sim_with(
            R"({"sync": {"stall_after": 1000}, "files": {"/sdcard/big.bin": ")" +
            std::string(4000, 'x') + R"("}})"))) {}

  // What the pulls left in the working folder.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(h.workdir())) {
      auto name = entry.path().filename().string();
      if (name.starts_with("out.bin")) names.push_back(name);
    }
    return names;
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, StalledPull, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(StalledPull, EndsAtTheSilenceCeilingAndTellsOfTheWait) {
  vorn::test::InProcessEnv env(h, GetParam());
  auto client = vorn::device::FilesClient::create().with_device(sim.serial());
  client.set_ceilings({std::chrono::seconds(10), std::chrono::milliseconds(1500)});
  std::mutex mutex;
  std::vector<long long> told;
  client.on_silence([&](std::chrono::milliseconds silent, std::chrono::milliseconds ceiling) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ceiling.count(), 1500);
    told.push_back(silent.count());
  });
  try {
    client.pull_file("/sdcard/big.bin", (h.workdir() / "out.bin").string());
    ADD_FAILURE() << "a stalled pull succeeded";
  } catch (const vorn::device::FilesError& e) {
    // adb's words end with its line end.
    EXPECT_EQ(std::string(e.what()),
              std::string("ADB command failed: Failed to pull file: Timed out: nothing came from "
                          "the device for 1.5 s") +
                  (GetParam() == Backend::Cli ? "\n" : ""));
  }
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
  std::lock_guard lock(mutex);
  EXPECT_FALSE(told.empty());
}

// Ended while adb writes: neither adb's half file nor a temporary is left.
TEST_P(StalledPull, InterruptedLeavesNoFile) {
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_BINARY, "files", "pull", "/sdcard/big.bin", "out.bin"};
  o.env = h.env(GetParam());
  o.cwd = h.workdir().string();
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto mark = sim.mark();
  auto child = vorn::platform::Child::spawn(o);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto receiving = [&] {
    for (const auto& e : sim.events("sync", mark)) {
      if (e.find("\"RECV\"") != std::string::npos) return true;
    }
    return false;
  };
  while (!receiving() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(receiving());
  // adb has the first bytes by now and is writing them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::kill(child.pid(), SIGTERM);
  child.wait();
  EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// A transfer that fails, beside adb. adb writes its progress lines and its
// tally beside its error, and "adb: error: " before it; when the headset
// goes away at any moment of a push (before the first piece is taken in,
// in the middle, after the last) adb says only "couldn't read from device",
// and of a pull nothing at all. Whatever the backend and the command, one
// failure has one cause: adb's own words for a refusal, and that the
// headset went away, with adb's word for its state, when it is gone.
const std::string kGone = "the headset went away during the transfer (device offline)";

// The same failure as each command that transfers shows it.
std::string files_failure(const std::string& transfer, const std::string& cause) {
  return "Error: Failed to " + transfer +
         " file\n\nCaused by:\n    ADB command failed: Failed to " + transfer + " file: " + cause +
         "\n";
}
std::string adb_failure(const std::string& transfer, const std::string& cause) {
  return "Error: ADB command failed: " + transfer + " failed: " + cause + "\n";
}

// A pull that breaks part-way; no file is left either way.
class BrokenPull : public ::testing::TestWithParam<Backend> {
 protected:
  static std::string big_file() {
    return R"("/sdcard/big.bin": {"base64": ")" +
           vorn::util::base64_encode(std::string(400000, 'x')) + R"("})";
  }

  // Nothing named after the pulled file is left in `folder`.
  static void expect_nothing_left(const std::filesystem::path& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find("big"), std::string::npos) << e.path();
    }
  }

  Shown run_vorn_shown(const std::vector<std::string>& args) const {
    return shown(h.run_vorn(args, GetParam()));
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, BrokenPull, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(BrokenPull, EachFailureHasOneCauseOnEveryBackend) {
  struct Case {
    std::string name, scenario, remote, cause;
  };
  // The headset goes away before the first piece, after it, in the middle,
  // and with every byte sent but not the end.
  const Case cases[] = {
      {"missing folder", "", "/sdcard/nope/big.bin",
       "failed to stat remote object '/sdcard/nope/big.bin': No such file or directory"},
      // A headset with only the first status request, which cannot say why.
      {"missing folder, no stat_v2", R"("features": ["shell_v2"])", "/sdcard/nope/big.bin",
       "remote object '/sdcard/nope/big.bin' does not exist"},
      {"gone before any byte", R"("sync": {"drop_after": 0, "gone_for": 60})", "/sdcard/big.bin",
       kGone},
      {"gone after the first piece", R"("sync": {"drop_after": 1, "gone_for": 60})",
       "/sdcard/big.bin", kGone},
      {"gone in the middle", R"("sync": {"drop_after": 80000, "gone_for": 60})", "/sdcard/big.bin",
       kGone},
      {"gone before the end", R"("sync": {"drop_after": 400000, "gone_for": 60})",
       "/sdcard/big.bin", kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string family : {"files", "adb"}) {
      SCOPED_TRACE(family);
      // A headset of its own each time: it stays away once it has gone.
      const std::string scenario = c.scenario.empty() ? "" : c.scenario + ", ";
      auto& sim = h.add_simulator(
          vorn::test::sim_with("{" + scenario + R"("files": {)" + big_file() + "}}"));
      auto r = run_vorn_shown({"-d", sim.serial(), family, "pull", c.remote, "big.bin"});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err,
                family == "files" ? files_failure("pull", c.cause) : adb_failure("pull", c.cause));
      expect_nothing_left(h.workdir());
    }
  }
}

class BrokenPullAsRoot : public vorn::test::AsRoot<BrokenPull> {};

INSTANTIATE_TEST_SUITE_P(Backends, BrokenPullAsRoot,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// A full disk: adb's cause, without its progress line, on both backends. The
// full disk is a small file system of its own: mounting it needs root.
TEST_P(BrokenPullAsRoot, AFullDiskEndsAtTheCause) {
  const std::filesystem::path disk = h.workdir() / "disk";
  std::filesystem::create_directory(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  h.add_simulator(vorn::test::sim_with(R"({"files": {)" + big_file() + "}}"));
  const std::string cause = "cannot write 'disk/big.bin': No space left on device";
  for (const std::string family : {"files", "adb"}) {
    SCOPED_TRACE(family);
    auto r = run_vorn_shown({family, "pull", "/sdcard/big.bin", "disk/big.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, family == "files" ? files_failure("pull", cause) : adb_failure("pull", cause));
    expect_nothing_left(disk);
  }
}

// A push that breaks part-way: the headset refuses the file (a full disk, a
// folder it may not write to, a file where a folder should be) or goes away.
// An install pushes the package first: the same failure of that push reads
// the same. (A folder missing on the headset is no failure: the headset
// makes it, as adb's daemon does.)
class BrokenPush : public ::testing::TestWithParam<Backend> {
 protected:
  // The package and the file are of one size, so that "after the last
  // piece" is the same moment for both.
  BrokenPush() {
    vorn::test::write_file(h.workdir() / "up.bin", std::string(400000, 'y'));
    vorn::test::write_file(h.workdir() / "app.apk", "PK\x03\x04" + std::string(399996, 'y'));
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, BrokenPush, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(BrokenPush, EachFailureHasOneCauseOnEveryBackend) {
  struct Case {
    std::string name, scenario;
    // adb's words of a refusal, "{}" standing for the copy's two paths; or
    // the headset gone.
    std::string refusal;
  };
  const Case cases[] = {
      {"full disk", R"("sync": {"space": 70000})",
       "failed to copy {}: remote write failed: No space left on device"},
      {"read-only folder", R"("files": {"/data/local/tmp": {"dir": true, "perm": "0555"}})",
       "failed to copy {}: remote couldn't create file: Permission denied"},
      {"a file for a folder", R"("files": {"/data/local/tmp": "a file"})",
       "failed to copy {}: remote couldn't create file: File exists"},
      {"gone after the first piece", R"("sync": {"drop_after": 1, "gone_for": 60})", ""},
      {"gone in the middle", R"("sync": {"drop_after": 80000, "gone_for": 60})", ""},
      {"gone after the last piece", R"("sync": {"drop_after": 400000, "gone_for": 60})", ""},
  };
  const std::string installed = "Error: Installation failed: ADB command failed: install failed: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cause = [&](const std::string& local) {
      if (c.refusal.empty()) return kGone;
      std::string text = c.refusal;
      return text.replace(text.find("{}"), 2, "'" + local + "' to '/data/local/tmp/" + local + "'");
    };
    const std::pair<std::vector<std::string>, std::string> commands[] = {
        {{"files", "push", "up.bin", "/data/local/tmp/up.bin"},
         files_failure("push", cause("up.bin"))},
        {{"adb", "push", "up.bin", "/data/local/tmp/up.bin"}, adb_failure("push", cause("up.bin"))},
        {{"adb", "install", "app.apk"}, installed + cause("app.apk") + "\n"},
        {{"app", "install", "app.apk"},
         "Installing app.apk...\n" + installed + cause("app.apk") + "\n"},
    };
    for (const auto& [args, err] : commands) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      // A headset of its own each time: it stays away once it has gone.
      auto& sim = h.add_simulator(vorn::test::sim_with("{" + c.scenario + "}"));
      std::vector<std::string> line = {"-d", sim.serial()};
      line.insert(line.end(), args.begin(), args.end());
      auto r = shown(h.run_vorn(line, GetParam()));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, err);
    }
  }
}

// A headset on a slow link: each transfer takes about two seconds.
class SlowTransfer : public ::testing::TestWithParam<Backend> {
 protected:
  static constexpr std::size_t kSize = 800 * 1024;

  SlowTransfer()
      : sim(h.add_simulator(vorn::test::sim_with(
            R"({"sync": {"bytes_per_second": 400000}, "files": {"/sdcard/big.bin": ")" +
            std::string(kSize, 'x') + R"("}})"))) {
    vorn::test::write_file(h.workdir() / "up.bin", std::string(kSize, 'y'));
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, SlowTransfer, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// On a terminal a transfer that takes more than a moment shows the bytes
// moved and the rate on standard error, in the units of the final line, and
// the share moved and the size: a push's from the local file, a pull's from
// the headset's status of the file; it is drawn
// again as it goes and taken away at the end; a pipe gets nothing. Standard
// output holds the answer alone either way.
TEST_P(SlowTransfer, ShowsItsProgressOnATerminalAlone) {
  const std::string down = (h.workdir() / "down.bin").string();
  const std::string up = (h.workdir() / "up.bin").string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> shown;
  };
  const std::vector<std::string> pulling = {"Pulling /sdcard/big.bin [", "%] ", " of 800.0 KB"};
  const std::vector<std::string> pushing = {"Pushing " + up + " [", "%] ", " of 800.0 KB"};
  const Case cases[] = {
      {{"files", "pull", "/sdcard/big.bin", down},
       "Pulling /sdcard/big.bin to " + down + "...\nDownloaded: " + down + " (800.0 KB)\n",
       pulling},
      {{"files", "push", up, "/sdcard/up.bin"},
       "Pushing " + up + " to /sdcard/up.bin...\nUploaded: /sdcard/up.bin (800.0 KB)\n",
       pushing},
      {{"adb", "pull", "/sdcard/big.bin", down},
       "1 file pulled. /sdcard/big.bin -> " + down + "\n",
       pulling},
      {{"adb", "push", up, "/sdcard/up.bin"},
       "1 file pushed. " + up + " -> /sdcard/up.bin\n",
       pushing},
  };
  auto env = h.env(GetParam());
  env.emplace_back("TERM", "xterm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto on_terminal = vorn::test::run_vorn_on_terminal(c.args, env, STDERR_FILENO);
    EXPECT_EQ(on_terminal.exit_code, 0) << on_terminal.err;
    EXPECT_EQ(on_terminal.out, c.out);
    for (const auto& part : c.shown) {
      EXPECT_NE(on_terminal.err.find(part), std::string::npos) << part << "\n" << on_terminal.err;
    }
    EXPECT_EQ(on_terminal.err.find("iB"), std::string::npos) << on_terminal.err;
    EXPECT_TRUE(on_terminal.err.ends_with("\x1b[J")) << on_terminal.err;
    EXPECT_EQ(shown(h.run_vorn(c.args, GetParam())), success(c.out));
  }
}

// A pull's total is the file's whole size, from the headset's second status
// where it offers one; the first status holds 32 bits of the size, which a
// file of 4 GiB or more overflows (4.5 GiB would read as 512.0 MB), so a pull
// from a headset without the second shows no total. The headset here goes
// away after the first bytes.
TEST_P(SlowTransfer, APullsTotalIsTheWholeSizeOrNone) {
  const std::string down = (h.workdir() / "huge.bin").string();
  auto env = h.env(GetParam());
  env.emplace_back("TERM", "xterm");
  for (const std::string features : {R"(["shell_v2", "stat_v2"])", R"(["shell_v2"])"}) {
    const bool whole = features.find("stat_v2") != std::string::npos;
    for (const std::string command : {"files", "adb"}) {
      SCOPED_TRACE(command + " pull, features " + features);
      const auto& headset = h.add_simulator(vorn::test::sim_with(
          R"({"features": )" + features + R"(, "sync": {"bytes_per_second": 400000,
          "drop_after": 600000}, "files": {"/sdcard/huge.bin": {"zeros": 4831838208}}})"));
      const auto on_terminal = vorn::test::run_vorn_on_terminal(
          {"-d", headset.serial(), command, "pull", "/sdcard/huge.bin", down}, env, STDERR_FILENO);
      const std::string& err = on_terminal.err;
      EXPECT_EQ(on_terminal.exit_code, 1) << err;
      EXPECT_NE(err.find("Pulling /sdcard/huge.bin "), std::string::npos) << err;
      EXPECT_EQ(err.find(" of 4.5 GB") != std::string::npos, whole) << err;
      EXPECT_EQ(err.find(" of ") != std::string::npos, whole) << err;
    }
  }
}

TEST(FilesCommandLine, NeedsASubcommand) {
  DeviceHarness h;
  auto r = h.run_vorn({"files"}, Backend::Cli);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Manage files on the device (ls, push, pull, rm, mkdir)"), std::string::npos)
      << r.err;
}

}  // namespace
