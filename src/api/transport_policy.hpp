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

// The libcurl easy handle of one transfer. libcurl 7.88 keeps in a handle a
// pointer to the last header of the transfer before, and joins the next
// answer's folded first line onto that header after it was freed (a
// redirect, then such an answer, crashes the program); curl_easy_reset does
// not clear it. So a handle that carried a transfer never carries another:
// renew() ends it and makes the next, and the connections live on in the
// multi handle the transfers run through. curl_easy_reset is not among the
// library functions the program may call (curl_runtime.cpp).
class TransferHandle {
 public:
  TransferHandle() = default;
  ~TransferHandle();
  TransferHandle(TransferHandle&& other) noexcept;
  TransferHandle& operator=(TransferHandle&& other) noexcept;
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // A new handle in place of the one held (which leaves any multi handle it
  // is in); false, and none held, when libcurl cannot make one.
  bool renew();
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// What the transfers of one job (a download: its HEAD request, its ranges,
// its single connection, each on an easy handle of its own) share beyond
// the connections of their multi handle: TLS sessions, so that every
// connection after the first resumes the session instead of making a full
// handshake, and DNS answers. Handles of several threads may share it: the
// locks libcurl asks for are its own. Nothing is shared when libcurl cannot
// make one.
class TransferShare {
 public:
  TransferShare();
  ~TransferShare();
  TransferShare(const TransferShare&) = delete;
  TransferShare& operator=(const TransferShare&) = delete;

  // Makes the easy handle `curl_handle` one of the transfers that share;
  // it must be cleaned up before the share is gone.
  void join(void* curl_handle) const;

 private:
  static constexpr std::size_t kLockCount = 8;  // one per kind of shared data
  void* share_ = nullptr;
  std::mutex locks_[kLockCount];
};

// Idle curl multi handles, each keeping the connections of the transfers
// that ran through it for the next ones. Any thread may take and give back;
// a handle taken is used by one thread at a time.
class CurlMultiPool {
 public:
  explicit CurlMultiPool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~CurlMultiPool();
  CurlMultiPool(const CurlMultiPool&) = delete;
  CurlMultiPool& operator=(const CurlMultiPool&) = delete;

  // An idle handle or a new one; null when curl cannot make one.
  void* take();
  // Kept while fewer than max_idle wait, else cleaned up. No transfer may
  // be in it.
  void give_back(void* multi);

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

// Where a redirect's Location leads from `base`: the reference resolved
// against it, or the Location as it is when it cannot be resolved (for the
// caller to refuse as no http address). The Location is the whole field as
// HeaderBlock reads it, never the transport's reading of its first line.
std::string redirect_target(std::string_view base, std::string_view location);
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
// KiB) is reported by the transport as "Out of memory", and a folded line
// before an answer's first field as a bad argument: while the answer's head
// is not complete those codes are said as what the server did.
std::string transfer_error_text(int code, const char* error_buffer, bool head_complete);
// What the server did, when a failed transfer's code says its head was
// malformed (as transfer_error_text says it); nothing for any other failure.
std::optional<std::string_view> malformed_head(int code, const char* error_buffer,
                                               bool head_complete);
inline constexpr std::string_view kHeaderLineTooLong = "the server sent a header line longer than 100 KiB";

class HeaderBlock;
// Whether a transfer that ended with the transport's `code` was cut off
// inside the head `block` read: the transport takes a connection closed
// there for a complete answer without a body, or, once it read a length,
// for a body cut short. Only a head that ended is an answer.
bool head_cut_off(int code, const HeaderBlock& block);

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
