#include "devtelemetry/handover.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/background.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "support/without_override.hpp"
#include "unit/telemetry/front_support.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;
using vorn::test::TempDir;

namespace {

constexpr const char* kSession = "0b5e6c1e-3c2a-4d1e-9f8a-1b2c3d4e5f60";

HandedRun sample_run() {
  HandedRun run{kSession, "app", "app/1.0", {}};
  Event start("stream");
  start.timestamp = 1700000000.75;
  start.with_extra("event_name", "cli_startup")
      .with_extra_value("duration_ms", std::uint64_t{18446744073709551615u})
      .with_extra_value("delta", std::int64_t{-3})
      .with_extra_value("ratio", 0.1)
      .with_extra_value("ok", true)
      .with_extra("text", "a,b:c\n\xE2\x82\xAC")
      .with_extra("", "");
  run.events.push_back(start);
  run.events.push_back(Event("second"));
  return run;
}

}  // namespace

// What a run writes its uploader reads back as it was: every kind of value,
// texts with the separators of the file in them.
TEST(HandedRun, ReadsBackWhatWasWritten) {
  const HandedRun run = sample_run();
  const auto back = read_run_file(run_file_text(run));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, run.session_id);
  EXPECT_EQ(back->app_name, run.app_name);
  EXPECT_EQ(back->app_version, run.app_version);
  ASSERT_EQ(back->events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->events[i].event_name, run.events[i].event_name);
    EXPECT_EQ(back->events[i].timestamp, run.events[i].timestamp);
    EXPECT_EQ(back->events[i].extras, run.events[i].extras);
  }
}

// A file that is no run's (cut short, lengths that lie, counts past what it
// holds, a session that is no id, bytes after the end) is refused as a
// whole, never read in part.
TEST(HandedRun, RefusesWhatIsNoRun) {
  const std::string good = run_file_text(sample_run());
  const std::string head = "vorn-run 1\n36:" + std::string(kSession) + ",3:app,7:app/1.0,";
  const std::string cases[] = {
      "",
      "vorn-run 2\n" + good.substr(11),
      good.substr(0, good.size() - 1),
      good + "0:,",
      head + "1:1,",                              // an event promised, none there
      head + "20:99999999999999999999,",          // a count past anything
      head + "1:1,6:stream,3:1.5,1:1,1:k,1:s,99999999999:x,",  // a length past the end
      head + "1:1,6:stream,3:1.5,1:1,1:k,1:x,1:y,",           // a kind of value there is none of
      head + "1:1,6:stream,3:1.5,1:1,1:k,1:b,1:2,",           // a flag that is neither
      head + "1:1,6:stream,3:one,0:,",                        // a time that is no number
      "vorn-run 1\n6:abcdef,3:app,7:app/1.0,1:0,",           // a session that is no id
      "vorn-run 1\n36:" + std::string(kSession) + "3:app,",  // a length without its colon
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_run_file(text)) << text;
  }
  EXPECT_TRUE(read_run_file(head + "1:0,")) << "a run without events reads";
}

// A run that records past what its file may hold keeps the events before:
// the one too many is dropped, not the run.
TEST(HandedRun, AnEventPastTheFilesRoomIsDroppedAndTheRunKept) {
  const HandedRun kept = sample_run();
  RunFileWriter writer(kSession, "app", "app/1.0");
  ASSERT_TRUE(writer.add(kept.events[0]));
  Event huge("stream");
  huge.with_extra("text", std::string(kRunFileLimit, 'x'));
  EXPECT_FALSE(writer.add(huge));
  EXPECT_TRUE(writer.add(kept.events[1]));
  EXPECT_EQ(writer.events(), 2u);
  const auto back = read_run_file(writer.text());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 2u);
  EXPECT_EQ(back->events[1].event_name, "second");
  EXPECT_EQ(writer.text(), run_file_text(kept));
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override { reset_cap_state_for_tests(); }
  TempDir base;
  std::filesystem::path db = base / "telemetry" / "events.db";

  std::vector<std::string> run_files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(db.parent_path() / "runs")) return names;
    for (const auto& e : std::filesystem::directory_iterator(db.parent_path() / "runs"))
      names.push_back(e.path().filename().string());
    return names;
  }
};

// Each run's file is taken into the store once: the session and its events
// in one transaction, the events under the device id, and the file goes; a
// file taken again (its removal cut short) stores nothing twice, and one
// that holds no run is removed.
TEST_F(Handover, RunsAreTakenIntoTheStoreOnce) {
  const auto folder = store_folder(db);
  HandedRun run = sample_run();
  ASSERT_TRUE(hand_over(folder, run, false));
  EXPECT_FALSE(hand_over(folder, HandedRun{kSession, "app", "v", {}}, false))
      << "a run without events writes nothing";
  EXPECT_EQ(run_files(), std::vector<std::string>{"spool"});
  EXPECT_EQ(test::mode_of(db.parent_path() / "runs" / "spool"), 0600);
  const std::string text = run_file_text(run);

  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  EXPECT_TRUE(run_files().empty());
  EXPECT_EQ(store.session_info(kSession), (SessionInfo{"app", "app/1.0", "machine", "device"}));
  const auto rows = store.claim_batch(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_name, "stream");
  EXPECT_EQ(nlohmann::json::parse(rows[0].extra_json)["machine_id"], "device");
  EXPECT_EQ(nlohmann::json::parse(rows[0].extra_json)["duration_ms"], 18446744073709551615u);
  EXPECT_EQ(rows[0].timestamp, 1700000000.75);

  // The same file again, as after an uploader killed before it removed it,
  // and one that holds no run.
  test::write_file(db.parent_path() / "runs" / (std::string(kSession) + ".json"), text);
  test::write_file(db.parent_path() / "runs" / "1b5e6c1e-3c2a-4d1e-9f8a-1b2c3d4e5f60.json",
                   "vorn-run 1\ncut sh");
  test::write_file(db.parent_path() / "runs" / "notes.txt", "the user's");
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 0u);
  EXPECT_EQ(run_files(), std::vector<std::string>{"notes.txt"}) << "only runs' files are taken";
  EXPECT_EQ(store.pending_count(), 0);
}

// A run that starts no uploader leaves at most kSpoolRoom waiting; one that
// does leaves the room to the uploader, up to kSpoolLimit.
TEST_F(Handover, RunsWaitingForALaterUploaderAreBounded) {
  const auto folder = store_folder(db);
  const auto spool = db.parent_path() / "runs" / "spool";
  test::write_file(spool, std::string(kSpoolRoom, 'x'));
  HandedRun run = sample_run();
  EXPECT_FALSE(hand_over(folder, run, true));
  EXPECT_EQ(std::filesystem::file_size(spool), kSpoolRoom);
  EXPECT_TRUE(hand_over(folder, run, false));
  EXPECT_GT(std::filesystem::file_size(spool), kSpoolRoom);
  std::filesystem::resize_file(spool, kSpoolLimit - 10);
  EXPECT_FALSE(hand_over(folder, run, false));
  EXPECT_EQ(std::filesystem::file_size(spool), kSpoolLimit - 10);
}

namespace {

HandedRun run_of(int n) {
  char session[40];
  std::snprintf(session, sizeof session, "00000000-0000-4000-8000-%012x", n);
  HandedRun run{session, "app", "app/1.0", {}};
  run.events.push_back(Event("first"));
  run.events.push_back(Event("second"));
  return run;
}

std::string spool_record(const HandedRun& run) {
  const std::string text = run_file_text(run);
  return std::to_string(text.size()) + ":" + text + ",";
}

std::set<std::string> stored_sessions(EventStore& store) {
  std::set<std::string> sessions;
  for (;;) {
    const auto batch = store.claim_batch(500);
    if (batch.empty()) break;
    std::vector<std::int64_t> ids;
    for (const auto& row : batch) {
      sessions.insert(row.session_id);
      ids.push_back(row.id);
    }
    store.delete_events(ids);
  }
  return sessions;
}

}  // namespace

// A record cut short (a run killed in its write, a power cut's zeros) costs
// only itself: the records after it are taken, and the spool goes.
TEST_F(Handover, ARecordCutShortInTheSpoolIsSkipped) {
  const std::string whole = spool_record(run_of(2));
  const std::string cases[] = {
      whole.substr(0, whole.size() / 2),  // cut in its text
      whole.substr(0, 2),                 // cut in its length
      std::string(300, '\0'),            // zeros where blocks were not written
      "99:vorn-run 1\n36:",              // a length past what follows
  };
  int n = 0;
  for (const auto& cut : cases) {
    SCOPED_TRACE(cut.size());
    const auto own_db = base / std::to_string(++n) / "events.db";
    const auto folder = store_folder(own_db);
    test::write_file(own_db.parent_path() / "runs" / "spool",
                     spool_record(run_of(1)) + cut + spool_record(run_of(3)) + cut);
    auto store = EventStore::open(own_db);
    EXPECT_EQ(take_runs(folder, store, "machine", "device"), 4u);
    EXPECT_EQ(stored_sessions(store),
              (std::set<std::string>{run_of(1).session_id, run_of(3).session_id}));
    EXPECT_TRUE(std::filesystem::is_empty(own_db.parent_path() / "runs"));
  }
}

// A run that cannot write to the spool (something else at its name) keeps
// its events in a file of its own, which the uploader takes as well; what
// stood at the spool's name is set aside, and the next run has a spool.
TEST_F(Handover, ARunThatCannotWriteToTheSpoolWritesItsOwnFile) {
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  std::filesystem::create_directories(runs / "spool");
  ASSERT_TRUE(hand_over(folder, run_of(1), false));
  const auto waiting = run_files();
  EXPECT_EQ(std::set<std::string>(waiting.begin(), waiting.end()),
            (std::set<std::string>{run_of(1).session_id + ".json", "spool"}));
  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  EXPECT_EQ(stored_sessions(store), (std::set<std::string>{run_of(1).session_id}));
  EXPECT_EQ(run_files(), std::vector<std::string>{"spool.taking.not-a-file"});
  ASSERT_TRUE(hand_over(folder, run_of(2), false));
  EXPECT_TRUE(std::filesystem::is_regular_file(runs / "spool"));
}

// A spool that an uploader renamed and was killed before it removed is
// taken by the next, before the spool runs wrote since; a session taken
// before is not stored again.
TEST_F(Handover, ASpoolLeftInItsTakingIsTakenNext) {
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  test::write_file(runs / "spool.taking", spool_record(run_of(1)) + spool_record(run_of(2)));
  test::write_file(runs / "spool", spool_record(run_of(2)) + spool_record(run_of(3)));
  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 6u);
  EXPECT_TRUE(run_files().empty());
  EXPECT_EQ(stored_sessions(store).size(), 3u);
}

// A run that meets an uploader taking the spool loses nothing: one that
// opened the spool before the uploader took it all writes to a new one, and
// an uploader waits for a run that holds the spool to write.
TEST_F(Handover, ARunThatMeetsATakingUploaderLosesNothing) {
  static std::function<void(bool)> meet;
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked);
    const auto own_db = base / (locked ? "locked" : "opened") / "events.db";
    const auto folder = store_folder(own_db);
    auto store = EventStore::open(own_db);
    std::size_t stored = 0;
    std::thread uploader;
    meet = [&, done = false](bool at_lock) mutable {
      if (done || at_lock != locked) return;
      done = true;
      uploader = std::thread([&] { stored += take_runs(folder, store, "machine", "device"); });
      // Opened only: the taking ends first. Held: the uploader waits for it.
      if (!locked) uploader.join();
      if (locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    test::write_file(own_db.parent_path() / "runs" / "spool", spool_record(run_of(1)));
    spool_write_hook = [](bool at_lock) { meet(at_lock); };
    EXPECT_TRUE(hand_over(folder, run_of(2), false));
    spool_write_hook = nullptr;
    if (uploader.joinable()) uploader.join();
    stored += take_runs(folder, store, "machine", "device");
    EXPECT_EQ(stored, 4u);
    EXPECT_EQ(stored_sessions(store),
              (std::set<std::string>{run_of(1).session_id, run_of(2).session_id}));
  }
}

// Runs that append while uploaders take the spool lose nothing and store
// nothing twice. Each writer lingers a while at each step of its write (once
// it has opened the spool, and while it holds it), and the taker waits for
// the writers of a spool it took only a moment, so that the taking meets
// every window: a spool renamed after a writer opened it, one taken whole
// before the writer holds it, a writer past the taker's wait whose spool is
// read and removed before or while it writes.
TEST_F(Handover, RunsWritingWhileTheSpoolIsTakenLoseNothing) {
  spool_writers_wait_ms = 1;
  spool_write_hook = [](bool) {
    thread_local std::minstd_rand pauses(
        static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 400));
  };
  const auto folder = store_folder(db);
  constexpr int kWriters = 6;
  constexpr int kRunsEach = 60;
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const auto own = store_folder(db);
      for (int i = 0; i < kRunsEach; ++i) {
        if (hand_over(own, run_of(w * kRunsEach + i), false)) ++written;
      }
    });
  }
  std::set<std::string> sessions;
  std::size_t stored = 0;
  std::thread uploader([&] {
    auto store = EventStore::open(db);
    while (!done) {
      stored += take_runs(folder, store, "machine", "device");
      for (auto& s : stored_sessions(store)) sessions.insert(s);
    }
    stored += take_runs(folder, store, "machine", "device");
    for (auto& s : stored_sessions(store)) sessions.insert(s);
  });
  for (auto& t : writers) t.join();
  done = true;
  uploader.join();
  spool_write_hook = nullptr;
  spool_writers_wait_ms = 2000;
  EXPECT_EQ(written.load(), kWriters * kRunsEach);
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kWriters * kRunsEach));
  EXPECT_EQ(stored, static_cast<std::size_t>(2 * kWriters * kRunsEach));
}

TEST(UploadBackoff, GrowsWithEachFailureUpToAnHour) {
  const std::pair<std::uint64_t, std::chrono::seconds> table[] = {
      {0, std::chrono::seconds(0)},    {1, std::chrono::seconds(60)},
      {2, std::chrono::seconds(120)},  {6, std::chrono::seconds(1920)},
      {7, std::chrono::seconds(3600)}, {1000, std::chrono::seconds(3600)},
  };
  for (const auto& [failures, wait] : table) EXPECT_EQ(backoff_after(failures), wait) << failures;
}

// After a failed upload no run starts an uploader for a while; an upload
// that empties the store ends the wait.
TEST(UploadBackoff, IsKeptBesideTheStore) {
  TempDir base;
  const auto db = base / "events.db";
  const auto file = base / "events.db.upload.backoff";
  auto folder = platform::Folder::open(base.path());
  EXPECT_FALSE(uploads_backed_off(folder, db));
  note_failed_upload(folder, db);
  EXPECT_EQ(test::read_file(file), "1");
  EXPECT_TRUE(uploads_backed_off(folder, db));
  note_failed_upload(folder, db);
  EXPECT_EQ(test::read_file(file), "2");
  struct Case {
    std::string count;
    std::chrono::seconds age;
    bool backed_off;
  };
  const Case cases[] = {
      {"1", std::chrono::seconds(59), true},   {"1", std::chrono::seconds(61), false},
      {"3", std::chrono::seconds(239), true},  {"3", std::chrono::seconds(241), false},
      {"junk", std::chrono::seconds(30), true},  // a file that holds no count counts one
      {"1", std::chrono::seconds(-600), true},   // a time ahead counts as now
  };
  for (const auto& c : cases) {
    test::write_file(file, c.count);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    times[0].tv_sec -= c.age.count();
    times[1].tv_sec -= c.age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(uploads_backed_off(folder, db), c.backed_off) << c.count << " " << c.age.count();
  }
  clear_failed_uploads(folder, db);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(uploads_backed_off(folder, db));
}

namespace {

// A spool file holding the records of `runs`, mode 0600.
void write_spool(const std::filesystem::path& path, const std::vector<HandedRun>& runs) {
  std::string text;
  for (const auto& run : runs) text += spool_record(run);
  test::write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Something the taker cannot take, made at `at` by a case of the table below.
struct Untakeable {
  const char* what;
  void (*make)(const std::filesystem::path& at);
  const char* set_aside_as;  // the name it is to have, in the runs' folder
};

// Each thing the taker cannot take at `spool.taking` is set aside under its
// reason and nothing of it is stored, while the spool runs wrote since and a
// run's own file beside it are taken; a second take finds nothing more.
void check_set_aside(const std::filesystem::path& base, const Untakeable& c) {
  SCOPED_TRACE(c.what);
  const auto db = base / c.what / "events.db";
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  std::filesystem::create_directories(runs);
  c.make(runs / "spool.taking");
  write_spool(runs / "spool", {run_of(1)});
  ASSERT_TRUE(hand_over(folder, run_of(2), false));
  auto store = EventStore::open(db);
  // Root may read what the user may not.
  test::WithoutPermissionOverride as_the_user;
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 4u);
  EXPECT_EQ(stored_sessions(store),
            (std::set<std::string>{run_of(1).session_id, run_of(2).session_id}));
  EXPECT_EQ(names_in(runs), (std::set<std::string>{c.set_aside_as}));
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 0u);
  EXPECT_EQ(names_in(runs), (std::set<std::string>{c.set_aside_as}));
}

}  // namespace

TEST_F(Handover, WhatCannotBeTakenIsSetAsideAndTheTakeGoesOn) {
  const Untakeable cases[] = {
      {"a folder", [](const auto& at) { std::filesystem::create_directories(at / "inside"); },
       "spool.taking.not-a-file"},
      {"a link to a spool",
       [](const auto& at) {
         write_spool(at.parent_path().parent_path() / "elsewhere", {run_of(9)});
         std::filesystem::create_symlink("../elsewhere", at);
       },
       "spool.taking.not-a-file"},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "spool.taking.not-a-file"},
      {"a spool others may write",
       [](const auto& at) {
         write_spool(at, {run_of(9)});
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       },
       "spool.taking.others-may-write"},
      {"a spool of two names",
       [](const auto& at) {
         write_spool(at, {run_of(9)});
         std::filesystem::create_hard_link(at, at.parent_path().parent_path() / "second-name");
       },
       "spool.taking.others-may-write"},
      {"a spool the user cannot read",
       [](const auto& at) {
         write_spool(at, {run_of(9)});
         ASSERT_EQ(::chmod(at.c_str(), 0), 0);
       },
       "spool.taking.unreadable"},
  };
  for (const auto& c : cases) check_set_aside(base.path(), c);
}

class HandoverAsRoot : public test::AsRoot<Handover> {};

TEST_F(HandoverAsRoot, WhatCannotBeTakenIsSetAsideAndTheTakeGoesOn) {
  const Untakeable cases[] = {
      {"another user's spool",
       [](const auto& at) {
         write_spool(at, {run_of(9)});
         ASSERT_EQ(::chmod(at.c_str(), 0644), 0);
         ASSERT_EQ(::chown(at.c_str(), test::kOtherUser, test::kOtherUser), 0);
       },
       "spool.taking.others-may-write"},
      {"another user's spool the user cannot read",
       [](const auto& at) {
         write_spool(at, {run_of(9)});
         ASSERT_EQ(::chown(at.c_str(), test::kOtherUser, test::kOtherUser), 0);
       },
       "spool.taking.unreadable"},
      {"another user's folder",
       [](const auto& at) {
         std::filesystem::create_directories(at);
         ASSERT_EQ(::chown(at.c_str(), test::kOtherUser, test::kOtherUser), 0);
       },
       "spool.taking.not-a-file"},
  };
  for (const auto& c : cases) check_set_aside(base.path(), c);
}

// The runs' folder is the user's alone: one that others may enter is made
// private again by the next run, before it writes.
TEST_F(Handover, TheRunsFolderIsMadePrivateAgain) {
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  std::filesystem::create_directories(runs);
  ASSERT_EQ(::chmod(runs.c_str(), 0777), 0);
  ASSERT_TRUE(hand_over(folder, run_of(1), false));
  EXPECT_EQ(test::mode_of(runs), 0700);
  ASSERT_EQ(::chmod(runs.c_str(), 0755), 0);
  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  EXPECT_EQ(test::mode_of(runs), 0700);
}

// Another user's hand in the runs' folder (made 0777 by anyone): their spool
// receives none of the user's records, their forged run's file is never
// stored, and the folder is the user's alone again. A runs' folder another
// user owns is set aside, and a new one made.
TEST_F(HandoverAsRoot, AnotherUsersFilesInTheRunsFolderAreNeitherFedNorTaken) {
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  std::filesystem::create_directories(runs);
  ASSERT_EQ(::chmod(runs.c_str(), 0777), 0);
  const auto theirs = runs / "spool";
  test::write_file(theirs, "");
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser), 0);
  const auto forged = runs / (run_of(9).session_id + ".json");
  test::write_file(forged, run_file_text(run_of(9)));
  ASSERT_EQ(::chown(forged.c_str(), test::kOtherUser, test::kOtherUser), 0);

  ASSERT_TRUE(hand_over(folder, run_of(1), false));
  EXPECT_EQ(test::read_file(theirs), "") << "the user's record went to another user's file";
  EXPECT_EQ(test::mode_of(runs), 0700);
  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  EXPECT_EQ(stored_sessions(store), (std::set<std::string>{run_of(1).session_id}));
  EXPECT_EQ(names_in(runs),
            (std::set<std::string>{"spool.taking.others-may-write",
                                   run_of(9).session_id + ".json.others-may-write"}));

  ASSERT_EQ(::chown(runs.c_str(), test::kOtherUser, test::kOtherUser), 0);
  ASSERT_TRUE(hand_over(folder, run_of(2), false));
  EXPECT_TRUE(std::filesystem::is_directory(db.parent_path() / "runs.others-may-write"));
  struct stat st {};
  ASSERT_EQ(::stat(runs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  EXPECT_EQ(stored_sessions(store), (std::set<std::string>{run_of(2).session_id}));
}

// A run held in its write past the taker's wait (a stop, a slow disk) loses
// nothing, whether its write comes once the taker has removed the spool (the
// run then finds its spool gone and writes a file of its own) or between the
// taker's reading and its removal (the taker reads on to the end).
TEST_F(Handover, ARunHeldPastTheTakersWaitLosesNothing) {
  for (const bool before_removal : {false, true}) {
    SCOPED_TRACE(before_removal ? "written before the removal" : "written after it");
    const auto own_db = base / (before_removal ? "before" : "after") / "events.db";
    const auto folder = store_folder(own_db);
    auto store = EventStore::open(own_db);
    write_spool(own_db.parent_path() / "runs" / "spool", {run_of(1)});
    static std::mutex m;
    static std::condition_variable cv;
    static int step;  // 1: the run holds the spool; 2: it may write; 3: it wrote
    static bool wait_in_take;
    step = 0;
    wait_in_take = before_removal;
    spool_writers_wait_ms = 1;
    spool_write_hook = [](bool locked) {
      if (!locked) return;
      std::unique_lock lock(m);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [] { return step >= 2; });
    };
    spool_take_hook = [] {
      if (!wait_in_take) return;
      std::unique_lock lock(m);
      step = 2;
      cv.notify_all();
      cv.wait(lock, [] { return step == 3; });
    };
    std::thread run([&] {
      EXPECT_TRUE(hand_over(folder, run_of(2), false));
      std::lock_guard lock(m);
      step = 3;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [] { return step >= 1; });
    }
    std::size_t stored = take_runs(folder, store, "machine", "device");
    {
      std::lock_guard lock(m);
      if (step < 2) step = 2;
      cv.notify_all();
    }
    run.join();
    spool_write_hook = nullptr;
    spool_take_hook = nullptr;
    spool_writers_wait_ms = 2000;
    stored += take_runs(folder, store, "machine", "device");
    EXPECT_EQ(stored, 4u);
    EXPECT_EQ(stored_sessions(store),
              (std::set<std::string>{run_of(1).session_id, run_of(2).session_id}));
    EXPECT_TRUE(std::filesystem::is_empty(own_db.parent_path() / "runs"));
  }
}

// What the signal path writes ("ended.<n>.json") is taken as a run's own
// file is; names like it that no run writes are left alone.
TEST_F(Handover, RunsTheSignalPathWroteAreTaken) {
  const auto folder = store_folder(db);
  const auto runs = db.parent_path() / "runs";
  std::filesystem::create_directories(runs);
  test::write_file(runs / "ended.0.json", run_file_text(run_of(1)));
  test::write_file(runs / "ended.999.json", run_file_text(run_of(2)));
  for (const char* name : {"ended.1000.json", "ended.01.json", "ended..json"}) {
    test::write_file(runs / name, run_file_text(run_of(7)));
  }
  auto store = EventStore::open(db);
  EXPECT_EQ(take_runs(folder, store, "machine", "device"), 4u);
  EXPECT_EQ(stored_sessions(store),
            (std::set<std::string>{run_of(1).session_id, run_of(2).session_id}));
  EXPECT_EQ(names_in(runs),
            (std::set<std::string>{"ended.1000.json", "ended.01.json", "ended..json"}));
  const auto names = signal_record_names(run_of(1).session_id);
  EXPECT_EQ(names.count, kSignalRunFiles);
  EXPECT_LT(names.first, kSignalRunFiles);
}

// Something other than a folder at the runs' folder's name (a file, a FIFO,
// a link that leads to no folder) is set aside, by the uploader that meets
// it and by a run, and the folder made again: no run's events are lost to it.
TEST_F(Handover, WhatIsNoFolderAtTheRunsNameIsSetAside) {
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path& at);
  };
  const Case cases[] = {
      {"a file", [](const auto& at) { test::write_file(at, "not a folder"); }},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a dangling link", [](const auto& at) { std::filesystem::create_symlink("nowhere", at); }},
      {"a link to a file",
       [](const auto& at) {
         test::write_file(at.parent_path() / "elsewhere", "x");
         std::filesystem::create_symlink("elsewhere", at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto db = base / c.what / "events.db";
    const auto folder = store_folder(db);
    const auto runs = db.parent_path() / "runs";
    auto store = EventStore::open(db);
    c.make(runs);
    EXPECT_EQ(take_runs(folder, store, "machine", "device"), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(runs)));
    EXPECT_EQ(test::mode_of(runs), 0700);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(db.parent_path() / "runs.not-a-folder")));
    std::filesystem::remove(runs);
    c.make(runs);
    ASSERT_TRUE(hand_over(folder, run_of(1), false));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(db.parent_path() / "runs.not-a-folder.2")));
    EXPECT_EQ(take_runs(folder, store, "machine", "device"), 2u);
  }
}

// What is set aside is removed only where every name it could take is
// taken; one that cannot be renamed for another reason stays where it is.
TEST_F(Handover, SetAsideRemovesOnlyWhenEveryNameIsTaken) {
  const auto folder = platform::Folder::open(base.path());
  const std::string too_long(250, 'n');
  test::write_file(base / too_long, "kept");
  EXPECT_FALSE(set_aside(folder, too_long, kUnreadable));
  EXPECT_EQ(test::read_file(base / too_long), "kept") << "its name set aside would be too long";

  test::write_file(base / "spool", "last");
  test::write_file(base / "spool.unreadable", "");
  for (int n = 2; n <= 1000; ++n) test::write_file(base / ("spool.unreadable." + std::to_string(n)), "");
  EXPECT_TRUE(set_aside(folder, "spool", kUnreadable));
  EXPECT_FALSE(std::filesystem::exists(base / "spool"));
}
