// Which headset a command or an assistant tool acts on: one command of each
// family, and the headset tools, with none, one or two simulated headsets and
// each way of choosing one, on both backends. Each row names the one headset
// that gets the command (from the simulators' logs) or the one error, which
// comes before anything reaches a headset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// The serials of a row: the first and second headset, and one attached to
// nothing; and names by which adb's server would also take the first
// headset, which are no serial of the list.
enum class Serial { First, Second, Nowhere, FirstModel, FirstHost };

// A way of choosing: each set field is one, and the row may combine them.
struct Choice {
  std::string name;
  std::optional<Serial> option = {};          // -d
  std::optional<Serial> android_serial = {};  // ANDROID_SERIAL
  std::optional<Serial> default_device = {};  // config.json's default_device
  std::optional<Serial> vorn_device = {};     // VORN_DEVICE
};

enum class Outcome { First, Second, NoHeadset, Several, NotFound };

struct Row {
  int attached;  // 0, 1 or 2 headsets
  Choice choice;
  Outcome outcome;
  // For NotFound: the words that name what chose the serial.
  std::string chosen_with = {};
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {0, {"nothing chosen"}, Outcome::NoHeadset},
      {1, {"nothing chosen"}, Outcome::First},
      {1, {"-d not attached", Serial::Nowhere}, Outcome::NotFound, "-d/--device"},
      // Names by which the server alone would take the one headset.
      {1, {"-d a model", Serial::FirstModel}, Outcome::NotFound, "-d/--device"},
      {1, {"ANDROID_SERIAL a host without its port", {}, Serial::FirstHost}, Outcome::NotFound,
       "ANDROID_SERIAL"},
      {2, {"nothing chosen"}, Outcome::Several},
      {2, {"-d", Serial::Second}, Outcome::Second},
      {2, {"ANDROID_SERIAL", {}, Serial::Second}, Outcome::Second},
      {2, {"default-device", {}, {}, Serial::Second}, Outcome::Second},
      {2, {"VORN_DEVICE", {}, {}, {}, Serial::Second}, Outcome::Second},
      {2, {"-d over the others", Serial::First, Serial::Second, Serial::Second}, Outcome::First},
      {2, {"ANDROID_SERIAL over default-device", {}, Serial::First, Serial::Second},
       Outcome::First},
      {2, {"-d not attached", Serial::Nowhere}, Outcome::NotFound, "-d/--device"},
      {2, {"ANDROID_SERIAL not attached", {}, Serial::Nowhere}, Outcome::NotFound,
       "ANDROID_SERIAL"},
      {2, {"default-device not attached", {}, {}, Serial::Nowhere}, Outcome::NotFound,
       "the default-device setting"},
  };
  return table;
}

const std::string kNowhere = "127.0.0.1:1";

class HeadsetChoice : public ::testing::TestWithParam<Backend> {
 protected:
  std::string serial(Serial s) const {
    if (s == Serial::Nowhere) return kNowhere;
    // The simulator's model, "Vyrel 2", as the server names it.
    if (s == Serial::FirstModel) return "model:Vyrel_2";
    const std::string first = sims_.at(0)->serial();
    if (s == Serial::FirstHost) return first.substr(0, first.rfind(':'));
    return sims_.at(s == Serial::First ? 0 : 1)->serial();
  }

  // The serial a row names first by the rule's order.
  std::string chosen_serial(const Choice& c) const {
    for (const auto& s : {c.option, c.vorn_device, c.android_serial, c.default_device}) {
      if (s) return serial(*s);
    }
    return {};
  }

  // The error's text, or nothing when a headset is reached.
  std::optional<std::string> error_of(const Row& row) const {
    switch (row.outcome) {
      case Outcome::First:
      case Outcome::Second:
        return std::nullopt;
      case Outcome::NoHeadset:
        return kNoHeadsetText;
      case Outcome::Several:
        return several_headsets_text(h);
      case Outcome::NotFound:
        return not_attached_text(h, chosen_serial(row.choice), row.chosen_with);
    }
    return std::nullopt;
  }

  // Attaches headsets until `count` are, and sets the row's choice in the
  // environment and the settings; the -d words are returned.
  std::vector<std::string> prepare(const Row& row, EnvList& env) {
    while (static_cast<int>(sims_.size()) < row.attached) sims_.push_back(&h.add_simulator());
    const auto& c = row.choice;
    env.clear();
    if (c.android_serial) env.push_back({"ANDROID_SERIAL", serial(*c.android_serial)});
    if (c.vorn_device) env.push_back({"VORN_DEVICE", serial(*c.vorn_device)});
    fs::create_directories(config_dir());
    write_file(config_dir() / "config.json",
               c.default_device
                   ? "{\"default_device\": \"" + serial(*c.default_device) + "\"}"
                   : std::string("{}"));
    if (c.option) return {"-d", serial(*c.option)};
    return {};
  }

  fs::path config_dir() const { return h.workdir() / "config"; }

  // Checks that the row's headset, and it alone, got something since the
  // marks, or that none did.
  void expect_reached(const Row& row, const std::vector<std::size_t>& marks) const {
    for (std::size_t i = 0; i < sims_.size(); ++i) {
      const bool expected = (row.outcome == Outcome::First && i == 0) ||
                            (row.outcome == Outcome::Second && i == 1);
      EXPECT_EQ(!sims_[i]->services(marks[i]).empty(), expected)
          << "headset " << i + 1 << " " << sims_[i]->serial();
    }
  }

  std::vector<std::size_t> marks() const {
    std::vector<std::size_t> m;
    for (auto* sim : sims_) m.push_back(sim->mark());
    return m;
  }

  DeviceHarness h;
  std::vector<HeadsetSim*> sims_;
};

INSTANTIATE_TEST_SUITE_P(Backends, HeadsetChoice, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(HeadsetChoice, EveryFamilyFollowsTheOneRule) {
  const std::vector<std::vector<std::string>> commands = {
      {"shell", "echo", "hi"},
      {"log", "-n", "1"},
      {"adb", "getprop", "ro.product.model"},
      {"app", "list"},
      {"files", "ls", "/"},
      {"device", "battery"},
      {"device", "health-check"},
      {"audio", "status"},
      {"capture", "screenshot", "-o", "shot.jpg"},
      // The pulls ask the server for the chosen headset's transport
      // themselves before adb runs.
      {"adb", "pull", "/sdcard/Download/notes.txt", "notes.txt"},
      {"files", "pull", "/sdcard/Download/notes.txt", "notes.txt"},
  };
  for (const auto& row : rows()) {
    EnvList env;
    const auto option = prepare(row, env);
    const auto error = error_of(row);
    for (const auto& command : commands) {
      auto args = option;
      args.insert(args.end(), command.begin(), command.end());
      SCOPED_TRACE(row.choice.name + ", " + std::to_string(row.attached) + " attached: " +
                   ::testing::PrintToString(args));
      const auto before = marks();
      const auto run = h.run_vorn(args, GetParam(), env);
      if (error) {
        EXPECT_EQ(shown(run), (Shown{1, "", "Error: " + *error + "\n"}));
      } else {
        EXPECT_EQ(run.err.find("headset connected"), std::string::npos) << run.err;
      }
      expect_reached(row, before);
    }
  }
}

// The tools that reach a headset themselves, and one that runs a command:
// the same headset, or the same words as a tool error.
TEST_P(HeadsetChoice, EveryHeadsetToolFollowsTheOneRule) {
  struct Tool {
    std::string name;
    std::string arguments;
    bool runs_a_command;  // its error is the command's "Error: " line
  };
  const std::vector<Tool> tools = {
      {"get_device_logcat", R"({"lines":1})", false},
      {"take_screenshot", "{}", false},
      {"vorn_device", R"({"action":"battery"})", true},
  };
  for (const auto& row : rows()) {
    // The tools have no -d; vorn_device's target is checked with its own rows.
    if (row.choice.option) continue;
    EnvList env;
    prepare(row, env);
    const auto error = error_of(row);
    for (const auto& tool : tools) {
      SCOPED_TRACE(row.choice.name + ", " + std::to_string(row.attached) +
                   " attached: " + tool.name);
      const auto before = marks();
      const auto run = h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), env,
                                  kInit + call_line(1, tool.name, tool.arguments));
      ASSERT_EQ(run.exit_code, 0) << run.err;
      const auto answer = nlohmann::json::parse(run.out.substr(run.out.find('\n') + 1));
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      const auto& result = answer["result"];
      if (error) {
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(result["content"][0]["text"],
                  tool.runs_a_command ? "Error: " + *error + "\n" : *error);
      } else {
        EXPECT_EQ(result["isError"], false) << result.dump();
      }
      expect_reached(row, before);
    }
  }
}

}  // namespace
}  // namespace vorn::test
