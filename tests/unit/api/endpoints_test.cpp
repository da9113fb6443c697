/*
 * Checks how a service's base URL is worked out from the built-in table and the environment, along
 * with the shape of the app tokens and the sharing of one HTTP client. Expected URLs are derived
 * from the table itself through default_of and od_host, so the tests fix the rewriting rules and
 * not the hosts. Tests that resolve endpoints clear the relevant variables first, since a setting
 * left in the developer's shell would change the results.
 */
#include "api/endpoints.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"

namespace vorn::api {
namespace {

using test::ScopedEnv;

std::string default_of(std::string_view name) {
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    if (endpoint_table()[i].name == name) return std::string(endpoint_table()[i].default_base);
  }
  // An unknown name gives an empty string, not a failure, so a misspelt name shows up only in the
  // comparison that uses it.
  return {};
}

// "https://first.rest" → "https://first.<label>.od.rest"
std::string od_host(const std::string& base, const std::string& label) {
  // Skips the 8 characters of the https scheme prefix. With label dev1, host a.b.c becomes
  // a.dev1.od.b.c; the host must hold a dot, or the second substr throws.
  std::string host = base.substr(8);
  auto dot = host.find('.');
  return "https://" + host.substr(0, dot) + "." + label + ".od" + host.substr(dot);
}

void clear_endpoint_env(ScopedEnv& env) {
  env.set("VORN_OD", std::nullopt);
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    env.set("VORN_ENDPOINT_" + std::string(endpoint_table()[i].name), std::nullopt);
  }
}

TEST(Endpoints, TableOrderAndDefaultsAreHttpsOrigins) {
  ASSERT_EQ(kEndpointCount, 4u);
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    names.push_back(endpoint_table()[i].name);
    // The pattern leaves no room for a port, a path or a trailing slash, so a path can be appended
    // to a default directly.
    EXPECT_TRUE(std::regex_match(std::string(endpoint_table()[i].default_base),
                                 std::regex("https://[a-z0-9.-]+")))
        << endpoint_table()[i].default_base;
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"VEXA_AUTH_URL", "VEXA_API_BASE_URL",
                                                  "PALTO_API_BASE_URL", "VEXA_QDX_GRAPHAPI_BASE"}));
}

struct ResolveCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> env;
  std::string_view endpoint;
  std::function<std::string()> expected;
};

TEST(Endpoints, Resolution) {
  const std::string palto = default_of(PALTO_API_BASE_URL);
  const std::string auth = default_of(VEXA_AUTH_URL);
  const std::string graph = default_of(VEXA_QDX_GRAPHAPI_BASE);
  const std::string api = default_of(VEXA_API_BASE_URL);
  // Order of precedence: an endpoint's own override is taken as it stands, even when it equals the
  // default; otherwise a set VORN_OD rewrites the default, and with neither the default is
  // returned. The sign-in host differs by taking the label in front: a.b becomes dev1.od.a.b.
  const std::vector<ResolveCase> cases = {
      {"no variables", {}, PALTO_API_BASE_URL, [&] { return palto; }},
      {"override kept verbatim, trailing slash included",
       {{"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", "http://127.0.0.1:9/"}},
       VEXA_QDX_GRAPHAPI_BASE,
       [] { return std::string("http://127.0.0.1:9/"); }},
      {"override not trimmed",
       {{"VORN_ENDPOINT_PALTO_API_BASE_URL", " https://x.invalid "}},
       PALTO_API_BASE_URL,
       [] { return std::string(" https://x.invalid "); }},
      {"empty override gives an empty base, even with VORN_OD",
       {{"VORN_ENDPOINT_VEXA_API_BASE_URL", ""}, {"VORN_OD", "dev1"}},
       VEXA_API_BASE_URL,
       [] { return std::string(); }},
      {"override wins over VORN_OD and is not rewritten",
       {{"VORN_ENDPOINT_PALTO_API_BASE_URL", palto}, {"VORN_OD", "dev1"}},
       PALTO_API_BASE_URL,
       [&] { return palto; }},
      {"VORN_OD: account graph host gains the label second",
       {{"VORN_OD", "dev1"}},
       VEXA_QDX_GRAPHAPI_BASE,
       [&] { return od_host(graph, "dev1"); }},
      {"VORN_OD: platform graph host",
       {{"VORN_OD", "dev1"}},
       VEXA_API_BASE_URL,
       [&] { return od_host(api, "dev1"); }},
      {"VORN_OD: docs search host",
       {{"VORN_OD", "dev1"}},
       PALTO_API_BASE_URL,
       [&] { return od_host(palto, "dev1"); }},
      {"VORN_OD: sign-in host gains the label first",
       {{"VORN_OD", "dev1"}},
       VEXA_AUTH_URL,
       [&] { return "https://dev1.od." + auth.substr(8); }},
      {"VORN_OD empty still rewrites, leaving an empty label",
       {{"VORN_OD", ""}},
       PALTO_API_BASE_URL,
       [&] { return od_host(palto, ""); }},
      {"an override of another endpoint changes nothing here",
       {{"VORN_ENDPOINT_VEXA_API_BASE_URL", "http://127.0.0.1:1"}},
       PALTO_API_BASE_URL,
       [&] { return palto; }},
  };
  for (const auto& c : cases) {
    // A new scope per row keeps one row's variables out of the next.
    ScopedEnv env;
    clear_endpoint_env(env);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(resolve_endpoint(c.endpoint, default_of(c.endpoint)), c.expected()) << c.label;
  }
}

TEST(Endpoints, AccessorsReadTheEnvironmentOnEveryCall) {
  ScopedEnv env;
  clear_endpoint_env(env);
  EXPECT_EQ(palto_api_base_url(), default_of(PALTO_API_BASE_URL));
  EXPECT_EQ(auth_base_url(), default_of(VEXA_AUTH_URL));
  EXPECT_EQ(api_base_url(), default_of(VEXA_API_BASE_URL));
  EXPECT_EQ(qdx_graph_api_base(), default_of(VEXA_QDX_GRAPHAPI_BASE));
  // Set after the first reads, so a value cached by the accessor would fail the next check.
  env.set("VORN_ENDPOINT_PALTO_API_BASE_URL", "http://127.0.0.1:5");
  EXPECT_EQ(palto_api_base_url(), "http://127.0.0.1:5");
  // A rewrite of a default that contains the host of a graph API and the
  // path after it: only the host changes.
  env.set("VORN_OD", "x");
  std::string graph = default_of(VEXA_QDX_GRAPHAPI_BASE);
  EXPECT_EQ(resolve_endpoint(VEXA_QDX_GRAPHAPI_BASE, graph + "/graphql"),
            od_host(graph, "x") + "/graphql");
}

TEST(Endpoints, AppTokensHaveTheirShape) {
  EXPECT_TRUE(
      std::regex_match(qdx_app_access_token(), std::regex("[A-Z]{3}\\|[0-9]{16}\\|[0-9a-f]{32}")));
  // 3 letters, 16 digits, 32 hex digits and two bars make 53; below, 2 letters, 15 digits and two
  // bars make 19.
  EXPECT_EQ(qdx_app_access_token().size(), 53u);
  EXPECT_TRUE(std::regex_match(default_client_token(), std::regex("[A-Z]{2}\\|[0-9]{15}\\|")));
  EXPECT_EQ(default_client_token().size(), 19u);
  // Offset 3 skips the two letters and their bar; the other token has three letters, so its digits
  // start at 4.
  EXPECT_EQ(default_client_token().substr(3, 15), pelinor_platform_app_id());
  EXPECT_EQ(qdx_app_access_token().substr(4, 16), qdx_app_id());
}

TEST(Endpoints, SharedClientIsBuiltOnceForAllThreads) {
  std::vector<const HttpClientConfig*> seen(8);
  {
    // The jthreads join when this block ends, so seen is read only after each thread has written
    // its own slot.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &shared_http_client().config(); });
    }
  }
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->timeout_secs, 30u);
  EXPECT_EQ(seen[0]->connect_timeout_secs, 10u);
  EXPECT_EQ(seen[0]->user_agent, std::string(USER_AGENT));
}

}  // namespace
}  // namespace vorn::api
