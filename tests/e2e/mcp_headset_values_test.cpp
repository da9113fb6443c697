// The headset tools of `vorn mcp server` against a simulated headset, with
// each backend: a value the call gives reaches the command, and the headset,
// as that value, whatever it starts with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"

namespace vorn::test {
namespace {

using Lines = std::vector<std::string>;

// The text of a tool's answer and whether it is a failure.
struct ToolAnswer {
  std::string text;
  bool failed = false;
  bool operator==(const ToolAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ToolAnswer& a) {
  return os << (a.failed ? "failure: " : "success: ") << a.text;
}

class McpHeadsetValues : public ::testing::TestWithParam<Backend> {
 protected:
  McpHeadsetValues()
      : sim(h.add_simulator(sim_with(R"({"files": {"/-a/inside.txt": "inside"}})"))) {}

  // One call after the handshake, in a server of its own.
  ToolAnswer call(const std::string& tool, const std::string& arguments) const {
    const auto run = h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), {},
                                kInit + call_line(1, tool, arguments));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto end = run.out.find('\n');
    if (end == std::string::npos) return {"(no answer) " + run.out, true};
    const auto answer = nlohmann::json::parse(run.out.substr(end + 1));
    if (!answer.contains("result")) return {answer.dump(), true};
    return {answer["result"]["content"][0]["text"], answer["result"]["isError"]};
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, McpHeadsetValues, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(McpHeadsetValues, APathIsAPathWhateverItStartsWith) {
  auto mark = sim.mark();
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"--help","format":"plain"})"),
            (ToolAnswer{"Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed "
                        "to list files: ls: --help: No such file or directory\n",
                        true}));
  EXPECT_EQ(sim.shell_commands(mark), Lines{"ls -lb -- --help && echo vorn-listing-end"});

  // A folder named "-a" (under the device shell's working folder, the root)
  // is listed and removed, and nothing else is.
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"-a","format":"plain"})"),
            (ToolAnswer{"inside.txt\n", false}));
  mark = sim.mark();
  EXPECT_EQ(call("vorn_files", R"({"action":"rm","path":"-a","recursive":true})"),
            (ToolAnswer{"Deleted: -a\n", false}));
  EXPECT_EQ(sim.shell_commands(mark), Lines{"rm -rf -- '-a'"});
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"/","format":"plain"})").text.find("-a\n"),
            std::string::npos);
}

// The value reaches the launch as its package, never as the global device
// option, and is refused there as no package name before the headset.
TEST_P(McpHeadsetValues, APackageIsAPackageWhateverItStartsWith) {
  auto mark = sim.mark();
  EXPECT_EQ(call("vorn_app", R"({"action":"launch","package":"--device=x"})"),
            (ToolAnswer{"Error: Invalid argument: Invalid package name '--device=x': an Android "
                        "package name holds only letters, digits, '_' and '.'\n",
                        true}));
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
}

}  // namespace
}  // namespace vorn::test
