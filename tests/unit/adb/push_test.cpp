// A local folder as a push sends it, and adb's words about a push: what the
// walk finds, where the folder goes, the lines that make its folders, and the
// count adb prints. The backends push to the headset simulator in tests/e2e.
#include "adb/push.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder.hpp"
#include "support/temp_dir.hpp"

namespace vorn::adb {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Files and links, in a walk that takes each folder's names sorted and a
// folder's subfolders before the folders after it; every folder, the empty
// ones; what is neither file, link nor folder is passed over, counted and
// told in a line of its own.
TEST(Push, TheWalkFindsEveryEntryAndNoSpecialFile) {
  // Short, for the socket's path.
  test::TempDir dir(test::kShortFolderParent);
  const fs::path root = dir.path() / "dirA";
  test::write_file(root / "b.txt", "b");
  test::write_file(root / "a" / "x.txt", "x");
  test::write_file(root / "a" / "deep" / "y.txt", "y");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "a" / "none");
  fs::create_symlink("b.txt", root / "link");
  // A socket, as a file that adb does not push.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Lines told;
  const LocalTree tree = local_tree(platform::Folder::open(root),
                                    [&told](std::string_view line) { told.emplace_back(line); });
  ::close(sock);
  EXPECT_EQ(told, Lines{"vorn: skipping special file \"" + socket_path + "\" (a socket)"});
  Lines files;
  for (const auto& entry : tree.files) files.push_back(entry.relative);
  EXPECT_EQ(files, (Lines{"b.txt", "link", "a/x.txt", "a/deep/y.txt"}));
  EXPECT_TRUE(S_ISLNK(tree.files[1].status.st_mode));
  EXPECT_EQ(tree.folders, (Lines{"", "a", "a/deep", "a/none", "empty"}));
  EXPECT_EQ(tree.empty_folders, (Lines{"a/none", "empty"}));
  EXPECT_EQ(tree.skipped, 1u);

  // A folder with nothing in it is itself the empty one.
  fs::create_directories(dir.path() / "bare");
  const LocalTree bare = local_tree(platform::Folder::open(dir.path() / "bare"));
  EXPECT_TRUE(bare.files.empty());
  EXPECT_EQ(bare.empty_folders, Lines{""});
}

// A file is opened to be pushed without waiting for a writer, so that what
// became a FIFO since the walk is seen for what it is; what is gone is
// nothing.
TEST(Push, AFileIsOpenedWithoutWaiting) {
  test::TempDir dir;
  test::write_file(dir.path() / "plain", "p");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  const auto folder = platform::Folder::open(dir.path());
  const auto plain = open_to_push(folder, "plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(S_ISREG(plain->second.st_mode));
  const auto fifo = open_to_push(folder, "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_TRUE(S_ISFIFO(fifo->second.st_mode));
  EXPECT_EQ(skipped_line("dirA/fifo", fifo->second),
            "vorn: skipping special file \"dirA/fifo\" (a FIFO)");
  EXPECT_FALSE(open_to_push(folder, "gone"));
}

// Where adb puts what it pushes: the remote path, or under the local name's
// last part in a folder that is there already; trailing "/" change nothing.
TEST(Push, AFolderGoesWhereAdbPutsIt) {
  struct Case {
    std::string local, remote;
    bool remote_is_folder;
    std::string destination;
  };
  const Case cases[] = {
      {"dirA", "/sdcard/dirA", false, "/sdcard/dirA"},
      {"dirA", "/sdcard/dirA/", false, "/sdcard/dirA"},
      {"dirA", "/sdcard", true, "/sdcard/dirA"},
      {"dirA/", "/sdcard/", true, "/sdcard/dirA"},
      {"/home/u/x/dirA//", "/sdcard", true, "/sdcard/dirA"},
      {"a.txt", "/sdcard/Download", true, "/sdcard/Download/a.txt"},
      {"a.txt", "/", true, "/a.txt"},
      {"a.txt", "/sdcard/b.txt", false, "/sdcard/b.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pushed_destination(c.local, c.remote, c.remote_is_folder), c.destination)
        << c.local << " " << c.remote;
  }
  EXPECT_EQ(remote_path("/sdcard/dirA", ""), "/sdcard/dirA");
  EXPECT_EQ(remote_path("/sdcard/dirA", "a/b.txt"), "/sdcard/dirA/a/b.txt");
  EXPECT_EQ(remote_path("/", "a"), "/a");
}

// The folders are made by as few lines as fit, each name one word on the
// headset's shell, whatever it holds.
TEST(Push, FoldersAreMadeByLinesThatFit) {
  EXPECT_EQ(mkdir_lines({}), Lines{});
  EXPECT_EQ(mkdir_lines({"/sdcard/a", "/sdcard/it's here"}),
            Lines{"mkdir -p /sdcard/a '/sdcard/it'\\''s here'"});
  Lines many;
  for (int i = 0; i < 2000; ++i)
    many.push_back("/sdcard/folder-with-a-long-name-" + std::to_string(i));
  const Lines lines = mkdir_lines(many);
  EXPECT_GT(lines.size(), 1u);
  std::size_t words = 0;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 16u * 1024 + 64);
    words += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) - 1;
  }
  EXPECT_EQ(words, many.size());
}

// adb's count of a transfer, read from its own line.
TEST(Push, AdbsCountIsReadFromItsLine) {
  const std::pair<std::string, std::optional<TransferTally>> cases[] = {
      {"dirA/: 3 files pushed, 1 skipped. 0.1 MB/s (5 bytes in 0.001s)", TransferTally{3, 1, true}},
      {"a.txt: 1 file pushed, 0 skipped. 3.2 MB/s (13 bytes in 0.000s)", TransferTally{1, 0, true}},
      {"/sdcard/x/: 12 files pulled, 0 skipped.", TransferTally{12, 0, false}},
      {"x: three files pushed, 0 skipped.", std::nullopt},
      {"[ 45%] /sdcard/a.bin", std::nullopt},
  };
  for (const auto& [line, tally] : cases) {
    const auto read = transfer_tally(line);
    ASSERT_EQ(read.has_value(), tally.has_value()) << line;
    if (!read) continue;
    EXPECT_EQ(read->files, tally->files) << line;
    EXPECT_EQ(read->skipped, tally->skipped) << line;
    EXPECT_EQ(read->pushed, tally->pushed) << line;
  }
  const auto pushed = pushed_tally("[ 50%] dirA/a\\ndirA/: 2 files pushed, 0 skipped.\\n");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->files, 2u);
  EXPECT_FALSE(pushed_tally("nothing said\\n"));
}

}  // namespace
}  // namespace vorn::adb
