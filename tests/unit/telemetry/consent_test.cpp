/*
 * Checks how the consent record is read, judged, rewritten and combined with a remote answer;
 * tests that touch the disk use their own temporary base folder. They put a file in place, call a
 * function with that folder, and compare the loaded record and its health, the raw bytes or the
 * log. Loading a damaged file yields defaults that differ from those of a missing one. A change
 * loads the record, alters it and writes it back, and keeps the old file when that cannot be read.
 * Remote tests reach their service through an environment variable.
 */
#include "machine_consent/consent.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/as_root.hpp"
#include "support/error_chain.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry_support.hpp"

using namespace vorn;
using namespace vorn::machine_consent;
using vorn::test::TempDir;

namespace {

std::filesystem::path consent_path(const TempDir& base) {
  return base / "device_data/tools_consent.txt";
}

// The arguments do not follow the key order of the file: the tool id comes last and is often left
// at 0. The four numbers in front convert silently into each other, so a swapped pair would still
// compile.
ConsentFile record(std::int32_t value, std::int32_t version, std::int64_t time,
                   std::int32_t user, std::set<std::int32_t> tools = {}, std::int32_t tool = 0) {
  ConsentFile r;
  r.tool_id = tool;
  r.consent_value = value;
  r.consent_version = version;
  r.last_update_time = time;
  r.user_consent_cached_value = user;
  r.tools_notified = std::move(tools);
  return r;
}

// Milliseconds in a day, 24 * 60 * 60 * 1000. The 64-bit type matters: 400 days are
// 34,560,000,000, far beyond 32 bits.
constexpr std::int64_t kDay = 86'400'000;

}  // namespace

// A missing file gives 2 for both choices and asks; a corrupt one gives 1 for both and does not
// ask. One bad value spoils the whole file: a string, a fraction such as 1.0, or 2147483648, one
// above the 32-bit maximum. Absent keys take defaults (version 1, time 0, account 2). The array
// form fills the fields from the left in key order, so `[10, 0]` is tool 10 with choice 0, and a
// seventh element makes it corrupt.
TEST(ConsentFile, LoadingCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    ConsentFile expected;
    ConsentFileHealth health;
    bool opted_in, needed, prompt;
  };
  const Case cases[] = {
      {"missing", std::nullopt, record(2, 1, 0, 2), ConsentFileHealth::Missing, false, true, true},
      {"empty", "", record(1, 1, 0, 1), ConsentFileHealth::Corrupt, true, false, false},
      {"invalid JSON", "{\"ToolId\": ", record(1, 1, 0, 1), ConsentFileHealth::Corrupt, true, false,
       false},
      {"text after the value", "{} x", record(1, 1, 0, 1), ConsentFileHealth::Corrupt, true, false,
       false},
      {"wrong type", R"({"ConsentValue": "1"})", record(1, 1, 0, 1), ConsentFileHealth::Corrupt,
       true, false, false},
      {"out of range", R"({"ConsentValue": 2147483648})", record(1, 1, 0, 1),
       ConsentFileHealth::Corrupt, true, false, false},
      {"a float", R"({"ConsentValue": 1.0})", record(1, 1, 0, 1), ConsentFileHealth::Corrupt, true,
       false, false},
      {"only ConsentValue", R"({"ConsentValue": 1})", record(1, 1, 0, 2),
       ConsentFileHealth::Healthy, true, true, false},
      {"unknown keys ignored", R"({"Other": [1, {}], "ConsentValue": 0, "ConsentVersion": 1})",
       record(0, 1, 0, 2), ConsentFileHealth::Healthy, false, true, false},
      {"version 0 is undecided", R"({"ConsentValue": 1, "ConsentVersion": 0})",
       record(1, 0, 0, 2), ConsentFileHealth::Healthy, false, true, true},
      {"user consent governs", R"({"ConsentValue": 1, "UserConsentCachedValue": 0})",
       record(1, 1, 0, 0), ConsentFileHealth::Healthy, false, false, false},
      {"array form", "[10, 1, 1, 5, 2, [3, 10, 3]]", record(1, 1, 5, 2, {3, 10}, 10),
       ConsentFileHealth::Healthy, true, true, true},
      {"short array form", "[10, 0]", record(0, 1, 0, 2, {}, 10), ConsentFileHealth::Healthy,
       false, true, false},
      {"array too long", "[10, 0, 1, 0, 2, [], 7]", record(1, 1, 0, 1),
       ConsentFileHealth::Corrupt, true, false, false},
      {"not an object", "true", record(1, 1, 0, 1), ConsentFileHealth::Corrupt, true, false, false},
  };
  for (const auto& c : cases) {
    TempDir base;
    if (c.content) test::write_file(consent_path(base), *c.content);
    test::LogLines log;
    auto [loaded, health] = load_consent(base.path());
    EXPECT_EQ(loaded, c.expected) << c.name;
    EXPECT_EQ(health, c.health) << c.name;
    EXPECT_EQ(consent_file_state(base.path()), c.health) << c.name;
    EXPECT_EQ(is_opted_in(base.path()), c.opted_in) << c.name;
    EXPECT_EQ(consent_needed(base.path()), c.needed) << c.name;
    EXPECT_EQ(consent_prompt_needed(base.path()), c.prompt) << c.name;
    if (log.available()) {
      // Each of the five calls above reads the file afresh and warns once, hence 5 for a corrupt
      // file. Adding or removing a call here means changing that number.
      EXPECT_EQ(log.matching("WARN Corrupt consent file with file present \u2014 assuming opt-in "
                             "based on file existence; please repair tools_consent.txt path=")
                    .size(),
                health == ConsentFileHealth::Corrupt ? 5u : 0u)
          << c.name;
    }
  }
}

// The limit is inclusive: at exactly 365 days the question returns, one millisecond earlier it
// does not. `now` is passed in, so the result does not depend on the clock. For the smallest time
// here, `now` minus the stored time does not fit in 64 bits, and the expected answer is not to
// ask. Time 1 is merely very old and asks.
TEST(ConsentFile, PromptAgain365DaysAfterALocalChoice) {
  const std::int64_t now = 1'760'000'000'000;
  struct Case {
    ConsentFile r;
    bool ask;
  };
  const Case cases[] = {
      {record(1, 1, now - 364 * kDay, 2), false},
      {record(0, 1, now - 365 * kDay + 1, 2), false},
      {record(0, 1, now - 365 * kDay, 2), true},
      {record(1, 1, now - 400 * kDay, 2), true},
      {record(1, 1, now - 400 * kDay, 1), false},  // the account decides
      {record(1, 1, now + kDay, 2), false},         // a time in the future stands
      {record(1, 1, std::numeric_limits<std::int64_t>::min() + 1, 2), false},
      {record(1, 1, 1, 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consent_prompt_needed(c.r, now), c.ask) << c.r.last_update_time;
  }
}

// The tools are passed as 10, 3 and written as 3, 10 because the set keeps them sorted. The text
// has no newline at its end, and an empty set stays on one line.
TEST(ConsentFile, WrittenPrettyInKeyOrder) {
  EXPECT_EQ(serialize_consent_file(record(0, 1, 1700000000123, 2, {10, 3}, 10)),
            "{\n"
            "  \"ToolId\": 10,\n"
            "  \"ConsentValue\": 0,\n"
            "  \"ConsentVersion\": 1,\n"
            "  \"LastUpdateTime\": 1700000000123,\n"
            "  \"UserConsentCachedValue\": 2,\n"
            "  \"ToolsNotified\": [\n"
            "    3,\n"
            "    10\n"
            "  ]\n"
            "}");
  EXPECT_EQ(serialize_consent_file(ConsentFile{}),
            "{\n  \"ToolId\": 0,\n  \"ConsentValue\": 2,\n  \"ConsentVersion\": 1,\n"
            "  \"LastUpdateTime\": 0,\n  \"UserConsentCachedValue\": 2,\n  \"ToolsNotified\": []\n}");
}

TEST(ConsentFile, SavingALocalChoice) {
  TempDir base;
  // The clock is read on both sides of the save because the stamp is taken inside it. Setting the
  // time to 0 afterwards lets the rest of the record be compared whole.
  const auto before = now_millis();
  save_consent(10, 0, base.path());
  auto [r, health] = load_consent(base.path());
  EXPECT_EQ(health, ConsentFileHealth::Healthy);
  EXPECT_GE(r.last_update_time, before);
  EXPECT_LE(r.last_update_time, now_millis());
  r.last_update_time = 0;
  EXPECT_EQ(r, record(0, 1, 0, 2, {10}, 10));

  // Over a corrupt file: its defaults plus the change; the file is set aside
  // as it was.
  test::write_file(consent_path(base), "garbage", 0640);
  save_consent(7, 1, base.path());
  std::tie(r, health) = load_consent(base.path());
  r.last_update_time = 0;
  // The account choice of 1 comes from the defaults for a corrupt file, which the save keeps and
  // writes out as part of a healthy record.
  EXPECT_EQ(r, record(1, 1, 0, 1, {7}, 7));
  EXPECT_EQ(test::read_file(base / "device_data/tools_consent.txt.damaged"), "garbage");
  EXPECT_EQ(test::file_mode(consent_path(base)), 0640u) << "mode kept";
}

// A record that is there but cannot be read (here a remnant past the size
// limit) may hold another tool's choice: no change is saved over it. A local
// choice fails naming the file; a remote answer is only logged.
TEST(ConsentFile, RecordThatCannotBeReadIsKept) {
  TempDir base;
  const auto path = consent_path(base);
  // Twice the limit of 1 MiB, as a sparse file that reads as zeros. It is refused for its size, so
  // it is not treated as corrupt and set aside like the garbage in the test above.
  test::write_sparse_file(path, std::uintmax_t{2} << 20);
  EXPECT_EQ(test::error_chain_of([&] { record_consent(10, 1, base.path()); }),
            (std::vector<std::string>{
                "failed to read consent file: " + path.string(),
                "failed to read from file `" + path.string() +
                    "`: the file is 2.00 MiB (2097152 bytes), more than the 1.00 MiB it may "
                    "hold"}));
  test::LogLines log;
  apply_remote_consent(base.path(), true);
  if (log.available()) {
    EXPECT_EQ(log.matching("ERROR Failed to save remote consent to local file error=failed to read "
                           "consent file: ")
                  .size(),
              1u);
  }
  EXPECT_EQ(test::file_tree(path.parent_path()), std::set<std::string>{"tools_consent.txt"});
  // Compared inside `EXPECT_TRUE` because `EXPECT_EQ` would print both 2 MiB strings on a failure.
  EXPECT_TRUE(test::read_file(path) == std::string(std::size_t{2} << 20, '\0')) << "changed";
}

// Runs recording their tools' choices and the remote answer at the same
// time: every tool is in the record and the remote answer is kept.
TEST(ConsentFile, ChangesAtTheSameTimeAreAllKept) {
  TempDir base;
  // Known from the start: the first answer forgets the tools told before it.
  apply_remote_consent(base.path(), true);
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        record_consent(t * kEach + i, 1, base.path());
        if (t == 0) apply_remote_consent(base.path(), i % 2 == 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto [r, health] = load_consent(base.path());
  EXPECT_EQ(health, ConsentFileHealth::Healthy);
  std::set<std::int32_t> every;
  for (int id = 0; id < kThreads * kEach; ++id) every.insert(id);
  EXPECT_EQ(r.tools_notified, every);
  EXPECT_EQ(r.user_consent_cached_value, 0);
  // A lock or temporary file left beside the record would show up here.
  EXPECT_EQ(test::file_tree(consent_path(base).parent_path()), std::set<std::string>{"tools_consent.txt"});
}

// Giving a file to another user takes root rights, which is why this test has its own fixture.
class ConsentFileAsRoot : public vorn::test::AsRoot<> {};

// In a folder others may write to, a record another user owns may be
// theirs to have written: it answers for nobody here. It counts as missing
// (the question is asked), a local choice is not saved over it, and the
// record stays as it was. The user's own record there is obeyed.
TEST_F(ConsentFileAsRoot, AnotherUsersRecordIsNotObeyed) {
  const std::string opted_in = R"({"ConsentValue": 1, "UserConsentCachedValue": 1})";
  for (const bool others : {true, false}) {
    SCOPED_TRACE(others ? "another user's" : "the user's own");
    TempDir base;
    const auto path = consent_path(base);
    test::write_file(path, opted_in);
    // Mode 01777 lets everyone create files here, with the sticky bit set, as is usual for /tmp.
    // The owner of the record is then what decides whether it is obeyed.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(01777));
    if (others) {
      ASSERT_EQ(::chown(path.c_str(), test::kOtherUser, test::kOtherUser), 0);
    }
    const std::string refusal =
        "refusing to use file `" + path.string() +
        "`: it belongs to another user (nobody (uid 65534)), who may write to it; remove it or "
        "have your own user make it";
    test::LogLines log;
    const auto [loaded, health] = load_consent(base.path());
    EXPECT_EQ(loaded, others ? record(2, 1, 0, 2) : record(1, 1, 0, 1));
    EXPECT_EQ(health, others ? ConsentFileHealth::Missing : ConsentFileHealth::Healthy);
    EXPECT_EQ(is_opted_in(base.path()), !others);
    if (log.available()) {
      // Two warnings, one from `load_consent` and one from `is_opted_in`. The count is taken
      // before `record_consent` reads the file again.
      EXPECT_EQ(log.matching("WARN " + refusal).size(), others ? 2u : 0u);
    }
    const auto chain = test::error_chain_of([&] { record_consent(10, 1, base.path()); });
    if (others) {
      EXPECT_EQ(chain, (std::vector<std::string>{"failed to read consent file: " + path.string(), refusal}));
      EXPECT_EQ(test::read_file(path), opted_in);
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{"(no error)"});
      EXPECT_EQ(load_consent(base.path()).first.tools_notified, std::set<std::int32_t>{10});
    }
  }
}

// Saving must follow the link to its target. Putting a new file in the link's place would leave
// the real one at `{}`, which loads as undecided, and the two would drift apart.
TEST(ConsentFile, SavedThroughALink) {
  TempDir base;
  auto real = test::write_file(base / "elsewhere/consent.json", "{}");
  std::filesystem::create_directories(base / "device_data");
  std::filesystem::create_symlink(real, consent_path(base));
  save_consent(10, 1, base.path());
  EXPECT_TRUE(std::filesystem::is_symlink(consent_path(base)));
  EXPECT_EQ(load_consent(base.path()).first.consent_value, 1);
  EXPECT_EQ(parse_consent_file(test::read_file(real)).consent_value, 1);
}

// The first answer, from 2 to 1, empties the set of notified tools, while going from a known 0 to
// 1 keeps it. The local choice and its time of 5 stay as they were. Repeating the same answer
// writes nothing, shown by the unchanged modification time and an empty log.
TEST(ConsentFile, RemoteAnswerIsCachedOnce) {
  TempDir base;
  test::write_file(consent_path(base), serialize_consent_file(record(1, 1, 5, 2, {10}, 10)));
  apply_remote_consent(base.path(), true);
  EXPECT_EQ(load_consent(base.path()).first, record(1, 1, 5, 1, {}, 10));
  const std::string written = test::read_file(consent_path(base));

  const auto written_at = std::filesystem::last_write_time(consent_path(base));
  test::LogLines log;
  apply_remote_consent(base.path(), true);
  EXPECT_EQ(std::filesystem::last_write_time(consent_path(base)), written_at);
  if (log.available()) {
    EXPECT_TRUE(log.lines().empty());
  }

  std::filesystem::remove(consent_path(base));
  test::write_file(consent_path(base), written);
  apply_remote_consent(base.path(), false);
  EXPECT_EQ(load_consent(base.path()).first, record(1, 1, 5, 0, {}, 10));
  // A known user consent changing keeps the tools that were told.
  test::write_file(consent_path(base), serialize_consent_file(record(1, 1, 5, 0, {10}, 10)));
  apply_remote_consent(base.path(), true);
  EXPECT_EQ(load_consent(base.path()).first.tools_notified, std::set<std::int32_t>{10});
}

TEST(ConsentFile, Status) {
  struct Case {
    std::optional<ConsentFile> r;
    ConsentStatus expected;
  };
  // The expected values are listed by position, with six booleans before the health. Reordering
  // those booleans in `ConsentStatus` would still compile and silently change what these rows
  // check.
  const Case cases[] = {
      {std::nullopt, {false, false, false, false, false, false, ConsentFileHealth::Missing}},
      {record(1, 1, 5, 2), {true, false, true, false, true, false, ConsentFileHealth::Healthy}},
      {record(1, 1, 5, 0), {true, false, false, true, true, true, ConsentFileHealth::Healthy}},
      {record(2, 1, 5, 1), {false, true, true, true, false, true, ConsentFileHealth::Healthy}},
  };
  for (const auto& c : cases) {
    TempDir base;
    if (c.r) test::write_file(consent_path(base), serialize_consent_file(*c.r));
    EXPECT_EQ(consent_status(base.path()), c.expected);
  }
}

// The configured address ends in a slash, and the path must be joined to it without doubling that
// slash.
TEST(RemoteConsent, QueryUrl) {
  test::ScopedEnv env{{"VORN_CONSENT_URL", "http://127.0.0.1:9/"}};
  EXPECT_EQ(consent_query_url("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "http://127.0.0.1:9/machine_user_consent?machine_id=0f8fad5b-d9cb-469f-a165-70867728950e");
  // A device id is whatever the shared file holds: it stays one query value.
  EXPECT_EQ(consent_query_url("{0F8FAD5B-D9CB-469F-A165-70867728950E}&x=1"),
            "http://127.0.0.1:9/machine_user_consent?machine_id=%7B0F8FAD5B-D9CB-469F-A165-"
            "70867728950E%7D%26x%3D1");
}

// A boolean is stored as 1 or 0. Null, a missing key, another type, an error status and unparsable
// text store nothing and do not throw; they differ in the line logged. The base folder starts
// empty, so storing nothing shows as no consent file.
TEST(RemoteConsent, Replies) {
  struct Case {
    test::FakeService::Reply reply;
    std::optional<std::int32_t> cached;  // UserConsentCachedValue afterwards; none: no file
    std::string logged;
  };
  const Case cases[] = {
      {{200, R"({"machine_user_consent": true})"}, 1, "INFO Updated cached user consent from remote consent=true"},
      {{200, R"({"machine_user_consent": false})"}, 0, "INFO Updated cached user consent from remote consent=false"},
      {{200, R"({"machine_user_consent": null})"}, std::nullopt, "DEBUG Remote consent fetch returned no decision"},
      {{200, R"({"other": 1})"}, std::nullopt, "DEBUG Remote consent fetch returned no decision"},
      {{200, R"({"machine_user_consent": "yes"})"}, std::nullopt,
       "WARN Unexpected machine_user_consent value other=\"yes\""},
      {{404, "nope"}, std::nullopt,
       "DEBUG Remote consent fetch failed (non-fatal) error=consent fetch failed with status 404 Not Found"},
      {{503, ""}, std::nullopt,
       "DEBUG Remote consent fetch failed (non-fatal) error=consent fetch failed with status 503 "
       "Service Unavailable"},
      {{200, "not json"}, std::nullopt,
       "DEBUG Remote consent fetch failed (non-fatal) error=failed to parse consent response JSON"},
  };
  for (const auto& c : cases) {
    test::FakeService service({c.reply});
    test::ScopedEnv env{{"VORN_CONSENT_URL", service.origin()}};
    TempDir base;
    test::LogLines log;
    refresh_remote_consent(base.path());
    // Read after the refresh, which creates the id when there is none. The request target must end
    // in exactly the file's content, so the file holds the id with no newline.
    const std::string device = test::read_file(base / "device_data/device_id.txt");
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/machine_user_consent?machine_id=" + device);
    EXPECT_EQ(received[0].authorization, "");
    if (c.cached) {
      EXPECT_EQ(load_consent(base.path()).first.user_consent_cached_value, *c.cached);
    } else {
      EXPECT_FALSE(std::filesystem::exists(consent_path(base))) << c.reply.body;
    }
    if (log.available()) {
      bool found = false;
      for (const auto& line : log.lines()) found = found || line.starts_with(c.logged);
      EXPECT_TRUE(found) << c.logged;
    }
  }
}

// A refused connection does not throw. The device id exists afterwards because it is part of the
// request address and so is needed before a connection is tried.
TEST(RemoteConsent, UnreachableServiceChangesNothing) {
  test::ScopedEnv env{{"VORN_CONSENT_URL", test::refused_url("")}};
  TempDir base;
  refresh_remote_consent(base.path());
  EXPECT_FALSE(std::filesystem::exists(consent_path(base)));
  EXPECT_TRUE(std::filesystem::exists(base / "device_data/device_id.txt"));
}

// Having no service to ask is a normal state: the call returns, creates no consent file and logs
// the skip as its last line.
TEST(RemoteConsent, NoServiceConfiguredAsksNobody) {
  test::ScopedEnv env{{"VORN_CONSENT_URL", ""}};
  TempDir base;
  test::LogLines log;
  refresh_remote_consent(base.path());
  EXPECT_FALSE(std::filesystem::exists(consent_path(base)));
  if (log.available()) {
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(
        "DEBUG Remote consent fetch skipped: no consent service is configured"))
        << lines.back();
  }
}
