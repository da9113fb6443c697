/*
 * Drives the HTTP client against a local web peer whose /echo route returns the received request
 * as JSON, so most assertions look at what arrived rather than at what the client was told to
 * send. Other peer routes produce redirects, delays, sized bodies and status codes, while fault
 * servers send replies that a regular peer would not. Failures are told apart by the kind and the
 * text of the thrown HttpError. The later suites need no peer: they check proxy choice, redaction
 * for logs and the credential rules as functions from text to result. Tests that send requests
 * clear the proxy variables first, because the client takes its proxy from the environment.
 */
#include "api/http.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/transport_policy.hpp"
#include "support/fault_server.hpp"
#include "support/proxy_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/web_peer.hpp"

namespace vorn::api {
namespace {

using nlohmann::json;
using test::ProxyStandin;
using test::ScopedEnv;
using test::WebPeer;

// No proxy variables of the machine reach these tests.
void clear_proxy_env(ScopedEnv& env) {
  // Both spellings have to go, since the lower-case name is consulted when the upper-case one is
  // missing or empty.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    env.set(name, std::nullopt);
  }
}

// One peer serves the whole suite, while GoogleTest builds a new fixture object, and with it a new
// env_, for each test. The peer therefore keeps running between tests, and environment changes
// stay within one test.
class HttpClientTest : public ::testing::Test {
 protected:
  // env_ is a member, so it is already constructed when this body runs.
  HttpClientTest() { clear_proxy_env(env_); }
  static void SetUpTestSuite() { peer_ = new WebPeer(VORN_WEB_PEER); }
  static void TearDownTestSuite() {
    delete peer_;
    // Leaves no dangling pointer behind if the suite is set up again in the same process, as with
    // --gtest_repeat.
    peer_ = nullptr;
  }
  // json::parse throws on a body that is not JSON, so an unexpected reply ends the test here
  // instead of producing misleading comparisons.
  static json echo_of(const HttpResponse& r) { return json::parse(r.body); }

  ScopedEnv env_;
  static WebPeer* peer_;
};
WebPeer* HttpClientTest::peer_ = nullptr;

TEST_F(HttpClientTest, StandardClientSendsIdentityAndAcceptsAnything) {
  HttpResponse r = default_http_client().get(peer_->url("/echo"));
  EXPECT_EQ(r.status, 200);
  json e = echo_of(r);
  // The echo lists header names in lower case, so lookups in it use that form whatever case the
  // request used.
  EXPECT_EQ(e["headers"]["user-agent"], "vorn/1.0 (Vexa Vyrel Developer Tool)");
  EXPECT_EQ(e["headers"]["accept"], "*/*");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.url, peer_->url("/echo"));
}

TEST_F(HttpClientTest, DefaultHeaders) {
  struct Case {
    const char* label;
    // None means that no default headers are configured at all; the user agent is a separate
    // setting and can be present without them.
    std::optional<Headers> defaults;
    std::optional<std::string> user_agent;
    Headers request;
    std::map<std::string, std::optional<std::string>> expected;  // none: absent
  };
  // The rows fix the precedence. With the default X-Extra: 3 and the request's x-extra: 4, the
  // peer must see 4, which also shows that names are matched without regard to case. Likewise the
  // configured user agent beats the "other/2" found among the defaults.
  const std::vector<Case> cases = {
      {"user agent replaces the one in the defaults",
       Headers{{"User-Agent", "other/2"}, {"X-Extra", "1"}},
       std::string(USER_AGENT),
       {},
       {{"user-agent", std::string(USER_AGENT)}, {"x-extra", "1"}}},
      {"defaults alone are sent as they are",
       Headers{{"X-Extra", "2"}},
       std::nullopt,
       {},
       {{"x-extra", "2"}, {"user-agent", std::nullopt}}},
      {"nothing installed", std::nullopt, std::nullopt, {}, {{"user-agent", std::nullopt}}},
      {"a request's own header wins",
       Headers{{"X-Extra", "3"}},
       std::string(USER_AGENT),
       {{"x-extra", "4"}},
       {{"x-extra", "4"}, {"user-agent", std::string(USER_AGENT)}}},
  };
  for (const auto& c : cases) {
    HttpClientConfig config;
    config.default_headers = c.defaults;
    config.user_agent = c.user_agent;
    json e = echo_of(build_http_client(config).get(peer_->url("/echo"), c.request));
    for (const auto& [name, value] : c.expected) {
      if (value) {
        // value() with a fallback turns a missing header into a readable mismatch; operator[] on
        // this non-const object would insert a null instead.
        EXPECT_EQ(e["headers"].value(name, "<absent>"), *value) << c.label;
      } else {
        EXPECT_FALSE(e["headers"].contains(name)) << c.label << ": " << name;
      }
    }
  }
}

TEST_F(HttpClientTest, StatusTexts) {
  // 599 and 299 have no registered reason phrase, so they get the placeholder text while the
  // number is still shown.
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
  // A status outside 2xx is an answer, not a failure of the client.
  HttpResponse r = default_http_client().get(peer_->url("/status/503"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "status 503");
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  auto client = default_http_client();
  const std::string same = peer_->url("/echo");
  // The same peer on the same port under another name: the request still arrives and can be
  // echoed, but the host differs from the one in peer_->url, which is enough to make it another
  // origin.
  const std::string other_host = "http://localhost:" + std::to_string(peer_->port()) + "/echo";
  struct Case {
    const char* label;
    std::string to;
    bool keeps_authorization;
  };
  for (const Case& c : {Case{"same origin", same, true}, Case{"another host", other_host, false}}) {
    HttpRequest request;
    // The target goes into the query unescaped, which works because neither address contains "&"
    // or "#".
    request.url = peer_->url("/redirect?to=" + c.to);
    request.headers = {{"Authorization", "Bearer secret-token"}, {"X-Other", "kept"}};
    HttpResponse r = client.send(request);
    json e = echo_of(r);
    // The response reports the address at the end of the redirects, not the one first asked for.
    EXPECT_EQ(r.url, c.to) << c.label;
    EXPECT_EQ(e["headers"].contains("authorization"), c.keeps_authorization) << c.label;
    // The unrelated header must survive in both cases, which shows that crossing origins strips
    // the credential and not the whole header set.
    EXPECT_EQ(e["headers"].value("x-other", ""), "kept") << c.label;
  }
}

TEST_F(HttpClientTest, RedirectMethods) {
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  // After 301, 302 and 303 a POST is repeated as a GET without its body; 307 and 308 require the
  // same method and body to be sent again.
  const std::vector<Case> cases = {{303, "GET", ""},
                                   {302, "GET", ""},
                                   {301, "GET", ""},
                                   {307, "POST", "payload"},
                                   {308, "POST", "payload"}};
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = "POST";
    // The target is a bare path here, so the client has to resolve it against the address it came
    // from.
    request.url = peer_->url("/redirect?status=" + std::to_string(c.status) + "&to=/echo");
    request.body = "payload";
    json e = echo_of(default_http_client().send(request));
    EXPECT_EQ(e["method"], c.method) << c.status;
    EXPECT_EQ(e["body"], c.body) << c.status;
  }
}

// Pins both sides of the limit: /chain/10 reaches its final page after ten redirects, and
// /chain/11 needs one more than is allowed.
TEST_F(HttpClientTest, AtMostTenRedirects) {
  auto client = default_http_client();
  EXPECT_EQ(client.get(peer_->url("/chain/10")).body, "end");
  try {
    client.get(peer_->url("/chain/11"));
    FAIL() << "eleven redirects were followed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Redirect);
    // The message names the address the caller asked for, not the hop at which the client gave up.
    EXPECT_EQ(std::string(e.what()),
              "request to " + peer_->url("/chain/11") + " failed: more than 10 redirects");
  }
  HttpRequest no_follow;
  // With following switched off the first 302 is returned as an ordinary response, so the length
  // of the chain plays no part.
  no_follow.url = peer_->url("/chain/3");
  no_follow.follow_redirects = false;
  EXPECT_EQ(client.send(no_follow).status, 302);
}

TEST_F(HttpClientTest, Failures) {
  auto client = default_http_client();
  // Takes the request by value, so the move inside leaves the caller's object intact. An empty
  // result means that nothing was thrown, which never equals an expected kind; exceptions other
  // than HttpError pass through and fail the test.
  auto kind_of = [&](HttpRequest request) -> std::optional<HttpError::Kind> {
    try {
      client.send(std::move(request));
    } catch (const HttpError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  // A port nothing listens on: bind one, note it, close it.
  std::string closed_url;
  {
    ProxyStandin gone;
    closed_url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/";
  }
  HttpRequest refused;
  refused.url = closed_url;
  EXPECT_EQ(kind_of(refused), HttpError::Kind::Connect);

  HttpRequest slow;
  slow.url = peer_->url("/slow?ms=3000");
  // The peer waits 3000 ms before answering, far beyond the 200 ms allowed, so a loaded machine
  // does not change the result.
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(kind_of(slow), HttpError::Kind::Timeout);

  HttpRequest too_big;
  too_big.url = peer_->url("/bytes?n=5000");
  // 5000 bytes against a limit of 4096: the excess is an error, not a body cut short.
  too_big.max_body = 4096;
  EXPECT_EQ(kind_of(too_big), HttpError::Kind::TooLarge);

  HttpRequest bad_redirect;
  // A redirect may not lead out of the HTTP schemes, and the failure counts as Redirect although
  // the first request itself was answered.
  bad_redirect.url = peer_->url("/redirect?to=ftp://127.0.0.1/x");
  EXPECT_EQ(kind_of(bad_redirect), HttpError::Kind::Redirect);

  // Credentials never travel in the clear to a host off this machine; the
  // request is refused before anything is sent.
  HttpRequest clear_text;
  // Names under .invalid never resolve, so a client that tried to connect would fail on the lookup
  // instead of giving the Refused expected here.
  clear_text.url = "http://service.invalid/x";
  clear_text.headers = {{"Authorization", "Bearer t"}};
  EXPECT_EQ(kind_of(clear_text), HttpError::Kind::Refused);
}

// What a server sends reaches the user's terminal in the error only as
// text: a redirect's Location with a mark that reorders text shows it
// escaped, and a header line past the library's limit says so rather than
// "Out of memory".
TEST_F(HttpClientTest, ServerTextInAnErrorCannotDriveTheTerminal) {
  auto client = default_http_client();
  auto message_of = [&](HttpRequest request) {
    try {
      client.send(std::move(request));
    } catch (const HttpError& e) {
      return std::string(e.what());
    }
    // A text no real error has, so a request that unexpectedly succeeds shows up clearly in the
    // comparison.
    return std::string("(no error)");
  };
  test::FaultServer redirecting([](const test::FaultRequest&) {
    return test::reply_with(
        "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/x\xE2\x80\xAEnib.exe\r\nContent-Length: 0\r\n", "");
  });
  HttpRequest same_origin;
  same_origin.url = redirecting.url("/docs");
  // This option makes the client stop at the foreign Location and quote it in the error, which is
  // how the server's text gets into the message.
  same_origin.same_origin_redirects_only = true;
  EXPECT_EQ(message_of(same_origin), "request to " + redirecting.url("/docs") +
                                         " failed: refused a redirect to another host: "
                                         "http://elsewhere.invalid/x\\u{202e}nib.exe");

  test::FaultServer padded([](const test::FaultRequest&) {
    // 200000 bytes of padding is well past the 100 KiB (102400 bytes) named in the expected
    // message.
    return test::reply_with("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200000, 'p') + "\r\nContent-Length: 2\r\n",
                            "{}");
  });
  HttpRequest long_line;
  long_line.url = padded.url("/x");
  EXPECT_EQ(message_of(long_line),
            "request to " + padded.url("/x") + " failed: the server sent a header line longer than 100 KiB");
}

// The library reads an address and each header line up to a NUL: a token
// read from a file or the keychain that holds one would go out cut, and an
// address would be checked and fetched as another. Both are refused before
// anything is sent.
TEST_F(HttpClientTest, ANulInTheAddressOrAHeaderIsRefused) {
  auto client = default_http_client();
  // Built by count because a "\0" literal converted to std::string would end at its first
  // character and give an empty string.
  const std::string nul(1, '\0');
  HttpRequest address;
  address.url = peer_->url("/echo") + nul + "/other";
  HttpRequest token;
  token.url = peer_->url("/echo");
  token.headers = {{"Authorization", "Bearer tok" + nul + "en"}};
  HttpRequest name;
  name.url = peer_->url("/echo");
  name.headers = {{"X-A" + nul, "1"}};
  // The address is quoted and escaped in its own message, since it is the part that holds the NUL;
  // the other two print a clean address and quote the header name instead.
  const std::pair<HttpRequest*, std::string> cases[] = {
      {&address, "request to \"" + peer_->url("/echo") +
                     "\\0/other\" failed: the address holds a NUL character"},
      {&token, "request to " + token.url + " failed: the \"Authorization\" header holds a NUL character"},
      {&name, "request to " + name.url + " failed: the \"X-A\\0\" header holds a NUL character"},
  };
  for (const auto& [request, message] : cases) {
    try {
      client.send(*request);
      ADD_FAILURE() << "sent: " << message;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::Refused);
      // what() is a C string and would end at a raw NUL, so the full text can match only if the
      // NUL was written out as \0.
      EXPECT_EQ(e.what(), message);
    }
  }
  // Read up to the NUL the host would be service.invalid, read in full it would be other.invalid.
  // The parser rejects the address rather than choosing one.
  EXPECT_FALSE(parse_http_url("https://service.invalid" + nul + "@other.invalid/"));
}

TEST_F(HttpClientTest, StreamsRangesHeadFirst) {
  HttpRequest request;
  request.url = peer_->url("/bytes?n=100000");
  request.headers = {{"Range", "bytes=10-19"}};
  std::vector<std::string> events;
  StreamHandlers handlers;
  // Both handlers append to one list, so the final comparison proves order as well as content: the
  // head has to be reported before any data.
  handlers.on_head = [&](const ResponseHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     head.header("Content-Range").value_or("-"));
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    events.push_back(std::string(piece));
    return true;
  };
  ResponseHead head = default_http_client().stream(request, handlers);
  EXPECT_EQ(head.status, 206);
  // Range ends are inclusive, so 10-19 is ten bytes. The peer's body runs through the alphabet
  // from "a", which puts "k" at offset 10.
  EXPECT_EQ(events, (std::vector<std::string>{"head 206 bytes 10-19/100000", "klmnopqrst"}));

  HttpRequest whole;
  whole.method = "HEAD";
  whole.url = peer_->url("/bytes?n=777");
  HttpResponse r = default_http_client().send(whole);
  // A HEAD reply announces the length a GET would have had. The client must not wait for those 777
  // bytes, nor treat their absence as a truncated body.
  EXPECT_EQ(r.header("Content-Length"), "777");
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, StreamsEndWhenTheCallerSaysSo) {
  auto client = default_http_client();
  HttpRequest request;
  request.url = peer_->url("/bytes?n=1000000");
  std::size_t seen = 0;
  // The head handler is left null, so it is optional. Returning false from the data handler ends
  // the transfer, which reaches the caller as a Cancelled error and not as a normal return.
  StreamHandlers stop_early{nullptr, [&](std::string_view piece) {
                              seen += piece.size();
                              return false;
                            }};
  EXPECT_THROW(
      {
        try {
          client.stream(request, stop_early);
        } catch (const HttpError& e) {
          EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its kind
          // has been checked.
          throw;
        }
      },
      HttpError);
  EXPECT_GT(seen, 0u);
  // Fewer bytes than the full million shows that the transfer was cut off, not read to the end and
  // then reported as cancelled.
  EXPECT_LT(seen, 1000000u);

  std::stop_source stop;
  HttpRequest slow;
  slow.url = peer_->url("/slow?ms=5000");
  slow.stop = stop.get_token();
  // Asks for the stop from another thread while send() blocks. The jthread joins on leaving the
  // scope, and stop is declared before it and so outlives it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  try {
    client.send(slow);
    FAIL() << "the stop request was ignored";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Cancelled);
  }
  // The peer would answer after 5 seconds, so finishing in under 4 means the stop request, sent
  // after about 100 ms, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(ProxyChoice, FromVariables) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> vars;
    std::optional<std::string> for_https;
    std::optional<std::string> for_http;
  };
  // HTTPS_PROXY affects https addresses alone and HTTP_PROXY http ones alone; ALL_PROXY fills in
  // for whichever is not set. In the last row https therefore gets all.invalid and http gets
  // h.invalid.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt},
      {"empty upper case falls to lower case",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p.invalid:3128"}},
       "http://p.invalid:3128",
       std::nullopt},
      {"upper case first",
       {{"HTTPS_PROXY", "http://up.invalid:1"}, {"https_proxy", "http://low.invalid:2"}},
       "http://up.invalid:1",
       std::nullopt},
      {"no scheme means an http proxy",
       {{"HTTPS_PROXY", "127.0.0.1:8080"}},
       "http://127.0.0.1:8080",
       std::nullopt},
      {"a value that is no URL is dropped",
       {{"HTTPS_PROXY", "http://"}},
       std::nullopt,
       std::nullopt},
      {"a scheme that is no proxy is dropped",
       {{"HTTP_PROXY", "ftp://p.invalid"}},
       std::nullopt,
       std::nullopt},
      {"ALL_PROXY serves both",
       {{"ALL_PROXY", "socks5h://s.invalid:1080"}},
       "socks5h://s.invalid:1080",
       "socks5h://s.invalid:1080"},
      {"HTTP_PROXY before ALL_PROXY for http only",
       {{"ALL_PROXY", "http://all.invalid:1"}, {"HTTP_PROXY", "http://h.invalid:2"}},
       "http://all.invalid:1",
       "http://h.invalid:2"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so the table replaces the process environment. It
    // returns none for an unset name and an empty string for one set to nothing, and both must
    // lead on to the next variable.
    ProxySettings p = ProxySettings::from_env([&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(p.for_url("https://service.invalid/x"), c.for_https) << c.label;
    EXPECT_EQ(p.for_url("http://service.invalid/x"), c.for_http) << c.label;
    // Loopback never goes through a proxy.
    EXPECT_EQ(p.for_url("http://127.0.0.1:9/x"), std::nullopt) << c.label;
    // Checked for every row, so the ALL_PROXY rows also show that loopback is exempt for both
    // schemes.
    EXPECT_EQ(p.for_url("https://localhost/x"), std::nullopt) << c.label;
  }
}

TEST(ProxyChoice, PasswordsStayOutOfLogs) {
  EXPECT_EQ(proxy_for_log("http://user:pw@p.invalid:3128"),
            "http://user:<password>@p.invalid:3128");
  EXPECT_EQ(proxy_for_log("user:pw@p.invalid:3128"), "user:<password>@p.invalid:3128");
  // An "@" after the first slash belongs to the path, so nothing here is a user name or password.
  EXPECT_EQ(proxy_for_log("http://p.invalid:3128/a@b"), "http://p.invalid:3128/a@b");
  EXPECT_EQ(proxy_for_log("http://user@p.invalid"), "http://user@p.invalid");
  EXPECT_EQ(redact_authorization("Bearer abc.def"), "Bearer <token>");
  // Without a scheme word the whole value could be the token, so all of it is replaced.
  EXPECT_EQ(redact_authorization("abc"), "<token>");
}

TEST(ProxyChoice, RequestsGoThroughTheProxyOfTheirScheme) {
  ProxyStandin proxy;
  ScopedEnv env;
  clear_proxy_env(env);
  // One address is given without a scheme and the other through the lower-case name, so both forms
  // are tried on real requests.
  env.set("HTTPS_PROXY", proxy.address());
  env.set("http_proxy", "http://" + proxy.address());
  auto client = default_http_client();

  HttpResponse r = client.get("http://service.invalid/plain?q=1");
  EXPECT_EQ(r.body, "via proxy");
  EXPECT_THROW(client.get("https://service.invalid/tls"), HttpError);
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"GET http://service.invalid/plain?q=1 HTTP/1.1",
                                      "CONNECT service.invalid:443 HTTP/1.1"}));
}

TEST(TransportPolicy, Credentials) {
  EXPECT_TRUE(may_send_credentials("https://a.invalid/x"));
  EXPECT_TRUE(may_send_credentials("http://127.0.0.1:8/x"));
  EXPECT_TRUE(may_send_credentials("http://localhost/x"));
  EXPECT_TRUE(may_send_credentials("http://[::1]:9/x"));
  EXPECT_FALSE(may_send_credentials("http://a.invalid/x"));
  // The host merely begins like a loopback address. A prefix comparison would accept it, so the
  // whole host has to be examined.
  EXPECT_FALSE(may_send_credentials("http://127.0.0.1.nip.invalid/x"));
  EXPECT_FALSE(may_send_credentials("ftp://a.invalid/x"));
  // Same origin despite the spelling: host names ignore case, and 443 is the port https implies.
  EXPECT_TRUE(may_forward_credentials("https://a.invalid/x", "https://A.invalid:443/y"));
  EXPECT_FALSE(may_forward_credentials("https://a.invalid/x", "https://b.invalid/x"));
  EXPECT_FALSE(may_forward_credentials("https://a.invalid/x", "http://a.invalid/x"));
  EXPECT_FALSE(may_forward_credentials("https://a.invalid/x", "https://a.invalid:8443/x"));
}

}  // namespace
}  // namespace vorn::api
