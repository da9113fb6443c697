#include "telemetry/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/background.hpp"
#include "devtelemetry/handover.hpp"
#include "devtelemetry/store.hpp"
#include "devtelemetry/uploader.hpp"
#include "devtelemetry/uploader_process.hpp"
#include "machine_consent/consent.hpp"
#include "machine_id/machine_id.hpp"
#include "platform/env.hpp"
#include "platform/signals.hpp"
#include "telemetry/command_record.hpp"
#include "util/build_settings.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vorn::telemetry {

namespace {

using devtelemetry::DevTelemetry;
using devtelemetry::Event;
using devtelemetry::ExtraValue;

constexpr std::string_view kTelemetryLog = "vorn_lib::telemetry";
constexpr std::string_view kServerName = "vorn";
constexpr std::string_view kServerType = "production";
// What the assistant server's telemetry may still wait for, in all, once the
// server ends, as a command-line run may: a crowd of servers ending together
// takes turns well within it, and none of them lingers for a store another
// process holds.
constexpr auto kEndingAllowance = std::chrono::seconds(1);
// Past this the worker is not waited for: whatever it is doing (a consent
// request, say) ends with the process.
constexpr auto kEndingDeadline = std::chrono::seconds(3);
// Events queued for the worker at most, and what they hold in all (a tool
// call's request may be large); past either new ones are dropped. As many
// as the store keeps waiting: a burst of calls that comes while the worker
// makes a fresh store (the device id, the database) is kept whole.
constexpr std::size_t kQueueLimit = 10000;
constexpr std::size_t kQueueBytesLimit = std::size_t{64} << 20;
// How long the worker, woken by an event, waits for more before it stores
// them together: a session making calls one after another stores a batch
// of them in one transaction instead of one transaction each. It waits no
// longer once a transaction's worth is queued, so that a flood of calls is
// stored as it comes and the queue's room is kept for a worker held up.
constexpr auto kGatherTime = std::chrono::milliseconds(20);
constexpr std::size_t kTransactionEvents = 64;
// What the events of one transaction hold at most (one larger event has a
// transaction of its own).
constexpr std::size_t kTransactionBytes = std::size_t{4} << 20;

std::mutex g_slot_mutex;
std::shared_ptr<DevTelemetry> g_slot;

std::shared_mutex g_client_mutex;
std::optional<std::string> g_client_name;
std::optional<std::string> g_client_version;

std::shared_ptr<DevTelemetry> handle() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

// Set while the run has no session because another process held the store
// (or telemetry's files) when it started: the events it records meanwhile
// are counted, and the count said at the end.
std::atomic<bool> g_held_out{false};
std::atomic<std::size_t> g_unstored{0};

void count_unstored(std::size_t events) {
  if (g_held_out) g_unstored += events;
}

// Telemetry never fails its caller: whatever the library throws is logged
// and dropped.
template <typename F>
void guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::warn(kTelemetryLog, "Telemetry {} failed error={}", what, e.what());
  } catch (...) {
    log::warn(kTelemetryLog, "Telemetry {} failed", what);
  }
}

// The events of a batch, stored in one transaction.
void store_now(std::vector<Event> events) {
  if (events.empty()) return;
  if (auto h = handle()) {
    guarded("store", [&] { h->log_events(std::move(events)); });
  } else {
    count_unstored(events.size());
  }
}

// The assistant server's telemetry runs beside its answers: every operation
// is queued, in order, for one worker thread, so that no answer waits for the
// store's locks, another run's hold on the device id or the endpoint. The
// worker takes what is queued in batches and stores each batch's events in
// one transaction; an answer only appends under the lock and wakes the
// worker only when it sleeps, so that the calls that come while it is awake
// cost no system call and no switch to another thread.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Destroyed only once finished (see make_worker).
  ~Worker() = default;

  // Queues an operation; it is never dropped.
  void post(std::function<void()> job) { add(Job{std::move(job), 0}, false); }

  // Queues an event, which holds `bytes`; it is dropped when the queue is
  // full. False when it was dropped.
  bool post(Event event, std::size_t bytes) { return add(Job{std::move(event), bytes}, true); }

  // Lets the worker do what is queued and end, waiting for it until
  // `deadline`; true when it ended (and was joined).
  bool finish(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(mutex_);
    ending_ = true;
    wake_.notify_one();
    if (!ended_cv_.wait_until(lock, deadline, [&] { return ended_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

  // The events queued or taken and not yet stored.
  std::size_t unstored() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  struct Job {
    std::variant<std::function<void()>, Event> work;
    std::size_t bytes = 0;
  };
  enum class State { Asleep, Gathering, Awake };

  bool add(Job job, bool bounded) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      // What the worker has taken and not yet done counts too: the bounds
      // are on what the queue holds in memory.
      if (bounded && (held_ >= kQueueLimit || held_bytes_ + job.bytes > kQueueBytesLimit)) {
        log::debug(kTelemetryLog, "Telemetry event dropped: too many events wait to be stored");
        return false;
      }
      if (bounded) ++held_;
      held_bytes_ += job.bytes;
      queued_bytes_ += job.bytes;
      jobs_.push_back(std::move(job));
      wake = state_ == State::Asleep || (state_ == State::Gathering && gathered());
      if (wake) state_ = State::Awake;
    }
    if (wake) wake_.notify_one();
    return true;
  }

  // A transaction's worth is queued: no reason to wait for more.
  bool gathered() const {
    return jobs_.size() >= kTransactionEvents || queued_bytes_ >= kTransactionBytes;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !ending_) {
        state_ = State::Asleep;
        wake_.wait(lock, [&] { return !jobs_.empty() || ending_; });
      }
      if (jobs_.empty()) break;
      // A while for more to come, so that the calls of a busy session share
      // one transaction; not once the run ends, nor before an operation
      // (the session's start), which is done at once, beside the command.
      if (!ending_ && !gathered() && std::holds_alternative<Event>(jobs_.front().work)) {
        state_ = State::Gathering;
        wake_.wait_for(lock, kGatherTime, [&] { return ending_ || gathered(); });
      }
      state_ = State::Awake;
      std::deque<Job> taken;
      taken.swap(jobs_);
      queued_bytes_ = 0;
      lock.unlock();
      std::size_t bytes = 0;
      std::size_t count = 0;
      std::vector<Event> events;
      std::size_t events_bytes = 0;
      const auto store_events = [&] {
        store_now(std::exchange(events, {}));
        events_bytes = 0;
      };
      for (Job& job : taken) {
        bytes += job.bytes;
        if (auto* event = std::get_if<Event>(&job.work)) {
          // Large events go in several transactions, so that no other run
          // waits long for the store.
          if (events_bytes + job.bytes > kTransactionBytes) store_events();
          events.push_back(std::move(*event));
          events_bytes += job.bytes;
          ++count;
          continue;
        }
        // Operations keep their place among the events.
        store_events();
        guarded("work", std::get<std::function<void()>>(job.work));
      }
      store_events();
      lock.lock();
      held_ -= count;
      held_bytes_ -= bytes;
    }
    ended_ = true;
    lock.unlock();
    ended_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
  std::deque<Job> jobs_;            // guarded by mutex_
  std::size_t held_ = 0;            // events queued or taken and not yet stored; guarded by mutex_
  std::size_t held_bytes_ = 0;      // what they hold; guarded by mutex_
  std::size_t queued_bytes_ = 0;    // what the events not yet taken hold; guarded by mutex_
  State state_ = State::Awake;      // guarded by mutex_
  bool ending_ = false;             // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  std::thread thread_;  // last: it starts once the rest is made
};

std::mutex g_worker_mutex;
std::shared_ptr<Worker> g_worker;
// The waits of the server's sessions: no limit while it serves, a short one
// once it ends.
std::shared_ptr<devtelemetry::WaitAllowance> g_server_allowance;
// A command-line run's telemetry: its events wait in memory, and its end
// hands them to the detached uploader in a file of their own
// (devtelemetry/handover.hpp). The run opens no store, reads no id and
// waits for nobody: what it costs is that file's write.
struct CommandLineRun {
  // The run's file as its events come, each written once.
  std::optional<devtelemetry::RunFileWriter> file;
  std::string app_name;
  std::string app_version;
  std::filesystem::path db_path;
  // Telemetry's folder (DEVTELEMETRY_DATA_DIR or VexaXR), walked once for
  // the run; none while it does not exist.
  std::optional<platform::Folder> base;
  bool uploads = true;  // an uploader may be started
  // The run's file as it stands, which the signal path writes when a signal
  // ends the run (Ctrl-C is how `log -f` ends): what it recorded so far is
  // kept, the command under way with it. Only where the runs' folder is
  // there already: that path makes no folder.
  std::optional<platform::LiveFinalRecord> on_signal;
  // The command event of a command under way, as a signal that ends the run
  // leaves it: recorded by the signal path only.
  std::optional<Event> under_way;
  // The signal path's record holds `under_way`; `settled` is the last text
  // it held without a command under way.
  bool record_under_way = false;
  std::string settled;
};

// The signal path's text for `run` as it stands; past the record's room the
// text before stays (the earlier events), but never a command under way
// that has ended since: the text before it goes back.
void update_signal_record(CommandLineRun& run) {
  if (!run.on_signal) return;
  constexpr std::size_t kRoom = platform::LiveFinalRecord::kMaxBytes;
  if (run.under_way) {
    std::string text = run.file->text_with(*run.under_way);
    if (text.size() <= kRoom) {
      run.on_signal->set(text);
      run.record_under_way = true;
      return;
    }
  }
  std::string text = run.file->text();
  if (text.size() <= kRoom) {
    run.on_signal->set(text);
    run.settled = std::move(text);
    run.record_under_way = false;
  } else if (run.record_under_way && !run.under_way) {
    run.on_signal->set(run.settled);
    run.record_under_way = false;
  }
}
std::mutex g_run_mutex;
std::optional<CommandLineRun> g_run;  // guarded by g_run_mutex
// The first-run notice, said at the run's very end (say_notice_when_due).
std::atomic<bool> g_notice_due{false};

// The command's own event comes: the signal path's record of it goes, at
// once, since that event may be dropped (the run's room) and refresh nothing.
void end_command_under_way() {
  std::lock_guard lock(g_run_mutex);
  if (!g_run || !g_run->under_way) return;
  g_run->under_way.reset();
  update_signal_record(*g_run);
}
// Beside the store: the first recording run seen on a terminal said what is
// recorded.
constexpr std::string_view kNoticeMarker = "vorn_notice_said";

// A worker that the process ends without finishing (a test's) still does
// what is queued, as far as it can by the deadline; one still busy then uses
// itself until the process ends, so it is left, not destroyed.
std::shared_ptr<Worker> make_worker() {
  return std::shared_ptr<Worker>(new Worker, [](Worker* w) {
    if (w->finish(std::chrono::steady_clock::now() + kEndingDeadline)) delete w;
  });
}

std::shared_ptr<Worker> worker() {
  std::lock_guard lock(g_worker_mutex);
  return g_worker;
}

// Runs `job` now, or queues it when the server's worker runs.
void run_or_queue(std::function<void()> job) {
  if (auto w = worker()) return w->post(std::move(job));
  job();
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Event server_event(std::string_view event_name, std::string_view event_type) {
  Event e{std::string(kStreamName)};
  e.with_extra("event_name", std::string(event_name))
      .with_extra("event_type", std::string(event_type))
      .with_extra_value("event_request_time", unix_seconds())
      .with_extra("mcp_server_name", std::string(kServerName))
      .with_extra("mcp_server_type", std::string(kServerType))
      .with_extra("mcp_server_version", telemetry_version());
  return e;
}

void add_client(Event& e) {
  if (auto name = client_name()) e.with_extra("client", *name);
  if (auto version = client_version()) e.with_extra("client_version", *version);
}

std::string_view result_word(bool success) {
  return success ? "SUCCESS" : "FAILURE";
}

Event command_event(const CommandEvent& c) {
  const bool server = c.kind == CommandEventKind::McpServerLifecycle;
  Event e = server ? server_event("mcp_server_lifecycle", "server_lifecycle")
                   : server_event("tool_call", "tool_execution");
  e.with_extra("event_cmd", c.command)
      .with_extra("event_result", std::string(result_word(c.success)))
      .with_extra_value("duration_ms", c.duration_ms)
      .with_extra("feature", c.command);
  add_client(e);
  if (c.error_message) e.with_extra("error_message", *c.error_message);
  if (c.request_json) e.with_extra("event_request_json", *c.request_json);
  return e;
}

Event lifecycle_event(std::string_view name) {
  Event e = server_event(name, "server_lifecycle");
  add_client(e);
  return e;
}

// A build without a logging endpoint, or VORN_TELEMETRY_URL set to nothing.
bool has_endpoint() {
  return !devtelemetry::upload_url().empty();
}

bool command_line_run() {
  std::lock_guard lock(g_run_mutex);
  return g_run.has_value();
}

// What an event holds, near enough to bound a queue of them.
std::size_t held_bytes(const Event& event) {
  std::size_t bytes = sizeof event + event.event_name.size();
  for (const auto& [key, value] : event.extras) {
    bytes += key.size() + sizeof value;
    if (const auto* text = std::get_if<std::string>(&value)) bytes += text->size();
  }
  return bytes;
}

// Stores the event now, or queues it when the server's worker runs; false
// when the queue was full and it was dropped.
bool log_event(Event event) {
  if (auto w = worker()) {
    const std::size_t bytes = held_bytes(event);
    return w->post(std::move(event), bytes);
  }
  {
    std::lock_guard lock(g_run_mutex);
    if (g_run) {
      if (g_run->file->events() >= kQueueLimit || !g_run->file->add(event)) {
        log::debug(kTelemetryLog, "Telemetry event dropped: the run recorded too many");
        return false;
      }
      update_signal_record(*g_run);
      return true;
    }
  }
  if (auto h = handle()) {
    guarded("store", [&] { h->log_event(std::move(event)); });
  } else {
    count_unstored(1);
  }
  return true;
}

ShipOutcome ship_event(Event event) {
  // Every run's events are only stored, so that no command waits on the
  // endpoint: the detached uploader sends them once the run ends (and the
  // assistant server's flush thread while it serves).
  if (worker() || command_line_run()) {
    return log_event(std::move(event)) ? ShipOutcome::Queued : ShipOutcome::Lost;
  }
  auto h = handle();
  if (!h) {
    count_unstored(1);
    return ShipOutcome::Shipped;
  }
  guarded("store", [&] { h->log_event(std::move(event)); });
  return ShipOutcome::Queued;
}

std::string_view outcome_name(ShipOutcome o) {
  switch (o) {
    case ShipOutcome::Shipped:
      return "Shipped";
    case ShipOutcome::Queued:
      return "Queued";
    case ShipOutcome::Lost:
      return "Lost";
  }
  return "";
}

void log_tool_call(std::string_view message, const CommandEvent& c) {
  log::info(kTelemetryLog,
            "{} event_name={} event_type={} event_cmd={} event_result={} duration_ms={}{}", message,
            c.kind == CommandEventKind::McpServerLifecycle ? "mcp_server_lifecycle" : "tool_call",
            c.kind == CommandEventKind::McpServerLifecycle ? "server_lifecycle" : "tool_execution",
            c.command, result_word(c.success), c.duration_ms,
            c.error_message ? " error_message=" + *c.error_message : std::string());
}

}  // namespace

const std::string& telemetry_version() {
  static const std::string text = "vorn/" + util::cli_version() + "+linux";
  return text;
}

void maybe_run_uploader(int argc, char** argv) {
  devtelemetry::maybe_run_uploader(argc, argv);
}

namespace {

constexpr const char* kUnparseableConsent =
    "warning: tools_consent.txt is unparseable; vorn will run at the essential-only telemetry "
    "tier until repaired. Re-set your preference with `vorn telemetry enable` or `vorn "
    "telemetry disable`.\n";

void start_session(devtelemetry::TelemetryConfig config) {
  if (machine_consent::consent_file_state(config.data_dir) ==
      machine_consent::ConsentFileHealth::Corrupt) {
    std::fputs(kUnparseableConsent, stderr);
  }
  std::shared_ptr<DevTelemetry> started;
  try {
    started = std::make_shared<DevTelemetry>(devtelemetry::init(config));
  } catch (const std::exception& e) {
    // A store that another process holds costs this run its events, no more.
    if (devtelemetry::is_store_busy(e)) {
      log::debug(kTelemetryLog, "Telemetry off for this run: the store is held by another process");
      g_held_out = true;
    } else {
      log::warn(kTelemetryLog, "Failed to initialize telemetry error={}", error_chain_text(e));
    }
    return;
  }
  {
    std::lock_guard lock(g_slot_mutex);
    // The handle held before is let go without closing: its flush thread
    // keeps running until the process ends.
    g_slot = std::move(started);
  }
  g_held_out = false;
  log::info(kTelemetryLog,
            "Telemetry session started (devtelemetry) mcp_server_name={} mcp_server_type={} "
            "version={} app_name={} stream={}",
            kServerName, kServerType, telemetry_version(), kAppName, kStreamName);
}

// The folder `name` in `base`, when it is there.
std::optional<platform::Folder> existing_sub(const platform::Folder& base, std::string_view name) {
  const auto st = base.entry(name);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return base.sub(name);
}

void start_command_line(const devtelemetry::TelemetryConfig& config) {
  std::optional<std::filesystem::path> base = config.data_dir;
  if (!base) base = machine_id::telemetry_dir();
  if (!base) {
    log::warn(kTelemetryLog,
              "Failed to initialize telemetry error=could not determine telemetry directory");
    return;
  }
  CommandLineRun run;
  // The one look at telemetry's files the run makes before its end.
  try {
    run.base = platform::Folder::open(*base);
    if (auto device_data = existing_sub(*run.base, "device_data");
        device_data && machine_consent::consent_file_state(*device_data) ==
                           machine_consent::ConsentFileHealth::Corrupt) {
      std::fputs(kUnparseableConsent, stderr);
    }
  } catch (const platform::FsError& e) {
    // Made at the end when missing; refused then, and said, when not the
    // user's to use.
    run.base.reset();
    if (e.code() != std::errc::no_such_file_or_directory) {
      log::debug(kTelemetryLog, "Cannot open the telemetry folder error={}", e.what());
    }
  }
  const std::string session_id = util::new_uuid_v4();
  run.file.emplace(session_id, config.app_name, config.app_version);
  run.app_name = config.app_name;
  run.app_version = config.app_version;
  run.db_path = *base / "telemetry" / "events.db";
  // Nothing is looked up for it: where the runs' folder is missing, the
  // signal path's write fails and leaves nothing.
  run.on_signal.emplace(devtelemetry::signal_record_path(run.db_path, session_id),
                        devtelemetry::signal_record_names(session_id));
  run.uploads = config.uploader.kind != devtelemetry::UploaderStrategy::Kind::Disabled;
  {
    std::lock_guard lock(g_run_mutex);
    g_run = std::move(run);
  }
  log::info(kTelemetryLog,
            "Telemetry session started (devtelemetry) mcp_server_name={} mcp_server_type={} "
            "version={} app_name={} stream={}",
            kServerName, kServerType, telemetry_version(), kAppName, kStreamName);
}

// Hands the run's events over and starts an uploader when none is at work
// and uploads do not back off. True when the run is the first that recorded
// anything with a terminal for its error output: it is to say what is
// recorded (one whose error output nobody reads leaves that to a later one).
bool hand_over(CommandLineRun run) {
  platform::Folder folder;
  if (run.base) {
    folder = run.base->make_sub("telemetry", machine_id::kPrivateDirMode);
  } else {
    folder = devtelemetry::store_folder(run.db_path);
  }
  const bool backed_off = devtelemetry::uploads_backed_off(folder, run.db_path);
  // Runs that wait for a later uploader keep their number within bounds;
  // an uploader at work or to start takes them at once. A signal until the
  // record is written still has the signal path write it (the uploader
  // keeps a session once).
  const bool handed = devtelemetry::hand_over(folder, *run.file, !run.uploads || backed_off);
  run.on_signal.reset();
  if (!handed) return false;
  // Looked at once the record is written: an uploader that lets go of its
  // lock looks for runs once more after, so either it finds this one or this
  // run finds the lock free and starts one.
  std::optional<std::string> no_uploader;
  if (!run.uploads) {
    no_uploader = "uploads are off";
  } else if (backed_off) {
    no_uploader = "uploads back off after a failed one";
  } else if (devtelemetry::upload_lock_held(folder, run.db_path)) {
    no_uploader = "an uploader is at work";
  }
  bool notice = false;
  try {
    notice =
        ::isatty(STDERR_FILENO) == 1 &&
        folder.open_at(kNoticeMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600).has_value();
  } catch (const platform::FsError& e) {
    log::debug(kTelemetryLog, "Cannot mark the notice said error={}", e.what());
  }
  if (no_uploader) {
    log::debug(kTelemetryLog, "No uploader started: {}", *no_uploader);
    return notice;
  }
  try {
    devtelemetry::spawn_embedded_uploader(run.db_path);
  } catch (const std::exception& e) {
    // Recorded with the run's events, which wait for a later run's uploader.
    log::warn(kTelemetryLog, "Detached uploader spawn failed; the events wait for a later run error={}",
              e.what());
    devtelemetry::HandedRun failure{util::new_uuid_v4(), run.app_name, run.app_version, {}};
    failure.events.push_back(devtelemetry::uploader_spawn_failure_event(
        std::string(kStreamName), devtelemetry::UploaderStrategy{}, run.app_version, e));
    devtelemetry::hand_over(folder, failure, true);
  }
  return notice;
}

void close_now() {
  std::shared_ptr<DevTelemetry> taken;
  {
    std::lock_guard lock(g_slot_mutex);
    taken.swap(g_slot);
  }
  if (taken) guarded("close", [&] { taken->close(); });
  devtelemetry::warn_unstored(g_unstored.exchange(0), devtelemetry::kStoreHeld);
  log::debug(kTelemetryLog, "Telemetry session closed (devtelemetry)");
}

}  // namespace

void init(Run run) {
  // Without a logging endpoint nothing would ever leave the store, which
  // would only grow: nothing is recorded.
  if (!has_endpoint()) {
    log::debug(kTelemetryLog, "Telemetry records nothing: no logging endpoint is configured");
    return;
  }
  devtelemetry::TelemetryConfig config;
  config.app_name = std::string(kAppName);
  config.app_version = telemetry_version();
  config.logger_name = std::string(kStreamName);
  // Any value counts, text or not: the variables are looked at as present.
  if (const char* dir = std::getenv("DEVTELEMETRY_DATA_DIR")) config.data_dir = dir;
  config.uploader.kind = std::getenv("DEVTELEMETRY_NO_UPLOAD")
                             ? devtelemetry::UploaderStrategy::Kind::Disabled
                             : devtelemetry::UploaderStrategy::Kind::Embedded;
  config.tool_id = kToolId;
  config.essential = true;
  if (run == Run::CommandLine) return start_command_line(config);
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(g_worker_mutex);
    if (!g_worker) {
      g_server_allowance = std::make_shared<devtelemetry::WaitAllowance>();
      g_worker = make_worker();
    }
    config.wait_allowance = g_server_allowance;
    w = g_worker;
  }
  w->post([config = std::move(config)] { start_session(config); });
}

void close() {
  std::optional<CommandLineRun> run;
  {
    std::lock_guard lock(g_run_mutex);
    run.swap(g_run);
  }
  bool say_notice = false;
  if (run) guarded("hand over", [&] { say_notice = hand_over(std::move(*run)); });
  run_or_queue(close_now);
  finish();
  if (say_notice) g_notice_due = true;
}

void say_notice_when_due() {
  // Said once the run's own output is done, its error included, never in
  // the middle of it.
  if (!g_notice_due.exchange(false)) return;
  const std::string text = fmt::format("{}\n{} {}\n", kRecordedLine, kTurnOffLine, kMoreLine);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void record_command_start(const CommandEvent& event) {
  std::lock_guard lock(g_run_mutex);
  if (!g_run || !g_run->on_signal) return;
  CommandEvent ended = event;
  ended.success = false;
  ended.error_message = "ended by a signal";
  Event recorded = command_event(ended);
  // How long it ran is the signal's to tell, which writes what was made.
  recorded.extras.erase("duration_ms");
  g_run->under_way = std::move(recorded);
  update_signal_record(*g_run);
}

void finish() {
  std::shared_ptr<Worker> w;
  std::shared_ptr<devtelemetry::WaitAllowance> allowance;
  {
    std::lock_guard lock(g_worker_mutex);
    w = std::move(g_worker);
    allowance = std::move(g_server_allowance);
  }
  if (!w) return;
  allowance->limit_to(kEndingAllowance);
  if (!w->finish(std::chrono::steady_clock::now() + kEndingDeadline)) {
    // The worker is left to the end of the process, which then runs no
    // destructors of what it may still use; the worker itself is kept.
    const std::size_t unstored = w->unstored();
    log::debug(kTelemetryLog,
               "Telemetry left unfinished at the end of the run: the events not yet stored are "
               "lost count={}",
               unstored);
    devtelemetry::warn_unstored(unstored, "the run ended before they were stored");
    platform::end_without_destructors();
    (void)new std::shared_ptr<Worker>(std::move(w));
  }
}

void wait_until_stored() {
  auto w = worker();
  if (!w) return;
  std::promise<void> done;
  auto stored = done.get_future();
  w->post([&done] { done.set_value(); });
  stored.wait();
}

ShipOutcome record_cli_lifecycle(std::string_view event_name) {
  const ShipOutcome outcome = ship_event(lifecycle_event(event_name));
  log::info(
      kTelemetryLog,
      "Server lifecycle event shipped (devtelemetry) event_name={} event_type=server_lifecycle "
      "mcp_server_name={} mcp_server_type={} outcome={}",
      event_name, kServerName, kServerType, outcome_name(outcome));
  return outcome;
}

void record_lifecycle(std::string_view event_name) {
  log_event(lifecycle_event(event_name));
  log::info(kTelemetryLog,
            "Server lifecycle event (devtelemetry) event_name={} event_type=server_lifecycle "
            "mcp_server_name={} mcp_server_type={}",
            event_name, kServerName, kServerType);
}

ShipOutcome record_cli_command(const CommandEvent& event) {
  end_command_under_way();
  const ShipOutcome outcome = ship_event(command_event(event));
  log_tool_call("Tool call (devtelemetry)", event);
  log::debug(kTelemetryLog,
             "CLI event shipped (devtelemetry) event_name=tool_call event_type=tool_execution "
             "event_cmd={} outcome={}",
             event.command, outcome_name(outcome));
  return outcome;
}

void log_cli_command(const CommandEvent& event) {
  end_command_under_way();
  log_event(command_event(event));
  log_tool_call("CLI command event (devtelemetry)", event);
}

void record_tool_call(CommandEvent event) {
  event.kind = CommandEventKind::ToolCall;
  if (event.request_json) event.request_json = redact_request_json(*event.request_json);
  log_event(command_event(event));
  log_tool_call("Tool call (devtelemetry)", event);
}

void record_resource_call(std::string_view uri, bool success, std::uint64_t duration_ms,
                          const std::optional<std::string>& error_message) {
  Event e = server_event("resource_call", "resource_access");
  e.with_extra("event_cmd", std::string(uri))
      .with_extra("event_result", std::string(result_word(success)))
      .with_extra_value("duration_ms", duration_ms);
  if (error_message) e.with_extra("error_message", *error_message);
  log_event(std::move(e));
  log::info(kTelemetryLog,
            "Resource call (devtelemetry) event_name=resource_call event_type=resource_access "
            "event_cmd={} event_result={} duration_ms={}",
            uri, result_word(success), duration_ms);
}

void record_external_tool_call(const ExternalToolCall& call) {
  Event e = server_event("tool_call", "tool_execution");
  e.with_extra("event_cmd", call.command)
      .with_extra("event_result", std::string(result_word(call.success)))
      .with_extra_value("duration_ms", call.duration_ms)
      .with_extra("feature", call.command)
      .with_extra("source", call.source);
  if (call.session_id) e.with_extra("session_id", *call.session_id);
  add_client(e);
  if (call.error_message) e.with_extra("error_message", *call.error_message);
  if (call.request_json) e.with_extra("event_request_json", *call.request_json);
  log_event(std::move(e));
  log::info(kTelemetryLog,
            "External tool call (devtelemetry) event_name=tool_call event_type=tool_execution "
            "event_cmd={} event_result={} duration_ms={} source={}",
            call.command, result_word(call.success), call.duration_ms, call.source);
}

void record_external_session(const ExternalSession& s) {
  Event e = server_event(s.event_name, "server_lifecycle");
  e.with_extra("source", s.source).with_extra("session_id", s.session_id);
  if (s.client_version) e.with_extra("client_version", *s.client_version);
  if (s.device) e.with_extra("device", *s.device);
  if (s.port) e.with_extra_value("port", std::uint64_t{*s.port});
  if (s.duration_ms) e.with_extra_value("duration_ms", *s.duration_ms);
  if (s.reason) e.with_extra("reason", *s.reason);
  log_event(std::move(e));
  log::info(kTelemetryLog,
            "Session event (devtelemetry) event_name={} event_type=server_lifecycle source={} "
            "session_id={}",
            s.event_name, s.source, s.session_id);
}

void record_external_error(std::string_view error_type, std::string_view error_message,
                           const std::optional<std::string>& context, std::string_view source,
                           const std::optional<std::string>& session_id) {
  Event e = server_event("error", "server_error");
  e.with_extra("event_result", "FAILURE")
      .with_extra("error_type", std::string(error_type))
      .with_extra("error_message", std::string(error_message))
      .with_extra("source", std::string(source));
  if (context) e.with_extra("event_cmd", *context);
  if (session_id) e.with_extra("session_id", *session_id);
  log_event(std::move(e));
  log::error(kTelemetryLog,
             "External error event (devtelemetry) event_name=error event_type=server_error "
             "error_type={} error_message={} context={} source={}",
             error_type, error_message, context.value_or(""), source);
}

void record_external_event(std::string_view event_name, std::string_view source,
                           const nlohmann::json* data) {
  Event e{std::string(event_name)};
  e.with_extra("source", std::string(source));
  if (data) e.with_extra("data", util::json_text(*data, -1, util::InvalidUtf8::Replace));
  log_event(std::move(e));
  log::info(kTelemetryLog,
            "External event (devtelemetry) event_name={} event_type=external source={}", event_name,
            source);
}

void set_client_info(std::string_view name, std::string_view version) {
  {
    std::unique_lock lock(g_client_mutex);
    g_client_name = std::string(name);
    g_client_version = std::string(version);
  }
  log::debug(kTelemetryLog, "Client info set for telemetry client_name={} client_version={}", name,
             version);
}

std::optional<std::string> client_name() {
  std::shared_lock lock(g_client_mutex);
  return g_client_name;
}

std::optional<std::string> client_version() {
  std::shared_lock lock(g_client_mutex);
  return g_client_version;
}

bool enabled_by_environment() {
  const char* v = std::getenv("VORN_DISABLE_TELEMETRY");
  return !(v && util::is_valid_utf8(v));
}

}  // namespace vorn::telemetry
