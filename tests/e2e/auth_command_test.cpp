#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/as_root.hpp"
#include "support/account_peer.hpp"
#include "support/closed_port.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/refused_file.hpp"
#include "support/secret_service.hpp"
#include "support/vorn_runner.hpp"
#include "util/text.hpp"

namespace {

using vorn::test::AccountPeer;
using vorn::test::VornRunner;
using Json = nlohmann::json;

// vorn against the fake, tokens in files only.
struct PeerSetup {
  explicit PeerSetup(std::vector<std::string> peer_options = {}) : peer(std::move(peer_options)) {
    peer.attach(vorn);
    vorn.set_env("VORN_NO_KEYRING", "1");
  }
  AccountPeer peer;
  VornRunner vorn;
};

// A stand-in for the desktop's URL opener on a private PATH: it records each
// URL and, like a browser, follows a web address and its redirects.
void install_opener(VornRunner& vorn, const std::string& follow_with) {
  const auto bin = vorn.home() / "bin";
  vorn::test::write_file(bin / "xdg-open",
                         "#!/bin/sh\necho \"$1\" >> \"" + (vorn.home() / "opened.txt").string() +
                             "\"\ncase \"$1\" in http*) " + follow_with + " ;; esac\n",
                         0755);
  vorn.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  vorn.set_env("BROWSER", std::nullopt);
  vorn.set_env("DISPLAY", std::nullopt);
}

const std::string kCurl = "curl -sSL -o /dev/null \"$1\"";

TEST(AuthCommand, StatusTokenAndProfileTokenWithoutSignIn) {
  PeerSetup s;
  auto quick = s.vorn.run({"auth", "status", "--quick"});
  EXPECT_EQ(quick.exit_code, 0);
  EXPECT_EQ(quick.out,
            "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  vorn auth login\n\n"
            "Or set the VORN_TOKEN environment variable.\n");
  auto json = s.vorn.run({"auth", "status", "--json"});
  EXPECT_EQ(json.out,
            "{\n  \"authenticated\": false,\n  \"email\": null,\n  \"name\": null,\n  \"source\": "
            "null,\n  \"user_id\": null\n}\n");
  EXPECT_TRUE(s.peer.requests().empty());

  auto token = s.vorn.run({"auth", "token"});
  EXPECT_EQ(token.exit_code, 1);
  EXPECT_EQ(token.out, "");
  EXPECT_EQ(token.err, "No authentication token found.\nRun 'vorn auth login' to authenticate.\n");
  auto profile = s.vorn.run({"auth", "profile-token"});
  EXPECT_EQ(profile.exit_code, 1);
  EXPECT_EQ(profile.err.rfind("No profile token found in keychain or auth config file.\n", 0), 0u);
  EXPECT_EQ(profile.err.find("Error:"), std::string::npos);

  vorn::test::write_file(s.vorn.config_dir() / "auth.json",
                         R"({"user_token":"ACC7","profile_token":"PROF-7"})");
  auto full = s.vorn.run({"auth", "status"});
  EXPECT_EQ(full.out,
            "Authentication: ✓ Authenticated\nToken source: auth/config file\nName: Ada Lovelace\n"
            "User ID: 1001\nEmail: ada@example.invalid\n");
  auto tok = s.vorn.run({"auth", "token", "--json"});
  EXPECT_EQ(tok.out, "{\n  \"source\": \"auth/config file\",\n  \"token\": \"ACC7\"\n}\n");
  auto prof = s.vorn.run({"auth", "profile-token", "--json"});
  EXPECT_EQ(prof.out, "{\n  \"source\": \"auth/config file\",\n  \"token\": \"PROF-7\"\n}\n");
  EXPECT_EQ(s.vorn.run({"auth", "profile-token"}).out, "PROF-7\n");
}

// An empty token is no token, wherever it is kept: every form of the status
// says "Not authenticated", `auth token` finds none, and nothing is sent.
// Spaces alone are none too; the keychain is a real one on a private bus.
TEST(AuthCommand, AnEmptyTokenIsNoToken) {
  const std::string not_authenticated =
      "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  vorn auth login\n\n"
      "Or set the VORN_TOKEN environment variable.\n";
  const std::string no_account =
      "{\n  \"authenticated\": false,\n  \"email\": null,\n  \"name\": null,\n  \"source\": "
      "null,\n  \"user_id\": null\n}\n";
  struct Case {
    const char* title;
    std::optional<std::string> env;  // VORN_TOKEN
    std::optional<std::string> auth_json, config_json, keychain;
  };
  const Case cases[] = {
      {"VORN_TOKEN empty", "", {}, {}, {}},
      {"VORN_TOKEN of spaces", "   ", {}, {}, {}},
      {"auth.json empty", {}, R"({"user_token":""})", {}, {}},
      {"auth.json of spaces", {}, R"({"user_token":"  ","user_id":"7"})", {}, {}},
      {"the legacy config.json empty", {}, {}, R"({"user_token":"","color":true})", {}},
      {"the keychain empty", {}, {}, {}, ""},
      {"the keychain of a space", {}, {}, {}, " "},
      {"every source empty", "", R"({"user_token":""})", R"({"user_token":""})", ""},
  };
  auto keyring = vorn::test::store_under_test(vorn::test::StoreUnderTest::GnomeKeyring);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    for (const auto& [name, value] : vorn::test::process_keyring().env()) s.vorn.set_env(name, value);
    s.vorn.set_env("VORN_TOKEN", c.env);
    if (c.auth_json) vorn::test::write_file(s.vorn.config_dir() / "auth.json", *c.auth_json);
    if (c.config_json) vorn::test::write_file(s.vorn.config_dir() / "config.json", *c.config_json);
    keyring->remove("vorn", "account_token");
    if (c.keychain) keyring->write("vorn", "account_token", *c.keychain);
    for (std::vector<std::string> args : {std::vector<std::string>{"auth", "status", "--quick"},
                                          std::vector<std::string>{"auth", "status"}}) {
      auto text = s.vorn.run(args);
      EXPECT_EQ(text.exit_code, 0) << text.err;
      EXPECT_EQ(text.out, not_authenticated) << args.back();
      args.push_back("--json");
      auto json = s.vorn.run(args);
      EXPECT_EQ(json.exit_code, 0) << json.err;
      EXPECT_EQ(json.out, no_account) << args[2];
    }
    auto token = s.vorn.run({"auth", "token"});
    EXPECT_EQ(token.exit_code, 1);
    EXPECT_EQ(token.out, "");
    EXPECT_EQ(token.err, "No authentication token found.\nRun 'vorn auth login' to authenticate.\n");
    EXPECT_TRUE(s.peer.requests().empty());
  }
  keyring->remove("vorn", "account_token");
}

// A token is printable ASCII. One that holds any other byte,
// wherever it is kept, is refused where it enters with where it came from:
// it is never printed and never sent, and logout still clears it.
TEST(AuthCommand, ATokenOfOtherBytesIsRefusedWhereItEnters) {
  struct Case {
    const char* title;
    std::optional<std::string> env;   // VORN_TOKEN
    std::optional<std::string> file;  // the token file's text
    std::vector<std::string> args;
    std::string origin;  // {file} stands for the token file's path
    const char* byte;
    const char* file_name = "auth.json";
  };
  const Case cases[] = {
      {"a title and a bell from VORN_TOKEN", "ACC\x1b]0;PWN\x07", std::nullopt, {"auth", "token"},
       "from the environment variable VORN_TOKEN", "4 is 0x1B"},
      {"a header in auth.json, sent to the account service", std::nullopt,
       R"({"user_token":"ACC1\r\nX-Injected: yes"})", {"auth", "status"},
       "in `{file}` (user_token)", "5 is 0x0D"},
      {"a clipboard write in the cached profile token", std::nullopt,
       R"({"user_token":"ACC1","profile_token":"PROF\u001b]52;c;cHdu\u0007"})",
       {"auth", "profile-token", "--json"}, "in `{file}` (profile_token)", "5 is 0x1B"},
      {"a C1 control sequence in the legacy config.json", std::nullopt,
       "{\"user_token\":\"ACC\xc2\x9b" "2J\"}", {"auth", "token", "--json"},
       "in `{file}` (user_token)", "4 is 0xC2", "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    const auto file = s.vorn.config_dir() / c.file_name;
    if (c.env) s.vorn.set_env("VORN_TOKEN", *c.env);
    if (c.file) vorn::test::write_file(file, *c.file);
    std::string origin = c.origin;
    if (auto at = origin.find("{file}"); at != std::string::npos) origin.replace(at, 6, file.string());
    auto r = s.vorn.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("Error: The token {} cannot be used: its byte {}, and a token "
                                 "holds only printable ASCII characters\n",
                                 origin, c.byte));
    EXPECT_TRUE(s.peer.requests().empty());
  }

  // Logout sends it nowhere and clears it all the same.
  PeerSetup s;
  const auto auth = s.vorn.config_dir() / "auth.json";
  vorn::test::write_file(auth, R"({"user_token":"ACC1\u0007","user_id":"7"})");
  auto out = s.vorn.run({"auth", "logout"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "⚠ Server-side invalidation failed; continuing with local cleanup\n  No profile token "
            "to clear\n  No account token to clear\n✓ Cleared token from auth config file\n\n"
            "Logout complete.\n");
  EXPECT_NE(out.err.find("The token in `" + auth.string() + "` (user_token) cannot be used: its "
                         "byte 5 is 0x07"),
            std::string::npos)
      << out.err;
  EXPECT_TRUE(s.peer.requests().empty());
  EXPECT_EQ(vorn::test::read_file(auth), R"({"user_id":"7"})");
}

// A sign-in whose answer holds a token of other bytes, or an empty one,
// stores, prints and sends nothing of it.
TEST(AuthCommand, SignInRefusesATokenOfOtherBytesOrNone) {
  struct Case {
    const char* token;
    const char* cause;
  };
  const Case cases[] = {
      {"ACC\x1b]0;PWN\x07",
       "The token in the sign-in service's answer cannot be used: its byte 4 is 0x1B, and a token "
       "holds only printable ASCII characters"},
      {"", "The sign-in service's answer holds an empty token"},
      {"   ", "The sign-in service's answer holds an empty token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    PeerSetup s({"--account-token", c.token});
    install_opener(s.vorn, kCurl);
    auto r = s.vorn.run({"auth", "login"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("PWN"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Token saved"), std::string::npos) << r.out;
    ASSERT_NE(r.err.rfind("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("Error:")),
              std::string("Error: OAuth login failed\n\nCaused by:\n    Token exchange failed: ") +
                  c.cause + "\n");
    EXPECT_EQ(s.peer.request_lines(),
              (std::vector<std::string>{"POST /webview_tokens_query", "GET /",
                                        "POST /webview_blobs_decrypt"}));
    EXPECT_FALSE(std::filesystem::exists(s.vorn.config_dir() / "auth.json"));
  }
}

// A profile token that the service answers and vorn refuses is told as the
// sign-in goes on with the account token, so that the user knows why no
// profile token is kept; the token itself is not shown.
TEST(AuthCommand, SignInWarnsOfARefusedProfileToken) {
  PeerSetup s({"--account-token", "CTLPROFILE"});
  install_opener(s.vorn, kCurl);
  auto r = s.vorn.run({"auth", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(" WARN Failed to exchange for profile token, using account token: Token "
                       "exchange failed: Failed to parse profile token response: The token in "
                       "the profile-token answer cannot be used: its byte 6 is 0x1B, and a token "
                       "holds only printable ASCII characters\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("PWN"), std::string::npos) << r.err;
  auto stored = Json::parse(vorn::test::read_file(s.vorn.config_dir() / "auth.json"));
  EXPECT_EQ(stored["user_token"], "CTLPROFILE");
  EXPECT_EQ(stored["profile_token"], nullptr);
}

// Whose account it is, as the service says it, is shown, not obeyed; JSON
// keeps the texts.
TEST(AuthCommand, StatusShowsTheServicesTextsEscaped) {
  PeerSetup s;
  vorn::test::write_file(s.vorn.config_dir() / "auth.json", R"({"user_token":"ACCLOUD"})");
  auto full = s.vorn.run({"auth", "status"});
  EXPECT_EQ(full.out,
            "Authentication: ✓ Authenticated\nToken source: auth/config file\n"
            "Name: Ada\\u{1b}]0;PWN\\u{7}\nUser ID: 10\\u{1b}[2J01\n"
            "Email: ada\\u{9b}@example.invalid\n");
  auto json = s.vorn.run({"auth", "status", "--json"});
  EXPECT_EQ(Json::parse(json.out)["name"], "Ada\x1b]0;PWN\x07");
}

// A token the account service rejects (401, 403) is no sign-in: the status
// says so and how to sign in again, and its JSON is not authenticated. A
// service that gave no verdict on the token (a proxy's error page, no
// service at all) leaves the token authenticated, as it may be good.
TEST(AuthCommand, StatusOfATokenTheServiceRejects) {
  const vorn::test::ClosedPort closed;
  const std::string env = "environment variable (VORN_TOKEN)";
  const std::string file = "auth/config file";
  const auto rejected = [](const std::string& source, const std::string& advice) {
    return "Authentication: ✗ Token rejected\nToken source: " + source +
           "\n\nThe account service rejected this token. " + advice + "\n  vorn auth login\n";
  };
  const auto authenticated = [](const std::string& source) {
    return "Authentication: ✓ Authenticated\nToken source: " + source + "\n";
  };
  struct Case {
    const char* title;
    std::string token;
    bool in_file;  // auth.json, else VORN_TOKEN
    bool service;  // else a port that refuses every connection
    std::string out;
    bool json_authenticated;
  };
  const Case cases[] = {
      {"401 to the token of auth.json", "stranger", true, true,
       rejected(file, "To sign in again, run:"), false},
      {"403 to VORN_TOKEN", "FORBIDDEN", false, true,
       rejected(env, "Set VORN_TOKEN to a token it accepts, or unset VORN_TOKEN and sign in "
                     "again:"),
       false},
      {"a proxy's error page", "PAGE502", false, true, authenticated(env), true},
      {"no service", "stranger", true, false, authenticated(file), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    if (!c.service) s.vorn.set_env("VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", closed.url());
    if (c.in_file) {
      vorn::test::write_file(s.vorn.config_dir() / "auth.json",
                             R"({"user_token":")" + c.token + R"("})");
    } else {
      s.vorn.set_env("VORN_TOKEN", c.token);
    }
    auto text = s.vorn.run({"auth", "status"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, c.out);
    auto json = s.vorn.run({"auth", "status", "--json"});
    EXPECT_EQ(json.out, fmt::format("{{\n  \"authenticated\": {},\n  \"email\": null,\n  \"name\": "
                                    "null,\n  \"source\": \"{}\",\n  \"user_id\": null\n}}\n",
                                    c.json_authenticated, c.in_file ? file : env));
  }
}

class AuthCommandAsRoot : public vorn::test::AsRoot<> {};

// Tokens another user wrote, in a configuration folder others may write to,
// would have vorn act with their account: such an auth.json is refused,
// naming it and its owner, and its token never reaches the service.
TEST_F(AuthCommandAsRoot, AnotherUsersAuthFileIsNotUsed) {
  PeerSetup s;
  const auto auth = s.vorn.config_dir() / "auth.json";
  vorn::test::write_file(auth, R"({"user_token":"ACC7"})");
  ASSERT_EQ(::chown(auth.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  std::filesystem::permissions(s.vorn.config_dir(), std::filesystem::perms(01777));
  auto r = s.vorn.run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Failed to read config file: refusing to use file `" + auth.string() +
                       "`: it belongs to another user (nobody (uid 65534)), who may write to it; "
                       "remove it or have your own user make it\n");
  EXPECT_TRUE(s.peer.requests().empty());
}

// The settings' old token member is read too: a config.json vorn refuses to
// obey holds no token of the user's, as it holds no settings, and does not
// stop the command either. Its token never reaches the service; the run says
// once why the file was passed over.
void expect_refused_settings_hold_no_token(vorn::test::Refusal how) {
  PeerSetup s;
  const auto settings = s.vorn.config_dir() / "config.json";
  vorn::test::write_file(settings, R"({"user_token":"THEIRS"})");
  ASSERT_TRUE(vorn::test::make_refused(settings, how));
  s.vorn.set_env("NO_COLOR", "1");
  const auto r = s.vorn.run({"auth", "status", "--quick"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  vorn auth login\n\n"
            "Or set the VORN_TOKEN environment variable.\n");
  std::vector<std::string> warnings;
  for (const auto line : vorn::split_lines(r.err)) {
    // The log line's time stamp comes first.
    if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line.substr(line.find(' ')));
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"  WARN Using the default settings: Failed to read config file " +
                                               settings.string() + ": " +
                                               vorn::test::refusal_text(settings, how)});
  EXPECT_TRUE(s.peer.requests().empty());
}

TEST(AuthCommand, SettingsOthersMayWriteHoldNoToken) {
  expect_refused_settings_hold_no_token(vorn::test::Refusal::OthersMayWrite);
}

TEST_F(AuthCommandAsRoot, AnotherUsersSettingsHoldNoToken) {
  expect_refused_settings_hold_no_token(vorn::test::Refusal::AnotherUsers);
}

TEST(AuthCommand, Logout) {
  PeerSetup s;
  const auto auth = s.vorn.config_dir() / "auth.json";
  const auto settings = s.vorn.config_dir() / "config.json";
  vorn::test::write_file(auth, R"({"user_token":"ACC1","profile_token":null,"user_id":"7","user_email":"e"})");
  vorn::test::write_file(settings,
                         "{\n    \"output_format\": \"table\",\n    \"user_token\": \"old\",\n"
                         "    \"color\": true\n}\n");
  auto r = s.vorn.run({"auth", "logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ Server-side session invalidated\n  No profile token to clear\n  No account token to "
            "clear\n✓ Cleared token from auth config file\n✓ Cleared token from legacy config "
            "file\n\nLogout complete.\n");
  auto requests = s.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/accounts_logout");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "OAuth ACC1");
  // What is left keeps the user's order and layout, as `config set` does.
  EXPECT_EQ(vorn::test::read_file(auth), R"({"user_id":"7","user_email":"e"})");
  EXPECT_EQ(vorn::test::read_file(settings),
            "{\n    \"output_format\": \"table\",\n    \"color\": true\n}\n");
  EXPECT_EQ(vorn::test::file_mode(auth), 0600u);

  // A token the service does not know: the failure is a notice, the rest goes on.
  vorn::test::write_file(auth, R"({"user_token":"BAD"})");
  auto refused = s.vorn.run({"auth", "logout", "--json"});
  auto summary = Json::parse(refused.out);
  EXPECT_EQ(summary["server_invalidated"], false);
  EXPECT_EQ(summary["warnings"],
            Json::array({"server invalidation failed: Server logout returned HTTP 401 "
                         "Unauthorized: session unknown"}));
  EXPECT_EQ(summary["cleared_config_files"], Json::array({"auth config file"}));

  // --local-only asks nothing.
  vorn::test::write_file(auth, R"({"user_token":"ACC2"})");
  auto local = s.vorn.run({"auth", "logout", "--local-only", "--json"});
  EXPECT_EQ(local.exit_code, 0);
  EXPECT_EQ(Json::parse(local.out)["server_invalidated"], nullptr);
  EXPECT_EQ(s.peer.requests().size(), 2u);
  EXPECT_EQ(vorn::test::read_file(auth), "{}");
}

// A token file logout cannot read may hold a token: it is left as it is, and
// logout says the token may still be stored there and fails, whatever else
// it cleared.
TEST(AuthCommand, LogoutOfATokenFileItCannotReadFails) {
  struct Case {
    const char* title;
    const char* file;             // "auth.json" or "config.json"
    std::string content;          // empty: a file of 2 MiB
    bool unreadable;              // mode 000, read without the power to pass that
    std::string reason;           // {path} stands for the file's path
  };
  const std::string parse_error =
      "`{path}` does not hold a JSON object: parse error at line 1, column 22: syntax error while "
      "parsing object key - unexpected '}'; expected string literal";
  const std::vector<Case> cases = {
      {"no permission", "auth.json", R"({"user_token":"ACC1"})", true,
       "failed to open file `{path}`: Permission denied"},
      {"over 1 MiB", "auth.json", "", false,
       "failed to read from file `{path}`: the file is 2.00 MiB (2097152 bytes), more than the "
       "1.00 MiB it may hold"},
      {"a trailing comma", "auth.json", R"({"user_token":"ACC1",})", false, parse_error},
      {"a legacy token file with a trailing comma", "config.json", R"({"user_token":"ACC1",})",
       false, parse_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    const auto path = s.vorn.config_dir() / c.file;
    if (c.content.empty()) {
      vorn::test::write_sparse_file(path, std::uintmax_t{2} << 20);
    } else {
      vorn::test::write_file(path, c.content, c.unreadable ? 0 : 0600);
    }
    const std::string before = vorn::test::read_file(path);
    if (c.unreadable && ::geteuid() == 0) {
      s.vorn.set_prefix({"setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                         VORN_BINARY});
    }
    const std::string label =
        std::string(c.file) == "auth.json" ? "auth config file" : "legacy config file";
    std::string reason = c.reason;
    reason.replace(reason.find("{path}"), 6, path.string());
    auto r = s.vorn.run({"auth", "logout", "--local-only"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "  No profile token to clear\n  No account token to clear\n⚠ failed to read " +
                         label + ": " + reason + "\n");
    EXPECT_EQ(r.err,
              "Error: Logout incomplete: a token may still be stored in " + path.string() + "\n");
    auto json = s.vorn.run({"auth", "logout", "--local-only", "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(Json::parse(json.out)["ok"], false);
    EXPECT_TRUE(vorn::test::read_file(path) == before) << "the file changed";
  }
}

// auth.json kept as a link: logout takes the token out of the file the link
// ends at, which keeps its private mode, and the link stays.
TEST(AuthCommand, LogoutClearsTheLinkedFile) {
  PeerSetup s;
  const auto dotfiles = s.vorn.home() / "dotfiles";
  vorn::test::write_file(dotfiles / "auth.json", R"({"user_token":"ACC1","user_id":"7"})", 0600);
  std::filesystem::create_directories(s.vorn.config_dir());
  std::filesystem::create_symlink("../dotfiles/auth.json", s.vorn.config_dir() / "auth.json");
  auto r = s.vorn.run({"auth", "logout", "--local-only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(s.vorn.config_dir() / "auth.json"));
  EXPECT_EQ(vorn::test::read_file(dotfiles / "auth.json"), R"({"user_id":"7"})");
  EXPECT_EQ(vorn::test::file_mode(dotfiles / "auth.json"), 0600u);
  EXPECT_EQ(vorn::test::file_tree(dotfiles), std::set<std::string>{"auth.json"});
  auto status = s.vorn.run({"auth", "status", "--quick"});
  EXPECT_EQ(status.out.rfind("Authentication: ✗ Not authenticated\n", 0), 0u) << status.out;
}

// A file that cannot be rewritten (no byte may be written: a full disk)
// keeps its token: logout clears what it can, says which token is still
// stored where, and fails. A file that holds no token text is no failure.
TEST(AuthCommand, LogoutThatLeavesATokenFails) {
  struct Case {
    const char* title;
    std::optional<std::string> auth;      // auth.json
    std::optional<std::string> settings;  // config.json
    std::string warnings;                 // {auth} and {settings} stand for the paths
    std::string left;                     // what the error names; empty: success
  };
  const std::vector<Case> cases = {
      {"the account token in auth.json", R"({"user_token":"ACC1","user_id":"7"})", std::nullopt,
       "⚠ failed to write auth config file: failed to write to file `{auth}`: File too large\n",
       "the account token is still stored in {auth}"},
      {"both tokens in auth.json, the legacy token in config.json",
       R"({"user_token":"ACC1","profile_token":"PROF-ACC1"})",
       R"({"user_token":"OLD","color":true})",
       "⚠ failed to write auth config file: failed to write to file `{auth}`: File too large\n"
       "⚠ failed to write legacy config file: failed to write to file `{settings}`: File too "
       "large\n",
       "the account token and the profile token are still stored in {auth}; the account token "
       "is still stored in {settings}"},
      {"token members without a token", R"({"user_token":null,"user_id":"7"})", std::nullopt,
       "⚠ failed to write auth config file: failed to write to file `{auth}`: File too large\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    const auto auth = s.vorn.config_dir() / "auth.json";
    const auto settings = s.vorn.config_dir() / "config.json";
    if (c.auth) vorn::test::write_file(auth, *c.auth);
    if (c.settings) vorn::test::write_file(settings, *c.settings);
    auto paths = [&](const std::string& text) {
      return fmt::format(fmt::runtime(text), fmt::arg("auth", auth.string()),
                         fmt::arg("settings", settings.string()));
    };
    s.vorn.set_prefix(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", VORN_BINARY});
    auto r = s.vorn.run({"auth", "logout", "--local-only"});
    const std::string summary =
        "  No profile token to clear\n  No account token to clear\n" + paths(c.warnings);
    if (c.left.empty()) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, summary + "\nLogout complete.\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, summary);
      EXPECT_EQ(r.err, "Error: Logout incomplete: " + paths(c.left) + "\n");
      auto json = s.vorn.run({"auth", "logout", "--local-only", "--json"});
      EXPECT_EQ(json.exit_code, 1);
      EXPECT_EQ(Json::parse(json.out)["ok"], false);
    }
    if (c.auth) {
      EXPECT_EQ(vorn::test::read_file(auth), *c.auth);
    }
    if (c.settings) {
      EXPECT_EQ(vorn::test::read_file(settings), *c.settings);
    }
  }
}

// A sign-in killed while writing auth.json leaves its temporary, with both
// tokens, beside it: logout removes it even when there is no auth.json.
TEST(AuthCommand, LogoutRemovesTokenLeftovers) {
  PeerSetup s;
  const auto dir = s.vorn.config_dir();
  const std::string tokens = R"({"user_token":"ACC1","profile_token":"PROF-ACC1"})";
  // Marked as vorn marks its temporaries (the sticky bit) until they take
  // their names.
  for (const auto& [name, text] : {std::pair{"auth.json.vorn_tmp.0badc0de", tokens},
                                   std::pair{"config.json.vorn_tmp.1234abcd", tokens},
                                   std::pair{"other.json.vorn_tmp.0badc0de", std::string("{}")}}) {
    vorn::test::write_file(dir / name, text);
    std::filesystem::permissions(dir / name, std::filesystem::perms(01600));
  }
  auto r = s.vorn.run({"auth", "logout", "--local-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"other.json.vorn_tmp.0badc0de"});
}

TEST(AuthCommand, LoginThroughTheBrowser) {
  PeerSetup s;
  install_opener(s.vorn, kCurl);
  auto r = s.vorn.run({"auth", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Logging in with Vexa account...\n\n┌"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Browser opened. Complete the login in your browser.\n\nWaiting for "
                       "authentication callback (timeout: 5 minutes)...\n\n✓ Authentication "
                       "successful!\n  Welcome, Ada Lovelace!\n\n✓ Login successful!\n✓ Token "
                       "saved\n\nYou can now use vorn commands that require authentication.\n"),
            std::string::npos)
      << r.out;
  // A new machine is asked for its data-sharing choice once signed in; with
  // no answer (end of input) the choice is essential data only.
  std::string rule;
  for (int i = 0; i < 61; ++i) rule += "─";
  const std::string asked = "authentication.\n\n" + rule + "\n\n\nShare additional data with Vexa";
  EXPECT_NE(r.out.find(asked), std::string::npos) << r.out;
  const std::string declined =
      "Do you want to share additional data? [y/N]: \nAdditional telemetry disabled. Essential "
      "data will still be collected.\n";
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), declined.size())), declined);
  const auto auth = s.vorn.config_dir() / "auth.json";
  EXPECT_EQ(vorn::test::file_mode(auth), 0600u);
  auto stored = Json::parse(vorn::test::read_file(auth));
  EXPECT_EQ(stored["user_token"], "ACC1");
  EXPECT_EQ(stored["profile_token"], "PROF-ACC1");
  EXPECT_EQ(s.peer.request_lines(),
            (std::vector<std::string>{"POST /webview_tokens_query", "GET /",
                                      "POST /webview_blobs_decrypt", "POST /graphql",
                                      "POST /graphql"}));
  auto first = s.peer.requests()[0];
  EXPECT_EQ(first["headers"].count("authorization"), 0u);
  EXPECT_NE(first["body"].get<std::string>().find("&port="), std::string::npos);
}

// Two sign-ins at once, both told their ports before either server is up:
// each holds its own port from the choice on, so neither finds it taken and
// each callback reaches its own sign-in.
TEST(AuthCommand, TwoSignInsAtOnce) {
  AccountPeer peer({"--together", "2"});
  VornRunner first, second;
  for (VornRunner* vorn : {&first, &second}) {
    peer.attach(*vorn);
    vorn->set_env("VORN_NO_KEYRING", "1");
    install_opener(*vorn, kCurl);
  }
  vorn::platform::ProcessResult results[2];
  {
    std::jthread a([&] { results[0] = first.run({"auth", "login"}); });
    std::jthread b([&] { results[1] = second.run({"auth", "login"}); });
  }
  std::vector<std::string> ports;
  for (const auto& request : peer.requests()) {
    if (request["path"] != "/webview_tokens_query") continue;
    const std::string body = request["body"];
    const std::string from_port = body.substr(body.find("&port=") + 6);
    ports.push_back(from_port.substr(0, from_port.find('&')));
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  for (int i = 0; i < 2; ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✓ Login successful!\n"), std::string::npos) << r.out;
  }
  // Each opened the page that names its own callback port.
  for (VornRunner* vorn : {&first, &second}) {
    const std::string opened = vorn::test::read_file(vorn->home() / "opened.txt");
    const int matching =
        static_cast<int>(opened.find("127.0.0.1%3A" + ports[0] + "%2F") != std::string::npos) +
        static_cast<int>(opened.find("127.0.0.1%3A" + ports[1] + "%2F") != std::string::npos);
    EXPECT_EQ(matching, 1) << opened;
  }
}

// The data-sharing question after a sign-in that cannot read its answer
// records no choice and fails the run; the sign-in stands.
TEST(AuthCommand, LoginWhoseChoiceCannotBeReadSaysSo) {
  PeerSetup s;
  install_opener(s.vorn, kCurl);
  s.vorn.set_prefix({"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$HOME\"", VORN_BINARY});
  auto r = s.vorn.run({"auth", "login"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("✓ Token saved\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.substr(r.err.rfind("Error:")),
            "Error: Signed in, but the data-sharing choice was not recorded: run `vorn telemetry "
            "consent` to make it\n\nCaused by:\n    failed to read the answer: Is a directory\n");
  EXPECT_EQ(Json::parse(vorn::test::read_file(s.vorn.config_dir() / "auth.json"))["user_token"],
            "ACC1");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.vorn.home())) {
    EXPECT_EQ(entry.path().filename().string().find("consent"), std::string::npos)
        << entry.path();
  }
}

// Token files are read before the keychain: a sign-in that keeps its tokens
// in the keychain takes the earlier sign-in's tokens out of both files, and
// leaves their other members where and as they were. One that cannot take
// them out (the file-size limit stands in for a full disk) fails and says so,
// as the earlier token would go on being used.
TEST(AuthCommand, KeychainSignInReplacesTheFileTokens) {
  vorn::test::PrivateKeyring keyring;
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  for (const auto& [name, value] : keyring.env()) vorn.set_env(name, value);
  install_opener(vorn, kCurl);
  const auto auth = vorn.config_dir() / "auth.json";
  const auto settings = vorn.config_dir() / "config.json";
  const std::string legacy =
      "{\n    \"user_token\": \"LEGACY\",\n    \"output_format\": \"json\",\n    \"color\": "
      "true\n}\n";
  vorn::test::write_file(settings, legacy);

  vorn.set_prefix({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", VORN_BINARY});
  auto full = vorn.run({"auth", "login"});
  EXPECT_EQ(full.exit_code, 1) << full.out;
  EXPECT_EQ(full.out.find("successful"), std::string::npos) << full.out;
  EXPECT_EQ(full.err.substr(full.err.rfind("Error:")),
            "Error: The new token is in the keychain, but the token of an earlier sign-in could "
            "not be removed from " +
                settings.string() + ", and vorn would go on using it\n\nCaused by:\n    " +
                "failed to write to file `" + settings.string() + "`: File too large\n");
  EXPECT_EQ(vorn::test::read_file(settings), legacy);
  vorn.set_prefix({VORN_BINARY});

  vorn::test::write_file(
      auth, R"({"user_token":"OLDTOK","profile_token":"PROF-OLD","user_id":"7","user_email":"e"})");
  auto r = vorn.run({"auth", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("✓ Token saved\n"), std::string::npos) << r.out;
  EXPECT_EQ(vorn::test::read_file(auth), R"({"user_id":"7","user_email":"e"})");
  EXPECT_EQ(vorn::test::read_file(settings),
            "{\n    \"output_format\": \"json\",\n    \"color\": true\n}\n");
  EXPECT_EQ(vorn.run({"auth", "token", "--json"}).out,
            "{\n  \"source\": \"keychain (account)\",\n  \"token\": \"ACC1\"\n}\n");
  EXPECT_EQ(vorn.run({"auth", "profile-token", "--json"}).out,
            "{\n  \"source\": \"Keychain(Profile)\",\n  \"token\": \"PROF-ACC1\"\n}\n");

  // Without a keychain the files keep the new sign-in, as before.
  vorn.set_env("VORN_NO_KEYRING", "1");
  vorn::test::write_file(auth, R"({"user_token":"OLDTOK"})");
  ASSERT_EQ(vorn.run({"auth", "login"}).exit_code, 0);
  auto stored = Json::parse(vorn::test::read_file(auth));
  EXPECT_EQ(stored["user_token"], "ACC1");
  EXPECT_EQ(stored["profile_token"], "PROF-ACC1");
}

// With neither the keychain nor auth.json to take the token, the sign-in
// fails with both reasons, and the token is shown for this session only.
TEST(AuthCommand, SignInWhoseTokenCannotBeSavedFails) {
  struct Case {
    const char* title;
    bool full_disk;        // the file-size limit stands in for a full disk
    bool earlier_sign_in;  // auth.json holds an earlier account's token
    std::string file_failure;
  };
  PeerSetup s;
  install_opener(s.vorn, kCurl);
  const auto plain = s.vorn.home() / "plain";
  vorn::test::write_file(plain, "a file, no folder");
  const auto auth = s.vorn.config_dir() / "auth.json";
  const std::string earlier =
      R"({"user_token":"OLDTOK","profile_token":null,"user_id":"7","user_email":"e"})";
  const Case cases[] = {
      {"no folder for auth.json", false, false,
       "Could not create config dir: failed to create directory `" + (plain / "cfg").string() +
           "`: Not a directory"},
      {"full disk", true, true,
       "Could not write config file: failed to write to file `" + auth.string() +
           "`: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner& vorn = s.vorn;
    if (c.full_disk) {
      vorn.set_env("VORN_CONFIG_DIR", vorn.config_dir().string());
      vorn.set_prefix(
          {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", VORN_BINARY});
    } else {
      vorn.set_env("VORN_CONFIG_DIR", (plain / "cfg").string());
    }
    if (c.earlier_sign_in) vorn::test::write_file(auth, earlier);
    auto r = vorn.run({"auth", "login"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string hint =
        "\n⚠ Could not save token (system keychain unavailable).\n  To use vorn in this session, "
        "set the environment variable:\n\n    export VORN_TOKEN=ACC1\n";
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), hint.size())), hint) << r.out;
    EXPECT_EQ(r.out.find("Login successful"), std::string::npos) << r.out;
    std::string error =
        "Error: The token could not be saved: keychain: Keychain not available on "
        "this platform; auth config file: " +
        c.file_failure;
    if (c.earlier_sign_in) {
      error +=
          ". Without VORN_TOKEN, vorn goes on using the token of an earlier sign-in (auth/config "
          "file)";
    }
    EXPECT_EQ(r.err.substr(r.err.rfind("Error:")), error + "\n");
    if (c.earlier_sign_in) {
      EXPECT_EQ(vorn::test::read_file(auth), earlier);
    }
  }
}

// A sign-in that falls back to auth.json never replaces one it cannot read
// (another user's, one made private, a remnant past the size limit): that
// file may hold another sign-in. The sign-in fails, naming the file, which is
// left as it was. One that does not parse is set aside as it was, and the
// sign-in's tokens take its place.
struct UnreadAuthFile {
  const char* title;
  bool sparse;       // a file of 2 MiB
  bool private_mode; // mode 000, read without the power to pass that
  bool other_user;   // vorn runs as another user than the file's (needs root)
  std::string reason;
};

void expect_sign_in_keeps(const std::vector<UnreadAuthFile>& cases) {
  constexpr uid_t kOtherUser = 64103;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PeerSetup s;
    install_opener(s.vorn, kCurl);
    const auto auth = s.vorn.config_dir() / "auth.json";
    if (c.sparse) {
      vorn::test::write_sparse_file(auth, std::uintmax_t{2} << 20);
    } else {
      vorn::test::write_file(auth, R"({"user_token":"OTHER","user_id":"9"})",
                             c.private_mode ? 0 : 0600);
    }
    const std::string before = vorn::test::read_file(auth);
    if (c.other_user) {
      std::filesystem::permissions(s.vorn.home(), std::filesystem::perms(0755));
      std::filesystem::permissions(s.vorn.config_dir(), std::filesystem::perms::all);
      s.vorn.set_prefix({"setpriv", "--reuid=" + std::to_string(kOtherUser),
                         "--regid=" + std::to_string(kOtherUser), "--clear-groups", VORN_BINARY});
    } else if (c.private_mode && ::geteuid() == 0) {
      s.vorn.set_prefix({"setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                         VORN_BINARY});
    }
    auto r = s.vorn.run({"auth", "login"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("Login successful"), std::string::npos) << r.out;
    const auto error = r.err.rfind("Error:");
    EXPECT_EQ(error == std::string::npos ? r.err : r.err.substr(error),
              "Error: The token could not be saved: keychain: Keychain not available on this "
              "platform; auth config file: Could not read config file: " +
                  fmt::format(fmt::runtime(c.reason), fmt::arg("path", auth.string())) + "\n");
    EXPECT_TRUE(vorn::test::read_file(auth) == before) << "auth.json changed";
    EXPECT_EQ(vorn::test::file_tree(s.vorn.config_dir()), std::set<std::string>{"auth.json"});
  }
}

TEST(AuthCommand, SignInKeepsAnAuthFileItCannotRead) {
  expect_sign_in_keeps({
      {"no permission", false, true, false, "failed to open file `{path}`: Permission denied"},
      {"over 1 MiB", true, false, false,
       "failed to read from file `{path}`: the file is 2.00 MiB (2097152 bytes), more than the "
       "1.00 MiB it may hold"},
  });

  PeerSetup s;
  install_opener(s.vorn, kCurl);
  const auto auth = s.vorn.config_dir() / "auth.json";
  const std::string damaged = R"({"user_token":"OTHER","user_id":"9",})";
  vorn::test::write_file(auth, damaged, 0600);
  auto r = s.vorn.run({"auth", "login"}, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vorn::test::read_file(s.vorn.config_dir() / "auth.json.damaged"), damaged);
  EXPECT_EQ(Json::parse(vorn::test::read_file(auth))["user_token"], "ACC1");
}

TEST_F(AuthCommandAsRoot, SignInKeepsAnotherUsersAuthFile) {
  expect_sign_in_keeps({{"another user's file in a shared folder", false, false, true,
                         "failed to open file `{path}`: Permission denied"}});
}

TEST(AuthCommand, BridgeModeAndDeepLink) {
  PeerSetup s;
  install_opener(s.vorn, kCurl);
  // The host's part: open the sign-in page that the bridge line names.
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_BINARY, "auth", "login", "--bridge-mode", "--post-success-deeplink",
            "myhub://refresh?x=1"};
  o.env = {};
  std::thread host;
  std::string seen;
  o.on_stdout = [&](std::string_view piece) {
    seen += piece;
    if (!host.joinable() && seen.find('\n') != std::string::npos) {
      auto line = Json::parse(seen.substr(0, seen.find('\n')));
      std::string url = line["auth_url"];
      host = std::thread([url] {
        vorn::platform::ProcessOptions c;
        c.argv = {"curl", "-sSL", "-o", "/dev/null", url};
        vorn::platform::run_process(c);
      });
    }
  };
  auto r = s.vorn.run_with(o);
  if (host.joinable()) host.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto nl = r.out.find('\n');
  auto bridge = Json::parse(r.out.substr(0, nl));
  EXPECT_EQ(r.out.substr(0, nl).find(' '), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      r.out.substr(0, nl),
      std::regex(R"re(\{"auth_url":"[^"]+","callback_base":"http://127\.0\.0\.1:\d+",)re"
                 R"re("callback_path":"/webvexa-login","timeout_secs":300\})re")))
      << r.out;
  EXPECT_NE(bridge["auth_url"].get<std::string>().find(
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(nl + 1),
            "{\"ok\":true,\"token_persisted\":true,\"user_email\":\"ada@example.invalid\","
            "\"user_id\":\"1001\",\"user_name\":\"Ada Lovelace\"}\n");
  // The opener runs detached and may write after vorn has ended.
  const auto opened = s.vorn.home() / "opened.txt";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!std::filesystem::exists(opened) || vorn::test::read_file(opened).empty()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(vorn::test::read_file(opened), "myhub://refresh?x=1\n");
}

// An opener that ran but did not open the page (no browser to hand it to)
// says so by its status: the sign-in URL is shown to open by hand, never
// "Browser opened". Here the opener still follows the URL, so the sign-in
// ends.
TEST(AuthCommand, AnOpenerThatFailedLeavesTheUrlToOpen) {
  PeerSetup s;
  install_opener(s.vorn, kCurl + "; exit 3");
  auto r = s.vorn.run({"auth", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Browser opened"), std::string::npos) << r.out;
  const auto shown = r.out.find("Could not open browser automatically.\nPlease open this URL "
                                "manually:\n  http");
  EXPECT_NE(shown, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Login successful!\n", shown), std::string::npos) << r.out;
}

// Another program's request to the callback port, before the browser's
// redirect arrives, gets the failure page and does not end the sign-in.
TEST(AuthCommand, StrayRequestDoesNotEndTheSignIn) {
  PeerSetup s;
  const auto stray = s.vorn.home() / "stray.txt";
  install_opener(s.vorn,
                 "port=$(echo \"$1\" | sed -n 's/.*127\\.0\\.0\\.1%3A\\([0-9]*\\).*/\\1/p'); "
                 "curl -s -o /dev/null -w '%{http_code}' "
                 "\"http://127.0.0.1:$port/other?hashed_token=a&encrypted_blob=b\" > \"" +
                     stray.string() + "\"; " + kCurl);
  auto r = s.vorn.run({"auth", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("✓ Login successful!\n"), std::string::npos) << r.out;
  EXPECT_EQ(vorn::test::read_file(stray), "400");
  EXPECT_EQ(Json::parse(vorn::test::read_file(s.vorn.config_dir() / "auth.json"))["user_token"],
            "ACC1");
}

TEST(AuthCommand, DeclinedSignIn) {
  PeerSetup s({"--deny"});
  install_opener(s.vorn, kCurl);
  auto r = s.vorn.run({"auth", "login"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nLogin cancelled.\n\nTo authenticate, you can set a token directly:\n"
                       "  export VORN_TOKEN=<your_token>\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(s.vorn.config_dir() / "auth.json"));
}

// The whole sign-in with a real browser: Debian's headless Chromium loads the
// sign-in page and follows its redirect to vorn's callback server.
TEST(AuthCommand, SignInWithHeadlessChromium) {
  PeerSetup s;
  // The browser makes its sockets under its TMPDIR and its profile: a folder
  // of its own, short whatever the test's TMPDIR is. Its error output stays
  // there for the failure message.
  const vorn::test::TempDir browser(vorn::test::kShortFolderParent);
  const auto pid_file = browser / "chromium.pid";
  const auto browser_errors = browser / "chromium.err";
  // The opener runs in a session of its own; the browser keeps the opener's
  // pid (exec), which names the process group the test ends afterwards.
  install_opener(s.vorn, "echo $$ > \"" + pid_file.string() + "\"; TMPDIR=\"" +
                             browser.path().string() +
                             "\" exec chromium --headless --no-sandbox --disable-gpu "
                             "--no-first-run --user-data-dir=\"" +
                             (browser / "profile").string() + "\" --dump-dom \"$1\" >/dev/null 2>\"" +
                             browser_errors.string() + "\"");
  auto r = s.vorn.run({"auth", "login"});
  if (auto pid = std::atoi(vorn::test::read_file(pid_file).c_str()); pid > 1) {
    ::kill(-pid, SIGKILL);
  }
  ASSERT_EQ(r.exit_code, 0) << r.err << "\nThe browser's error output:\n"
                            << vorn::test::read_file(browser_errors);
  EXPECT_NE(r.out.find("✓ Login successful!"), std::string::npos) << r.out;
  EXPECT_EQ(Json::parse(vorn::test::read_file(s.vorn.config_dir() / "auth.json"))["user_token"],
            "ACC1");
}

}  // namespace
