/*
 * Checks how the tools manifest is parsed, written, loaded and changed in place. Two small
 * builders, one for records and one for JSON text, feed tables of cases whose name or text goes
 * into the failure message. The first tests work on text and times alone; later ones save into a
 * temporary folder, load the file back and compare. The update tests go through update_at, which
 * loads the file, hands it to a callback and saves only if that returns true. The last two run
 * that path from several threads at once and from child processes killed at random moments.
 */
#include "installer/manifest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/captured_output.hpp"
#include "support/file_tree.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace {

using namespace vorn::installer;
using vorn::test::TempDir;

// The parsed value is dereferenced unchecked, so the text must be a valid RFC 3339 time.
UtcTime utc(const char* text) {
  return *parse_rfc3339(text);
}

// Leaves the version code, file name and checksum unset, so a test sets only the optional field it
// is about. The alias is used twice and therefore copied; the path is used once and moved.
InstalledTool tool(std::string alias, std::filesystem::path path) {
  return InstalledTool{alias, "Display " + alias, "v1.0", std::nullopt, std::move(path),
                       utc("2026-01-02T03:04:05Z"), std::nullopt, std::nullopt};
}

// The five required fields without their braces, so that a case can append more fields to the same
// object. The values have to agree with the `base` record that the reading test compares against.
constexpr const char* kEntry =
    R"("alias": "perfetto", "display_name": "Perfetto", "version": "v48.1", "install_path": "/t/p", "installed_at": "2026-01-02T03:04:05Z")";

// Extra fields go straight after the last required one, so a non-empty `extra` must begin with a
// comma. The three closing braces end the record, the map of tools and the document.
std::string with_entry(const std::string& extra) {
  return std::string(R"({"tools": {"perfetto": {)") + kEntry + extra + "}}}";
}

TEST(ManifestReading, AcceptedForms) {
  // What kEntry alone must parse to. The initializers are positional, and the case that gives
  // records as arrays lists its eight values in this same order.
  const InstalledTool base{"perfetto", "Perfetto", "v48.1", std::nullopt, "/t/p",
                           utc("2026-01-02T03:04:05Z"), std::nullopt, std::nullopt};
  // Works on a copy, so `base` stays intact for the other cases and each case states only how it
  // differs.
  auto changed = [&](auto f) {
    InstalledTool t = base;
    f(t);
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    std::map<std::string, InstalledTool> tools;
  };
  // The offset case expects the unchanged base because 05:04:05 at +02:00 is 03:04:05 in UTC:
  // times are compared as instants, not as written. Unknown keys may even repeat, while a repeated
  // tool key lets the later record win.
  const Case cases[] = {
      {"empty map", "{\"tools\": {}}", {}},
      {"plain entry", with_entry(""), {{"perfetto", base}}},
      {"nulls are unset", with_entry(R"(, "version_code": null, "file_name": null, "checksum": null)"),
       {{"perfetto", base}}},
      {"optionals set", with_entry(R"(, "version_code": 18446744073709551615, "file_name": "f.zip", "checksum": "ab")"),
       {{"perfetto", changed([](InstalledTool& t) {
           // The largest unsigned 64-bit value, 2^64 - 1. Reading it through a signed integer or a
           // double would not give it back exactly.
           t.version_code = 18446744073709551615ull;
           t.file_name = "f.zip";
           t.checksum = "ab";
         })}}},
      {"unknown keys at both levels, repeated",
       std::string(R"({"x": 1, "x": [2], "tools": {"perfetto": {)") + kEntry +
           R"(, "extra": {"a": 1}, "extra": 2}}, "y": null})",
       {{"perfetto", base}}},
      {"a UTC offset", std::string(R"({"tools": {"perfetto": {"alias": "perfetto", "display_name": "Perfetto", "version": "v48.1", "install_path": "/t/p", "installed_at": "2026-01-02T05:04:05+02:00"}}})"),
       {{"perfetto", base}}},
      {"the later of two entries under one key",
       std::string(R"({"tools": {"perfetto": {)") + kEntry + R"(}, "perfetto": {)" + kEntry +
           R"(, "checksum": "later"}}})",
       {{"perfetto", changed([](InstalledTool& t) { t.checksum = "later"; })}}},
      {"white space after the document", "{\"tools\": {}} \n\t ", {}},
      {"records as arrays",
       R"([{"perfetto": ["perfetto", "Perfetto", "v48.1", null, "/t/p", "2026-01-02T03:04:05Z", null, null]}])",
       {{"perfetto", base}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_manifest(c.text).tools, c.tools) << c.what;
    } catch (const std::exception& e) {
      // An exception becomes a failure of this one case, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
}

TEST(ManifestReading, RefusedForms) {
  // Columns count from 1. In the case with `tools` twice, the second key's closing quote is the
  // 21st character, which is where the duplicate is reported. The NUL case has 13 characters
  // before the NUL, hence column 14.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input"},
      {"  \n", "unexpected end of input"},
      {"{}", "missing field `tools` at line 1 column 2"},
      {"{\"tools\": {}, \"tools\": {}}", "duplicate field `tools` at line 1 column 21"},
      {"\xEF\xBB\xBF{\"tools\": {}}", "expected value at line 1 column 1"},
      {"{\"tools\": {}} x", "syntax error"},
      {"{\"tools\": {}}" + std::string(1, '\0'), "parse error at line 1, column 14: unexpected NUL byte (U+0000)"},
      {"{\"tools\": null}", "invalid type: null, expected a map at line 1 column 14"},
      {"[]", "invalid length 0, expected struct ToolManifest with 1 element at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct ToolManifest at line 1 column 1"},
      {"{\"tools\": {\"a\": 5}}", "invalid type: integer `5`, expected struct InstalledTool at line 1 column 18"},
      {R"({"tools": {"a": {"alias": "a"}}})", "missing field `display_name` at line 1 column 30"},
      {R"({"tools": {"a": {"alias": "a", "alias": "b"}}})", "duplicate field `alias` at line 1 column 38"},
      {with_entry(R"(, "version_code": -1)"), "invalid value: integer `-1`, expected u64"},
      {with_entry(R"(, "version_code": 1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with_entry(R"(, "version_code": "7")"), "invalid type: string \"7\", expected u64"},
      {with_entry(R"(, "checksum": 7)"), "invalid type: integer `7`, expected a string"},
      {R"({"tools": {"a": {"alias": "a", "display_name": "A", "version": "1", "install_path": "/p", "installed_at": "yesterday"}}})",
       "invalid value: string \"yesterday\", expected an RFC 3339 date and time"},
      {R"([{"a": ["a", "A", "1", null, "/p"]}])", "invalid length 5, expected struct InstalledTool with 8 elements"},
  };
  for (const auto& [text, fragment] : cases) {
    try {
      parse_manifest(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ManifestError& e) {
      // Only a fragment is looked for, since several cases leave out the position or the text
      // around the message. An exception of another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
          << text << "\n  gave: " << e.what();
    }
  }
}

TEST(ManifestTime, WrittenInUtcWithTheShortestFraction) {
  // The fraction is written with no digits, three, six or nine, whichever is the shortest that
  // loses nothing: .1234567 has seven digits and so is padded to .123456700. An offset can change
  // the day: 23:30 at -04:30 is 04:00 UTC on the next one.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"2026-01-01T23:30:00-04:30", "2026-01-02T04:00:00Z"},
      {"2026-01-02T03:04:05.123Z", "2026-01-02T03:04:05.123Z"},
      {"2026-01-02T03:04:05.1234567Z", "2026-01-02T03:04:05.123456700Z"},
      {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001Z"},
      {"2024-02-29T00:00:00z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = parse_rfc3339(in);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(format_utc_time(*t), out) << in;
  }
  // In turn: a day the month lacks, no zone, hour 24, a point without digits, text after the zone,
  // and a year of two digits.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-02T03:04:05", "2026-01-02T24:00:00Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx", "26-01-02T03:04:05Z"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(ManifestFile, SavedFormAndRoundTrip) {
  TempDir dir;
  const auto file = dir / "deep" / "tools" / "manifest.json";
  ToolManifest empty;
  // Neither `deep` nor `tools` exists yet, so saving has to create the missing parent folders.
  empty.save_to(file);
  EXPECT_EQ(vorn::test::read_file(file), "{\n  \"tools\": {}\n}");

  ToolManifest m;
  auto t = tool("perfetto", "/t/p");
  // The file name stays unset on purpose: the expected text below has no such key, which shows
  // that unset fields are left out and not written as null.
  t.version_code = 7;
  t.checksum = "abc";
  m.insert(t);
  m.save_to(file);
  EXPECT_EQ(vorn::test::read_file(file),
            "{\n  \"tools\": {\n    \"perfetto\": {\n      \"alias\": \"perfetto\",\n"
            "      \"display_name\": \"Display perfetto\",\n      \"version\": \"v1.0\",\n"
            "      \"version_code\": 7,\n      \"install_path\": \"/t/p\",\n"
            "      \"installed_at\": \"2026-01-02T03:04:05Z\",\n      \"checksum\": \"abc\"\n"
            "    }\n  }\n}");
  EXPECT_EQ(ToolManifest::load_from(file), m);

  // A path that is not text cannot be written, and the file stays as it was.
  ToolManifest bad;
  // The byte 0xFF occurs nowhere in valid UTF-8, though a Linux file name may hold it.
  bad.insert(tool("x", std::string("/t/\xFF")));
  auto before = vorn::test::read_file(file);
  try {
    bad.save_to(file);
    ADD_FAILURE() << "saved";
  } catch (const std::exception& e) {
    // The chain runs from the outermost message to its cause.
    EXPECT_EQ(vorn::error_chain(e), (std::vector<std::string>{
                                        "Failed to serialize manifest",
                                        "path contains invalid UTF-8 characters"}));
  }
  EXPECT_EQ(vorn::test::read_file(file), before);
}

// The writer itself follows a link at the manifest's name, keeping the
// shared-folder rule at it: in a folder anyone may write to (as /tmp)
// another user's link is refused and the file it leads to stays as it was;
// the user's own link is written through, keeping its target's mode.
class ManifestFileAsRoot : public vorn::test::AsRoot<> {};

TEST_F(ManifestFileAsRoot, ALinkAtTheNameIsFollowedOnlyAsTheRuleAllows) {
  struct Case {
    const char* what;
    bool others_link;
    std::string error;  // empty: saved through the link
  };
  TempDir dir;
  const auto shared = dir / "tools";
  std::filesystem::create_directory(shared);
  // Set explicitly because the mode given at creation is reduced by the umask. 01777 is writable
  // by everyone with the sticky bit, as /tmp is.
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  const auto file = shared / "manifest.json";
  const auto notes = dir / "notes.json";
  const Case cases[] = {
      {"another user's link", true, vorn::test::planted_link_text(file, shared)},
      {"the user's own link", false, ""},
  };
  ToolManifest m;
  m.insert(tool("perfetto", "/t/p"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew in each round, so that the content and mode checked below cannot be left over
    // from the round before.
    vorn::test::write_file(notes, "{}", 0640);
    // Removes the link itself and not the file it leads to. In the first round there is nothing to
    // remove, which is no error.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(notes, file);
    if (c.others_link) {
      // lchown changes the owner of the link; chown would follow it and change notes.json instead.
      // Giving a file to another user takes root, hence the fixture.
      ASSERT_EQ(::lchown(file.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    }
    // Stays empty if the save succeeds, so one variable serves both outcomes.
    std::vector<std::string> chain;
    try {
      m.save_to(file);
    } catch (const std::exception& e) {
      chain = vorn::error_chain(e);
    }
    // Holds in both cases: a save that renamed a new file over this name would have replaced the
    // link with a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(vorn::test::file_mode(notes), 0640u);
    if (c.error.empty()) {
      EXPECT_EQ(chain, std::vector<std::string>{});
      EXPECT_EQ(ToolManifest::load_from(notes), m);
    } else {
      EXPECT_EQ(chain, (std::vector<std::string>{"Failed to write manifest to " + file.string(), c.error}));
      EXPECT_EQ(vorn::test::read_file(notes), "{}");
    }
  }
}

TEST(ManifestFile, LoadingFailuresNameTheFile) {
  TempDir dir;
  // A file that does not exist is no failure: it loads as an empty manifest.
  EXPECT_EQ(ToolManifest::load_from(dir / "none.json"), ToolManifest{});
  vorn::test::write_file(dir / "bad.json", "{\"tools\": ");
  try {
    ToolManifest::load_from(dir / "bad.json");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // what() gives only the outermost message, which names the file; the position and reason are
    // not part of it.
    EXPECT_EQ(e.what(), "Failed to parse manifest at " + (dir / "bad.json").string());
  }
  // A lone 0xE9 followed by a quote is not valid UTF-8. This counts as a failure to read, not to
  // parse, and so shares its message with the folder below.
  vorn::test::write_file(dir / "latin1.json", "{\"tools\": {\"\xE9\": 1}}");
  std::filesystem::create_directories(dir / "folder.json");
  for (const char* name : {"latin1.json", "folder.json"}) {
    try {
      ToolManifest::load_from(dir / name);
      ADD_FAILURE() << name;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), "Failed to read manifest from " + (dir / name).string());
    }
  }
}

TEST(ManifestFile, MapOperationsAndPruning) {
  TempDir dir;
  std::filesystem::create_directories(dir / "here");
  ToolManifest m;
  m.insert(tool("a", dir / "here"));
  m.insert(tool("b", dir / "gone"));
  // Has the alias of the first record, so inserting it replaces that record: three inserts leave
  // two entries.
  auto replaced = tool("a", dir / "here");
  replaced.version = "v2";
  m.insert(replaced);
  EXPECT_EQ(m.tools.size(), 2u);
  EXPECT_EQ(m.get("a")->version, "v2");
  EXPECT_EQ(m.get("A"), nullptr);
  // Drops the records whose install path no longer exists and returns their aliases. The second
  // call finds nothing left to drop.
  EXPECT_EQ(m.prune_missing(), std::vector<std::string>{"b"});
  EXPECT_EQ(m.prune_missing(), std::vector<std::string>{});
  EXPECT_EQ(m.remove("a")->version, "v2");
  EXPECT_EQ(m.remove("a"), std::nullopt);

  // Must come before manifest_path, save and load, which take no path and would otherwise use the
  // configuration folder of whoever runs the tests.
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", (dir / "cfg").string()}};
  EXPECT_EQ(manifest_path(), dir / "cfg" / "tools" / "manifest.json");
  m.insert(tool("c", dir / "here"));
  m.save();
  EXPECT_EQ(ToolManifest::load(), m);
}

using vorn::test::stderr_of;

TEST(ManifestUpdate, ADamagedManifestIsMovedAsideNeverSavedOver) {
  TempDir dir;
  const std::filesystem::path file = dir / "manifest.json";
  const std::string good = with_entry("");
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  };
  // The first 40 characters of the good text end within the alias, after `"perfet`, so the parser
  // meets the end of input at column 41.
  const Case cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
      {"cut short", good.substr(0, 40),
       "parse error at line 1, column 41: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"perfet'"},
      {"not UTF-8", "{\"tools\": {\"\xE9\": 1}}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Also clears the previous round's .damaged file; if it stayed, this round's copy would get
    // another name.
    std::filesystem::remove_all(dir.path());
    vorn::test::write_file(file, c.text);
    auto add = [&](const char* alias) {
      // The callback's result decides whether anything is saved, and update_at returns the
      // manifest as it stands after the change.
      return ToolManifest::update_at(file, [&](ToolManifest& m) {
        m.insert(tool(alias, "/t/" + std::string(alias)));
        return true;
      });
    };
    // A change with nothing to save leaves the file where it is.
    EXPECT_EQ(stderr_of([&] { ToolManifest::update_at(file, [](ToolManifest&) { return false; }); }), "")
        << c.what;
    // Compared before the real change, while the damaged text should still be under its own name.
    EXPECT_EQ(vorn::test::read_file(file), c.text) << c.what;

    ToolManifest saved;
    const std::string note = stderr_of([&] { saved = add("unity-hub"); });
    EXPECT_EQ(note, fmt::format("Warning: the tools manifest {} could not be loaded ({}); it was moved to {}.damaged "
                                "and a new manifest is started.\n",
                                file.string(), c.reason, file.string()))
        << c.what;
    EXPECT_EQ(vorn::test::read_file(file.string() + ".damaged"), c.text) << c.what;
    EXPECT_EQ(ToolManifest::load_from(file), saved) << c.what;
    // Only the new record is there: nothing is salvaged from the damaged text, not even from the
    // case whose entry is whole after its byte-order mark.
    EXPECT_EQ(saved.tools.size(), 1u) << c.what;
  }

  // A second damaged manifest does not take the first one's place.
  vorn::test::write_file(file, "{");
  stderr_of([&] {
    ToolManifest::update_at(file, [](ToolManifest& m) {
      m.insert(tool("perfetto", "/t/p"));
      return true;
    });
  });
  // This is the text of the last case above, left by the loop's final round, so the check depends
  // on the order of the cases.
  EXPECT_EQ(vorn::test::read_file(file.string() + ".damaged"), "{\"tools\": {\"\xE9\": 1}}");
  EXPECT_EQ(vorn::test::read_file(file.string() + ".damaged.2"), "{");
}

// What cannot be read is not known to be damaged: the change fails with the
// reason, and nothing is moved, started afresh or saved.
TEST(ManifestUpdate, AManifestThatCannotBeReadChangesNothing) {
  struct Case {
    const char* what;
    // Returns void because ASSERT_EQ, used by the FIFO case, needs a function that does.
    std::function<void(const std::filesystem::path&)> make;
    std::string cause;  // "<file>" stands for the manifest's path
    bool locked = true;  // else refused by its lock, before anything is made beside it
  };
  // The size in the last message is 500 << 20, or 524288000 bytes, far over the limit of 1 MiB.
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "inside"); },
       "failed to read from file `<file>`: Is a directory"},
      {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "failed to open file `<file>`: not a regular file", false},
      {"500 MiB of NUL bytes",
       [](const std::filesystem::path& f) { vorn::test::write_sparse_file(f, std::uintmax_t{500} << 20); },
       "failed to read from file `<file>`: the file is 500.00 MiB (524288000 bytes), more than the "
       "1.00 MiB it may hold"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::filesystem::path file = dir / "manifest.json";
    c.make(file);
    // Taken after the case is set up, so the comparison at the end shows any file left beside the
    // manifest, such as a moved copy or a lock.
    const auto before = vorn::test::file_tree(dir.path());
    // Set only inside the callback, so it tells whether update_at got as far as asking for a
    // change.
    bool changed = false;
    std::vector<std::string> chain;
    const std::string note = stderr_of([&] {
      try {
        ToolManifest::update_at(file, [&](ToolManifest& m) {
          changed = true;
          m.insert(tool("perfetto", "/t/p"));
          return true;
        });
      } catch (const ManifestError& e) {
        EXPECT_EQ(e.kind(), c.locked ? ManifestError::Kind::Unreadable : ManifestError::Kind::Other)
            << c.what;
        chain = vorn::error_chain(e);
      }
    });
    // The path differs for each temporary folder, so the placeholder can be filled in only now.
    const std::string cause = std::regex_replace(c.cause, std::regex("<file>"), file.string());
    const std::string head = c.locked ? "Failed to read manifest from " : "Failed to lock manifest at ";
    EXPECT_EQ(chain, (std::vector<std::string>{head + file.string(), cause})) << c.what;
    EXPECT_FALSE(changed) << c.what;
    EXPECT_EQ(note, "") << c.what;
    EXPECT_EQ(vorn::test::file_tree(dir.path()), before) << c.what;
  }
}

TEST(ManifestUpdate, ChangesAtTheSameTimeAreAllKept) {
  TempDir dir;
  const std::filesystem::path file = dir / "tools" / "manifest.json";
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  {
    // The inner scope is what waits for the writers: each jthread joins when the vector is
    // destroyed, so the count below is taken after the last save.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The writer's number is captured by value, since the loop goes on changing its own variable
      // while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          ToolManifest::update_at(file, [&](ToolManifest& m) {
            // Each alias is used once, so a change lost between one writer's load and save shows
            // as a count below 6 * 15 = 90.
            m.insert(tool(fmt::format("w{}-{}", w, i), "/t"));
            return true;
          });
        }
      });
    }
  }
  EXPECT_EQ(ToolManifest::load_from(file).tools.size(), static_cast<std::size_t>(kWriters * kEach));
  // The lock file goes with its last holder.
  EXPECT_EQ(vorn::test::file_tree(file.parent_path()), std::set<std::string>{"manifest.json"});
}

// A writer killed at any point of a save leaves a manifest that loads and
// holds every record it held, and the writer's last acknowledged change.
TEST(ManifestUpdate, KilledWritersNeverLeaveADamagedOrShorterManifest) {
  TempDir dir;
  const std::filesystem::path file = dir / "tools" / "manifest.json";
  ToolManifest base;
  for (int i = 0; i < 20; ++i) base.insert(tool(fmt::format("kept-{}", i), "/t"));
  base.save_to(file);
  // A fixed seed gives the same sequence of delays each time, although where a kill lands still
  // depends on the machine.
  std::mt19937 random(20261214);
  std::uint64_t acknowledged = 0;
  for (int run = 0; run < 200; ++run) {
    // The child reports finished saves through this pipe. The parent must close its own write end,
    // or its last read loop would wait forever for an end of file after the child is dead.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Runs until the child is killed or a report fails. Starting just after the last
      // acknowledged number keeps the counter from falling: the file is at most one ahead, so with
      // 8 acknowledged it may hold 9, and the next child begins by writing 9.
      for (std::uint64_t n = acknowledged + 1;; ++n) {
        ToolManifest::update_at(file, [&](ToolManifest& m) {
          auto counter = tool("counter", "/t");
          counter.version = std::to_string(n);
          m.insert(counter);
          return true;
        });
        // Sent only once update_at has returned, which is what makes the number an
        // acknowledgement. Eight bytes reach a pipe in one piece, so the parent cannot see half a
        // number. _exit skips the destructors and exit handlers copied from the parent.
        if (::write(pipe_fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    // Every other run is killed only after its first acknowledged save, so
    // the acknowledged change is checked however slow the disk is.
    std::uint64_t n = 0;
    // The read blocks until the first save is reported. Odd runs skip it, so their child may die
    // even before its first save.
    if (run % 2 == 0 && ::read(pipe_fds[0], &n, sizeof n) == sizeof n) acknowledged = n;
    // Waits up to 20 ms, so that the kill falls at varying points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (::read(pipe_fds[0], &n, sizeof n) == sizeof n) acknowledged = n;
    ::close(pipe_fds[0]);

    ToolManifest now;
    ASSERT_NO_THROW(now = ToolManifest::load_from(file)) << "run " << run;
    for (const auto& [key, entry] : base.tools) ASSERT_NE(now.get(key), nullptr) << key << " run " << run;
    if (acknowledged > 0) {
      ASSERT_NE(now.get("counter"), nullptr) << "run " << run;
      // At least, not equal: the child may have saved the next number and been killed before
      // reporting it.
      EXPECT_GE(std::stoull(now.get("counter")->version), acknowledged) << "run " << run;
    }
  }
  // Without this, the test could pass with no acknowledged change checked at all.
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
