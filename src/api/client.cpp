/*
 * Sends authorised JSON POSTs to the platform API and turns failed transfers and non-2xx replies
 * into ApiError. create picks the token and builds the HTTP client that post_json_text then uses
 * for its calls. A failed reply goes through from_status, which prefers the message in the body
 * and otherwise falls back on a text chosen by status. The ApiError constructor then makes that
 * text terminal-safe and sets it in the sentence for its kind.
 */
#include "api/client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::api {

namespace {

constexpr std::string_view kClientLog = "api::client";

// Indexed by the numeric value of ApiError::Kind, so the order here must follow the enum exactly;
// a kind added in the middle of one and not the other shifts every later message.
const char* const kDisplay[] = {
    "HTTP request failed: {}", "Authentication failed: {}", "Access denied: {}",
    "Resource not found: {}",  "Rate limited: retry after {} seconds", "Server error: {}",
    "Invalid API response: {}", "Failed to parse response: {}", "GraphQL error: {}",
    "No authentication token available",
};

std::string display(ApiError::Kind kind, const std::string& text) {
  // This entry has no placeholder, so it is returned as it stands and the text is dropped.
  if (kind == ApiError::Kind::NoToken) return kDisplay[static_cast<int>(kind)];
  return fmt::format(fmt::runtime(kDisplay[static_cast<int>(kind)]), text);
}

// `error.message` of an ErrorResponse body; nullopt when the body is not one
// ("Unknown error" when the message is absent).
std::optional<std::string> error_response_message(std::string_view body) {
  using Json = nlohmann::ordered_json;
  Json root;
  try {
    root = util::parse_json_strict(body);
  } catch (const util::JsonError&) {
    return std::nullopt;
  }
  if (!root.is_object()) return std::nullopt;
  auto error = root.find("error");
  if (error == root.end() || !error->is_object()) return std::nullopt;
  // An absent or null field passes; one that is present must satisfy its check, or the whole body
  // is treated as not being an ErrorResponse.
  auto optional_of = [&](const char* key, auto check) {
    auto it = error->find(key);
    return it == error->end() || it->is_null() || check(*it);
  };
  // The library's integer test is also true for unsigned values, so these are range-checked first
  // as 64-bit unsigned. A code of 2147483647 passes, while 2147483648 rejects the body, message
  // included.
  auto i32 = [](const Json& v) {
    return (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0x7FFFFFFFu) ||
           (v.is_number_integer() && !v.is_number_unsigned() &&
            v.get<std::int64_t>() >= -2147483648LL && v.get<std::int64_t>() <= 2147483647LL);
  };
  auto text = [](const Json& v) { return v.is_string(); };
  if (!optional_of("message", text) || !optional_of("type", text) ||
      !optional_of("code", i32) || !optional_of("error_subcode", i32)) {
    return std::nullopt;
  }
  auto message = error->find("message");
  // This counts as a message, so the caller's fallback is not used: a 404 with an empty error
  // object reads "Resource not found: Unknown error", but one with a non-JSON body reads "Resource
  // not found: Resource".
  if (message == error->end() || message->is_null()) return std::string("Unknown error");
  return message->get<std::string>();
}

}  // namespace

// The text is the service's own (an error message, a body): shown, never obeyed.
ApiError::ApiError(Kind kind, std::string text)
    : Error(display(kind, util::terminal_safe(text, true))), kind_(kind) {}

ApiError ApiError::rate_limited(std::uint64_t seconds) {
  return ApiError(Kind::RateLimited, std::to_string(seconds));
}

ApiError ApiError::from_status(long status, std::string_view body) {
  auto message = error_response_message(body);
  switch (status) {
    case 401:
      return ApiError(Kind::Authentication, message.value_or("Authentication failed"));
    case 403:
      return ApiError(Kind::AccessDenied, message.value_or("Access denied"));
    case 404:
      return ApiError(Kind::NotFound, message.value_or("Resource"));
    case 429:
      // The wait is a fixed 60 seconds; neither the body nor its message affects it.
      return rate_limited(60);
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return ApiError(Kind::Server, message.value_or("Server returned " + status_text(status)));
  }
  // Whatever is left lands here, such as a 302 or a 418.
  return ApiError(Kind::InvalidResponse,
                  message.value_or("Unexpected status: " + status_text(status)));
}

ApiClient ApiClient::create(const std::optional<Token>& token) {
  // Trimming only decides whether the token is blank; a usable one is kept exactly as given, outer
  // blanks included.
  Token chosen = token && !trim_unicode(token->text()).empty()
                     ? *token
                     : Token::checked(default_client_token(), "built into vorn");
  HttpClientConfig config;
  config.default_headers = Headers{{"User-Agent", std::string(USER_AGENT)}};
  config.timeout_secs = 30;
  config.connect_timeout_secs = 10;
  config.user_agent = std::string(USER_AGENT);
  try {
    return ApiClient(std::move(chosen), build_http_client(config));
  } catch (const HttpError& e) {
    // The ApiError is built only for its wording. What leaves is a plain Error, so a handler for
    // ApiError does not catch it.
    throw Error(ApiError(ApiError::Kind::Http, e.what()).what());
  }
}

std::optional<ApiClient> ApiClient::new_optional(const std::optional<Token>& token) {
  try {
    return create(token);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string ApiClient::post_json_text(std::string_view path, const std::string& body) const {
  HttpRequest request;
  request.method = "POST";
  // The base is resolved on each call, so a changed environment override applies to the next
  // request.
  request.url = api_base_url() + std::string(path);
  request.headers = {{"Authorization", "OAuth " + token_.text()},
                     {"Content-Type", "application/json"}};
  request.body = body;
  // Logged before the request is moved into send, after which its url can no longer be relied on.
  log::debug(kClientLog, "POST {}", request.url);
  HttpResponse reply;
  try {
    reply = client_.send(std::move(request));
  } catch (const HttpError& e) {
    throw ApiError(ApiError::Kind::Http, e.what());
  }
  if (reply.status >= 200 && reply.status <= 299) {
    log::debug(kClientLog, "Response: {}", reply.body);
    // A member of a local is not moved implicitly on return; without the move the body would be
    // copied.
    return std::move(reply.body);
  }
  log::warn(kClientLog, "API error response: {}", util::body_excerpt(reply.body));
  throw ApiError::from_status(reply.status, reply.body);
}

}  // namespace vorn::api
