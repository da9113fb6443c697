// The telemetry session of one process and the handle a tool keeps: start-up
// (consent gate, identifiers, store, session row), storing events, and the
// bounded synchronous drain that ships them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "devtelemetry/event.hpp"
#include "devtelemetry/store.hpp"
#include "util/error.hpp"

namespace vorn::devtelemetry {

struct UploaderStrategy {
  enum class Kind { Embedded, External, InProcess, Disabled };
  Kind kind = Kind::Embedded;
  std::filesystem::path external_path;  // External only

  // "embedded", "external", "in_process", "disabled"
  std::string_view word() const;
};

struct TelemetryConfig {
  std::string app_name;
  std::string app_version;
  std::string logger_name;
  std::optional<std::filesystem::path> data_dir;  // replaces the VexaXR level
  UploaderStrategy uploader;
  std::uint32_t tool_id = 0;
  bool essential = false;
  // Shared by every wait of the session for the store's locks; none: each
  // statement waits on its own (a run that no answer waits for).
  std::shared_ptr<WaitAllowance> wait_allowance;
};

enum class ConsentLevel { EssentialOnly, OptIn };
std::string_view consent_level_name(ConsentLevel level);

enum class ShipOutcome { Shipped, Queued, Lost };
enum class SyncFlushOutcome { Drained, NothingClaimed, Skipped, Failed, TimedOut };

class SessionError : public Error {
 public:
  using Error::Error;
};

// Why a run's events were given up when another process held the store (or
// telemetry's files) past the run's wait.
inline constexpr std::string_view kStoreHeld = "the store is held by another process";

// The one WARN line of a run that lost events: "3 telemetry events of this
// run were not stored: <reason>". Nothing when none were lost.
void warn_unstored(std::size_t count, std::string_view reason);

// A time-out as the log lines write it: "6s", "1.5s", "250ms".
std::string format_timeout(std::chrono::milliseconds timeout);

inline constexpr std::int64_t kHighWaterThreshold = 50;

class Session {
 public:
  // Throws SessionError: "could not determine telemetry directory", "failed
  // to open event store", "failed to register session" (causes nested).
  static std::shared_ptr<Session> start(const TelemetryConfig& config);
  ~Session();

  const std::string& session_id() const { return session_id_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& app_name() const { return app_name_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& logger_name() const { return logger_name_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  const UploaderStrategy& uploader() const { return uploader_; }

  // Stores the event (with the device id as its machine_id); false when the
  // insert failed. A store that another process holds past the short busy
  // wait drops the event with a DEBUG line: recording never slows a command.
  // close() then says with one WARN line how many events were not stored.
  bool log_event(Event event);
  // Stores the events in one transaction, as log_event stores one.
  bool log_events(std::vector<Event> events);
  ShipOutcome log_and_ship(Event event, std::chrono::milliseconds timeout);
  // One drain of at most 128 events; without a time-out the upload runs to
  // its own end. A run with an allowance sends within what is left of it
  // and counts the wait against it; once one of its uploads failed, it
  // sends nothing more itself (Skipped).
  SyncFlushOutcome flush_sync_with_timeout(std::optional<std::chrono::milliseconds> timeout);
  void drain_if_above_high_water(std::int64_t threshold, std::chrono::milliseconds timeout);

  // Starts the background flush thread ("devtelemetry-flush"): an upload
  // pass 30 s after start-up, then 30 s after the end of each pass.
  static void spawn_flush_thread(const std::shared_ptr<Session>& session);
  // One upload pass of at most 128 events.
  void flush_once();
  // Stops the flush thread (ending its upload under way, whose events stay
  // stored), then hands the backlog over by strategy: the detached uploader,
  // or one drain (bounded by the run's allowance). Later calls only log.
  void close();
  // Logs a failed uploader start and stores the spawn-failure event.
  void report_uploader_spawn_failure(const std::exception& error);

  // The flush thread's waits, shortened by tests.
  void set_flush_timing_for_tests(std::chrono::milliseconds delay,
                                  std::chrono::milliseconds period);

  // Runs `f` with the store, holding the store's lock for that one call.
  template <typename F>
  auto with_store(F&& f) {
    std::lock_guard lock(store_mutex_);
    return f(store_);
  }

 private:
  Session(std::string session_id, std::string machine_id, std::string device_id,
          const TelemetryConfig& config, std::filesystem::path db_path, EventStore store);

  enum class Stored { Yes, Busy, Failed };
  Stored store_events(std::span<Event> events);

  std::string session_id_;
  std::string machine_id_;
  std::string device_id_;
  std::string app_name_;
  std::string app_version_;
  std::string logger_name_;
  std::filesystem::path db_path_;
  UploaderStrategy uploader_;
  std::mutex store_mutex_;
  EventStore store_;
  std::atomic<bool> sync_flush_in_progress_{false};
  // Events given up because another process held the store.
  std::atomic<std::size_t> unstored_{0};
  // The run's allowance, which bounds its synchronous uploads too; none: a
  // drain takes its own time-out.
  std::shared_ptr<WaitAllowance> allowance_;
  // Set once an upload of a run with an allowance failed: the rest of its
  // events wait for the uploader rather than for the endpoint again.
  std::atomic<bool> endpoint_failed_{false};
  // Ends an upload pass of the flush thread that is under way at close.
  std::stop_source uploads_stop_;

  void flush_thread_body();
  // Waits up to `how_long`; false when the stop flag was set meanwhile.
  bool wait_unless_stopped(std::chrono::milliseconds how_long);

  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::mutex flush_thread_mutex_;
  std::optional<std::thread> flush_thread_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds flush_delay_{std::chrono::seconds(30)};
  std::chrono::milliseconds flush_period_{std::chrono::seconds(30)};
};

// The handle a tool keeps; every operation does nothing when disabled.
class DevTelemetry {
 public:
  DevTelemetry(std::shared_ptr<Session> session, bool enabled)
      : session_(std::move(session)), enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  void log_event(Event event) const;
  void log_events(std::vector<Event> events) const;
  // A disabled handle answers Shipped without doing anything.
  ShipOutcome log_and_ship(Event event, std::chrono::milliseconds timeout) const;
  void drain_if_above_high_water(std::chrono::milliseconds timeout) const;
  void close() const;

 private:
  std::shared_ptr<Session> session_;
  bool enabled_;
};

// The event that records an uploader that could not be started.
Event uploader_spawn_failure_event(const std::string& logger_name, const UploaderStrategy& strategy,
                                   const std::string& app_version, const std::exception& error);

// Starts telemetry for the process: refreshes the remote consent, reads the
// effective consent and starts the session. Throws what Session::start throws.
DevTelemetry init(const TelemetryConfig& config);

}  // namespace vorn::devtelemetry
