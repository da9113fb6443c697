// Pulls from a device tree held in memory: where a file or a folder lands,
// which names the headset lists become local names, what a failed or hostile
// device leaves behind, and the reading of adb's folder listing. The real
// backends pull from the headset simulator in tests/e2e.
#include "adb/pull.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/fs.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace vorn::adb {

void PrintTo(const RemoteEntry& entry, std::ostream* os) {
  *os << std::oct << entry.mode << std::dec << " " << ::testing::PrintToString(entry.name);
}

}  // namespace vorn::adb

namespace {

using vorn::adb::PullSource;
using vorn::adb::RemoteEntry;
using vorn::adb::pull_from_device;
using vorn::test::file_tree_contents;
using vorn::test::tree_under;
using vorn::test::TempDir;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

constexpr std::uint32_t kFolder = S_IFDIR | 0771;
constexpr std::uint32_t kFile = S_IFREG | 0660;
constexpr std::uint32_t kLink = S_IFLNK | 0777;

// A device's files by path. The built-in client knows a folder by its status
// before fetching; adb is given every path as a file first and fails for a
// folder, as adb does.
class DeviceTree : public PullSource {
 public:
  struct Node {
    std::uint32_t mode;
    std::string data;  // a file's bytes, or a link's target
  };
  std::map<std::string, Node> nodes;
  bool knows_folders = true;
  std::string fail_file;  // its fetch writes part of it, then the device goes away

  DeviceTree() { nodes["/"] = {kFolder, ""}; }
  void add(const std::string& path, std::uint32_t mode, std::string data = "") {
    for (auto cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      nodes.try_emplace(path.substr(0, cut), Node{kFolder, ""});
    }
    nodes[path] = {mode, std::move(data)};
  }

  std::optional<bool> folder_known(const std::string& remote) override {
    if (!knows_folders) return std::nullopt;
    if (!find(remote)) throw std::runtime_error("no such file: " + remote);
    return is_folder(remote);
  }
  bool is_folder(const std::string& remote) override {
    const Node* node = find(remote);
    return node && S_ISDIR(node->mode);
  }
  std::vector<RemoteEntry> list(const std::string& remote) override {
    if (!is_folder(remote)) return {};
    std::string folder = normal(remote);
    std::string prefix = folder == "/" ? "/" : folder + "/";
    std::vector<RemoteEntry> entries{{kFolder, "."}, {kFolder, ".."}};
    for (const auto& [path, node] : nodes) {
      if (path.size() > prefix.size() && path.starts_with(prefix) &&
          path.find('/', prefix.size()) == std::string::npos) {
        entries.push_back({node.mode, path.substr(prefix.size())});
      }
    }
    return entries;
  }
  std::optional<std::string> fetch(const std::string& remote,
                                   vorn::platform::AtomicFile& file) override {
    const Node* node = find(remote);
    if (!node) return "failed to stat remote object '" + remote + "'";
    if (S_ISDIR(node->mode)) return "target '" + file.path_for_child().string() + "' is not a directory";
    if (normal(remote) == fail_file) {
      file.write(node->data.substr(0, node->data.size() / 2));
      throw std::runtime_error("the device went away");
    }
    file.write(node->data);
    return std::nullopt;
  }
  void refused(const std::string& text) override { throw std::runtime_error(text); }

 private:
  // The path with trailing "/" removed and every link along it followed.
  std::string normal(std::string path) const {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (auto cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
      auto link = nodes.find(path.substr(0, cut));
      if (link != nodes.end() && S_ISLNK(link->second.mode)) {
        const std::string rest = cut == std::string::npos ? "" : path.substr(cut);
        path = link->second.data + rest;
        cut = link->second.data.size();
      }
      if (cut == std::string::npos || cut >= path.size()) return path;
    }
  }
  const Node* find(const std::string& remote) const {
    auto it = nodes.find(normal(remote));
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// Pics holds two files and a folder with one more, and an empty folder.
DeviceTree pictures() {
  DeviceTree device;
  device.add("/sdcard/Pics/a.txt", kFile, "alpha");
  device.add("/sdcard/Pics/b.txt", kFile, "bravo!");
  device.add("/sdcard/Pics/sub/c.txt", kFile, "charlie");
  device.add("/sdcard/Pics/empty", kFolder);
  return device;
}

const Tree kPictures = {
    {"a.txt", "alpha"}, {"b.txt", "bravo!"}, {"empty", "/"}, {"sub", "/"}, {"sub/c.txt", "charlie"}};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PullDestination, IntoAnExistingDirectoryUnderTheDeviceName) {
  TempDir tmp;
  fs::create_directory(tmp / "out");
  auto out = (tmp / "out").string();
  EXPECT_EQ(vorn::adb::pull_destination("/sdcard/a/b.png", out), tmp / "out" / "b.png");
  EXPECT_EQ(vorn::adb::pull_destination("/sdcard/a/", out), tmp / "out" / "a");
  EXPECT_EQ(vorn::adb::pull_destination("C:\\x\\y.txt", out), tmp / "out" / "y.txt");
  EXPECT_EQ(vorn::adb::pull_destination("/", out), tmp / "out" / "file");
  // Named as the path resolves, never the folder above `out` or `out` itself.
  EXPECT_EQ(vorn::adb::pull_destination("/sdcard/a/..", out), tmp / "out" / "sdcard");
  EXPECT_EQ(vorn::adb::pull_destination("/sdcard/a/./", out), tmp / "out" / "a");
  EXPECT_EQ(vorn::adb::pull_destination("..", out), tmp / "out" / "file");
  EXPECT_EQ(vorn::adb::pull_destination("/sdcard/b.png", (tmp / "new.png").string()),
            tmp / "new.png");
}

// A folder lands as adb puts it: a new name becomes the folder, an existing
// folder gets it under its own name, a trailing "/" changes nothing; the
// same whether the folder was known before or found by adb's refusal.
TEST(PullFromDevice, AFolderLandsWhereAdbPutsIt) {
  struct Case {
    const char* remote;
    const char* local;
    bool local_exists;
    const char* lands;
  } cases[] = {
      {"/sdcard/Pics", "new", false, "new"},
      {"/sdcard/Pics/", "new", false, "new"},
      {"/sdcard/Pics", "there", true, "there/Pics"},
      {"/sdcard/Pics/", "there/", true, "there/Pics"},
      {"/sdcard/Pics/empty", "there", true, "there/empty"},
  };
  for (bool knows_folders : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.remote) + " -> " + c.local + (knows_folders ? "" : " (adb)"));
      TempDir tmp;
      if (c.local_exists) fs::create_directory(tmp / c.local);
      auto device = pictures();
      device.knows_folders = knows_folders;
      auto landed = pull_from_device(device, c.remote, (tmp / c.local).string());
      EXPECT_EQ(landed, tmp / c.lands);
      const bool empty = std::string(c.remote).ends_with("empty");
      Tree expected = tree_under(c.lands, empty ? Tree{} : kPictures);
      if (c.local_exists) expected["there"] = "/";
      EXPECT_EQ(file_tree_contents(tmp.path()), expected);
    }
  }
}

TEST(PullFromDevice, AnExistingFolderKeepsWhatThePullDoesNotReplace) {
  TempDir tmp;
  fs::create_directories(tmp / "Pics/sub");
  vorn::test::write_file(tmp / "Pics/a.txt", "old a");
  vorn::test::write_file(tmp / "Pics/mine.txt", "kept");
  auto device = pictures();
  pull_from_device(device, "/sdcard/Pics", tmp.path().string());
  Tree expected = tree_under("Pics", kPictures);
  expected["Pics/mine.txt"] = "kept";
  EXPECT_EQ(file_tree_contents(tmp.path()), expected);
}

// A name the headset lists becomes a local name only when it is one plain
// name; the others, and what is neither file, folder nor link, are skipped
// and the rest pulled.
TEST(PullFromDevice, NamesThatCannotBeLocalNamesAreSkipped) {
  auto device = pictures();
  // A hostile device may list what no real folder holds.
  struct Lying : DeviceTree {
    std::vector<RemoteEntry> list(const std::string& remote) override {
      auto entries = DeviceTree::list(remote);
      if (remote == "/sdcard/Pics") {
        for (const char* name :
             {"../escaped", "a/b", "", "..", "bell\a", "bad\xff", "x\u202Egnp.exe", "back\\slash",
              "tag\U000E0041", "filler\u3164"}) {
          entries.push_back({kFile, name});
        }
        entries.push_back({S_IFIFO | 0660, "pipe"});
        entries.push_back({S_IFSOCK | 0660, "socket"});
      }
      return entries;
    }
  } lying;
  lying.nodes = device.nodes;
  TempDir tmp;
  pull_from_device(lying, "/sdcard/Pics", (tmp / "out").string());
  EXPECT_EQ(file_tree_contents(tmp.path()), tree_under("out", kPictures));
}

// A link on the headset is pulled as what it leads to, as adb pulls it; one
// inside a folder that leads nowhere is passed over, and the rest of the
// folder still comes. A link asked for by name that leads nowhere fails.
TEST(PullFromDevice, LinksOnTheHeadsetArePulledAsWhatTheyLeadTo) {
  for (bool knows_folders : {true, false}) {
    SCOPED_TRACE(knows_folders);
    auto device = pictures();
    device.knows_folders = knows_folders;
    device.add("/sdcard/Pics/to-sub", kLink, "/sdcard/Pics/sub");
    device.add("/sdcard/Pics/to-a", kLink, "/sdcard/Pics/a.txt");
    device.add("/sdcard/Pics/dangling", kLink, "/nowhere");
    device.add("/sdcard/Pics/sub/dangling", kLink, "/sdcard/Pics/gone");
    device.add("/sdcard/linked", kLink, "/sdcard/Pics/sub");
    TempDir tmp;
    pull_from_device(device, "/sdcard/Pics", (tmp / "out").string());
    Tree expected = tree_under("out", kPictures);
    expected["out/to-a"] = "alpha";
    expected["out/to-sub"] = "/";
    expected["out/to-sub/c.txt"] = "charlie";
    EXPECT_EQ(file_tree_contents(tmp.path()), expected);
    pull_from_device(device, "/sdcard/linked", (tmp / "linked").string());
    EXPECT_EQ(file_tree_contents(tmp / "linked"), (Tree{{"c.txt", "charlie"}}));
    if (knows_folders) continue;  // the source's own look at the path refuses it first
    EXPECT_EQ(failure_of([&] {
                pull_from_device(device, "/sdcard/Pics/dangling", (tmp / "d").string());
              }),
              "failed to stat remote object '/sdcard/Pics/dangling'");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "d")));
  }
}

// Links that lead back to the folder or above it are followed once: the
// folder they lead to comes, and the links inside it to folders are passed
// over, so two of them cannot double the copies at every level.
TEST(PullFromDevice, LinksThatLeadBackAreFollowedOnce) {
  auto device = pictures();
  device.add("/sdcard/Pics/again", kLink, "/sdcard/Pics");
  device.add("/sdcard/Pics/up", kLink, "/sdcard");
  TempDir tmp;
  pull_from_device(device, "/sdcard/Pics", (tmp / "out").string());
  Tree expected = tree_under("out", kPictures);
  for (const auto& [path, contents] : kPictures) expected["out/again/" + path] = contents;
  expected["out/again"] = "/";
  expected["out/up"] = "/";
  expected["out/up/Pics"] = "/";
  for (const auto& [path, contents] : kPictures) expected["out/up/Pics/" + path] = contents;
  EXPECT_EQ(file_tree_contents(tmp.path()), expected);
}

// A file of the folder's own that the headset refuses fails the pull, as it
// fails adb's: it is no link to pass over.
TEST(PullFromDevice, ARefusedFileOfTheFolderFailsThePull) {
  struct Refusing : DeviceTree {
    std::optional<std::string> fetch(const std::string& remote,
                                     vorn::platform::AtomicFile& file) override {
      if (remote == "/sdcard/Pics/b.txt") return "remote open failed: Permission denied";
      return DeviceTree::fetch(remote, file);
    }
  };
  for (bool knows_folders : {true, false}) {
    SCOPED_TRACE(knows_folders);
    Refusing device;
    device.nodes = pictures().nodes;
    device.knows_folders = knows_folders;
    TempDir tmp;
    EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "out").string()); }),
              "remote open failed: Permission denied");
    EXPECT_EQ(file_tree_contents(tmp.path()), (Tree{{"out", "/"}, {"out/a.txt", "alpha"}}));
  }
}

// Inside the folder being filled no link is followed: one in a folder's place
// is refused, one in a file's place is replaced by the file.
TEST(PullFromDevice, LinksInTheLocalFolderAreNotFollowed) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  vorn::test::write_file(tmp / "elsewhere/secret", "mine");
  fs::create_directories(tmp / "out/Pics");
  fs::create_symlink(tmp / "elsewhere/secret", tmp / "out/Pics/a.txt");
  auto device = pictures();
  pull_from_device(device, "/sdcard/Pics", (tmp / "out").string());
  EXPECT_EQ(vorn::test::read_file(tmp / "elsewhere/secret"), "mine");
  EXPECT_EQ(file_tree_contents(tmp / "out"), tree_under("Pics", kPictures));

  fs::remove_all(tmp / "out/Pics/sub");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "out/Pics/sub");
  EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "out").string()); }),
            "failed to create directory `" + (tmp / "out/Pics/sub").string() +
                "`: a link is in its place, and a folder pulled from the headset follows no links");
  EXPECT_EQ(file_tree_contents(tmp / "elsewhere"), (Tree{{"secret", "mine"}}));
  // A file where the folder goes is refused as adb refuses it.
  vorn::test::write_file(tmp / "file", "a file");
  EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "file").string()); }),
            "failed to create directory `" + (tmp / "file").string() + "`: File exists");
  EXPECT_EQ(vorn::test::read_file(tmp / "file"), "a file");
}

// A fetch that fails part-way leaves the files before it whole, nothing of
// the one it was writing and no working file.
TEST(PullFromDevice, AFailedFileLeavesNoPartOfIt) {
  for (bool knows_folders : {true, false}) {
    auto device = pictures();
    device.knows_folders = knows_folders;
    device.fail_file = "/sdcard/Pics/b.txt";
    TempDir tmp;
    EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "out").string()); }),
              "the device went away");
    EXPECT_EQ(file_tree_contents(tmp.path()), (Tree{{"out", "/"}, {"out/a.txt", "alpha"}}));
  }
  // adb's refusal of a single file names the file asked for, never the
  // writer's working name.
  struct Refusing : DeviceTree {
    std::optional<std::string> fetch(const std::string&, vorn::platform::AtomicFile& file) override {
      return "cannot create '" + file.path_for_child().string() + "': No space left on device";
    }
  } refusing;
  refusing.knows_folders = false;
  refusing.nodes = pictures().nodes;
  TempDir tmp;
  EXPECT_EQ(
      failure_of([&] { pull_from_device(refusing, "/sdcard/Pics/a.txt", (tmp / "a").string()); }),
      "cannot create '" + (tmp / "a").string() + "': No space left on device");
  EXPECT_EQ(file_tree_contents(tmp.path()), Tree{});
}

// A headset that lists without end: folders nested for ever end at the
// longest path a device may name, and a folder of more folders than a pull
// keeps track of ends before any of them is made.
TEST(PullFromDevice, HostileListingsEnd) {
  struct Endless : DeviceTree {
    std::vector<RemoteEntry> list(const std::string&) override { return {{kFolder, "d"}}; }
  } endless;
  endless.add("/x", kFolder);
  TempDir tmp;
  auto failure = failure_of([&] { pull_from_device(endless, "/x", (tmp / "out").string()); });
  EXPECT_TRUE(failure.starts_with("path too long (1026 bytes, at most 1024): \"/x/d/d/d")) << failure;

  struct Crowded : DeviceTree {
    std::vector<RemoteEntry> list(const std::string& remote) override {
      std::vector<RemoteEntry> entries;
      if (remote != "/x") return entries;
      const std::string long_name(1000, 'f');
      for (std::size_t i = 0; i * long_name.size() < vorn::adb::kPendingFoldersMax; ++i) {
        entries.push_back({kFolder, long_name + std::to_string(i)});
      }
      return entries;
    }
  } crowded;
  crowded.add("/x", kFolder);
  EXPECT_EQ(failure_of([&] { pull_from_device(crowded, "/x", (tmp / "crowded").string()); }),
            "\"/x\" holds more folders than a pull keeps track of (64 MiB)");
  EXPECT_EQ(file_tree_contents(tmp / "crowded"), Tree{});
}

TEST(ParseAdbLs, Table) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<RemoteEntry> entries;
  } cases[] = {
      {"nothing (a file or a missing path)", "", {}},
      {"entries",
       "000041f9 00001000 6b20d6c8 .\n000041f9 00001000 6b20d6c8 ..\n"
       "000081b0 00000005 6b20d6c8 a b.txt\n0000a1ff 0000000b 6b20d6c8 link\n",
       {{040771, "."}, {040771, ".."}, {0100660, "a b.txt"}, {0120777, "link"}}},
      {"a name holding line breaks",
       "000081b0 00000005 6b20d6c8 two\nlines\n\n000081b0 00000005 6b20d6c8 next\n",
       {{0100660, "two\nlines\n"}, {0100660, "next"}}},
      {"upper-case digits, no final line break", "000081B0 00000005 6B20D6C8 x",
       {{0100660, "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::adb::parse_adb_ls(c.out, "/r"), c.entries) << c.name;
  }
  const std::pair<const char*, const char*> garbage[] = {
      {"adb: usage: ls\n", "\"adb: usage: ls\""},
      {"000081b0 0000005 6b20d6c8 short\n", "\"000081b0 0000005 6b20d6c8 short\""},
      {"+00081b0 00000005 6b20d6c8 sign", "\"+00081b0 00000005 6b20d6c8 sign\""},
  };
  for (const auto& [out, shown] : garbage) {
    EXPECT_EQ(failure_of([&] { vorn::adb::parse_adb_ls(out, "/r"); }),
              std::string("adb listed \"/r\" in a form that cannot be read: ") + shown)
        << out;
  }
}

}  // namespace
