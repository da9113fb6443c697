#include "telemetry/command_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "unit/cli/cli_test_support.hpp"

using namespace vorn;

namespace {

cli::ArgMatches parse(std::vector<std::string> args) {
  static const cli::Command root = test::parse_root();
  args.insert(args.begin(), "vorn");
  return cli::parse(root, args);
}

nlohmann::json record(const cli::ArgMatches& m) {
  auto text = telemetry::telemetry_args_json(m);
  EXPECT_TRUE(text);
  return nlohmann::json::parse(*text);
}

// A tree with arguments of every shape the record has to handle.
cli::ArgMatches fixture(const std::vector<std::pair<std::string, std::vector<std::string>>>& args) {
  cli::ArgMatches leaf;
  for (const auto& [id, values] : args) {
    cli::MatchedArg m;
    m.values = values;
    m.source = cli::ValueSource::CommandLine;
    leaf.set(id, m);
  }
  cli::ArgMatches root;
  root.set_subcommand("auth", std::move(leaf));
  return root;
}

TEST(CommandRecord, PathAndWholeRecordOfARealParse) {
  unsetenv("VORN_DEVICE");
  auto m = parse({"adb", "logcat", "-t", "Unity", "-F", "a:W", "b:I"});
  EXPECT_EQ(telemetry::invoked_command_path(m), "adb:logcat");
  EXPECT_EQ(*telemetry::telemetry_args_json(m),
            R"({"args":{"clear":"false","filter":["a:W","b:I"],"follow":"false","format":"table",)"
            R"("json":"false","lines":"100","markdown_help":"false","quiet":"0","tag":"Unity",)"
            R"("verbose":"0"},"command_path":"adb:logcat","subcommands":["adb","logcat"]})");
  EXPECT_EQ(telemetry::invoked_command_path(parse({})), "unknown");
  EXPECT_EQ(record(parse({}))["command_path"], "");
}

TEST(CommandRecord, Redaction) {
  struct Case {
    std::string id;
    std::vector<std::string> values;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"token", {"plain"}, "<redacted>"},
      {"profile_token", {"x"}, "<redacted>"},
      {"vexa_plim_token", {"x"}, "<redacted>"},
      {"api_key", {}, "<redacted>"},
      {"my_password_hint", {"nothing here"}, "nothing here"},
      {"note", {"my PassWord is x"}, "<redacted: sensitive keyword>"},
      {"note", {"fine", "has SECRET"}, "<redacted: sensitive keyword>"},
      {"note", {"CREDENTIALS"}, "<redacted: sensitive keyword>"},
      {"note", {"ΡASSWORD"}, "ΡASSWORD"},  // a Greek capital rho is no P
      {"flag", {}, true},
      {"many", {"a", "b"}, nlohmann::json::array({"a", "b"})},
  };
  for (const auto& c : cases) {
    auto j = record(fixture({{c.id, c.values}}));
    EXPECT_EQ(j["args"][c.id], c.expected) << c.id;
  }
  auto groups = record(fixture({{"Cli", {"x"}}, {"_hidden", {"y"}}, {"kept", {"z"}}}));
  EXPECT_EQ(groups["args"], nlohmann::json({{"kept", "z"}}));
}

TEST(CommandRecord, Truncation) {
  const std::string e_acute = "\xC3\xA9";  // 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "<...truncated>"},
      // The byte at 200 is the second byte of é: cut before it (199 bytes).
      {std::string(199, 'a') + e_acute + "b", std::string(199, 'a') + "<...truncated>"},
      // The byte at 200 is the third byte of €: cut 2 back (198 bytes).
      {std::string(198, 'a') + euro + "b", std::string(198, 'a') + "<...truncated>"},
      // The byte at 200 starts a character: keep 200 bytes.
      {std::string(200, 'a') + euro, std::string(200, 'a') + "<...truncated>"},
  };
  for (const auto& c : cases) {
    auto out = telemetry::truncate_telemetry_value({c.value});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), c.expected) << c.value.size();
  }
  EXPECT_EQ(record(fixture({{"long", {std::string(300, 'x')}}}))["args"]["long"],
            std::string(200, 'x') + "<...truncated>");
}

}  // namespace
