#include "devtelemetry/store.hpp"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "telemetry_support.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;
using vorn::test::TempDir;

namespace {

// A second connection of the test's own, to set up and look at the file.
class Peek {
 public:
  explicit Peek(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Peek() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << error;
      sqlite3_free(error);
    }
  }
  // Rows as "a|b|c" lines.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += '|';
        const auto* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

const std::vector<std::string> kV3Columns = {
    "id|INTEGER", "event_uuid|TEXT", "session_id|TEXT", "app_name|TEXT", "app_version|TEXT",
    "event_name|TEXT", "extra_json|TEXT", "timestamp|REAL", "created_at|TEXT", "claimed_at|TEXT"};

std::vector<std::string> event_columns(Peek& p) {
  return p.rows("SELECT name, type FROM pragma_table_info('events') ORDER BY cid");
}

const char* kV1Events =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "app_name TEXT NOT NULL, app_version TEXT NOT NULL, event_name TEXT NOT NULL, extra_json TEXT "
    "NOT NULL, timestamp REAL NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);";

std::int64_t insert(EventStore& store, const std::string& name = "e") {
  return store.insert_event("s1", "app", "1.0", Event(name));
}

// Rows added behind the store's back, in one transaction.
void bulk_insert(Peek& p, int n, const std::string& claimed = "NULL") {
  p.exec("BEGIN");
  p.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) +
         ") INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, "
         "timestamp, claimed_at) SELECT 's0', 'app', '1', 'bulk', '{}', 1.0, " +
         claimed + " FROM n");
  p.exec("COMMIT");
}

std::vector<std::int64_t> ids_of(const std::vector<StoredEvent>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Another process with a connection of its own: Python's sqlite3 runs
// `script` with `c` connected to `db` (no wait for locks) and prints what it
// finds; `sys.argv[2]` is `also`.
platform::ProcessOptions other_process(const std::filesystem::path& db, const std::string& script,
                                       const std::string& also = {}) {
  platform::ProcessOptions o;
  o.argv = {"python3", "-c",
            "import pathlib, sqlite3, sys, time\n"
            "c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)\n" +
                script,
            db.string(), also};
  o.timeout = std::chrono::seconds(30);
  return o;
}

// Whether the other process said it is ready (touched `ready`) within 10 s.
bool other_process_ready(const std::filesystem::path& ready) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(ready);
}

// What another process gets when it asks for the store's write lock.
std::string write_lock_elsewhere(const std::filesystem::path& db) {
  auto r = platform::run_process(other_process(db,
                                               "try:\n"
                                               "    c.execute('BEGIN IMMEDIATE')\n"
                                               "    print('took the write lock')\n"
                                               "except sqlite3.OperationalError as e:\n"
                                               "    print(e)\n"));
  return r.out + r.err;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override { reset_cap_state_for_tests(); }
  TempDir dir;
  std::filesystem::path db = dir / "telemetry/events.db";
};

}  // namespace

TEST_F(Store, FirstOpenMakesTheV3Schema) {
  test::LogLines log;
  { EventStore::open(dir / "deep/er/telemetry/events.db"); }
  Peek p(dir / "deep/er/telemetry/events.db");
  EXPECT_EQ(event_columns(p), kV3Columns);
  EXPECT_EQ(p.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('events') "
                   "WHERE name IN ('event_uuid', 'created_at', 'claimed_at') ORDER BY cid"),
            (std::vector<std::string>{"event_uuid|TEXT|1|''|0",
                                      "created_at|TEXT|1|datetime('now')|0",
                                      "claimed_at|TEXT|0|NULL|0"}));
  EXPECT_EQ(p.rows("SELECT name FROM pragma_table_info('sessions') ORDER BY cid"),
            (std::vector<std::string>{"session_id", "app_name", "app_version", "machine_id",
                                      "device_id", "started_at"}));
  EXPECT_EQ(p.one("SELECT sql FROM sqlite_master WHERE name = 'idx_events_created'"),
            "CREATE INDEX idx_events_created ON events(created_at)");
  EXPECT_EQ(p.rows("SELECT rowid, version FROM schema_version"),
            std::vector<std::string>{"1|3"});
  EXPECT_EQ(p.one("PRAGMA journal_mode"), "wal");
  if (log.available()) {
    EXPECT_TRUE(log.matching("INFO Migrated").empty());
  }

  test::LogLines again;
  { EventStore::open(dir / "deep/er/telemetry/events.db"); }
  if (again.available()) {
    EXPECT_TRUE(again.matching("INFO Migrated").empty());
  }
}

// A connection's close neither copies the log into the store nor removes
// it and the shared memory: the next run finds them as they were, and the
// uploader's checkpoint copies and empties the log.
TEST_F(Store, CloseLeavesTheLogToTheCheckpoint) {
  {
    EventStore store = EventStore::open(db);
    EXPECT_EQ(insert(store), 1);
  }
  const auto wal = db.string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  EXPECT_TRUE(std::filesystem::exists(db.string() + "-shm"));
  {
    EventStore store = EventStore::open(db);
    EXPECT_EQ(store.pending_count(), 1) << "read from the log";
    store.checkpoint();
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  }
  EXPECT_EQ(Peek(db).rows("SELECT id FROM events"), std::vector<std::string>{"1"});
}

TEST_F(Store, Migrations) {
  struct Case {
    const char* name;
    std::string setup;
    std::vector<std::string> logged;
    std::string version_after;
  };
  const std::string v1_to_v2 = "INFO Migrated event store schema v1 \u2192 v2 (added claimed_at)";
  const std::string v2_to_v3 = "INFO Migrated event store schema v2 \u2192 v3 (added event_uuid)";
  const Case cases[] = {
      {"v1", std::string(kV1Events) + "INSERT INTO schema_version VALUES (1);",
       {v1_to_v2, v2_to_v3}, "3"},
      {"v2",
       std::string(kV1Events) + "ALTER TABLE events ADD COLUMN claimed_at TEXT;"
                                "INSERT INTO schema_version VALUES (2);",
       {v2_to_v3}, "3"},
      {"v1 with both columns already",
       std::string(kV1Events) + "ALTER TABLE events ADD COLUMN claimed_at TEXT;"
                                "ALTER TABLE events ADD COLUMN event_uuid TEXT NOT NULL DEFAULT '';"
                                "INSERT INTO schema_version VALUES (1);",
       {}, "3"},
      {"v4", std::string(kV1Events) + "INSERT INTO schema_version VALUES (4);", {}, "4"},
  };
  for (const auto& c : cases) {
    TempDir here;
    auto path = here / "events.db";
    {
      Peek p(path);
      p.exec(c.setup);
      p.exec("INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, "
             "timestamp) VALUES ('s', 'a', 'v', 'old', '{}', 1.5)");
    }
    test::LogLines log;
    { EventStore::open(path); }
    Peek p(path);
    EXPECT_EQ(p.one("SELECT version FROM schema_version"), c.version_after) << c.name;
    if (c.version_after == "3") {
      EXPECT_EQ(p.rows("SELECT name FROM pragma_table_info('events') WHERE name IN "
                       "('claimed_at', 'event_uuid') ORDER BY name"),
                (std::vector<std::string>{"claimed_at", "event_uuid"}))
          << c.name;
      EXPECT_EQ(p.one("SELECT event_name, claimed_at, '[' || event_uuid || ']' FROM events"),
                "old|NULL|[]")
          << c.name;
    }
    if (log.available()) {
      EXPECT_EQ(log.matching("INFO Migrated"), c.logged) << c.name;
    }
  }
}

TEST_F(Store, DamagedFileIsMovedAsideAndReplaced) {
  std::filesystem::create_directories(db.parent_path());
  const std::string garbage = "this is not a database, just some text that is long enough\n";
  test::write_file(db, garbage);
  test::write_file(dir / "telemetry/events.db-wal", "stale log");
  test::write_file(dir / "telemetry/events.db-shm", "stale index");
  test::LogLines log;
  {
    EventStore store = EventStore::open(db);
    EXPECT_EQ(insert(store), 1);
  }
  EXPECT_EQ(test::read_file(dir / "telemetry/events.db.damaged"), garbage);
  if (log.available()) {
    auto warned = log.matching("WARN Event store corrupt or incompatible, recreating error=");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("failed to set"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("file is not a database"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(" path=" + db.string()), std::string::npos) << warned[0];
  }

  // A second damaged store is kept beside the first. (The log a close leaves
  // would still hold the first store's pages: it is damaged too.)
  test::write_file(db, "another text that SQLite does not take for a database at all\n");
  test::write_file(dir / "telemetry/events.db-wal", "stale log");
  {
    EventStore store = EventStore::open(db);
    EXPECT_EQ(insert(store), 1);
  }
  EXPECT_EQ(test::read_file(dir / "telemetry/events.db.damaged"), garbage);
  EXPECT_EQ(test::read_file(dir / "telemetry/events.db.damaged.2"),
            "another text that SQLite does not take for a database at all\n");
}

// Moved aside under a connection of this process, the file would take that
// connection's later events with it.
TEST_F(Store, DamagedFileThisProcessStillHasOpenStaysInPlace) {
  EventStore live = EventStore::open(db);
  insert(live);
  Peek(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file << "damaged header";
  }
  try {
    EventStore::open(db);
    ADD_FAILURE() << "opened a damaged store";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to set WAL mode") << error_chain_text(e);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry/events.db.damaged"));
}

TEST_F(Store, StoreThatCannotBeOpenedIsLeftAlone) {
  // A folder in place of the file: SQLite cannot open it, and nothing is
  // renamed or deleted on the strength of that.
  std::filesystem::create_directories(db / "inside");
  try {
    EventStore::open(db);
    FAIL() << "opened";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open SQLite database: " + db.string());
  }
  EXPECT_TRUE(std::filesystem::is_directory(db / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry/events.db.damaged"));

  test::write_file(dir / "file", "x");
  try {
    EventStore::open(dir / "file/events.db");
    FAIL() << "opened";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to create directory: " + (dir / "file").string());
  }
}

TEST_F(Store, FilesArePrivateWhateverTheUmask) {
  test::LooseUmask umask;
  const auto folder = db.parent_path();
  const std::vector<std::filesystem::path> files = {db, db.string() + "-wal",
                                                    db.string() + "-shm"};
  {
    EventStore store = EventStore::open(db);
    insert(store);
    EXPECT_EQ(test::mode_of(folder), 0700);
    for (const auto& f : files) EXPECT_EQ(test::mode_of(f), 0600) << f;
  }

  // Left readable by an earlier version, while another process has the
  // store open: the next open mends all of them.
  const auto ready = dir / "ready";
  auto holder = platform::Child::spawn(other_process(db,
                                                     "c.execute('SELECT COUNT(*) FROM events')\n"
                                                     "pathlib.Path(sys.argv[2]).touch()\n"
                                                     "time.sleep(60)\n",
                                                     ready.string()));
  ASSERT_TRUE(other_process_ready(ready));
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  for (const auto& f : files) std::filesystem::permissions(f, std::filesystem::perms(0644));
  {
    EventStore again = EventStore::open(db);
    EXPECT_EQ(test::mode_of(folder), 0700);
    for (const auto& f : files) EXPECT_EQ(test::mode_of(f), 0600) << f;
  }
  holder.terminate();
}

// A store kept elsewhere and linked in: SQLite keeps its log and shared
// memory beside the linked file, and all three are made private, once,
// without a warning on every open.
TEST_F(Store, StoreReachedThroughALinkIsMadePrivateWithoutWarnings) {
  test::LooseUmask umask;
  const auto elsewhere = dir / "kept";
  std::filesystem::create_directories(elsewhere);
  const auto real = elsewhere / "store.db";
  std::filesystem::create_directories(db.parent_path());
  std::filesystem::create_symlink(real, db);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("open " + std::to_string(run));
    test::LogLines log;
    {
      EventStore store = EventStore::open(db);
      insert(store);
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(test::mode_of(real.string() + suffix), 0600) << suffix;
      }
    }
    EXPECT_EQ(log.matching("WARN").size(), 0u);
    // Left readable by an earlier version: mended at the next open.
    std::filesystem::permissions(real, std::filesystem::perms(0644));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(db));
}

class StoreAsRoot : public vorn::test::AsRoot<Store> {};

// In a folder anyone may write to (as /tmp), another user's link at the
// store's name would have vorn make the user's file private and turn it
// into a store; one in place of the store's folder would put the store in
// their folder; one at the log's or the shared memory's name would be made
// private, or written, through. None of them is followed, and what they lead
// to stays as it was: a store whose log cannot be opened but through a link
// stays closed (SQLite's own rule for the files beside a store).
TEST_F(StoreAsRoot, AnotherUsersLinksAreNotFollowed) {
  const auto refusal = [](const std::filesystem::path& link) {
    return vorn::test::planted_link_text(link, link.parent_path());
  };
  const auto shared = dir / "shared";
  const auto folder = shared / "telemetry";
  const auto store = folder / "events.db";
  const auto notes = dir / "notes";
  const auto theirs = dir / "theirs";
  struct Case {
    const char* what;
    std::filesystem::path planted;  // another user's link, to `notes` or (the folder) `theirs`
    std::vector<std::string> error;
  };
  const Case cases[] = {
      {"at the store's name", store,
       {"failed to open SQLite database: " + store.string(), refusal(store)}},
      {"in place of the store's folder", folder,
       {"failed to create directory: " + folder.string(), refusal(folder)}},
      {"at the log's name", folder / "events.db-wal",
       {"failed to initialize database schema", "unable to open database file"}},
      {"at the shared memory's name", folder / "events.db-shm",
       {"failed to initialize database schema", "unable to open database file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(theirs);
    std::filesystem::create_directories(folder);
    for (const auto& open : {shared, folder}) std::filesystem::permissions(open, std::filesystem::perms(01777));
    if (c.planted == folder) std::filesystem::remove(folder);
    test::write_file(notes, "");
    std::filesystem::permissions(notes, std::filesystem::perms(0644));
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser), 0);
    ASSERT_TRUE(test::plant_link_as(test::kOtherUser, c.planted == folder ? theirs : notes, c.planted));
    std::vector<std::string> chain;
    try {
      EventStore::open(store);
    } catch (const std::exception& e) {
      chain = error_chain(e);
    }
    EXPECT_EQ(chain, c.error);
    EXPECT_EQ(test::read_file(notes), "");
    EXPECT_EQ(test::mode_of(notes), 0644);
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
  }
}

// A store of another user's at the store's name, in a folder anyone may
// write to, would take the user's command lines to them and give rows they
// chose: it is refused, naming it and its owner, and stays as it was.
TEST_F(StoreAsRoot, AnotherUsersStoreIsRefused) {
  const auto folder = dir / "shared";
  const auto store = folder / "events.db";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(01777));
  test::write_file(store, "", 0666);
  ASSERT_EQ(::chown(store.c_str(), test::kOtherUser, test::kOtherUser), 0);
  std::vector<std::string> chain;
  try {
    EventStore::open(store);
  } catch (const std::exception& e) {
    chain = error_chain(e);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"failed to open SQLite database: " + store.string(),
                                             test::others_file_text(store, folder)}));
  EXPECT_EQ(test::read_file(store), "");
  EXPECT_EQ(test::mode_of(store), 0666);
}

// POSIX locks belong to the process: a plain descriptor of the store's files
// opened and closed beside a connection would drop that connection's locks,
// and another process would then write under it.
TEST_F(Store, ASecondConnectionLeavesTheFirstOnesLocksInPlace) {
  EventStore first = EventStore::open(db);
  insert(first);
  ASSERT_EQ(sqlite3_exec(first.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(write_lock_elsewhere(db), "database is locked\n");

  // The second connection opens the made store without writing; its write
  // waits for the first one's write lock and gives up.
  {
    EventStore second = EventStore::open(db);
    try {
      insert(second);
      ADD_FAILURE() << "a second connection wrote while the first held the write lock";
    } catch (const StoreError& e) {
      EXPECT_TRUE(is_store_busy(e)) << error_chain_text(e);
    }
  }
  EXPECT_EQ(write_lock_elsewhere(db), "database is locked\n");
  ASSERT_EQ(sqlite3_exec(first.handle(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(write_lock_elsewhere(db), "took the write lock\n");
}

TEST_F(Store, BusyStoreIsToldApart) {
  { EventStore s = EventStore::open(db); insert(s); }
  EventStore store = EventStore::open(db);
  Peek holder(db);
  holder.exec("BEGIN EXCLUSIVE;");
  try {
    insert(store);
    ADD_FAILURE() << "stored while another connection held the store";
  } catch (const StoreError& e) {
    EXPECT_TRUE(is_store_busy(e)) << error_chain_text(e);
  }
  holder.exec("COMMIT");
  EXPECT_FALSE(is_store_busy(StoreError("failed to insert event")));
}

// Many processes writing in turn keep the store busy, not held: a statement
// waits for its turn as long as they get on. A store that stands still is
// held, and a recording command gives up on it.
TEST_F(Store, ACrowdIsWaitedForAndAHolderIsNot) {
  { EventStore s = EventStore::open(db); insert(s); }
  EventStore store = EventStore::open(db);
  const auto ready = dir / "ready";
  // Holds the write lock for 2 s all but a moment at a time, committing a
  // row every 50 ms.
  auto crowd = platform::Child::spawn(other_process(
      db,
      "c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
      "end = time.monotonic() + 2\n"
      "pathlib.Path(sys.argv[2]).touch()\n"
      "while time.monotonic() < end:\n"
      "    c.execute('BEGIN IMMEDIATE')\n"
      "    c.execute(\"INSERT INTO events (session_id, app_name, app_version, event_name, \"\n"
      "              \"extra_json, timestamp) VALUES ('c', 'a', 'v', 'crowd', '{}', 1)\")\n"
      "    time.sleep(0.05)\n"
      "    c.execute('COMMIT')\n",
      ready.string()));
  ASSERT_TRUE(other_process_ready(ready));
  EXPECT_GT(insert(store, "waited"), 0);
  EXPECT_EQ(crowd.wait(), 0);

  Peek holder(db);
  holder.exec("BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  try {
    insert(store, "given up");
    ADD_FAILURE() << "stored while another connection held the store";
  } catch (const StoreError& e) {
    EXPECT_TRUE(is_store_busy(e)) << error_chain_text(e);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kRecordingBusyWait);
  EXPECT_LT(waited, kCrowdWait);
  holder.exec("COMMIT");
}

// A run's waits share one allowance: once a statement has waited it away,
// the next one (of any connection of the run) gives up at once, whether the
// store stands still or keeps changing under a writer that lets nobody in.
TEST_F(Store, ARunsWaitsShareOneAllowance) {
  { EventStore s = EventStore::open(db); insert(s); }
  Peek setup(db);
  setup.exec("CREATE TABLE pace (x)");
  struct Case {
    const char* title;
    std::string writer;  // Python, `c` connected to the store
  };
  const Case cases[] = {
      {"held still", "c.execute('BEGIN EXCLUSIVE')\n"
                     "pathlib.Path(sys.argv[2]).touch()\n"
                     "time.sleep(60)\n"},
      {"changing", "c.execute('PRAGMA cache_size = 2')\n"
                   "c.execute('BEGIN IMMEDIATE')\n"
                   "pathlib.Path(sys.argv[2]).touch()\n"
                   "while True:\n"
                   "    c.execute('INSERT INTO pace VALUES (randomblob(8000))')\n"
                   "    time.sleep(0.005)\n"},
  };
  constexpr auto kAllowance = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto ready = dir / (std::string(c.title) + ".ready");
    auto writer = platform::Child::spawn(other_process(db, c.writer, ready.string()));
    ASSERT_TRUE(other_process_ready(ready));
    const StoreWaits waits{kRecordingBusyWait, std::make_shared<WaitAllowance>(kAllowance)};
    EventStore first = EventStore::open(db, waits);
    EventStore second = EventStore::open(db, waits);
    std::vector<std::chrono::steady_clock::duration> waited;
    for (EventStore* store : {&first, &first, &second}) {
      const auto start = std::chrono::steady_clock::now();
      try {
        insert(*store);
        ADD_FAILURE() << "stored while another process kept the store";
      } catch (const StoreError& e) {
        EXPECT_TRUE(is_store_busy(e)) << error_chain_text(e);
      }
      waited.push_back(std::chrono::steady_clock::now() - start);
    }
    EXPECT_GE(waited[0], kAllowance);
    EXPECT_LT(waited[0], kAllowance + std::chrono::milliseconds(200));
    EXPECT_LT(waited[1], std::chrono::milliseconds(50)) << "the allowance is spent";
    EXPECT_LT(waited[2], std::chrono::milliseconds(50)) << "and spent for the whole run";
    writer.terminate();
  }
}

// While a store is being made it stands still, every process that starts
// meanwhile waiting for the one making it: making a store waits as long as
// a crowd may take, not the short wait for a store that someone holds.
TEST_F(Store, MakingAStoreWaitsAsForACrowd) {
  std::filesystem::create_directories(db.parent_path());
  const auto ready = dir / "ready";
  // A store not yet in WAL mode, read by another process for 2 s.
  auto reader = platform::Child::spawn(other_process(db,
                                                     "c.execute('CREATE TABLE other (x)')\n"
                                                     "c.execute('BEGIN')\n"
                                                     "c.execute('SELECT COUNT(*) FROM other').fetchall()\n"
                                                     "pathlib.Path(sys.argv[2]).touch()\n"
                                                     "time.sleep(2)\n"
                                                     "c.execute('COMMIT')\n",
                                                     ready.string()));
  ASSERT_TRUE(other_process_ready(ready));
  EventStore store = EventStore::open(db);
  EXPECT_GT(insert(store), 0);
  EXPECT_EQ(reader.wait(), 0);
}

TEST_F(Store, LockedStoreIsNotRecreated) {
  { EventStore s = EventStore::open(db); insert(s); }
  Peek holder(db);
  holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
  holder.exec("INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, "
              "timestamp) VALUES ('s', 'a', 'v', 'held', '{}', 1)");
  try {
    EventStore::open(db);
    ADD_FAILURE() << "opened while another connection held the store";
  } catch (const StoreError&) {
  }
  holder.exec("COMMIT");
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry/events.db.damaged"));
  EXPECT_EQ(holder.one("SELECT COUNT(*) FROM events"), "2");
}

TEST_F(Store, SessionsAndEvents) {
  EventStore store = EventStore::open(db);
  store.register_session("s1", "app", "1.0", "m1", "d1");
  store.register_session("s1", "app2", "2.0", "m2", "d2");
  EXPECT_EQ(store.session_info("s1"), (SessionInfo{"app2", "2.0", "m2", "d2"}));
  EXPECT_EQ(store.session_info("nope"), std::nullopt);
  Peek p(db);
  EXPECT_EQ(p.one("SELECT COUNT(*) FROM sessions"), "1");

  Event e("name'); DROP TABLE events; --");
  e.timestamp = 1700000000.75;
  e.with_extra("b", "2").with_extra("a", "1");
  const auto id = store.insert_event("s1", "app", "1.0", e);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(p.one("SELECT session_id, app_name, app_version, event_name, extra_json, timestamp, "
                  "length(event_uuid), length(created_at), claimed_at FROM events"),
            "s1|app|1.0|name'); DROP TABLE events; --|{\"a\":\"1\",\"b\":\"2\"}|1700000000.75|36|19|NULL");
  EXPECT_EQ(store.pending_count(), 1);
}

TEST_F(Store, SizeCap) {
  EventStore store = EventStore::open(db);
  Peek p(db);
  bulk_insert(p, 9999);
  test::LogLines log;
  EXPECT_GT(insert(store), 0) << "first insert counts 9999 rows";
  // Not counted again until the 64th insert: these go past the cap.
  for (int i = 1; i < 64; ++i) EXPECT_GT(insert(store), 0) << i;
  EXPECT_EQ(p.one("SELECT COUNT(*) FROM events"), "10063");
  EXPECT_EQ(insert(store), -1);
  EXPECT_EQ(insert(store), -1) << "counted at every insert while full";
  EXPECT_EQ(p.one("SELECT COUNT(*) FROM events"), "10063");
  if (log.available()) {
    EXPECT_EQ(log.matching("ERROR"),
              std::vector<std::string>{
                  "ERROR devtelemetry SQLite store hit MAX_PENDING_EVENTS \u2014 events will be "
                  "dropped until upload catches up. This usually means the upload endpoint is "
                  "unreachable or the detached uploader can't run. Investigate via "
                  "DEVTELEMETRY_VERBOSE=1. count=10063 max=10000"});
    EXPECT_EQ(log.matching("DEBUG Event store full, dropping event count=10063 max=10000").size(),
              1u);
  }
  // Claimed rows count too.
  p.exec("UPDATE events SET claimed_at = datetime('now')");
  EXPECT_EQ(insert(store), -1);
  // Uploads make room: the next insert stores again and the count stops.
  p.exec("DELETE FROM events WHERE id > 9999");
  EXPECT_GT(insert(store), 0);
  p.exec("INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, "
         "timestamp) VALUES ('s', 'a', 'v', 'x', '{}', 1)");
  EXPECT_GT(insert(store), 0) << "full flag cleared: not counted again yet";
}

// A batch is stored in one commit, in order; the size cap holds inside it:
// the store is counted when one of the batch's inserts is a 64th, and only
// the events that fit are stored.
TEST_F(Store, ABatchIsOneCommitAndKeepsTheCap) {
  struct Case {
    const char* title;
    int rows_before;
    int inserted_before;  // single inserts before the batch
    int batch;
    int stored;
  };
  const Case cases[] = {
      {"room for all", 0, 0, 300, 300},
      {"room for part", 9990, 0, 20, 10},
      {"a full store", 10000, 0, 5, 0},
      {"the count falls inside the batch", 9900, 1, 150, 99},
      {"no count inside the batch", 9990, 1, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    reset_cap_state_for_tests();
    TempDir here;
    const auto path = here / "events.db";
    EventStore store = EventStore::open(path);
    Peek p(path);
    if (c.rows_before) bulk_insert(p, c.rows_before);
    for (int i = 0; i < c.inserted_before; ++i) EXPECT_GT(insert(store, "single"), 0);
    std::vector<Event> events;
    for (int i = 0; i < c.batch; ++i) events.emplace_back("b" + std::to_string(i));
    int commits = 0;
    const auto count_commit = [](void* n) {
      ++*static_cast<int*>(n);
      return 0;
    };
    sqlite3_commit_hook(store.handle(), count_commit, &commits);
    EXPECT_EQ(store.insert_events("s1", "app", "1.0", events), static_cast<std::size_t>(c.stored));
    EXPECT_EQ(commits, 1);
    std::vector<std::string> names;
    for (int i = 0; i < c.stored; ++i) names.push_back("b" + std::to_string(i));
    const std::string batch_rows = " FROM events WHERE session_id = 's1' AND event_name <> 'single'";
    EXPECT_EQ(p.rows("SELECT event_name" + batch_rows + " ORDER BY id"), names);
    EXPECT_EQ(p.one("SELECT COUNT(DISTINCT event_uuid)" + batch_rows), std::to_string(c.stored));
  }
}

// An insert that fails inside a batch leaves none of the batch stored.
TEST_F(Store, ABatchThatFailsStoresNothing) {
  EventStore store = EventStore::open(db);
  Peek p(db);
  p.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.event_name = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused by the trigger'); END");
  const std::vector<Event> events = {Event("a"), Event("bad"), Event("c")};
  try {
    store.insert_events("s1", "app", "1.0", events);
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"failed to insert event",
                                                        "refused by the trigger"}));
  }
  EXPECT_EQ(p.one("SELECT COUNT(*) FROM events"), "0");
  EXPECT_EQ(insert(store, "later"), 1) << "the store takes events again";
}

TEST_F(Store, Claims) {
  EventStore store = EventStore::open(db);
  test::LogLines quiet;
  EXPECT_TRUE(store.claim_batch(128).empty());
  if (quiet.available()) {
    EXPECT_TRUE(quiet.lines().empty());
  }

  Peek p(db);
  bulk_insert(p, 300);
  auto batch = store.claim_batch(128);
  ASSERT_EQ(batch.size(), 128u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i].id, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(batch[0], (StoredEvent{1, "", "s0", "app", "1", "bulk", "{}", 1.0}));
  EXPECT_EQ(store.pending_count(), 172);

  // A second claimer, in this process or another, gets the next rows.
  EventStore other = EventStore::open(db);
  auto next = other.claim_batch(128);
  ASSERT_EQ(next.size(), 128u);
  EXPECT_EQ(next.front().id, 129);
  EXPECT_EQ(store.claim_batch(128).size(), 44u);
  EXPECT_TRUE(store.claim_batch(128).empty());

  store.release_events(ids_of(batch));
  EXPECT_EQ(store.pending_count(), 128);
  store.delete_events(ids_of(batch));
  store.delete_events({1, 2, 99999});  // gone already, or never there
  EXPECT_EQ(store.pending_count(), 0);
  EXPECT_EQ(p.one("SELECT COUNT(*) FROM events"), "172");

  test::LogLines nothing;
  store.release_events({});
  store.delete_events({});
  if (nothing.available()) {
    EXPECT_TRUE(nothing.lines().empty());
  }
}

TEST_F(Store, StaleClaimsComeBackAfterAMinute) {
  EventStore store = EventStore::open(db);
  Peek p(db);
  bulk_insert(p, 1, "datetime('now', '-61 seconds')");
  bulk_insert(p, 1, "datetime('now', '-59 seconds')");
  test::LogLines log;
  auto batch = store.claim_batch(128);
  EXPECT_EQ(ids_of(batch), std::vector<std::int64_t>{1});
  if (log.available()) {
    EXPECT_EQ(log.matching("INFO Recovered"),
              std::vector<std::string>{"INFO Recovered stale claimed events count=1"});
  }
}

TEST_F(Store, PurgeAfterThirtyDays) {
  EventStore store = EventStore::open(db);
  Peek p(db);
  bulk_insert(p, 3);
  p.exec("UPDATE events SET created_at = datetime('now', '-31 days') WHERE id = 1");
  p.exec("UPDATE events SET created_at = datetime('now', '-31 days'), claimed_at = "
         "datetime('now') WHERE id = 2");
  p.exec("UPDATE events SET created_at = datetime('now', '-29 days') WHERE id = 3");
  test::LogLines log;
  EXPECT_EQ(store.purge_old_events(30), 2);
  EXPECT_EQ(p.rows("SELECT id FROM events"), std::vector<std::string>{"3"});
  EXPECT_EQ(store.purge_old_events(30), 0);
  if (log.available()) {
    EXPECT_EQ(log.matching("INFO Purged"),
              std::vector<std::string>{"INFO Purged old events count=2 max_age_days=30"});
  }
}

// Every run adds a session: one older than the events' purge age that no
// event refers to any more goes, whether a run registering its own session
// or the uploader's purge comes upon it.
TEST_F(Store, OldSessionsWithoutEventsArePurged) {
  struct Trigger {
    const char* title;
    std::function<void(EventStore&)> call;
    std::vector<std::string> kept;
  };
  const Trigger triggers[] = {
      {"a new session",
       [](EventStore& s) { s.register_session("new", "app", "1", "m", "d"); },
       {"new", "old event only", "old with event", "young"}},
      // Its old event goes first, and then its session with it.
      {"the uploader's purge",
       [](EventStore& s) { s.purge_old_events(kPurgeAgeDays); },
       {"old with event", "young"}},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.title);
    TempDir here;
    const auto path = here / "events.db";
    // Made by an earlier version: without the index of the sessions' age.
    {
      Peek p(path);
      p.exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_uuid TEXT NOT NULL "
             "DEFAULT '', session_id TEXT NOT NULL, app_name TEXT NOT NULL, app_version TEXT NOT "
             "NULL, event_name TEXT NOT NULL, extra_json TEXT NOT NULL, timestamp REAL NOT NULL, "
             "created_at TEXT NOT NULL DEFAULT (datetime('now')), claimed_at TEXT);"
             "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, app_name TEXT NOT NULL, "
             "app_version TEXT NOT NULL, machine_id TEXT NOT NULL, device_id TEXT NOT NULL, "
             "started_at TEXT NOT NULL DEFAULT (datetime('now')));"
             "CREATE TABLE schema_version (version INTEGER NOT NULL);"
             "INSERT INTO schema_version VALUES (3); PRAGMA journal_mode = WAL;");
      for (const char* row : {"('old', '-31 days')", "('old with event', '-31 days')",
                              "('young', '-29 days')", "('old event only', '-40 days')"}) {
        p.exec(std::string("INSERT INTO sessions (session_id, app_name, app_version, machine_id, "
                           "device_id, started_at) SELECT column1, 'a', 'v', 'm', 'd', "
                           "datetime('now', column2) FROM (VALUES ") +
               row + ")");
      }
      p.exec("INSERT INTO events (session_id, app_name, app_version, event_name, extra_json, "
             "timestamp, created_at) VALUES ('old with event', 'a', 'v', 'e', '{}', 1, "
             "datetime('now', '-1 days')), ('old event only', 'a', 'v', 'e', '{}', 1, "
             "datetime('now', '-35 days'))");
    }
    EventStore store = EventStore::open(path);
    t.call(store);
    Peek p(path);
    EXPECT_EQ(p.rows("SELECT session_id FROM sessions ORDER BY 1"), t.kept);
  }
}

TEST_F(Store, FailuresNameTheOperation) {
  EventStore store = EventStore::open(db);
  Peek p(db);
  p.exec("DROP TABLE events");
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { insert(store); }, "failed to insert event"},
      {[&] { store.claim_batch(1); }, "failed to recover stale claims"},
      {[&] { store.release_events({1}); }, "failed to release events"},
      {[&] { store.delete_events({1}); }, "failed to delete events"},
      {[&] { store.pending_count(); }, "failed to count pending events"},
      {[&] { store.purge_old_events(30); }, "failed to purge old events"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const StoreError& e) {
      EXPECT_EQ(error_chain(e), (std::vector<std::string>{c.text, "no such table: events"}));
    }
  }
}
