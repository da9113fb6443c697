/*
 * Runs HTTP transfers on libcurl, each Request owning one easy handle and a MultiLoop driving one
 * or more of them. prepare must come before a request is added to a loop; from then on curl's
 * callbacks collect headers, report the head once and pass body data to on_data. step returns
 * finished requests with their curl codes, and perform wraps a loop around a single request with a
 * limit on silence. Exceptions from user callbacks are kept in the request, because they must not
 * pass through curl's C code.
 */
#include "core/tools/download_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::core::tools::http {

namespace {

constexpr std::string_view kLog = "vorn_lib::core::tools::download";
// Fewer, larger chunks for bulk transfers; libcurl keeps one such buffer per
// transfer.
constexpr long kBufferSize = 256 * 1024;
constexpr long kMaxRedirects = 10;

// Libcurl's global setup must precede its other calls and may not be safe to run concurrently, so
// the first caller does it and others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts localhost, ::1 with or without brackets, and full 127.x.y.z addresses. Names that merely
// start with "127." fail the digit test, and short forms such as 127.1 fail the count of four.
bool is_loopback_host(std::string host) {
  host = ascii_lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t pos = 0;
  // The <= matters: after a trailing dot, pos equals the size, and the empty part is refused. With
  // <, "127.0.0.1." would pass.
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    auto part = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The length test runs before std::stoi, so the number cannot overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// Compares exactly, so the name must be given in lower case, the way note_header_line stores it.
// With repeated headers the first one wins.
std::optional<std::string> Headers::get(std::string_view lower_name) const {
  for (const auto& [name, value] : fields) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::string status_text(long code) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {425, "Too Early"},
  };
  // A plain scan, so the table needs no order. An unlisted code such as 299 gives "299 <unknown
  // status code>".
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return fmt::format("{} {}", code, phrase);
  }
  return fmt::format("{} <unknown status code>", code);
}

// True for https, and for http when the host is loopback. Failure to parse or to read a part
// answers false, so credentials are then held back; that includes a URL without a scheme, as no
// default is allowed.
bool may_carry_credentials(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s = ascii_lower(scheme);
      ok = s == "https" || (s == "http" && is_loopback_host(host));
    }
    // Both start as null, so freeing works even when one of the reads failed.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

// Curl keeps pointers to the header list and the error buffer without copying them, so they live
// here as long as the handle.
struct Request::Impl {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Bridges curl's C callbacks to the Request passed as user data. The header callback reports full
// consumption each time, so it does not abort a transfer; the body callback can, through deliver's
// return value.
struct RequestCallbacks {
  static std::size_t header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    r->note_header_line(std::string_view(data, size * n));
    return size * n;
  }
  static std::size_t body(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<Request*>(user)->deliver(data, size * n);
  }
};

Request::Request() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->easy = curl_easy_init();
}

// The request must have left its MultiLoop by now, since an easy handle may not be cleaned up
// while a multi handle still uses it.
Request::~Request() {
  curl_slist_free_all(impl_->header_list);
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

void Request::reset_state() {
  status_ = 0;
  headers_ = {};
  responded_ = false;
  head_called_ = false;
  failure_ = nullptr;
  // Starts the silence clock at preparation, so time spent connecting counts towards perform's
  // limit.
  last_activity_ = SteadyClock::now();
  impl_->errbuf[0] = '\0';
}

// Readies the handle for a new transfer and may be called again once the previous one is over. The
// callbacks on_head and on_data are left as they are.
void Request::prepare(const ClientSettings& settings, const std::string& url,
                      const std::optional<std::string>& authorization,
                      const std::vector<std::string>& extra_headers, bool head_only) {
  reset_state();
  CURL* h = impl_->easy;
  // Drops the old options but keeps open connections for reuse. It comes before the list is freed,
  // so the handle no longer refers to it.
  curl_easy_reset(h);
  curl_slist_free_all(impl_->header_list);
  impl_->header_list = nullptr;
  for (const auto& line : extra_headers) {
    impl_->header_list = curl_slist_append(impl_->header_list, line.c_str());
  }
  if (authorization) {
    // When the address does not qualify, the request is still sent, just without the credentials.
    if (may_carry_credentials(url)) {
      impl_->header_list =
          curl_slist_append(impl_->header_list, ("Authorization: " + *authorization).c_str());
    } else {
      log::warn(kLog, "Not sending credentials to {}: only https addresses may receive them", url);
    }
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies the same limit to redirect targets, so a server cannot send the transfer on to another
  // scheme such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A custom Authorization header goes to the first host only.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl_->header_list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RequestCallbacks::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RequestCallbacks::body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // Lets MultiLoop::step find the Request from the bare handle. As curl now holds this pointer in
  // several options, the object must stay at its address.
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  if (head_only) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
}

std::optional<std::uint64_t> Request::content_length() const {
  return http::content_length(headers_);
}

// Accepts plain digits with trailing blanks, so "1024 " gives 1024, while "+5", "12, 12" and an
// empty value give nothing.
std::optional<std::uint64_t> content_length(const Headers& headers) {
  auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return util::parse_u64(v);
}

std::string Request::error_text(int code) const {
  // The buffer may stay empty even on failure; the generic text for the code then takes its place.
  if (impl_->errbuf[0] != '\0') return impl_->errbuf;
  return code_text(code);
}

std::string code_text(int code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

void Request::note_header_line(std::string_view line) {
  last_activity_ = SteadyClock::now();
  responded_ = true;
  if (line.rfind("HTTP/", 0) == 0) {
    // Each response of a redirect chain starts afresh; the last one counts.
    headers_.fields.clear();
    return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Splits at the first colon, so values may contain more of them: "Content-Length: 42" is stored
  // as "content-length" and "42". The blank line that ends the headers has no colon and is
  // ignored.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers_.fields.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
}

// Runs on_head at most once per prepare, and without a callback the transfer goes on. It waits for
// the first body bytes or the end of the transfer, when redirects are over and the status is the
// final one.
bool Request::call_head() {
  if (head_called_) return true;
  head_called_ = true;
  long code = 0;
  curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &code);
  status_ = code;
  try {
    return !on_head || on_head(*this);
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

// Returning 0 for a non-empty block makes curl stop with a write error. That happens when a
// callback returns false or throws; in the second case failure_ holds the exception.
std::size_t Request::deliver(const char* data, std::size_t size) {
  last_activity_ = SteadyClock::now();
  if (!call_head()) return 0;
  try {
    if (on_data && !on_data(std::string_view(data, size))) return 0;
  } catch (...) {
    failure_ = std::current_exception();
    return 0;
  }
  return size;
}

struct MultiLoop::Impl {
  CURLM* multi = nullptr;
};

MultiLoop::MultiLoop() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->multi = curl_multi_init();
  // One connection per transfer: segments multiplexed over one HTTP/2
  // connection would share that connection's rate.
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

MultiLoop::~MultiLoop() {
  curl_multi_cleanup(impl_->multi);
}

void MultiLoop::add(Request& request) {
  curl_multi_add_handle(impl_->multi, request.impl().easy);
}

void MultiLoop::remove(Request& request) {
  curl_multi_remove_handle(impl_->multi, request.impl().easy);
}

// Moves the transfers forward and returns those that ended, already removed from the loop. It
// waits at most once, and not at all if something finished straight away, so an empty result is
// normal.
std::vector<std::pair<Request*, int>> MultiLoop::step(std::chrono::milliseconds wait) {
  std::vector<std::pair<Request*, int>> done;
  auto collect = [&] {
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The handle and code are copied out first, because removing the handle invalidates msg.
      CURL* easy = msg->easy_handle;
      const int code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* request = reinterpret_cast<Request*>(priv);
      curl_multi_remove_handle(impl_->multi, easy);
      // A complete response without a body has had no chance to report its head.
      if (code == CURLE_OK && request->responded()) request->call_head();
      // An exception from on_head just above does not change the code, which stays CURLE_OK; it is
      // found in failure_.
      done.emplace_back(request, code);
    }
  };
  collect();
  if (!done.empty()) return done;
  // A negative wait is raised to zero, since curl refuses negative timeouts.
  curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 0)),
                  nullptr);
  collect();
  return done;
}

// Ends a wait in step early; curl allows this call from another thread.
void MultiLoop::wakeup() {
  curl_multi_wakeup(impl_->multi);
}

// Blocks until the request ends or nothing has arrived for the given time. Headers and data both
// restart that clock, so a slow but steady transfer has no overall limit.
int perform(Request& request, std::chrono::milliseconds silence) {
  MultiLoop loop;
  loop.add(request);
  while (true) {
    const auto idle = SteadyClock::now() - request.last_activity();
    if (idle >= silence) {
      // Taken out before the loop is destroyed; a finished request has already been removed by
      // step.
      loop.remove(request);
      return kTimedOut;
    }
    // The cast rounds down, so with 0.4 ms left the wait would be 0 and the loop would spin; the
    // extra millisecond carries it past the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silence - idle) +
                std::chrono::milliseconds(1);
    auto done = loop.step(std::min(left, std::chrono::milliseconds(1000)));
    // The loop holds a single request, so the first entry is the one being waited for.
    if (!done.empty()) return done.front().second;
  }
}

}  // namespace vorn::core::tools::http
