/*
 * Holds the rules that transfers driven through libcurl share: how an address is read, which proxy
 * it gets, when credentials may go along, and how redirects and broken replies are interpreted.
 * Address decisions go through parse_http_url, whose lowercased scheme, bare host and explicit
 * port let origins be compared field by field. Proxy settings are read from the environment once
 * into ProxySettings, then looked up per address and handed to apply_transport_policy. That
 * function turns off curl's own redirect following, so a caller follows them itself with the
 * redirect helpers. The handle, share and pool classes own raw curl objects, and libcurl's global
 * setup is requested before any such object is made.
 */
#include "api/transport_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "api/header_block.hpp"
#include "platform/env.hpp"
#include "util/built_once.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace vorn::api {

namespace {

constexpr std::string_view kTransportPolicyLog = "http";

std::string ascii_lower(std::string_view s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Owns one curl URL handle for the length of a scope. Creation can fail, so users test `u` before
// setting an address.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  // Copies the part into a std::string so that curl's own buffer can be freed here. A part that
  // the address lacks gives nullopt.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

// curl reports an IPv6 host with its brackets. Taking them off turns "[::1]" into "::1", the form
// is_loopback_host compares with.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

void ensure_curl_initialized() {
  static const util::BuiltOnce<CURLcode> initialized;
  initialized.get([] { return curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransferHandle::~TransferHandle() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// The source is emptied so that its destructor does not clean up the same handle again.
TransferHandle::TransferHandle(TransferHandle&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

TransferHandle& TransferHandle::operator=(TransferHandle&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Replaces the handle with a fresh one, so options set earlier are gone and must be applied again.
// On false the object holds no handle, and destroying it or calling renew again is still fine.
bool TransferHandle::renew() {
  // Cleaning up takes the handle out of the multi handle it is in.
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  ensure_curl_initialized();
  handle_ = curl_easy_init();
  return handle_ != nullptr;
}

namespace {

// Maps the kind of data curl wants to lock to its own mutex in the array, so DNS lookups do not
// wait for TLS session access. An index past the array gives null, and the callbacks then do
// nothing.
std::mutex* share_lock(curl_lock_data data, void* locks, std::size_t count) {
  const auto index = static_cast<std::size_t>(data);
  return index < count ? static_cast<std::mutex*>(locks) + index : nullptr;
}

}  // namespace

// share_ is set only once the share is fully configured; when curl cannot create one, the
// constructor returns early and join leaves handles unshared.
TransferShare::TransferShare() {
  static_assert(CURL_LOCK_DATA_LAST <= kLockCount);
  ensure_curl_initialized();
  CURLSH* share = curl_share_init();
  if (!share) return;
  curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(locks_));
  // curl_share_setopt is variadic, so the unary plus is needed to pass the lambda as a plain
  // function pointer. `locks` is the array given as CURLSHOPT_USERDATA.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* locks) {
    if (auto* m = share_lock(data, locks, kLockCount)) m->lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* locks) {
    if (auto* m = share_lock(data, locks, kLockCount)) m->unlock();
  });
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share_ = share;
}

// Handles that joined must be cleaned up before this runs, since libcurl refuses to free a share
// that is still in use.
TransferShare::~TransferShare() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void TransferShare::join(void* curl_handle) const {
  if (share_) curl_easy_setopt(static_cast<CURL*>(curl_handle), CURLOPT_SHARE, static_cast<CURLSH*>(share_));
}

CurlMultiPool::~CurlMultiPool() {
  for (void* m : idle_) curl_multi_cleanup(static_cast<CURLM*>(m));
}

// Hands out the most recently returned multi handle, or makes a new one outside the lock. The
// caller owns the result until give_back, and it is null when curl cannot create one.
void* CurlMultiPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  ensure_curl_initialized();
  return curl_multi_init();
}

// Keeps at most max_idle_ handles. A surplus one is cleaned up after the lock is released, so
// closing its connections does not hold up other threads.
void CurlMultiPool::give_back(void* multi) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(multi);
      return;
    }
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi));
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  // The library reads the address up to a NUL: it would check and fetch
  // another address than the one given.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  ensure_curl_initialized();
  UrlHandle h;
  if (!h.u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(h.u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = h.part(CURLUPART_SCHEME);
  auto host = h.part(CURLUPART_HOST);
  auto port = h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  UrlParts parts{ascii_lower(*scheme), ascii_lower(strip_brackets(*host)),
                 std::atol(port->c_str())};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "::1") return true;
  // Any 127.0.0.0/8 address written as a dotted quad.
  if (h.rfind("127.", 0) == 0) {
    return std::all_of(h.begin(), h.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  }
  return false;
}

std::string redirect_target(std::string_view base, std::string_view location) {
  // An empty one leads nowhere; the transport would not resolve it either.
  if (location.empty() || base.find('\0') != std::string_view::npos ||
      location.find('\0') != std::string_view::npos) {
    return std::string(location);
  }
  ensure_curl_initialized();
  UrlHandle h;
  const std::string from(base);
  const std::string to(location);
  // Setting a reference on a handle that holds an address resolves it
  // against that address.
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.u, CURLUPART_URL, to.c_str(), 0) != CURLUE_OK) {
    return to;
  }
  return h.part(CURLUPART_URL).value_or(to);
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> parse_proxy_value(std::string_view value) {
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  ensure_curl_initialized();
  UrlHandle h;
  if (!h.u) return std::nullopt;
  // The flag lets the parser accept schemes curl cannot fetch from, which the socks ones are; the
  // list below then decides.
  if (curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = h.part(CURLUPART_SCHEME);
  auto host = h.part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  std::string s = ascii_lower(*scheme);
  if (std::find(kSchemes.begin(), kSchemes.end(), s) == kSchemes.end()) return std::nullopt;
  return text;
}

std::string proxy_for_log(std::string_view value) {
  std::size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  std::size_t at = value.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(value);
  std::size_t colon = value.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  return std::string(value.substr(0, colon + 1)) + "<password>" + std::string(value.substr(at));
}

ProxySettings ProxySettings::from_env(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto read = [&](const char* name) { return lookup ? lookup(name) : platform::env_text(name); };
  struct Group {
    const char* upper;
    const char* lower;
    std::string_view line;
    std::optional<std::string> ProxySettings::*member;
  };
  static constexpr Group kGroups[] = {
      {"HTTPS_PROXY", "https_proxy", "Using HTTPS proxy: {}", &ProxySettings::https},
      {"HTTP_PROXY", "http_proxy", "Using HTTP proxy: {}", &ProxySettings::http},
      {"ALL_PROXY", "all_proxy", "Using ALL_PROXY: {}", &ProxySettings::all},
  };
  ProxySettings settings;
  for (const Group& g : kGroups) {
    std::optional<std::string> value = read(g.upper);
    // An empty upper-case variable counts as unset, so the lower-case one still gets its turn.
    if (!value || value->empty()) value = read(g.lower);
    if (!value || value->empty()) continue;
    log::debug(kTransportPolicyLog, fmt::runtime(g.line), proxy_for_log(*value));
    settings.*g.member = parse_proxy_value(*value);
  }
  return settings;
}

// nullopt means a direct connection. The proxy for the address's own scheme wins, and `all` serves
// when that one is not set.
std::optional<std::string> ProxySettings::for_url(std::string_view url) const {
  auto parts = parse_http_url(url);
  if (!parts || is_loopback_host(parts->host)) return std::nullopt;
  if (parts->scheme == "https" && https) return https;
  if (parts->scheme == "http" && http) return http;
  return all;
}

void apply_transport_policy(void* curl_handle, const std::optional<std::string>& proxy) {
  CURL* h = static_cast<CURL*>(curl_handle);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to the caller as ordinary replies, so that each hop can get its own proxy
  // and credential decision.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // An empty proxy text turns off curl's own reading of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // A proxy's answer to CONNECT is the transport's own business: the header
  // callbacks see one final answer per transfer, so that what follows its
  // head (trailers) is never taken for the head of another.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// An address that does not parse gives false, so credentials are dropped in doubt. A step from
// http to https on the same host is also another origin.
bool may_forward_credentials(std::string_view from, std::string_view to) {
  auto a = parse_http_url(from);
  auto b = parse_http_url(to);
  return a && b && same_origin(*a, *b);
}

// Plain http may carry credentials only to a loopback host, where they do not leave the machine.
bool may_send_credentials(std::string_view url) {
  auto parts = parse_http_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || is_loopback_host(parts->host);
}

// Recognizes failures caused by the form of the reply's head. Once the head is complete the same
// codes mean something else, so nothing is claimed then.
std::optional<std::string_view> malformed_head(int code, const char* error_buffer,
                                               bool head_complete) {
  if (head_complete) return std::nullopt;
  if (code == CURLE_OUT_OF_MEMORY) return kHeaderLineTooLong;
  // libcurl refuses a folded line with no field before it this way, with
  // nothing in the error buffer.
  if (code == CURLE_BAD_FUNCTION_ARGUMENT && (!error_buffer || error_buffer[0] == '\0')) {
    return kFoldedFirstLine;
  }
  return std::nullopt;
}

// The malformed-head wording goes first because curl's generic text for those codes would mislead;
// then comes the error buffer, then curl's fixed text for the code.
std::string transfer_error_text(int code, const char* error_buffer, bool head_complete) {
  if (auto malformed = malformed_head(code, error_buffer, head_complete)) {
    return std::string(*malformed);
  }
  // The transport's words may quote what the server sent (a host name).
  if (error_buffer && error_buffer[0] != '\0') return util::terminal_safe(error_buffer);
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

// curl can report success, or a partial file, although the connection closed before the head
// ended. Other codes already describe their own failure.
bool head_cut_off(int code, const HeaderBlock& block) {
  return (code == CURLE_OK || code == CURLE_PARTIAL_FILE) && !block.complete();
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The second value is false when the next request is rewritten as a GET, and true when the method
// stays. A POST answered with 302 becomes GET, while with 307 it stays POST; a PUT answered with
// 301 stays PUT. HEAD survives a 303, since a GET would fetch a body nobody asked for.
RedirectStep redirect_step(long status, std::string_view method) {
  std::string m(method);
  if (status == 303 && m != "HEAD") return {"GET", false};
  if ((status == 301 || status == 302) && m == "POST") return {"GET", false};
  return {m, true};
}

}  // namespace vorn::api
