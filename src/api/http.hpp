// The program's one HTTP client for the maker's web services, downloads and
// templates. Every request carries the program's identity, its time limits and
// the proxy picked for the request's scheme; TLS is always verified, only http
// and https are spoken, and credentials never follow a redirect to another
// origin. libcurl stays behind this header (see api/transport_policy.hpp for the
// pieces that code driving curl itself must share).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/debug_text.hpp"
#include "util/error.hpp"

namespace vorn::api {

// The program's identity towards web services. Its version is fixed on
// purpose: services key on it.
inline constexpr std::string_view USER_AGENT = "vorn/1.0 (Vexa Vyrel Developer Tool)";

// Header fields in the order given; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` in `headers`, if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpClientConfig {
  std::optional<Headers> default_headers;  // sent with every request
  std::uint64_t timeout_secs = 0;          // whole request; 0 = no limit
  std::uint64_t connect_timeout_secs = 10;
  std::optional<std::string> user_agent;  // replaces any User-Agent in default_headers
  // One proxy for every request in place of the environment's per-scheme
  // choice (loopback hosts still go direct).
  std::optional<std::string> proxy;
};

class HttpError : public Error {
 public:
  enum class Kind {
    Build,      // the client could not be made
    Connect,    // no connection (refused, unreachable, name not found, proxy)
    Timeout,    // a time limit ran out
    Tls,        // certificate or handshake failure
    Redirect,   // too many redirects, or one to a scheme we do not speak
    Refused,    // the request itself was refused before sending
    TooLarge,   // the reply exceeded the caller's limit
    Cancelled,  // the caller's stop token or a body handler ended it
    Other,
  };
  // The message holds addresses and texts a server sent (a redirect's
  // Location, the transport's words about them): it is kept free of control
  // characters (util::terminal_safe) wherever it is shown.
  HttpError(Kind kind, std::string url, const std::string& message)
      : Error(util::terminal_safe_message(message)), kind_(kind), url_(std::move(url)) {}
  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  bool is_connect() const { return kind_ == Kind::Connect; }
  // The address may be made of what the user typed (a search's query): a
  // record keeps the kind alone.
  std::string_view kind_on_record() const noexcept override;

 private:
  Kind kind_;
  std::string url_;
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  Headers headers;                  // override the client's defaults by name
  std::optional<std::string> body;  // sent as given
  // Replaces the client's overall limit for this request (0 = none).
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes `send` keeps; a longer reply fails with TooLarge.
  std::size_t max_body = std::size_t{64} << 20;
  bool follow_redirects = true;
  // A redirect to another origin (scheme, host or port) fails with a
  // Redirect error instead of being followed.
  bool same_origin_redirects_only = false;
  std::stop_token stop;
};

// What arrived before the body: the final response after redirects.
struct ResponseHead {
  long status = 0;
  Headers headers;
  std::string url;  // where the response came from
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpResponse : ResponseHead {
  std::string body;
};

// Receivers of a streamed response. `on_head` runs once, before any body
// bytes; `on_data` once per piece. Returning false from either ends the
// transfer with a Cancelled error.
struct StreamHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

// A handle onto one set of settings and a pool of connections. Copies share
// both; any thread may use it.
class HttpClient {
 public:
  HttpResponse send(HttpRequest request) const;
  // The body goes to the handlers instead of memory; returns the head.
  ResponseHead stream(const HttpRequest& request, const StreamHandlers& handlers) const;
  HttpResponse get(std::string url, Headers headers = {}) const;

  const HttpClientConfig& config() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend HttpClient build_http_client(const HttpClientConfig&);
  friend HttpClient plain_http_client();
  std::shared_ptr<Impl> impl_;
};

// A reply whose status decides whether its body is read: a 2xx body is read
// whole (at most request.max_body), any other is left unread. HttpError when
// no response arrived; a failure while reading the body is kept in
// `body_error` with the head.
struct CheckedReply {
  ResponseHead head;
  std::string body;
  std::optional<HttpError> body_error;
  bool success() const { return head.status >= 200 && head.status <= 299; }
};
CheckedReply fetch_checked(const HttpClient& client, const HttpRequest& request);

// Reads the proxy variables now; the client keeps what it found. Throws
// HttpError(Build) when the HTTP library cannot start.
HttpClient build_http_client(const HttpClientConfig& config);
// 30 s per request, 10 s to connect, the program's User-Agent.
HttpClientConfig standard_http_config();
HttpClient default_http_client();
// The library's plain defaults: no limits, no User-Agent, no proxies of ours.
// The fallback for callers that a client which cannot be built must not stop.
HttpClient plain_http_client();

// "Reason" for a status code, e.g. "Not Found"; none for codes without one.
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// The Authorization header with its credential replaced by "<token>", for
// logs: "Bearer <token>".
std::string redact_authorization(std::string_view value);

}  // namespace vorn::api
