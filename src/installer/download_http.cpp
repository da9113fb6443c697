/*
 * Runs HTTP transfers over libcurl's multi interface and hands each final answer to callbacks.
 * MultiLoop::step drives the handles; libcurl calls RequestCallbacks, which pass header lines to
 * Request::note_header_line and body chunks to Request::deliver, and deliver has on_head run
 * before it passes on data. A finished redirect stays inside step: follow_redirect sets the same
 * Request up for the next hop, and its new handle joins the loop. A Request must be prepared
 * before it is added and stay alive while in the loop, because its handle holds raw pointers to
 * it. Exceptions from callbacks are kept in the Request and read back with failure().
 */
#include "installer/download_http.hpp"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/curl_runtime.hpp"
#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::installer::http {

namespace {

constexpr std::string_view kDownloadHttpLog = "vorn_lib::core::tools::download";
// Fewer, larger chunks for bulk transfers; libcurl keeps one such buffer per
// transfer.
constexpr long kBufferSize = 256 * 1024;

}  // namespace

std::optional<std::string> Headers::get(std::string_view lower_name) const {
  for (const auto& [name, value] : fields) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

struct Request::Impl {
  // Made anew for every attempt and every redirect it follows.
  api::TransferHandle handle;
  // Whether the handle has been set up for a transfer.
  bool used = false;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* easy() const { return static_cast<CURL*>(handle.get()); }
};

struct RequestCallbacks {
  static std::size_t header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    // A malformed head ends the transfer.
    return r->note_header_line(std::string_view(data, size * n)) ? size * n : 0;
  }
  static std::size_t body(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<Request*>(user)->deliver(data, size * n);
  }
};

Request::Request() : impl_(std::make_unique<Impl>()) {
  // No handle when libcurl cannot be loaded (or is out of memory).
  if (!impl_->handle.renew()) throw Error(api::with_curl_load_failure("Failed to build HTTP client"));
}

Request::~Request() {
  // The handle goes first: it may still point at the list.
  impl_->handle = api::TransferHandle();
  curl_slist_free_all(impl_->header_list);
}

// Clears what belongs to one answer. hops_, url_ and authorization_ are left alone because they
// span a chain of redirects. The activity clock restarts here, so earlier time is not counted as
// the server's silence.
void Request::reset_state() {
  status_ = 0;
  block_ = {};
  headers_ = {};
  responded_ = false;
  head_called_ = false;
  went_silent_ = false;
  response_noted_ = false;
  redirecting_ = false;
  refusal_.clear();
  failure_ = nullptr;
  last_activity_ = SteadyClock::now();
  impl_->errbuf[0] = '\0';
}

void Request::prepare(const ClientSettings& settings, const std::string& url,
                      const std::optional<std::string>& authorization,
                      const std::vector<std::string>& extra_headers, bool head_only) {
  settings_ = settings;
  url_ = url;
  authorization_ = authorization;
  extra_headers_ = extra_headers;
  head_only_ = head_only;
  hops_ = 0;
  setup();
}

// The target is read before setup clears the old answer's headers. A dropped credential stays
// dropped for the rest of the chain, even if a later hop leads back to the first origin.
bool Request::follow_redirect() {
  const std::string next = api::redirect_target(url_, headers_.get("location").value_or(""));
  if (hops_ >= api::kMaxRedirects) {
    refusal_ = fmt::format("Maximum ({}) redirects followed", api::kMaxRedirects);
    return false;
  }
  if (!api::parse_http_url(next)) {
    refusal_ = fmt::format("Redirect from {} to an unsupported address {}", util::terminal_safe(url_),
                           util::terminal_safe(next));
    return false;
  }
  // A credential belongs to the origin it was given for.
  if (authorization_ && !api::may_forward_credentials(url_, next)) authorization_.reset();
  ++hops_;
  url_ = next;
  // This runs inside MultiLoop::step, where an exception would lose the results gathered so far.
  // The text is stored after setup has cleared refusal_.
  try {
    setup();
  } catch (const std::exception& e) {
    refusal_ = e.what();
    return false;
  }
  return true;
}

void Request::setup() {
  reset_state();
  // A handle carries one transfer (api::TransferHandle); the connections
  // stay with the multi handle.
  if (impl_->used && !impl_->handle.renew()) {
    throw Error(api::with_curl_load_failure("Failed to build HTTP client"));
  }
  impl_->used = true;
  CURL* h = impl_->easy();
  // The old list goes once the handle that pointed at it has been replaced; libcurl does not copy
  // the list given to CURLOPT_HTTPHEADER.
  curl_slist_free_all(impl_->header_list);
  impl_->header_list = nullptr;
  for (const auto& line : extra_headers_) {
    impl_->header_list = curl_slist_append(impl_->header_list, line.c_str());
  }
  if (authorization_) {
    if (api::may_send_credentials(url_)) {
      impl_->header_list =
          curl_slist_append(impl_->header_list, ("Authorization: " + *authorization_).c_str());
    } else {
      log::warn(kDownloadHttpLog,
                "Not sending credentials to {}: only https addresses may receive them", url_);
    }
  }
  api::apply_transport_policy(h, settings_.proxies.for_url(url_));
  if (settings_.share) settings_.share->join(h);
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  if (settings_.low_speed_limit > 0 && settings_.low_speed_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_limit));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_window.count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl_->header_list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RequestCallbacks::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RequestCallbacks::body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  if (head_only_) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
}

// Reached from call_head for each body chunk, so the flag keeps it to one reading per answer. A
// redirect status without a Location field leaves redirecting_ false and counts as a final answer.
void Request::note_response() {
  if (response_noted_) return;
  response_noted_ = true;
  long code = 0;
  curl_easy_getinfo(impl_->easy(), CURLINFO_RESPONSE_CODE, &code);
  status_ = code;
  redirecting_ = api::is_redirect_status(code) && headers_.get("location").has_value();
}

std::optional<std::uint64_t> Request::content_length() const {
  return api::content_length(headers_.fields);
}

std::optional<std::chrono::seconds> retry_after(const Headers& headers,
                                                std::chrono::system_clock::time_point now) {
  auto value = headers.get("retry-after");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // Far beyond any pause the caller allows; keeps the arithmetic in range.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  // All digits means seconds: "120" gives 120, while a number of 2^40 or more, or one parse_u64
  // gives nothing for, becomes kFar. Anything else is tried as a date.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto n = util::parse_u64(v);
    return std::chrono::seconds(n && *n < static_cast<std::uint64_t>(kFar) ? static_cast<std::int64_t>(*n) : kFar);
  }
  const auto when = http_date(v);
  if (!when) return std::nullopt;
  // In seconds: a date centuries ahead does not fit the clock's nanoseconds.
  const std::int64_t now_seconds = std::chrono::system_clock::to_time_t(now);
  if (*when <= now_seconds) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<std::int64_t>(*when - now_seconds, kFar));
}

std::optional<std::int64_t> http_date(std::string_view text) {
  // The transport reads a date up to a NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string date(text);
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

// A refusal comes first: the transport code that goes with it, such as a write error after
// note_header_line returned false, tells less about the cause.
std::string Request::error_text(int code) const {
  if (!refusal_.empty()) return refusal_;
  return api::transfer_error_text(code, impl_->errbuf, head_called_);
}

bool Request::answer_malformed(int code) const {
  return code == kMalformedAnswer || !block_.defect().empty() ||
         api::malformed_head(code, impl_->errbuf, head_called_).has_value();
}

bool Request::note_header_line(std::string_view line) {
  last_activity_ = SteadyClock::now();
  responded_ = true;
  const bool was_complete = block_.complete();
  if (!block_.add_line(line)) {
    refusal_ = block_.defect();
    return false;
  }
  if (!block_.complete()) {
    // Until the head is complete no fields are shown. If block_ starts on another head in the same
    // transfer, as after an interim 100 answer, the earlier fields go.
    headers_.fields.clear();
  } else if (!was_complete) {
    for (const auto& [name, value] : block_.fields()) headers_.fields.emplace_back(ascii_lower(name), value);
  }
  return true;
}

// Called for each body chunk and again from step, for answers without a body; head_called_ is set
// before on_head runs, so neither false nor an exception brings a second call. Exceptions are
// stored because they must not pass through libcurl's C code. step ignores the return value, so a
// caller has to look at failure() even when the code is 0.
bool Request::call_head() {
  note_response();
  // A redirect's own body is of no interest; the next hop's answer counts.
  if (head_called_ || redirect_pending()) return true;
  head_called_ = true;
  try {
    // Every answer's length is checked before any of its body is taken.
    content_length();
    return !on_head || on_head(*this);
  } catch (...) {
    failure_ = std::current_exception();
    return false;
  }
}

std::size_t Request::deliver(const char* data, std::size_t size) {
  last_activity_ = SteadyClock::now();
  if (!call_head()) return 0;
  // Claiming the chunk lets the redirect's transfer end with success, without which step does not
  // follow it.
  if (redirect_pending()) return size;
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
  api::ensure_curl_initialized();
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw Error(api::with_curl_load_failure("Failed to build HTTP client"));
  // One connection per transfer: segments multiplexed over one HTTP/2
  // connection would share that connection's rate.
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

MultiLoop::~MultiLoop() {
  curl_multi_cleanup(impl_->multi);
}

void MultiLoop::add(Request& request) {
  curl_multi_add_handle(impl_->multi, request.impl().easy());
}

void MultiLoop::remove(Request& request) {
  curl_multi_remove_handle(impl_->multi, request.impl().easy());
}

// Works before it waits: the first collect starts newly added transfers and returns at once when
// some have finished. Otherwise poll sleeps until socket activity, a timer, a wakeup or the end of
// wait, and a second collect takes what came. The list may be empty. Callbacks run on the calling
// thread.
std::vector<std::pair<Request*, int>> MultiLoop::step(std::chrono::milliseconds wait) {
  std::vector<std::pair<Request*, int>> done;
  auto collect = [&] {
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Copied out now, because msg is no longer valid after curl_multi_remove_handle.
      CURL* easy = msg->easy_handle;
      const int code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* request = reinterpret_cast<Request*>(priv);
      // Has to come before follow_redirect, which renews the handle and must not do so while the
      // loop still holds it.
      curl_multi_remove_handle(impl_->multi, easy);
      if (api::head_cut_off(code, request->head_block())) {
        request->refuse(std::string(api::kHeadCutOff));
        done.emplace_back(request, kMalformedAnswer);
        continue;
      }
      // A complete response without a body has had no chance to report its head.
      if (code == CURLE_OK && request->responded()) request->call_head();
      if (code == CURLE_OK && request->redirect_pending()) {
        // The next hop has a handle of its own.
        if (request->follow_redirect()) {
          curl_multi_add_handle(impl_->multi, request->impl().easy());
          continue;
        }
        done.emplace_back(request, kTooManyRedirects);
        continue;
      }
      done.emplace_back(request, code);
    }
  };
  collect();
  if (!done.empty()) return done;
  curl_multi_poll(impl_->multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 0)),
                  nullptr);
  collect();
  return done;
}

void MultiLoop::wakeup() {
  curl_multi_wakeup(impl_->multi);
}

// Idle for 10 s with 8 s stopped leaves 2 s. If data came after the stop, the sum would lie in the
// future and is cut to now.
void Request::excuse(SteadyClock::duration stopped) {
  last_activity_ = std::min(last_activity_ + stopped, SteadyClock::now());
}

// Last look at 0 s, waited 1 s, now 31 s: 30 s lie beyond the wait and are returned. With now at
// 1.4 s, the 0.4 s is within the slack and gives zero, as does a step that ended early.
SteadyClock::duration time_stopped(SteadyClock::time_point last_look, SteadyClock::duration waited,
                                   SteadyClock::time_point now) {
  const auto beyond = now - last_look - waited;
  return beyond > kPauseSlack ? beyond : SteadyClock::duration::zero();
}

int perform(Request& request, std::chrono::milliseconds silence) {
  MultiLoop loop;
  loop.add(request);
  auto last_look = SteadyClock::now();
  while (true) {
    const auto idle = SteadyClock::now() - request.last_activity();
    if (idle >= silence) {
      loop.remove(request);
      request.note_silence();
      return kTimedOut;
    }
    // The cast rounds down, so without the extra millisecond the last fraction would be waited for
    // with 0 ms, in a busy loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silence - idle) +
                std::chrono::milliseconds(1);
    // step can return before wait is over, and time_stopped then counts up to wait too little; the
    // cap keeps that within a second.
    const auto wait = std::min(left, std::chrono::milliseconds(1000));
    auto done = loop.step(wait);
    if (!done.empty()) return done.front().second;
    const auto now = SteadyClock::now();
    request.excuse(time_stopped(last_look, wait, now));
    last_look = now;
  }
}

}  // namespace vorn::installer::http
