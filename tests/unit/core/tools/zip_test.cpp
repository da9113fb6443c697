// ZIP packages: entry names confined below the install directory, the cap on
// what an archive may unpack to, and the ZIP that only wraps an installer.
#include "core/tools/zip.hpp"

#include <gtest/gtest.h>

#include "core/tools/handlers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "util/error.hpp"

namespace {

using namespace vorn::core::tools;
namespace fs = std::filesystem;
using vorn::test::read_file;
using vorn::test::TempDir;
using vorn::test::write_file;
using vorn::test::write_zip;
using vorn::test::ZipEntry;
using Chain = std::vector<std::string>;

// Runs the callable and returns the messages of what it throws, outer message first and causes
// after, so a test can compare the whole chain at once. A call that throws nothing yields the
// single text "(no error)", which then shows up in the mismatch when a failure was expected.
Chain chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return vorn::error_chain(e);
  }
  return {"(no error)"};
}

TEST(ZipNames, ConfinedBelowTheInstallDirectory) {
  // Each pair is a stored name and the relative path it becomes, with nullopt for a refused name.
  // A ".." may cancel a folder already named, so "a/../b.txt" is fine, but the second ".." of
  // "a/../../x" would climb above the root. Names that leave no component, such as "./", are
  // refused too. The name with a NUL is given its length, 11, because a plain literal would end at
  // the NUL.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"bin/tool", "bin/tool"},
      {"bin/", "bin"},
      {"a/../b.txt", "b.txt"},
      {"./c.txt", "c.txt"},
      {"a//b", "a/b"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"/etc/x", "etc/x"},
      {"\\etc\\x", "etc/x"},
      {"C:/x", "x"},
      {"c:\\dir\\x", "dir/x"},
      {"C:x", "x"},
      {"\\\\server\\share\\x", "server/share/x"},
      // A drive only counts at the start; later it is an ordinary name.
      {"x/C:/y", "x/C:/y"},
      {"../evil.txt", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"a/../../x", std::nullopt},
      {"C:/../x", std::nullopt},
      {std::string("ok\0/../../x", 11), std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"./", std::nullopt},
  };
  for (const auto& [stored, want] : cases) {
    auto got = safe_zip_entry_name(stored);
    // Compared as text, since two fs::path values are equal when their components are, and "a//b"
    // would then pass for "a/b".
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << stored;
  }
}

TEST(ZipExtract, WritesFilesInArchiveOrderAndSkipsUnsafeNames) {
  TempDir tmp;
  const fs::path dir = tmp / "install";
  // The old content is 27 bytes and the new one 10, so a write that did not truncate would leave a
  // tail and fail the content check below.
  write_file(dir / "bin" / "tool", "an older and longer program");
  // The third field asks for a deflated entry; the others are written without it, so both ways of
  // storing data are read back.
  auto archive = write_zip(tmp / "tool.zip", {
                                                 {"bin/", ""},
                                                 {"bin/tool", "#!/bin/sh\n"},
                                                 {"docs/guide/readme.txt", "read me", true},
                                                 {"../evil.txt", "outside"},
                                                 {"a/../b.txt", "b"},
                                                 {"/etc/x", "rooted"},
                                                 {"C:\\win\\y", "drive"},
                                                 {"empty/", ""},
                                                 {"b.txt", "b again"},
                                             });
  // Nine entries give six paths: the two directories and the refused "../evil.txt" are not listed.
  // b.txt is listed twice because "a/../b.txt" and "b.txt" end at the same file, and the later
  // entry's content wins.
  const std::vector<fs::path> want = {dir / "bin/tool", dir / "docs/guide/readme.txt", dir / "b.txt",
                                      dir / "etc/x", dir / "win/y", dir / "b.txt"};
  EXPECT_EQ(zip_extract(archive, dir), want);
  EXPECT_EQ(read_file(dir / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dir / "docs/guide/readme.txt"), "read me");
  EXPECT_EQ(read_file(dir / "b.txt"), "b again");
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  // This is where "../evil.txt" would land if it were joined to the install directory unchecked.
  EXPECT_FALSE(fs::exists(tmp / "evil.txt"));

  // Only directories, or nothing at all: an empty list and the directory.
  EXPECT_EQ(zip_extract(write_zip(tmp / "dirs.zip", {{"a/", ""}, {"a/b/", ""}}), tmp / "d1"),
            std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_directory(tmp / "d1" / "a" / "b"));
  EXPECT_EQ(zip_extract(write_zip(tmp / "empty.zip", {}), tmp / "d2"), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_directory(tmp / "d2"));
}

TEST(ZipExtract, NeverWritesThroughALink) {
  TempDir tmp;
  const fs::path dir = tmp / "install";
  write_file(tmp / "private.txt", "mine");
  fs::create_directories(dir);
  // The link sits exactly where the entry "tool" is to be written, so an open that followed it
  // would overwrite private.txt.
  fs::create_symlink(tmp / "private.txt", dir / "tool");
  auto archive = write_zip(tmp / "a.zip", {{"tool", "replaced"}});
  // The link is one hop to a real file, not a loop. The system gives this error when an open is
  // told not to follow a link in the last component.
  EXPECT_EQ(chain_of([&] { zip_extract(archive, dir); }),
            (Chain{"Failed to create file: " + (dir / "tool").string(),
                   "failed to create file `" + (dir / "tool").string() +
                       "`: Too many levels of symbolic links"}));
  EXPECT_EQ(read_file(tmp / "private.txt"), "mine");
}

TEST(ZipExtract, UnpackedBytesAreCapped) {
  TempDir tmp;
  // 4 MiB of zeros deflate to a few kilobytes.
  auto bomb = write_zip(tmp / "bomb.zip", {{"zeros", std::string(4 << 20, '\0'), true}});
  // The archive itself is far below the 1 MiB cap used next, so the failure there can only come
  // from counting unpacked bytes.
  EXPECT_LT(fs::file_size(bomb), 64u << 10);
  EXPECT_EQ(chain_of([&] { zip_extract(bomb, tmp / "out1", 1 << 20); }),
            (Chain{"Failed to extract file: " + (tmp / "out1" / "zeros").string(),
                   "the archive unpacks to more than 1048576 bytes"}));
  // The cap counts all entries together.
  auto two = write_zip(tmp / "two.zip", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  // Entry a brings the total to 600 and fits; b would bring it to 1200, past 1000, so the error
  // names b although b alone is below the cap.
  EXPECT_EQ(chain_of([&] { zip_extract(two, tmp / "out2", 1000); }),
            (Chain{"Failed to extract file: " + (tmp / "out2" / "b").string(),
                   "the archive unpacks to more than 1000 bytes"}));
  // The cap is inclusive: 600 + 600 is exactly 1200 and passes.
  EXPECT_EQ(zip_extract(two, tmp / "out3", 1200).size(), 2u);
}

TEST(ZipExtract, Failures) {
  TempDir tmp;
  EXPECT_EQ(chain_of([&] { zip_extract(tmp / "missing.zip", tmp / "out"); }),
            (Chain{"Failed to open archive for extraction",
                   "failed to open file `" + (tmp / "missing.zip").string() + "`: No such file or directory"}));
  write_file(tmp / "text.zip", "this is not an archive");
  auto notzip = chain_of([&] { zip_extract(tmp / "text.zip", tmp / "out"); });
  // An assertion that ends the test, because the next line indexes the chain. The cause's wording
  // is left open and only the outer message is fixed.
  ASSERT_EQ(notzip.size(), 2u);
  EXPECT_EQ(notzip[0], "Failed to read ZIP archive");
  // Neither failed call has made the output folder: the archive must open and read as a ZIP before
  // anything is created on disk.
  EXPECT_FALSE(fs::exists(tmp / "out"));

  // The fourth field marks an entry as encrypted. The plain entry comes first so that the test can
  // see what a failure halfway leaves behind.
  auto locked = write_zip(tmp / "locked.zip", {{"first", "1"}, {"secret", "x", false, true}});
  EXPECT_EQ(chain_of([&] { zip_extract(locked, tmp / "out"); }),
            (Chain{"Failed to read ZIP entry", "the entry is encrypted"}));
  EXPECT_EQ(read_file(tmp / "out" / "first"), "1");  // what came before stays

  write_file(tmp / "blocked", "a file where a folder should be");
  auto archive = write_zip(tmp / "b.zip", {{"x", "1"}});
  // A regular file stands where a parent folder is needed, so the install directory cannot be
  // created and extraction stops before its first entry.
  EXPECT_EQ(chain_of([&] { zip_extract(archive, tmp / "blocked" / "in"); })[0],
            "Failed to create install directory");
  // "f" is written as a file first, then "f/g" needs f as a folder. The message therefore names
  // the parent, f, and not the entry.
  archive = write_zip(tmp / "c.zip", {{"f", "1"}, {"f/g", "2"}});
  EXPECT_EQ(chain_of([&] { zip_extract(archive, tmp / "out2"); })[0],
            "Failed to create parent directory: " + (tmp / "out2" / "f").string());
}

TEST(ZipPackages, OnlyAZipWrappingOneInstallerIsChained) {
  TempDir tmp;
  // The wrapped installer is handed on; without its program the failure is
  // that installer's and the extracted file stays.
  auto wrapped = write_zip(tmp / "w.zip", {{"Tool.PKG", "pkg"}});
  {
    // PATH names a folder that was never made, so the `installer` program cannot be found and no
    // real installation starts on any machine. The variable must stay set during the call, hence
    // the inner block.
    vorn::test::ScopedEnv env{{"PATH", (tmp / "no-programs").string()}};
    EXPECT_EQ(chain_of([&] { install_package(wrapped, tmp / "o1", PackageKind::ZIP, false); })[0],
              "Failed to run macOS `installer` command");
  }
  EXPECT_TRUE(fs::exists(tmp / "o1" / "Tool.PKG"));

  // Archives that are unpacked and left at that, with the file count install_package returns. A
  // second file beside the .pkg rules out the hand-over, an .exe is not handed on, and for
  // "tool.dmg.txt" only the last extension counts.
  const std::pair<std::vector<ZipEntry>, std::uint64_t> plain[] = {
      {{{"Tool.pkg", "pkg"}, {"notes.txt", "n"}}, 2},
      {{{"setup.exe", "exe"}}, 1},
      {{{"tool.dmg.txt", "text"}}, 1},
  };
  int n = 0;
  for (const auto& [entries, count] : plain) {
    // A new folder for each case, p1 to p3, so files of an earlier case cannot satisfy the
    // existence checks.
    const fs::path out = tmp / ("p" + std::to_string(++n));
    EXPECT_EQ(install_package(write_zip(tmp / "p.zip", entries), out, PackageKind::ZIP, false), count);
    for (const auto& e : entries) EXPECT_TRUE(fs::exists(out / e.name)) << e.name;
  }
}

}  // namespace
