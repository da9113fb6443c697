/*
 * Runs the telemetry commands and the consent functions beneath them, comparing printed text, the
 * consent record left on disk and the requests a loopback service received. The fixture redirects
 * the program through environment variables, so the code finds the temporary folders by its
 * ordinary lookup. A typical test writes a starting record, perhaps signs in, runs a command and
 * loads the record again. That record holds a machine choice and a cached account choice: 0 is no,
 * 1 is yes, 2 is undecided, and the account's choice decides unless it is 2.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/telemetry.hpp"
#include "consent/consent.hpp"
#include "machine_consent/consent.hpp"
#include "unit/telemetry/front_support.hpp"

using namespace vorn;
using nlohmann::json;

namespace {

// A private roaming folder (the default consent file lives under it), a
// private configuration folder (auth.json) and the account service on
// loopback.
class Consent : public ::testing::Test {
 protected:
  // The member order matters: `env` needs the path of `home` and the origin of `account`, so both
  // must be constructed before it. Destruction runs the other way, so `env` ends while the folder
  // and the service still exist.
  test::TempDir home;
  test::FakeService account{{test::FakeReply{
      200, R"({"data":{"wpj_set_non_essential_data_consent":{"consent_state":"CONSENTED"}}})"}}};
  test::ScopedEnv env{{"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home / "xdg").string()},
                      {"VORN_CONFIG_DIR", (home / "config").string()},
                      {"VORN_ENDPOINT_VEXA_API_BASE_URL", account.origin()},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  std::filesystem::path consent_file = home / "xdg/VexaXR/device_data/tools_consent.txt";

  void sign_in() {
    std::filesystem::create_directories(home / "config");
    std::ofstream(home / "config/auth.json") << R"({"profile_token":"tok-123"})";
  }
  // `std::nullopt` asks for the default location, so this and `consent()` use the same file as the
  // commands. That holds while `env` is in force.
  void write_consent(const machine_consent::ConsentFile& record) {
    machine_consent::save_consent_file(std::nullopt, record);
  }
  machine_consent::ConsentFile consent() { return machine_consent::load_consent(std::nullopt).first; }

  std::string run(const cli::tree::TelemetryCommand& command,
                  OutputFormat format = OutputFormat::Table) {
    MemoryStreams io;
    commands::telemetry_command::run(io, cli::tree::TelemetryArgs{command}, format);
    return io.out_text();
  }
};

// Stamps the record with the current time. A local choice that is 365 days old is due to be asked
// again, so a fixed old time could change whether consent is reported as needed.
machine_consent::ConsentFile record(int machine, int user) {
  machine_consent::ConsentFile r;
  r.tool_id = 10;
  r.consent_value = machine;
  r.last_update_time = machine_consent::now_millis();
  r.user_consent_cached_value = user;
  return r;
}

}  // namespace

// The answer is trimmed and compared without regard to case, and of these inputs just `y` and
// `yes` agree: ` yes ` is a yes, `yeah` a no. A missing newline does no harm, so `Y` agrees, while
// an empty stream declines.
TEST_F(Consent, PromptAnswers) {
  struct Case {
    const char* input;
    bool yes;
  };
  const Case cases[] = {{"y\n", true},  {"YES\n", true}, {" yes \n", true}, {"Y", true},
                        {"yeah\n", false}, {"n\n", false}, {"no\n", false}, {"\n", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(consent::prompt_for_consent(in, out), c.yes);
    EXPECT_EQ(out.str(), "\n" + std::string(consent::kConsentTitle) + "\n\n" +
                             std::string(consent::kConsentText) +
                             "\n\nDo you want to share additional data? [y/N]: ");
    // `prompt_for_consent` saves the answer itself, a refusal included. The file carries over
    // between cases, so recording tool 10 again must leave a single entry.
    auto saved = consent();
    EXPECT_EQ(saved.tool_id, 10);
    EXPECT_EQ(saved.consent_value, c.yes ? 1 : 0);
    EXPECT_EQ(saved.tools_notified, std::set<std::int32_t>{10});
  }
  std::istringstream bad("\xff\n");
  std::ostringstream out;
  EXPECT_THROW(consent::prompt_for_consent(bad, out), consent::ConsentError);
}

TEST_F(Consent, NoticeIsMarkdownInFourBlocks) {
  EXPECT_EQ(consent::kConsentTitle.size(), 59u);
  const std::string text(consent::kConsentText);
  EXPECT_NE(text.find("**Essential data can include:**"), std::string::npos);
  EXPECT_NE(text.find("**Additional data:**"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Consent, MutationReplies) {
  struct Case {
    const char* what;
    test::FakeReply reply;
    bool opt_in;
    std::optional<std::string> error;  // none: confirmed
  };
  // A proxy's error page is quoted in its first lines, binary only by its
  // size, and neither drives the terminal.
  std::string page;
  for (int i = 1; i <= 40; ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
  std::string first_lines;
  for (int i = 1; i <= 20; ++i) first_lines += "<p>line " + std::to_string(i) + "</p>\n";
  // The explicit length of 16 keeps the zero bytes, at which a plain C string would end. With 9000
  // more bytes the body reaches the 9016 that the error text reports.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(9000, '\xff');
  const auto state = [](const char* s) {
    return std::string(R"({"data":{"wpj_set_non_essential_data_consent":{"consent_state":")") + s +
           R"("}}})";
  };
  // The GraphQL rows turn on `data`: when it is null the first error's message is reported, but
  // when it is an empty object or absent, the state is reported missing even though errors are
  // present. The mismatch row opts out while the service answers CONSENTED, so a well-formed reply
  // is still refused. In the controls row the literal is split after `\x07` because `d` is a hex
  // digit and would be read into the escape.
  const Case cases[] = {
      {"confirmed opt-in", {200, state("CONSENTED")}, true, std::nullopt},
      {"confirmed opt-out", {200, state("NOT_CONSENTED")}, false, std::nullopt},
      {"mismatch", {200, state("CONSENTED")}, false,
       "consent state mismatch: requested NOT_CONSENTED but server returned CONSENTED"},
      {"unknown word", {200, state("MAYBE")}, true, "unexpected consent_state from server: MAYBE"},
      {"errors with null data", {200, R"({"errors":[{"message":"nope"}],"data":null})"}, true,
       "consent mutation error: nope"},
      {"errors without a message", {200, R"({"errors":[],"data":null})"}, true,
       "consent mutation error: unknown GraphQL error"},
      {"errors beside data", {200, R"({"errors":[{"message":"x"}],"data":{}})"}, true,
       "consent_state missing from mutation response"},
      {"errors without data",
       {200, R"({"errors":[{"message":"x"}]})"}, true,
       "consent_state missing from mutation response"},
      {"401", {401, "{}"}, true, "authentication failed (run `vorn auth login` to refresh)"},
      {"403", {403, "{}"}, true, "authentication failed (run `vorn auth login` to refresh)"},
      {"500", {500, "down"}, true, "consent mutation failed with HTTP 500 Internal Server Error: down"},
      {"an error page", {502, page}, true,
       "consent mutation failed with HTTP 502 Bad Gateway: " + first_lines + "[" +
           std::to_string(page.size() - first_lines.size()) + " more bytes not shown]"},
      {"a binary body", {503, png}, true,
       "consent mutation failed with HTTP 503 Service Unavailable: 9016 bytes of binary data"},
      {"controls in the body", {500, "\x1b]0;owned\x07" "down"}, true,
       "consent mutation failed with HTTP 500 Internal Server Error: \\u{1b}]0;owned\\u{7}down"},
      {"not JSON", {200, "<html>"}, true, "failed to parse response JSON"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an undecided account choice, so a 2 found after an error shows that
    // nothing was cached, and a 1 or 0 after a success comes from this reply.
    write_consent(record(0, 2));
    test::FakeService service({c.reply});
    test::ScopedEnv at{{"VORN_ENDPOINT_VEXA_API_BASE_URL", service.origin()}};
    if (c.error) {
      try {
        consent::set_remote_consent(c.opt_in);
        ADD_FAILURE() << "accepted";
      } catch (const consent::ConsentError& e) {
        EXPECT_EQ(e.what(), *c.error);
      }
      EXPECT_EQ(consent().user_consent_cached_value, 2) << "the file is left alone";
    } else {
      EXPECT_TRUE(consent::set_remote_consent(c.opt_in));
      EXPECT_EQ(consent().user_consent_cached_value, c.opt_in ? 1 : 0);
    }
    const auto received = service.received();
    // One request also for 500, 502 and 503: a failure is not retried. The assertion stops the
    // test before `front()` would be called on an empty list.
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received.front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/graphql");
    EXPECT_EQ(r.authorization, "Bearer tok-123");
    EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body,
              "doc=mutation+VornSetUserConsent%28%24input%3A+WPJSetNonEssentialDataConsentData%21%"
              "29+%7Bwpj_set_non_essential_data_consent%28data%3A+%24input%29+%7Bconsent_state%7D%"
              "7D&variables=%7B%22input%22%3A%7B%22consent_source%22%3A%22VORN%22%2C%22grant_"
              "consent%22%3A" +
                  std::string(c.opt_in ? "true" : "false") + "%7D%7D");
  }
}

// A missing profile token is no error: the call returns false. An auth.json holding just
// `user_token` is treated the same way. The fixture's service would confirm an opt-in, so a
// request sent by mistake would be noticed.
TEST_F(Consent, WithoutAProfileTokenNothingIsSent) {
  EXPECT_FALSE(consent::set_remote_consent(true));
  std::filesystem::create_directories(home / "config");
  std::ofstream(home / "config/auth.json") << R"({"user_token":"acct"})";
  EXPECT_FALSE(consent::set_remote_consent(true));
  EXPECT_TRUE(account.received().empty());
}

// The short form is printed while the account choice is undecided; once it is 0 or 1 both levels
// are listed and the first line follows the account. With machine 1 and account 0 the headline is
// therefore essential only, although the machine level reads opted in.
TEST_F(Consent, StatusLayouts) {
  namespace t = cli::tree::telemetry_args;
  const std::string machine_in_user_out =
      "Telemetry status: Essential only (default)\n"
      "\n"
      "  Machine-level: Opted in (sharing additional data)\n"
      "  User-level:    Essential only (default)\n"
      "\n"
      "Note: Telemetry settings are managed remotely (user consent active).\n"
      "Use 'vorn telemetry enable/disable' to change (requires authentication).\n";
  struct Case {
    const char* what;
    std::optional<machine_consent::ConsentFile> file;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Telemetry status: Essential only (default)\n"},
      {"machine opt-in only", record(1, 2),
       "Telemetry status: Opted in (sharing additional data)\n"},
      {"account says no over a machine opt-in", record(1, 0), machine_in_user_out},
      {"account says yes", record(0, 1),
       "Telemetry status: Opted in (sharing additional data)\n"
       "\n"
       "  Machine-level: Essential only (default)\n"
       "  User-level:    Opted in (sharing additional data)\n"
       "\n"
       "Note: Telemetry settings are managed remotely (user consent active).\n"
       "Use 'vorn telemetry enable/disable' to change (requires authentication).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(consent_file);
    if (c.file) write_consent(*c.file);
    EXPECT_EQ(run(t::Status{}), c.expected);
    EXPECT_EQ(run(t::Status{}, OutputFormat::Plain), c.expected);
    EXPECT_EQ(run(t::Status{}, OutputFormat::Json), run(t::Info{}));
  }
}

// An undecided choice is shown with the same word as a refusal, so `essential_only` alone does not
// tell a fresh machine apart; `needs_consent` is true here.
TEST_F(Consent, InfoOfAFreshMachine) {
  const json info = json::parse(run(cli::tree::telemetry_args::Info{}));
  EXPECT_EQ(info, json({{"status", "essential_only"},
                        {"machine_consent", "essential_only"},
                        {"user_consent", "essential_only"},
                        {"is_locked", false},
                        {"needs_consent", true},
                        {"can_change_settings", true},
                        {"title", consent::kConsentTitle},
                        {"consent_text", consent::kConsentText}}));
  const std::string text = run(cli::tree::telemetry_args::Info{});
  // Comparing parsed JSON ignores layout and key order. These 34 characters pin both: two spaces
  // of indentation, and `status` first where alphabetical order would put `can_change_settings`.
  EXPECT_EQ(text.substr(0, 34), "{\n  \"status\": \"essential_only\",\n  ");
}

// When signed in, the service is asked, and its confirmation changes just the cached account
// choice. Without a confirmation the cache decides: at 2 the machine choice is written, at 0 or 1
// the change is refused. So with the service down, enabling from 2 gives machine 1, while
// disabling from 1 leaves both values as they were.
TEST_F(Consent, EnableAndDisable) {
  namespace t = cli::tree::telemetry_args;
  const std::string enabled = "Telemetry enabled. Thank you for helping improve Vexa developer tools!\n";
  const std::string disabled = "Additional telemetry disabled. Essential data will still be collected.\n";
  const std::string cannot =
      "Cannot change: Telemetry settings are managed remotely.\n"
      "Log in with 'vorn auth login' to change your preference.\n";
  struct Case {
    const char* what;
    bool signed_in;
    test::FakeReply reply;
    int cached_before;
    bool enable;
    std::string expected;
    int machine_after;  // ConsentValue
    int cached_after;   // UserConsentCachedValue
  };
  const std::string confirm_yes =
      R"({"data":{"wpj_set_non_essential_data_consent":{"consent_state":"CONSENTED"}}})";
  const std::string confirm_no =
      R"({"data":{"wpj_set_non_essential_data_consent":{"consent_state":"NOT_CONSENTED"}}})";
  const Case cases[] = {
      {"signed out, nothing cached", false, {200, confirm_yes}, 2, true, enabled, 1, 2},
      {"signed out, nothing cached, disable", false, {200, confirm_no}, 2, false, disabled, 0, 2},
      {"signed out, account choice cached", false, {200, confirm_yes}, 0, true, cannot, 2, 0},
      {"signed in, service confirms", true, {200, confirm_yes}, 0, true, enabled, 2, 1},
      {"signed in, service confirms disable", true, {200, confirm_no}, 1, false, disabled, 2, 0},
      {"signed in, service down, nothing cached", true, {503, ""}, 2, true, enabled, 1, 2},
      {"signed in, service down, account choice cached", true, {503, ""}, 1, false, cannot, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Signs out whatever the previous case left. The consent record lives under another folder and
    // is not touched by this.
    std::filesystem::remove_all(home / "config");
    if (c.signed_in) sign_in();
    auto before = record(2, c.cached_before);
    before.tools_notified.clear();
    write_consent(before);
    test::FakeService service({c.reply});
    test::ScopedEnv at{{"VORN_ENDPOINT_VEXA_API_BASE_URL", service.origin()}};
    EXPECT_EQ(c.enable ? run(t::Enable{}) : run(t::Disable{}), c.expected);
    EXPECT_EQ(consent().consent_value, c.machine_after);
    EXPECT_EQ(consent().user_consent_cached_value, c.cached_after);
    EXPECT_EQ(service.received().size(), c.signed_in ? 1u : 0u);
  }
}

TEST_F(Consent, ChoiceThatCannotBeSavedFails) {
  // `device_data` is a plain file: the choice cannot be kept, and saying
  // "enabled" would be false.
  namespace t = cli::tree::telemetry_args;
  const auto device_data = home / "xdg/VexaXR/device_data";
  std::filesystem::create_directories(device_data.parent_path());
  std::ofstream(device_data) << "a file";
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    MemoryStreams io;
    // `chain` stays empty when nothing is thrown, so the assertion below also catches a command
    // that reports success. The streams are declared here instead of using `run` because the
    // output must be examined after an exception.
    std::vector<std::string> chain;
    try {
      commands::telemetry_command::run(
          io,
          cli::tree::TelemetryArgs{enable ? cli::tree::TelemetryCommand{t::Enable{}}
                                          : cli::tree::TelemetryCommand{t::Disable{}}},
          OutputFormat::Table);
    } catch (const std::exception& e) {
      chain = error_chain(e);
    }
    EXPECT_EQ(io.out_text(), "");
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "failed to create directory: " + device_data.string());
  }
}

// The argument of `ConsentNeeded` picks the JSON object or the bare word, and the output format
// does not change the bare word. Once the account has decided, the consent command says where to
// change the choice instead of asking.
TEST_F(Consent, QuestionsForOtherTools) {
  namespace t = cli::tree::telemetry_args;
  EXPECT_EQ(run(t::ConsentNeeded{true}), "{\"consent_needed\":true}\n");
  EXPECT_EQ(run(t::ConsentNeeded{false}), "true\n");
  write_consent(record(1, 2));
  EXPECT_EQ(run(t::ConsentNeeded{true}), "{\"consent_needed\":false}\n");
  EXPECT_EQ(run(t::ConsentNeeded{false}, OutputFormat::Json), "false\n");
  write_consent(record(1, 0));
  EXPECT_EQ(run(t::Consent{}),
            "Telemetry settings are managed remotely.\n"
            "Log in with 'vorn auth login' and use 'vorn telemetry enable/disable'.\n");
  // The notice, then what this program records and how to turn it off.
  EXPECT_EQ(run(t::About{}),
            std::string(consent::kConsentText) +
                "\n\nvorn records each command's name, options, result and duration (never the "
                "values you type).\nSet VORN_DISABLE_TELEMETRY=1 to turn it off.\n");
}

// The plain output is 36 characters of id and a newline, hence 37. The second run must read the id
// saved by the first rather than make a new one.
TEST_F(Consent, MachineIdIsStableAndFailsClearly) {
  namespace t = cli::tree::telemetry_args;
  test::ScopedEnv data{{"DEVTELEMETRY_DATA_DIR", (home / "data").string()}};
  const std::string id = run(t::MachineId{false});
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(run(t::MachineId{false}), id);
  EXPECT_EQ(run(t::MachineId{true}), "{\"machine_id\":\"" + id.substr(0, 36) + "\"}\n");
  EXPECT_EQ(id.substr(0, 36) + "\n",
            [&] {
              std::ifstream in(home / "data/device_data/device_id.txt");
              std::string s;
              std::getline(in, s);
              return s + "\n";
            }());

  std::ofstream(home / "blocked") << "a file";
  // A nested override puts the data folder where a plain file stands, so no id can be stored
  // there. `rfind` from position 0 tests for a prefix and leaves the reason that follows it free
  // to vary.
  test::ScopedEnv blocked{{"DEVTELEMETRY_DATA_DIR", (home / "blocked").string()}};
  try {
    run(t::MachineId{false});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to read or generate machine_id: ", 0), 0u)
        << e.what();
  }
}

// The event comes first in the arguments, but the stored name puts the source first: `install`
// from `unity_plugin` becomes `external:unity_plugin:install`. Data that does not parse costs the
// event its `data` entry, not its row.
TEST_F(Consent, LogEventStoresOnlyAndDropsDataThatIsNotJson) {
  namespace t = cli::tree::telemetry_args;
  test::FakeService uploads;
  test::FrontSession session(uploads.url("/logging_client_events"));
  EXPECT_EQ(run(t::LogEvent{"install", "unity_plugin", std::string("oops")}), "");
  EXPECT_EQ(run(t::LogEvent{"startup", "qeltz", std::string(R"({"a": [1, 2]})")}), "");
  auto rows = session.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "external:unity_plugin:install");
  EXPECT_EQ(rows[0].extras["source"], "unity_plugin");
  EXPECT_FALSE(rows[0].extras.contains("data"));
  EXPECT_EQ(rows[1].name, "external:qeltz:startup");
  EXPECT_EQ(rows[1].extras["data"], R"({"a":[1,2]})");
  EXPECT_TRUE(uploads.received().empty());
}
