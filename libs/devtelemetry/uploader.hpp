// The upload of claimed events to the maker's logging endpoint: the payload
// (compact JSON, keys sorted) and the request with bounded retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "devtelemetry/store.hpp"
#include "util/error.hpp"

namespace vorn::devtelemetry {

// One failed attempt: a network failure, or an HTTP status outside 2xx.
class UploadError : public Error {
 public:
  // "network error: {}"
  static UploadError network(const std::string& message);
  // "HTTP {status}: {body}"
  static UploadError http(std::uint16_t status, const std::string& body);

  bool is_network() const { return !status_; }
  std::optional<std::uint16_t> status() const { return status_; }
  // Network failures, 429 and 5xx are worth another attempt.
  bool retryable() const;

 private:
  UploadError(const std::string& message, std::optional<std::uint16_t> status)
      : Error(message), status_(status) {}
  std::optional<std::uint16_t> status_;
};

// Any failure of upload_batch: its text is the last attempt's, or the
// payload's or the client's.
class UploadFailure : public Error {
 public:
  using Error::Error;
};

// The caller's deadline came before the upload's end.
class UploadTimedOut : public UploadFailure {
 public:
  using UploadFailure::UploadFailure;
};

// The logging endpoint: $VORN_TELEMETRY_URL, else the build's; empty when there is
// none (events then stay in the store).
std::string upload_url();

// The proxy for the upload, whatever the variable's scheme: the first of
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy
// that is set to non-empty text.
std::optional<std::string> upload_proxy_from_env();

// The event objects of a batch (compact JSON text each), in batch order.
std::vector<std::string> stored_event_to_json(const std::vector<StoredEvent>& batch);

// The whole body; takes the process's next sequence number. Throws
// UploadFailure "no events to upload" for an empty batch.
std::string build_upload_payload(const std::vector<StoredEvent>& batch,
                                 const std::string& machine_id, const std::string& device_id);

// Sends the batch, at most three times (100 ms, then 200 ms apart). A stop
// request ends the wait or the request under way; with a deadline no attempt
// or wait goes past it (UploadTimedOut when it ends one). Throws
// UploadFailure.
void upload_batch(const std::vector<StoredEvent>& batch, const std::string& machine_id,
                  const std::string& device_id, std::stop_token stop = {},
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Puts the sequence counter back to 0, for tests.
void reset_upload_sequence_for_tests();

}  // namespace vorn::devtelemetry
