/*
 * Checks how a JSON request to the app tool becomes either the arguments of a command line or a
 * text that refuses it. Each row's request is read against the catalog's record, passed to
 * build_app_args and turned by built into one comparable value that holds either outcome. Rows
 * share no state, so their order does not matter.
 */
#include "mcp/tools/app.hpp"

#include <gtest/gtest.h>

#include "mcp/catalog/records.hpp"
#include "unit/mcp/child_args.hpp"

namespace vorn::mcp::tools {
namespace {

// The device pair comes first, before the word app, then the action, its options, a `--` and last
// the package or file. Without the `--`, a package called "-k" would be read as the option to keep
// data.
TEST(BuildAppArgs, Mapping) {
  struct Case {
    const char* request;
    Built result;
  };
  // Options have a fixed order: the full install row asks for replace before grant_permissions,
  // yet --grant-permissions comes out first. False and null both leave an option out. An empty
  // string counts as given, so an empty target still yields --device with an empty value. Letter
  // case is ignored for app_type, and the refusal shows 'users' for "Users", but an action must
  // match exactly, so "List" is refused.
  const Case cases[] = {
      {R"({"action":"list"})", Args{"app", "list", "--all"}},
      {R"({"action":"list","app_type":"USER"})", Args{"app", "list", "--third-party"}},
      {R"({"action":"list","app_type":"third-party"})", Args{"app", "list", "--third-party"}},
      {R"({"action":"list","app_type":"System"})", Args{"app", "list", "--system"}},
      {R"({"action":"list","app_type":"All","package":"p"})", Args{"app", "list", "--all"}},
      {R"({"action":"list","app_type":""})",
       std::string("Unknown app_type ''. Valid: all, user, system.")},
      {R"({"action":"list","app_type":"Users"})",
       std::string("Unknown app_type 'users'. Valid: all, user, system.")},
      {R"({"action":"List"})",
       std::string("Unknown action 'List'. Valid actions: list, info, install, uninstall, "
                   "launch, stop, clear.")},
      {R"({"action":""})",
       std::string("Unknown action ''. Valid actions: list, info, install, uninstall, launch, "
                   "stop, clear.")},
      {R"({"action":"install","apk_path":"a.apk","replace":true,"grant_permissions":true,)"
       R"("downgrade":true,"target":"HS1"})",
       Args{"--device", "HS1", "app", "install", "--grant-permissions", "--replace",
            "--downgrade", "--", "a.apk"}},
      {R"({"action":"install","apk_path":"a.apk","replace":false,"downgrade":null})",
       Args{"app", "install", "--", "a.apk"}},
      {R"({"action":"install","package":"p"})",
       std::string("action='install' requires 'apk_path' (path to the APK file)")},
      {R"({"action":"uninstall","package":"p","keep_data":true})",
       Args{"app", "uninstall", "--keep-data", "--", "p"}},
      {R"({"action":"launch","package":"p"})", Args{"app", "launch", "--", "p"}},
      {R"({"action":"launch","package":"p","activity":".MainActivity"})",
       Args{"app", "launch", "--activity", ".MainActivity", "--", "p"}},
      // Values the call gives stay values, whatever they start with.
      {R"({"action":"launch","package":"--device=x"})", Args{"app", "launch", "--", "--device=x"}},
      {R"({"action":"uninstall","package":"-k"})", Args{"app", "uninstall", "--", "-k"}},
      {R"({"action":"list","target":""})", Args{"--device", "", "app", "list", "--all"}},
      {R"({"action":"stop","package":""})", Args{"app", "stop", "--", ""}},
      {R"({"action":"clear","package":"p"})", Args{"app", "clear", "--", "p"}},
      {R"({"action":"info","target":"HS1"})",
       std::string("action='info' requires 'package' (the package name)")},
      {R"({"action":"launch"})", std::string("action='launch' requires 'package' (the package name)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Going through read_request keeps the catalog's record under test too: a field renamed there
    // but not in the mapping would change a row's result.
    EXPECT_EQ(
        built(build_app_args(read_request(catalog::vorn_app_request(), Json::parse(c.request)))),
        c.result);
  }
}

}  // namespace
}  // namespace vorn::mcp::tools
