#include "devtelemetry/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "machine_id/machine_id.hpp"
#include "platform/folder.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreLog = "devtelemetry::store";

// Shared by every store of the process.
std::atomic<std::uint64_t> g_insert_counter{0};
std::atomic<bool> g_full{false};
std::atomic<bool> g_warned{false};

SqliteError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError(code, message ? message : sqlite3_errstr(code));
}

class Statement {
 public:
  // Throws the bare SqliteError; callers add their own text.
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw sqlite_error(db, rc);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  void bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
  void bind(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
  void bind_ids(const std::vector<std::int64_t>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) bind(static_cast<int>(i + 1), ids[i]);
  }

  // True when a row is ready, false when done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_error(db_, rc);
  }
  void run() {
    while (step()) {
    }
  }
  // Ready to run again; the values bound stay.
  void reset() { sqlite3_reset(stmt_); }

  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs each statement of a fixed script in turn.
void run_script(sqlite3* db, std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) throw sqlite_error(db, rc);
    if (!stmt) break;  // only white space or comments left
    do rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw sqlite_error(db, rc);
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
}

// Runs one statement; returns the rows it changed.
int execute(sqlite3* db, std::string_view sql) {
  Statement s(db, sql);
  s.run();
  return sqlite3_changes(db);
}

void run_or_fail(sqlite3* db, std::string_view sql, const std::string& what) {
  try {
    run_script(db, sql);
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError(what));
  }
}

std::string id_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

constexpr std::string_view kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_uuid TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL,
  app_name TEXT NOT NULL,
  app_version TEXT NOT NULL,
  event_name TEXT NOT NULL,
  extra_json TEXT NOT NULL,
  timestamp REAL NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  claimed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_created ON events(created_at);
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  app_name TEXT NOT NULL,
  app_version TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at);
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
INSERT OR IGNORE INTO schema_version (rowid, version) VALUES (1, 3);
)sql";

bool has_column(sqlite3* db, std::string_view column) {
  Statement s(db, "SELECT 1 FROM pragma_table_info('events') WHERE name = ?1");
  s.bind(1, column);
  return s.step();
}

// Whether the store is made: in WAL mode, at the current schema and with
// the index the session purge reads (which a store made by an earlier
// version lacks). Only reads, so that opening a made store takes no write
// lock.
bool store_made(sqlite3* db) {
  try {
    Statement mode(db, "PRAGMA journal_mode");
    if (!mode.step() || mode.text(0) != "wal") return false;
    Statement made(db,
                   "SELECT version FROM schema_version WHERE rowid = 1 AND EXISTS (SELECT 1 FROM "
                   "sqlite_master WHERE type = 'index' AND name = 'idx_sessions_started')");
    return made.step() && !made.is_null(0) && made.integer(0) >= 3;
  } catch (const SqliteError&) {
    return false;
  }
}

// WAL mode, the tables and the migrations; each step is skipped or harmless
// where another connection took it first.
void make_store(sqlite3* db) {
  run_or_fail(db, "PRAGMA journal_mode = WAL;", "failed to set WAL mode");
  run_or_fail(db, kCreateSchema, "failed to initialize database schema");

  std::int64_t version = 1;
  try {
    Statement s(db, "SELECT version FROM schema_version");
    if (s.step() && !s.is_null(0)) version = s.integer(0);
  } catch (const SqliteError&) {
    version = 1;
  }
  // Each step commits by itself; a migration cut short is finished by the
  // next open, whose column tests skip what already took effect.
  if (version <= 1) {
    if (!has_column(db, "claimed_at")) {
      execute(db, "ALTER TABLE events ADD COLUMN claimed_at TEXT;");
      log::info(kStoreLog, "Migrated event store schema v1 \u2192 v2 (added claimed_at)");
    }
    execute(db, "UPDATE schema_version SET version = 2 WHERE rowid = 1");
    version = 2;
  }
  if (version == 2) {
    if (!has_column(db, "event_uuid")) {
      execute(db, "ALTER TABLE events ADD COLUMN event_uuid TEXT NOT NULL DEFAULT '';");
      log::info(kStoreLog, "Migrated event store schema v2 \u2192 v3 (added event_uuid)");
    }
    execute(db, "UPDATE schema_version SET version = 3 WHERE rowid = 1");
  }
  log::debug(kStoreLog, "Event store initialized");
}

// The store files this process has connections on. SQLite's locks are POSIX
// record locks, which belong to the process and the file: closing any
// descriptor of the store, its WAL or its shared-memory file drops every one
// of them, SQLite's included. Other processes then take the store for unused:
// one truncates the shared memory under the others (SIGBUS) or checkpoints
// under a reader, and the store is damaged. So no descriptor of those files
// is opened or closed here while a connection of this process is on them.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const platform::Place& place) {
  struct stat st {};
  if (::fstatat(place.folder.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// SQLite reaches the store's files by names it makes from the one it is
// given (the log's, the shared memory's, a rollback journal's), and its own
// full-path step resolves links, /proc's descriptor links included, back
// into path strings that the system would walk again. The "vorn-held" file
// layer is the system's own ("unix") but for that step: the name stays as
// given, "/proc/self/fd/<open folder>/<file>", so every file SQLite opens is
// opened in the very folder vorn walked to (under the shared-folder rule)
// and holds for as long as the connection lives. SQLite opens each of them
// with O_NOFOLLOW, so a link at one of those names is refused.
const char* held_vfs() {
  static const char* const name = [] {
    sqlite3_vfs* system = sqlite3_vfs_find("unix");
    if (!system) return static_cast<const char*>(nullptr);
    static sqlite3_vfs held = *system;
    held.zName = "vorn-held";
    held.xFullPathname = [](sqlite3_vfs*, const char* given, int room, char* out) {
      const std::size_t size = std::strlen(given) + 1;
      if (room < 0 || size > static_cast<std::size_t>(room)) return SQLITE_CANTOPEN;
      std::memcpy(out, given, size);
      return SQLITE_OK;
    };
    if (sqlite3_vfs_register(&held, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return held.zName;
  }();
  return name;
}

// A connection's wait for the locks of other connections. The short wait is
// for a store that stands still: someone holds it (a long transaction) and
// an event is not worth waiting longer. While other connections keep
// committing, the store is busy, not held: a crowd of processes that start
// together takes turns of a few milliseconds each (a turn now and then held
// up by a loaded disk or processor), and SQLite's own wait, which counts
// time whatever happens meanwhile, would drop events that waiting a little
// longer keeps. So the wait counts from the last change of the store or its
// log (every commit changes one of them), up to kCrowdWait in all. A run
// with an allowance never waits past what the allowance has left, whichever
// statement waits.
class BusyWait {
 public:
  BusyWait(const std::string& db, StoreWaits waits)
      : files_{db, db + "-wal"},
        still_(waits.still),
        longest_(std::max(waits.still, kCrowdWait)),
        allowance_(std::move(waits.allowance)) {}

  // SQLite's busy handler: non-zero to try again.
  static int on_busy(void* self, int count) { return static_cast<BusyWait*>(self)->again(count); }

  // While the store is being made the connection waits as long as a crowd
  // may take: the processes that start meanwhile all wait for the one that
  // makes it, and the store stands still until that one is done.
  void set_patient(bool patient) { patient_ = patient; }

  // A pause between two tries; false when the run's allowance is used up.
  bool pause(std::chrono::milliseconds how_long) {
    if (allowance_) return allowance_->nap(how_long);
    std::this_thread::sleep_for(how_long);
    return true;
  }

 private:
  struct Stamp {
    off_t size = -1;
    std::int64_t nanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };
  using Clock = std::chrono::steady_clock;

  std::array<Stamp, 2> stamps() const {
    std::array<Stamp, 2> out;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      struct stat st {};
      if (::stat(files_[i].c_str(), &st) == 0) {
        out[i] = {st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
      }
    }
    return out;
  }

  bool again(int count) {
    const auto now = Clock::now();
    const auto seen = stamps();
    if (count == 0 || seen != seen_) {
      if (count == 0) started_ = now;
      moved_ = now;
    }
    seen_ = seen;
    if (now - moved_ >= (patient_ ? longest_ : still_) || now - started_ >= longest_) return false;
    // Short naps: a turn that comes free is taken before another process's.
    return pause(std::chrono::milliseconds(std::min(count + 1, 10)));
  }

  std::array<std::string, 2> files_;
  std::chrono::milliseconds still_;
  std::chrono::milliseconds longest_;
  Clock::time_point started_;
  Clock::time_point moved_;
  std::array<Stamp, 2> seen_;
  bool patient_ = false;
  std::shared_ptr<WaitAllowance> allowance_;
};

struct Connection {
  std::optional<FileId> file;
  std::unique_ptr<BusyWait> wait;
  // The folder SQLite reaches the store's files through: open as long as
  // the connection is.
  platform::Folder folder;
};

struct Connections {
  std::mutex mutex;
  std::map<sqlite3*, Connection> by_handle;  // guarded by mutex
};

// Never destroyed: a session may close its store while the process ends.
Connections& connections() {
  static auto* all = new Connections;
  return *all;
}

// With connections().mutex held.
bool has_connection_on(const platform::Place& place) {
  auto id = file_id(place);
  if (!id) return false;
  for (const auto& [db, connection] : connections().by_handle) {
    if (connection.file == id) return true;
  }
  return false;
}

void close_connection(sqlite3* db) {
  if (!db) return;
  // SQLite keeps the descriptors of a file that another connection of the
  // process still locks; the entry goes only once this one is closed, and
  // under the same lock, since a connection opened in between may get the
  // freed handle's address.
  std::lock_guard lock(connections().mutex);
  sqlite3_close_v2(db);
  connections().by_handle.erase(db);
}

// The store and the files SQLite keeps beside it hold command lines and
// error texts: only the user may read them. SQLite gives its WAL and
// shared-memory files the mode of the store, so a store made 0600 before
// SQLite first opens it keeps them private too. SQLite keeps the log and the
// shared memory beside the file that the store's links end at: `place`.
void make_store_private(const platform::Place& place) {
  machine_id::make_private(place.folder, place.name, machine_id::kPrivateFileMode, true);
  for (const char* suffix : {"-wal", "-shm"}) {
    machine_id::make_private(place.folder, place.name + suffix, machine_id::kPrivateFileMode);
  }
}

// A new connection to the store at `place` (`shown` in messages), known to
// the process before SQLite touches the WAL or the shared memory. The modes
// are mended by the first connection only: a later one finds them mended,
// and its plain descriptors would cost the live connections their locks.
sqlite3* open_connection(const platform::Place& place, const fs::path& shown, StoreWaits waits) {
  std::lock_guard lock(connections().mutex);
  if (!has_connection_on(place)) make_store_private(place);
  const std::string failed = fmt::format("failed to open SQLite database: {}", shown.string());
  platform::Folder folder;
  try {
    folder = place.folder.duplicate();
  } catch (const platform::FsError&) {
    std::throw_with_nested(StoreError(failed));
  }
  const char* vfs = held_vfs();
  if (!vfs) throw StoreError(failed + ": SQLite has no file layer of the system's to build on");
  const std::string name = fmt::format("/proc/self/fd/{}/{}", folder.fd(), place.name);
  sqlite3* db = nullptr;
  // No URI names: the name is a file's and nothing else.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    SqliteError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    try {
      throw error;
    } catch (...) {
      std::throw_with_nested(StoreError(failed));
    }
  }
  // A file another process renamed away in the meantime is never opened by
  // name again: nothing to guard then.
  Connection& connection = connections().by_handle[db];
  connection.file = file_id(place);
  connection.folder = std::move(folder);
  // In force before the journal mode is set, since setting it needs a lock
  // too.
  connection.wait = std::make_unique<BusyWait>(name, std::move(waits));
  sqlite3_busy_handler(db, &BusyWait::on_busy, connection.wait.get());
  // A run's close neither checkpoints nor removes the log and the shared
  // memory, which stay for the next run: what it wrote is copied into the
  // store by the uploader (checkpoint()), or by a commit once the log holds
  // kCheckpointPages, which also bounds what the next opener reads of it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
  return db;
}

// Makes the store unless it is made. SQLite answers busy at once, without
// waiting, to a connection whose wait could deadlock with another's, as when
// many connections make a new store together: the making is tried again
// then, up to kCrowdWait in all (and never past the run's allowance).
void init_schema(sqlite3* db, BusyWait& wait) {
  // Every command commits a few events and no command may wait on the disk
  // for them: with WAL, OFF keeps the store whole whenever a process dies
  // (what it wrote is the system's to keep), and costs no sync at any commit
  // or checkpoint, where NORMAL synced the log and the database at each
  // close. Only a crash of the system itself may damage the store then, and
  // a damaged store is set aside and made anew.
  auto set_synchronous = [&] {
    run_or_fail(db, "PRAGMA synchronous = OFF;", "failed to set synchronous mode");
  };
  if (store_made(db)) return set_synchronous();
  wait.set_patient(true);
  const auto until = std::chrono::steady_clock::now() + kCrowdWait;
  for (;;) {
    try {
      make_store(db);
      break;
    } catch (const std::exception& e) {
      if (!is_store_busy(e) || std::chrono::steady_clock::now() >= until ||
          !wait.pause(std::chrono::milliseconds(10))) {
        wait.set_patient(false);
        throw;
      }
    }
  }
  wait.set_patient(false);
  set_synchronous();
}

sqlite3* open_and_init(const platform::Place& place, const fs::path& shown, const StoreWaits& waits) {
  sqlite3* db = open_connection(place, shown, waits);
  BusyWait* wait = nullptr;
  {
    std::lock_guard lock(connections().mutex);
    wait = connections().by_handle.at(db).wait.get();
  }
  try {
    init_schema(db, *wait);
  } catch (...) {
    close_connection(db);
    throw;
  }
  return db;
}

// The SQLite result code somewhere in the chain, if any.
std::optional<int> sqlite_code(const std::exception& e) {
  if (const auto* s = dynamic_cast<const SqliteError*>(&e)) return s->code();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return sqlite_code(inner);
  } catch (...) {
  }
  return std::nullopt;
}

bool says_damaged(const std::exception& e) {
  auto code = sqlite_code(e);
  if (!code) return false;
  const int primary = *code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The damaged file and its log go aside for a person to look at, each
// damaged store under a name of its own; the shared index is only a cache
// and goes. Not while another connection of this process is on the file:
// it would go on writing into the copy set aside. False then.
bool move_aside(const platform::Place& db) {
  std::lock_guard lock(connections().mutex);
  if (has_connection_on(db)) return false;
  fs::path aside;
  try {
    aside = platform::move_to_damaged_name(db);
  } catch (const platform::FsError& e) {
    // Another process moved it first: its successor is opened afresh.
    if (e.code() == std::errc::no_such_file_or_directory) return true;
    log::warn(kStoreLog, "Cannot move the damaged event store aside error={} path={}", e.what(),
              db.shown().string());
    return false;
  }
  // The name was free, so a log beside it belongs to no copy kept; there may
  // be none, and one that stays is SQLite's to read or replace.
  try {
    db.folder.rename(db.name + "-wal", db.folder, aside.filename().string() + "-wal");
  } catch (const platform::FsError&) {
  }
  try {
    (void)db.folder.remove(db.name + "-shm");
  } catch (const platform::FsError&) {
  }
  return true;
}

// A row of `sessions`; `verb` is "INSERT" or "INSERT OR REPLACE".
void insert_session(sqlite3* db, std::string_view verb, const std::string& session_id,
                    const std::string& app_name, const std::string& app_version,
                    const std::string& machine_id, const std::string& device_id) {
  Statement s(db, std::string(verb) +
                      " INTO sessions (session_id, app_name, app_version, machine_id, device_id) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, session_id);
  s.bind(2, app_name);
  s.bind(3, app_version);
  s.bind(4, machine_id);
  s.bind(5, device_id);
  s.run();
}

// Sessions older than `max_age_days` that no event refers to. Only old
// sessions are looked at (through idx_sessions_started), and the events'
// sessions are read once, only when there is one: a store without old
// sessions costs one look into the index.
int purge_old_sessions(sqlite3* db, std::int64_t max_age_days) {
  Statement s(db,
              "DELETE FROM sessions WHERE started_at < datetime('now', ?1) AND session_id NOT "
              "IN (SELECT session_id FROM events)");
  s.bind(1, fmt::format("-{} days", max_age_days));
  s.run();
  const int deleted = sqlite3_changes(db);
  if (deleted > 0) {
    log::info(kStoreLog, "Purged old sessions count={} max_age_days={}", deleted, max_age_days);
  }
  return deleted;
}

}  // namespace

bool WaitAllowance::nap(std::chrono::milliseconds nap) {
  std::unique_lock lock(mutex_);
  if (left_ && *left_ <= std::chrono::nanoseconds::zero()) return false;
  const auto length = left_ ? std::min<std::chrono::nanoseconds>(nap, *left_)
                            : std::chrono::nanoseconds(nap);
  // Threads of one run share the allowance: each counts the time it slept.
  const auto start = std::chrono::steady_clock::now();
  const auto seen = limits_set_;
  limited_.wait_for(lock, length, [&] { return limits_set_ != seen; });
  if (left_) *left_ -= std::chrono::steady_clock::now() - start;
  return true;
}

std::optional<std::chrono::milliseconds> WaitAllowance::left() {
  std::lock_guard lock(mutex_);
  if (!left_) return std::nullopt;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*left_),
                  std::chrono::milliseconds::zero());
}

void WaitAllowance::spend(std::chrono::nanoseconds spent) {
  std::lock_guard lock(mutex_);
  if (left_) *left_ -= spent;
}

void WaitAllowance::limit_to(std::chrono::milliseconds most) {
  {
    std::lock_guard lock(mutex_);
    left_ = left_ ? std::min<std::chrono::nanoseconds>(*left_, most) : most;
    ++limits_set_;
  }
  limited_.notify_all();
}

bool is_store_busy(const std::exception& error) {
  if (platform::is_locked_elsewhere(error)) return true;
  auto code = sqlite_code(error);
  if (!code) return false;
  const int primary = *code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::optional<fs::path> default_store_dir() {
  auto base = machine_id::telemetry_dir();
  if (!base) return std::nullopt;
  return *base / "telemetry";
}

EventStore EventStore::open(const fs::path& path, StoreWaits waits) {
  // The folder is walked once, under the shared-folder rule, and every file
  // of the store is reached through it from then on.
  platform::Folder folder;
  try {
    folder = path.has_parent_path()
                 ? platform::Folder::open_or_make(path.parent_path(), machine_id::kPrivateDirMode)
                 : platform::Folder::working();
  } catch (const std::exception&) {
    std::throw_with_nested(StoreError(
        fmt::format("failed to create directory: {}", path.parent_path().string())));
  }
  platform::Place place;
  try {
    place = platform::locate_at(folder, path.filename().string(), platform::FinalLink::Follow,
                                "failed to open file");
    // Another user's store there would get the user's command lines and
    // give what they chose as the store's rows.
    if (const auto st = place.folder.entry(place.name)) platform::refuse_others_base(place, *st);
  } catch (const std::exception&) {
    std::throw_with_nested(StoreError(fmt::format("failed to open SQLite database: {}", path.string())));
  }
  // Mended once the store's name was looked at as the folder stood: a link
  // planted there while others could write to it stays refused.
  if (path.has_parent_path()) machine_id::make_private(folder, machine_id::kPrivateDirMode);
  try {
    return EventStore(open_and_init(place, path, waits), place.folder.duplicate());
  } catch (const std::exception& e) {
    // Only a file SQLite itself calls damaged is replaced; a busy or locked
    // store belongs to another process and is left alone.
    if (!says_damaged(e) || !move_aside(place)) throw;
    log::warn(kStoreLog, "Event store corrupt or incompatible, recreating error={} path={}",
              error_chain_text(e), path.string());
  }
  return EventStore(open_and_init(place, path, waits), place.folder.duplicate());
}

EventStore::EventStore(EventStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), folder_(std::move(other.folder_)) {}

EventStore& EventStore::operator=(EventStore&& other) noexcept {
  if (this != &other) {
    close_connection(db_);
    db_ = std::exchange(other.db_, nullptr);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

EventStore::~EventStore() {
  close_connection(db_);
}

void EventStore::register_session(const std::string& session_id, const std::string& app_name,
                                  const std::string& app_version, const std::string& machine_id,
                                  const std::string& device_id) {
  // One write for both: the purge costs a run no wait of its own.
  run_or_fail(db_, "BEGIN IMMEDIATE", "failed to register session");
  try {
    try {
      purge_old_sessions(db_, kPurgeAgeDays);
    } catch (const SqliteError& e) {
      // Old sessions stay for a later run; this one is still recorded.
      log::debug(kStoreLog, "Old sessions not purged error={}", e.what());
    }
    insert_session(db_, "INSERT OR REPLACE", session_id, app_name, app_version, machine_id,
                   device_id);
    run_script(db_, "COMMIT");
  } catch (const SqliteError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::throw_with_nested(StoreError("failed to register session"));
  }
}

std::optional<SessionInfo> EventStore::session_info(const std::string& session_id) {
  std::optional<Statement> s;
  try {
    s.emplace(db_,
              "SELECT app_name, app_version, machine_id, device_id FROM sessions WHERE "
              "session_id = ?1");
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to prepare session query"));
  }
  try {
    s->bind(1, session_id);
    if (!s->step()) return std::nullopt;
    return SessionInfo{s->text(0), s->text(1), s->text(2), s->text(3)};
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to query session"));
  }
}

std::int64_t EventStore::insert_event(const std::string& session_id, const std::string& app_name,
                                      const std::string& app_version, const Event& event) {
  if (insert_events(session_id, app_name, app_version, {&event, 1}) == 0) return -1;
  return sqlite3_last_insert_rowid(db_);
}

namespace {

// Stores `events` in order, within a write transaction the caller holds: the
// size cap's count (while the store is full and at every 64th insert, which
// may fall anywhere in a batch) and every insert. How many were stored (the
// first ones: the rest were dropped at the cap). Throws SqliteError.
std::size_t insert_rows(sqlite3* db, const std::string& session_id, const std::string& app_name,
                        const std::string& app_version, std::span<const Event> events) {
  const std::uint64_t before = g_insert_counter.fetch_add(events.size());
  const bool count_now = g_full.load() || (before + 63) / 64 * 64 < before + events.size();
  std::size_t room = events.size();
  if (count_now) {
    std::optional<std::int64_t> count;
    try {
      Statement s(db, "SELECT COUNT(*) FROM events");
      if (s.step()) count = s.integer(0);
    } catch (const SqliteError&) {
      // A count that fails never blocks recording.
    }
    if (count) {
      room =
          *count >= MAX_PENDING_EVENTS
              ? 0
              : std::min<std::size_t>(room, static_cast<std::size_t>(MAX_PENDING_EVENTS - *count));
      g_full = room < events.size();
    }
    if (room < events.size()) {
      bool expected = false;
      if (g_warned.compare_exchange_strong(expected, true)) {
        log::error(kStoreLog,
                   "devtelemetry SQLite store hit MAX_PENDING_EVENTS \u2014 events will be "
                   "dropped until upload catches up. This usually means the upload endpoint is "
                   "unreachable or the detached uploader can't run. Investigate via "
                   "DEVTELEMETRY_VERBOSE=1. count={} max={}",
                   *count, MAX_PENDING_EVENTS);
      } else {
        log::debug(kStoreLog, "Event store full, dropping event count={} max={}", *count,
                   MAX_PENDING_EVENTS);
      }
    }
  }
  if (room == 0) return 0;
  Statement s(db,
              "INSERT INTO events (event_uuid, session_id, app_name, app_version, event_name, "
              "extra_json, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(2, session_id);
  s.bind(3, app_name);
  s.bind(4, app_version);
  for (const Event& event : events.first(room)) {
    const std::string uuid = util::new_uuid_v4();
    s.bind(1, uuid);
    s.bind(5, event.event_name);
    s.bind(6, encode_extras(event));
    s.bind(7, event.timestamp);
    s.run();
    s.reset();
    log::debug(kStoreLog, "Event stored in SQLite event_name={} id={} uuid={}", event.event_name,
               sqlite3_last_insert_rowid(db), uuid);
  }
  return room;
}

}  // namespace

std::size_t EventStore::insert_events(const std::string& session_id, const std::string& app_name,
                                      const std::string& app_version,
                                      std::span<const Event> events) {
  if (events.empty()) return 0;
  // One write lock for the count and every insert: a batch costs the store
  // one commit, and no other process slips rows in between.
  run_or_fail(db_, "BEGIN IMMEDIATE", "failed to insert event");
  std::size_t stored = 0;
  try {
    stored = insert_rows(db_, session_id, app_name, app_version, events);
    run_script(db_, "COMMIT");
  } catch (const SqliteError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::throw_with_nested(StoreError("failed to insert event"));
  }
  return stored;
}

std::optional<std::size_t> EventStore::import_run(
    const std::string& session_id, const std::string& app_name, const std::string& app_version,
    const std::string& machine_id, const std::string& device_id, std::span<const Event> events) {
  run_or_fail(db_, "BEGIN IMMEDIATE", "failed to import run");
  try {
    {
      Statement known(db_, "SELECT 1 FROM sessions WHERE session_id = ?1");
      known.bind(1, session_id);
      if (known.step()) {
        run_script(db_, "COMMIT");
        return std::nullopt;
      }
    }
    insert_session(db_, "INSERT", session_id, app_name, app_version, machine_id, device_id);
    const std::size_t stored = insert_rows(db_, session_id, app_name, app_version, events);
    run_script(db_, "COMMIT");
    return stored;
  } catch (const SqliteError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::throw_with_nested(StoreError("failed to import run"));
  }
}

std::vector<StoredEvent> EventStore::claim_batch(std::int64_t limit) {
  int recovered = 0;
  try {
    Statement s(db_,
                "UPDATE events SET claimed_at = NULL WHERE claimed_at IS NOT NULL AND claimed_at "
                "< datetime('now', ?1)");
    s.bind(1, std::string_view("-1 minutes"));
    s.run();
    recovered = sqlite3_changes(db_);
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to recover stale claims"));
  }
  if (recovered > 0) log::info(kStoreLog, "Recovered stale claimed events count={}", recovered);

  // IMMEDIATE takes the write lock at once, so two claimers never read the
  // same pending rows and only then find that one of them cannot write.
  run_or_fail(db_, "BEGIN IMMEDIATE", "failed to begin claim transaction");
  std::string step;
  try {
    std::vector<std::int64_t> ids;
    step = "failed to prepare claim ID query";
    {
      Statement s(db_, "SELECT id FROM events WHERE claimed_at IS NULL ORDER BY id ASC LIMIT ?1");
      step = "failed to query claim IDs";
      s.bind(1, limit);
      while (s.step()) ids.push_back(s.integer(0));
    }
    if (ids.empty()) {
      step = "failed to commit empty claim";
      run_script(db_, "COMMIT");
      return {};
    }
    const std::string in = id_list(ids.size());
    step = "failed to claim events";
    {
      Statement s(db_, "UPDATE events SET claimed_at = datetime('now') WHERE id IN (" + in + ")");
      s.bind_ids(ids);
      s.run();
    }
    std::vector<StoredEvent> rows;
    step = "failed to prepare claimed events query";
    {
      Statement s(db_,
                  "SELECT id, event_uuid, session_id, app_name, app_version, event_name, "
                  "extra_json, timestamp FROM events WHERE id IN (" +
                      in + ") ORDER BY id ASC");
      step = "failed to execute claimed events query";
      s.bind_ids(ids);
      while (s.step()) {
        rows.push_back(StoredEvent{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4),
                                   s.text(5), s.text(6), s.real(7)});
      }
    }
    step = "failed to commit claim transaction";
    run_script(db_, "COMMIT");
    log::debug(kStoreLog, "Claimed events for upload count={}", rows.size());
    return rows;
  } catch (const SqliteError&) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    std::throw_with_nested(StoreError(step));
  }
}

void EventStore::release_events(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  try {
    Statement s(db_, "UPDATE events SET claimed_at = NULL WHERE id IN (" + id_list(ids.size()) + ")");
    s.bind_ids(ids);
    s.run();
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to release events"));
  }
  log::debug(kStoreLog, "Released claimed events back to pending count={}", ids.size());
}

void EventStore::delete_events(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  try {
    Statement s(db_, "DELETE FROM events WHERE id IN (" + id_list(ids.size()) + ")");
    s.bind_ids(ids);
    s.run();
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to delete events"));
  }
  log::debug(kStoreLog, "Events deleted from store count={}", ids.size());
}

std::int64_t EventStore::pending_count() {
  try {
    Statement s(db_, "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL");
    return s.step() ? s.integer(0) : 0;
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to count pending events"));
  }
}

std::int64_t EventStore::purge_old_events(std::int64_t max_age_days) {
  int deleted = 0;
  try {
    Statement s(db_, "DELETE FROM events WHERE created_at < datetime('now', ?1)");
    s.bind(1, fmt::format("-{} days", max_age_days));
    s.run();
    deleted = sqlite3_changes(db_);
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to purge old events"));
  }
  if (deleted > 0)
    log::info(kStoreLog, "Purged old events count={} max_age_days={}", deleted, max_age_days);
  try {
    purge_old_sessions(db_, max_age_days);
  } catch (const SqliteError&) {
    std::throw_with_nested(StoreError("failed to purge old sessions"));
  }
  return deleted;
}

void EventStore::checkpoint() {
  // Busy (a run reading meanwhile) only leaves part of the log for later.
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    log::debug(kStoreLog, "Checkpoint failed error={}", sqlite3_errmsg(db_));
  }
}

void reset_cap_state_for_tests() {
  g_insert_counter = 0;
  g_full = false;
  g_warned = false;
}

}  // namespace vorn::devtelemetry
