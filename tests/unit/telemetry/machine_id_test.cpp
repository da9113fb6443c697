/*
 * Runs the device id lookup against temporary folders and checks both the id it returns and what
 * it leaves on disk. Most tests lay out a device_data folder in a fresh TempDir, call
 * get_or_create_device_id with that base and read the file back. Valid text is kept byte for byte,
 * missing or invalid text gives way to a new id, and a path that cannot be read or written ends in
 * an error. The remaining tests cover callers racing each other, file modes and symbolic links.
 */
#include "machine_id/machine_id.hpp"

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/error_chain.hpp"
#include "support/file_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry_support.hpp"
#include "util/uuid.hpp"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// The length check comes first, so reading index 14 stays in range and only the dashed spelling
// can pass. Index 14 is the version digit: eight digits, a dash, four digits and a dash fill
// indexes 0 to 13.
bool is_new_lower_case_id(const std::string& id) {
  if (id.size() != 36 || !util::is_uuid_text(id) || id[14] != '4') return false;
  for (char c : id)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

}  // namespace

TEST(DeviceId, ValidFormsAreReturnedAsWrittenAndKept) {
  const std::string forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5bd9cb469fa16570867728950e",
  };
  for (const auto& form : forms) {
    // The padding goes on both sides, so the last variant stores " \r\n" before and after the id.
    // The lookup has to trim both ends for its result without writing the trimmed text back.
    for (const std::string& around : {std::string(""), std::string("\n"), std::string(" \r\n")}) {
      TempDir base;
      auto file = test::write_file(base / "device_data/device_id.txt", around + form + around);
      EXPECT_EQ(machine_id::get_or_create_device_id(base.path()), form) << form;
      EXPECT_EQ(test::read_file(file), around + form + around) << "rewritten: " << form;
    }
  }
}

TEST(DeviceId, MissingEmptyOrInvalidFilesGetANewId) {
  struct Case {
    // No value means no file and no device_data folder either, which differs from "", a file that
    // exists with zero bytes.
    std::optional<std::string> content;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", true},
      {"not a uuid", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", true},  // one digit short
      {std::string("\xff\xfe", 2), false},            // not UTF-8: unreadable
  };
  for (const auto& c : cases) {
    TempDir base;
    auto file = base / "device_data/device_id.txt";
    if (c.content) test::write_file(file, *c.content);
    // The counts below are read before the second lookup, so they cover the first call alone.
    test::LogLines log;
    std::string id = machine_id::get_or_create_device_id(base.path());
    EXPECT_TRUE(is_new_lower_case_id(id)) << id;
    EXPECT_EQ(test::read_file(file), id);  // 36 characters, no line end
    EXPECT_EQ(log.matching("WARN Invalid device_id.txt, regenerating").size(), c.warns ? 1u : 0u);
    EXPECT_EQ(log.matching("INFO Generated new device ID").size(), 1u);
    // This call finds the file the first one wrote and must take the path of a kept id.
    EXPECT_EQ(machine_id::get_or_create_device_id(base.path()), id) << "not stable";
  }
}

// Callers that find no id (or a damaged one) at the same moment all get the
// one id that stays in the file.
TEST(DeviceId, CallersAtOnceAgreeOnOneId) {
  constexpr int kCallers = 20;
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("not a uuid")}) {
    SCOPED_TRACE(before.value_or("no file"));
    TempDir base;
    const auto file = base / "device_data/device_id.txt";
    if (before) test::write_file(file, *before);
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::string> ids(kCallers);
    // The count must equal the number of threads, since arrive_and_wait lets nobody through until
    // all 20 have arrived.
    std::latch start(kCallers);
    {
      // Leaving this block destroys the jthreads, which joins them, so the checks below see every
      // id written.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          ids[i] = machine_id::get_or_create_device_id(base.path());
        });
      }
    }
    // The set folds equal ids together: it matches the one-element set only if all 20 callers got
    // the text now in the file.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{test::read_file(file)});
    // The id file is the one entry allowed, so a leftover temporary or lock file would raise the
    // count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
        << "nothing is left beside the file";
  }
}

TEST(DeviceId, DefaultPlaceIsVexaXrInTheRoamingFolder) {
  TempDir home;
  // HOME points into the temporary folder and XDG_CONFIG_HOME is taken out, so the paths fall back
  // to .config under HOME and the real user's id is not touched.
  test::ScopedEnv env{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  EXPECT_EQ(machine_id::telemetry_dir(), home / ".config/VexaXR");
  EXPECT_EQ(machine_id::device_data_dir(), home / ".config/VexaXR/device_data");
  std::string id = machine_id::get_or_create_device_id(std::nullopt);
  EXPECT_EQ(test::read_file(home / ".config/VexaXR/device_data/device_id.txt"), id);
}

TEST(DeviceId, FolderThatCannotBeMadeIsAnError) {
  TempDir base;
  test::write_file(base / "device_data", "a file where the folder belongs");
  try {
    machine_id::get_or_create_device_id(base.path());
    // FAIL returns from the test, so a call that throws nothing cannot pass by skipping the
    // handler.
    FAIL() << "no error";
  } catch (const machine_id::MachineIdError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to create directory: " + (base / "device_data").string());
  }
}

// Writing past the file size limit raises SIGXFSZ, which by default ends the process. With the
// signal ignored, the write fails with an error that the code can report.
TEST(DeviceId, FileThatCannotBeWrittenIsAnError) {
  TempDir base;
  // Text that is not UTF-8 holds no id, and is replaced without a warning
  // (a log line could not be written either).
  const std::string not_utf8("\xff\xfe", 2);
  const auto file = test::write_file(base / "device_data/device_id.txt", not_utf8);
  // No byte may be written, as on a full disk.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit previous {};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  // Only the soft limit drops to 0. The hard limit keeps its value, so the old soft limit can be
  // set again without privileges.
  struct rlimit none = previous;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  // The limit holds for the whole process, so the errors are only collected here and checked once
  // the limit and the handler are back.
  auto chain = test::error_chain_of([&] { machine_id::get_or_create_device_id(base.path()); });
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "failed to write device_id.txt: " + file.string());
  // The old bytes must survive the failed write; truncating the file first would leave it empty.
  EXPECT_EQ(test::read_file(file), not_utf8);
}

// A file that is there but cannot be read may hold the id the maker's other
// tools use: it is never replaced. Only a missing file gets a new id.
TEST(DeviceId, FileThatCannotBeReadIsKept) {
  struct Case {
    const char* title;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;  // {} stands for the quoted path
  };
  // The first case makes device_id.txt itself a folder with something in it. The second is 2 << 20
  // = 2097152 bytes long, twice the 1 MiB allowed.
  const Case cases[] = {
      {"a folder",
       [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "inside"); },
       "failed to read from file {}: Is a directory"},
      {"over 1 MiB",
       [](const std::filesystem::path& f) { test::write_sparse_file(f, std::uintmax_t{2} << 20); },
       "failed to read from file {}: the file is 2.00 MiB (2097152 bytes), more than the 1.00 MiB "
       "it may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir base;
    const auto file = base / "device_data/device_id.txt";
    c.make(file);
    const auto before = test::file_tree(base.path());
    // The chain runs from the outermost error to its cause, and both texts must match in full.
    EXPECT_EQ(test::error_chain_of([&] { machine_id::get_or_create_device_id(base.path()); }),
              (std::vector<std::string>{
                  "failed to read device_id.txt: " + file.string(),
                  fmt::format(fmt::runtime(c.reason), "`" + file.string() + "`")}));
    EXPECT_EQ(test::file_tree(base.path()), before);
  }
}

// The session tests build on this: they expect a session's machine id to equal its device id.
TEST(MachineId, LinuxHasNoneOfItsOwn) {
  EXPECT_EQ(machine_id::get(), std::nullopt);
}

TEST(DeviceId, FolderAndFileArePrivate) {
  // New ones under the usual umask, and ones an earlier version left open.
  test::LooseUmask umask;
  struct Case {
    const char* title;
    std::optional<std::string> content;
    int dir_mode_before;
    int file_mode_before;
  };
  // The -1 modes are never applied, because a case without content skips the setup. The valid id
  // shows that modes are tightened even when the text stays.
  const Case cases[] = {
      {"new", std::nullopt, -1, -1},
      {"valid id left readable", "0f8fad5b-d9cb-469f-a165-70867728950e", 0755, 0644},
      {"invalid id left readable", "not a uuid", 0755, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir base;
    const auto dir = base / "device_data";
    const auto file = dir / "device_id.txt";
    if (c.content) {
      test::write_file(file, *c.content);
      std::filesystem::permissions(file, std::filesystem::perms(c.file_mode_before));
      std::filesystem::permissions(dir, std::filesystem::perms(c.dir_mode_before));
    }
    machine_id::get_or_create_device_id(base.path());
    EXPECT_EQ(test::mode_of(dir), 0700);
    EXPECT_EQ(test::mode_of(file), 0600);
  }
}

// A user who keeps the id, or its folder, elsewhere and links it in gets the
// linked file and folder private, once, without a warning on every run.
TEST(DeviceId, FilesReachedThroughLinksAreMadePrivateWithoutWarnings) {
  test::LooseUmask umask;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* title;
    bool folder_linked;
    std::optional<std::string> linked_id;  // none: the link dangles, a new id is made
  };
  const Case cases[] = {
      {"the id linked", false, id},
      {"the id linked to a file yet to be made", false, std::nullopt},
      {"the folder linked", true, id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir base;
    const auto elsewhere = base / "kept";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
    const auto dir = base / "device_data";
    std::filesystem::path target;
    if (c.folder_linked) {
      std::filesystem::create_directory_symlink(elsewhere, dir);
      target = elsewhere / "device_id.txt";
    } else {
      std::filesystem::create_directories(dir);
      target = elsewhere / "id.txt";
      // The link is made before its target, which is allowed, so the case without an id starts
      // with a dangling link.
      std::filesystem::create_symlink(target, dir / "device_id.txt");
    }
    if (c.linked_id) {
      test::write_file(target, *c.linked_id);
      std::filesystem::permissions(target, std::filesystem::perms(0644));
    }
    // The first run may create the id or change modes, and the second finds that done. Each run
    // has its own log capture, so a warning in either one fails.
    for (int run = 0; run < 2; ++run) {
      test::LogLines log;
      const std::string got = machine_id::get_or_create_device_id(base.path());
      if (c.linked_id) {
        EXPECT_EQ(got, *c.linked_id);
      }
      // Reads the target directly rather than through the link, which shows that a new id lands
      // where the link points.
      EXPECT_EQ(test::read_file(target), got);
      EXPECT_EQ(log.matching("WARN").size(), 0u) << "run " << run;
    }
    EXPECT_EQ(test::mode_of(target), 0600);
    if (c.folder_linked) {
      EXPECT_EQ(test::mode_of(elsewhere), 0700);
    }
    // Renaming a finished file over the link would turn it into a plain file and cut off the place
    // the user chose.
    EXPECT_TRUE(std::filesystem::is_symlink(c.folder_linked ? dir : dir / "device_id.txt"));
  }
}
