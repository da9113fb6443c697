// The rules every outgoing request of the program follows, for the HTTP client
// and for code that drives libcurl handles itself (segmented downloads): one
// global initialisation, the proxy for a URL's scheme, which URLs may carry
// credentials, and the handle options that keep TLS checked and the protocols
// to http and https. Applying these here keeps the rules in one place.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::api {

// curl_global_init, exactly once per process, before the first handle.
void ensure_curl_initialized();

// Idle curl easy handles kept for the next request, so that their
// connections stay open. Any thread may take and give back.
class CurlHandlePool {
 public:
  explicit CurlHandlePool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~CurlHandlePool();
  CurlHandlePool(const CurlHandlePool&) = delete;
  CurlHandlePool& operator=(const CurlHandlePool&) = delete;

  // A reset idle handle or a new one; null when curl cannot make one.
  void* take();
  // Kept while fewer than max_idle wait, else cleaned up.
  void give_back(void* handle);

 private:
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  long port = 0;       // explicit or the scheme's default
};
// Absolute http(s) URLs only; anything else is none.
std::optional<UrlParts> parse_http_url(std::string_view url);

bool is_loopback_host(std::string_view host);
// Scheme, host and port all equal.
bool same_origin(const UrlParts& a, const UrlParts& b);

// The proxies named by the environment: HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http, ALL_PROXY/all_proxy for both, upper case
// first; an empty value counts as unset. A value without a scheme is an http
// proxy; a value that is still no proxy URL is dropped.
struct ProxySettings {
  std::optional<std::string> https;
  std::optional<std::string> http;
  std::optional<std::string> all;

  // Reads through `lookup` (the environment by default) and logs each value
  // that counts at DEBUG, its password masked.
  static ProxySettings from_env(
      const std::function<std::optional<std::string>(const char*)>& lookup = {});

  // The proxy for a request to `url`; none for loopback hosts, which never go
  // through a proxy.
  std::optional<std::string> for_url(std::string_view url) const;
};

// Normalises one proxy value: "host:port" becomes "http://host:port"; none
// when the result is not an http, https or socks proxy URL.
std::optional<std::string> parse_proxy_value(std::string_view value);
// The value with any password in it replaced by "<password>", for logs.
std::string proxy_for_log(std::string_view value);

// Options every handle gets: TLS peer and host verification on, http and
// https only (redirects too), no signals, curl's own redirect following off
// (callers follow redirects themselves, see redirect_target), the proxy given
// or none (an empty text), and curl's reading of the proxy environment off so
// that only the choice above applies.
void apply_transport_policy(void* curl_handle, const std::optional<std::string>& proxy);

// The text of a transfer that failed with `code`: the handle's error buffer,
// else the code's own text. A header line past the transport's limit (100
// KiB) is reported by the transport as "Out of memory": while the answer's
// head is not complete that code is said as what the server did.
std::string transfer_error_text(int code, const char* error_buffer, bool head_complete);
inline constexpr std::string_view kHeaderLineTooLong = "the server sent a header line longer than 100 KiB";

inline constexpr int kMaxRedirects = 10;

// Whether a request that carried credentials to `from` may carry them on to
// `to` after a redirect: only within one origin.
bool may_forward_credentials(std::string_view from, std::string_view to);
// Whether credentials may be sent to `url` at all: https, or http to a
// loopback host.
bool may_send_credentials(std::string_view url);

// The method to use after a redirect with `status` (303 turns everything but
// HEAD into GET; 301 and 302 turn POST into GET), and whether the body goes
// along.
struct RedirectStep {
  std::string method;
  bool keep_body = false;
};
RedirectStep redirect_step(long status, std::string_view method);
bool is_redirect_status(long status);

}  // namespace vorn::api
