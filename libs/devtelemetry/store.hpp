// The local event store: one SQLite database (WAL journal) that every vorn
// process and the detached uploader share. Events wait here until an upload
// has delivered them; claims hand each pending row to one uploader at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devtelemetry/event.hpp"
#include "platform/folder.hpp"
#include "util/error.hpp"

struct sqlite3;

namespace vorn::devtelemetry {

// An SQLite failure: the library's result code and its message.
class SqliteError : public Error {
 public:
  SqliteError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A failed store operation; the SQLite or file-system error is nested.
class StoreError : public Error {
 public:
  using Error::Error;
};

struct StoredEvent {
  std::int64_t id = 0;
  std::string event_uuid;
  std::string session_id;
  std::string app_name;
  std::string app_version;
  std::string event_name;
  std::string extra_json;
  double timestamp = 0;

  bool operator==(const StoredEvent&) const = default;
};

struct SessionInfo {
  std::string app_name;
  std::string app_version;
  std::string machine_id;
  std::string device_id;

  bool operator==(const SessionInfo&) const = default;
};

inline constexpr std::int64_t MAX_PENDING_EVENTS = 10000;
// Every claim hands out at most this many rows.
inline constexpr std::int64_t kClaimBatchSize = 128;

// How long a statement waits for a lock that another process holds while
// the store stands still (no commit changes it): past the wait the event is
// dropped. While other connections keep committing (many vorn processes
// starting together), the store is only busy: the wait goes on, up to
// kCrowdWait in all, and no event is lost to the crowd. The detached
// uploader, which nobody waits on, is patient.
inline constexpr std::chrono::milliseconds kRecordingBusyWait{1000};
inline constexpr std::chrono::milliseconds kUploaderBusyWait{5000};
inline constexpr std::chrono::milliseconds kCrowdWait{5000};
// What a command-line run's telemetry may wait in all, over every statement,
// every retry and every upload, whatever other processes and the logging
// endpoint do.
inline constexpr std::chrono::milliseconds kCommandLineWaitAllowance{1000};

// A commit that finds the log this long copies it into the store.
inline constexpr int kCheckpointPages = 128;

// Events older than this are purged before an upload, and sessions that no
// event refers to any more once they are as old.
inline constexpr std::int64_t kPurgeAgeDays = 30;

// One allowance of waiting, shared by everything that waits on behalf of one
// run, for the store's locks or for an upload: the waits of one statement
// count against the next, so that a run is never held up longer than the
// allowance, however many statements it makes, however long others keep the
// store and however the endpoint answers.
class WaitAllowance {
 public:
  // No limit until limit_to() sets one: a run that no answer waits for,
  // until it ends.
  WaitAllowance() = default;
  explicit WaitAllowance(std::chrono::milliseconds total) : left_(total) {}
  WaitAllowance(const WaitAllowance&) = delete;
  WaitAllowance& operator=(const WaitAllowance&) = delete;

  // Sleeps `nap`, or what is left when that is less, and counts the time
  // slept; false, without sleeping, once nothing is left. A nap under way
  // ends when a limit is set.
  bool nap(std::chrono::milliseconds nap);
  // What is left (never less than nothing); none while there is no limit.
  std::optional<std::chrono::milliseconds> left();
  // Counts time the run spent waiting for telemetry elsewhere (an upload).
  void spend(std::chrono::nanoseconds spent);
  // From now on at most `most` is left.
  void limit_to(std::chrono::milliseconds most);

 private:
  std::mutex mutex_;
  std::condition_variable limited_;
  std::optional<std::chrono::nanoseconds> left_;  // guarded by mutex_
  std::uint64_t limits_set_ = 0;                  // guarded by mutex_
};

// How a connection waits for other processes' locks: `still` while the store
// stands still, longer while it keeps changing (see kCrowdWait), and never
// past what `allowance` has left when there is one.
struct StoreWaits {
  std::chrono::milliseconds still = kRecordingBusyWait;
  std::shared_ptr<WaitAllowance> allowance;
};

// Whether a failure (at any depth of its chain) is SQLite's busy or locked
// error, or a lock of telemetry's files (the device id's, the consent
// record's) that the run's wait gave up on: another process holds the store
// or its files.
bool is_store_busy(const std::exception& error);

// The default store folder: telemetry_dir() / "telemetry"; nothing when the
// roaming folder is unknown.
std::optional<std::filesystem::path> default_store_dir();

class EventStore {
 public:
  // Opens (creating folders and the file) and brings the schema to version
  // 3. A file that SQLite calls damaged or not a database is renamed aside
  // ("events.db.damaged", then "events.db.damaged.2", ..., its log beside it)
  // and a new store made in its place, unless another connection of this
  // process is on it. The folder is made private (0700) and the store with
  // its WAL and shared-memory files 0600, existing ones included, when no
  // connection of this process is on the store: a descriptor of its files
  // opened and closed beside one would drop that connection's locks.
  static EventStore open(const std::filesystem::path& path, StoreWaits waits = {});

  EventStore(EventStore&& other) noexcept;
  EventStore& operator=(EventStore&& other) noexcept;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;
  ~EventStore();

  // Also purges the sessions that no event refers to once they are
  // kPurgeAgeDays old: every run adds one, and nothing else would remove it.
  void register_session(const std::string& session_id, const std::string& app_name,
                        const std::string& app_version, const std::string& machine_id,
                        const std::string& device_id);
  std::optional<SessionInfo> session_info(const std::string& session_id);
  // The new row's id, or -1 when the event was dropped at the size cap.
  std::int64_t insert_event(const std::string& session_id, const std::string& app_name,
                            const std::string& app_version, const Event& event);
  // Stores `events` in order in one transaction; how many were stored (the
  // first ones: the rest were dropped at the size cap).
  std::size_t insert_events(const std::string& session_id, const std::string& app_name,
                            const std::string& app_version, std::span<const Event> events);
  // A run's session and its events, in one transaction: nothing when the
  // session is known already (imported before), else how many events were
  // stored (the first ones: the rest were dropped at the size cap).
  std::optional<std::size_t> import_run(const std::string& session_id, const std::string& app_name,
                                        const std::string& app_version,
                                        const std::string& machine_id, const std::string& device_id,
                                        std::span<const Event> events);
  std::vector<StoredEvent> claim_batch(std::int64_t limit);
  void release_events(const std::vector<std::int64_t>& ids);
  void delete_events(const std::vector<std::int64_t>& ids);
  std::int64_t pending_count();
  // Events created more than `max_age_days` ago, then the sessions of that
  // age that no event refers to; the number of events deleted.
  std::int64_t purge_old_events(std::int64_t max_age_days);
  // Copies what the log holds into the store and empties the log, as far as
  // no other connection reads it meanwhile. Failures are only logged.
  void checkpoint();

  sqlite3* handle() const { return db_; }
  // The folder the store's files are in, held since it was opened: what
  // lies beside the store (the uploader's back-off) is reached through it.
  const platform::Folder& folder() const { return folder_; }

 private:
  EventStore(sqlite3* db, platform::Folder folder) : db_(db), folder_(std::move(folder)) {}
  sqlite3* db_ = nullptr;
  platform::Folder folder_;
};

// The process-wide state of the size cap, put back to its start for tests.
void reset_cap_state_for_tests();

}  // namespace vorn::devtelemetry
