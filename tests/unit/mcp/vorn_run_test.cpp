// vorn_run: reading the request, turning it into a command line of the
// subcommand it names, and the paths it refuses to run.
#include "mcp/tools/vorn_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "unit/mcp/child_args.hpp"

namespace vorn::mcp::tools {
namespace {

using cli::Arg;
using cli::ArgAction;
using cli::Command;

// A small tree with one argument of every kind the conversion knows.
Command fixture_tree() {
  Command capture("capture");
  capture.with_arg(Arg::option("mode", 'm', "mode", "MODE", "Capture mode"))
      .with_arg(Arg::option("duration", 'd', "duration", "MS", "Duration"))
      .with_arg(Arg::flag("gpu", std::nullopt, "gpu", "GPU counters"))
      .with_arg(Arg::flag("no_cpu", std::nullopt, "no-cpu", "No CPU").with_action(ArgAction::SetFalse))
      .with_arg(Arg::option("tag", 't', "tag", "TAG", "Tags").with_action(ArgAction::Append))
      .with_arg(Arg::counter("verbose", 'v', "verbose", "More"))
      .with_arg(Arg::option("format", std::nullopt, "format", "FORMAT", "Own format"))
      .with_arg(Arg::positional("app", "APP", "The app"));
  Command perf("perf");
  perf.with_subcommand(std::move(capture)).with_subcommand(Command("secret").with_hidden());
  Command root("vorn");
  root.with_subcommand(std::move(perf))
      .with_subcommand(Command("audio"))
      .with_subcommand(Command("hidden").with_hidden())
      .with_subcommand(Command("help"));
  return root;
}

RunRequest request(Args path, const char* args = "{}") {
  RunRequest r;
  r.subcommand = std::move(path);
  r.args = Json::parse(args);
  return r;
}

TEST(ParseRunRequest, ReadsOrRefuses) {
  struct Case {
    const char* value;
    std::variant<RunRequest, std::string> expected;
  };
  RunRequest table = request({"perf", "capture"}, R"({"mode":"gpu"})");
  table.format = "table";
  RunRequest empty_format = request({"audio"});
  empty_format.format = "";
  const Case cases[] = {
      {"[]", std::string("request must be a JSON object")},
      {"{}", std::string("request missing 'subcommand' (array of subcommand path)")},
      {R"({"subcommand":"perf capture"})", std::string("'subcommand' must be an array of strings")},
      {R"({"subcommand":["perf",3]})", std::string("each 'subcommand' element must be a string")},
      {R"({"subcommand":[]})", std::string("'subcommand' must be a non-empty array")},
      {R"({"subcommand":["audio"],"args":[]})", std::string("'args' must be a JSON object")},
      // A name the tool does not take, before what it names: the other
      // tools' `target` does not choose the headset here.
      {R"({"subcommand":["shell"],"target":"S2"})",
       std::string("unknown field `target`, expected one of `subcommand`, `args`, `format`")},
      {R"({"subcomand":["shell"]})",
       std::string("unknown field `subcomand`, expected one of `subcommand`, `args`, `format`")},
      {R"({"subcommand":["perf","capture"],"args":{"mode":"gpu"},"format":"table"})", table},
      // A format that is no text is refused as every tool refuses a wrong
      // type, never run as another format.
      {R"({"subcommand":["audio"],"format":5})",
       std::string("invalid type: integer `5`, expected a string")},
      {R"({"subcommand":["audio"]})", request({"audio"})},
      {R"({"subcommand":["audio"],"format":""})", empty_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse_run_request(Json::parse(c.value));
    if (auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *message);
    } else {
      ASSERT_TRUE(std::holds_alternative<RunRequest>(got)) << std::get<std::string>(got);
      const auto& want = std::get<RunRequest>(c.expected);
      const auto& have = std::get<RunRequest>(got);
      EXPECT_EQ(have.subcommand, want.subcommand);
      EXPECT_EQ(have.args, want.args);
      EXPECT_EQ(have.format, want.format);
    }
  }
}

TEST(BuildRunArgv, ConvertsInTheCommandsOrder) {
  const Command tree = fixture_tree();
  const Args capture{"perf", "capture"};
  auto unknown = [](const char* key) {
    return Built("Unknown argument '" + std::string(key) +
                 "' for 'perf capture'. Valid: app, device, duration, gpu, json, mode, no-cpu, "
                 "quiet, tag, verbose");
  };
  auto with = [&](Args tail) {
    Args out = capture;
    out.insert(out.end(), tail.begin(), tail.end());
    return Built(out);
  };
  struct Case {
    const char* args;
    Built expected;
  };
  const Case cases[] = {
      // The object's order does not matter: the command's does.
      {R"({"duration":3000,"mode":"gpu"})", with({"--mode", "gpu", "--duration", "3000"})},
      {R"({"gpu":true,"no-cpu":true})", with({"--gpu", "--no-cpu"})},
      {R"({"gpu":false,"no-cpu":false})", with({})},
      {R"({"gpu":"true"})", std::string("arg 'gpu' expects a boolean (action=SetTrue)")},
      {R"({"no-cpu":1})", std::string("arg 'no-cpu' expects a boolean (action=SetFalse)")},
      {R"({"tag":["a","b c"]})", with({"--tag", "a", "--tag", "b c"})},
      {R"({"tag":"a"})", std::string("arg 'tag' expects an array (action=Append)")},
      {R"({"tag":[null]})", std::string("arg 'tag' value is not stringifiable: null")},
      {R"({"verbose":3})", with({"--verbose", "--verbose", "--verbose"})},
      {R"({"verbose":0})", with({})},
      {R"({"verbose":2.5})",
       std::string("arg 'verbose' expects a non-negative integer (action=Count)")},
      {R"({"verbose":-1})",
       std::string("arg 'verbose' expects a non-negative integer (action=Count)")},
      {R"({"verbose":"2"})",
       std::string("arg 'verbose' expects a non-negative integer (action=Count)")},
      // A name the command does not take would change the run by its
      // absence; the format comes from the request's own field only.
      {R"({"gpu":true,"gpuu":true})", unknown("gpuu")},
      {R"({"format":"table"})", unknown("format")},
      {R"({"help":true})", unknown("help")},
      {R"({"app":"com.x","duration":2.5,"mode":true})",
       with({"--mode", "true", "--duration", "2.5", "--", "com.x"})},
      // A positional's value stays a value, whatever it looks like.
      {R"({"app":"--help","gpu":true})", with({"--gpu", "--", "--help"})},
      {R"({"app":["a","b"]})", std::string(R"(arg 'app' value is not stringifiable: ["a","b"])")},
      {R"({"app":null})", std::string("arg 'app' value is not stringifiable: null")},
      {R"({"app":{"a":1}})", std::string(R"(arg 'app' value is not stringifiable: {"a":1})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(built(build_run_argv(tree, request(capture, c.args))), c.expected);
  }
}

// The options every subcommand inherits from the root are passed on and
// converted like the command's own; a command's own argument of that name
// wins.
TEST(BuildRunArgv, InheritedOptions) {
  const Command tree = fixture_tree();
  struct Case {
    Args path;
    const char* args;
    Built expected;
  };
  const Case cases[] = {
      {{"audio"}, R"({"device":"HS1","quiet":2,"json":true})",
       Args{"audio", "--device", "HS1", "--json", "--quiet", "--quiet"}},
      {{"audio"}, R"({"verbose":1,"json":false})", Args{"audio", "--verbose"}},
      {{"perf", "capture"}, R"({"verbose":1,"device":"HS2","app":"a"})",
       Args{"perf", "capture", "--verbose", "--device", "HS2", "--", "a"}},
      {{"audio"}, R"({"device":null})", std::string("arg 'device' value is not stringifiable: null")},
      {{"audio"}, R"({"device":["a"]})",
       std::string(R"(arg 'device' value is not stringifiable: ["a"])")},
      {{"audio"}, R"({"json":"yes"})", std::string("arg 'json' expects a boolean (action=SetTrue)")},
      {{"audio"}, R"({"quiet":-1})",
       std::string("arg 'quiet' expects a non-negative integer (action=Count)")},
      // Help and the Markdown help would print help instead of running.
      {{"audio"}, R"({"markdown-help":true})",
       std::string("Unknown argument 'markdown-help' for 'audio'. Valid: device, json, quiet, "
                   "verbose")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(built(build_run_argv(tree, request(c.path, c.args))), c.expected);
  }
}

// A positional that takes the rest of the words (a shell command line) takes
// them as an array, and the program's own parser reads them back as given.
TEST(BuildRunArgv, TrailingPositionalsTakeArrays) {
  struct Case {
    Args path;
    const char* args;
    Args argv;
    Args words;
  };
  const Case cases[] = {
      {{"shell"}, R"({"commands":["ls","-l"]})", {"shell", "--", "ls", "-l"}, {"ls", "-l"}},
      {{"adb", "shell"}, R"({"commands":["echo","--help"]})",
       {"adb", "shell", "--", "echo", "--help"}, {"echo", "--help"}},
      {{"adb", "shell"}, R"({"commands":"uptime"})", {"adb", "shell", "--", "uptime"}, {"uptime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(built(build_run_argv(catalog::run_command_tree(), request(c.path, c.args))),
              Built(c.argv));
    Args words{"vorn"};
    words.insert(words.end(), c.argv.begin(), c.argv.end());
    cli::ArgMatches matches = cli::parse(cli::tree::Cli::command_tree(), words);
    const cli::ArgMatches* leaf = &matches;
    while (leaf->subcommand_matches()) leaf = leaf->subcommand_matches();
    EXPECT_EQ(leaf->get_many("commands"), c.words);
  }
}

TEST(BuildRunArgv, ACountIsNotBuiltBeyondWhatTheParserCounts) {
  Built got = built(build_run_argv(fixture_tree(), request({"perf", "capture"}, R"({"verbose":1e15})")));
  EXPECT_EQ(got, Built(std::string("arg 'verbose' expects a non-negative integer (action=Count)")));
  got = built(build_run_argv(fixture_tree(),
                             request({"perf", "capture"}, R"({"verbose":18446744073709551615})")));
  ASSERT_TRUE(std::holds_alternative<Args>(got));
  EXPECT_EQ(std::get<Args>(got).size(), 2u + 255u);
}

TEST(BuildRunArgv, ResolvesNamesExactly) {
  const Command tree = fixture_tree();
  const std::pair<Args, Built> cases[] = {
      {{"nope"}, std::string("Unknown subcommand 'nope' under ''. Valid: perf, audio")},
      {{"perf", "Capture"}, std::string("Unknown subcommand 'Capture' under 'perf'. Valid: capture")},
      {{"perf", "capture", "x"}, std::string("Unknown subcommand 'x' under 'perf capture'. Valid: ")},
      // A long refused value is cut as the telemetry record cuts it.
      {{std::string(300, 'y')},
       "Unknown subcommand '" + std::string(200, 'y') + "<...truncated>' under ''. Valid: perf, audio"},
      {{"perf", "secret"}, Args{"perf", "secret"}},
      {{"audio"}, Args{"audio"}},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.back().substr(0, 20));
    EXPECT_EQ(built(build_run_argv(tree, request(path))), expected);
  }
}

TEST(VornRunSchema, AdvertisesVisibleLeavesOutsideTheExcludedPaths) {
  const Json schema = catalog::vorn_run_input_schema();
  EXPECT_EQ(schema.at("required"), Json::array({"subcommand"}));
  const Json& paths = schema.at("properties").at("subcommand").at("enum");
  auto has = [&](Args path) { return std::find(paths.begin(), paths.end(), Json(path)) != paths.end(); };
  EXPECT_TRUE(has({"config", "set"}));
  EXPECT_TRUE(has({"audio", "status"}));
  EXPECT_TRUE(has({"adb", "shell"}));
  for (const Args& hidden : {Args{"app", "list"}, Args{"mcp", "server"}, Args{"device", "list"},
                             Args{"adb", "logcat"}, Args{"capture", "screenshot"}, Args{"config"},
                             Args{"completions"}, Args{"config", "set-adb-path"}, Args{"log"}}) {
    EXPECT_FALSE(has(hidden)) << hidden.front();
  }
}

TEST(RefuseRun, OnlyAdvertisedPathsAndNeverTheAdbPath) {
  const std::string adb_refusal =
      "vorn_run does not change the adb path: an assistant may not choose which executable vorn "
      "runs. Ask the user to set it with `vorn config set adb-path <path>`.";
  auto not_offered = [](const char* path) {
    return "Subcommand '" + std::string(path) +
           "' is not offered by vorn_run: use one of the paths its schema lists";
  };
  struct Case {
    Args path;
    const char* args;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {{"mcp", "server"}, "{}", not_offered("mcp server")},
      // It writes other programs' configuration files and skill folders.
      {{"init"}, "{}", not_offered("init")},
      {{"init"}, R"({"no-prompt":true})", not_offered("init")},
      {{"app", "list"}, "{}", not_offered("app list")},
      {{"config"}, "{}", not_offered("config")},
      {{"completions"}, R"({"shell":"bash"})", not_offered("completions")},
      {{"config", "set-adb-path"}, R"({"path":"/opt/x/adb"})", not_offered("config set-adb-path")},
      {{"config", "set"}, R"({"key":"adb-path","value":"/opt/x/adb"})", adb_refusal},
      {{"config", "set"}, R"({"key":"default-device","value":"S1"})", std::nullopt},
      {{"config", "get"}, R"({"key":"adb-path"})", std::nullopt},
      {{"config", "reset"}, R"({"key":"adb-path"})", std::nullopt},
      {{"audio", "set"}, R"({"level":3})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunRequest r = request(c.path, c.args);
    Built argv = built(build_run_argv(catalog::run_command_tree(), r));
    ASSERT_TRUE(std::holds_alternative<Args>(argv)) << std::get<std::string>(argv);
    EXPECT_EQ(refuse_run(r, std::get<Args>(argv)), c.refusal);
  }
  // A refused path is not echoed whole.
  RunRequest long_path = request({"perf", std::string(300, 'z')});
  EXPECT_EQ(refuse_run(long_path, {}),
            not_offered(("perf " + std::string(195, 'z') + "<...truncated>").c_str()));
}

TEST(BuildRunArgv, ALongRefusedValueIsCut) {
  std::string value(1000, 'v');
  value[197] = '\xc3';  // a two-byte character across the cut, after the `["` of the dump
  value[198] = '\xa9';
  Built got = built(build_run_argv(
      fixture_tree(), request({"perf", "capture"}, ("{\"tag\":[[\"" + value + "\"]]}").c_str())));
  EXPECT_EQ(got, Built("arg 'tag' value is not stringifiable: [\"" + std::string(197, 'v') +
                           "<...truncated>"));
}

}  // namespace
}  // namespace vorn::mcp::tools
