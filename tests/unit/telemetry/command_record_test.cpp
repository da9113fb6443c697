#include "telemetry/command_record.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "auth/errors.hpp"
#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "config/settings.hpp"
#include "platform/file_lock.hpp"
#include "unit/cli/cli_test_support.hpp"
#include "util/error.hpp"
#include "util/unrecorded.hpp"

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

// A tree with arguments of every shape the record has to handle, their
// values from a fixed set unless `kind` says otherwise.
cli::ArgMatches fixture(const std::vector<std::pair<std::string, std::vector<std::string>>>& args,
                        cli::ValueKind kind = cli::ValueKind::Fixed) {
  cli::ArgMatches leaf;
  for (const auto& [id, values] : args) {
    cli::MatchedArg m;
    m.values = values;
    m.source = cli::ValueSource::CommandLine;
    m.kind = kind;
    leaf.set(id, m);
  }
  cli::ArgMatches root;
  root.set_subcommand("auth", std::move(leaf));
  return root;
}

// The tree says which values are words of a fixed set (flags, counts,
// enumerations, numbers, the output format) and which are text the user
// typed: of those only the length is kept.
TEST(CommandRecord, PathAndWholeRecordOfARealParse) {
  unsetenv("VORN_DEVICE");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string record;
  };
  const Case cases[] = {
      {{"adb", "logcat", "-t", "Unity", "-F", "a:W", "b:I", "-n", "20"},
       "adb:logcat",
       R"({"args":{"clear":"false","filter":["<text, 3 characters>","<text, 3 characters>"],)"
       R"("follow":"false","format":"table","json":"false","lines":"20","markdown_help":"false",)"
       R"("quiet":"0","tag":"<text, 5 characters>","verbose":"0"},)"
       R"("command_path":"adb:logcat","subcommands":["adb","logcat"]})"},
      // A token, a path and an address on a shell line; the headset's serial.
      {{"-d", "HS1", "--format", "json", "shell",
        "TOKEN=s3cr3tvalue cat /data/local/tmp/notes.txt https://example.invalid/?access_token=x"},
       "shell",
       R"({"args":{"commands":"<text, 87 characters>","device":"<text, 3 characters>",)"
       R"("format":"json","json":"false","markdown_help":"false","no_pty":"false","no_stdin":"false",)"
       R"("pty":"0","quiet":"0",)"
       R"("verbose":"0"},"command_path":"shell","subcommands":["shell"]})"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.args);
    EXPECT_EQ(telemetry::invoked_command_path(m), c.path);
    EXPECT_EQ(*telemetry::telemetry_args_json(m), c.record);
  }
  EXPECT_EQ(telemetry::invoked_command_path(parse({})), "unknown");
  EXPECT_EQ(record(parse({}))["command_path"], "");
}

TEST(CommandRecord, TypedTextKeepsOnlyItsLength) {
  struct Case {
    std::vector<std::string> values;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {{"echo TOKEN=s3cr3tvalue"}, "<text, 22 characters>"},
      {{"x"}, "<text, 1 character>"},
      {{""}, "<text, 0 characters>"},
      {{"h\xC3\xA9llo \xE2\x82\xAC"}, "<text, 7 characters>"},  // characters, not bytes
      {{"a", "bb"}, nlohmann::json::array({"<text, 1 character>", "<text, 2 characters>"})},
      {{"my password"}, "<redacted: sensitive keyword>"},
  };
  for (const auto& c : cases) {
    auto j = record(fixture({{"text", c.values}}, cli::ValueKind::Typed));
    EXPECT_EQ(j["args"]["text"], c.expected) << c.values.front();
  }
  EXPECT_EQ(record(fixture({{"token", {"x"}}}, cli::ValueKind::Typed))["args"]["token"],
            "<redacted>");
}

// An error's text names what the user typed; the record's text does not.
TEST(CommandRecord, ErrorTextsLoseWhatTheUserTyped) {
  struct Case {
    std::string message;
    std::vector<std::string> typed;
    std::string expected;
  };
  const Case cases[] = {
      {"Package not found: com.secret.app", {"com.secret.app"},
       "Package not found: <text, 14 characters>"},
      // The longer first: a text inside another is not cut out of it.
      {"failed to open file `/home/u/notes/a.txt`", {"notes", "/home/u/notes/a.txt"},
       "failed to open file `<text, 19 characters>`"},
      {"x and x", {"x"}, "x and x"},  // a letter or two is no one's secret
      {"abc abc", {"abc"}, "<text, 3 characters> <text, 3 characters>"},
      {"nothing typed here", {}, "nothing typed here"},
      // In any form: encoded, escaped, a mix, cut short.
      {"query=MM37+access_token%3DMMTOK38&x=1", {"MM37 access_token=MMTOK38"},
       "query=<text, 25 characters>&x=1"},
      {"q=MM37%20access_token%3dMMTOK38", {"MM37 access_token=MMTOK38"}, "q=<text, 25 characters>"},
      {"q=a%2fb%2Fc", {"a/b/c"}, "q=<text, 5 characters>"},
      {R"(no results for "say \"hi\" \u0026 go")", {"say \"hi\" & go"},
       R"(no results for "<text, 13 characters>")"},
      {R"(bad name 'tab\there')", {"tab\there"}, "bad name '<text, 8 characters>'"},
      {"query too long: MM37 access_to", {"MM37 access_token=MMTOK38"},
       "query too long: <text, 25 characters>"},
      {"query `MM37 acc…` refused", {"MM37 access_token=MMTOK38"},
       "query `<text, 25 characters>…` refused"},
      {"the end: MM3", {"MM37 access_token=MMTOK38"}, "the end: MM3"},  // too little to tell
      // Past ASCII in JSON's escapes, a pair of surrogates among them; C's
      // octal bytes; a shell's quote inside quotes; percent-encoded twice;
      // HTML's entities.
      {R"(no results for "caf\u00e9 latte")", {"caf\xC3\xA9 latte"},
       R"(no results for "<text, 10 characters>")"},
      {R"(bad name "notes \ud83d\ude00 here")", {"notes \xF0\x9F\x98\x80 here"},
       R"(bad name "<text, 12 characters>")"},
      {R"(bad name "x \ud83d only")", {"\xF0\x9F\x98\x80"}, R"(bad name "x \ud83d only")"},
      {R"(open caf\303\251-secret failed)", {"caf\xC3\xA9-secret"}, "open <text, 11 characters> failed"},
      {R"(sh -c 'echo it'\''s mine' failed)", {"echo it's mine"}, "sh -c '<text, 14 characters>' failed"},
      {"q=MM37%2520access&x=1", {"MM37 access"}, "q=<text, 11 characters>&x=1"},
      {"TOKEN&#49;2345 and TOKEN&#x31;2345 refused", {"TOKEN12345"},
       "<text, 10 characters> and <text, 10 characters> refused"},
      {"name a&amp;b&amp;c refused", {"a&b&c"}, "name <text, 5 characters> refused"},
      // A piece of a typed text anywhere, six bytes or more; a typed text
      // shorter than that only whole.
      {R"(search "MM37 access_token=MMTOK38" failed)", {"MM37 access_token=MMTOK38 extra words"},
       R"(search "<text, 37 characters>" failed)"},
      {"token=MMTOK38%22 and more", {"say \"MMTOK38\" twice"}, "token=<text, 19 characters>and more"},
      {"no file \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE here",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1"},
       "no file <text, 6 characters> here"},
      {"ask MM37 now", {"MM37 access_token"}, "ask MM37 now"},
      {"ask abcd now", {"abcde"}, "ask abcd now"},
      // Equal texts once, whatever their order.
      {"abcdefg and xyzuvwt", {"xyzuvwt", "abcdefg", "xyzuvwt", "abcdefg"},
       "<text, 7 characters> and <text, 7 characters>"},
      // Every path, also after a typed text.
      {"cannot read `/srv/data/notes.txt`: denied", {}, "cannot read `<path>`: denied"},
      {"open ~/proj/a.apk: no such file", {}, "open <path>: no such file"},
      {"no /opt/mine/sub/f here", {"/opt/mine"}, "no <path> here"},
      {"true/false, a / b, //", {}, "true/false, a / b, //"},
      // An address keeps its scheme and host: its path and query were made
      // of what the user asked for.
      {"request to https://h.invalid/doc-search/?user_query=MM37+access_token%3DMMTOK38 failed: HTTP 500",
       {"MM37 access_token=MMTOK38"}, "request to https://h.invalid/\u2026 failed: HTTP 500"},
      {"request to `http://u:pw@h.invalid:8443/a/b?c=d#e` failed", {},
       "request to `http://h.invalid:8443/\u2026` failed"},
      {"at https://h.invalid/ and https://h.invalid:99, not a://", {},
       "at https://h.invalid/ and https://h.invalid:99, not a://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telemetry::without_texts(c.message, c.typed), c.expected) << c.message;
  }
  // A headset's serial or address is the user's too, wherever vorn learnt it.
  util::note_unrecorded("192.168.1.50:5555");
  EXPECT_EQ(telemetry::without_texts("Device offline: 192.168.1.50:5555", {}),
            "Device offline: <text, 17 characters>");
  // The home folder names the user, also encoded.
  const char* home = std::getenv("HOME");
  const std::string kept_home = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(telemetry::without_texts("cwd=%2Fhome%2Fsomeone", {}), "cwd=<text, 13 characters>");
  setenv("HOME", kept_home.c_str(), 1);
  auto m = parse({"-d", "HS1", "app", "info", "com.secret.app", "--format", "json"});
  auto typed = telemetry::typed_texts(m);
  EXPECT_EQ(typed, (std::vector<std::string>{"HS1", "com.secret.app"}));
}

// A message is read up to 4 KiB, on a character's boundary, however long it
// is and whatever it is made of; a typed text of any length is looked for.
TEST(CommandRecord, LongMessagesAreCutBeforeTheyAreRead) {
  const std::string backslashes(100 * 1024, '\\');
  EXPECT_EQ(telemetry::without_texts(backslashes, {std::string(200, '\\') + "x"}),
            "<text, 201 characters><...truncated>");
  std::string accents;
  while (accents.size() < 1024 * 1024) accents += "\xC3\xA9" "a";
  std::vector<std::string> texts(60, "");
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = "typed text " + std::to_string(i);
  texts.push_back(std::string(1024 * 1024, 'w'));
  const std::string kept = telemetry::without_texts(accents, texts);
  EXPECT_EQ(kept, accents.substr(0, 4095) + "<...truncated>");
  EXPECT_EQ(telemetry::without_texts("short \\\\ message", {std::string(300, '\\')}), "short \\\\ message");
}

// An error whose text holds what no record may carry is recorded by its
// kind alone; any other by its text, without what the user typed.
TEST(CommandRecord, ErrorsAreRecordedByTheirKindWhereTheyHaveOne) {
  struct Named : Error {
    using Error::Error;
    std::string_view kind_on_record() const noexcept override { return "Search failed"; }
  };
  EXPECT_EQ(telemetry::error_on_record(Named("Search failed: q=MMTOK38"), {}), "Search failed");
  EXPECT_EQ(telemetry::error_on_record(Error("no app com.secret.app"), {"com.secret.app"}),
            "no app <text, 14 characters>");
  EXPECT_EQ(telemetry::error_on_record(std::runtime_error("plain"), {}), "plain");
  // The settings' and a held lock's name a path, the file's contents, an account.
  EXPECT_EQ(telemetry::error_on_record(
                config::SettingsFileError::parse_failed("/home/u/.config/vorn/config.json",
                                                        "last read: '\"adb-path\": to'"),
                {}),
            "Failed to parse config file");
  EXPECT_EQ(telemetry::error_on_record(auth::TokenError::config_parse("auth.json: 'tok_12'"), {}),
            "Failed to parse config file");
  EXPECT_EQ(telemetry::error_on_record(
                platform::LockedElsewhere("failed to lock file `/x`: it is held by a process of nobody (uid 65534)",
                                          std::error_code(EWOULDBLOCK, std::generic_category())),
                {}),
            "failed to lock file: another process holds it");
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
      {"my_password_hint", {"nothing_here"}, "nothing_here"},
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
