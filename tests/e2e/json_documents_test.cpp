// The JSON documents of the device, app, files and perf commands and the
// assistant server's answers, with each backend, against a headset whose
// texts hold what a terminal would obey (ESC, DEL, C1's CSI) and what a
// reader cannot see (marks that reorder text or show nothing, a tag
// character, a variation selector, a Hangul filler): each comes as a JSON
// escape, and the value read back is the headset's text as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"

namespace vorn::test {
namespace {

using Json = nlohmann::json;

// The headset's text, as a scenario writes it (JSON escapes) and as it is.
constexpr const char* kOddTextInScenario =
    R"(\u009b2J\u202e\u2066\u200b\ufeff\u007f\udb40\udc41\ufe0f\u3164\u001b[2J)";
const std::string kOddText =
    "\xC2\x9B"
    "2J\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8B\xEF\xBB\xBF\x7F\xF3\xA0\x81\x81"
    "\xEF\xB8\x8F\xE3\x85\xA4\x1B[2J";
// Each character of it that no JSON text may hold as it is.
const std::vector<std::string> kRawCharacters = {
    "\xC2\x9B", "\xE2\x80\xAE",     "\xE2\x81\xA6", "\xE2\x80\x8B", "\xEF\xBB\xBF",
    "\x7F",     "\xF3\xA0\x81\x81", "\xEF\xB8\x8F", "\xE3\x85\xA4", "\x1B"};

std::string odd_text_scenario() {
  std::string text = R"({
    "properties": {"ro.build.id": "VQ3A%", "ro.product.device": "vyrel%"},
    "files": {"/sdcard/odd/n%.txt": "x"},
    "commands": [
      {"match": "pm list packages -3", "stdout": "package:com.example.game\npackage:com.odd%\n"},
      {"match": "dumpsys activity activities", "stdout":
        "  mResumedActivity: ActivityRecord{1 u0 com.odd%/.Main t1}\n"}]})";
  for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    text.replace(at, 1, kOddTextInScenario);
  }
  return text;
}

// The raw characters of kRawCharacters that the text holds.
std::vector<std::string> raw_characters_in(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& raw : kRawCharacters) {
    if (text.find(raw) != std::string::npos) found.push_back(raw);
  }
  return found;
}

// Every string of the document, members' names included.
void json_strings_of(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.push_back(key);
      json_strings_of(member, out);
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) json_strings_of(item, out);
  }
}

// The strings of the JSON document that hold the headset's text whole.
std::vector<std::string> strings_holding_odd_text(const std::string& document) {
  std::vector<std::string> all;
  json_strings_of(Json::parse(document), all);
  std::vector<std::string> found;
  for (const auto& s : all) {
    if (s.find(kOddText) != std::string::npos) found.push_back(s);
  }
  return found;
}

class JsonDocuments : public ::testing::TestWithParam<Backend> {
 protected:
  JsonDocuments() : sim(h.add_simulator(sim_with(odd_text_scenario()))) {}

  platform::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-d", sim.serial()});
    return h.run_vorn(args, GetParam(),
                      {{"KTLW_PERFETTO_TRACES_PATH", (h.workdir() / "traces").string()}});
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, JsonDocuments, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(JsonDocuments, TheHeadsetsTextComesAsEscapes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> strings;  // those that hold the headset's text
  };
  ASSERT_EQ(run({"perf", "start", "--app", "com.example.game", "-o", "odd"}).exit_code, 0);
  const Case cases[] = {
      {{"device", "info", "--json"}, {"VQ3A" + kOddText, "vyrel" + kOddText}},
      {{"device", "list", "--json"}, {"vyrel" + kOddText}},
      {{"app", "list", "--json"}, {"com.odd" + kOddText}},
      {{"files", "ls", "/sdcard/odd", "--format", "json"},
       {"n" + kOddText + ".txt", "/sdcard/odd/n" + kOddText + ".txt"}},
      {{"perf", "stop", "21000", "odd", "--format", "json"}, {"com.odd" + kOddText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Progress lines may come before the document.
    const std::string document = r.out.substr(r.out.find_first_of("[{"));
    EXPECT_EQ(raw_characters_in(r.out), std::vector<std::string>{}) << r.out;
    EXPECT_EQ(strings_holding_odd_text(document), c.strings) << r.out;
  }
}

// The server's answers: the message as it is sent, and the tool's text in it.
TEST_P(JsonDocuments, TheServersAnswersCarryEscapes) {
  const std::string calls =
      kInit +
      call_line(1, "vorn_files", R"({"action":"ls","path":"/sdcard/odd","format":"json"})") +
      call_line(2, "vorn_device", R"({"action":"info","target":")" + sim.serial() + R"("})");
  auto served = h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), {}, calls);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(raw_characters_in(served.out), std::vector<std::string>{}) << served.out;
  std::vector<std::string> answers;
  for (auto at = served.out.find('\n') + 1; at < served.out.size();) {
    const auto end = served.out.find('\n', at);
    answers.push_back(served.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(answers.size(), 2u) << served.out;
  // The server answers calls as they finish, so each answer is matched to
  // its call by id, not by its place.
  const std::map<int, std::vector<std::string>> expected = {
      {1, {"n" + kOddText + ".txt", "/sdcard/odd/n" + kOddText + ".txt"}},
      {2, {"VQ3A" + kOddText, "vyrel" + kOddText}}};
  std::map<int, std::vector<std::string>> found;
  for (const auto& line : answers) {
    const auto answer = Json::parse(line);
    ASSERT_FALSE(answer["result"]["isError"].get<bool>()) << line;
    const std::string text = answer["result"]["content"][0]["text"];
    EXPECT_EQ(raw_characters_in(text), std::vector<std::string>{}) << text;
    found[answer["id"].get<int>()] = strings_holding_odd_text(text);
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace vorn::test
