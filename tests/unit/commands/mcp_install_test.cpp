/*
 * Checks how the installers read, compare, merge, preview and write the configuration files that
 * register an MCP server, and how they choose the command stored there. Most tests walk a table of
 * cases, calling the installer functions in-process with string streams as the console. Paths are
 * computed under a temporary home directory, set up before any path or command is asked for, since
 * the environment decides both. Failures are compared as one flattened text of the exception
 * chain. Expected JSON is mostly compact with sorted keys, while the tests of layout compare file
 * text byte for byte.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "commands/mcp_install/common.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "platform/executable.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/without_override.hpp"
#include "util/error.hpp"

using namespace vorn;
using namespace vorn::commands::mcp_install;
namespace fs = std::filesystem;

namespace {

// ANSI escape sequences: green for added lines, red for removed ones, dim for unchanged servers,
// and the reset that ends each coloured stretch. Expected outputs are put together from these, so
// the position of the reset, before the line feed, is checked too.
const std::string G = "\x1b[32m";
const std::string R = "\x1b[31m";
const std::string D = "\x1b[2m";
const std::string X = "\x1b[0m";

// Runs the function and joins the messages of whatever it throws with " | ", in the order
// error_chain gives them. The text "no error" stands for a normal return, and several tests branch
// on exactly that string, so it must not change alone. Something thrown that is not a
// std::exception passes through and fails the test.
std::string chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::string out;
    for (const auto& m : error_chain(e)) out += (out.empty() ? "" : " | ") + m;
    return out;
  }
  return "no error";
}

// Keeps every path the installers compute inside a temporary home.
struct TempHome {
  // Must stay declared before env: members are initialised in declaration order, and the
  // initialiser of env reads dir.path() for HOME.
  test::TempDir dir;
  // The nullopt entries differ from empty strings. Later tests set BUN_INSTALL or npm_execpath to
  // "" and expect that to count as set, so a value inherited from the machine running the tests
  // would change the default command.
  test::ScopedEnv env{{"HOME", dir.path().string()},
                      {"XDG_CONFIG_HOME", std::nullopt},
                      {"BUN_INSTALL", std::nullopt},
                      {"VORN_NODE_PACKAGE", std::nullopt},
                      {"npm_execpath", std::nullopt},
                      {"NPX_CLI_JS", std::nullopt}};
  // The configuration root that the tests expect when XDG_CONFIG_HOME is absent: the .config
  // folder under HOME.
  fs::path roaming() const { return dir.path() / ".config"; }
};

// The console of a terminal, unless told otherwise.
struct Io {
  std::ostringstream out;
  std::istringstream in;
  // The streams are declared above the console because it is built from them; tests read the
  // output back through out.
  Console console{out, in, true};
  // The input holds what the user will type, line feeds included. The default empty string is a
  // stream already at its end, so a question asked of it gets no answer.
  explicit Io(std::string input = "", bool colour = true) : in(std::move(input)) {
    console.colour = colour;
  }
};

// Used as plain data: the tests compare and write this path but never run it, so /opt/vorn need
// not exist. Expected texts further down spell out its command and arguments, so a change here has
// to be repeated there.
const McpServerEntry kEntry{"/opt/vorn", {"mcp", "server", "--update"}, {}};

// A missing, empty or blank file reads as an empty object, while valid JSON of another kind, such
// as an array, comes through untouched. It is left to the later steps to refuse it. Comments and
// trailing commas are parse errors for this reader.
TEST(McpInstallRead, FilesOfEveryShape) {
  TempHome home;
  const fs::path file = home.dir / "c.json";
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string expected;                // the document, compact, or the error chain
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {" \n\t ", "{}"},
      {"[1,2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"{\"b\":1,\"a\":{\"z\":true,\"m\":null}}", "{\"a\":{\"m\":null,\"z\":true},\"b\":1}"},
      {"{\"a\":1,}", "Failed to parse JSON configuration | "},
      {"// note\n{}", "Failed to parse JSON configuration | "},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so a case with no content really tests a missing one and
    // not the leftovers of the case before.
    fs::remove(file);
    if (c.content) test::write_file(file, *c.content);
    std::string got;
    std::string error = chain_of([&] { got = read_json_config(file).dump(); });
    // Keeps the outer message and the separator, so the wording of the JSON parser below it is not
    // pinned. An error without a separator also fails: find gives npos, adding 2 wraps round to 1,
    // and a single character is left, which matches no expected text.
    if (error != "no error") got = error.substr(0, error.find('|') + 2);
    EXPECT_EQ(got, c.expected) << (c.content ? *c.content : "(missing)");
  }
  // Mode 0000 denies reading to everyone, the owner included, which makes a file that exists but
  // cannot be opened.
  test::write_file(file, "{}", 0000);
  {
    // The superuser reads files whatever their mode, so without this guard the read would succeed
    // when the tests run as root. The block ends its effect before the file is handled again.
    const test::WithoutPermissionOverride as_a_user;
    EXPECT_EQ(chain_of([&] { read_json_config(file); }).substr(0, 35),
              "Failed to read configuration file |");
  }
  // The other readers differ only in their messages.
  fs::remove(file);
  // The unreadable file is removed first because an ordinary user could not open it for writing;
  // deleting it needs rights on the folder only. The single brace is cut short on purpose to
  // provoke a parse error.
  test::write_file(file, "{", 0644);
  EXPECT_EQ(chain_of([&] { read_config(ConfigReader::Settings, file); }).substr(0, 31),
            "Failed to parse settings.json |");
  EXPECT_EQ(chain_of([&] { read_config(ConfigReader::OpenCode, file); }).substr(0, 31),
            "Failed to parse opencode.json |");
}

// An empty environment leaves out the `env` member, while empty arguments still give an empty
// array. The variables are listed as B then A to show that the output is sorted. The OpenCode form
// joins command and arguments into one array and adds its fixed type and enabled flag; no
// environment appears in it.
TEST(McpInstallEntries, JsonForms) {
  EXPECT_EQ(kEntry.to_json().dump(), R"({"args":["mcp","server","--update"],"command":"/opt/vorn"})");
  McpServerEntry with_env{"x", {}, {{"B", "2"}, {"A", "1"}}};
  EXPECT_EQ(with_env.to_json().dump(), R"({"args":[],"command":"x","env":{"A":"1","B":"2"}})");
  OpenCodeServerEntry open = to_opencode_entry(with_env);
  EXPECT_EQ(open.to_json().dump(), R"({"command":["x"],"enabled":true,"type":"local"})");
}

// An entry matches when its command is equal and its string arguments are equal in the same order.
// Missing arguments, or arguments that are not an array, count as an empty list: they match
// no_args but not kEntry.
TEST(McpInstallEntries, MatchingTheStoredEntry) {
  struct Case {
    const char* document;
    McpServerEntry entry;
    bool matches;
  };
  const McpServerEntry no_args{"/opt/vorn", {}, {}};
  const std::vector<Case> cases = {
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":["mcp","server","--update"]}}})",
       kEntry, true},
      // Extra members of the stored entry are not compared.
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":["mcp","server","--update"],"env":{"A":"1"},"type":"stdio"}}})",
       kEntry, true},
      // Elements that are not strings are skipped.
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":[1,"mcp","server","--update"]}}})",
       kEntry, true},
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":["server","mcp","--update"]}}})",
       kEntry, false},
      {R"({"mcpServers":{"vorn":{"command":"/usr/bin/vorn","args":["mcp","server","--update"]}}})",
       kEntry, false},
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn"}}})", kEntry, false},
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn"}}})", no_args, true},
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":"x"}}})", no_args, true},
      {R"({"mcpServers":{"other":{"command":"/opt/vorn","args":[]}}})", no_args, false},
      {R"({"mcpServers":[]})", kEntry, false},
      {R"([])", kEntry, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_entry_matches(parse_sorted_json(c.document), "vorn", c.entry), c.matches)
        << c.document;
  }
  const OpenCodeServerEntry open = to_opencode_entry(kEntry);
  // Only an explicit false in `enabled` prevents a match; a missing or non-boolean value reads as
  // enabled. The type must be local, and the command must be an array holding the whole command
  // line, so a bare string does not match.
  const std::vector<std::pair<const char*, bool>> open_cases = {
      {R"({"mcp":{"vorn":{"type":"local","command":["/opt/vorn","mcp","server","--update"],"enabled":true}}})", true},
      {R"({"mcp":{"vorn":{"type":"local","command":["/opt/vorn","mcp","server","--update"]}}})", true},
      {R"({"mcp":{"vorn":{"type":"local","command":["/opt/vorn","mcp","server","--update"],"enabled":"no"}}})", true},
      {R"({"mcp":{"vorn":{"type":"local","command":["/opt/vorn","mcp","server","--update"],"enabled":false}}})", false},
      {R"({"mcp":{"vorn":{"type":"remote","command":["/opt/vorn","mcp","server","--update"]}}})", false},
      {R"({"mcp":{"vorn":{"type":"local","command":"/opt/vorn"}}})", false},
  };
  for (const auto& [doc, matches] : open_cases) {
    EXPECT_EQ(opencode_entry_matches(parse_sorted_json(doc), "vorn", open), matches) << doc;
  }
}

// How a stored entry compares with the new one, as the user is told it.
TEST(McpInstallEntries, WhatAStoredEntryHas) {
  const CommandLine plain{"vorn", "mcp", "server"};
  const CommandLine update{"vorn", "mcp", "server", "--update"};
  // A command line here is the command followed by its arguments. same_server tells whether both
  // lines agree up to and including `mcp server`; had is the text shown to the user for what the
  // stored entry contained.
  struct Case {
    CommandLine stored;
    CommandLine fresh;
    bool same_server;     // same_up_to_server
    std::string had;      // what_it_had, of entries without other members
  };
  // When the commands agree, what both lines share is left out: `vorn mcp server -d x` against the
  // line ending in --update gives `-d x`. If nothing is left, as for `vorn mcp`, or if the
  // commands differ, the whole stored line is shown. An argument with a space is put in quotes, so
  // "a b" still reads as one.
  const std::vector<Case> cases = {
      {{"vorn", "mcp", "server", "-d", "127.0.0.1:5555"}, plain, true, "-d 127.0.0.1:5555"},
      {{"vorn", "mcp", "server", "--update", "-d", "a b"}, update, true, "-d \"a b\""},
      {{"vorn", "mcp", "server", "-d", "x"}, update, true, "-d x"},
      {plain, update, true, "vorn mcp server"},
      {{"vorn", "mcp"}, plain, false, "vorn mcp"},
      {{"/opt/old/vorn", "mcp", "server"}, plain, false, "/opt/old/vorn mcp server"},
      {{"vorn", "mcp", "serve"}, plain, false, "serve"},
      // A command line without `mcp server` is the same only as a whole.
      // An environment's values are never shown: they may be tokens.
      {{"tool", "a"}, {"tool", "a"}, true, "env {\"A\":\"\u2026\"}"},
      {{"tool", "a", "b"}, {"tool", "a"}, false, "b"},
  };
  // Turns a command line into a stored entry, the first word as `command` and the rest as `args`.
  // The line must not be empty, since front() of an empty list is undefined.
  auto entry_of = [](const CommandLine& line) {
    Json entry = Json::object();
    entry["command"] = line.front();
    entry["args"] = Json(CommandLine(line.begin() + 1, line.end()));
    return entry;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.stored, " ")));
    EXPECT_EQ(same_up_to_server(c.stored, c.fresh), c.same_server);
    Json stored = entry_of(c.stored);
    // Two identical command lines would leave nothing to report, so this case gets an environment
    // as its only difference. The text expected for it shows the name A with the value masked.
    if (c.stored == c.fresh) stored["env"] = Json{{"A", "1"}};
    EXPECT_EQ(what_it_had(stored, mcp_command_line(stored), entry_of(c.fresh), c.fresh), c.had);
  }
  // A stored value that is no entry is shown as it is.
  EXPECT_EQ(what_it_had(Json("x"), {}, entry_of(plain), plain), "\"x\"");
}

// What replaces a stored entry: vorn's members, and the user's others, but
// none of the members that carry the transport in another shape; and what
// the user is told of it.
TEST(McpInstallEntries, AReplacedEntryHasOneShape) {
  // The three lists hold member names as told to the user, with a dot for nested ones, as in
  // command.path. replaced names what the new entry writes, even where the stored one lacked it:
  // the remote entry has no `args`, yet `args` is listed. removed names members dropped from the
  // stored entry, kept those carried over.
  struct Case {
    const char* stored;
    const char* entry;
    const char* merged;
    std::vector<std::string> replaced, removed, kept;
  };
  const Case cases[] = {
      {R"({"command":"old","args":["x"],"env":{"A":"1"},"timeout":30})",
       R"({"command":"/v","args":["mcp"]})",
       R"({"args":["mcp"],"command":"/v","env":{"A":"1"},"timeout":30})",
       {"args", "command"}, {}, {"env", "timeout"}},
      // A remote entry becomes vorn's local one.
      {R"({"url":"u","headers":{"H":"s"},"type":"http","httpUrl":"h","serverUrl":"s","disabled":false})",
       R"({"command":"/v","args":[],"type":"stdio"})",
       R"({"args":[],"command":"/v","disabled":false,"type":"stdio"})",
       {"args", "command", "type"}, {"headers", "httpUrl", "serverUrl", "url"}, {"disabled"}},
      // Zed's nested command keeps its `env`; no `args` stays beside it.
      {R"({"command":{"path":"/o","args":["a"],"env":{"A":"1"}},"args":["-d","S1"],"settings":{}})",
       R"({"command":{"path":"/v","args":["mcp"]}})",
       R"({"command":{"args":["mcp"],"env":{"A":"1"},"path":"/v"},"settings":{}})",
       {"command.args", "command.path"}, {"args"}, {"command.env", "settings"}},
      {R"("x")", R"({"command":"/v"})", R"({"command":"/v"})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const Json stored = parse_sorted_json(c.stored);
    const Json entry = parse_sorted_json(c.entry);
    EXPECT_EQ(merged_entry(stored, entry).dump(), c.merged);
    // The two empty lists are the stored and the new command line, which do not matter for the
    // member lists compared here.
    const auto told = ReplacedEntry::of("vorn", stored, {}, entry, {});
    ASSERT_TRUE(told.has_value());
    // A stored value that is not an object has no members to keep: merging yields the new entry
    // alone. It is still reported as replaced, so the check above runs first, and only the
    // comparison of lists is skipped.
    if (!stored.is_object()) continue;
    EXPECT_EQ(told->replaced, c.replaced);
    EXPECT_EQ(told->removed, c.removed);
    EXPECT_EQ(told->kept, c.kept);
  }
  // What a summary shows of a value: no header's or environment's value, and
  // no value of a key that names a secret.
  EXPECT_EQ(without_secrets(parse_sorted_json(
                                R"({"headers":{"Authorization":"Bearer t"},"command":{"env":{"K":"v"}},"url":"u",)"
                                R"("settings":{"api_key":"k","region":"eu"},"bearer_token":"t"})"))
                .dump(),
            R"({"bearer_token":"…","command":{"env":{"K":"…"}},"headers":{"Authorization":"…"},)"
            R"("settings":{"api_key":"…","region":"eu"},"url":"u"})");
}

// The server is added beside the others, and unrelated members survive, in sorted order. A
// document or server table of the wrong type is refused even with force. With force, an existing
// entry is replaced as a whole: in the last case its `env` is gone, where merged_entry would have
// kept it.
TEST(McpInstallEntries, UpsertKeepsEverythingElse) {
  struct Case {
    const char* document;
    bool force;
    std::string expected;  // compact document or the error
  };
  const std::string entry = R"({"args":["mcp","server","--update"],"command":"/opt/vorn"})";
  const std::vector<Case> cases = {
      {"{}", false, R"({"mcpServers":{"vorn":)" + entry + "}}"},
      {R"({"z":1,"mcpServers":{"other":{"command":"o"}},"a":[1]})", false,
       R"({"a":[1],"mcpServers":{"other":{"command":"o"},"vorn":)" + entry + R"(},"z":1})"},
      // Another shape is someone's data: refused, never replaced.
      {"[1,2]", false, "/c/mcp.json does not hold a JSON object; the file is left as it is"},
      {"null", false, "/c/mcp.json does not hold a JSON object; the file is left as it is"},
      {R"({"mcpServers":"x","keep":true})", true,
       "`mcpServers` in /c/mcp.json is not an object of servers; the file is left as it is"},
      {R"({"mcpServers":null})", false,
       "`mcpServers` in /c/mcp.json is not an object of servers; the file is left as it is"},
      // Names alone are compared: even the identical entry is refused.
      {R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":["mcp","server","--update"]}}})",
       false, "Server 'vorn' already exists in configuration. Use --force to overwrite."},
      {R"({"mcpServers":{"vorn":{"command":"old","env":{"A":"1"}}}})", true,
       R"({"mcpServers":{"vorn":)" + entry + "}}"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string error = chain_of(
        [&] {
          // Works on a parsed document alone. The path appears in the error messages, and no such
          // file is needed.
          got = upsert_mcp_server(parse_sorted_json(c.document), "vorn", kEntry, c.force,
                                  "/c/mcp.json")
                    .dump();
        });
    // Exactly one of the two strings means something for a case: the document if nothing was
    // thrown, the error chain otherwise.
    EXPECT_EQ(error == "no error" ? got : error, c.expected) << c.document;
  }
  // The neighbouring server here is the number 1, not an object, and it is still carried over
  // unchanged.
  EXPECT_EQ(upsert_opencode_server(parse_sorted_json(R"({"mcp":{"a":1}})"), "vorn",
                                   to_opencode_entry(kEntry), false, "/c/opencode.json")
                .dump(),
            R"({"mcp":{"a":1,"vorn":{"command":["/opt/vorn","mcp","server","--update"],"enabled":true,"type":"local"}}})");
}

TEST(McpInstallDiff, LineDifferences) {
  struct Case {
    std::string old_text;
    std::string new_text;
    std::string expected;
  };
  // Builders for one line of expected output. Unchanged lines get two spaces and no colour, so
  // their text lines up with the added and removed ones.
  auto same = [](const std::string& l) { return "  " + l + "\n"; };
  auto add = [](const std::string& l) { return G + "+ " + l + X + "\n"; };
  auto del = [](const std::string& l) { return R + "- " + l + X + "\n"; };
  // Lines that find no match are paired, the old one before the new one. With five new lines in
  // front of a and b, a is removed and 1 added, b removed and 2 added; the old text is then used
  // up, and the remaining 3, 4, 5, a and b are only added.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "a\nb", add("a") + add("b")},
      {"a\nb\n", "", del("a") + del("b")},
      // A final line feed makes no extra line; CRLF reads like LF.
      {"a\nb", "a\r\nb\r\n", same("a") + same("b")},
      {"a\nb\nc", "a\nx\nc", same("a") + del("b") + add("x") + same("c")},
      // Four inserted lines lie inside the window: shown as added only.
      {"a\nb", "1\n2\n3\n4\na\nb", add("1") + add("2") + add("3") + add("4") + same("a") + same("b")},
      // Five lie beyond it: the old lines are removed and added again.
      {"a\nb", "1\n2\n3\n4\n5\na\nb",
       del("a") + add("1") + del("b") + add("2") + add("3") + add("4") + add("5") + add("a") +
           add("b")},
      {"a\nb\nc\nd", "d", del("a") + del("b") + del("c") + same("d")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_diff(c.old_text, c.new_text), c.expected) << c.old_text << " -> " << c.new_text;
  }
}

// An empty line means yes, as the capital Y in the prompt promises; y and yes count in either case
// and with spaces around them. Anything else means no, including "yep". A last line without a line
// feed, here "y", is still an answer.
TEST(McpInstallConfirm, Answers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\n", true},   {"Y\n", true},  {" yes \n", true}, {"Yes\n", true}, {"y", true},
      {"n\n", false}, {"no\n", false}, {"1\n", false},  {"yep\n", false},
  };
  for (const auto& [input, yes] : cases) {
    Io io(input);
    // The two flags are the confirm flag and the dry run, both off here, so the question is asked.
    // An empty old text selects the wording for a new file.
    EXPECT_EQ(show_changes_and_confirm(io.console, "T", "/x/c.json", "", "{}", false, false), yes)
        << input;
    EXPECT_EQ(io.out.str(),
              "📝 Creating new configuration for T:\n   File: /x/c.json\n\n   Changes (new file):\n"
              "   " + G + "+ {}" + X + "\n\nApply these changes? [Y/n] ");
  }
  // The dry run is tested before the confirm flag; neither asks.
  for (bool confirm : {false, true}) {
    // A yes is waiting in the input, yet the result is false and the output holds no question: a
    // dry run neither asks nor allows the write.
    Io dry("y\n");
    EXPECT_FALSE(show_changes_and_confirm(dry.console, "T", "p", "", "", confirm, true));
    EXPECT_EQ(dry.out.str(),
              "📝 Creating new configuration for T:\n   File: p\n\n   Changes (new file):\n\n"
              "🔍 Dry run - no changes will be made.\n");
  }
  // The opposite check: a no is waiting, but with the confirm flag set the function returns true
  // without heeding it.
  Io confirmed("n\n");
  EXPECT_TRUE(show_changes_and_confirm(confirmed.console, "T", "p", "", "", true, false));
  // An input that ends before a line gives no answer: nobody said yes.
  Io ended("");
  // End of input is an error and not a no, so that a script without input learns how to proceed.
  // The output still ends with a line feed after the question, which closes the prompt's line.
  EXPECT_EQ(chain_of([&] {
              show_changes_and_confirm(ended.console, "T", "p", "", "", false, false);
            }),
            "No answer to the question (standard input ended); nothing was changed. Pass -y to "
            "apply the changes without asking.");
  EXPECT_EQ(ended.out.str(),
            "📝 Creating new configuration for T:\n   File: p\n\n   Changes (new file):\n\n"
            "Apply these changes? [Y/n] \n");
}

// Coloured on a terminal; elsewhere the same text without colour codes.
TEST(McpInstallConfirm, ServerSummary) {
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour);
    // Without colour the four codes become empty strings, so one expected text serves both rounds
    // and proves that only the codes differ.
    const std::string g = colour ? G : "", r = colour ? R : "", d = colour ? D : "";
    const std::string x = colour ? X : "";
    Io io("", colour);
    // Set against the new text, each server takes a different path through the summary: gone is
    // removed, kept is unchanged, new and other are added, and vorn is replaced.
    const std::string old_text =
        R"({"mcpServers":{"gone":{"command":"g"},"kept":{"command":"k"},"vorn":{"command":"v"}}})";
    // The number among the arguments of new is skipped, giving [a, b]. The server other has no
    // command and an object for `args`, so only its heading is printed.
    const std::string new_text =
        R"({"mcpServers":{"kept":{"command":"k"},"new":{"command":"n","args":["a",1,"b"]},"other":{"args":{}},"vorn":{"command":"w"}}})";
    // The entry that is replaced is told apart, with what it had; other
    // changes follow.
    ChangeNotes notes;
    // Maps the server's name to the text of what it had. The summary prints it after "it had", in
    // place of an added or removed line for vorn.
    notes.replaced.emplace("vorn", "v");
    notes.lines = {"   ↪ a further change"};
    show_changes_and_confirm(io.console, "L", "p", old_text, new_text, true, false, notes);
    EXPECT_EQ(io.out.str(),
              "📝 Updating configuration for L:\n   File: p\n\n"
              "   " + g + "✚ Adding MCP server \"new\":" + x + "\n     command: n\n     args:    [a, b]\n\n"
              "   " + g + "✚ Adding MCP server \"other\":" + x + "\n\n"
              "   " + d + "✓ Existing servers (unchanged): kept" + x + "\n"
              "   ↻ vorn: replaced; it had v\n"
              "   " + r + "✕ Removing MCP server \"gone\"" + x + "\n"
              "   ↪ a further change\n\n");

    // Without a summary, the same lines follow the line difference, which
    // shows no value of an environment variable or a header.
    Io lines("", colour);
    // Neither text has a server table, so there is no summary to show and the line difference is
    // used. The value of K is masked inside the line itself, with its spacing left as written.
    show_changes_and_confirm(lines.console, "L", "p", "{\"a\": 1}\n",
                             "{\"b\": {\"env\": {\"K\": \"v\"}}}\n", true, false, notes);
    EXPECT_EQ(lines.out.str(), "📝 Updating configuration for L:\n   File: p\n\n   Changes:\n   " +
                                   r + "- {\"a\": 1}" + x + "\n   " + g +
                                   "+ {\"b\": {\"env\": {\"K\": \"…\"}}}" + x +
                                   "\n   ↻ vorn: replaced; it had v\n   ↪ a further change\n\n");

    // Old text that does not parse (here: only white space) falls back to the lines.
    Io blank("", colour);
    // The old text is two spaces: not empty, so the heading says updating and not creating. Its
    // removed line is the minus sign, the separating space and those two spaces.
    show_changes_and_confirm(blank.console, "L", "p", "  ", R"({"mcpServers":{}})", true, false);
    EXPECT_EQ(blank.out.str(), "📝 Updating configuration for L:\n   File: p\n\n   Changes:\n   " +
                                   r + "-   " + x + "\n   " + g + "+ {\"mcpServers\":{}}" + x + "\n\n");

    // A new file's lines.
    Io fresh("", colour);
    // The braces are spread over two lines, so masking has to work on the text as a whole before
    // it is split: `headers` opens on the second line and its value is hidden there.
    show_changes_and_confirm(fresh.console, "L", "p", "", "{\n\"headers\": {\"H\": \"v\"}}", false,
                             true);
    EXPECT_EQ(fresh.out.str(), "📝 Creating new configuration for L:\n   File: p\n\n"
                               "   Changes (new file):\n   " + g + "+ {" + x + "\n   " + g +
                                   "+ \"headers\": {\"H\": \"…\"}}" + x +
                                   "\n\n🔍 Dry run - no changes will be made.\n");
  }
}

TEST(McpInstallBackup, Names) {
  // The extension is replaced by .json.bak, or this is appended when there is none. The standard
  // library treats a name such as .mcp as having no extension, so it becomes .mcp.json.bak and the
  // name is not lost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/settings.json", "/a/settings.json.bak"},
      {"/a/.mcp.json", "/a/.mcp.json.bak"},
      {"/a/config", "/a/config.json.bak"},
      {"/a/.mcp", "/a/.mcp.json.bak"},
      {"/a/notes.txt", "/a/notes.json.bak"},
  };
  for (const auto& [path, backup] : cases) EXPECT_EQ(backup_path(path).string(), backup);

  TempHome home;
  EXPECT_EQ(chain_of([&] { backup_config(home.dir / "none.json"); }),
            "Cannot backup non-existent file: " + (home.dir / "none.json").string());
}

// The standard sequence against a file in every state that matters.
TEST(McpInstallSequence, Outcomes) {
  TempHome home;
  // The folder d does not exist when a case without a file begins, so an accepted installation
  // also has to create it.
  const fs::path file = home.dir / "d" / "c.json";
  // The entry as it appears in a new file, indented by two spaces a level and two levels deep,
  // which is why its closing brace stands four spaces in.
  const std::string entry_json =
      "{\n      \"args\": [\n        \"mcp\",\n        \"server\",\n        \"--update\"\n      ],\n"
      "      \"command\": \"/opt/vorn\"\n    }";
  struct Case {
    const char* title;
    std::optional<std::string> before;
    CommonInstallArgs args;
    std::string input;
    bool written;
    std::string output_tail;  // the end of the output
  };
  CommonInstallArgs plain;
  CommonInstallArgs dry;
  dry.dry_run = true;
  CommonInstallArgs dry_confirm = dry;
  dry_confirm.confirm = true;
  CommonInstallArgs forced;
  forced.force = true;
  forced.confirm = true;
  // Written on one line with `command` before `args`, unlike the sorted and indented form of a new
  // file. If the forced case wrote the document anew, the comparison with the old text below would
  // fail.
  const std::string same =
      R"({"mcpServers":{"vorn":{"command":"/opt/vorn","args":["mcp","server","--update"]}}})";
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, plain, "\n", true,
       "✅ Successfully installed 'vorn' MCP server into T.\n   Configuration file: " +
           file.string() + "\n\n   You may need to restart T to pick up the changes.\n"},
      {"declined", std::nullopt, plain, "n\n", false,
       "Apply these changes? [Y/n] ❌ Installation cancelled by user.\n"},
      {"dry run", std::nullopt, dry, "", false, "🔍 Dry run - no changes will be made.\n"},
      {"dry run wins", std::nullopt, dry_confirm, "", false,
       "🔍 Dry run - no changes will be made.\n"},
      {"already there", same, dry, "", false,
       "✅ Server 'vorn' is already installed with the same configuration.\n"
       "   Use --force to reinstall.\n"},
      {"forced", same, forced, "", true, "You may need to restart T to pick up the changes.\n"},
  };
  for (const auto& c : cases) {
    // Removes the whole folder, so neither the file nor a backup from an earlier case can satisfy
    // the checks on existence.
    fs::remove_all(file.parent_path());
    if (c.before) test::write_file(file, *c.before);
    Io io(c.input);
    bool written = run_json_install(io.console, mcp_servers_install("T", file, "vorn", kEntry), c.args);
    EXPECT_EQ(written, c.written) << c.title;
    std::string out = io.out.str();
    // Compares only the end of the output. The min is needed because an output shorter than the
    // expected tail would make the unsigned subtraction wrap, and substr would throw instead of
    // the test showing the difference.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), c.output_tail.size())), c.output_tail)
        << c.title << "\n" << out;
    if (c.written) {
      // A file that held the same entry keeps its text: only changes are written anew.
      EXPECT_EQ(
          test::read_file(file),
          c.before.value_or("{\n  \"mcpServers\": {\n    \"vorn\": " + entry_json + "\n  }\n}\n"));
      // A backup is made only when there was a file to save, and it holds the text from before the
      // installation. The forced case has one even though its file did not change.
      EXPECT_EQ(fs::exists(backup_path(file)), c.before.has_value()) << c.title;
      if (c.before) {
        EXPECT_EQ(test::read_file(backup_path(file)), *c.before);
      }
    } else if (c.before) {
      EXPECT_EQ(test::read_file(file), *c.before) << c.title;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.title;
    }
  }
  // A different entry under the name, without --force: refused, nothing written.
  test::write_file(file, R"({"mcpServers":{"vorn":{"command":"other"}}})");
  // The input is empty, so a question would fail with the error about missing answers. The refusal
  // comes before the preview, as the empty output shows.
  Io io;
  EXPECT_EQ(chain_of([&] {
              run_json_install(io.console, mcp_servers_install("T", file, "vorn", kEntry), plain);
            }),
            "Server 'vorn' already exists in configuration. Use --force to overwrite.");
  EXPECT_EQ(io.out.str(), "");
}

TEST(McpInstallJson, NumbersKeepTheirText) {
  // Each number is written back byte for byte, whatever the JSON library
  // would make of it; a string that looks like a number stays a string. In a
  // file laid out its own way the members keep their text, and in a new
  // layout the numbers keep it all the same.
  TempHome home;
  // Computed only after TempHome has moved HOME, so the installer below writes into the temporary
  // folder.
  const fs::path file = claude_desktop::config_path();
  // Numbers that a round trip through machine types would change: more digits than a double holds,
  // 2 to the power of 64, which is one more than an unsigned 64-bit integer can hold, trailing
  // zeros, capital exponents and negative zeros.
  const std::string own_layout = R"({"big": 123456789012345678901234567890, "s": "1.0",
 "cases": [1.0, 1.50, 1E5, 2.5e-3, -0, -0.0, 0.1, 42, -7, 18446744073709551616, [1e0]],
 "mcpServers": {"other": {"command": "x", "timeout": 30.0}}})";
  CommonInstallArgs args;
  args.confirm = true;
  args.executable = "/bin/sh";
  // The installer stores the canonical path. /bin/sh is a symbolic link on many systems, so the
  // expected text must be resolved in the same way.
  const std::string sh = fs::canonical("/bin/sh").string();
  test::write_file(file, own_layout);
  Io io;
  claude_desktop::install(io.console, args);
  EXPECT_EQ(test::read_file(file), R"({"big": 123456789012345678901234567890, "s": "1.0",
 "cases": [1.0, 1.50, 1E5, 2.5e-3, -0, -0.0, 0.1, 42, -7, 18446744073709551616, [1e0]],
 "mcpServers": {"other": {"command": "x", "timeout": 30.0}, "vorn": {"args": ["mcp", "server", "--update"], "command": ")" +
                                       sh + R"("}}})");

  // The pretty form (for a new or blank file) writes them as read, too.
  const Json document = parse_sorted_json(own_layout);
  // An empty old text means there is no layout to follow, so the document is indented and its keys
  // sorted: `s` moves from second place to last, while the numbers keep their spelling.
  EXPECT_EQ(updated_config_text("", document), R"({
  "big": 123456789012345678901234567890,
  "cases": [
    1.0,
    1.50,
    1E5,
    2.5e-3,
    -0,
    -0.0,
    0.1,
    42,
    -7,
    18446744073709551616,
    [
      1e0
    ]
  ],
  "mcpServers": {
    "other": {
      "command": "x",
      "timeout": 30.0
    }
  },
  "s": "1.0"
}
)");
}

TEST(McpInstallZed, SettingsOfEveryShape) {
  TempHome home;
  const fs::path file = home.roaming() / "zed" / "settings.json";
  EXPECT_EQ(zed::config_path(), file);
  CommonInstallArgs args;
  args.confirm = true;
  args.executable = "/bin/sh";  // any existing file; canonical already
  const std::string command_path = fs::canonical("/bin/sh").string();
  struct Case {
    std::optional<std::string> before;
    bool force;
    std::string expected;  // compact file afterwards, or the error chain
  };
  // The same entry twice: this one, with `path` first, goes into a file as a user might have it,
  // and the sorted one below is what a compact dump gives.
  const std::string mine =
      R"({"command":{"path":")" + command_path + R"(","args":["mcp","server","--update"]}})";
  const std::string mine_sorted =
      R"({"command":{"args":["mcp","server","--update"],"path":")" + command_path + R"("}})";
  const std::vector<Case> cases = {
      {std::nullopt, false, R"({"context_servers":{"vorn":)" + mine_sorted + "}}"},
      {"  \n", false, R"({"context_servers":{"vorn":)" + mine_sorted + "}}"},
      {R"({"theme":"One","context_servers":{"x":{}}})", false,
       R"({"context_servers":{"vorn":)" + mine_sorted + R"(,"x":{}},"theme":"One"})"},
      // Zed's settings are JSON with comments; what is not even that is refused.
      {"// comment\n{}", false, R"({"context_servers":{"vorn":)" + mine_sorted + "}}"},
      {"// comment\n{,}", false, "Failed to parse settings.json | "},
      {"{} /* open", false, "Failed to parse settings.json | unterminated /* comment at line 1, column 4"},
      {R"({"context_servers":[]})", false, "context_servers must be a JSON object"},
      {R"({"context_servers":null})", false, "context_servers must be a JSON object"},
      {"[]", false, "settings.json must be a JSON object"},
      {"null", false, "settings.json must be a JSON object"},
      {R"({"context_servers":{"vorn":{"command":{"path":"/old","args":[]}}}})", false,
       "Server 'vorn' already exists in configuration. Use --force to overwrite."},
      // What vorn does not write of its entry stays.
      {R"({"context_servers":{"vorn":{"command":{"path":"/old","args":[],"env":{"A":"1"}},"settings":{}}}})",
       true,
       R"({"context_servers":{"vorn":{"command":{"args":["mcp","server","--update"],"env":{"A":"1"},"path":")" +
           command_path + R"("},"settings":{}}}})"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file.parent_path());
    if (c.before) test::write_file(file, *c.before);
    Io io;
    args.force = c.force;
    std::string error = chain_of([&] { zed::install(io.console, args); });
    if (error != "no error") {
      // Expected errors may be just the beginning of the chain, so a parser message can be left
      // open after the separator. The file must then hold its old text, since a refused
      // installation writes nothing.
      EXPECT_EQ(error.substr(0, std::min(error.size(), c.expected.size())), c.expected);
      if (c.before) {
        EXPECT_EQ(test::read_file(file), *c.before);
      }
      continue;
    }
    // Read with comments allowed because one of the inputs begins with one. The dump sorts keys
    // and drops layout, so this checks content and not formatting.
    EXPECT_EQ(parse_sorted_json(test::read_file(file), vorn::util::JsonSyntax::WithComments).dump(),
              c.expected);
    // Even a blank file is backed up; only a file that was missing leaves no backup.
    EXPECT_EQ(fs::exists(file.parent_path() / "settings.json.bak"), c.before.has_value());
  }
  // The same command and arguments, with extra members: already installed.
  const std::string installed = R"({"context_servers":{"vorn":)" + mine.substr(0, mine.size() - 1) +
                                R"(,"settings":{}}}})";
  test::write_file(file, installed);
  Io io;
  // The last case of the table left force on, which would reinstall instead of reporting that the
  // server is already there.
  args.force = false;
  zed::install(io.console, args);
  EXPECT_EQ(io.out.str(),
            "✅ Server 'vorn' is already installed with the same configuration.\n"
            "   Use --force to reinstall.\n");
}

// Stricter than server_entry_matches: an argument that is not a string makes the entry differ
// instead of being skipped. Both forms of the entry are accepted as long as the arguments sit
// where that form puts them, and extra members such as `env` do not matter.
TEST(McpInstallZed, MatchingNeedsExactArguments) {
  const McpServerEntry e{"/p", {"a", "b"}, {}};
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"context_servers":{"vorn":{"command":{"path":"/p","args":["a","b"]}}}})", true},
      {R"({"context_servers":{"vorn":{"command":{"path":"/p","args":["b","a"]}}}})", false},
      {R"({"context_servers":{"vorn":{"command":{"path":"/p","args":[1,"a","b"]}}}})", false},
      {R"({"context_servers":{"vorn":{"command":{"path":"/p"}}}})", false},
      {R"({"context_servers":{"vorn":{"command":"/p"}}})", false},
      // Zed's other form: the path as `command`, `args` beside it.
      {R"({"context_servers":{"vorn":{"command":"/p","args":["a","b"],"env":{}}}})", true},
      {R"({"context_servers":{"vorn":{"command":"/p","args":["a"]}}})", false},
      {R"({"context_servers":[]})", false},
  };
  for (const auto& [doc, matches] : cases) {
    EXPECT_EQ(zed::server_matches(parse_sorted_json(doc), "vorn", e), matches) << doc;
  }
}

TEST(McpInstallAndroidStudio, VersionChoice) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::optional<std::string> version;
    std::string chosen;
  };
  // The highest folder name wins, compared as text: 2024.2 beats 2024.10 because 2 sorts after 1,
  // and a Preview folder beats the plain ones because P sorts after digits. Files and names with
  // another letter case are passed over. A given version is used even if no such folder exists.
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, "AndroidStudio2024.2"},
      {{"AndroidStudio2024.1", "AndroidStudio2024.3"}, {}, std::nullopt, "AndroidStudio2024.3"},
      {{"AndroidStudio2024.2", "AndroidStudio2024.10"}, {}, std::nullopt, "AndroidStudio2024.2"},
      {{"AndroidStudio2024.3", "AndroidStudioPreview2025.1"}, {}, std::nullopt,
       "AndroidStudioPreview2025.1"},
      {{"AndroidStudio2024.1", "androidstudio2024.3"}, {"AndroidStudio2099.1"}, std::nullopt,
       "AndroidStudio2024.1"},
      {{"AndroidStudio2024.3"}, {}, "AndroidStudio2023.3", "AndroidStudio2023.3"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so folders made for one cannot win in the next.
    TempHome home;
    const fs::path google = home.roaming() / "Google";
    for (const auto& d : c.dirs) fs::create_directories(google / d);
    for (const auto& f : c.files) test::write_file(google / f, "");
    EXPECT_EQ(android_studio::config_path(c.version), google / c.chosen / "mcp.json")
        << c.chosen;
  }
  // No Google folder but a file of that name: the fallback, no error.
  TempHome home;
  test::write_file(home.roaming() / "Google", "");
  EXPECT_EQ(android_studio::config_path(std::nullopt),
            home.roaming() / "Google" / "AndroidStudio2024.2" / "mcp.json");

  // A version names one folder: nothing that leads out of Google's folder.
  for (const std::string bad : {"../../../escape", "a/b", "..", ".", "", "a\\b", "/abs"}) {
    EXPECT_EQ(chain_of([&] { android_studio::config_path(bad); }),
              "Invalid Android Studio version '" + bad +
                  "': give a version folder name such as AndroidStudio2024.2");
  }
  // Two dots inside a longer name are harmless to the path, so only a name that consists of dots
  // alone is refused, and spaces are allowed.
  EXPECT_EQ(android_studio::config_path("Android Studio..2025"),
            home.roaming() / "Google" / "Android Studio..2025" / "mcp.json");
}

TEST(McpInstallProject, DotFileChoice) {
  struct Case {
    bool dot_exists;
    bool plain_exists;
    std::optional<bool> given;
    bool dotfile;
    bool warning;
  };
  // Without a choice by the user, the dot file is taken only if it is the sole one present. If
  // both exist the plain name wins and a warning says so. A given choice decides even against the
  // files that are there.
  const std::vector<Case> cases = {
      {false, false, std::nullopt, false, false}, {true, false, std::nullopt, true, false},
      {false, true, std::nullopt, false, false},  {true, true, std::nullopt, false, true},
      {true, false, false, false, false},         {false, false, true, true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.dot_exists) test::write_file(dir / ".mcp.json", "{}");
    if (c.plain_exists) test::write_file(dir / "mcp.json", "{}");
    auto [dotfile, warning] = choose_project_config_file(dir.path(), c.given);
    EXPECT_EQ(dotfile, c.dotfile);
    EXPECT_EQ(warning.has_value(), c.warning);
    if (warning) {
      EXPECT_EQ(*warning,
                "Found both .mcp.json and mcp.json - using mcp.json. Use --dotfile to specify.");
    }
    // The path follows from the choice alone, so it is also returned when the file does not exist
    // yet.
    EXPECT_EQ(project_config_path(dir.path(), dotfile),
              dir.path() / (c.dotfile ? ".mcp.json" : "mcp.json"));
  }
}

TEST(McpInstallProject, CommandTypeMenu) {
  TempHome home;
  using cli::CommandType;
  // Without a terminal, or with --confirm, nothing is asked.
  Io quiet;
  // The last two arguments are the confirm flag and whether there is a terminal. The first call
  // lacks a terminal, the second has one but is confirmed, and the third would ask if a type had
  // not been given.
  EXPECT_EQ(prompt_command_type(quiet.console, std::nullopt, false, false), CommandType::Npx);
  EXPECT_EQ(prompt_command_type(quiet.console, std::nullopt, true, true), CommandType::Npx);
  EXPECT_EQ(prompt_command_type(quiet.console, CommandType::Path, false, true), CommandType::Path);
  EXPECT_EQ(quiet.out.str(), "");
  {
    // An empty value is enough: the variable's presence makes bunx the default, not its content.
    test::ScopedEnv bun{{"BUN_INSTALL", ""}};
    EXPECT_EQ(prompt_command_type(quiet.console, std::nullopt, false, false), CommandType::Bunx);
  }
  // Answers are trimmed and may be a number or a name, with exact letter case. An unknown answer
  // such as "Bunx" gives the default with a notice. End of input gives the default silently, where
  // the confirmation of changes treats it as an error.
  const std::vector<std::pair<std::string, CommandType>> answers = {
      {"\n", CommandType::Npx},    {" 2 \n", CommandType::Bunx}, {"bun\n", CommandType::Bunx},
      {"3\n", CommandType::Path},  {"vorn\n", CommandType::Path}, {"npx\n", CommandType::Npx},
      {"", CommandType::Npx},      {"Bunx\n", CommandType::Npx},
  };
  for (const auto& [input, type] : answers) {
    Io io(input);
    EXPECT_EQ(prompt_command_type(io.console, std::nullopt, false, true), type) << input;
    const std::string out = io.out.str();
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the explanation.
    EXPECT_EQ(out.rfind("\nFor project-local configurations", 0), 0u);
    bool invalid = input == "Bunx\n";
    EXPECT_EQ(out.find("Invalid selection, using default (npx)\n") != std::string::npos, invalid);
    EXPECT_NE(out.find("  1. npx -y @vexa-vyrel/vorn@latest  (recommended)\n"), std::string::npos);
    EXPECT_NE(out.find("Select option [1/2/3] (default: 1): "), std::string::npos);
  }
}

TEST(McpInstallLaunch, InstallMethodFromPath) {
  // The path is judged by its text alone, so none of these need to exist and the Windows one can
  // be tested on any platform. An unknown path, or a program in the user's own bin folder, falls
  // under Other.
  const std::vector<std::pair<std::optional<std::string>, InstallMethod>> cases = {
      {std::nullopt, InstallMethod::Other},
      {"/home/u/.npm/_npx/1a/node_modules/@vexa-vyrel/vorn/vorn", InstallMethod::NodePackage},
      {"/p/node_modules/.bin/vorn", InstallMethod::NodePackage},
      {"/home/u/.bun/bin/vorn", InstallMethod::NodePackage},
      {"/opt/homebrew/bin/vorn", InstallMethod::Homebrew},
      {"/usr/local/Cellar/vorn/1/bin/vorn", InstallMethod::Homebrew},
      {"C:\\ProgramData\\chocolatey\\bin\\vorn.exe", InstallMethod::WindowsPackageManager},
      {"/usr/bin/vorn", InstallMethod::SystemPackage},
      {"/snap/vorn/1/vorn", InstallMethod::SystemPackage},
      {"/home/u/bin/vorn", InstallMethod::Other},
  };
  for (const auto& [path, method] : cases) {
    EXPECT_EQ(install_method_of_path(path), method) << path.value_or("(none)");
  }
}

TEST(McpInstallLaunch, ServerCommandChoice) {
  TempHome home;
  const std::string canonical_sh = fs::canonical("/bin/sh").string();
  // A given executable must exist and is stored in canonical form, with --update among its
  // arguments.
  EXPECT_EQ(resolve_server_command(fs::path("/bin/sh")),
            (McpServerEntry{canonical_sh, {"mcp", "server", "--update"}, {}}));
  // A folder passes; a missing path does not.
  EXPECT_EQ(resolve_server_command(home.dir.path()).command, home.dir.path().string());
  EXPECT_EQ(chain_of([&] { resolve_server_command(fs::path("/no/such/vorn")); }),
            "Specified executable does not exist: /no/such/vorn");
  {
    // Both runners are hinted at here, and bun wins over npm.
    test::ScopedEnv bun{{"BUN_INSTALL", ""}, {"npm_execpath", "/x"}};
    EXPECT_EQ(resolve_server_command(std::nullopt), bunx_server_entry());
    // The given executable wins over any package runner.
    EXPECT_EQ(resolve_server_command(fs::path("/bin/sh")).command, canonical_sh);
  }
  // TempHome cleared these variables, so each round shows that one of them alone selects npx, even
  // when empty. The npx entry has no --update, since its package name already asks for the latest
  // version.
  for (const char* var : {"VORN_NODE_PACKAGE", "npm_execpath", "NPX_CLI_JS"}) {
    test::ScopedEnv node{{var, ""}};
    EXPECT_EQ(resolve_server_command(std::nullopt),
              (McpServerEntry{"npx", {"-y", "@vexa-vyrel/vorn@latest", "mcp", "server"}, {}}))
        << var;
  }
  // This program's name ("vorn_unit_tests") begins with "vorn": it is taken
  // as it is, without looking at PATH (the e2e tests try other names).
  {
    // PATH leads to a folder without any vorn, so a search there could not produce the expected
    // path.
    test::ScopedEnv path{{"PATH", home.dir.path().string()}};
    EXPECT_EQ(resolve_server_command(std::nullopt).command,
              platform::current_executable()->string());
  }
  // The bare name is stored, not a resolved path, so it is looked up in PATH whenever the server
  // is started.
  EXPECT_EQ(entry_for_command_type(cli::CommandType::Path),
            (McpServerEntry{"vorn", {"mcp", "server"}, {}}));
}

}  // namespace
