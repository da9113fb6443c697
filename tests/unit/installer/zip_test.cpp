// ZIP and TAR packages: entry names confined below the install directory,
// only files and folders made, the cap on what an archive may unpack to, the
// staged install that never leaves a half-made folder, and the ZIP that only
// wraps an installer.
#include "installer/zip.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <fmt/format.h>

#include "installer/handlers.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/error_chain.hpp"
#include "support/file_tree.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "util/error.hpp"

namespace {

using namespace vorn::installer;
namespace fs = std::filesystem;
using vorn::test::read_file;
using vorn::test::TarEntry;
using vorn::test::file_tree;
using vorn::test::TempDir;
using vorn::test::write_tar;
using vorn::test::write_file;
using vorn::test::write_zip;
using vorn::test::ZipEntry;
using vorn::test::error_chain_of;
using Chain = std::vector<std::string>;

// Each stored name is paired with the relative path it must become, or with nullopt where the name
// is refused outright. A refusal is about the name alone, so nothing here touches the disk.
TEST(ZipNames, ConfinedBelowTheInstallDirectory) {
  // Backslashes count as separators, leading separators and one leading drive fall away, empty and
  // "." parts vanish, and ".." takes back the part before it. For "a/../../x" the first ".." takes
  // back "a" and the second has nothing left to take, so the name is refused. A name with nothing
  // left, such as "/" or "./", is refused too. The case with an embedded NUL gives its length, 11,
  // because a plain literal would end at "ok" and test nothing.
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
      // Components that could not be shown as they are.
      {"bin/\x1b]0;X\x07", std::nullopt},
      {"docs/x\xE2\x80\xAEtxt.exe", std::nullopt},
      {"a\nb/c", std::nullopt},
      {"bad\xFF/x", std::nullopt},
      {"bin/to\xE2\x80\x8Bol", std::nullopt},
      {"\xEF\xBB\xBFread.me", std::nullopt},
      {"a\xE2\x80\xA9"
       "b/c",
       std::nullopt},
      {"soft\xC2\xADhyphen", std::nullopt},
      {"bin/tool\xF3\xA0\x80\x81", std::nullopt},
      {"\xEF\xBE\xA0/x", std::nullopt},
      {"bin/to\xE2\x80\x8Dol", std::nullopt},
      {"d\xC3\xA9j\xC3\xA0/vu", "d\xC3\xA9j\xC3\xA0/vu"},
      // An archive's own hidden files are installed as they are.
      {".config/tool.ini", ".config/tool.ini"},
      {"bin/.keep", "bin/.keep"},
      // Spelt with the joiners: "mi<ZWNJ>khaham" in Persian, an emoji sequence.
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt"},
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB.png"},
  };
  for (const auto& [stored, want] : cases) {
    // The result is compared as a string because two paths compare equal part by part, so "a//b"
    // would pass for "a/b". The string pins the exact cleaned-up spelling.
    auto got = safe_zip_entry_name(stored);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << stored;
  }
}

TEST(ZipExtract, WritesFilesInArchiveOrderAndSkipsUnsafeNames) {
  TempDir tmp;
  const fs::path dir = tmp / "install";
  // The file already in place is longer than the 10 bytes that replace it, so an overwrite that
  // did not cut the file first would leave the old tail behind and fail the content check below.
  write_file(dir / "bin" / "tool", "an older and longer program");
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
  // One path for each file written, in archive order. Folders and the refused "../evil.txt" leave
  // no entry, while b.txt stands twice: "a/../b.txt" and the later "b.txt" both resolve to it and
  // both are written.
  const std::vector<fs::path> want = {dir / "bin/tool", dir / "docs/guide/readme.txt", dir / "b.txt",
                                      dir / "etc/x", dir / "win/y", dir / "b.txt"};
  EXPECT_EQ(zip_extract(archive, dir), want);
  EXPECT_EQ(read_file(dir / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(dir / "docs/guide/readme.txt"), "read me");
  // The later of two entries with the same resolved name wins.
  EXPECT_EQ(read_file(dir / "b.txt"), "b again");
  // A folder entry without files still makes its folder, though the returned list does not mention
  // it.
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  EXPECT_FALSE(fs::exists(tmp / "evil.txt"));

  // Only directories, or nothing at all: an empty list and the directory.
  EXPECT_EQ(zip_extract(write_zip(tmp / "dirs.zip", {{"a/", ""}, {"a/b/", ""}}), tmp / "d1"),
            std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_directory(tmp / "d1" / "a" / "b"));
  // The target folder is made even when the archive has no entry that would call for it.
  EXPECT_EQ(zip_extract(write_zip(tmp / "empty.zip", {}), tmp / "d2"), std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_directory(tmp / "d2"));
}

TEST(ZipExtract, NeverWritesThroughALink) {
  TempDir tmp;
  const fs::path dir = tmp / "install";
  write_file(tmp / "private.txt", "mine");
  // The folder has to exist before the link can be placed in it, and extraction must then accept a
  // folder that is already there.
  fs::create_directories(dir);
  fs::create_symlink(tmp / "private.txt", dir / "tool");
  auto archive = write_zip(tmp / "a.zip", {{"tool", "replaced"}});
  // The message is the system's text for ELOOP, the error an open with O_NOFOLLOW gives when the
  // last part of the path is a link. The outer line names the step that failed and the inner one
  // the system's reason.
  EXPECT_EQ(error_chain_of([&] { zip_extract(archive, dir); }),
            (Chain{"Failed to create file: " + (dir / "tool").string(),
                   "failed to create file `" + (dir / "tool").string() +
                       "`: Too many levels of symbolic links"}));
  // The error alone would not show that the link's target was left untouched, so its content is
  // read as well.
  EXPECT_EQ(read_file(tmp / "private.txt"), "mine");
}

TEST(ZipExtract, UnpackedBytesAreCapped) {
  TempDir tmp;
  // 4 MiB of zeros deflate to a few kilobytes.
  auto bomb = write_zip(tmp / "bomb.zip", {{"zeros", std::string(4 << 20, '\0'), true}});
  // Shows that the archive itself is below 65536 bytes, far under the cap used next. A check on
  // the size of the archive would let it through, so the limit has to be applied to the bytes that
  // come out.
  EXPECT_LT(fs::file_size(bomb), 64u << 10);
  // The cap is 1 << 20 = 1048576 bytes, a quarter of the 4194304 the entry unpacks to, so a single
  // entry is enough to pass it.
  EXPECT_EQ(error_chain_of([&] { zip_extract(bomb, tmp / "out1", 1 << 20); }),
            (Chain{"Failed to extract file: " + (tmp / "out1" / "zeros").string(),
                   "the archive unpacks to more than 1048576 bytes"}));
  // The cap counts all entries together.
  auto two = write_zip(tmp / "two.zip", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  // Entry a brings the total to 600, which fits. Entry b would bring it to 1200, over 1000, so the
  // error names b although b alone is below the cap.
  EXPECT_EQ(error_chain_of([&] { zip_extract(two, tmp / "out2", 1000); }),
            (Chain{"Failed to extract file: " + (tmp / "out2" / "b").string(),
                   "the archive unpacks to more than 1000 bytes"}));
  // The cap is inclusive: 600 + 600 = 1200 bytes are accepted under a cap of exactly 1200.
  EXPECT_EQ(zip_extract(two, tmp / "out3", 1200).size(), 2u);
}

// Each failure must name its own step in the first line of the chain. Where that line is followed
// by a cause, the cause is compared only if its wording is fixed by the project or the system.
TEST(ZipExtract, Failures) {
  TempDir tmp;
  EXPECT_EQ(error_chain_of([&] { zip_extract(tmp / "missing.zip", tmp / "out"); }),
            (Chain{"Failed to open archive for extraction",
                   "failed to open file `" + (tmp / "missing.zip").string() + "`: No such file or directory"}));
  write_file(tmp / "text.zip", "this is not an archive");
  auto notzip = error_chain_of([&] { zip_extract(tmp / "text.zip", tmp / "out"); });
  // A fatal check, because the next line indexes the chain. The second line of the chain is left
  // open, since only its presence matters here.
  ASSERT_EQ(notzip.size(), 2u);
  EXPECT_EQ(notzip[0], "Failed to read ZIP archive");
  // Neither of the two failures so far may create the output folder, so the archive has to be
  // opened and recognised before any folder is made.
  EXPECT_FALSE(fs::exists(tmp / "out"));

  // The last value of the second entry marks it as encrypted. It stands after an ordinary entry so
  // that the test can see what happens to files already written when a later one fails.
  auto locked = write_zip(tmp / "locked.zip", {{"first", "1"}, {"secret", "x", false, true}});
  EXPECT_EQ(error_chain_of([&] { zip_extract(locked, tmp / "out"); }),
            (Chain{"Failed to read ZIP entry", "the entry is encrypted"}));
  EXPECT_EQ(read_file(tmp / "out" / "first"), "1");  // what came before stays

  write_file(tmp / "blocked", "a file where a folder should be");
  auto archive = write_zip(tmp / "b.zip", {{"x", "1"}});
  // A folder cannot be made below a regular file, so the failure comes from creating the install
  // directory, before the entry x is reached.
  EXPECT_EQ(error_chain_of([&] { zip_extract(archive, tmp / "blocked" / "in"); })[0],
            "Failed to create install directory");
  // Entry f is written as a file first, then f/g needs f to be a folder. The file is not replaced
  // to make room; the extraction stops there.
  archive = write_zip(tmp / "c.zip", {{"f", "1"}, {"f/g", "2"}});
  EXPECT_EQ(error_chain_of([&] { zip_extract(archive, tmp / "out2"); })[0],
            "Failed to create parent directory: " + (tmp / "out2" / "f").string());
}

TEST(ZipPackages, OnlyAZipWrappingOneInstallerIsChained) {
  TempDir tmp;
  // The wrapped installer is handed on; without its program the failure is
  // that installer's and the extracted file stays.
  auto wrapped = write_zip(tmp / "w.zip", {{"Tool.PKG", "pkg"}});
  {
    // PATH names a folder that does not exist, so the `installer` program is not found even on a
    // machine that has one and no real installation can start. The enclosing braces end the
    // override before the remaining cases run.
    vorn::test::ScopedEnv env{{"PATH", (tmp / "no-programs").string()}};
    // Only an attempt to run the installer can give this error, so it proves that the wrapped file
    // was recognised by its extension, whatever the case of the letters, and passed on.
    EXPECT_EQ(error_chain_of([&] { install_package(wrapped, tmp / "o1", PackageKind::ZIP, false); })[0],
              "Failed to run macOS `installer` command");
  }
  EXPECT_TRUE(fs::exists(tmp / "o1" / "Tool.PKG"));

  // Archives that must be treated as plain ones, with the number of files reported: an installer
  // with a second file beside it, a lone file of another type, and a name where ".dmg" is not the
  // last extension.
  const std::pair<std::vector<ZipEntry>, std::uint64_t> plain[] = {
      {{{"Tool.pkg", "pkg"}, {"notes.txt", "n"}}, 2},
      {{{"setup.exe", "exe"}}, 1},
      {{{"tool.dmg.txt", "text"}}, 1},
  };
  int n = 0;
  for (const auto& [entries, count] : plain) {
    // A folder of its own for each case, p1 to p3, so that files from one case cannot satisfy the
    // checks of the next. The archive p.zip is simply rewritten.
    const fs::path out = tmp / ("p" + std::to_string(++n));
    EXPECT_EQ(install_package(write_zip(tmp / "p.zip", entries), out, PackageKind::ZIP, false), count);
    for (const auto& e : entries) EXPECT_TRUE(fs::exists(out / e.name)) << e.name;
  }
}

// A tool's folder with a previous install in it, beside other things that
// must stay as they are.
struct Installed {
  // Has to stay the first member: tools and dir are initialised from it, and members are
  // initialised in the order they are declared.
  TempDir tmp;
  fs::path tools = tmp / "tools";
  fs::path dir = tools / "tool";
  // The names of everything below tmp as they were before the install, for comparison after it. It
  // holds paths and no contents, so tests read the files they care about separately.
  std::set<std::string> before;

  Installed() {
    write_file(dir / "old.txt", "old");
    write_file(dir / "bin" / "tool", "old program");
    write_file(tmp / "outside" / "mine.txt", "mine");
    // The snapshot has to be taken after the last file is written, or the fixture's own files
    // would look like something the install left behind.
    before = file_tree(tmp.path());
  }
  // The install's failure, with the staging folder's random name read as
  // the folder it stands in for.
  Chain failure(const fs::path& archive, PackageKind kind) {
    // The install prints its progress, which would clutter the test output. The capture is ended
    // even when the install fails, because the failure comes back as a chain of messages and does
    // not leave this function as an exception.
    testing::internal::CaptureStdout();
    Chain chain = error_chain_of([&] { install_with_progress(archive, dir, "Tool", kind, false); });
    testing::internal::GetCapturedStdout();
    for (auto& line : chain) {
      // Turns a path such as tools/.tool.vorn_staging.4321.0a1b2c3d/a into tools/tool/a. The
      // process id and the eight hex digits differ from run to run, so without this no exact
      // message could be expected.
      line = std::regex_replace(line, std::regex(R"(\.tool\.vorn_staging\.[0-9]+\.[0-9a-f]{8})"), "tool");
    }
    return chain;
  }
};

TEST(ArchiveExtract, OnlyFilesAndFoldersBelowTheInstallDirectory) {
  struct Case {
    std::string what;
    // A function and not a finished file, because the folder it writes into is made afresh for
    // each case inside the loop.
    std::function<fs::path(const fs::path&)> archive;  // written into the folder given
    PackageKind kind;
    Chain want;
  };
  // The entries are copied into the returned function, which runs long after this call has ended.
  // A capture by reference would dangle.
  auto tar = [](std::vector<TarEntry> entries, bool gz = false) {
    return [=](const fs::path& at) { return write_tar(at / (gz ? "t.tar.gz" : "t.tar"), entries, gz); };
  };
  auto zip = [](std::vector<ZipEntry> entries) {
    return [=](const fs::path& at) { return write_zip(at / "t.zip", entries); };
  };
  const std::string refused = "; only files and folders are installed";
  const std::string unshowable =
      " has a name with control characters, marks that reorder text, characters that show nothing or "
      "bytes that are not UTF-8; nothing is installed";
  // Stands for the install directory, whose path is not known until the loop creates the fixture.
  // It is replaced in the expected messages just before they are compared.
  const std::string d = "<dir>";
  const Case cases[] = {
      {"tar: a link out of the tree", tar({{"bin/", "", '5'}, {"bin/etc", "", '2', "/etc"}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `bin/etc` is a symbolic link" + refused}},
      {"tar: a link, then a file under it",
       tar({{"up", "", '2', "../../outside"}, {"up/mine.txt", "overwritten"}}, true), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `up` is a symbolic link" + refused}},
      {"tar: a hard link to a file elsewhere", tar({{"passwd", "", '1', "/etc/passwd"}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `passwd` is a hard link" + refused}},
      {"tar: a character device", tar({{"a.txt", "a"}, {"null", "", '3'}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `null` is a character device" + refused}},
      {"tar: a block device", tar({{"disk", "", '4'}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `disk` is a block device" + refused}},
      {"tar: a FIFO", tar({{"pipe", "", '6'}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `pipe` is a FIFO" + refused}},
      {"tar: a file where a folder is needed", tar({{"a", "file"}, {"a/b", "under"}}), PackageKind::TAR,
       {"Failed to create parent directory: " + d + "/a",
        "failed to create directory `" + d + "/a`: File exists"}},
      {"tar: a folder, then a file of its name", tar({{"a/", "", '5'}, {"a", "file"}}), PackageKind::TAR,
       {"Failed to create file: " + d + "/a", "failed to create file `" + d + "/a`: Is a directory"}},
      {"tar: a file, then a folder of its name", tar({{"a", "file"}, {"a/", "", '5'}}), PackageKind::TAR,
       {"Failed to create directory: " + d + "/a", "failed to create directory `" + d + "/a`: File exists"}},
      {"tar: not a tarball", [](const fs::path& at) { return write_file(at / "t.tar.gz", "not a tarball"); },
       PackageKind::TAR, {"Failed to extract TAR archive: Unrecognized archive format"}},
      {"tar: cut short", [](const fs::path& at) {
         // Cutting at 2048 bytes leaves the 512-byte header and 1536 of the 5000 data bytes. The
         // entry therefore starts normally and fails while its data is being read, which tests a
         // failure after the file has been created.
         const std::string whole = vorn::test::tar_bytes({{"big", std::string(5000, 'x')}});
         return write_file(at / "t.tar", whole.substr(0, 2048));
       },
       PackageKind::TAR, {"Failed to extract file: " + d + "/big", "Truncated tar archive"}},
      {"zip: a link", zip({{"bin/etc", "/etc", false, false, 0120777}}), PackageKind::ZIP,
       {"Failed to read ZIP entry", "entry `bin/etc` is a symbolic link" + refused}},
      {"zip: a link, then a file under it",
       zip({{"up", "../../outside", false, false, 0120777}, {"up/mine.txt", "overwritten"}}), PackageKind::ZIP,
       {"Failed to read ZIP entry", "entry `up` is a symbolic link" + refused}},
      {"zip: a file where a folder is needed", zip({{"a", "file"}, {"a/b", "under"}}), PackageKind::ZIP,
       {"Failed to create parent directory: " + d + "/a",
        "failed to create directory `" + d + "/a`: File exists"}},
      {"zip: a folder, then a file of its name", zip({{"a/", ""}, {"a", "file"}}), PackageKind::ZIP,
       {"Failed to create file: " + d + "/a", "failed to create file `" + d + "/a`: Is a directory"}},
      {"tar: a name that is not UTF-8", tar({{"a.txt", "a"}, {"share/caf\xE9.txt", "b"}}), PackageKind::TAR,
       {"Failed to extract TAR archive: entry `share/caf\xEF\xBF\xBD.txt`" + unshowable}},
      {"zip: a name with an escape sequence", zip({{"bin/\x1b]0;X\x07", "b"}}), PackageKind::ZIP,
       {"Failed to read ZIP entry", "entry `bin/\\u{1b}]0;X\\u{7}`" + unshowable}},
      // Shown as "bin/tool": the name of another file.
      {"zip: a zero-width space", zip({{"a.txt", "a"}, {"bin/to\xE2\x80\x8Bol", "b"}}), PackageKind::ZIP,
       {"Failed to read ZIP entry", "entry `bin/to\\u{200b}ol`" + unshowable}},
      {"tar: a byte-order mark and a line separator", tar({{"\xEF\xBB\xBFread\xE2\x80\xA8me.txt", "r"}}),
       PackageKind::TAR,
       {"Failed to extract TAR archive: entry `\\u{feff}read\\u{2028}me.txt`" + unshowable}},
  };
  for (const auto& c : cases) {
    Installed i;
    // The archive is kept in a second temporary folder, outside the tree that is compared with the
    // snapshot. Written below i.tmp, it would itself count as a leftover.
    TempDir downloads;
    const fs::path archive = c.archive(downloads.path());
    Chain want = c.want;
    for (auto& line : want) line = std::regex_replace(line, std::regex("<dir>"), i.dir.string());
    EXPECT_EQ(i.failure(archive, c.kind), want) << c.what;
    // The previous install stands whole; nothing was made beside it or
    // outside it.
    EXPECT_EQ(file_tree(i.tmp.path()), i.before) << c.what;
    // The tree holds names alone; a file overwritten in place would pass that comparison, so the
    // contents are checked here and in the next line.
    EXPECT_EQ(read_file(i.dir / "bin" / "tool"), "old program") << c.what;
    EXPECT_EQ(read_file(i.tmp / "outside" / "mine.txt"), "mine") << c.what;
  }
}

// A package that would install nothing is refused before anything is
// installed: an empty file of any kind (a server's empty answer), a program
// too short to be one, an archive without a file.
TEST(StagedInstall, APackageThatWouldInstallNothingIsRefused) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path&)> package;  // written into the folder given
    PackageKind kind;
    std::string error;
  };
  // Name and bytes are copied into the returned function, which writes them later into whatever
  // folder the loop hands it.
  auto file = [](std::string name, std::string bytes) {
    return [=](const fs::path& at) { return write_file(at / name, bytes); };
  };
  auto zip = [](std::vector<ZipEntry> entries) {
    return [=](const fs::path& at) { return write_zip(at / "t.zip", entries); };
  };
  // The error names the file that has the problem. For a ZIP wrapping an empty installer that is
  // Tool.pkg, the file inside, so the check has to be repeated after unpacking. An archive with
  // entries counts as empty when they are all folders.
  const Case cases[] = {
      {"an empty program", file("prog", ""), PackageKind::Binary, "Cannot install prog: the file is empty"},
      {"a word for a program", file("prog", "OK\n"), PackageKind::Binary,
       "Cannot install prog: its 3 bytes are too few for a program"},
      {"an empty ZIP file", file("t.zip", ""), PackageKind::ZIP, "Cannot install t.zip: the file is empty"},
      {"an empty tarball", file("t.tar.gz", ""), PackageKind::TAR, "Cannot install t.tar.gz: the file is empty"},
      {"a ZIP of folders only", zip({{"bin/", ""}, {"share/doc/", ""}}), PackageKind::ZIP,
       "Cannot install t.zip: the archive holds no files"},
      {"a tarball without entries", [](const fs::path& at) { return write_tar(at / "t.tar", {}); },
       PackageKind::TAR, "Cannot install t.tar: the archive holds no files"},
      {"a ZIP wrapping an empty installer", zip({{"Tool.pkg", ""}}), PackageKind::ZIP,
       "Cannot install Tool.pkg: the file is empty"},
  };
  for (const auto& c : cases) {
    Installed i;
    TempDir downloads;
    // The chain has exactly one line: the refusal is reported as it is, without a failed step
    // wrapped around it.
    EXPECT_EQ(i.failure(c.package(downloads.path()), c.kind), Chain{c.error}) << c.what;
    EXPECT_EQ(file_tree(i.tmp.path()), i.before) << c.what;
    EXPECT_EQ(read_file(i.dir / "bin" / "tool"), "old program") << c.what;
  }
  // The shortest a program can be is installed.
  Installed i;
  // The program below has four bytes, "#!/x", one more than the refused "OK" with its newline, so
  // the two cases fix the limit from both sides.
  TempDir downloads;
  testing::internal::CaptureStdout();
  EXPECT_EQ(install_with_progress(write_file(downloads / "prog", "#!/x"), i.dir, "Tool", PackageKind::Binary, false),
            1u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(i.dir / "prog"), "#!/x");
}

// A package given with the descriptor it was checked through is installed
// from that descriptor: a file swapped in at its name since (a program, a
// ZIP or a tarball of someone else's) is not what gets installed.
TEST(ArchiveExtract, APackageIsInstalledFromTheFileThatWasChecked) {
  struct Case {
    const char* name;
    PackageKind kind;
    // Called twice for each case, with different text, so that the checked package and the one
    // swapped in have the same format and both would install without an error.
    std::function<fs::path(const fs::path&, const std::string&)> write;
    std::string installed;  // below the install folder
  };
  const Case cases[] = {
      {"prog", PackageKind::Binary,
       [](const fs::path& at, const std::string& text) { return write_file(at, "#!/bin/sh\n" + text); },
       "prog"},
      {"t.zip", PackageKind::ZIP,
       [](const fs::path& at, const std::string& text) { return write_zip(at, {{"bin/tool", text}}); },
       "bin/tool"},
      {"t.tar", PackageKind::TAR,
       [](const fs::path& at, const std::string& text) { return write_tar(at, {{"bin/tool", text}}); },
       "tool"},  // a single folder is lifted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path package = c.write(tmp / "downloads" / c.name, "checked");
    // Opened before the swap, so the descriptor refers to the first file itself and not to
    // whatever its name leads to later.
    const vorn::platform::FileHandle checked(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(checked.get(), 0);
    // Read to its end once, as the check's hash reads it.
    char buffer[4096];
    // Leaves the file offset at the end. An install that went on reading from there would find no
    // bytes, so it has to start again from the beginning of the file.
    while (::read(checked.get(), buffer, sizeof buffer) > 0) {
    }
    c.write(tmp / "other", "swapped in");
    // The rename gives the package's name to the other file. The first file has no name any more
    // but stays readable through the open descriptor.
    fs::rename(tmp / "other", package);
    testing::internal::CaptureStdout();
    // The path still supplies the name, which the plain program is installed under, while the
    // bytes have to come from the descriptor.
    EXPECT_EQ(install_with_progress(PackageFile(package, checked.get()), tmp / "inst", "Tool", c.kind, false),
              1u);
    testing::internal::GetCapturedStdout();
    // A search and not an equality test, because the plain program has a "#!/bin/sh" line before
    // the text. The swapped-in content does not contain this word, so finding it proves which file
    // was read.
    EXPECT_NE(read_file(tmp / "inst" / c.installed).find("checked"), std::string::npos);
  }
}

TEST(ArchiveExtract, TarballsReadAsTheirNameSays) {
  TempDir tmp;
  const std::vector<TarEntry> entries = {
      {"tool-2/", "", '5'}, {"tool-2/bin/tool", "program"}, {"../evil.txt", "outside"}, {"/etc/x", "rooted"}};
  // A wrapper folder is lifted; names are confined as in a ZIP.
  for (bool gz : {false, true}) {
    const fs::path out = tmp / (gz ? "gz" : "plain");
    auto files = tar_extract(write_tar(tmp / (gz ? "t.tgz" : "t.tar"), entries, gz), out);
    // The entry "/etc/x" loses its leading slash and lands in etc, beside tool-2. With two folders
    // at the top, tool-2 is not a lone wrapper and stays in the tree.
    EXPECT_EQ(file_tree(out), (std::set<std::string>{"tool-2", "tool-2/bin", "tool-2/bin/tool", "etc", "etc/x"}));
    // Counts tool-2/bin/tool and etc/x. The folder entry is not a file, and "../evil.txt" is
    // skipped without stopping the extraction.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
  }
  // A plain name reads any of the compressions; a name that says one reads
  // only that one.
  const std::string gz = vorn::test::tar_detail::gzip(vorn::test::tar_bytes({{"only.txt", "x"}}));
  EXPECT_EQ(tar_extract(write_file(tmp / "any.tar", gz), tmp / "any").size(), 1u);
  EXPECT_EQ(error_chain_of([&] { tar_extract(write_file(tmp / "wrong.tar.xz", gz), tmp / "wrong"); }),
            Chain{"Failed to extract TAR archive: Unrecognized archive format"});

  // The cap counts all entries together, as for a ZIP.
  const fs::path two = write_tar(tmp / "two.tar", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  // The third argument is the cap. The first 600 bytes fit in 1000 and the second 600 do not, so b
  // is the entry named.
  EXPECT_EQ(error_chain_of([&] { tar_unpack(two, tmp / "capped", 1000); }),
            (Chain{"Failed to extract file: " + (tmp / "capped" / "b").string(),
                   "the archive unpacks to more than 1000 bytes"}));
  EXPECT_EQ(tar_unpack(two, tmp / "uncapped", 1200).size(), 2u);
}

TEST(ArchiveExtract, FilesKeepTheirPermissionBits) {
  struct Case {
    std::string what;
    PackageKind kind;
    unsigned stored;  // the entry's permission bits
    mode_t umask;
    mode_t want;
  };
  // The wanted mode is the stored one cut to its lowest nine bits, minus the bits of the umask.
  // For 01777 under 022 the sticky bit goes, leaving 0777, and the umask makes that 0755. A file
  // stored as 0444 must still receive its contents although nobody may write to it afterwards.
  const Case cases[] = {
      {"a program", PackageKind::ZIP, 0755, 022, 0755},
      {"a text", PackageKind::ZIP, 0644, 022, 0644},
      {"owner only", PackageKind::ZIP, 0700, 022, 0700},
      {"set-user-ID", PackageKind::ZIP, 04755, 022, 0755},
      {"set-group-ID", PackageKind::ZIP, 02755, 022, 0755},
      {"sticky, open to all", PackageKind::ZIP, 01777, 022, 0755},
      {"a strict umask", PackageKind::ZIP, 0755, 077, 0700},
      {"a program", PackageKind::TAR, 0755, 022, 0755},
      {"a text", PackageKind::TAR, 0644, 022, 0644},
      {"set-user-ID and set-group-ID", PackageKind::TAR, 06775, 002, 0775},
      {"sticky", PackageKind::TAR, 01755, 022, 0755},
      {"read only", PackageKind::TAR, 0444, 022, 0444},
      {"a strict umask", PackageKind::TAR, 0755, 077, 0700},
  };
  const std::string program = "#!/bin/sh\necho ran\n";
  for (const auto& c : cases) {
    TempDir tmp;
    // The umask belongs to the whole process, so it is set through a scoped object that ends with
    // this round of the loop. It has to be in place before the extraction creates its files.
    vorn::test::ScopedUmask umask(c.umask);
    // In a ZIP the mode also carries the file type, hence 0100000 for a regular file added to the
    // permission bits. In a tarball the type is the separate '0' and the mode holds the bits
    // alone.
    const fs::path archive =
        c.kind == PackageKind::ZIP
            ? write_zip(tmp / "t.zip", {{"bin/", ""}, {"bin/tool", program, false, false, 0100000 | c.stored}})
            : write_tar(tmp / "t.tar", {{"bin/", "", '5'}, {"bin/tool", program, '0', "", c.stored}});
    const fs::path out = tmp / "out";
    EXPECT_EQ(c.kind == PackageKind::ZIP ? zip_extract(archive, out) : tar_unpack(archive, out),
              std::vector<fs::path>{out / "bin" / "tool"})
        << c.what;
    EXPECT_EQ(vorn::test::file_mode(out / "bin" / "tool"), c.want) << c.what;
    EXPECT_EQ(read_file(out / "bin" / "tool"), program) << c.what;
  }

  // The installed program starts.
  TempDir tmp;
  vorn::test::ScopedUmask umask(022);
  tar_unpack(write_tar(tmp / "t.tar", {{"tool", program, '0', "", 0755}}), tmp / "out");
  vorn::platform::ProcessOptions o;
  // The script is named directly and not passed to a shell, so it starts only if the extracted
  // file really is executable.
  o.argv = {(tmp / "out" / "tool").string()};
  EXPECT_EQ(vorn::platform::run_process(o).out, "ran\n");

  // A later entry of the same name replaces the file, mode and all.
  tar_unpack(write_tar(tmp / "twice.tar", {{"tool", "text", '0', "", 0644}, {"tool", program, '0', "", 0755}}),
             tmp / "twice");
  // The first entry was stored with 0644. Writing new contents into the existing file without
  // setting its mode again would leave it at that.
  EXPECT_EQ(vorn::test::file_mode(tmp / "twice" / "tool"), 0755u);
  EXPECT_EQ(read_file(tmp / "twice" / "tool"), program);
}

TEST(ArchiveExtract, NamesOutsideAsciiAreReadAsUtf8) {
  TempDir tmp;
  // The folder has no entry of its own in either archive; it is made as the parent of the file
  // inside it.
  const std::set<std::string> want = {"café.txt", "日本", "日本/straße.txt"};
  // A ZIP says so with its UTF-8 flag; a tarball names the entry in an
  // extended header, or stores the bytes as they are.
  const fs::path zip = write_zip(tmp / "t.zip", {{"café.txt", "1", false, false, 0, true},
                                                 {"日本/straße.txt", "2", true, false, 0, true}});
  EXPECT_EQ(zip_extract(zip, tmp / "zip").size(), 2u);
  EXPECT_EQ(file_tree(tmp / "zip"), want);
  EXPECT_EQ(read_file(tmp / "zip" / "café.txt"), "1");

  std::vector<TarEntry> entries = vorn::test::pax_named_file("café.txt", "1");
  entries.push_back({"日本/straße.txt", "2"});
  // The count stays at two, so the extended header that carries the name of the first file is not
  // itself taken for a file.
  EXPECT_EQ(tar_unpack(write_tar(tmp / "t.tar", entries), tmp / "tar").size(), 2u);
  EXPECT_EQ(file_tree(tmp / "tar"), want);
  EXPECT_EQ(read_file(tmp / "tar" / "café.txt"), "1");
}

TEST(ArchiveExtract, SparseEntriesKeepTheirHolesAndCountThem) {
  using vorn::test::sparse_file;
  TempDir tmp;
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string want;  // the file's bytes
  };
  // Each entry gives the full size and the stored blocks with their offsets; everything between
  // must read as zeros. In the third case that is 100 zeros, "a" at 100, 4899 zeros up to 5000,
  // "bb", and 4998 zeros to the end at 10000.
  const Case cases[] = {
      {"a hole at the end", sparse_file("f", 1 << 20, {{0, "head"}}), "head" + std::string((1 << 20) - 4, '\0')},
      {"a hole at the start", sparse_file("f", 8192, {{8188, "tail"}}), std::string(8188, '\0') + "tail"},
      {"blocks between holes", sparse_file("f", 10000, {{100, "a"}, {5000, "bb"}}),
       std::string(100, '\0') + "a" + std::string(4899, '\0') + "bb" + std::string(4998, '\0')},
      {"all hole", sparse_file("f", 3000, {}), std::string(3000, '\0')},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = tmp / std::to_string(++n);
    EXPECT_EQ(tar_unpack(write_tar(tmp / "s.tar", c.entries), out), std::vector<fs::path>{out / "f"}) << c.what;
    const std::string got = read_file(out / "f");
    EXPECT_EQ(got.size(), c.want.size()) << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of zeros. The
    // size check before it tells a wrong length from wrong contents.
    EXPECT_TRUE(got == c.want) << c.what;
  }
  // The holes take no room on disk.
  struct stat st {};
  // Folder 1 belongs to the first case, the 1 MiB file with four bytes at its start.
  ASSERT_EQ(::stat((tmp / "1" / "f").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. The limit of 1 << 19 is 524288 bytes, half of the file's
  // 1048576, so a file whose zeros had been written out would exceed it.
  EXPECT_LT(st.st_blocks * 512, 1 << 19);

  // A terabyte of hole, stored in a few hundred bytes, is over the cap; so
  // are holes that the cap would not hold beside other entries.
  const fs::path tera = write_tar(tmp / "tera.tar", sparse_file("hole", 1ULL << 40, {{1ULL << 40, ""}}));
  EXPECT_LT(fs::file_size(tera), 4096u);
  // No cap is passed, so the default applies: 17179869184 bytes, which is 16 GiB. The hole of 1 <<
  // 40 bytes is 64 times that and is refused by its stated size.
  EXPECT_EQ(error_chain_of([&] { tar_unpack(tera, tmp / "tera"); }),
            (Chain{"Failed to extract file: " + (tmp / "tera" / "hole").string(),
                   "the archive unpacks to more than 17179869184 bytes"}));
  std::vector<TarEntry> two = {{"a", std::string(600, 'a')}};
  // A sparse file may take more than one tar entry to describe, so all that the helper returns are
  // appended in their order.
  for (auto& e : sparse_file("b", 600, {})) two.push_back(e);
  // The hole counts in full: 600 bytes of a and 600 of hole make 1200, over the cap of 1000,
  // although b stores no data.
  EXPECT_EQ(error_chain_of([&] { tar_unpack(write_tar(tmp / "two.tar", two), tmp / "capped", 1000); }),
            (Chain{"Failed to extract file: " + (tmp / "capped" / "b").string(),
                   "the archive unpacks to more than 1000 bytes"}));
  EXPECT_EQ(tar_unpack(write_tar(tmp / "two.tar", two), tmp / "uncapped", 1200).size(), 2u);
}

// A dead process's id: a child that has exited and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing the output buffers it
  // inherited, which would print the parent's pending test output a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been waited for by now. Until then it would remain as a zombie, and its id would
  // still belong to a process.
  return pid;
}

TEST(StagedInstall, ThePreviousInstallGoesOnlyForACompleteOne) {
  Installed i;
  TempDir downloads;
  // Leftovers of killed installs of this tool go; a live process's staging
  // folder and another tool's stay.
  const std::string dead = fmt::format(".tool.vorn_staging.{}.0000abcd", gone_pid());
  write_file(i.tools / dead / "half", "half");
  // Process 1 exists for as long as the system runs, so this folder counts as one still in use.
  write_file(i.tools / ".tool.vorn_staging.1.0000abcd" / "busy", "busy");
  // Its process is gone as well, so the tool's name is the one thing that protects this folder.
  const std::string other = fmt::format(".other.vorn_staging.{}.0000abcd", gone_pid());
  write_file(i.tools / other / "x", "x");
  const fs::path archive = write_zip(downloads / "t.zip", {{"new.txt", "new"}, {"bin/tool", "new program"}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(install_with_progress(archive, i.dir, "Tool", PackageKind::ZIP, false), 2u);
  testing::internal::GetCapturedStdout();
  // old.txt has disappeared: the new folder takes the place of the old one and is not merged into
  // it.
  EXPECT_EQ(file_tree(i.dir), (std::set<std::string>{"new.txt", "bin", "bin/tool"}));
  EXPECT_EQ(read_file(i.dir / "bin" / "tool"), "new program");
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(i.tools)) beside.insert(e.path().filename().string());
  // Besides the dead leftover, the staging folder of this very install must be gone once its
  // contents have become the tool's folder.
  EXPECT_EQ(beside, (std::set<std::string>{"tool", ".tool.vorn_staging.1.0000abcd", other}));

  // A link standing where the install goes is replaced, never followed.
  fs::remove_all(i.dir);
  // The link leads to a folder with a file in it, so both ways of following it would show: writing
  // the program there, or clearing the folder as if it were the old install.
  fs::create_directory_symlink(i.tmp / "outside", i.dir);
  const fs::path program = write_file(downloads / "prog", "#!/bin/sh\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(install_with_progress(program, i.dir, "Tool", PackageKind::Binary, false), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::is_symlink(i.dir));
  EXPECT_EQ(file_tree(i.dir), std::set<std::string>{"prog"});
  // Still exactly the one file: the program did not land behind the link, and removing the link
  // did not remove what it pointed to.
  EXPECT_EQ(file_tree(i.tmp / "outside"), std::set<std::string>{"mine.txt"});
}

}  // namespace
