/*
 * Turns claimed store rows into one JSON envelope and POSTs it to the logging endpoint.
 * upload_batch drives the work: it builds the payload once, takes the shared HTTP client, then
 * loops, sorting each outcome into delivered, worth another try, or final. It returns only after a
 * 2xx and throws otherwise, so its caller can delete the rows on return and release them on an
 * exception; the store itself is not touched here. Uploads in one process share the sequence
 * counter and the cached client, which is built under a mutex.
 */
#include "devtelemetry/uploader.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "api/transport_policy.hpp"
#include "platform/env.hpp"
#include "telemetry_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::devtelemetry {

namespace {

constexpr std::string_view kUploaderLog = "devtelemetry::uploader";
constexpr int kAttempts = 3;

// Atomic, so that payloads built on different threads get different numbers. It starts at 0 in
// each process and is not kept in the store.
std::atomic<std::uint32_t> g_sequence{0};

std::mutex g_client_mutex;
std::optional<api::HttpClient> g_client;

// Builds the object for one row. Text that does not parse, an empty string included, costs the
// event only its extra fields: it is still sent with its name and time.
nlohmann::json event_object(const StoredEvent& row) {
  nlohmann::json extra;
  try {
    extra = nlohmann::json::parse(row.extra_json);
  } catch (const std::exception& e) {
    log::warn(kUploaderLog, "Corrupt extra_json, using empty event_id={} error={}", row.id,
              e.what());
    extra = nlohmann::json::object();
  }
  // Valid JSON may still be an array or a number, and indexing that by key would throw, so such a
  // value goes out unchanged. In an object, the row's app_name replaces a key of the same name.
  if (extra.is_object()) {
    extra["app_name"] = row.app_name;
    if (!row.event_uuid.empty()) extra["event_uuid"] = row.event_uuid;
  }
  nlohmann::json out;
  out["extra"] = std::move(extra);
  out["name"] = row.event_name;
  out["time"] = row.timestamp;
  return out;
}

// Casting a double outside the int64 range is undefined, hence the checks first. The upper literal
// rounds to 2^63 as a double, one past the largest int64, so >= is needed. In range the fraction
// is cut toward zero: 1.9 gives 1 and -1.9 gives -1.
std::int64_t whole_seconds(double t) {
  if (std::isnan(t)) return 0;
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// Built on first use, then copied out under the lock, so that no upload holds the mutex while it
// sends. The proxy variables are read only while no client is cached; a failed build caches
// nothing, and the next call tries again.
api::HttpClient upload_client() {
  std::lock_guard lock(g_client_mutex);
  if (g_client) return *g_client;
  api::HttpClientConfig config;
  config.connect_timeout_secs = 3;
  config.timeout_secs = 5;
  config.proxy = upload_proxy_from_env();
  if (config.proxy)
    log::debug(kUploaderLog, "Using proxy for telemetry upload proxy={}",
               api::proxy_for_log(*config.proxy));
  try {
    g_client = api::build_http_client(config);
  } catch (const std::exception&) {
    std::throw_with_nested(UploadFailure("failed to build upload HTTP client"));
  }
  return *g_client;
}

// Waits for `delay` unless a stop is requested first; false when stopped.
bool wait_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, delay, [] { return false; });
}

}  // namespace

UploadError UploadError::network(const std::string& message) {
  return UploadError(fmt::format("network error: {}", message), std::nullopt);
}

UploadError UploadError::http(std::uint16_t status, const std::string& body) {
  return UploadError(fmt::format("HTTP {}: {}", status, body), status);
}

// No status means that no HTTP answer came. A 503 or 429 is tried again; a 404 is final, and so is
// a 302, since redirects are not followed.
bool UploadError::retryable() const {
  if (!status_) return true;
  return (*status_ >= 500 && *status_ <= 599) || *status_ == 429;
}

std::string upload_url() {
  return platform::env_text("VORN_TELEMETRY_URL").value_or(kTelemetryUploadUrl);
}

std::optional<std::string> upload_proxy_from_env() {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // The first non-empty variable decides: if its value does not parse, the later ones are not
    // tried.
    if (auto value = platform::env_text(name); value && !value->empty()) {
      // A value that is no proxy URL is dropped without a word.
      return api::parse_proxy_value(*value);
    }
  }
  return std::nullopt;
}

// Uses the same event objects as the upload body, but without an envelope and without taking a
// sequence number.
std::vector<std::string> stored_event_to_json(const std::vector<StoredEvent>& batch) {
  std::vector<std::string> out;
  out.reserve(batch.size());
  for (const auto& row : batch) out.push_back(util::json_text(event_object(row)));
  return out;
}

std::string build_upload_payload(const std::vector<StoredEvent>& batch,
                                 const std::string& machine_id, const std::string& device_id) {
  (void)device_id;  // the envelope's device_id is the machine id
  if (batch.empty()) throw UploadFailure("no events to upload");
  // Taken after the empty check, so an empty batch uses up no number.
  const std::uint32_t seq = g_sequence.fetch_add(1);
  nlohmann::json data = nlohmann::json::array();
  for (const auto& row : batch) data.push_back(event_object(row));
  const StoredEvent& first = batch.front();
  // The envelope carries the first row's time in whole seconds; each event keeps its own
  // fractional time inside data.
  const std::int64_t time = whole_seconds(first.timestamp);
  nlohmann::json message;
  message["app_id"] = kTelemetryAppId;
  message["app_ver"] = first.app_version;
  message["brevak_access_token"] = "";
  message["brevak_userid"] = "0";
  message["data"] = std::move(data);
  message["device_id"] = machine_id;
  message["log_type"] = "client_event";
  message["raw_client_time"] = time;
  message["seq"] = seq;
  message["session_id"] = first.session_id;
  message["time"] = time;
  message["uid"] = "0";
  nlohmann::json payload;
  payload["message"] = std::move(message);
  try {
    // Text that is not UTF-8 is repaired rather than refused.
    return util::json_text(payload, -1, util::InvalidUtf8::Replace);
  } catch (const std::exception&) {
    std::throw_with_nested(UploadFailure("failed to serialize upload payload"));
  }
}

void upload_batch(const std::vector<StoredEvent>& batch, const std::string& machine_id,
                  const std::string& device_id, std::stop_token stop,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  // Built before the loop, so every attempt sends the same bytes, with the same seq and event_uuid
  // values, even when an earlier attempt arrived and only its answer was lost.
  const std::string payload = build_upload_payload(batch, machine_id, device_id);
  log::info(kUploaderLog, "Uploading event batch batch_size={} payload_bytes={}", batch.size(),
            payload.size());
  const api::HttpClient client = upload_client();
  const std::string url = upload_url();
  if (url.empty()) throw UploadFailure("no logging endpoint is configured");
  // Dereferences the deadline, so call it only when one is set.
  const auto time_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  };

  auto backoff = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    std::optional<UploadError> failure;
    bool cut_by_deadline = false;
    try {
      api::HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Authorization", fmt::format("OAuth {}", kTelemetryClientToken)},
                         {"Content-Type", "application/json"}};
      request.body = payload;
      // Only a 2xx to this POST is a delivery. A redirect is an answer that
      // is not one: following it with another method would take the reply
      // to a request without the events for their delivery, and following
      // it with the body would send the events and the client's token
      // wherever the answer points.
      request.follow_redirects = false;
      // 1,048,576 bytes. The reply's text is used only in error messages.
      request.max_body = std::size_t{1} << 20;
      request.stop = stop;
      if (deadline) {
        // The caller's bound holds for the request itself: an endpoint that
        // never answers is left when the bound is reached, not after the
        // client's own limit.
        const auto left = time_left();
        if (left.count() <= 0) throw UploadTimedOut("the upload ran out of time");
        // Tells whose limit a timeout hit. With 3 s left the request gets 3 s, and a timeout ends
        // the upload as UploadTimedOut; with 8 s left it gets 5 s, and a timeout is an ordinary
        // network failure that may be retried.
        cut_by_deadline = left < std::chrono::seconds(5);
        request.timeout = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(5));
      }
      api::HttpResponse response = client.send(std::move(request));
      if (response.status >= 200 && response.status <= 299) {
        if (attempt > 1) {
          log::info(kUploaderLog, "Upload succeeded after retry attempt={}", attempt);
        } else {
          log::debug(kUploaderLog, "Upload successful");
        }
        return;
      }
      failure = UploadError::http(static_cast<std::uint16_t>(response.status),
                                   util::utf8_lossy(response.body));
    } catch (const api::HttpError& e) {
      // A cancelled request is not retried.
      if (e.kind() == api::HttpError::Kind::Cancelled) throw UploadFailure(e.what());
      failure = UploadError::network(error_chain_text(e));
      if (cut_by_deadline && e.is_timeout()) {
        log::info(kUploaderLog, "Upload ended at the caller's deadline attempt={} error={}",
                  attempt, failure->what());
        throw UploadTimedOut(failure->what());
      }
    }
    // A failed upload is the endpoint's matter, not the user's: the events
    // stay stored for a later upload, and the lines go to the log only.
    if (!failure->retryable()) {
      log::info(kUploaderLog, "Upload failed (non-retryable) error={}", failure->what());
      throw UploadFailure(failure->what());
    }
    // Checked before the backoff, so nothing sleeps after the last attempt.
    if (attempt == kAttempts) {
      log::info(kUploaderLog, "Upload failed after {} attempts attempt={} error={}", kAttempts,
                attempt, failure->what());
      throw UploadFailure(failure->what());
    }
    // With 150 ms left and a 200 ms backoff, the wait would outlast the deadline, so the last
    // failure is reported at once.
    if (deadline && time_left() <= backoff) {
      log::info(kUploaderLog, "Upload failed with no time left to try again attempt={} error={}",
                attempt, failure->what());
      throw UploadFailure(failure->what());
    }
    log::info(kUploaderLog,
              "Upload failed, retrying after backoff attempt={} error={} backoff_ms={}", attempt,
              failure->what(), backoff.count());
    if (!wait_unless_stopped(backoff, stop)) throw UploadFailure(failure->what());
    backoff *= 2;
  }
}


// fetch_add returns the value before adding, so the next payload carries seq 0.
void reset_upload_sequence_for_tests() {
  g_sequence = 0;
}

}  // namespace vorn::devtelemetry
