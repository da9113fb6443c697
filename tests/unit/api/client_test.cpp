/*
 * Pins down the kind and text of the errors made from an HTTP status and body, the choice between
 * a given and a default token, and the bytes a token may hold. Errors and refused tokens are run
 * as tables that compare whole messages, so a changed word in the client's wording fails here.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include "support/token.hpp"

namespace {

using vorn::api::ApiError;

TEST(ApiClient, ErrorFromStatus) {
  struct Case {
    long status;
    const char* body;
    ApiError::Kind kind;
    const char* text;
  };
  // The body's message is used only when the error object reads as a whole: a repeated message key
  // or a code given as a string drops it for a fixed text, while an error object without a message
  // yields Unknown error. The 429 row takes nothing from its body.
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
  EXPECT_EQ(default_token.text().back(), '|');
  EXPECT_EQ(vorn::api::ApiClient::create(vorn::test::token("")).token(), default_token);
  // A token of spaces alone counts as none given, yet the spaces around tok below are kept:
  // blankness decides only whether the default applies.
  EXPECT_EQ(vorn::api::ApiClient::create(vorn::test::token("   ")).token(), default_token);
  EXPECT_EQ(vorn::api::ApiClient::create(vorn::test::token(" tok ")).token(), " tok ");
}

// A token is printable ASCII; any other byte refuses it, naming where it came
// from and which byte, never the token.
TEST(Token, PrintableAsciiOnly) {
  // Space and ~ are the two ends of the accepted range, 0x20 to 0x7E.
  for (const char* text : {"", " ", "!", "~", "EAAB|123|x.y-_+/=", "a b", "a\"$(id)`;'\\"}) {
    EXPECT_EQ(vorn::api::Token::checked(text, "from here").text(), text);
  }
  struct Case {
    std::string text;
    const char* byte;
  };
  // Positions count from 1 and the first bad byte is the one named: where a carriage return and a
  // line feed follow tok, that is byte 4, 0x0D, not the 0x0A after it. The last row gives its
  // length because a plain literal would stop at the NUL.
  const Case refused[] = {
      {"\x1b]0;PWN\x07", "1 is 0x1B"},
      {"tok\r\nX-Injected: 1", "4 is 0x0D"},
      {"tok\n", "4 is 0x0A"},
      {"tok\t", "4 is 0x09"},
      {"tok\x7f", "4 is 0x7F"},
      {"t\xc2\x9b", "2 is 0xC2"},
      {"t\xc3\xa9", "2 is 0xC3"},
      {std::string("t\0k", 3), "2 is 0x00"},
  };
  for (const auto& c : refused) {
    try {
      (void)vorn::api::Token::checked(c.text, "from here");
      ADD_FAILURE() << "accepted " << c.byte;
    } catch (const vorn::api::TokenRefused& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("The token from here cannot be used: its byte ") + c.byte +
                    ", and a token holds only printable ASCII characters");
    }
  }
}

}  // namespace
