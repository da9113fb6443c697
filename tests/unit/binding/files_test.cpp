/*
 * Checks how generated files get their place on disk: first the path rule alone, through
 * check_generated_path, then write_generated_files on a temporary directory. Writing checks paths
 * as it goes, so the tests also fix what remains after a refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "binding_generator/files.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {
namespace {

namespace fs = std::filesystem;

// Folds the joined path and the error text into one string, so that one table can hold accepted
// and refused paths.
std::string outcome(const std::string& relative) {
  try {
    return check_generated_path("out", relative).string();
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(BindingFiles, ChecksGeneratedPaths) {
  // Accepted paths are joined as written, so "./a.ts" keeps its dot. "pkg/../../a.ts" is refused
  // because it climbs two levels after descending one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.ts", "out/a.ts"},
      {"./a.ts", "out/./a.ts"},
      {"pkg/sub/__init__.py", "out/pkg/sub/__init__.py"},
      {"", "generated file path cannot be empty"},
      {"../a.ts",
       "generated file path `../a.ts` must be relative and stay inside the output directory"},
      {"pkg/../../a.ts",
       "generated file path `pkg/../../a.ts` must be relative and stay inside the output "
       "directory"},
      {"/a.ts", "generated file path `/a.ts` must be relative and stay inside the output directory"},
      {"\\a.ts",
       "generated file path `\\a.ts` must be relative and stay inside the output directory"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outcome(in), out) << in;
}

// A file that cannot be opened reads as empty text, so the checks below compare with non-empty
// contents.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BindingFiles, WritesInPlaceAndStopsAtTheFirstBadPath) {
  test::TempDir dir;
  const fs::path out = dir.path() / "a" / "b";
  // Neither "a", "b" nor "pkg" exists yet; writing has to create them all.
  write_generated_files(out, {{"x.ts", "one"}, {"pkg/y.py", "two"}});
  EXPECT_EQ(read(out / "x.ts"), "one");
  EXPECT_EQ(read(out / "pkg" / "y.py"), "two");

  write_generated_files(out, {{"x.ts", "1"}});
  // The new text is shorter than "one", so leftovers of the old contents would show.
  EXPECT_EQ(read(out / "x.ts"), "1");
  EXPECT_TRUE(fs::exists(out / "pkg" / "y.py"));  // earlier output is never removed

  // Nothing is rolled back: z.ts stays, the second path throws, and w.ts is never reached.
  EXPECT_THROW(write_generated_files(out, {{"z.ts", "z"}, {"../escape.ts", "e"}, {"w.ts", "w"}}),
               Error);
  EXPECT_TRUE(fs::exists(out / "z.ts"));
  EXPECT_FALSE(fs::exists(out / ".." / "escape.ts"));
  EXPECT_FALSE(fs::exists(out / "w.ts"));

  // An output "directory" that is a regular file fails before anything is written.
  std::ofstream(dir.path() / "file") << "keep";
  try {
    write_generated_files(dir.path() / "file", {{"x.ts", "x"}});
    ADD_FAILURE() << "written";
  } catch (const Error& e) {
    // The ending is the system's own text for the failure.
    EXPECT_EQ(std::string(e.what()),
              "failed to create directory `" + (dir.path() / "file").string() + "`: File exists");
  }
  EXPECT_EQ(read(dir.path() / "file"), "keep");
}

}  // namespace
}  // namespace vorn::binding_generator
