/*
 * Checks how stored telemetry events reach an endpoint in the background, either through an
 * uploader run that holds a lock file beside the store or through a session's flush thread and its
 * close. The uploader tests fill a store, call run_uploader in this process, and compare what a
 * local endpoint received with the rows left behind. The session tests log events, then look at
 * the requests, the rows and the log lines after close. Environment variables point the code at
 * the local endpoint, so they are set before the uploader or session starts. The lock and back-off
 * files carry the store's name and decide whether another uploader may work.
 */
#include "devtelemetry/background.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/handover.hpp"
#include "devtelemetry/session.hpp"
#include "devtelemetry/uploader.hpp"
#include "devtelemetry/uploader_process.hpp"
#include "support/fault_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/telemetry/front_support.hpp"
#include "unit/telemetry/telemetry_support.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;
using namespace std::chrono_literals;
using vorn::test::TempDir;

namespace {

// A file that is missing or can't be opened reads as an empty string, so a comparison with the
// expected text fails instead of throwing.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Moves both the access and the modification time back from now by the given age. A failed ASSERT
// returns from this helper alone; the calling test goes on, marked as failed.
void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= age.count();
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The number of events in each upload the endpoint was sent.
std::vector<std::size_t> batch_sizes(const test::FakeService& service) {
  // at() throws on a body without message.data, so a malformed upload fails the test instead of
  // counting as an empty batch.
  std::vector<std::size_t> sizes;
  for (const auto& r : service.received())
    sizes.push_back(nlohmann::json::parse(r.body).at("message").at("data").size());
  return sizes;
}

// Sessions started with this config keep their store at telemetry/events.db under data_dir, the
// same path as the fixture's `db`; that is why tests can read the rows there. A caller that picks
// External sets external_path itself.
TelemetryConfig config_for(const TempDir& base, UploaderStrategy::Kind kind) {
  TelemetryConfig c;
  c.app_name = "test_app";
  c.app_version = "test/1.0";
  c.logger_name = "test_events";
  c.data_dir = base.path();
  c.uploader.kind = kind;
  c.tool_id = 10;
  c.essential = true;
  return c;
}

// `db` is built from `base`, and members are initialised in the order they are declared, so `base`
// has to stay above it.
class Background : public ::testing::Test {
 protected:
  // Both resets act on state kept in the process, which would otherwise carry over from one test
  // to the next in the same run.
  void SetUp() override {
    reset_cap_state_for_tests();
    reset_upload_sequence_for_tests();
  }
  TempDir base;
  std::filesystem::path db = base / "telemetry/events.db";
  // An uploader run here ends once the store is empty, without waiting for
  // more runs.
  test::ScopedEnv no_linger{{"DEVTELEMETRY_LINGER_MS", "0"}};
};

}  // namespace

// Another process's hold on the lock file: a descriptor of its own, locked
// as FileLock locks (flock), which the kernel tells apart from this test's.
class HeldElsewhere {
 public:
  // Opens without O_CREAT, so the lock file must exist beforehand. LOCK_NB turns a lock that is
  // already taken into a failed expectation rather than a hang, and O_CLOEXEC keeps a program
  // started meanwhile from inheriting the descriptor and with it the lock. EXPECT is used because
  // ASSERT's return is not allowed in a constructor.
  explicit HeldElsewhere(const std::filesystem::path& lock_file)
      : fd_(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the one descriptor of this open file gives up its flock; the file itself stays on
  // disk.
  ~HeldElsewhere() { ::close(fd_); }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // counts on it.
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

 private:
  int fd_;
};

// The lock is taken when nobody holds it, whatever file its holder left and
// however old (a holder killed by SIGKILL leaves one): at once, the pid
// written over what was there, the file made 0600; it is refused while
// another holds it, whose file is left as it is. A run asking whether an
// uploader is at work hears yes only while one holds it.
TEST(UploadLock, IsTakenUnlessHeldAndHoldsThePid) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> left_age;  // a file left behind; none: no file
    bool held;
  };
  // Free and held locks both come with a fresh and an hour-old file, so a decision made by age
  // instead of by the kernel's lock would fail one of the rows.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"left a moment ago", 1s, false},
      {"left long ago", 3600s, false},
      {"held by another", 1s, true},
      {"held by another for long", 3600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto store = dir / "events.db";
    const auto lock_file = dir / "events.db.upload.lock";
    const auto folder = platform::Folder::open(dir.path());
    if (c.left_age) {
      // The old content and the mode 0644 both differ from what is expected after taking the lock,
      // so the checks below show that the file was rewritten and its mode tightened to 0600.
      std::ofstream(lock_file) << "4242";
      ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
      // Has to follow the write, which would set the modification time back to now.
      set_age(lock_file, *c.left_age);
    }
    std::optional<HeldElsewhere> other;
    if (c.held) other.emplace(lock_file);
    // Asking must leave the lock as it was: the acquire right after it still has to succeed when
    // nobody holds it.
    EXPECT_EQ(upload_lock_held(folder, store), c.held);
    auto lock = acquire_upload_lock(store);
    EXPECT_EQ(lock.has_value(), !c.held);
    if (!c.held) {
      EXPECT_EQ(lock->path(), lock_file);
      EXPECT_EQ(read_all(lock_file), std::to_string(::getpid()));
      EXPECT_EQ(test::mode_of(lock_file), 0600);
      EXPECT_TRUE(upload_lock_held(folder, store));
      // A second taker in the same process is refused too, since flock belongs to the open file
      // and not to the process, and a second open makes a lock owner of its own.
      EXPECT_FALSE(acquire_upload_lock(store)) << "a second taker, while it is held";
      lock->release();
      EXPECT_FALSE(std::filesystem::exists(lock_file));
      EXPECT_FALSE(upload_lock_held(folder, store));
    } else {
      EXPECT_EQ(read_all(lock_file), "4242") << "a held lock is left alone";
    }
  }
  // The store's extension is replaced by .db before the suffix is added: store.sqlite gives
  // store.db.upload.lock, while events.db keeps its name.
  EXPECT_EQ(upload_lock_path("/data/store.sqlite"), "/data/store.db.upload.lock");
  EXPECT_EQ(upload_lock_path("/data/events.db"), "/data/events.db.upload.lock");
}

// Something other than a file at the lock's name or the back-off's (a
// folder, a FIFO, a link) is no uploader at work and no back-off to a run;
// the uploader sets it aside, takes the lock, and backs off after a failed
// upload as ever.
TEST(UploadLock, WhatIsNoFileAtItsNamesIsSetAside) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(const std::filesystem::path& at);
  };
  // Each kind needs care of its own: the folder isn't empty, so a plain rmdir can't remove it;
  // opening a FIFO can block until its other end is opened; a link could lead a write to a file
  // elsewhere, or to none.
  const Case cases[] = {
      {"a folder", [](const auto& at) { std::filesystem::create_directories(at / "inside"); }},
      {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a file", [](const auto& at) { std::filesystem::create_symlink("/etc/passwd", at); }},
      {"a dangling link", [](const auto& at) { std::filesystem::create_symlink("nowhere", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto store = dir / "events.db";
    const auto lock_file = dir / "events.db.upload.lock";
    const auto backoff = dir / "events.db.upload.backoff";
    const auto folder = platform::Folder::open(dir.path());
    c.make(lock_file);
    c.make(backoff);
    // Asked while the wrong things still stand at both names, before the uploader's calls have
    // moved them.
    EXPECT_FALSE(upload_lock_held(folder, store));
    EXPECT_FALSE(uploads_backed_off(folder, store));
    auto lock = acquire_upload_lock(store);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(read_all(lock_file), std::to_string(::getpid()));
    EXPECT_TRUE(upload_lock_held(folder, store));
    // symlink_status looks at the link itself. A plain exists() follows it and would report the
    // dangling link, once set aside, as missing.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / "events.db.upload.lock.not-a-file")));
    // The back-off name still has to be cleared here, as taking the lock dealt with the lock's
    // name. After this first failure the file holds 1.
    note_failed_upload(folder, store);
    EXPECT_EQ(read_all(backoff), "1");
    EXPECT_TRUE(uploads_backed_off(folder, store));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / "events.db.upload.backoff.not-a-file")));
    lock->release();
  }
}

// With 300 events and batches of up to 128, the run sends 128, 128 and 44, deleting a batch's rows
// after its upload succeeds. The messages are compared as a whole, so their order is checked as
// well.
TEST_F(Background, UploaderSendsTheBacklogInBatchesAndLetsGoOfTheLock) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", ""}};
  {
    // The inner block closes this store before the uploader opens the same file. The session is
    // registered before events are inserted under its id.
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    for (int i = 0; i < 300; ++i) store.insert_event("s1", "a", "1", Event("e"));
  }
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devtelemetry-uploader: uploading batch of 128 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 128 events\n"
            "devtelemetry-uploader: uploading batch of 128 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 128 events\n"
            "devtelemetry-uploader: uploading batch of 44 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 44 events\n"
            "devtelemetry-uploader: no more events to upload\n");
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_TRUE(test::stored_rows(db).empty());
  EXPECT_FALSE(std::filesystem::exists(upload_lock_path(db)));
}

// 130 events make one full batch and 2 left over, so a run that carried on after the failure would
// show a second request. The rows must end unclaimed for a later uploader to pick them up.
TEST_F(Background, UploaderAgainstAFailingEndpointKeepsEverythingPending) {
  test::FakeService endpoint({test::FakeReply{400, "bad"}});
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", std::nullopt}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    for (int i = 0; i < 130; ++i) store.insert_event("s1", "a", "1", Event("e"));
  }
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet unless asked";
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{128})) << "stops at the first failure";
  auto rows = test::stored_rows(db);
  EXPECT_EQ(rows.size(), 130u);
  for (const auto& r : rows) EXPECT_FALSE(r.claimed) << "the failed batch is handed back";
  EXPECT_FALSE(std::filesystem::exists(upload_lock_path(db)));
}

TEST_F(Background, UploaderLeavesAnotherUploadersLockAndRefusesOtherFiles) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", "1"}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    store.insert_event("s1", "a", "1", Event("e"));
  }
  // HeldElsewhere opens the lock file without creating it, so it is made here first.
  std::ofstream(upload_lock_path(db)) << "1";
  {
    // The inner block ends this hold before the second half of the test, where the refusal must
    // come from the store's name and not from a lock.
    HeldElsewhere other(upload_lock_path(db));
    testing::internal::CaptureStderr();
    run_uploader(db);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "devtelemetry-uploader: another uploader is running, exiting\n");
  }
  // The uploader that gave way must not remove a lock file it didn't take.
  EXPECT_TRUE(std::filesystem::exists(upload_lock_path(db)));

  const auto other = base / "notes.sqlite";
  testing::internal::CaptureStderr();
  run_uploader(other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devtelemetry-uploader: refusing " + other.string() + ": not an events.db store\n");
  // The name is refused before anything is opened, so no empty store is left at that path.
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(endpoint.received().empty());
}

// A redirect deletes no event: the uploader keeps them all, notes the
// failure, and once the endpoint answers 200 a later uploader sends each once.
TEST_F(Background, ARedirectDeletesNoEvent) {
  // The replies are given in order: the first run gets the 301, the second the 200.
  test::FakeService endpoint({test::FakeReply{301, "", {}, {{"Location", "/moved"}}},
                              test::FakeReply{200, "{}"}});
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    for (int i = 0; i < 3; ++i) store.insert_event("s1", "a", "1", Event("e"));
  }
  run_uploader(db);
  // One request means the redirect was not followed, since the same server would have recorded a
  // second one.
  ASSERT_EQ(endpoint.received().size(), 1u);
  EXPECT_EQ(test::stored_rows(db).size(), 3u);
  const auto folder = platform::Folder::open(db.parent_path());
  EXPECT_TRUE(uploads_backed_off(folder, db));
  // Drops the back-off the first run noted, standing in for the time passing before a later
  // uploader runs.
  clear_failed_uploads(folder, db);
  run_uploader(db);
  const auto received = endpoint.received();
  ASSERT_EQ(received.size(), 2u);
  const auto sent = nlohmann::json::parse(received[1].body)["message"]["data"];
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent, nlohmann::json::parse(received[0].body)["message"]["data"]) << "the same events";
  EXPECT_TRUE(test::stored_rows(db).empty());
}

// A store that cannot be opened (something else at its name) counts as a
// failed upload: runs start no uploader that would fail at once for a
// while, and their spool keeps to its room meanwhile.
TEST_F(Background, AStoreThatCannotBeOpenedBacksUploadsOff) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  // Puts a folder at the store's own name. It also creates the parent, which the Folder::open
  // below needs.
  std::filesystem::create_directories(db);
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open store"), std::string::npos);
  const auto folder = platform::Folder::open(db.parent_path());
  EXPECT_TRUE(uploads_backed_off(folder, db));
  EXPECT_EQ(reason_to_start_no_uploader(db), "uploads back off after a failed one");
  EXPECT_FALSE(std::filesystem::exists(upload_lock_path(db)));
}

namespace {

// The release hook's lambda captures nothing, so the store's path and the mark that it has run
// pass through these globals. The test sets both before installing the hook.
std::filesystem::path g_release_db;
bool g_handed_at_release = false;

}  // namespace

// A run that hands its events over as the uploader lets go of its lock (it
// found the lock held, and started none) is sent by that uploader's look
// after the release.
TEST_F(Background, TheUploaderLooksOnceMoreAfterLettingGoOfTheLock) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    store.insert_event("s1", "a", "1", Event("e"));
  }
  g_release_db = db;
  g_handed_at_release = false;
  uploader_release_hook = [] {
    // The uploader takes and releases the lock again for its second look, which calls the hook
    // again. Without this guard that release would hand over the late run once more.
    if (std::exchange(g_handed_at_release, true)) return;
    HandedRun late{"00000000-0000-4000-8000-00000000000a", "app", "app/1.0", {}};
    late.events.push_back(Event("late"));
    const auto folder = store_folder(g_release_db);
    // The hook runs just before the release, so a run arriving now would start no uploader of its
    // own and depends on the one that is finishing.
    EXPECT_TRUE(upload_lock_held(folder, g_release_db)) << "the run finds the lock held";
    EXPECT_TRUE(hand_over(folder, late, false));
  };
  run_uploader(db);
  // The hook is global and would otherwise fire in later tests that run an uploader.
  uploader_release_hook = nullptr;
  ASSERT_TRUE(g_handed_at_release);
  std::vector<std::string> names;
  for (const auto& r : endpoint.received()) {
    const auto body = nlohmann::json::parse(r.body);
    for (const auto& e : body["message"]["data"]) names.push_back(e["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"e", "late"}));
  EXPECT_TRUE(test::stored_rows(db).empty());
}

TEST_F(Background, FlushThreadUploadsWhileRunningAndCloseEndsItOnce) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto session = Session::start(config_for(base, UploaderStrategy::Kind::InProcess));
  // Shortened before the thread is spawned, so its first wait already uses the 50 ms values.
  session->set_flush_timing_for_tests(50ms, 50ms);
  for (int i = 0; i < 3; ++i) session->log_event(Event("e"));
  Session::spawn_flush_thread(session);
  // Waits up to 200 times 10 ms, 2 seconds, for the first upload. The three events were logged
  // before the thread began, so they arrive as one batch of 3.
  for (int i = 0; i < 200 && endpoint.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{3}));
  session->log_event(Event("late"));
  session->close();
  // The second close must do no more than log that it was ignored; the counts of 1 below would
  // show a repeated shutdown.
  session->close();
  EXPECT_TRUE(test::stored_rows(db).empty()) << "the hand-over took the late event";
  EXPECT_EQ(log.matching("DEBUG close() called twice; ignoring").size(), 1u);
  EXPECT_EQ(log.matching("INFO Closing telemetry session").size(), 1u);
}

// An upload pass under way when the session closes is ended, not waited
// for: its events stay stored for the uploader that close starts.
TEST_F(Background, CloseDoesNotWaitForAnEndpointThatNeverAnswers) {
  test::FaultReply silent;
  // Far longer than the limit checked below, so a close that waited for the answer could not pass.
  silent.delay = std::chrono::minutes(10);
  // The handler refers to `silent`, which is declared first and so outlives the server.
  test::FaultServer endpoint([&](const test::FaultRequest&) { return silent; });
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  auto config = config_for(base, UploaderStrategy::Kind::External);
  // Starts and exits successfully without uploading, so the rows stay as close left them and can
  // be checked.
  config.uploader.external_path = "/bin/true";
  auto session = Session::start(config);
  session->set_flush_timing_for_tests(10ms, 10ms);
  for (int i = 0; i < 3; ++i) session->log_event(Event("e"));
  Session::spawn_flush_thread(session);
  // Close must meet an upload already under way, so the test waits up to 5 seconds for the
  // endpoint to see the request.
  for (int i = 0; i < 500 && endpoint.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  const auto rows = test::stored_rows(db);
  ASSERT_EQ(rows.size(), 3u);
  // Ending the pass has to give its claim on the rows back, or the next uploader would not find
  // them pending.
  for (const auto& r : rows) EXPECT_FALSE(r.claimed);
  EXPECT_EQ(endpoint.requests().size(), 1u) << "no further pass at close";
}

TEST_F(Background, DisabledUploadsHaveNoThreadAndCloseHandsNothingOver) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto session = Session::start(config_for(base, UploaderStrategy::Kind::Disabled));
  session->log_event(Event("e"));
  session->close();
  EXPECT_EQ(log.matching("DEBUG Uploader disabled, skipping close flush").size(), 1u);
  // The event is still stored, so disabling uploads stops the sending and not the recording.
  EXPECT_EQ(test::stored_rows(db).size(), 1u);
  EXPECT_TRUE(endpoint.received().empty());
}

TEST_F(Background, UploaderThatCannotStartIsRecordedAndReplacedByOneDrain) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto config = config_for(base, UploaderStrategy::Kind::External);
  // No file exists at this path, so the start fails with ENOENT, the code expected in the record
  // below.
  config.uploader.external_path = base / "no-such-uploader";
  auto session = Session::start(config);
  session->log_event(Event("e"));
  session->close();
  ASSERT_EQ(endpoint.received().size(), 1u) << "one blocking drain";
  auto sent = nlohmann::json::parse(endpoint.received().front().body)["message"]["data"];
  // The logged event comes first and the record of the failed start second. Both travel in the
  // single request, so the failure is stored before the blocking drain reads the store.
  ASSERT_EQ(sent.size(), 2u);
  auto failure = sent[1];
  EXPECT_EQ(failure["name"], "test_events");
  auto extra = failure["extra"];
  EXPECT_EQ(extra["event_name"], "uploader_spawn_failed");
  EXPECT_EQ(extra["event_type"], "telemetry_meta");
  EXPECT_EQ(extra["event_result"], "FAILURE");
  EXPECT_EQ(extra["error_type"], "uploader_spawn");
  EXPECT_EQ(extra["platform"], "linux");
  EXPECT_EQ(extra["uploader_strategy"], "external");
  EXPECT_EQ(extra["mcp_server_version"], "test/1.0");
  EXPECT_EQ(extra["os_error_code"], ENOENT);
  EXPECT_NE(extra["error_message"].get<std::string>().find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(log.matching("WARN Detached uploader spawn failed; falling back to a blocking flush "
                         "strategy=external")
                .size(),
            1u);
}
