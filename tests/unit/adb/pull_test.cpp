// Pulls from a device tree held in memory, walked as the built-in client
// walks it or copied whole as adb copies it: where a file or a folder lands,
// which names the headset lists become local names, and what a failed,
// killed or hostile pull leaves behind. The real backends pull from the
// headset simulator in tests/e2e.
#include "adb/pull.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace vorn::adb {

void PrintTo(const RemoteEntry& entry, std::ostream* os) {
  *os << std::oct << entry.mode << std::dec << " " << ::testing::PrintToString(entry.name);
}

}  // namespace vorn::adb

namespace {

using vorn::adb::Copy;
using vorn::adb::CopySource;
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

// A device's files by path, walked by vorn as the built-in client walks it.
class DeviceTree : public PullSource {
 public:
  struct Node {
    std::uint32_t mode;
    std::string data;  // a file's bytes, or a link's target
  };
  std::map<std::string, Node> nodes;
  std::string fail_file;  // its fetch writes part of it, then the device goes away

  DeviceTree() { nodes["/"] = {kFolder, ""}; }
  void add(const std::string& path, std::uint32_t mode, std::string data = "") {
    for (auto cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      nodes.try_emplace(path.substr(0, cut), Node{kFolder, ""});
    }
    nodes[path] = {mode, std::move(data)};
  }

  bool folder_asked(const std::string& remote) override {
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
  std::optional<std::string> fetch(const std::string& remote, const MakeFile& make) override {
    const Node* node = find(remote);
    if (!node) return "open failed: No such file or directory";
    vorn::platform::AtomicFile& file = make();
    if (normal(remote) == fail_file) {
      file.write(node->data.substr(0, node->data.size() / 2));
      throw std::runtime_error("the device went away");
    }
    file.write(node->data);
    return std::nullopt;
  }
  void refused(const std::string& text) override { throw std::runtime_error(text); }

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

// The same device copied whole, as adb copies what it pulls: a file or a
// folder at the path it is given, links followed (one that leads nowhere
// passed over with adb's warning), special files passed over too. A copy
// that fails part-way leaves what it wrote.
class Copier : public CopySource {
 public:
  explicit Copier(const DeviceTree& device) : device_(device) {}
  std::vector<std::string> extra_names;  // listed in every folder, as files
  std::string fail_file;                 // the copy fails half-way through it
  bool says_file = false;                // what plain_file answers, whatever the path is
  bool unreachable = false;              // the path it is given leads nowhere it can see

  bool plain_file(const std::string&) override { return says_file; }
  Copy copy(const std::string& remote, const vorn::platform::ChildOutput& into) override {
    into_ = into.for_child();
    if (unreachable) {
      return {false, "adb: error: cannot create '" + into_.string() + "': No such file or directory", {}};
    }
    // Where the name adb is given lies, its links resolved (a path through
    // vorn's own descriptors among them).
    told_folder_ = fs::canonical(into_.parent_path());
    const auto* node = device_.find(remote);
    if (!node) return {false, "adb: error: remote object '" + remote + "' does not exist", {}};
    Copy copy{true, {}, {}};
    try {
      write(device_.normal(remote), *node, into_, copy);
    } catch (const std::runtime_error& e) {
      return {false, e.what(), {}};
    }
    return copy;
  }
  void refused(const std::string& text) override { throw std::runtime_error(text); }
  const fs::path& into() const { return into_; }
  const fs::path& told_folder() const { return told_folder_; }

 private:
  void write(const std::string& remote, const DeviceTree::Node& node, const fs::path& to,
             Copy& copy) {
    if (S_ISREG(node.mode)) {
      std::ofstream out(to, std::ios::binary);
      // adb fails where it cannot make the file (its folder removed under it).
      if (!out) {
        throw std::runtime_error("adb: error: cannot create '" + to.string() + "': " +
                                 std::strerror(errno));
      }
      if (remote == fail_file) {
        out << node.data.substr(0, node.data.size() / 2);
        throw std::runtime_error("adb: error: cannot write '" + to.string() + "'");
      }
      out << node.data;
      return;
    }
    if (!S_ISDIR(node.mode)) {
      copy.warnings.push_back("adb: warning: skipping special file '" + remote + "'");
      return;
    }
    fs::create_directory(to);
    for (const auto& entry : const_cast<DeviceTree&>(device_).list(remote)) {
      if (entry.name == "." || entry.name == "..") continue;
      const std::string child = remote + "/" + entry.name;
      const auto* target = device_.find(child);
      if (!target) {
        copy.warnings.push_back("adb: warning: stat failed for path " + child);
        continue;
      }
      write(device_.normal(child), *target, to / entry.name, copy);
    }
    for (const auto& name : extra_names) std::ofstream(to / name) << "extra";
  }

  const DeviceTree& device_;
  fs::path into_;
  fs::path told_folder_;
};

// The two ways a pull reaches the device: walked by vorn, or copied by adb.
enum class Way { Walked, Copied };

std::string way_name(Way way) { return way == Way::Walked ? "walked" : "copied by adb"; }

vorn::adb::Pulled pull(Way way, DeviceTree& device, const std::string& remote,
                       const fs::path& local) {
  if (way == Way::Walked) return pull_from_device(device, remote, local.string());
  Copier copier(device);
  return pull_from_device(copier, remote, local.string());
}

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
// folder gets it under its own name, a trailing "/" changes nothing; its size
// is that of its files. The same whether vorn walks it or adb copies it.
TEST(PullFromDevice, AFolderLandsWhereAdbPutsIt) {
  struct Case {
    const char* remote;
    const char* local;
    bool local_exists;
    const char* lands;
  } cases[] = {
      {"/sdcard/Pics", "new", false, "new"},
      {"/sdcard/Pics/", "new", false, "new"},
      {"/sdcard/Pics", "new/", false, "new"},
      {"/sdcard/Pics", "there", true, "there/Pics"},
      {"/sdcard/Pics/", "there/", true, "there/Pics"},
      {"/sdcard/Pics/empty", "there", true, "there/empty"},
  };
  for (Way way : {Way::Walked, Way::Copied}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.remote) + " -> " + c.local + ", " + way_name(way));
      TempDir tmp;
      if (c.local_exists) fs::create_directory(tmp / c.local);
      auto device = pictures();
      auto landed = pull(way, device, c.remote, tmp / c.local);
      const bool empty = std::string(c.remote).ends_with("empty");
      EXPECT_TRUE(fs::equivalent(landed.path, tmp / c.lands)) << landed.path;
      EXPECT_TRUE(landed.folder);
      EXPECT_EQ(landed.bytes, empty ? 0u : 18u);
      EXPECT_EQ(landed.files, empty ? 0u : 3u);
      EXPECT_EQ(landed.skipped, 0u);
      Tree expected = tree_under(c.lands, empty ? Tree{} : kPictures);
      if (c.local_exists) expected["there"] = "/";
      EXPECT_EQ(file_tree_contents(tmp.path()), expected);
    }
  }
}

// A file asked for by name lands as the file, through a link at its name
// (to the file the link leads to); adb's copy of it too.
TEST(PullFromDevice, AFileLandsAtTheEndOfItsLinks) {
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    fs::create_directory(tmp / "elsewhere");
    fs::create_symlink(tmp / "elsewhere/kept.txt", tmp / "link.txt");
    auto device = pictures();
    EXPECT_EQ(pull(way, device, "/sdcard/Pics/a.txt", tmp / "a.txt").path, tmp / "a.txt");
    EXPECT_FALSE(pull(way, device, "/sdcard/Pics/b.txt", tmp / "link.txt").folder);
    EXPECT_EQ(file_tree_contents(tmp.path()),
              (Tree{{"a.txt", "alpha"},
                    {"elsewhere", "/"},
                    {"elsewhere/kept.txt", "bravo!"},
                    {"link.txt", "-> " + (tmp / "elsewhere/kept.txt").string()}}));
  }
}

// Whether the destination is an existing folder is told by the folder the
// pull opens, never by an earlier look: while another program makes and
// removes a folder at the destination over and over, a file pulled lands in
// that folder (when the pull opened it) or as the destination itself, never
// in a folder the pull made there itself.
TEST(PullFromDevice, AFolderThereAtOneLookAndGoneAtTheNextMovesNothing) {
  const mode_t umask_before = ::umask(022);
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    const fs::path local = tmp / "x.txt";
    constexpr mode_t kTheirs = 0700;  // never a mode the pull gives a folder (umask 022)
    enum Turn { kRun, kPauseAsked, kPaused, kStop };
    std::atomic<int> turn{kRun};
    std::atomic<long> cycles{0};
    auto hold_for = [](std::chrono::microseconds span) {
      for (const auto end = std::chrono::steady_clock::now() + span;
           std::chrono::steady_clock::now() < end;) {
      }
    };
    std::thread other([&] {
      for (int now; (now = turn.load()) != kStop;) {
        if (now == kPauseAsked) turn = kPaused;
        if (now != kRun) {
          std::this_thread::yield();
          continue;
        }
        // Each state lasts about as long as a look at it, so that the pull
        // meets both and the moment between them.
        ::mkdir(local.c_str(), kTheirs);
        hold_for(std::chrono::microseconds(random() % 40));
        ::rmdir(local.c_str());
        hold_for(std::chrono::microseconds(random() % 40));
        ++cycles;
      }
    });
    auto device = pictures();
    int made_by_the_pull = 0;
    for (int run = 0; run < 1000; ++run) {
      // The pull starts while the other program is at work.
      for (const long seen = cycles; cycles < seen + 2;) std::this_thread::yield();
      try {
        (void)pull(way, device, "/sdcard/Pics/a.txt", local);
      } catch (const std::exception&) {
        // The folder may stand where the file was to go: nothing to look at.
      }
      turn = kPauseAsked;
      while (turn.load() != kPaused) std::this_thread::yield();
      struct stat st {};
      if (::lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != kTheirs) {
        ++made_by_the_pull;
      }
      std::error_code ec;
      fs::remove_all(local, ec);
      turn = kRun;
    }
    turn = kStop;
    other.join();
    EXPECT_EQ(made_by_the_pull, 0);
  }
  ::umask(umask_before);
}

TEST(PullFromDevice, AnExistingFolderKeepsWhatThePullDoesNotReplace) {
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    fs::create_directories(tmp / "Pics/sub");
    vorn::test::write_file(tmp / "Pics/a.txt", "old a");
    vorn::test::write_file(tmp / "Pics/mine.txt", "kept");
    auto device = pictures();
    pull(way, device, "/sdcard/Pics", tmp.path());
    Tree expected = tree_under("Pics", kPictures);
    expected["Pics/mine.txt"] = "kept";
    EXPECT_EQ(file_tree_contents(tmp.path()), expected);
  }
}

// A name the headset lists becomes a local name only when it is one plain
// name; the others, and what is neither file, folder nor link, are skipped
// and the rest pulled. adb makes some of them local names in its copy: they
// go no further.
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

  Copier copier(device);
  copier.extra_names = {"bell\a", "bad\xff", "x\u202Egnp.exe", "back\\slash"};
  pull_from_device(copier, "/sdcard/Pics", (tmp / "copied").string());
  EXPECT_EQ(file_tree_contents(tmp / "copied"), kPictures);
}

// A link on the headset is pulled as what it leads to, as adb pulls it; one
// inside a folder that leads nowhere is passed over, and the rest of the
// folder still comes. A link asked for by name that leads nowhere fails.
TEST(PullFromDevice, LinksOnTheHeadsetArePulledAsWhatTheyLeadTo) {
  auto device = pictures();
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
  EXPECT_EQ(failure_of([&] {
              pull_from_device(device, "/sdcard/Pics/dangling", (tmp / "d").string());
            }),
            "no such file: /sdcard/Pics/dangling");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "d")));
}

// The built-in client asks for a folder's next file while the one before
// comes: each file the walk announces must be the very next thing it asks
// of the device (anything else costs the session its stream), and names it
// passes over, folders and special files announce nothing and break no row.
TEST(PullFromDevice, EachFileAnnouncedAheadIsTheNextOneAsked) {
  struct Watching : DeviceTree {
    std::optional<std::string> announced, expected;
    std::vector<std::string> announcements, mismatches;
    void next_asked(const std::string& what) {
      if (expected && what != "fetch " + *expected) mismatches.push_back(*expected + " then " + what);
      expected.reset();
    }
    void fetches_next(const std::string& remote) override {
      announced = remote;
      announcements.push_back(remote);
    }
    std::optional<std::string> fetch(const std::string& remote, const MakeFile& make) override {
      next_asked("fetch " + remote);
      expected = std::exchange(announced, std::nullopt);
      return DeviceTree::fetch(remote, make);
    }
    bool is_folder(const std::string& remote) override {
      next_asked("look at " + remote);
      return DeviceTree::is_folder(remote);
    }
    std::vector<RemoteEntry> list(const std::string& remote) override {
      next_asked("list " + remote);
      return DeviceTree::list(remote);
    }
  } device;
  for (const char* name : {"a.txt", "b.txt", "bell\a", "c.txt", "e.txt", "z.txt", "sub/y.txt"}) {
    device.add(std::string("/sdcard/Mix/") + name, kFile, name);
  }
  device.add("/sdcard/Mix/d-link", kLink, "/sdcard/Mix/a.txt");
  device.add("/sdcard/Mix/gone", kLink, "/nowhere");
  device.add("/sdcard/Mix/pipe", S_IFIFO | 0660);
  TempDir tmp;
  pull_from_device(device, "/sdcard/Mix", (tmp / "out").string());
  EXPECT_EQ(device.mismatches, std::vector<std::string>{});
  EXPECT_EQ(device.announcements,
            (std::vector<std::string>{"/sdcard/Mix/b.txt", "/sdcard/Mix/c.txt", "/sdcard/Mix/e.txt",
                                      "/sdcard/Mix/z.txt"}));
  EXPECT_EQ(file_tree_contents(tmp / "out"), (Tree{{"a.txt", "a.txt"},
                                                   {"b.txt", "b.txt"},
                                                   {"c.txt", "c.txt"},
                                                   {"d-link", "a.txt"},
                                                   {"e.txt", "e.txt"},
                                                   {"sub", "/"},
                                                   {"sub/y.txt", "sub/y.txt"},
                                                   {"z.txt", "z.txt"}}));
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

// A folder whose every file was passed over fails the pull, saying so,
// however it was reached, and leaves none of the folders it made; an empty
// folder is pulled as one.
TEST(PullFromDevice, AFolderWhoseEveryFileWasSkippedFailsThePull) {
  auto device = pictures();
  device.add("/sdcard/Gone/dangling", kLink, "/nowhere");
  device.add("/sdcard/Gone/sub/pipe", S_IFIFO | 0660);
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    EXPECT_EQ(failure_of([&] { pull(way, device, "/sdcard/Gone", tmp / "gone"); }),
              "nothing pulled: every file in \"/sdcard/Gone\" was skipped");
    const auto empty = pull(way, device, "/sdcard/Pics/empty", tmp / "empty");
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_EQ(file_tree_contents(tmp.path()), (Tree{{"empty", "/"}}));
  }
}

// A special file asked for by name, which adb passes over with a warning,
// fails the pull and leaves nothing in its place: no folder is made for it,
// under a new name or in an existing folder.
TEST(PullFromDevice, ASpecialFileAdbPassesOverLeavesNothing) {
  DeviceTree device;
  device.add("/sdcard/pipe", S_IFIFO | 0660);
  TempDir tmp;
  for (const fs::path& local : {tmp / "new", tmp.path()}) {
    SCOPED_TRACE(local);
    Copier copier(device);
    EXPECT_EQ(failure_of([&] { pull_from_device(copier, "/sdcard/pipe", local.string()); }),
              "nothing pulled: every file in \"/sdcard/pipe\" was skipped");
    EXPECT_EQ(file_tree_contents(tmp.path()), Tree{});
  }
}

// A file of the folder's own that the headset refuses fails the pull, as it
// fails adb's: it is no link to pass over. Nothing of a pull that failed is
// put in place, whichever way it went, and the working name adb named is
// named as the file it was for.
TEST(PullFromDevice, ARefusedFileOfTheFolderFailsThePull) {
  struct Refusing : DeviceTree {
    std::optional<std::string> fetch(const std::string& remote, const MakeFile& make) override {
      if (remote == "/sdcard/Pics/b.txt") return "remote open failed: Permission denied";
      return DeviceTree::fetch(remote, make);
    }
  } device;
  device.nodes = pictures().nodes;
  TempDir tmp;
  EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "out").string()); }),
            "remote open failed: Permission denied");
  EXPECT_EQ(file_tree_contents(tmp.path()), Tree{});

  Copier copier(device);
  copier.fail_file = "/sdcard/Pics/sub/c.txt";
  EXPECT_EQ(failure_of([&] { pull_from_device(copier, "/sdcard/Pics", (tmp / "copy").string()); }),
            "adb: error: cannot write '" + (tmp / "copy/sub/c.txt").string() + "'");
  EXPECT_EQ(file_tree_contents(tmp.path()), Tree{});
}

// Inside the folder being filled no link is followed: one in a folder's place
// is refused, one in a file's place is replaced by the file.
TEST(PullFromDevice, LinksInTheLocalFolderAreNotFollowed) {
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    fs::create_directories(tmp / "elsewhere");
    vorn::test::write_file(tmp / "elsewhere/secret", "mine");
    fs::create_directories(tmp / "out/Pics");
    fs::create_symlink(tmp / "elsewhere/secret", tmp / "out/Pics/a.txt");
    auto device = pictures();
    pull(way, device, "/sdcard/Pics", tmp / "out");
    EXPECT_EQ(vorn::test::read_file(tmp / "elsewhere/secret"), "mine");
    EXPECT_EQ(file_tree_contents(tmp / "out"), tree_under("Pics", kPictures));

    fs::remove_all(tmp / "out/Pics/sub");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "out/Pics/sub");
    EXPECT_EQ(failure_of([&] { pull(way, device, "/sdcard/Pics", tmp / "out"); }),
              "failed to create directory `" + (tmp / "out/Pics/sub").string() +
                  "`: a link is in its place, and a folder pulled from the headset follows no "
                  "links");
    EXPECT_EQ(file_tree_contents(tmp / "elsewhere"), (Tree{{"secret", "mine"}}));
    // A file where the folder goes is refused as adb refuses it.
    vorn::test::write_file(tmp / "file", "a file");
    EXPECT_EQ(failure_of([&] { pull(way, device, "/sdcard/Pics", tmp / "file"); }),
              "failed to create directory `" + (tmp / "file").string() + "`: File exists");
    EXPECT_EQ(vorn::test::read_file(tmp / "file"), "a file");
  }
}

// A fetch that fails part-way leaves nothing of the one it was writing and
// no working file; a folder pulled is filled in a working folder, so the
// files before it go with that.
TEST(PullFromDevice, AFailedFileLeavesNoPartOfIt) {
  auto device = pictures();
  device.fail_file = "/sdcard/Pics/b.txt";
  TempDir tmp;
  EXPECT_EQ(failure_of([&] { pull_from_device(device, "/sdcard/Pics", (tmp / "out").string()); }),
            "the device went away");
  EXPECT_EQ(file_tree_contents(tmp.path()), Tree{});
  vorn::test::write_file(tmp / "out", "kept");
  // adb's failure with a single file names the file asked for, never the
  // working name it was given.
  Copier copier(device);
  copier.fail_file = "/sdcard/Pics/a.txt";
  EXPECT_EQ(failure_of([&] { pull_from_device(copier, "/sdcard/Pics/a.txt", (tmp / "a").string()); }),
            "adb: error: cannot write '" + (tmp / "a").string() + "'");
  EXPECT_EQ(file_tree_contents(tmp.path()), (Tree{{"out", "kept"}}));
  // An adb that made nothing at the path it was given (one in a mount
  // namespace of its own, which sees other folders) says it of that path:
  // said of the user's, it would call a folder missing that is there.
  Copier elsewhere(device);
  elsewhere.unreachable = true;
  const std::string said =
      failure_of([&] { pull_from_device(elsewhere, "/sdcard/Pics/a.txt", (tmp / "b").string()); });
  EXPECT_EQ(said, "adb: error: cannot create '" + elsewhere.into().string() +
                      "': No such file or directory");
  EXPECT_EQ(file_tree_contents(tmp.path()), (Tree{{"out", "kept"}}));
}

// What the device calls a regular file adb copies beside the target, under
// a temporary's name, where no other user may write to the target's folder;
// anything else, and any folder others may write to, keeps the working
// folder. The device's word is no proof: a path that became a folder before
// adb reached it is refused, and whatever adb made of it goes.
TEST(PullFromDevice, AFileTheDeviceCallsRegularIsCopiedBesideItsTarget) {
  enum class Ends { Landed, NotAFile, CopyFailed };
  struct Case {
    const char* name;
    const char* remote;
    bool says_file;
    fs::perms folder_mode;
    Ends ends;
    bool beside;  // else in a working folder beside the target
    Tree lands;
  } cases[] = {
      {"a file into the user's folder", "/sdcard/Pics/a.txt", true, fs::perms(0700), Ends::Landed,
       true, {{"a.txt", "alpha"}}},
      {"a file into a folder others may write to", "/sdcard/Pics/a.txt", true, fs::perms(0777),
       Ends::Landed, false, {{"a.txt", "alpha"}}},
      {"a file into a sticky folder others may write to", "/sdcard/Pics/a.txt", true,
       fs::perms(01777), Ends::Landed, false, {{"a.txt", "alpha"}}},
      {"a file the device said nothing of", "/sdcard/Pics/a.txt", false, fs::perms(0700),
       Ends::Landed, false, {{"a.txt", "alpha"}}},
      {"a folder", "/sdcard/Pics", false, fs::perms(0700), Ends::Landed, false,
       tree_under("Pics", kPictures)},
      {"a file that became a folder", "/sdcard/Pics/sub", true, fs::perms(0700), Ends::NotAFile,
       true, {}},
      {"a file whose copy failed", "/sdcard/Pics/a.txt", true, fs::perms(0700), Ends::CopyFailed,
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path in = tmp / "in";
    fs::create_directory(in);
    fs::permissions(in, c.folder_mode);
    auto device = pictures();
    Copier copier(device);
    copier.says_file = c.says_file;
    if (c.ends == Ends::CopyFailed) copier.fail_file = c.remote;
    const fs::path target = in / fs::path(c.remote).filename();
    const std::string failure =
        failure_of([&] { pull_from_device(copier, c.remote, in.string()); });
    // The refusal names what adb left at the name it was given.
    const std::string failures[] = {"",
                                    "failed to create file `" + target.string() + "`: `" +
                                        copier.into().string() + "` is a folder, not a regular file",
                                    "adb: error: cannot write '" + target.string() + "'"};
    EXPECT_EQ(failure, failures[static_cast<int>(c.ends)]);
    const fs::path told = copier.told_folder();
    EXPECT_EQ(c.beside ? told : told.parent_path(), fs::canonical(in)) << told;
    EXPECT_EQ(file_tree_contents(in), c.lands);
  }
}

// Working files that a killed pull left (a writer's temporary of any name in
// a folder being filled, adb's working folder beside it) are removed by the
// next pull there; those of a pull still under way stay.
TEST(PullFromDevice, WhatAKilledPullLeftIsRemovedByTheNext) {
  for (Way way : {Way::Walked, Way::Copied}) {
    SCOPED_TRACE(way_name(way));
    TempDir tmp;
    fs::create_directories(tmp / "out/Pics/sub");
    vorn::test::write_file(tmp / "out/Pics/sub/gone.jpg.vorn_tmp.0123abcd", "half");
    ASSERT_EQ(::chmod((tmp / "out/Pics/sub/gone.jpg.vorn_tmp.0123abcd").c_str(), 01600), 0);
    vorn::test::write_file(tmp / "out/Pics/kept.vorn_tmp.x", "not a working name");
    const pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      const vorn::platform::WorkingFolder work(vorn::platform::Folder::open(tmp / "out"),
                                               ".vorn_pull");
      vorn::test::write_file(work.folder().path() / "copy/sub/c.txt", "cha");
      ::kill(::getpid(), SIGKILL);
    }
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    const auto out = vorn::platform::Folder::open(tmp / "out");
    const vorn::platform::WorkingFolder live(out, ".vorn_pull");
    auto held = vorn::platform::create_locked_file(vorn::platform::Folder::open(tmp / "out/Pics"),
                                                   "live.vorn_tmp", O_WRONLY, 0600, tmp / "live");
    auto device = pictures();
    pull(way, device, "/sdcard/Pics", tmp / "out");
    Tree expected = tree_under("Pics", kPictures);
    expected["Pics/kept.vorn_tmp.x"] = "not a working name";
    expected["Pics/" + held.name] = "";
    // The live working folder, and the entry of its own it holds from the start.
    const std::string working = live.folder().path().filename().string();
    expected[working] = "/";
    expected[working + "/" + working] = "";
    EXPECT_EQ(file_tree_contents(tmp / "out"), expected);
  }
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

}  // namespace
