/*
 * Keeps telemetry events in a local SQLite store and sends them out in batches, so that an event
 * outlives a failed upload or the end of the process. init settles consent, starts the Session
 * and, when uploads are wanted, its flush thread. An upload pass claims rows, sends them without
 * holding the store's mutex, then deletes them on success or releases them on failure. The
 * periodic pass and the synchronous drain both work this way through with_store. close must stop
 * and join the flush thread before it hands the backlog to an uploader process or drains one batch
 * itself.
 */
#include "devtelemetry/session.hpp"

#include <pthread.h>

#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devtelemetry/background.hpp"
#include "devtelemetry/uploader.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "machine_consent/consent.hpp"
#include "machine_id/machine_id.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kLib = "devtelemetry";
constexpr std::string_view kSessionLog = "devtelemetry::session";

// The worker's failure, as the WARN line shows it.
struct SyncFlushError {
  // Only Timeout is told apart by the caller, which reports it as TimedOut; Upload and Panicked
  // both end as Failed and differ just in their text.
  enum class Kind { Timeout, Upload, Panicked } kind;
  std::string text;
};

// The cut is needed because pthread_setname_np refuses a longer name outright instead of
// shortening it. "devtelemetry-sync-flush" becomes "devtelemetry-sy" and "devtelemetry-flush"
// becomes "devtelemetry-fl", so the two threads stay distinguishable.
void name_this_thread(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread's name.
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

// The waits for other processes' locks on telemetry's files (the device
// id's, the consent record's) draw on the run's allowance, as its waits for
// the store do; without one they last as long as the hold.
platform::LockPause lock_pause(const TelemetryConfig& config) {
  if (!config.wait_allowance) return {};
  // The callback holds its own reference to the allowance, so it stays valid however long the lock
  // code keeps it.
  return [allowance = config.wait_allowance](milliseconds pause) { return allowance->nap(pause); };
}

}  // namespace

std::string_view UploaderStrategy::word() const {
  switch (kind) {
    case Kind::Embedded:
      return "embedded";
    case Kind::External:
      return "external";
    case Kind::InProcess:
      return "in_process";
    case Kind::Disabled:
      return "disabled";
  }
  // Reached only by a value outside the enumerators; each named kind has returned above.
  return "";
}

std::string_view consent_level_name(ConsentLevel level) {
  return level == ConsentLevel::OptIn ? "OptIn" : "EssentialOnly";
}

// Whole seconds are tested first, so 2000 gives "2s" and 0 gives "0s". Above a second the
// remainder is padded to three digits before its trailing zeros go: 1050 gives "050", then "05",
// and so "1.05s". Without the padding it would read "1.5s".
std::string format_timeout(milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms > 1000) {
    // The remainder is not zero here, so the loop below stops at a non-zero digit and cannot empty
    // the string.
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
  }
  return fmt::format("{}ms", ms);
}

// Private, so that sessions come from start() and are held by shared_ptr, which the flush thread
// relies on. The store arrives already open with the session registered in it.
Session::Session(std::string session_id, std::string machine_id, std::string device_id,
                 const TelemetryConfig& config, fs::path db_path, EventStore store)
    : session_id_(std::move(session_id)),
      machine_id_(std::move(machine_id)),
      device_id_(std::move(device_id)),
      app_name_(config.app_name),
      app_version_(config.app_version),
      logger_name_(config.logger_name),
      db_path_(std::move(db_path)),
      uploader_(config.uploader),
      store_(std::move(store)),
      allowance_(config.wait_allowance) {}

// Destroying a joinable std::thread terminates the program, so a session dropped without close()
// detaches its thread. Joining is no option: the flush thread may hold the last reference and
// would then be joining itself.
Session::~Session() {
  // Only reached once the flush thread has let go of the session.
  if (flush_thread_ && flush_thread_->joinable()) flush_thread_->detach();
}

// The order matters: the device id comes first because the machine id can fall back to it, and
// both go into the session row, which is written before the Session object exists. A failure after
// the ids are settled leaves no session and no thread behind.
std::shared_ptr<Session> Session::start(const TelemetryConfig& config) {
  std::string session_id = util::new_uuid_v4();
  std::string device_id;
  try {
    device_id = machine_id::get_or_create_device_id(config.data_dir, lock_pause(config));
  } catch (const std::exception& e) {
    // Another process making the id past the run's allowance: the run
    // records nothing rather than record under an id of its own.
    if (platform::is_locked_elsewhere(e)) {
      // Nesting keeps the lock error as the cause, so a caller can still find out that another
      // process was the reason.
      std::throw_with_nested(SessionError("failed to get device ID"));
    }
    log::warn(kSessionLog, "Failed to get device ID, using random error={}", error_chain_text(e));
    // The random id serves this session only as far as this code goes: recording continues, but
    // the events are not tied to the device's shared id.
    device_id = util::new_uuid_v4();
  }
  // Without a machine id the device id stands in, which may itself be the random one from above.
  std::string machine = machine_id::get().value_or(device_id);

  fs::path dir;
  if (config.data_dir) {
    dir = *config.data_dir / "telemetry";
  } else if (auto base = machine_id::telemetry_dir()) {
    dir = *base / "telemetry";
  } else {
    throw SessionError("could not determine telemetry directory");
  }
  fs::path db_path = dir / "events.db";

  std::optional<EventStore> store;
  try {
    // The allowance is shared with the store, so its lock waits and the session's uploads draw on
    // the same budget.
    store.emplace(EventStore::open(db_path, StoreWaits{kRecordingBusyWait, config.wait_allowance}));
  } catch (const std::exception&) {
    std::throw_with_nested(SessionError("failed to open event store"));
  }
  try {
    store->register_session(session_id, config.app_name, config.app_version, machine, device_id);
  } catch (const std::exception&) {
    std::throw_with_nested(SessionError("failed to register session"));
  }
  log::info(kSessionLog, "Telemetry session started session_id={} app_name={} app_version={}",
            session_id, config.app_name, config.app_version);
  // make_shared cannot reach the private constructor, hence the plain new. The moves come last
  // because the registration and the log line above still read these strings.
  return std::shared_ptr<Session>(new Session(std::move(session_id), std::move(machine),
                                              std::move(device_id), config, std::move(db_path),
                                              std::move(*store)));
}

// Turns the insert's exceptions into a result, so recording does not throw store errors at the
// tool. The events are changed in place, which is why the callers pass in their own copies.
Session::Stored Session::store_events(std::span<Event> events) {
  // The stored machine_id is the shared device id, whatever the tool set.
  for (Event& event : events) event.with_extra("machine_id", device_id_);
  try {
    with_store([&](EventStore& s) {
      return s.insert_events(session_id_, app_name_, app_version_, events);
    });
    return Stored::Yes;
  } catch (const std::exception& e) {
    // A busy store is expected under contention, so it is logged at DEBUG and counted for the
    // single warning at close. A batch of 3 adds 3 to the count. Other failures get their own WARN
    // line below and are not counted, since the closing warning names the held store as its
    // reason.
    if (is_store_busy(e)) {
      for (const Event& event : events) {
        log::debug(kSessionLog,
                   "Telemetry event dropped: the store is held by another process event_name={}",
                   event.event_name);
      }
      unstored_ += events.size();
      return Stored::Busy;
    }
    log::warn(kSessionLog, "Failed to store telemetry event error={}", error_chain_text(e));
    return Stored::Failed;
  }
}

bool Session::log_event(Event event) { return store_events({&event, 1}) == Stored::Yes; }

bool Session::log_events(std::vector<Event> events) {
  return store_events(events) == Stored::Yes;
}

// Stores first and uploads second, so a failed or skipped upload leaves the event queued. Lost is
// returned only when the insert itself did not succeed.
ShipOutcome Session::log_and_ship(Event event, milliseconds timeout) {
  const std::string name = event.event_name;
  switch (store_events({&event, 1})) {
    case Stored::Yes:
      break;
    case Stored::Busy:
      // No warning here: store_events has already counted the event for the line that close()
      // writes.
      return ShipOutcome::Lost;
    case Stored::Failed:
      log::warn(kSessionLog, "log_and_ship: SQLite persist failed; event is lost event_name={}",
                name);
      return ShipOutcome::Lost;
  }
  switch (flush_sync_with_timeout(timeout)) {
    case SyncFlushOutcome::Drained:
      log::debug(kSessionLog, "log_and_ship: shipped via sync drain event_name={}", name);
      return ShipOutcome::Shipped;
    // The event was stored a moment ago, so an empty claim means that another pass has taken the
    // row and is responsible for sending it.
    case SyncFlushOutcome::NothingClaimed:
      log::debug(kSessionLog,
                 "log_and_ship: row claimed by another path before our drain event_name={}", name);
      return ShipOutcome::Shipped;
    case SyncFlushOutcome::Skipped:
      log::debug(kSessionLog,
                 "log_and_ship: skipped by concurrent-flush guard; event may still be in SQLite "
                 "event_name={}",
                 name);
      return ShipOutcome::Queued;
    // Both outcomes leave the event stored, so they share the Queued answer below.
    case SyncFlushOutcome::Failed:
    case SyncFlushOutcome::TimedOut:
      break;
  }
  log::debug(kSessionLog,
             "log_and_ship: sync drain failed; event stays in SQLite for retry event_name={}",
             name);
  return ShipOutcome::Queued;
}

// Runs one claim, upload and settle cycle. The upload has its own thread so that this one can stop
// waiting at the bound, and that thread is joined before the function returns. Every path after a
// successful claim tries either to delete the rows or to release them.
SyncFlushOutcome Session::flush_sync_with_timeout(std::optional<milliseconds> timeout) {
  bool expected = false;
  // The exchange lets exactly one caller turn the flag from false to true; the others return at
  // once instead of queueing behind an upload.
  if (!sync_flush_in_progress_.compare_exchange_strong(expected, true)) {
    log::debug(kSessionLog, "flush_sync_with_timeout: another sync flush is in progress; skipping");
    return SyncFlushOutcome::Skipped;
  }
  // Clears the flag on each return below and on an exception. It is built only after the exchange
  // succeeded, so a skipped caller cannot clear the flag of the one that is running.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{sync_flush_in_progress_};

  // A run that waits for its telemetry sends only within its allowance, and
  // not again to an endpoint that already failed it: what is not sent stays
  // stored for the uploader.
  if (allowance_ && endpoint_failed_) {
    log::debug(kSessionLog, "Sync flush skipped: an upload of this run failed already");
    return SyncFlushOutcome::Skipped;
  }
  // An empty left() means no limit and does not compare equal to zero, so only a spent allowance
  // stops here.
  if (allowance_ && allowance_->left() == milliseconds::zero()) {
    log::debug(kSessionLog, "Sync flush skipped: the run has no time left for telemetry");
    return SyncFlushOutcome::Skipped;
  }

  std::vector<StoredEvent> batch;
  try {
    batch = with_store([](EventStore& s) { return s.claim_batch(kClaimBatchSize); });
  } catch (const std::exception& e) {
    // A store held elsewhere keeps the events for a later upload.
    if (is_store_busy(e)) {
      log::debug(kSessionLog, "Sync flush skipped: the store is held by another process");
    } else {
      log::warn(kSessionLog, "Failed to claim events for sync flush error={}", error_chain_text(e));
    }
    // endpoint_failed_ stays unset, because the endpoint was not contacted and a later drain may
    // still succeed.
    return SyncFlushOutcome::Failed;
  }
  if (batch.empty()) return SyncFlushOutcome::NothingClaimed;

  // The ids outlive the upload because they are needed afterwards to delete or release exactly the
  // claimed rows.
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const auto& row : batch) ids.push_back(row.id);

  // The tighter limit wins: a time-out of 6 s with 2 s left gives 2 s, and no time-out with 2 s
  // left also gives 2 s. With neither, bound stays empty and the upload has no deadline.
  std::optional<milliseconds> bound = timeout;
  if (const auto left = allowance_ ? allowance_->left() : std::nullopt) {
    bound = std::min(bound.value_or(*left), *left);
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (bound) deadline = started + *bound;

  // Carries the worker's outcome back. An empty optional means success, so errors travel as values
  // and not as exceptions.
  std::promise<std::optional<SyncFlushError>> result;
  auto done = result.get_future();
  std::jthread worker;
  try {
    // The batch, the deadline and the promise are captured by reference, which holds only because
    // both branches after the spawn join the worker before these locals go away.
    worker = std::jthread([&, machine = machine_id_, device = device_id_](std::stop_token stop) {
      name_this_thread("devtelemetry-sync-flush");
      std::optional<SyncFlushError> error;
      try {
        upload_batch(batch, machine, device, stop, deadline);
      } catch (const UploadTimedOut&) {
        error = SyncFlushError{SyncFlushError::Kind::Timeout,
                               fmt::format("sync flush upload timed out after {}",
                                           format_timeout(*bound))};
      } catch (const UploadFailure& e) {
        error = SyncFlushError{SyncFlushError::Kind::Upload,
                               fmt::format("sync flush upload failed: {}", e.what())};
      } catch (...) {
        // An exception that left the thread function would terminate the process, so anything
        // unforeseen becomes an error value too.
        error = SyncFlushError{SyncFlushError::Kind::Panicked, "sync flush thread panicked"};
      }
      // Reached on success and on every caught failure; without it, the wait on the future would
      // run to its bound, or an unbounded call would find no result after the join.
      result.set_value(std::move(error));
    });
  } catch (const std::system_error& e) {
    log::warn(kSessionLog, "Failed to spawn flush thread; releasing claim error={}", e.what());
    try {
      // No upload has begun, so the claim is given back at once and another pass can take the
      // rows.
      with_store([&](EventStore& s) { s.release_events(ids); });
    } catch (const std::exception& e2) {
      log::warn(kSessionLog, "Failed to release claimed events after spawn failure error={}",
                error_chain_text(e2));
    }
    return SyncFlushOutcome::Failed;
  }

  std::optional<SyncFlushError> error;
  // With no bound the test is false without waiting, and the join in the other branch does the
  // waiting.
  if (bound && done.wait_for(*bound) == std::future_status::timeout) {
    // The upload is ended, not left behind: no worker outlives this call.
    worker.request_stop();
    // The stop request is cooperative, so the call can run past the bound by the time upload_batch
    // needs to notice it.
    worker.join();
    error = SyncFlushError{SyncFlushError::Kind::Timeout,
                           fmt::format("sync flush upload timed out after {}",
                                       format_timeout(*bound))};
  } else {
    worker.join();
    error = done.get();
  }
  // Charges the time from before the worker's start to after its join, for successes and failures
  // alike. Time spent claiming, deleting or releasing rows is not part of this sum.
  if (allowance_) allowance_->spend(std::chrono::steady_clock::now() - started);

  if (!error) {
    try {
      // A failed delete is only logged and the result stays Drained, because the upload itself did
      // succeed.
      with_store([&](EventStore& s) { s.delete_events(ids); });
    } catch (const std::exception& e) {
      log::warn(kSessionLog, "Failed to delete uploaded events error={}", error_chain_text(e));
    }
    return SyncFlushOutcome::Drained;
  }
  // Time-outs count as well as refusals: from here on, each drain of a run with an allowance
  // returns Skipped before it claims anything.
  if (allowance_) endpoint_failed_ = true;
  log::info(kSessionLog, "Sync flush failed, events remain in store error={}", error->text);
  try {
    with_store([&](EventStore& s) { s.release_events(ids); });
  } catch (const std::exception& e) {
    log::warn(kSessionLog, "Failed to release claimed events error={}", error_chain_text(e));
  }
  return error->kind == SyncFlushError::Kind::Timeout ? SyncFlushOutcome::TimedOut
                                                       : SyncFlushOutcome::Failed;
}

// The threshold is inclusive: with 50, a queue of 50 drains and one of 49 does not. It makes a
// single drain whose outcome is ignored, so the queue may still be above the mark afterwards.
void Session::drain_if_above_high_water(std::int64_t threshold, milliseconds timeout) {
  std::int64_t pending = 0;
  try {
    pending = with_store([](EventStore& s) { return s.pending_count(); });
  } catch (const std::exception& e) {
    log::debug(kSessionLog, "drain_if_above_high_water: pending_count failed; skipping error={}",
               error_chain_text(e));
    return;
  }
  if (pending < threshold) return;
  log::info(kSessionLog,
            "Telemetry queue above high water; draining before continuing pending={} "
            "threshold={} timeout_ms={}",
            pending, threshold, timeout.count());
  flush_sync_with_timeout(timeout);
}

void Session::set_flush_timing_for_tests(milliseconds delay, milliseconds period) {
  flush_delay_ = delay;
  flush_period_ = period;
}

// The predicate is checked before the first sleep and after each wake-up, so a stop that is
// already set returns false at once and a spurious wake-up does not cut the wait short.
bool Session::wait_unless_stopped(milliseconds how_long) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, how_long, [&] { return stop_.load(); });
}

// Static and given the shared_ptr, because the thread's lambda needs a reference of its own. A
// failed spawn is survivable: events are still stored and close() still hands them over.
void Session::spawn_flush_thread(const std::shared_ptr<Session>& session) {
  std::thread thread;
  try {
    // The thread keeps the session alive for as long as it runs.
    thread = std::thread([session] {
      name_this_thread("devtelemetry-flush");
      session->flush_thread_body();
    });
  } catch (const std::system_error& e) {
    log::warn(kSessionLog, "Failed to spawn flush thread error={}", e.what());
    return;  // close() copes with an empty slot
  }
  // Guards the slot against close(), which takes the thread out under the same mutex.
  std::lock_guard lock(session->flush_thread_mutex_);
  // Assigning over a joinable std::thread would terminate the program, so an earlier thread is let
  // go first.
  if (session->flush_thread_) session->flush_thread_->detach();
  session->flush_thread_ = std::move(thread);
}

void Session::flush_thread_body() {
  // A stop ends the thread without a further upload: the hand-over at close
  // carries everything, and close waits on no endpoint.
  if (!wait_unless_stopped(flush_delay_)) return;
  log::debug(kSessionLog, "Periodic upload active");
  do {
    flush_once();
  } while (wait_unless_stopped(flush_period_));
}

// The store's mutex is taken separately for the claim and for the settling, so events can be
// recorded while the upload runs. It takes no time from the run's allowance and does not look at
// the synchronous drain's flag.
void Session::flush_once() {
  std::vector<StoredEvent> batch;
  try {
    batch = with_store([](EventStore& s) { return s.claim_batch(kClaimBatchSize); });
  } catch (const std::exception& e) {
    log::warn(kSessionLog, "Failed to claim events for flush error={}", error_chain_text(e));
    return;
  }
  if (batch.empty()) return;
  std::vector<std::int64_t> ids;
  for (const auto& row : batch) ids.push_back(row.id);
  try {
    // There is no deadline here; the token is what lets close() end a slow upload. An upload that
    // throws on the stop lands in the handler below, which releases its rows for the hand-over.
    upload_batch(batch, machine_id_, device_id_, uploads_stop_.get_token());
  } catch (const std::exception& e) {
    log::info(kSessionLog, "Failed to upload events, will retry later error={}", e.what());
    try {
      with_store([&](EventStore& s) { s.release_events(ids); });
    } catch (const std::exception& e2) {
      log::warn(kSessionLog, "Failed to release claimed events error={}", error_chain_text(e2));
    }
    return;
  }
  try {
    with_store([&](EventStore& s) { s.delete_events(ids); });
  } catch (const std::exception& e) {
    log::warn(kSessionLog, "Failed to delete uploaded events error={}", error_chain_text(e));
  }
}

// The wording follows the count: 1 gives "1 telemetry event of this run was not stored", and 2
// gives "events" and "were".
void warn_unstored(std::size_t count, std::string_view reason) {
  if (count == 0) return;
  log::warn(kSessionLog, "{} telemetry event{} of this run {} not stored: {}", count,
            count == 1 ? "" : "s", count == 1 ? "was" : "were", reason);
}

// The recording thread is stopped before the hand-over, so no periodic pass of this session still
// holds claimed rows when the uploader or the last drain looks for work.
void Session::close() {
  // The exchange makes this safe to race: one caller sees false and closes, and later ones leave
  // without waiting for it.
  if (closed_.exchange(true)) {
    log::debug(kSessionLog, "close() called twice; ignoring session_id={}", session_id_);
    return;
  }
  // Said once, when the run's recording is over, whichever way close ends.
  struct Tell {
    Session& session;
    // Runs on every return below and reads the count only then, so it includes a spawn-failure
    // event that was itself dropped.
    ~Tell() { warn_unstored(session.unstored_.load(), kStoreHeld); }
  } tell{*this};
  log::info(kSessionLog, "Closing telemetry session session_id={}", session_id_);
  {
    // Setting the flag under the mutex closes the gap between the waiter's check and its sleep;
    // otherwise the notification could fall in between and the thread would sleep out its full
    // period.
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Must come before the join, which would otherwise last as long as an upload under way.
  uploads_stop_.request_stop();
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(flush_thread_mutex_);
    // The thread is moved out so that the join happens without holding the slot's mutex.
    thread.swap(flush_thread_);
  }
  if (thread && thread->joinable()) {
    // A thread cannot join itself; std::thread reports that as a deadlock error.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // the last holder closing from the flush thread itself
    } else {
      thread->join();
    }
  }

  using Kind = UploaderStrategy::Kind;
  if (uploader_.kind == Kind::Embedded || uploader_.kind == Kind::External) {
    // With a reason given, neither an uploader nor a drain runs, and the events remain in the
    // store.
    if (const auto why = reason_to_start_no_uploader(db_path_)) {
      log::debug(kSessionLog, "No uploader started: {}", *why);
      return;
    }
    try {
      if (uploader_.kind == Kind::Embedded) {
        spawn_embedded_uploader(db_path_);
      } else {
        spawn_background_uploader(uploader_.external_path, db_path_);
      }
      // A started uploader owns the backlog, so the drain below is reached only after a failed
      // start.
      return;
    } catch (const std::exception& e) {
      // Stored before the drain, so that the failure event can go out with the same batch.
      report_uploader_spawn_failure(e);
    }
    flush_sync_with_timeout(std::nullopt);
  } else if (uploader_.kind == Kind::InProcess) {
    flush_sync_with_timeout(std::nullopt);
  } else {
    log::debug(kSessionLog, "Uploader disabled, skipping close flush");
  }
}

// The local log line carries the full error text, while the stored event takes its message from
// spawn_failure_text.
void Session::report_uploader_spawn_failure(const std::exception& error) {
  log::warn(kSessionLog,
            "Detached uploader spawn failed; falling back to a blocking flush strategy={} error={}",
            uploader_.word(), error.what());
  log_event(uploader_spawn_failure_event(logger_name_, uploader_, app_version_, error));
}

namespace {

// The system's reason, without the program's path: a path under the user's
// home names the user.
std::string spawn_failure_text(const std::exception& error) {
  // For error number 2, Linux's ENOENT, the message ends in "No such file or directory". Other
  // exception types have no system code and keep their own text.
  if (const auto* spawn = dynamic_cast<const platform::SpawnError*>(&error)) {
    return fmt::format("failed to start the uploader: {}", std::strerror(spawn->os_error()));
  }
  return error.what();
}

}  // namespace

Event uploader_spawn_failure_event(const std::string& logger_name, const UploaderStrategy& strategy,
                                   const std::string& app_version, const std::exception& error) {
  Event event(logger_name);
  event.with_extra("event_name", "uploader_spawn_failed")
      .with_extra("event_type", "telemetry_meta")
      .with_extra("event_result", "FAILURE")
      .with_extra("error_type", "uploader_spawn")
      .with_extra("error_message", spawn_failure_text(error))
      .with_extra("platform", "linux")
      .with_extra("uploader_strategy", std::string(strategy.word()))
      .with_extra("mcp_server_version", app_version);
  // The numeric code is added only when the failure carries one, so its absence marks an error of
  // another type.
  if (const auto* spawn = dynamic_cast<const platform::SpawnError*>(&error))
    event.with_extra_value("os_error_code", std::int64_t{spawn->os_error()});
  return event;
}

// A disabled handle leaves its session alone, so no uploader is started and no drain runs for it.
void DevTelemetry::close() const {
  if (enabled_) session_->close();
}

// The stored-or-not result is dropped here; callers who need it must use the session or
// log_and_ship.
void DevTelemetry::log_event(Event event) const {
  if (enabled_) session_->log_event(std::move(event));
}

void DevTelemetry::log_events(std::vector<Event> events) const {
  if (enabled_) session_->log_events(std::move(events));
}

ShipOutcome DevTelemetry::log_and_ship(Event event, milliseconds timeout) const {
  if (!enabled_) return ShipOutcome::Shipped;
  return session_->log_and_ship(std::move(event), timeout);
}

void DevTelemetry::drain_if_above_high_water(milliseconds timeout) const {
  if (enabled_) session_->drain_if_above_high_water(kHighWaterThreshold, timeout);
}

// Consent is refreshed before it is read, so the decision rests on the newest record available.
// The session is started even when telemetry ends up disabled; the flag in the returned handle is
// what holds back its operations.
DevTelemetry init(const TelemetryConfig& config) {
  machine_consent::RequestAllowance consent_allowance;
  if (config.wait_allowance) {
    // The consent request gets half of what the run's telemetry may still
    // wait, and is charged no more than that when it runs over (a busy
    // machine slows the request's own work, not only its waits): the other
    // half stays for the store, whose first busy answer would otherwise cost
    // the run every event however briefly the store was taken.
    auto share = std::make_shared<std::optional<milliseconds>>();
    // With 4000 ms left the request is offered 2000 ms. The share is remembered because spend
    // needs the same figure later, and the two callbacks have only this pointer in common.
    consent_allowance.left = [allowance = config.wait_allowance, share] {
      std::optional<milliseconds> left = allowance->left();
      if (left) *left /= 2;
      *share = left;
      return left;
    };
    consent_allowance.spend = [allowance = config.wait_allowance,
                               share](std::chrono::nanoseconds spent) {
      // A request that was offered 2000 ms but took 3000 ms is charged 2000 ms. The cap needs an
      // earlier call of left; until then the share is empty and the full time is charged.
      if (*share) spent = std::min<std::chrono::nanoseconds>(spent, **share);
      allowance->spend(spent);
    };
  }
  machine_consent::refresh_remote_consent(config.data_dir, lock_pause(config), consent_allowance);
  const ConsentLevel consent = machine_consent::is_opted_in(config.data_dir)
                                   ? ConsentLevel::OptIn
                                   : ConsentLevel::EssentialOnly;
  // An essential tool records at either consent level; others need the opt-in.
  const bool enabled = config.essential || consent == ConsentLevel::OptIn;
  if (!enabled) {
    log::debug(kLib,
               "Telemetry disabled (consent at essential-only tier, tool not marked essential) "
               "consent={}",
               consent_level_name(consent));
  } else if (consent == ConsentLevel::EssentialOnly) {
    log::debug(kLib,
               "Telemetry enabled despite consent state (tool marked essential_only) consent={}",
               consent_level_name(consent));
  }
  // Read after the refresh and used only in the log line below; it does not affect whether
  // telemetry is enabled.
  const auto health = machine_consent::consent_file_state(config.data_dir);
  std::shared_ptr<Session> session = Session::start(config);
  if (enabled && config.uploader.kind != UploaderStrategy::Kind::Disabled)
    Session::spawn_flush_thread(session);
  log::info(kLib, "DevTelemetry initialized enabled={} consent={} health={} session_id={}", enabled,
            consent_level_name(consent), machine_consent::health_name(health),
            session->session_id());
  return DevTelemetry(std::move(session), enabled);
}

}  // namespace vorn::devtelemetry
