// The platform API client: token-authorised JSON calls to the VR platform's
// Graph API, every failure one ApiError whose text the user reads. Without a
// usable token it sends the platform's default client token, so that public
// calls work without signing in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.hpp"
#include "api/token.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vorn::api {

class ApiError : public Error {
 public:
  enum class Kind {
    Http,
    Authentication,
    AccessDenied,
    NotFound,
    RateLimited,
    Server,
    InvalidResponse,
    Parse,
    GraphQL,
    NoToken,
  };

  // `text` is the carried value's text; RateLimited carries `seconds`.
  ApiError(Kind kind, std::string text);
  static ApiError rate_limited(std::uint64_t seconds);
  // The error of a failed response, from its status and body.
  static ApiError from_status(long status, std::string_view body);

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class ApiClient {
 public:
  // A token that is absent, empty or blanks only is replaced by the default
  // client token. Throws vorn::Error "HTTP request failed: …" when the HTTP client
  // cannot be built.
  static ApiClient create(const std::optional<Token>& token);
  // As create, nullopt instead of the error.
  static std::optional<ApiClient> new_optional(const std::optional<Token>& token);

  const Token& token() const { return token_; }

  // POSTs the JSON text to the platform API base followed by `path` and
  // returns a 2xx body. Throws ApiError.
  std::string post_json_text(std::string_view path, const std::string& body) const;

  // As post_json_text, the body read by `read` (which throws
  // util::JsonError, reported as ApiError::Parse).
  template <typename Read>
  auto post_json(std::string_view path, const std::string& body, Read read) const {
    std::string text = post_json_text(path, body);
    try {
      return read(text);
    } catch (const util::JsonError& e) {
      throw ApiError(ApiError::Kind::Parse, e.what());
    }
  }

 private:
  ApiClient(Token token, HttpClient client)
      : token_(std::move(token)), client_(std::move(client)) {}
  Token token_;
  HttpClient client_;
};

}  // namespace vorn::api
