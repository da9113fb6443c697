// The download engine's HTTP requests on libcurl: one Request per transfer,
// driven by a MultiLoop so that one thread runs many transfers at once, sees
// every chunk as it arrives and can end a silent transfer at a time of its
// own choosing. The handles follow the program's transport rules
// (api/transport_policy.hpp): TLS verified, http and https only, the proxy
// for the scheme, redirects followed here with credentials kept to their
// origin. libcurl stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/header_block.hpp"
#include "api/transport_policy.hpp"

namespace vorn::installer::http {

using SteadyClock = std::chrono::steady_clock;

// Response header fields in arrival order, names lower-cased, values as
// api::HeaderBlock reads them (folded lines joined on).
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> get(std::string_view lower_name) const;
};

// What every request of one download shares; the proxies are read from the
// environment once per download.
struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  api::ProxySettings proxies;
  // A transfer that moves fewer than `low_speed_limit` bytes a second for a
  // whole `low_speed_window` ends with the transport's time-out (the code
  // kTimedOut, its own text); 0 for no such limit.
  std::uint32_t low_speed_limit = 0;
  std::chrono::seconds low_speed_window{0};
  // The TLS sessions and DNS answers of the download, which every request
  // joins; none for requests that share nothing.
  std::shared_ptr<const api::TransferShare> share;
};

// The time an HTTP date (of a Date, Last-Modified or Retry-After field)
// names, in seconds since the epoch; nothing when it cannot be read.
std::optional<std::int64_t> http_date(std::string_view text);

// How long the Retry-After field asks a client to wait: its seconds, or the
// time from `now` to its date (0 once that is past); nothing when the answer
// has none or it cannot be read.
std::optional<std::chrono::seconds> retry_after(const Headers& headers,
                                                std::chrono::system_clock::time_point now);

class Request {
 public:
  // Called once the final response's head is in, before its first body byte
  // (or at the end when it has no body). Returning false ends the transfer.
  using HeadFn = std::function<bool(Request&)>;
  // Called with each chunk of the final response's body; false ends the transfer.
  using DataFn = std::function<bool(std::string_view)>;

  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Sets the request up afresh (GET, or HEAD when `head_only`). The
  // Authorization value is sent only where api::may_send_credentials allows,
  // and after a redirect only within the first origin.
  void prepare(const ClientSettings& settings, const std::string& url,
               const std::optional<std::string>& authorization,
               const std::vector<std::string>& extra_headers, bool head_only);
  // After a redirect answer: sets the request up for the next hop and
  // returns true; false (with error_text set) when the hop is refused.
  bool follow_redirect();
  // Whether the finished answer is a redirect still to follow.
  bool redirect_pending() const { return redirecting_; }

  long status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The body length the response announces, when it does; a malformed one
  // throws (api::content_length). Checked for every final answer before its
  // body.
  std::optional<std::uint64_t> content_length() const;
  // Whether any response head arrived in this attempt.
  bool responded() const { return responded_; }
  // The latest answer's head as read so far.
  const api::HeaderBlock& head_block() const { return block_; }
  // Ends the attempt as refused for `reason`, which error_text gives.
  void refuse(std::string reason) { refusal_ = std::move(reason); }
  // Whether the final response's head was handed to on_head.
  bool head_done() const { return head_called_; }
  // The transport's text for a failed transfer.
  std::string error_text(int code) const;
  // Whether the failed transfer's answer was none: its head cut off or
  // malformed.
  bool answer_malformed(int code) const;
  // The exception a callback threw, if any; it ended the transfer.
  std::exception_ptr failure() const { return failure_; }
  // Whether perform ended it for its silence.
  bool went_silent() const { return went_silent_; }
  void note_silence() { went_silent_ = true; }
  SteadyClock::time_point last_activity() const { return last_activity_; }
  // Moves the last activity on by a time that was no silence of the server
  // (time_stopped), never past now.
  void excuse(SteadyClock::duration stopped);

  HeadFn on_head;
  DataFn on_data;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend struct RequestCallbacks;
  void reset_state();

  void setup();
  // Reads the answer's status and, for a redirect, where it leads.
  void note_response();

  std::unique_ptr<Impl> impl_;
  ClientSettings settings_;
  std::string url_;
  std::optional<std::string> authorization_;
  std::vector<std::string> extra_headers_;
  bool head_only_ = false;
  int hops_ = 0;
  bool redirecting_ = false;
  // Why the attempt was refused (a redirect, a malformed head); empty
  // when it was not.
  std::string refusal_;
  bool response_noted_ = false;
  long status_ = 0;
  api::HeaderBlock block_;
  Headers headers_;  // the block's fields once its head is complete
  bool responded_ = false;
  bool head_called_ = false;
  bool went_silent_ = false;
  std::exception_ptr failure_;
  SteadyClock::time_point last_activity_{};

 public:
  // Internal: runs on_head once.
  bool call_head();
  // False when the line makes the head malformed.
  bool note_header_line(std::string_view line);
  std::size_t deliver(const char* data, std::size_t size);
};

// Several requests, each on a connection of its own (never multiplexed).
class MultiLoop {
 public:
  MultiLoop();
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  void add(Request& request);
  void remove(Request& request);
  // Lets transfers run for at most `wait` (less when something finishes or
  // wakeup is called) and returns the requests that finished, each with its
  // transport code (0 for success). A finished request is no longer in the loop.
  std::vector<std::pair<Request*, int>> step(std::chrono::milliseconds wait);
  // Ends a step early; safe from any thread.
  void wakeup();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How long the process was stopped (SIGSTOP, Ctrl-Z) or the machine asleep
// between two looks at the clock by a loop that meanwhile waited `waited`:
// the time beyond that wait when it is more than kPauseSlack, else zero.
// Nothing runs while the process is stopped, so that time is no silence of
// a server, and the limits on silence leave it out.
inline constexpr std::chrono::milliseconds kPauseSlack{1000};
SteadyClock::duration time_stopped(SteadyClock::time_point last_look, SteadyClock::duration waited,
                                   SteadyClock::time_point now);

// Runs one request to its end; a transfer silent for `silence` (time the
// process was stopped left out) fails with the code of a time-out (and
// went_silent). Returns the transport code (0 for success).
int perform(Request& request, std::chrono::milliseconds silence);

inline constexpr int kTimedOut = 28;          // the transport's own code for a time-out
inline constexpr int kTooManyRedirects = 47;  // and for a refused redirect
inline constexpr int kMalformedAnswer = 8;    // and for an answer that is none

}  // namespace vorn::installer::http
