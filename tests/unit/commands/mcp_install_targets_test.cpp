// The targets that install through a link, a TOML text or another program's
// command line: what they build, as tables.
#include <gtest/gtest.h>

#include <sstream>

#include "commands/mcp_install/common.hpp"
#include "commands/mcp_install/targets.hpp"
#include "commands/mcp_install/toml_reader.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/toml_document.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

using namespace vorn;
using namespace vorn::commands::mcp_install;
namespace fs = std::filesystem;

namespace {

const McpServerEntry kNpx{"npx", {"-y", "@vexa-vyrel/vorn@latest", "mcp", "server"}, {}};
const McpServerEntry kPlain{"vorn", {"mcp", "server"}, {}};

// Takes the two hex digits after a % as one byte, so %7B gives "{". Other characters are kept, a +
// included, so a + that should have been encoded is not hidden as a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Gathers 6 bits a letter and gives out a byte whenever 8 are there. For "ey", 30 and 50 make
// 1970; shifted right by the 4 bits left over that is 123, "{". Bits already used stay in the
// number and are masked off by 0xff. Padding ends the text.
std::string base64_decode(std::string_view text) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST(McpInstallLinks, Encodings) {
  // The payload is compact JSON with its keys in alphabetical order, percent-encoded whole:
  // %7B%22args%22%3A stands for {"args":.
  EXPECT_EQ(vorn::commands::mcp_install::vscode::install_link("vscode", "vorn", kPlain),
            "vscode:mcp/install?%7B%22args%22%3A%5B%22mcp%22%2C%22server%22%5D%2C%22command%22%3A"
            "%22vorn%22%2C%22name%22%3A%22vorn%22%7D");
  struct Case {
    std::string name;
    McpServerEntry entry;
  };
  // A space, letters outside ASCII and backslashes each pass through JSON and then the link's
  // encoding; the round trip below must give them back.
  const std::vector<Case> cases = {
      {"vorn", kPlain},
      {"my server", kNpx},
      {"ünï", {"C:\\Tools\\vorn.exe", {"mcp", "server", "--update"}, {}}},
      // Bytes that give "+" and "/" in base64.
      {"x", {"~~~", {}, {}}},
      {"y", {"ÿÿ", {}, {}}},
  };
  for (const auto& c : cases) {
    std::string vs = vorn::commands::mcp_install::vscode::install_link("vscode-insiders", c.name, c.entry);
    const std::string prefix = "vscode-insiders:mcp/install?";
    ASSERT_EQ(vs.substr(0, prefix.size()), prefix);
    std::string payload = vs.substr(prefix.size());
    // Only unreserved characters and % may be left, so nothing in the payload can be read as part
    // of the link's syntax.
    EXPECT_EQ(payload.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    // Compared as parsed JSON; the LM Studio config below is compared as text, so there key order
    // and spacing count too.
    Json decoded = Json::parse(percent_decode(payload));
    EXPECT_EQ(decoded, (Json{{"args", c.entry.args}, {"command", c.entry.command}, {"name", c.name}}));

    std::string lm = lm_studio::install_link(c.name, c.entry);
    // Here the name is a query parameter of its own and the config holds only the command and
    // arguments.
    const std::string head = "lmstudio://add_mcp?name=" + util::percent_encode(c.name) + "&config=";
    ASSERT_EQ(lm.substr(0, head.size()), head) << lm;
    std::string config = lm.substr(head.size());
    // These three occur in base64 but can mean something in a query, + often a space, so they must
    // come percent-encoded.
    EXPECT_EQ(config.find_first_of("+/="), std::string::npos) << config;
    EXPECT_EQ(base64_decode(percent_decode(config)),
              (Json{{"args", c.entry.args}, {"command", c.entry.command}}).dump());
  }
  // The JSON is 42 bytes, a multiple of 3, so its base64 is 56 letters without padding.
  EXPECT_EQ(lm_studio::install_link("vorn", kPlain),
            "lmstudio://add_mcp?name=vorn&config=eyJhcmdzIjpbIm1jcCIsInNlcnZlciJdLCJjb21tYW5kIjoidm9ybiJ9");
  // The first 33 characters reach into the name, far enough to show its space as %20.
  EXPECT_EQ(lm_studio::install_link("my server", kPlain).substr(0, 33),
            "lmstudio://add_mcp?name=my%20serv");
  // A backslash is escaped by JSON first, then each one is percent-encoded.
  EXPECT_NE(vorn::commands::mcp_install::vscode::install_link("vscode", "v", {"C:\\vorn", {}, {}}).find("C%3A%5C%5Cvorn"),
            std::string::npos);
}

TEST(McpInstallGemini, AlternativeCommandLine) {
  // The arguments are joined by spaces into the one word after --args. The command and that word
  // are quoted whatever they hold, the name only when it needs it, and an entry without arguments
  // still gets ''.
  EXPECT_EQ(gemini_cli::cli_alternative("vorn", kNpx),
            "      gemini mcp add vorn --command 'npx' --args '-y @vexa-vyrel/vorn@latest mcp "
            "server'");
  EXPECT_EQ(gemini_cli::cli_alternative("a b", {"/opt/v", {}, {}}),
            "      gemini mcp add 'a b' --command '/opt/v' --args ''");
  // Pasted, a path stays the path: nothing in it expands.
  EXPECT_EQ(gemini_cli::cli_alternative("vorn", {"/home/$USER/`x`/it's/vorn", {"mcp"}, {}}),
            "      gemini mcp add vorn --command '/home/$USER/`x`/it'\\''s/vorn' --args 'mcp'");
}

TEST(McpInstallCursor, PathFormHasNoUpdateFlag) {
  EXPECT_EQ(cursor::path_server_entry("/opt/my tools/vorn"),
            (McpServerEntry{"/opt/my tools/vorn", {"mcp", "server"}, {}}));
}

// What render_server_block makes of kNpx. The replaced files below hold it after the rest of the
// text, since a table is moved to the end and not changed in place.
const std::string kBlock =
    "[mcp_servers.vorn]\ncommand = \"npx\"\nargs = [\"-y\", \"@vexa-vyrel/vorn@latest\", \"mcp\", "
    "\"server\"]\n";

TEST(McpInstallCodex, Texts) {
  // Held for the whole test, since these codex functions are called without install, which brings
  // a reader of its own.
  const toml_reader::ScopedReader reader;
  EXPECT_EQ(codex::render_server_block("vorn", kNpx), kBlock);
  // Backslashes and quotes are escaped as in a TOML basic string, so the path reads back
  // unchanged.
  EXPECT_EQ(codex::render_server_block("w", {"C:\\Tools\\vorn.exe", {"a\\b", "q\"t"}, {}}),
            "[mcp_servers.w]\ncommand = \"C:\\\\Tools\\\\vorn.exe\"\nargs = [\"a\\\\b\", \"q\\\"t\"]\n");
  EXPECT_EQ(codex::render_server_block("e", {"x", {}, {}}), "[mcp_servers.e]\ncommand = \"x\"\nargs = []\n");

  // One differs from kNpx only in its arguments, the other in its command as well: both must count
  // as a different registration.
  const McpServerEntry other_args{"npx", {"--other"}, {}};
  const McpServerEntry other_command{"/opt/vorn", {"mcp", "server", "--update"}, {}};
  const std::string other_block = codex::render_server_block("vorn", other_command);
  // One row gives the same file to three functions: whether it already holds kNpx, what adding
  // makes of it, and what a forced replacement makes of it. Where no table of the server exists,
  // adding and replacing give the same text.
  struct Case {
    const char* title;
    std::optional<std::string> existing;
    bool matches;
    std::string added;     // add_server_block's result or its error
    std::string replaced;  // replace_server_block's result
  };
  const std::string exists = "Server 'vorn' already exists in configuration. Use --force to overwrite.";
  // Blank lines at the end shrink to one line break before the new table: the three after model
  // become one. A missing file gives the table alone, an empty one a line break first. A cut runs
  // from the server's header to the next header, so the "# note" after the old table goes with it.
  // Appending leaves CRLF inside the text alone and changes just the last; after a cut the lines
  // end in LF, as the last row shows.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, kBlock, kBlock},
      {"empty file", "", false, "\n" + kBlock, "\n" + kBlock},
      {"other settings", "model = \"o3\"\n\n\n", false, "model = \"o3\"\n" + kBlock,
       "model = \"o3\"\n" + kBlock},
      {"CRLF kept on append", "a = 1\r\nb = 2\r\n", false, "a = 1\r\nb = 2\n" + kBlock,
       "a = 1\r\nb = 2\n" + kBlock},
      {"same command and arguments", "x = 1\n" + kBlock, true, exists, "x = 1\n" + kBlock},
      // A table without the entry's arguments (its `-d SERIAL`, say) is another registration.
      {"same command, other arguments", codex::render_server_block("vorn", other_args), false,
       exists, "\n" + kBlock},
      {"other command", "x = 1\n" + other_block + "\n# note\n[other]\ny = 2\n", false, exists,
       "x = 1\n[other]\ny = 2\n" + kBlock},
      {"sub-table kept", other_block + "[mcp_servers.vorn.env]\nA = \"1\"\n", false, exists,
       "[mcp_servers.vorn.env]\nA = \"1\"\n" + kBlock},
      {"two tables", other_block + "[a]\n" + other_block, false, exists, "[a]\n" + kBlock},
      // The file is read as TOML: a header in a comment or a string is none.
      {"header only in a comment", "# [mcp_servers.vorn]\nz = 1\n", false,
       "# [mcp_servers.vorn]\nz = 1\n" + kBlock, "# [mcp_servers.vorn]\nz = 1\n" + kBlock},
      {"a comment, then the command", "# [mcp_servers.vorn]\ncommand = \"npx\"\n", false,
       "# [mcp_servers.vorn]\ncommand = \"npx\"\n" + kBlock,
       "# [mcp_servers.vorn]\ncommand = \"npx\"\n" + kBlock},
      {"header inside a multi-line string", "s = \"\"\"\n[mcp_servers.vorn]\n\"\"\"\n", false,
       "s = \"\"\"\n[mcp_servers.vorn]\n\"\"\"\n" + kBlock,
       "s = \"\"\"\n[mcp_servers.vorn]\n\"\"\"\n" + kBlock},
      // Headers as TOML allows them to be written.
      {"indented header", "  [mcp_servers.vorn]\n  command = \"/opt/vorn\"\n[other]\ny = 2\n", false,
       exists, "[other]\ny = 2\n" + kBlock},
      {"spaces, quotes and a comment in the header",
       "[ mcp_servers . \"vorn\" ] # mine\n" + kBlock.substr(kBlock.find('\n') + 1) + "[b]\n", true,
       exists, "[b]\n" + kBlock},
      {"parent table, then the server", "[mcp_servers]\n[mcp_servers.vorn]\ncommand = \"x\"\n", false,
       exists, "[mcp_servers]\n" + kBlock},
      {"other server whose name begins alike", "[mcp_servers.vorn2]\ncommand = \"x\"\n", false,
       "[mcp_servers.vorn2]\ncommand = \"x\"\n" + kBlock,
       "[mcp_servers.vorn2]\ncommand = \"x\"\n" + kBlock},
      {"a bracket line inside the table's multi-line string",
       "[mcp_servers.vorn]\ncommand = \"/opt/vorn\"\nnote = \"\"\"\n[x]\n\"\"\"\n[b]\nc = 1\n", false,
       exists, "[b]\nc = 1\n" + kBlock + "note = \"[x]\\u000A\"\n"},
      // What vorn does not write of the table goes into the new one, as TOML
      // writes it on one line; a table with a header of its own stays where it is.
      {"the table's other members",
       other_block + "env = { A = \"1\" } # mine\nstartup_timeout_sec = 20\ntools.x = \"y\"\n"
                     "\"a key\" = [1, { b = true }]\n[mcp_servers.vorn.more]\nc = 2\n",
       false, exists,
       "[mcp_servers.vorn.more]\nc = 2\n" + kBlock +
           "\"a key\" = [1, { b = true }]\nenv = { A = \"1\" }\nstartup_timeout_sec = 20\n"
           "tools = { x = \"y\" }\n"},
      // A remote server's own members go, with their tables; the user's stay.
      {"a remote server's table",
       "[mcp_servers.vorn]\nurl = \"u\"\nbearer_token = \"t\"\nenv_http_headers = { A = \"B\" }\n"
       "startup_timeout_sec = 5\n[mcp_servers.vorn.http_headers]\nA = \"b\"\n"
       "[mcp_servers.vorn.env]\nK = \"v\"\n[b]\n",
       false, exists,
       "[mcp_servers.vorn.env]\nK = \"v\"\n[b]\n" + kBlock + "startup_timeout_sec = 5\n"},
      {"a multi-line array in the table",
       "[mcp_servers.vorn]\ncommand = \"/opt/vorn\"\nargs = [\n[\"x\"],\n]\n[b]\n", false, exists,
       "[b]\n" + kBlock},
      // A file that names the table twice does not parse; --force mends it.
      {"the table twice", other_block + "  " + kBlock, false, exists, "\n" + kBlock},
      {"CRLF after a cut", "a = 1\r\n" + other_block + "[b]\r\nc = 2\r\n", false, exists,
       "a = 1\n[b]\nc = 2\n" + kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(codex::server_block_matches(c.existing.value_or(""), "vorn", kNpx), c.matches);
    std::string added;
    try {
      // An existing table makes adding throw, even when it matches: the error's text then stands
      // in for the result, so one column of the rows serves both.
      added = codex::add_server_block(c.existing, "vorn", kNpx);
    } catch (const std::exception& e) {
      added = e.what();
    }
    EXPECT_EQ(added, c.added);
    std::string replaced = codex::replace_server_block(c.existing, "vorn", kNpx);
    EXPECT_EQ(replaced, c.replaced);
    // What the installer writes is TOML that Codex can read, holding the entry.
    Json table;
    // Equal text alone would not show that it parses, so the result is read back; even the file
    // that names the table twice must come out readable.
    ASSERT_NO_THROW(table = test::read_toml_document(replaced)) << replaced;
    EXPECT_EQ(table["mcp_servers"]["vorn"]["command"], "npx");
    EXPECT_EQ(table["mcp_servers"]["vorn"]["args"], kNpx.to_json()["args"]);
  }
}

// The change display shows the user's config.toml with the values of every
// server's environment variables and headers, and of every key that names a
// secret, as "…", however TOML lets them be written, and every other line as
// it was. Tables are told from what the reader found, so a bracket line in a
// string opens none.
TEST(McpInstallCodex, ShownTextHidesTokens) {
  const toml_reader::ScopedReader reader;
  // Keys are judged by their words: GITHUB_TOKEN, X-Api-Key and APIKey are hidden, hotkeys, monkey
  // and base_keymap are not. A name right under the top mcp_servers is a server's, so one called
  // tokens keeps its args. In args, a flag such as --vexa-plim-token hides the word after it, and
  // --api-key=s what follows the =. An address loses its user part, query and fragment but keeps
  // host and path.
  struct Case {
    const char* title;
    std::string text;
    std::string shown;
  };
  // A hidden value becomes the string "…", and each further line it took becomes a bare …, so the
  // lines keep their number: C with its array over three lines stays three lines. Inline tables
  // keep their keys and are hidden value by value; one broken over several lines is hidden whole.
  // A text that does not parse, such as one with a table twice, still has its values hidden.
  const Case cases[] = {
      {"a table of its own, its comments hidden as its values",
       "[mcp_servers.x]\ncommand = \"x\" # mine\n[mcp_servers.x.env]\nA = \"s\"\n'B C' = 's' # was t\n"
       "  # TOKEN = \"s\"\n\n[b]\n# kept\n",
       "[mcp_servers.x]\ncommand = \"x\" # mine\n[mcp_servers.x.env]\nA = \"…\"\n'B C' = \"…\" …\n"
       "…\n\n[b]\n# kept\n"},
      {"inline tables, a comment after one",
       "[mcp_servers.x]\nenv = { A = \"s\", \"B\" = 's,}' } # mine\n"
       "http_headers = {Authorization=\"Bearer t\"}\nenv_vars = [\"A\"]\n",
       "[mcp_servers.x]\nenv = { A = \"…\", \"B\" = \"…\" } # mine\n"
       "http_headers = {Authorization=\"…\"}\nenv_vars = [\"A\"]\n"},
      {"a server as an inline table, and tables in an array",
       "[mcp_servers]\nx = { command = \"c\", env = { A = \"s\", B.C = \"s\" }, args = [\"a\"] }\n"
       "y = [{ http_headers = { H = [\"s\", 1] } }, { env = \"kept\" }, [{ env = { A = 's' } }]]\n",
       "[mcp_servers]\nx = { command = \"c\", env = { A = \"…\", B.C = \"…\" }, args = [\"a\"] }\n"
       "y = [{ http_headers = { H = \"…\" } }, { env = \"kept\" }, [{ env = { A = \"…\" } }]]\n"},
      {"keys with escapes, as the reader reads them",
       "[mcp_servers.x.\"e\\u006ev\"]\nA = \"s\"\n[mcp_servers.y]\n\"\\u0065nv\" = { A = \"s\" }\n",
       "[mcp_servers.x.\"e\\u006ev\"]\nA = \"…\"\n[mcp_servers.y]\n\"\\u0065nv\" = { A = \"…\" }\n"},
      {"dotted keys, in the server's table and from the top",
       "mcp_servers.y.env.A = \"s\"\n[mcp_servers.x]\nenv . \"B\" = \"s\"\nenv_x = \"kept\"\n",
       "mcp_servers.y.env.A = \"…\"\n[mcp_servers.x]\nenv . \"B\" = \"…\"\nenv_x = \"kept\"\n"},
      {"a value of several lines",
       "[mcp_servers.x.env]\nA = \"\"\"\ns\nt\"\"\"\nB = '''s'''\nC = [\n\"s\",\n]\n[b]\nc = 1\n",
       "[mcp_servers.x.env]\nA = \"…\"\n…\n…\nB = \"…\"\nC = \"…\"\n…\n…\n[b]\nc = 1\n"},
      {"an inline table of several lines is no TOML, and hidden whole",
       "[mcp_servers.x]\nenv = { A = \"s\",\n}\n", "[mcp_servers.x]\nenv = \"…\"\n…\n"},
      {"a bracket line inside a string opens no table",
       "s = \"\"\"\n[mcp_servers.x.env]\nA = \"kept\"\n\"\"\"\n",
       "s = \"\"\"\n[mcp_servers.x.env]\nA = \"kept\"\n\"\"\"\n"},
      {"a text that does not read",
       "[mcp_servers.x.env]\nA = \"s\"\n[mcp_servers.x.env]\nA = \"t\"\n",
       "[mcp_servers.x.env]\nA = \"…\"\n[mcp_servers.x.env]\nA = \"…\"\n"},
      {"keys that name a secret, whatever their values",
       "[mcp_servers.x]\nbearer_token = \"t\"\nBearer_Token_Env_Var = 'T'\ntokens = [\"a\", 1]\n"
       "settings = { apiKey = \"s\", region = \"eu\", client_secret = { a = 1 } }\n"
       "[mcp_servers.x.oauth.client_secret]\nid = \"s\"\n[mcp_servers.x.settings]\n"
       "password = \"\"\"\ns\n\"\"\"\nregion = \"eu\"\n",
       "[mcp_servers.x]\nbearer_token = \"…\"\nBearer_Token_Env_Var = \"…\"\ntokens = \"…\"\n"
       "settings = { apiKey = \"…\", region = \"eu\", client_secret = { a = \"…\" } }\n"
       "[mcp_servers.x.oauth.client_secret]\nid = \"…\"\n[mcp_servers.x.settings]\n"
       "password = \"…\"\n…\n…\nregion = \"eu\"\n"},
      {"keys by their words: a server's name is the user's",
       "[mcp_servers.hotkeys]\ncommand = \"c\"\n[mcp_servers.api_key.env]\nA = \"s\"\n"
       "[mcp_servers]\ntokens = { args = [\"a\"], max_tokens = 5 }\n[mcp_servers.x]\n"
       "base_keymap = \"b\"\nkeyboard = 1\nmonkey = 2\nX-Api-Key = \"s\"\nGITHUB_TOKEN = \"s\"\n"
       "APIKey = \"s\"\n[x.mcp_servers.y]\ntoken = \"s\"\n[x.mcp_servers.keys]\nA = \"s\"\n",
       "[mcp_servers.hotkeys]\ncommand = \"c\"\n[mcp_servers.api_key.env]\nA = \"…\"\n"
       "[mcp_servers]\ntokens = { args = [\"a\"], max_tokens = 5 }\n[mcp_servers.x]\n"
       "base_keymap = \"b\"\nkeyboard = 1\nmonkey = 2\nX-Api-Key = \"…\"\nGITHUB_TOKEN = \"…\"\n"
       "APIKey = \"…\"\n[x.mcp_servers.y]\ntoken = \"…\"\n[x.mcp_servers.keys]\nA = \"…\"\n"},
      {"secrets in a command line's words and in an address",
       "[mcp_servers.x]\nargs = [\"--vexa-plim-token\", \"s\", \"--api-key=s\", \"-token\", 1, "
       "'TOKEN=s', \"--name\", \"n\", \"Authorization: Bearer s\"]\n"
       "url = \"https://u:p@h/p?api_key=s#f\"\nserver_url = 'http://h:1/p'\n"
       "env = { A = \"--token\", B = \"c\" }\n",
       "[mcp_servers.x]\nargs = [\"--vexa-plim-token\", \"…\", \"--api-key=…\", \"-token\", \"…\", "
       "\"TOKEN=…\", \"--name\", \"n\", \"Authorization: …\"]\n"
       "url = \"https://…@h/p?…#…\"\nserver_url = 'http://h:1/p'\n"
       "env = { A = \"…\", B = \"…\" }\n"},
      {"a command line of several lines",
       "[mcp_servers.x]\nargs = [\n  \"mcp\", \"--vexa-plim-token\",\n  \"s\", # the token\n"
       "  { api_key = \"s\" }, \"https://h/?k=s\", \"--token\",\n\"s\"]\nurl = 'h'\n",
       "[mcp_servers.x]\nargs = [\n  \"mcp\", \"--vexa-plim-token\",\n  \"…\", # the token\n"
       "  { api_key = \"…\" }, \"https://h/?…\", \"--token\",\n\"…\"]\nurl = 'h'\n"},
      {"a byte order mark and CRLF", "\xEF\xBB\xBF[x.env]\r\nA = \"s\"\r\nmodel = 1",
       "\xEF\xBB\xBF[x.env]\nA = \"…\"\nmodel = \"…\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The shown text ends its lines in LF and gets a last line break, as the CRLF row shows, so it
    // is no byte-for-byte copy of the file.
    EXPECT_EQ(codex::with_values_hidden(c.text), c.shown);
  }
}

// A private home for the Codex installer, confirming on its own.
struct CodexHome {
  // Declared first because env and file are built from its path. Members are created in this order
  // and destroyed in reverse, so env ends before the directory it names goes.
  test::TempDir home;
  test::ScopedEnv env{{"HOME", home.path().string()}};
  std::ostringstream out;
  std::istringstream in;
  Console console{out, in};
  // The input stream is empty, so nothing could answer a question; confirm makes one unnecessary.
  // /bin/sh stands for an executable that exists, so its path can be resolved.
  CommonInstallArgs args = [] {
    CommonInstallArgs a;
    a.confirm = true;
    a.executable = "/bin/sh";
    return a;
  }();
  fs::path file = home / ".codex" / "config.toml";
};

TEST(McpInstallCodex, InstallWritesReadableToml) {
  CodexHome h;
  // Names the seven members by reference and in their declared order; a change to args is a change
  // to h.args. A member added or moved in CodexHome has to be followed here.
  auto& [home, env, out, in, console, args, file] = h;
  test::write_file(file, "model = \"o3\" # mine\r\n");
  codex::install(console, args);
  // The install's TOML reader ended with it.
  EXPECT_EQ(test::live_children(), std::vector<pid_t>{});
  Json table = test::read_toml_document(test::read_file(file));
  EXPECT_EQ(table["model"], "o3");
  // The installer writes the resolved path: /bin/sh is a link on many systems, so a comparison
  // with the plain name would fail there.
  EXPECT_EQ(table["mcp_servers"]["vorn"]["command"], fs::canonical("/bin/sh").string());
  // The backup is the old file byte for byte, its CRLF and comment included.
  EXPECT_EQ(test::read_file(home / ".codex" / "config.toml.bak"), "model = \"o3\" # mine\r\n");

  // Each of these would break a bare TOML header or change its meaning: nothing at all, a space, a
  // dot that would open a sub-table, and a closing bracket.
  for (const std::string bad : {"", "my server", "a.b", "x]"}) {
    args.name = bad;
    try {
      codex::install(console, args);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid server name '" + bad +
                    "' for Codex: use only letters, digits, '-' and '_'");
    }
  }
}

TEST(McpInstallCodex, StringsAndCommentsAreLeftToTheReader) {
  CodexHome h;
  auto& [home, env, out, in, console, args, file] = h;
  // Lines in the strings look like headers, an escaped quote comes before two more that end
  // nothing, and the two-byte letter stands in strings, comments and quoted keys, where TOML
  // allows characters outside ASCII.
  const std::string text =
      "note = \"\"\"\n[,not a header] \\\"\"\"\n  \"\"\"\nraw = '''\n[=x]\n'''  # [,\n"
      "name = \"\xc3\x92\" # \xc3\x92\n"
      // Strings in arrays broken across lines, and keys of inline tables.
      "list = [\n  [\n    \"\xc3\x92\", '\xc3\x92' # \xc3\x92\n  ],\n"
      "  { a.\"\xc3\x92\" = \"\"\"\xc3\x92\"\"\" },\n]\n";
  test::write_file(file, text);
  codex::install(console, args);
  const std::string written = test::read_file(file);
  Json table;
  ASSERT_NO_THROW(table = test::read_toml_document(written)) << written;
  // The line break right after the opening quotes is not part of the value. The escaped quote and
  // the two after it do not close the string, so they read as three quotes.
  EXPECT_EQ(table["note"], "[,not a header] \"\"\"\n  ");
  EXPECT_EQ(table["raw"], "[=x]\n");
  EXPECT_EQ(table["name"], "\xc3\x92");
  EXPECT_EQ(table["list"][0][1], "\xc3\x92");
  EXPECT_EQ(table["list"][1]["a"]["\xc3\x92"], "\xc3\x92");
  // The text ends in one line break, so the new table is added after it and no byte before
  // changes.
  EXPECT_EQ(written.substr(0, text.size()), text);
}

TEST(McpInstallCodex, ForceReplacesAnIndentedTable) {
  CodexHome h;
  auto& [home, env, out, in, console, args, file] = h;
  // Without it the existing table would make the install fail.
  args.force = true;
  test::write_file(file, "model = \"o3\"\n  [mcp_servers.vorn]\n  command = \"old\"\n");
  codex::install(console, args);
  const std::string written = test::read_file(file);
  Json table;
  // Were the indented header missed, the file would name the table twice and this read would
  // throw.
  ASSERT_NO_THROW(table = test::read_toml_document(written)) << written;
  EXPECT_EQ(table["model"], "o3");
  EXPECT_EQ(table["mcp_servers"]["vorn"]["command"], fs::canonical("/bin/sh").string());
}

TEST(McpInstallCodex, UnreadableResultIsNotWritten) {
  struct Case {
    const char* title;
    std::string text;
    bool force;
    std::string error;  // after "{file}"
  };
  const std::string unreadable = "The change would leave {file} unreadable by Codex (Error while "
                                 "parsing table header: ";
  const std::string stopped = "Failed to parse config.toml: the TOML reader stopped on this text";
  const std::string list_of_tables =
      "The change would not register 'vorn' in {file}: there `mcp_servers` is a list of tables, "
      "not the table Codex reads; the file is left as it is";
  // Four kinds of refusal: the file does not parse, the changed text would not, the reader ends on
  // the text, or the result parses but puts the server elsewhere or loses a member. The forced
  // rows are refused as well. Columns count characters from 1, so in "[broken" the line break is
  // at 8, and the two-byte letter takes one column. A literal is split after \x92 because the e
  // would otherwise join the hex escape.
  const std::vector<Case> cases = {
      {"file that does not parse", "[broken\n", false,
       "Failed to parse config.toml: Error while parsing table header: expected ']', saw '\\n' at "
       "line 1 column 8"},
      {"file that does not parse, forced", "x = \n", true,
       "Failed to parse config.toml: Error while parsing key-value pair: expected value, saw '\\n' "
       "at line 1 column 5"},
      {"server written as an inline table", "mcp_servers = { vorn = { command = \"x\" } }\n", true,
       unreadable + "cannot insert 'mcp_servers.vorn' into existing inline table at line 3 column "
                    "1); the file is left as it is"},
      {"server written as dotted keys", "mcp_servers.vorn.command = \"x\"\n", true,
       unreadable + "cannot redefine existing table 'mcp_servers.vorn' at line 2 column 1); the file "
                    "is left as it is"},
      // TOML allows a control character nowhere; the error says where it is.
      {"control character after a bracket", "x = 1\n  [\x01a]\n", false,
       "Failed to parse config.toml: a control character is not allowed at line 2 column 4"},
      // Texts on which the TOML reader stops (it runs in a child, which ends
      // on them instead of the program).
      {"header whose key starts with a comma", "x = 1\n[,mcp_servers.vorn]\n", false, stopped},
      {"header broken by a line break", "[\n[mcp_servers.other]\n", false, stopped},
      {"list header whose key starts with a comment sign, forced", "[[ #a]]\n", true, stopped},
      {"array closed by a brace, after a setting", "model = \"x\"\nx = [}\n", false, stopped},
      {"array closed by a brace after a space", "x = [ }\n", false, stopped},
      {"array closed by a brace in an inline table, forced", "y = {x = [}\n", true, stopped},
      {"array of arrays closed by a brace", "k = [[}\"x\"]]\n", false, stopped},
      {"brace after a comma in an array, forced", "x = [1, }]\n", true, stopped},
      {"letter after the T of a date", "d = 1979-05-27Tc07:32:00Z\n", false, stopped},
      // Outside strings and comments TOML is ASCII.
      {"character outside ASCII in a header's key", "x = 1\n[[mcp_serv\xc3\x92" "e\n", false,
       "Failed to parse config.toml: Error while parsing table header: expected ']', saw "
       "'\xc3\x92' at line 2 column 11"},
      {"character outside ASCII after a value, forced", "a = \"\xc3\x92\" \xc3\x92\n", true,
       "Failed to parse config.toml: Error while parsing key-value pair: expected a comment or "
       "whitespace, saw '\xc3\x92' at line 1 column 9"},
      {"character outside ASCII after quotes in a malformed value",
       "x =-vy[vm\"\"\"serv\xc3\x92" "e\n", false,
       "Failed to parse config.toml: Error while parsing floating-point: expected decimal digit, "
       "saw 'v' at line 1 column 5"},
      {"character outside ASCII in quotes after a number's dot", "x = 1.\"\xc3\x92\"\n", false,
       "Failed to parse config.toml: Error while parsing floating-point: expected decimal digit, "
       "saw '\"' at line 1 column 7"},
      // Read as TOML, the appended table would land in the list's last entry.
      {"servers as a list of tables", "[[mcp_servers]]\nx = 1\n", false, list_of_tables},
      {"servers as a list of tables, forced", "[[mcp_servers]]\n[[mcp_servers]]\n", true,
       list_of_tables},
      // A table of dotted keys that a header below extends has no one-line
      // form to carry it into the new table.
      {"a dotted table extended by a header, forced",
       "[mcp_servers.vorn]\ncommand = \"x\"\nenv.A = \"1\"\n[mcp_servers.vorn.env.more]\nB = \"2\"\n",
       true,
       "The change would not keep what the table of 'vorn' in {file} holds beside its command and "
       "args; the file is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new home for each row, so no file or backup of an earlier one is left.
    CodexHome h;
    auto& [home, env, out, in, console, args, file] = h;
    args.force = c.force;
    test::write_file(file, c.text);
    // Stays empty if install succeeds, and the comparison below then fails.
    std::string error;
    try {
      codex::install(console, args);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::string expected = c.error;
    // The home's path differs between runs, so the rows write {file}, 6 characters, and it is
    // filled in here. No row has it more than once.
    if (auto at = expected.find("{file}"); at != std::string::npos) {
      expected.replace(at, 6, file.string());
    }
    EXPECT_EQ(error, expected);
    EXPECT_EQ(test::read_file(file), c.text);
    // No backup either: a refused change must leave nothing beside the file.
    EXPECT_FALSE(fs::exists(home / ".codex" / "config.toml.bak"));
  }
}

TEST(McpInstallClaudeCode, DisplayQuoting) {
  // Quotes go around a word that is empty or holds a space, a backslash, a quote or a letter
  // outside ASCII; marks such as @ / - = : . and _ need none. Inside, a backslash or quote gets a
  // backslash, so C:\Tools is shown as C:\\Tools. The line to paste, tested below, follows the
  // shell's rules instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"@vexa-vyrel/vorn@latest", "@vexa-vyrel/vorn@latest"},
      {"-y", "-y"},
      {"a=b:c_d.e", "a=b:c_d.e"},
      {"C:\\Tools\\vorn.exe", "\"C:\\\\Tools\\\\vorn.exe\""},
      {"/opt/my tools/vorn", "\"/opt/my tools/vorn\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"é", "\"é\""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(vorn::commands::mcp_install::quote_for_display(text), shown);
  }
}

// The line to paste is quoted for a shell: single quotes where a word needs
// any, so that `$`, a backquote or `\` of a path stays as it is.
TEST(McpInstallClaudeCode, APasteLineQuotedForTheShell) {
  // The -- ends claude's own options, so that -y goes to npx.
  EXPECT_EQ(claude_code::display_line("vorn", kNpx),
            "claude mcp add vorn -- npx -y @vexa-vyrel/vorn@latest mcp server");
  // An empty argument has to be shown as '' or it would vanish from the pasted line.
  EXPECT_EQ(claude_code::display_line("my vorn", {"/home/$USER/`x`/vorn", {"mcp", ""}, {}}),
            "claude mcp add 'my vorn' -- '/home/$USER/`x`/vorn' mcp ''");
  // A single quote cannot stand inside single quotes: the string is closed, \' is written and the
  // string is opened again.
  EXPECT_EQ(claude_code::display_line("vorn", {"C:\\Tools\\it's.exe", {}, {}}),
            "claude mcp add vorn -- 'C:\\Tools\\it'\\''s.exe'");
}

}  // namespace
