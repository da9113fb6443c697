// The argument lists of vorn_files and vorn_device: what each request turns
// into after "--format <format>", or the text that refuses it.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/catalog/records.hpp"
#include "unit/mcp/child_args.hpp"
#include "mcp/tools/device.hpp"
#include "mcp/tools/files.hpp"

namespace vorn::mcp::tools {
namespace {

// The expected side is a variant, and variants holding different alternatives never compare equal.
// A refusal therefore cannot pass for an argument list, nor a list for a refusal, even where the
// words look alike.
struct Case {
  const char* request;
  Built result;
};

// Takes each row the whole way from JSON text to child arguments: the text is parsed, read_request
// turns it into a record by the spec, the builder maps the record, and built() flattens the answer
// into something comparable. The spec has to be the one the builder belongs to, since the record's
// fields come from it. The builder is a plain function pointer, so one table runner serves both
// tools.
void check(const RecordSpec& spec, ChildArgs (*build)(const RequestRecord&),
           const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A mismatch is recorded without ending the loop, so one run reports every row that differs,
    // each with its request from the trace.
    EXPECT_EQ(built(build(read_request(spec, Json::parse(c.request)))), c.result);
  }
}

TEST(BuildFilesArgs, Mapping) {
  // The order is fixed: "--device" and its value, then the subcommand, then its flags, then "--"
  // and the values. An absent field and an empty one differ: ls without a path lists "/sdcard/",
  // while "path":"" passes on "", and "target":"" still gives "--device" with an empty value. For
  // mkdir only "parents":false adds words, as true gives the same list as leaving it out. A push
  // lacking both src and dest is refused for src, the first one checked.
  check(
      catalog::vorn_files_request(), build_files_args,
      {
          {R"({"action":"ls"})", Args{"files", "ls", "--", "/sdcard/"}},
          {R"({"action":"ls","all":true})", Args{"files", "ls", "--all", "--", "/sdcard/"}},
          {R"({"action":"ls","all":false,"path":""})", Args{"files", "ls", "--", ""}},
          {R"({"action":"ls","path":"/data","target":"S1"})",
           Args{"--device", "S1", "files", "ls", "--", "/data"}},
          {R"({"action":"ls","target":""})", Args{"--device", "", "files", "ls", "--", "/sdcard/"}},
          {R"({"action":"push","src":"a.txt","dest":"/sdcard/a.txt"})",
           Args{"files", "push", "--", "a.txt", "/sdcard/a.txt"}},
          {R"({"action":"push"})", std::string("action='push' requires 'src' (local file path)")},
          {R"({"action":"push","src":"a"})",
           std::string("action='push' requires 'dest' (remote path on device)")},
          // Into the server's folder, named whole so that the answer is.
          {R"({"action":"pull","src":"/sdcard/a"})",
           Args{"files", "pull", "--", "/sdcard/a", std::filesystem::current_path().string()}},
          {R"({"action":"pull","src":"/sdcard/a","dest":"/tmp/x"})",
           Args{"files", "pull", "--", "/sdcard/a", "/tmp/x"}},
          {R"({"action":"pull","dest":"x"})",
           std::string("action='pull' requires 'src' (remote path on device)")},
          {R"({"action":"rm","path":"/sdcard/d","recursive":true})",
           Args{"files", "rm", "--recursive", "--", "/sdcard/d"}},
          {R"({"action":"rm","path":"/sdcard/d","recursive":false})",
           Args{"files", "rm", "--", "/sdcard/d"}},
          {R"({"action":"rm"})",
           std::string("action='rm' requires 'path' (remote path on device)")},
          {R"({"action":"mkdir","path":"/sdcard/n"})", Args{"files", "mkdir", "--", "/sdcard/n"}},
          {R"({"action":"mkdir","path":"/sdcard/n","parents":true})",
           Args{"files", "mkdir", "--", "/sdcard/n"}},
          {R"({"action":"mkdir","path":"/sdcard/n","parents":false})",
           Args{"files", "mkdir", "--parents", "false", "--", "/sdcard/n"}},
          {R"({"action":"mkdir","parents":false})",
           std::string("action='mkdir' requires 'path' (remote directory to create)")},
          // Values the call gives stay values, whatever they start with.
          {R"({"action":"ls","path":"--help"})", Args{"files", "ls", "--", "--help"}},
          {R"({"action":"rm","path":"-a","recursive":true})",
           Args{"files", "rm", "--recursive", "--", "-a"}},
          {R"({"action":"pull","src":"-r","dest":"--x"})",
           Args{"files", "pull", "--", "-r", "--x"}},
          {R"({"action":"LS"})",
           std::string("Unknown action 'LS'. Valid actions: ls, push, pull, rm, mkdir.")},
      });
}

TEST(ActionToArgv, Mapping) {
  // The refusal is compared whole, so adding, renaming or reordering an action in that list fails
  // this row. Names match by exact case, which is why LIST is refused although list is valid.
  const std::string unknown =
      "Unknown action 'LIST'. Valid actions: list, info, connect, disconnect, wake, reboot, "
      "wait, battery, controllers, proximity_get, proximity_set.";
  // The address follows "--", but a wait state is the value of "--state" and needs no separator.
  // An address is required by connect and optional for disconnect. Both proximity actions become
  // "device proximity" and differ in the flag alone. For proximity_set the builder must tell false
  // from null: false is an answer and gives "--disable", while null counts as not given and is
  // refused.
  check(
      catalog::vorn_device_request(), action_to_argv,
      {
          {R"({"action":"list"})", Args{"device", "list"}},
          {R"({"action":"LIST"})", unknown},
          {R"({"action":"info","target":"S1"})", Args{"--device", "S1", "device", "info"}},
          {R"({"action":"info"})", Args{"device", "info"}},
          {R"({"action":"connect","address":"10.0.0.2:5555"})",
           Args{"device", "connect", "--", "10.0.0.2:5555"}},
          {R"({"action":"connect"})",
           std::string("action='connect' requires 'address' (the WiFi ip[:port])")},
          {R"({"action":"disconnect"})", Args{"device", "disconnect"}},
          {R"({"action":"disconnect","address":"10.0.0.2"})",
           Args{"device", "disconnect", "--", "10.0.0.2"}},
          {R"({"action":"wake","target":"S1"})", Args{"--device", "S1", "device", "wake"}},
          {R"({"action":"reboot"})", Args{"device", "reboot"}},
          {R"({"action":"battery"})", Args{"device", "battery"}},
          {R"({"action":"controllers"})", Args{"device", "controllers"}},
          {R"({"action":"wait","state":"sideload"})",
           Args{"device", "wait", "--state", "sideload"}},
          {R"({"action":"wait"})", std::string("action='wait' requires 'state' "
                                               "(device|recovery|sideload|bootloader)")},
          {R"({"action":"proximity_get"})", Args{"device", "proximity", "--status"}},
          {R"({"action":"proximity_set","enable":true})", Args{"device", "proximity", "--enable"}},
          {R"({"action":"proximity_set","enable":false})",
           Args{"device", "proximity", "--disable"}},
          {R"({"action":"connect","address":"--help"})", Args{"device", "connect", "--", "--help"}},
          {R"({"action":"proximity_set","enable":null})",
           std::string("action='proximity_set' requires 'enable' (true|false)")},
      });
}

}  // namespace
}  // namespace vorn::mcp::tools
