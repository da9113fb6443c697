/*
 * Sends HTTP requests through libcurl and follows redirects itself, one transfer per hop, so that
 * method, body and credentials are decided anew at each step. HttpClient::Impl::run does the work;
 * send, stream and fetch_checked reach it with handlers. During a hop curl's callbacks feed header
 * lines and body pieces into a Transfer, which passes them on. An exception must not cross curl's
 * C frames, so callbacks store it, or a cancelled mark, in the Transfer, and run raises it once
 * the transfer has ended. Requests share multi handles, and so open connections, through a pool.
 */
#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "api/curl_runtime.hpp"
#include "api/header_block.hpp"
#include "api/transport_policy.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace vorn::api {

namespace {

constexpr std::string_view kHttpLog = "http";
// Multi handles kept idle, with their connections, for the next requests.
constexpr std::size_t kIdleMultis = 8;

// Header names are compared without regard to case. Taking the characters as unsigned char keeps
// tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut at the back as well, since trace lines arrive with theirs.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Header lines whose values are credentials.
bool is_secret_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") ||
         iequals(name, "Cookie") || iequals(name, "Set-Cookie");
}

// Replaces the value of the first header of that name and keeps the name's existing spelling:
// setting "user-agent" over "User-Agent" changes the value alone. This is how a request's header
// overrides a default instead of being sent next to it.
void set_header(Headers& headers, std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// Removes every header of that name, so no second copy of a credential stays behind.
void remove_header(Headers& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
}

// One line of curl's trace with any credential cut out.
std::string redact_trace_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string_view name = trim(line.substr(0, colon));
  if (!is_secret_header(name)) return std::string(line);
  std::string_view value = trim(line.substr(colon + 1));
  // "Authorization: Bearer abc" keeps its scheme and loses abc; a cookie's value is replaced
  // whole.
  std::string shown = iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")
                          ? redact_authorization(value)
                          : std::string("<token>");
  return fmt::format("{}: {}", name, shown);
}

int on_trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* mark = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      mark = "*";
      break;
    case CURLINFO_HEADER_OUT:
      mark = ">";
      break;
    case CURLINFO_HEADER_IN:
      mark = "<";
      break;
    default:
      return 0;  // bodies and TLS records are not traced
  }
  // curl's data is not NUL-terminated and may hold several lines in one call, so it is bounded by
  // `size` and split here. Redaction works line by line and depends on this split.
  std::string_view text(data, size);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty()) log::trace(kHttpLog, "{} {}", mark, redact_trace_line(line));
  }
  return 0;
}

// Owns the header list of one hop. curl keeps the pointer and does not copy the list, so the owner
// has to live until the transfer is done.
struct SlistOwner {
  curl_slist* list = nullptr;
  ~SlistOwner() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  }
};

// One hop's transfer state, shared with curl's callbacks.
struct Transfer {
  const StreamHandlers* handlers = nullptr;
  const std::stop_token* stop = nullptr;
  bool follow = true;
  std::string url;
  long status = 0;
  HeaderBlock block;
  bool head_delivered = false;
  bool discarding = false;  // a redirect's body
  bool cancelled = false;
  std::exception_ptr failure;  // thrown by a handler, or the answer is malformed

  ResponseHead head() const { return ResponseHead{status, block.fields(), url}; }

  // Where the answer redirects to, when it is a redirect with a Location.
  std::optional<std::string> location() const {
    if (!is_redirect_status(status)) return std::nullopt;
    auto value = find_header(block.fields(), "Location");
    // An empty Location counts as none, so such an answer goes to the caller as it is.
    if (!value || value->empty()) return std::nullopt;
    return value;
  }

  bool deliver_head() {
    // Set before the checks below, so the head is offered once even when a handler refuses it.
    head_delivered = true;
    try {
      // Every answer's length is checked before any of its body is taken.
      content_length(block.fields());
    } catch (const Error& e) {
      failure = std::make_exception_ptr(
          HttpError(HttpError::Kind::Other, url, fmt::format("request to {} failed: {}", url, e.what())));
      // run looks at `failure` before `cancelled`, so the caller gets the stored error and not a
      // plain cancellation.
      cancelled = true;
      return false;
    }
    if (!handlers->on_head) return true;
    try {
      if (handlers->on_head(head())) return true;
    } catch (...) {
      // Kept for run to rethrow; letting it fly would unwind through curl's C code.
      failure = std::current_exception();
    }
    cancelled = true;
    return false;
  }
};

// Returning anything but the number of bytes handed over makes curl abort the transfer, which is
// how 0 is used here.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A malformed head ends the transfer; the block says why.
  if (!t->block.add_line(std::string_view(data, n))) return 0;
  // Copied on each line, so that the status is there when the first body piece asks location()
  // about a redirect.
  t->status = t->block.status();
  return n;
}

// The first body piece decides what happens to the whole body: dropped when a redirect will be
// followed, handed on otherwise. The head goes to its handler at this point, before the data. An
// answer without a body does not come through here, and run delivers its head afterwards.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->head_delivered && !t->discarding) {
    if (t->follow && t->location()) {
      t->discarding = true;
    } else if (!t->deliver_head()) {
      return 0;
    }
  }
  // Reporting the bytes as taken lets a redirect's body run to its end, so the transfer finishes
  // normally and the next hop can begin.
  if (t->discarding) return n;
  if (!t->handlers->on_data) return n;
  try {
    if (t->handlers->on_data(std::string_view(data, n))) return n;
  } catch (...) {
    t->failure = std::current_exception();
  }
  // Reached both when the handler returned false and when it threw; in the second case `failure`
  // is set too and wins.
  t->cancelled = true;
  return 0;
}

// curl calls this regularly even while no data moves, so a stop request is noticed during a silent
// wait. A result other than zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Sorts curl's codes into the kinds callers act on. An unsupported protocol is Refused here; run
// changes that to Redirect when it happens after the first hop.
HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::Kind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Refused;
    default:
      return HttpError::Kind::Other;
  }
}

// Runs the one transfer of `easy` to its end through `multi`, whose
// connections it may reuse and leaves there for the next.
CURLcode perform_in(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stays the result when the loop ends without a completion message for `easy`, so a failing
  // multi call is not taken for success.
  CURLcode result = CURLE_FAILED_INIT;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    bool done = false;
    int left = 0;
    // The transfer's own result arrives only in these messages; curl_multi_perform reports on the
    // multi handle alone. The code is copied out because a message is no longer valid once its
    // handle is removed.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The transport's own time limits and progress calls (the stop token)
    // wake it sooner.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Has to happen before the easy handle is destroyed or the multi handle goes back to the pool.
  // The connection stays with the multi handle.
  curl_multi_remove_handle(multi, easy);
  return result;
}

HttpError too_large_error(const std::string& url, std::size_t limit) {
  return HttpError(HttpError::Kind::TooLarge, url,
                   fmt::format("the response from {} is larger than {} bytes", url, limit));
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string redact_authorization(std::string_view value) {
  std::size_t sp = value.find(' ');
  // Without a space there is no scheme to tell apart, and the whole value may be the secret, so
  // none of it is shown.
  if (sp == std::string_view::npos) return "<token>";
  return fmt::format("{} <token>", value.substr(0, sp));
}

// The views point at string literals and stay valid for the program's life. A code not in the
// table, such as 299, gives nullopt, and status_text puts a placeholder in its place.
std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientConfig config;
  bool plain = false;  // the library's defaults: no proxies, limits or headers of ours
  ProxySettings proxies;
  // Sent with each request unless the request names the same header itself.
  Headers defaults;
  CurlMultiPool multis{kIdleMultis};

  ResponseHead run(const HttpRequest& request, const StreamHandlers& handlers);
};

// Runs the request with its redirects and returns the head of the last answer; the body goes out
// through the handlers meanwhile. URL and header checks come before the first transfer, so a
// refused request sends nothing.
ResponseHead HttpClient::Impl::run(const HttpRequest& request, const StreamHandlers& handlers) {
  using Clock = std::chrono::steady_clock;
  // The request's own timeout wins over the configured one, and an explicit zero means no limit: a
  // request with 0 on a client set to 30 seconds runs without a deadline.
  std::optional<std::chrono::milliseconds> limit = request.timeout;
  if (!limit && !plain && config.timeout_secs > 0) {
    limit = std::chrono::milliseconds(config.timeout_secs * 1000);
  }
  if (limit && limit->count() == 0) limit.reset();
  const bool has_deadline = limit.has_value();
  // Fixed once, before the first hop, so redirects share one budget: of 30 seconds, a first hop
  // that takes 12 leaves 18 for the next.
  const Clock::time_point deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));

  Headers headers = plain ? Headers{} : defaults;
  // Laid over a copy of the defaults, since a redirect may remove headers and must not change the
  // client's own.
  for (const auto& [name, value] : request.headers) set_header(headers, name, value);

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::string url = request.url;
  const std::string first_url = url;
  // The handles first: the URL checks below need the library they come from.
  // Every hop is a transfer of its own handle; the multi handle keeps the
  // connections from one to the next, and for the next request.
  CURLM* multi = static_cast<CURLM*>(multis.take());
  TransferHandle handle;
  if (!multi || !handle.renew()) {
    // The guard below does not exist yet, so the multi handle is given back by hand on this way
    // out.
    if (multi) multis.give_back(multi);
    throw HttpError(HttpError::Kind::Build, url,
                    with_curl_load_failure("failed to create an HTTP handle"));
  }
  // Cleans up on return and on throw alike. The easy handle goes first, because another request
  // may take the multi handle as soon as it is back in the pool.
  struct Release {
    Impl& impl;
    CURLM* multi;
    TransferHandle& handle;
    ~Release() {
      handle = TransferHandle();
      impl.multis.give_back(multi);
    }
  } release{*this, multi, handle};
  // curl takes the address as a C string and would stop at the NUL, asking for a shorter address
  // than the one given.
  if (url.find('\0') != std::string::npos) {
    throw HttpError(HttpError::Kind::Refused, url,
                    fmt::format("request to {} failed: the address holds a NUL character",
                                util::debug_quote(url)));
  }
  if (!parse_http_url(url)) {
    throw HttpError(HttpError::Kind::Refused, url,
                    fmt::format("request to {} failed: not an http or https URL", url));
  }
  // The library sends a header line up to a NUL: a token or value holding
  // one (read from a file or the keychain) would go out cut.
  for (const auto& [name, value] : headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      throw HttpError(HttpError::Kind::Refused, url,
                      fmt::format("request to {} failed: the {} header holds a NUL character", url,
                                  util::debug_quote(name)));
    }
  }
  // Covers the first address only; on later hops may_forward_credentials decides whether these
  // headers stay.
  if (find_header(headers, "Authorization") && !may_send_credentials(url)) {
    throw HttpError(HttpError::Kind::Refused, url,
                    fmt::format("refusing to send credentials to {}: only https (or a loopback "
                                "address) may carry them",
                                url));
  }

  // Ends by return or throw. Hop 0 uses the handle made above, and later hops renew it so that
  // options of the last transfer, such as its body, do not carry over.
  for (int hop = 0;; ++hop) {
    if (hop > 0 && !handle.renew()) {
      throw HttpError(HttpError::Kind::Build, url,
                      with_curl_load_failure("failed to create an HTTP handle"));
    }
    CURL* h = static_cast<CURL*>(handle.get());
    // Asked again for each hop, since a redirect can lead to an address with another proxy or
    // none.
    std::optional<std::string> proxy = plain ? std::nullopt : proxies.for_url(url);
    // Comes before the options set below, so that those win where both touch the same one.
    apply_transport_policy(h, proxy);
    log::debug(kHttpLog, "{} {}", method, url);

    SlistOwner list;
    for (const auto& [name, value] : headers) {
      // curl reads "Name:" as an order to leave the header out; "Name;" is its way of sending one
      // with an empty value.
      list.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // An empty "Expect:" keeps curl from adding "Expect: 100-continue" to larger bodies and
    // waiting for an interim answer.
    if (body && !find_header(headers, "Expect")) list.add("Expect:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handlers = &handlers;
    t.stop = &request.stop;
    t.follow = request.follow_redirects;
    t.url = url;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // curl makes no progress calls by default; without this on_progress would not run and the stop
    // token would go unheard.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (!plain) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(config.connect_timeout_secs * 1000));
    }
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Tested before the option is set, because curl takes a timeout of 0 as no limit at all.
      if (left.count() <= 0) {
        throw HttpError(HttpError::Kind::Timeout, url, fmt::format("request to {} timed out", url));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (log::enabled(kHttpLog, log::Level::Trace)) {
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_trace);
    }
    if (method == "HEAD") {
      // Tells curl that no body follows; a HEAD sent merely by name would leave it waiting for the
      // announced bytes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (body) {
        // curl keeps this pointer without copying, so `body` must stay untouched until the
        // transfer has ended. The size is given because the body may hold NUL bytes. Setting a
        // body also makes curl send a POST, so another method, such as PUT, needs its name set
        // below.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      }
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = perform_in(multi, h);
    // The callbacks' own records come before `rc`: a transfer they stopped also ends with a curl
    // error, which would hide the real reason.
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.cancelled) {
      throw HttpError(HttpError::Kind::Cancelled, url,
                      fmt::format("request to {} was cancelled", url));
    }
    // What the transport takes for an answer may be a head cut off.
    if (head_cut_off(rc, t.block)) {
      throw HttpError(HttpError::Kind::Other, url, fmt::format("request to {} failed: {}", url, kHeadCutOff));
    }
    if (rc != CURLE_OK) {
      // A malformed head makes curl report a mere write error, so the header block's reason is
      // preferred.
      std::string detail = !t.block.defect().empty() ? t.block.defect()
                                                     : transfer_error_text(rc, errbuf, t.head_delivered);
      HttpError::Kind kind = kind_of(rc);
      // After the first hop something has already been sent, and what was refused is the
      // redirect's target.
      if (kind == HttpError::Kind::Refused && hop > 0) kind = HttpError::Kind::Redirect;
      std::string text = kind == HttpError::Kind::Timeout
                             ? fmt::format("request to {} timed out: {}", url, detail)
                             : fmt::format("request to {} failed: {}", url, detail);
      log::debug(kHttpLog, "{}", text);
      throw HttpError(kind, url, text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
    log::debug(kHttpLog, "{} from {}", status_text(status), url);

    auto location = t.location();
    if (request.follow_redirects && location) {
      // Worked out from the address of this hop, not from the first one.
      std::string next = redirect_target(url, *location);
      // On hop 0 this is the first redirect, so exactly kMaxRedirects are followed and the next
      // one fails.
      if (hop + 1 > kMaxRedirects) {
        throw HttpError(
            HttpError::Kind::Redirect, url,
            fmt::format("request to {} failed: more than {} redirects", first_url, kMaxRedirects));
      }
      if (!parse_http_url(next)) {
        throw HttpError(HttpError::Kind::Redirect, url,
                        fmt::format("request to {} failed: redirect to an unsupported URL", url));
      }
      if (request.same_origin_redirects_only) {
        auto from = parse_http_url(url);
        auto to = parse_http_url(next);
        // Compares with the hop just made. As each step must keep the origin, the whole chain
        // stays on the first one.
        if (!from || !to || !same_origin(*from, *to)) {
          throw HttpError(HttpError::Kind::Redirect, url,
                          fmt::format("request to {} failed: refused a redirect to another host: {}",
                                      url, next));
        }
      }
      // What is removed here stays removed for the rest of the chain, even if a later redirect
      // leads back to the first origin.
      if (!may_forward_credentials(url, next)) {
        // Credentials belong to the origin they were meant for.
        remove_header(headers, "Authorization");
        remove_header(headers, "Cookie");
      }
      RedirectStep step = redirect_step(status, method);
      method = step.method;
      // The headers that describe the body go with it; otherwise the next request would announce a
      // type and length for a body it does not send.
      if (!step.keep_body) {
        body.reset();
        remove_header(headers, "Content-Type");
        remove_header(headers, "Content-Length");
      }
      log::debug(kHttpLog, "Redirected ({}) to {}", status, next);
      url = std::move(next);
      continue;
    }
    // An answer without a body has not had its head checked or shown yet. Doing it here gives
    // on_head its call, and its chance to refuse, for those answers too.
    if (!t.head_delivered && !t.deliver_head()) {
      if (t.failure) std::rethrow_exception(t.failure);
      throw HttpError(HttpError::Kind::Cancelled, url,
                      fmt::format("request to {} was cancelled", url));
    }
    return t.head();
  }
}

// Gives fixed wording for each kind, without the address or the detail that the full message
// carries. The switch has no default, so a compiler can warn when a new kind is not handled.
std::string_view HttpError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::Build:
      return "HTTP request failed: no client";
    case Kind::Connect:
      return "HTTP request failed: no connection";
    case Kind::Timeout:
      return "HTTP request failed: timed out";
    case Kind::Tls:
      return "HTTP request failed: TLS";
    case Kind::Redirect:
      return "HTTP request failed: redirect";
    case Kind::Refused:
      return "HTTP request failed: refused before sending";
    case Kind::TooLarge:
      return "HTTP request failed: reply too large";
    case Kind::Cancelled:
      return "HTTP request failed: cancelled";
    case Kind::Other:
      break;
  }
  return "HTTP request failed";
}

// Collects the whole body in memory, up to the request's max_body. A handler that returns false
// surfaces from run as a cancellation, and `too_large` tells that case from a real stop request.
HttpResponse HttpClient::send(HttpRequest request) const {
  HttpResponse response;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_data = [&](std::string_view piece) {
    // Tested before appending, so the limit is not passed even for a moment: with a limit of 10
    // and 8 bytes held, a piece of 2 fits and one of 3 ends the transfer.
    if (response.body.size() + piece.size() > request.max_body) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  try {
    // Assigns the head part alone; the handler has filled `body` during this same call, and it
    // must be kept.
    static_cast<ResponseHead&>(response) = impl_->run(request, handlers);
  } catch (const HttpError& e) {
    if (too_large) throw too_large_error(e.url(), request.max_body);
    throw;
  }
  return response;
}

ResponseHead HttpClient::stream(const HttpRequest& request, const StreamHandlers& handlers) const {
  return impl_->run(request, handlers);
}

HttpResponse HttpClient::get(std::string url, Headers headers) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(std::move(request));
}

// Takes a body only from a successful answer. A failure before the head arrives is thrown; one
// after a successful head is put in `body_error`, so the caller still has the status and fields.
CheckedReply fetch_checked(const HttpClient& client, const HttpRequest& request) {
  CheckedReply reply;
  bool have_head = false;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead& head) {
    reply.head = head;
    have_head = true;
    // False for an unsuccessful answer, which makes run throw a cancellation; the catch below
    // turns that back into a plain reply.
    return reply.success();
  };
  handlers.on_data = [&](std::string_view piece) {
    if (reply.body.size() + piece.size() > request.max_body) {
      too_large = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };
  try {
    reply.head = client.stream(request, handlers);
  } catch (const HttpError& e) {
    if (!have_head) throw;
    if (!reply.success()) return reply;  // its body was left unread on purpose
    // A partial body is dropped so that it cannot be taken for the whole.
    reply.body.clear();
    if (too_large) {
      reply.body_error = too_large_error(e.url(), request.max_body);
    } else {
      reply.body_error = e;
    }
  }
  return reply;
}

const HttpClientConfig& HttpClient::config() const {
  return impl_->config;
}

HttpClient build_http_client(const HttpClientConfig& config) {
  ensure_curl_initialized();
  // A handle is made and thrown away to find out now, not at the first request, whether the
  // library works.
  CURL* probe = curl_easy_init();
  if (!probe) {
    throw HttpError(HttpError::Kind::Build, "",
                    with_curl_load_failure("the HTTP library could not be initialised"));
  }
  curl_easy_cleanup(probe);
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->config = config;
  if (config.user_agent) {
    impl->defaults = config.default_headers.value_or(Headers{});
    // Set after the default headers are copied, so the configured agent replaces one given among
    // them.
    set_header(impl->defaults, "User-Agent", *config.user_agent);
  } else if (config.default_headers) {
    impl->defaults = *config.default_headers;
  }
  if (config.proxy) {
    // A configured proxy takes the place of the environment's settings, which are then not read.
    impl->proxies.all = config.proxy;
  } else {
    impl->proxies = ProxySettings::from_env();
  }
  return HttpClient(std::move(impl));
}

HttpClientConfig standard_http_config() {
  HttpClientConfig config;
  // Covers the whole request with its redirects, while the connect limit below applies to each hop
  // anew.
  config.timeout_secs = 30;
  config.connect_timeout_secs = 10;
  config.user_agent = std::string(USER_AGENT);
  return config;
}

HttpClient default_http_client() {
  return build_http_client(standard_http_config());
}

HttpClient plain_http_client() {
  ensure_curl_initialized();
  auto impl = std::make_shared<HttpClient::Impl>();
  // Makes run skip the configured limits, proxies and default headers. A timeout set on the
  // request itself still counts, and the address, credential and redirect checks stay in force.
  impl->plain = true;
  impl->config.connect_timeout_secs = 0;
  return HttpClient(std::move(impl));
}

}  // namespace vorn::api
