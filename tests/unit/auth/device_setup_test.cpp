/*
 * Checks how the setup credentials are gathered: a session token is requested with the account
 * token, the account token is exchanged for a profile token, and the device secret is requested
 * with that profile token. A failed step ends the run, so the tests check both the error text and
 * how many requests went out. One fixture replaces the account layer with closures that play a
 * scripted reply queue and record each call. The other runs the default services against a local
 * peer and reads back the peer's request log.
 */
#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "auth/device_setup.hpp"
#include "auth/keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"
#include "support/token.hpp"

using namespace vorn;
using namespace vorn::auth;

namespace {

// One recorded form post. The token is held as plain text so that it can be compared with a
// literal.
struct Request {
  std::string url, token;
  std::vector<std::pair<std::string, std::string>> form;
};

// The account layer as a script: the stored token, the profile exchange, and
// one reply per form request in turn.
class Credentials : public ::testing::Test {
 protected:
  // The closures capture the fixture and read its members when they are called, not when they are
  // built. A test can therefore change the token, the replies or the failure flag between calls,
  // but the result must not outlive the fixture.
  SetupAuthServices services() {
    SetupAuthServices s;
    s.resolve_account_token = [this] { return vorn::test::optional_token(account_token); };
    s.post_form = [this](const std::string& url, const vorn::api::Token& token,
                         const std::vector<std::pair<std::string, std::string>>& form) {
      // Recorded before a reply is chosen, so a post that then throws still counts as one request.
      requests.push_back({url, token.text(), form});
      // Running past the script ends in an ordinary send failure; calling front() on an empty
      // deque would be undefined behaviour.
      if (replies.empty()) throw RequestNotSent("no reply scripted");
      FormReply r = replies.front();
      replies.pop_front();
      // Negative statuses exist only in the script: -1 fails before sending and -2 fails while
      // reading the reply. Other values are returned as the HTTP status.
      if (r.status == -1) throw RequestNotSent("connection refused");
      if (r.status == -2) throw ReplyNotRead("connection reset");
      return r;
    };
    s.request_profile_token = [this](const vorn::api::Token& token) {
      // Noted before the possible failure, so an attempted exchange shows up even when it throws.
      exchanged_with.push_back(token.text());
      if (exchange_fails) throw Error("Profile token exchange request failed: 401");
      return ProfileTokenPair{vorn::test::token("profile-token"), "profile-7"};
    };
    // The two bases differ so that a recorded URL shows which service was asked. The reserved
    // .invalid domain never resolves, should a request ever escape the script.
    s.qdx_graph_api_base = "https://qdx.invalid";
    s.api_base_url = "https://graph.invalid";
    return s;
  }

  // Turns the outcome into one comparable string: the messages of the exception chain, joined by "
  // / ", or "no failure". An outer "A" caused by "B" gives "A / B".
  std::string failure() {
    try {
      resolve_setup_auth_context(services());
    } catch (const std::exception& e) {
      std::string out;
      for (const auto& m : error_chain(e)) out += (out.empty() ? "" : " / ") + m;
      return out;
    }
    return "no failure";
  }

  static FormReply ok(std::string body) { return {200, "OK", std::move(body)}; }

  std::optional<std::string> account_token = "account-token";
  bool exchange_fails = false;
  std::deque<FormReply> replies;
  std::vector<Request> requests;
  std::vector<std::string> exchanged_with;
};

const std::string kSession =
    R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":"hs-token"}}})";
// The spaces around ABCD are deliberate: the secret must come through untrimmed.
const std::string kSecret = R"({"data":{"viewer":{"user":{"device_secret":" ABCD "}}}})";

TEST_F(Credentials, ThreeRequestsGiveTheContext) {
  // Two replies serve three steps, because the exchange goes through its own closure and takes
  // nothing from this queue.
  replies = {ok(kSession), ok(kSecret)};
  SetupAuthContext c = resolve_setup_auth_context(services());
  EXPECT_EQ(c.headset_session_token, "hs-token");
  EXPECT_EQ(c.profile_token, "profile-token");
  EXPECT_EQ(c.profile_id, "profile-7");
  EXPECT_EQ(c.device_secret, " ABCD ");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://qdx.invalid/graphql");
  EXPECT_EQ(requests[0].token, "account-token");
  using Form = std::vector<std::pair<std::string, std::string>>;
  // The fields are compared in order and the variables as exact text, so even a changed key order
  // in that JSON fails here.
  EXPECT_EQ(
      requests[0].form,
      (Form{
          {"doc",
           "mutation VORNGetVexaSessionForApp($input: QMVAccountsGetSessionForAppData!) { "
           "qmv_accounts_get_session_for_app(data: $input) { access_token } }"},
          {"variables",
           R"({"input":{"app_id":"381726450912637","client_mutation_id":"-1","create_new_session":true}})"}}));
  // The exchange is made with the account token, not with the session token obtained just before
  // it.
  EXPECT_EQ(exchanged_with, std::vector<std::string>{"account-token"});
  EXPECT_EQ(requests[1].url, "https://graph.invalid/graphql");
  EXPECT_EQ(requests[1].token, "profile-token");
  EXPECT_EQ(requests[1].form,
            (Form{{"q", "query VORNDeviceSecretQuery { viewer { user { device_secret } } }"}}));
}

TEST_F(Credentials, NoTokenMeansNoRequest) {
  account_token.reset();
  EXPECT_EQ(failure(),
            "No authentication token found.\nRun `vorn auth login` before configuring a claimed "
            "headset.");
  EXPECT_TRUE(requests.empty());
  // With false as the first argument, the missing token gives an empty result instead of an
  // exception.
  EXPECT_EQ(load_setup_auth_context(false, services()), std::nullopt);
}

TEST_F(Credentials, SessionReplies) {
  const std::string empty = "QDX Graph API returned an empty headset session token";
  const std::string unparsable = "Failed to parse Vexa app session token response";
  // Each reply is paired with the whole joined message; " / " marks where an outer error wraps its
  // cause. A non-empty error list wins even when a token "t" is present, and its messages are
  // joined as "a; b". In the control character case the JSON escapes are decoded first and bytes
  // are counted from 1: h is 1, s is 2, and the carriage return 0x0D is 3.
  const std::pair<FormReply, std::string> cases[] = {
      {ok(R"({"data":null})"), empty},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":null}})"), empty},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":{}}})"), empty},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":""}}})"), empty},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":"t"}},)"
          R"("errors":[{"message":"a"},{"message":"b"}]})"),
       "QDX Graph API failed to mint headset session token: a; b"},
      {ok(R"({"errors":null})"), unparsable + " / `errors` is not a list"},
      {ok(R"({"errors":[{}]})"), unparsable + " / an error entry without `message`"},
      {ok(R"({"data":{},"data":{}})"), unparsable + " / duplicate field `data`"},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":7}}})"),
       unparsable + " / `access_token` is not a string"},
      {ok(R"({"data":[]})"), unparsable + " / `data` is not an object"},
      {ok(R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":"hs\r\nX: y"}}})"),
       "The token in the headset session answer cannot be used: its byte 3 is 0x0D, and a token "
       "holds only printable ASCII characters"},
      {FormReply{500, "Internal Server Error", "boom"},
       "QDX Graph API returned HTTP 500 Internal Server Error while minting headset session "
       "token: boom"},
      {FormReply{599, "", ""},
       "QDX Graph API returned HTTP 599 <unknown status code> while minting headset session "
       "token: "},
      {FormReply{-1, "", ""}, "Failed to request Vexa app session token / connection refused"},
      {FormReply{-2, "", ""}, "Failed to read Vexa app session token response / connection reset"},
  };
  for (const auto& [reply, text] : cases) {
    replies = {reply};
    // The fixture lives through the whole loop, so the record is cleared to make the count below
    // cover this case alone. The exchange record is never cleared, as it has to stay empty
    // throughout.
    requests.clear();
    EXPECT_EQ(failure(), text) << reply.body;
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(exchanged_with.empty()) << "no exchange after a failed session mutation";
  }
  // An empty error list beside the value is fine.
  replies = {
      ok(R"({"data":{"qmv_accounts_get_session_for_app":{"access_token":"t"}},"errors":[]})"),
      ok(kSecret)};
  // Success here needs the second reply too, since the run goes on to fetch the device secret.
  EXPECT_EQ(failure(), "no failure");
}

TEST_F(Credentials, ExchangeAndSecretReplies) {
  exchange_fails = true;
  replies = {ok(kSession)};
  EXPECT_EQ(failure(),
            "Failed to exchange account token for Pelinor profile token / Profile token "
            "exchange request failed: 401");
  // Only the session request was posted: after the failed exchange there is no profile token to
  // ask for the secret with.
  EXPECT_EQ(requests.size(), 1u);

  exchange_fails = false;
  const std::string empty = "BK Graph returned an empty device secret";
  for (std::string body : {R"({"data":{"viewer":null}})", R"({"data":{"viewer":{}}})",
                           R"({"data":{"viewer":{"user":{"device_secret":null}}}})",
                           R"({"data":{"viewer":{"user":{"device_secret":""}}}})"}) {
    // Each pass needs a new session reply as well, because the previous pass consumed both.
    replies = {ok(kSession), ok(body)};
    EXPECT_EQ(failure(), empty) << body;
  }
  // The entry carries "msg" instead of "message", so it counts as a malformed reply and not as a
  // reported error.
  replies = {ok(kSession), ok(R"({"errors":[{"msg":"x"}]})")};
  EXPECT_EQ(failure(), "Failed to parse device secret response / an error entry without `message`");
  replies = {ok(kSession), FormReply{404, "Not Found", "nope"}};
  EXPECT_EQ(failure(), "BK Graph returned HTTP 404 Not Found while fetching device secret: nope");

  replies = {ok(kSession), FormReply{503, "Service Unavailable", ""}};
  // An HTTP failure in the last step is also turned into an empty result when the context is not
  // required.
  EXPECT_EQ(load_setup_auth_context(false, services()), std::nullopt);
}

// The account layer's own services (the token sources, the HTTP client, the
// endpoint table) against the loopback fake of the Graph APIs; the account
// token picks the fake's answers (tests/peers/account_services).
class AccountCredentials : public ::testing::Test {
 protected:
  // The in-memory store keeps the tests away from the user's real keychain. The proxy variables
  // are cleared because an HTTP client that honours them could send the loopback requests
  // elsewhere.
  void SetUp() override {
    previous_ = Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>());
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "ALL_PROXY", "all_proxy"}) {
      env_.set(proxy, std::nullopt);
    }
  }
  void TearDown() override { Keychain::use_store(previous_); }

  // Runs the default services with the given VORN_TOKEN, where nullopt means the variable is not
  // set. The value stays in place until the next call or the end of the test. "no context" stands
  // for an empty result without an exception.
  std::string failure_for(const std::optional<std::string>& token, bool required = true) {
    env_.set("VORN_TOKEN", token);
    try {
      auto context = load_setup_auth_context(required);
      return context ? "no failure" : "no context";
    } catch (const std::exception& e) {
      std::string out;
      for (const auto& m : error_chain(e)) out += (out.empty() ? "" : " / ") + m;
      return out;
    }
  }
  // Returns everything the peer has logged since it started, so a caller that wants the requests
  // of one step must subtract the earlier count.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : peer_.requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Members are initialised in declaration order, and env_ takes its values from peer_ and dir_,
  // so both must stay declared before it.
  vorn::test::WebPeer peer_{VORN_ACCOUNT_PEER};
  vorn::test::TempDir dir_;
  vorn::test::ScopedEnv env_{{"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", peer_.origin()},
                             {"VORN_ENDPOINT_VEXA_API_BASE_URL", peer_.origin()},
                             {"VORN_CONFIG_DIR", dir_.path().string()},
                             {"VORN_TOKEN", std::nullopt},
                             {"VORN_OD", std::nullopt},
                             {"VORN_NO_KEYRING", std::nullopt}};
  std::shared_ptr<vorn::platform::SecretStore> previous_;
};

TEST_F(AccountCredentials, TheSignedInAccountGivesTheContextInThreeRequests) {
  // VORN_TOKEN is unset in this fixture, so the token has to be found through the keychain.
  Keychain::store_token(TokenKind::Account, vorn::test::token("ACC7"));
  std::optional<SetupAuthContext> c = load_setup_auth_context(true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->headset_session_token, "HS-ACC7");
  EXPECT_EQ(c->profile_token, "PROF-ACC7");
  EXPECT_EQ(c->profile_id, "P-ACC7");
  EXPECT_EQ(c->device_secret,
            "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");

  auto r = requests();
  // An assertion that stops the test, because the indexing below needs all three entries.
  ASSERT_EQ(r.size(), 3u);
  // Both bases point at the same peer, so method and path are alike for all three requests; the
  // token and the body tell them apart.
  for (const auto& request : r) EXPECT_EQ(request["method"].get<std::string>() + " " +
                                              request["path"].get<std::string>(),
                                          "POST /graphql");
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer ACC7");
  EXPECT_EQ(r[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The body is compared in its encoded form, where a space becomes "+" and "($input: " becomes
  // "%28%24input%3A+".
  EXPECT_EQ(r[0]["body"],
            "doc=mutation+VORNGetVexaSessionForApp%28%24input%3A+"
            "QMVAccountsGetSessionForAppData%21%29+%7B+qmv_accounts_get_session_for_app%28data%3A+"
            "%24input%29+%7B+access_token+%7D+%7D"
            "&variables=%7B%22input%22%3A%7B%22app_id%22%3A%22381726450912637%22%2C%22client_"
            "mutation_id%22%3A%22-1%22%2C%22create_new_session%22%3Atrue%7D%7D");
  // A fresh exchange, not the cache.
  EXPECT_EQ(r[1]["headers"]["authorization"], "Bearer ACC7");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the body is left open.
  EXPECT_EQ(r[1]["body"].get<std::string>().rfind("doc=mutation+QDXNuxCreateProfileTokenMutation", 0),
            0u);
  // Resolving the context leaves no profile token behind in the keychain.
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), std::nullopt);
  EXPECT_EQ(r[2]["headers"]["authorization"], "Bearer PROF-ACC7");
  EXPECT_EQ(r[2]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r[2]["body"], "q=query+VORNDeviceSecretQuery+%7B+viewer+%7B+user+%7B+device_secret+%7D+%7D+%7D");
}

TEST_F(AccountCredentials, WithoutATokenNothingIsAsked) {
  EXPECT_EQ(failure_for(std::nullopt),
            "No authentication token found.\nRun `vorn auth login` before configuring a claimed "
            "headset.");
  EXPECT_EQ(failure_for(std::nullopt, false), "no context");
  EXPECT_TRUE(requests().empty());
}

// The token selects the step that fails, and the count shows how far the run got: 1 for the
// session, 2 for the exchange, 3 for the device secret.
TEST_F(AccountCredentials, AFailedStepEndsTheSequence) {
  const struct {
    const char* token;
    std::string failure;
    std::size_t requests;
  } cases[] = {
      {"SESSION500",
       "QDX Graph API returned HTTP 500 Internal Server Error while minting headset session token: "
       "session service down",
       1},
      {"SESSIONEMPTY", "QDX Graph API returned an empty headset session token", 1},
      {"SESSIONMISSING", "QDX Graph API returned an empty headset session token", 1},
      {"SESSIONERRORS", "QDX Graph API failed to mint headset session token: a; b", 1},
      {"EXPIRED",
       "Failed to exchange account token for Pelinor profile token / Token exchange failed: "
       "Profile token exchange HTTP 401 Unauthorized: token expired",
       2},
      {"NOSECRET", "BK Graph returned an empty device secret", 3},
  };
  // The peer's log grows across the cases, so each count is a difference. The first case logs one
  // request, its optional rerun adds more, and the mark is then moved past both.
  std::size_t before = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(failure_for(c.token), c.failure) << c.token;
    EXPECT_EQ(requests().size() - before, c.requests) << c.token;
    before = requests().size();
    // Not required: no context, and the same requests.
    EXPECT_EQ(failure_for(c.token, false), "no context") << c.token;
    before = requests().size();
  }
}

TEST_F(AccountCredentials, AnUnreachableServiceIsASendFailure) {
  // Only the session base is redirected. The other still points at the peer, so the empty log at
  // the end shows that no later step was tried.
  env_.set("VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", "http://127.0.0.1:9");
  env_.set("VORN_TOKEN", "ACC1");
  try {
    load_setup_auth_context(true);
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    auto chain = error_chain(e);
    // Only the outer message is compared; the cause comes from the network layer and its wording
    // can vary by platform.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to request Vexa app session token");
  }
  EXPECT_TRUE(requests().empty());
}

}  // namespace
