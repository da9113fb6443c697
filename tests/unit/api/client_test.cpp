#include "api/client.hpp"

#include <gtest/gtest.h>

namespace {

using vorn::api::ApiError;

TEST(ApiClient, ErrorFromStatus) {
  struct Case {
    long status;
    const char* body;
    ApiError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {429, R"({"error":{"message":"slow"}})", ApiError::Kind::RateLimited,
       "Rate limited: retry after 60 seconds"},
      {404, "not json", ApiError::Kind::NotFound, "Resource not found: Resource"},
      {401, R"({"error":{"message":"M","code":190}})", ApiError::Kind::Authentication,
       "Authentication failed: M"},
      {403, R"({"error":{}})", ApiError::Kind::AccessDenied, "Access denied: Unknown error"},
      {401, R"({"message":"top level"})", ApiError::Kind::Authentication,
       "Authentication failed: Authentication failed"},
      {401, R"({"error":{"message":"M","message":"N"}})", ApiError::Kind::Authentication,
       "Authentication failed: Authentication failed"},
      {403, R"({"error":{"message":"M","code":"190"}})", ApiError::Kind::AccessDenied,
       "Access denied: Access denied"},
      {500, "<html>oops</html>", ApiError::Kind::Server,
       "Server error: Server returned 500 Internal Server Error"},
      {502, R"({"error":{"message":"upstream"}})", ApiError::Kind::Server, "Server error: upstream"},
      // The service's text is shown, never obeyed by the terminal.
      {502, R"({"error":{"message":"\u001b]0;PWNED\u0007up\nstream"}})", ApiError::Kind::Server,
       "Server error: \\u{1b}]0;PWNED\\u{7}up\nstream"},
      {418, "", ApiError::Kind::InvalidResponse,
       "Invalid API response: Unexpected status: 418 I'm a teapot"},
      {499, "", ApiError::Kind::InvalidResponse,
       "Invalid API response: Unexpected status: 499 <unknown status code>"},
  };
  for (const auto& c : cases) {
    auto e = ApiError::from_status(c.status, c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_STREQ(e.what(), c.text) << c.status << " " << c.body;
  }
}

TEST(ApiClient, TokenChoice) {
  const auto default_token = vorn::api::ApiClient::create(std::nullopt).token();
  EXPECT_EQ(default_token.back(), '|');
  EXPECT_EQ(vorn::api::ApiClient::create(std::string("")).token(), default_token);
  EXPECT_EQ(vorn::api::ApiClient::create(std::string(" \t\n")).token(), default_token);
  EXPECT_EQ(vorn::api::ApiClient::create(std::string(" tok ")).token(), " tok ");
}

}  // namespace
