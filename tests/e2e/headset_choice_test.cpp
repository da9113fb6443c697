// Which headset a command or an assistant tool acts on: one command of each
// family, and every tool that reaches a headset (in a server started with -d
// where the row chooses with it), with none, one or two simulated headsets
// and each way of choosing one, on both backends. Each row names the one
// headset that gets the command (from the simulators' logs) or the one error,
// which comes before anything reaches a headset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/device_harness.hpp"
#include "support/server_relay.hpp"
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

// What a tool calls its own choice of headset.
enum class Own { Target, RunArgs };

// The ways an assistant has to choose, as the several-headsets error names
// them.
std::string assistant_ways(Own own) {
  const std::string server = "by starting this server as `vorn mcp server -d SERIAL`.";
  switch (own) {
    case Own::Target:
      return "Choose one with the tool's `target` argument, or " + server;
    case Own::RunArgs:
      return "Choose one with `device` in the tool's `args`, or " + server;
  }
  return {};
}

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

  // The error of a row as a tool with `own` choice answers it: the server's
  // -d stands where the command line's does, and the several-headsets error
  // names the assistant's ways.
  std::optional<std::string> tool_error_of(const Row& row, Own own) const {
    switch (row.outcome) {
      case Outcome::Several:
        return "More than one headset connected: " + listed_headsets_text(h) + "\n" +
               assistant_ways(own);
      case Outcome::NotFound:
        return not_attached_text(h, chosen_serial(row.choice),
                                 row.chosen_with == "-d/--device" ? "the server's -d/--device"
                                                                  : row.chosen_with);
      default:
        return error_of(row);
    }
  }

  static std::vector<std::string> server_args(const std::vector<std::string>& option) {
    std::vector<std::string> args{"--log-output", "none"};
    args.insert(args.end(), option.begin(), option.end());
    return args;
  }

  // The server's environment: the runs' own and the row's; a capture's trace
  // goes to the harness's folder.
  ServerEnv tool_server_env(const EnvList& row_env) const {
    ServerEnv env;
    for (const auto& [name, value] : h.env(GetParam())) env.emplace_back(name, value);
    env.emplace_back("KTLW_PERFETTO_TRACES_PATH", (h.workdir() / "traces").string());
    env.insert(env.end(), row_env.begin(), row_env.end());
    return env;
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
      // Without its operand, the headset the rule chooses.
      {"device", "info"},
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

// `device wait` takes its headset by the same rule, but waits for it: for a
// chosen one that is not attached yet (the server takes a model or a host
// without its port as adb's own wait does), and, with none chosen and none
// attached, for whichever comes, as adb's wait-for-device waits. Several
// attached and none chosen are the one error.
TEST_P(HeadsetChoice, AWaitIsForTheHeadsetTheRuleNames) {
  const std::string waited =
      "Error: ADB error: Timed out after 1s waiting for device to reach state 'device'\n";
  for (const auto& row : rows()) {
    EnvList env;
    auto args = prepare(row, env);
    args.insert(args.end(), {"device", "wait", "--timeout-secs", "1"});
    SCOPED_TRACE(row.choice.name + ", " + std::to_string(row.attached) + " attached");
    const auto run = h.run_vorn(args, GetParam(), env);
    const bool comes_later = chosen_serial(row.choice) == kNowhere ||
                             (row.outcome == Outcome::NoHeadset);
    if (row.outcome == Outcome::Several) {
      EXPECT_EQ(shown(run), (Shown{1, "", "Error: " + *error_of(row) + "\n"}));
    } else if (comes_later) {
      EXPECT_EQ(shown(run), (Shown{1, "", waited}));
    } else {
      EXPECT_EQ(shown(run), (Shown{0, "Device reached state 'device'\n", ""}));
    }
  }
}

// With nothing attached and nothing chosen, the first headset to come ends
// the wait.
TEST_P(HeadsetChoice, AWaitForAnyHeadsetEndsWhenOneComes) {
  SimOptions later;
  later.connect = false;
  auto& sim = h.add_simulator(later);
  platform::ProcessResult run;
  std::thread wait([&] { run = h.run_vorn({"device", "wait", "--timeout-secs", "30"}, GetParam()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  h.connect(sim.serial());
  wait.join();
  EXPECT_EQ(shown(run), (Shown{0, "Device reached state 'device'\n", ""}));
}

// A tool's answer: a tool error's text, or a protocol error's message.
ToolAnswer answer_of(const nlohmann::json& message) {
  if (message.contains("error")) return {message["error"]["message"], true};
  const auto& result = message["result"];
  const auto& first = result["content"][0];
  return {first.value("text", first.value("type", "")), result["isError"]};
}

// Calls the tools at once, ids from `first`, and gives their answers in
// the calls' order.
std::vector<ToolAnswer> call_tools(PipedServer& server,
                                   const std::vector<std::pair<std::string, std::string>>& calls,
                                   int first) {
  std::string lines;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    lines += call_line(first + static_cast<int>(i), calls[i].first, calls[i].second);
  }
  server.write_async(lines);
  std::vector<ToolAnswer> answers(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto line = server.read_line();
    if (!line) {
      ADD_FAILURE() << "no answer: " << server.err();
      break;
    }
    const auto message = nlohmann::json::parse(*line);
    answers.at(static_cast<std::size_t>(message["id"].get<int>() - first)) = answer_of(message);
  }
  return answers;
}

// The tools that reach a headset, all called in one server per row, started
// with -d where the row chooses with it: the row's headset, or its error in
// the words an assistant can act on, as a tool error (vorn_run's, as its
// protocol error). A server whose -d names no attached headset still starts:
// each call that needs one says so.
TEST_P(HeadsetChoice, EveryHeadsetToolFollowsTheOneRule) {
  struct Tool {
    std::string name;
    std::string arguments;
    Own own;
  };
  const std::vector<Tool> tools = {
      {"get_device_logcat", R"({"lines":1})", Own::Target},
      {"take_screenshot", "{}", Own::Target},
      {"capture_perfetto_trace", R"({"duration_ms":100})", Own::Target},
      {"vorn_app", R"({"action":"list"})", Own::Target},
      {"vorn_files", R"({"action":"ls","path":"/"})", Own::Target},
      {"vorn_device", R"({"action":"battery"})", Own::Target},
      {"vorn_device", R"({"action":"info"})", Own::Target},
      {"vorn_run", R"({"subcommand":["shell"],"args":{"commands":["echo","hi"]}})", Own::RunArgs},
  };
  for (const auto& row : rows()) {
    EnvList env;
    const auto option = prepare(row, env);
    SCOPED_TRACE(row.choice.name + ", " + std::to_string(row.attached) + " attached");
    const auto marks_before = marks();
    PipedServer server(VORN_BINARY, server_args(option), tool_server_env(env));
    server.write_async(kInit);
    ASSERT_EQ(server.read_line(), kInitAnswer);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& tool : tools) calls.emplace_back(tool.name, tool.arguments);
    auto answers = call_tools(server, calls, 1);
    // The background capture's two steps, one after the other and after the
    // timed capture: they share the headset's trace file.
    const ToolAnswer started = call_tools(server, {{"start_perfetto_capture", "{}"}}, 20).front();
    nlohmann::json stop = {{"pid", 1}, {"output_name", "x"}};
    if (!started.failed) {
      const auto reply = nlohmann::json::parse(started.text);
      stop = {{"pid", reply["pid"]}, {"output_name", reply["output_name"]}};
    }
    const ToolAnswer stopped = call_tools(server, {{"stop_perfetto_capture", stop.dump()}}, 21).front();
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << server.err();

    answers.push_back(started);
    answers.push_back(stopped);
    std::vector<Tool> all = tools;
    all.push_back({"start_perfetto_capture", "", Own::Target});
    all.push_back({"stop_perfetto_capture", "", Own::Target});
    const auto error = error_of(row);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(all[i].name + " " + all[i].arguments);
      if (error) {
        EXPECT_EQ(answers[i], (ToolAnswer{*tool_error_of(row, all[i].own), true}));
      } else if (all[i].name == "vorn_run") {
        EXPECT_EQ(answers[i], (ToolAnswer{"hi\n", false}));
      } else {
        EXPECT_FALSE(answers[i].failed) << answers[i].text;
      }
    }
    expect_reached(row, marks_before);
  }
}

// A tool's own choice wins over the server's -d, and a choice of its own that
// is not attached is named as the tool's.
TEST_P(HeadsetChoice, AToolsOwnChoiceWinsOverTheServers) {
  for (int i = 0; i < 2; ++i) sims_.push_back(&h.add_simulator());
  const std::string second = serial(Serial::Second);
  struct Call {
    std::string name;
    std::string arguments;  // with SERIAL for the tool's own choice
    std::string chosen_with;
  };
  const std::vector<Call> calls = {
      {"get_device_logcat", R"({"lines":1,"target":"SERIAL"})", "the tool's `target`"},
      {"take_screenshot", R"({"method":"screencap","target":"SERIAL"})", "the tool's `target`"},
      {"capture_perfetto_trace", R"({"duration_ms":100,"target":"SERIAL"})",
       "the tool's `target`"},
      {"vorn_app", R"({"action":"list","target":"SERIAL"})", "the tool's `target`"},
      {"vorn_files", R"({"action":"ls","path":"/","target":"SERIAL"})", "the tool's `target`"},
      {"vorn_device", R"({"action":"info","target":"SERIAL"})", "the tool's `target`"},
      {"vorn_run", R"({"subcommand":["shell"],"args":{"commands":["true"],"device":"SERIAL"}})",
       "`device` in the tool's `args`"},
  };
  auto with = [](std::string text, const std::string& serial) {
    text.replace(text.find("SERIAL"), 6, serial);
    return text;
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const auto before = marks();
    PipedServer server(VORN_BINARY, server_args({"-d", serial(Serial::First)}),
                       tool_server_env({}));
    server.write_async(kInit);
    ASSERT_EQ(server.read_line(), kInitAnswer);
    const auto answers = call_tools(server,
                                    {{call.name, with(call.arguments, second)},
                                     {call.name, with(call.arguments, kNowhere)}},
                                    1);
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << server.err();
    EXPECT_FALSE(answers[0].failed) << answers[0].text;
    EXPECT_EQ(answers[1], (ToolAnswer{not_attached_text(h, kNowhere, call.chosen_with), true}));
    EXPECT_TRUE(sims_[0]->services(before[0]).empty());
    EXPECT_FALSE(sims_[1]->services(before[1]).empty());
  }

  // The background capture's two steps, each with the second headset.
  const auto before = marks();
  PipedServer server(VORN_BINARY, server_args({"-d", serial(Serial::First)}), tool_server_env({}));
  server.write_async(kInit);
  ASSERT_EQ(server.read_line(), kInitAnswer);
  const nlohmann::json target = {{"target", second}};
  const ToolAnswer started = call_tools(server, {{"start_perfetto_capture", target.dump()}}, 1).front();
  ASSERT_FALSE(started.failed) << started.text;
  const auto reply = nlohmann::json::parse(started.text);
  const nlohmann::json stop = {
      {"pid", reply["pid"]}, {"output_name", reply["output_name"]}, {"target", second}};
  const ToolAnswer stopped = call_tools(server, {{"stop_perfetto_capture", stop.dump()}}, 2).front();
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_FALSE(stopped.failed) << stopped.text;
  EXPECT_TRUE(sims_[0]->services(before[0]).empty());
  EXPECT_FALSE(sims_[1]->services(before[1]).empty());
}

// A second headset that cannot answer leaves the choice open all the same,
// and the one error says which headset can answer, to a command and to a
// tool alike.
TEST_P(HeadsetChoice, SeveralHeadsetsAreNamedWithTheirStates) {
  auto& ready = h.add_simulator();
  SimOptions locked;
  locked.mode = "unauthorized";
  auto& refused = h.add_simulator(locked);
  sims_ = {&ready, &refused};
  const auto listed = listed_headsets(h);
  ASSERT_EQ(listed.size(), 2u);
  const std::string first = ready.serial() + " (device)";
  const std::string second = refused.serial() + " (unauthorized)";
  const std::string headsets = "More than one headset connected: " +
                               (listed[0].first == ready.serial() ? first + ", " + second
                                                                  : second + ", " + first) +
                               "\n";
  const auto before = marks();
  EXPECT_EQ(shown(h.run_vorn({"shell", "echo", "hi"}, GetParam())),
            (Shown{1, "",
                   "Error: " + headsets +
                       "Choose one with -d SERIAL, with ANDROID_SERIAL=SERIAL, or with `vorn "
                       "config set default-device SERIAL`.\n"}));
  PipedServer server(VORN_BINARY, server_args({}), tool_server_env({}));
  server.write_async(kInit);
  ASSERT_EQ(server.read_line(), kInitAnswer);
  const auto answers = call_tools(server, {{"vorn_files", R"({"action":"ls","path":"/"})"}}, 1);
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(answers.at(0), (ToolAnswer{headsets + assistant_ways(Own::Target), true}));
  EXPECT_TRUE(ready.services(before[0]).empty());
  EXPECT_TRUE(refused.services(before[1]).empty());
}

// A headset chosen by its serial is asked for its features once, on the
// built-in client: their answer is the server's word that it is there, and
// every exchange of the command then opens only its transport (adb itself
// asks three times for one shell command). A serial the server does not
// know, or an unauthorized headset, is read from the list as before, for the
// same words.
TEST(HeadsetChoiceAsked, AChosenHeadsetsFeaturesAreAskedOnceACommand) {
  DeviceHarness h;
  auto& sim = h.add_simulator();
  const std::string features = "host-serial:" + sim.serial() + ":features";
  const std::string transport = "host:transport:" + sim.serial();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {{"-d", sim.serial(), "shell", "echo", "hi"}, {features, transport}},
      // The only headset: the list, and no look of its own that the server
      // listens after it.
      {{"shell", "echo", "hi"}, {"host:devices-l", features, transport}},
      {{"-d", sim.serial(), "adb", "shell", "echo", "hi"}, {features, transport}},
      // Two exchanges: the volume and the mute state.
      {{"-d", sim.serial(), "audio", "status"}, {features, transport, transport}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ServerRelay relay(h.server_port());
    const auto r =
        h.run_vorn(c.args, Backend::Builtin, {{"ANDROID_ADB_SERVER_PORT", std::to_string(relay.port())}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(relay.requests(), c.asked);
  }
  SimOptions locked;
  locked.mode = "unauthorized";
  auto& refused = h.add_simulator(locked);
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"nowhere:1", "Error: Device not found: nowhere:1 (chosen with -d/--device)\nHeadsets connected: "},
      {refused.serial(), "Error: Device unauthorized. Please accept the debugging prompt on the device"},
  };
  for (const auto& [serial, words] : refusals) {
    SCOPED_TRACE(serial);
    const auto r = h.run_vorn({"-d", serial, "shell", "echo", "hi"}, Backend::Builtin);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(words)) << r.err;
  }
}

}  // namespace
}  // namespace vorn::test
