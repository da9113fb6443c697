// vorn-devtool driving the download engine against nginx, as a user would
// run it: piped, on a terminal, cached, segmented, without range support.
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/run_vorn.hpp"
#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/fault_server.hpp"
#include "support/file_tree.hpp"
#include "support/measured_process.hpp"
#include "support/nginx_server.hpp"
#include "support/other_user.hpp"
#include "support/proxy_standin.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/download_support.hpp"

namespace {

using vorn::test::FaultReply;
using vorn::test::FaultRequest;
using vorn::test::FaultServer;
using vorn::test::NginxServer;
using vorn::test::ProxyStandin;
using vorn::test::TempDir;

struct Home {
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"HOME", dir.path().string()},
            {"VORN_CONFIG_DIR", (dir / "config").string()},
            {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt},
            {"NO_COLOR", std::nullopt}};
  }
};

vorn::platform::ProcessResult devtool(const Home& home, const std::vector<std::string>& args,
                                      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_DEVTOOL};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = home.env();
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  o.timeout = std::chrono::seconds(120);
  return vorn::platform::run_process(o);
}

using vorn::test::steady;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

TEST(DevtoolDownload, SmallFilePipedThenCached) {
  NginxServer nginx;
  const std::string data = vorn::test::random_bytes(2048, 11);
  vorn::test::write_file(nginx.root() / "small.bin", data);
  const std::string md5 = vorn::test::md5_hex(data);
  Home home;
  const auto dest = (home.dir / "dl").string();
  auto first = devtool(home, {"download", nginx.url("/small.bin"), dest, "--md5", md5});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(steady(first.out), "[download] Starting small.bin (2.0 KiB)\n"
                               "[download] Downloaded small.bin in X.Xs\n"
                               "[checksum] Verified: " + md5 + "\n"
                               "Saved " + dest + "/small.bin (2048 bytes, MD5 " + md5 + ")\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(vorn::test::read_file(home.dir / "dl" / "small.bin"), data);

  auto second = devtool(home, {"download", nginx.url("/small.bin"), dest, "--md5", md5});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "[download] Using cached download: small.bin\n"
                        "Saved " + dest + "/small.bin (2048 bytes, MD5 " + md5 + ")\n");
  EXPECT_EQ(count(nginx.access_log(), "/small.bin"), 1u);
}

TEST(DevtoolDownload, ProgressBarOnATerminal) {
  NginxServer nginx;
  vorn::test::write_file(nginx.root() / "small.bin", vorn::test::random_bytes(2048, 12));
  Home home;
  const std::string dest = (home.dir / "dl").string();
  const std::string url = nginx.url("/small.bin");
  std::vector<std::string> argv_text = {VORN_DEVTOOL, "download", url, dest};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string home_text = home.dir.path().string();
  const std::string config_text = (home.dir / "config").string();
  int master = -1;
  winsize ws{24, 100, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home_text.c_str(), 1);
    ::setenv("VORN_CONFIG_DIR", config_text.c_str(), 1);
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string screen;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    screen.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  // The bar, not the plain lines.
  EXPECT_NE(screen.find("Downloading small.bin"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Downloaded small.bin in "), std::string::npos) << screen;
  EXPECT_NE(screen.find("2.0 KiB/2.0 KiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[36m="), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[download]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[checksum]"), std::string::npos) << screen;
}

TEST(DevtoolDownload, LargeFileInFourSegments) {
  NginxServer nginx;
  const std::string data = vorn::test::random_bytes(100u << 20, 13);
  vorn::test::write_file(nginx.root() / "big.bin", data);
  const std::string md5 = vorn::test::md5_hex(data);
  Home home;
  const auto dest = (home.dir / "dl").string();
  auto run = devtool(home, {"download", nginx.url("/big.bin"), dest, "--connections", "4", "--md5", md5});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(steady(run.out), "[download] Starting big.bin (100.00 MiB)\n"
                             "[download] Downloaded big.bin\n"
                             "[merge] Starting (100.00 MiB)\n"
                             "[merge] Merged segments in X.Xs\n"
                             "[checksum] Verified: " + md5 + "\n"
                             "Saved " + dest + "/big.bin (104857600 bytes, MD5 " + md5 + ")\n");
  auto log = nginx.access_log();
  EXPECT_EQ(count(log, "HEAD /big.bin 200"), 1u) << log;
  // Four regions of 25 MiB, each taken as 13 pieces of at most 2 MiB (the
  // remainder in the last), every piece asked for once.
  EXPECT_EQ(count(log, "GET /big.bin 206 "), 52u) << log;
  for (std::uint64_t region = 0; region < 4; ++region) {
    for (std::uint64_t i = 0; i < 13; ++i) {
      const std::uint64_t first = region * 26214400 + i * 2016492;
      const std::uint64_t last = i < 12 ? first + 2016491 : (region + 1) * 26214400 - 1;
      EXPECT_EQ(count(log, fmt::format("GET /big.bin 206 {} \"bytes={}-{}\"", last - first + 1, first, last)), 1u)
          << first;
    }
  }
  EXPECT_EQ(vorn::test::entries(home.dir / "dl"), std::vector<std::string>{"big.bin"});
}

TEST(DevtoolDownload, WithoutRangeSupportOneConnection) {
  NginxServer nginx(vorn::test::NginxOptions{"", false});
  const std::string data = vorn::test::random_bytes(3000, 14);
  vorn::test::write_file(nginx.root() / "f.bin", data);
  Home home;
  auto run = devtool(home, {"download", nginx.url("/f.bin"), (home.dir / "dl").string(), "--connections", "4"},
                     {{"SPDLOG_LEVEL", "vorn_lib::core::tools::download=debug"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("DEBUG Server does not advertise Accept-Ranges: bytes\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" INFO Server does not support range requests; falling back to single-connection download\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(vorn::test::read_file(home.dir / "dl" / "f.bin"), data);
  auto log = nginx.access_log();
  EXPECT_EQ(count(log, "HEAD /f.bin"), 1u);
  EXPECT_EQ(count(log, "GET /f.bin 200 3000 \"-\""), 1u) << log;
}

// vorn-devtool in a mount namespace of its own, where the system's CA
// bundle is `ca` alone; nothing when no namespace can be made here (it
// needs root).
std::optional<vorn::platform::ProcessResult> devtool_trusting(
    const Home& home, const std::filesystem::path& ca, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) {
  vorn::platform::ProcessOptions probe;
  probe.argv = {"/usr/bin/unshare", "--mount", "/bin/true"};
  probe.stderr_mode = vorn::platform::OutputMode::Null;
  if (vorn::platform::run_process(probe).exit_code != 0) return std::nullopt;
  vorn::platform::ProcessOptions o;
  o.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
            "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", ca.string(), VORN_DEVTOOL};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = home.env();
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  o.timeout = std::chrono::seconds(120);
  return vorn::platform::run_process(o);
}

// Every connection of a download after its first resumes the TLS session
// instead of making a full handshake: the single connection after the HEAD
// request, and each of the ranges' connections, also through a proxy's
// tunnel (whose answer to CONNECT is not the file's head).
class TrustedDownloadAsRoot : public vorn::test::AsRoot<> {};

TEST_F(TrustedDownloadAsRoot, ConnectionsAfterTheFirstResumeTheTlsSession) {
  NginxServer nginx(vorn::test::NginxOptions{"", true, true});
  ProxyStandin proxy(nginx.port());
  struct Case {
    const char* name;
    std::size_t size;
    bool proxied;
  };
  for (const Case& c : {Case{"small.bin", 3000, false}, Case{"big.bin", 52428800, false},
                        Case{"tunnelled.bin", 52428800, true}}) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    const std::string data = vorn::test::random_bytes(c.size, 58);
    vorn::test::write_file(nginx.root() / name, data);
    Home home;
    const std::string url = c.proxied ? nginx.named_url("/" + name) : nginx.url("/" + name);
    auto run = devtool_trusting(home, nginx.certificate(),
                                {"download", url, (home.dir / "dl").string(), "--connections", "4"},
                                {{"HTTPS_PROXY", c.proxied ? std::optional(proxy.address()) : std::nullopt}});
    if (!run) GTEST_SKIP() << vorn::test::needs_right_of_root("make a mount namespace");
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(vorn::test::md5_hex(vorn::test::read_file(home.dir / "dl" / name)), vorn::test::md5_hex(data));
    // The HEAD request's handshake is the only full one.
    std::istringstream log(nginx.access_log());
    std::vector<std::string> full;
    std::size_t resumed = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(" /" + name + " ") == std::string::npos) continue;
      if (line.ends_with(" r")) {
        ++resumed;
      } else {
        full.push_back(line);
      }
    }
    EXPECT_EQ(full, std::vector<std::string>{"HEAD /" + name + " 200 0 \"-\" ."});
    EXPECT_GE(resumed, 1u);
    if (c.proxied) {
      EXPECT_EQ(proxy.request_lines().front(),
                fmt::format("CONNECT {}:{} HTTP/1.1", NginxServer::kTlsName, nginx.port()));
    }
  }
}

// The names in `dir` that are working files of a download of `name`.
std::vector<std::string> working_files(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : vorn::test::entries(dir)) {
    if (entry.rfind("." + name + ".downloading", 0) == 0) found.push_back(entry);
  }
  return found;
}

// Waits until a download has made its working file in `dir`.
bool wait_for_working_file(const std::filesystem::path& dir, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (!working_files(dir, name).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A download the test holds while it stops, continues or kills it, its
// output unread.
vorn::platform::Child spawn_download(const Home& home, const std::vector<std::string>& args) {
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_DEVTOOL, "download"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = home.env();
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  return vorn::platform::Child::spawn(o);
}

// A new version of the file at `path`, written beside it ahead of time with
// a modification time of its own; publish() puts it in place at once, as a
// web server's folder is updated.
std::filesystem::path stage(const std::filesystem::path& path, const std::string& content,
                            std::time_t mtime) {
  const auto staged = path.parent_path() / ("." + path.filename().string() + ".new");
  vorn::test::write_file(staged, content);
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  EXPECT_EQ(::utimes(staged.c_str(), times), 0);
  return staged;
}

void publish(const std::filesystem::path& staged, const std::filesystem::path& path) {
  std::filesystem::rename(staged, path);
}

// nginx publishes a new version of a file while four connections fetch its
// ranges: what is saved is one version, the new one, fetched again from the
// beginning once the server answered a range with the whole new file.
TEST(DevtoolDownload, AFileReplacedMidwayIsSavedAsOneVersion) {
  NginxServer nginx(vorn::test::NginxOptions{"5m"});
  const std::string first = vorn::test::random_bytes(52428800, 31);
  const std::string second = vorn::test::random_bytes(52428800, 32);
  publish(stage(nginx.root() / "big.bin", first, 1790000000), nginx.root() / "big.bin");
  const auto next = stage(nginx.root() / "big.bin", second, 1790000100);
  Home home;
  const auto dest = home.dir / "dl";
  vorn::platform::ProcessResult run;
  std::thread downloader([&] {
    run = devtool(home, {"download", nginx.url("/big.bin"), dest.string(), "--connections", "4"});
  });
  const bool started = wait_for_working_file(dest, "big.bin");
  if (started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    publish(next, nginx.root() / "big.bin");
  }
  downloader.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("starting the download again from the beginning"), std::string::npos) << run.err;
  EXPECT_EQ(vorn::test::md5_hex(vorn::test::read_file(dest / "big.bin")), vorn::test::md5_hex(second));
  EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"big.bin"});
  // A range asked for the version the download began with got the whole
  // new file instead; the download then began again with a new probe.
  const std::string log = nginx.access_log();
  EXPECT_TRUE(std::regex_search(log, std::regex("GET /big.bin 200 [0-9]+ \"bytes=[0-9]+-[0-9]+\""))) << log;
  EXPECT_EQ(count(log, "HEAD /big.bin 200"), 2u) << log;
}

// Several runs fetch one file into one folder at once, round after round:
// each saves the whole file and says so, and no working file is left.
TEST(DevtoolDownload, RunsOfOneNameAtOnceEachSaveTheWholeFile) {
  NginxServer nginx(vorn::test::NginxOptions{"2m"});
  const std::string data = vorn::test::random_bytes(3000000, 33);
  vorn::test::write_file(nginx.root() / "f.bin", data);
  const std::string md5 = vorn::test::md5_hex(data);
  Home home;
  const auto dest = home.dir / "dl";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<vorn::platform::ProcessResult> runs(3);
    std::vector<std::thread> threads;
    for (auto& r : runs) {
      threads.emplace_back([&] { r = devtool(home, {"download", nginx.url("/f.bin"), dest.string(), "--md5", md5}); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : runs) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string saved = "Saved " + dest.string() + "/f.bin (3000000 bytes, MD5 " + md5 + ")\n";
      EXPECT_TRUE(r.out.size() >= saved.size() && r.out.compare(r.out.size() - saved.size(), saved.size(), saved) == 0)
          << r.out;
    }
    EXPECT_EQ(vorn::test::md5_hex(vorn::test::read_file(dest / "f.bin")), md5);
    EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"f.bin"});
  }
}

// Ended by an interrupt or a termination request part way, on one
// connection or four, the download leaves no working file behind (the
// segmented one has reserved the whole file's size on disk).
TEST(DevtoolDownload, AnInterruptedDownloadLeavesNothing) {
  NginxServer nginx(vorn::test::NginxOptions{"1m"});
  vorn::test::write_file(nginx.root() / "big.bin", std::string(80u << 20, 'v'));
  const std::pair<const char*, int> cases[] = {{"1", SIGINT}, {"1", SIGTERM}, {"4", SIGINT}, {"4", SIGTERM}};
  for (const auto& [connections, signal_number] : cases) {
    SCOPED_TRACE(std::string(connections) + " " + std::to_string(signal_number));
    Home home;
    const auto dest = home.dir / "dl";
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_DEVTOOL, "download", nginx.url("/big.bin"), dest.string(), "--connections", connections};
    o.env = home.env();
    o.stdout_mode = vorn::platform::OutputMode::Null;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto child = vorn::platform::Child::spawn(o);
    ASSERT_TRUE(wait_for_working_file(dest, "big.bin"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(child.pid(), signal_number), 0);
    EXPECT_EQ(child.wait(), -1);
    EXPECT_EQ(child.exit_signal(), signal_number);
    EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{});
  }
}

TEST(DevtoolDownload, FailureIsReportedWithItsCause) {
  NginxServer nginx;
  Home home;
  auto run = devtool(home, {"download", nginx.url("/nothing.bin"), (home.dir / "dl").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Error: Download failed with HTTP 404 Not Found: <html>", 0), 0u) << run.err;
  auto usage = devtool(home, {"download", "only-one"});
  EXPECT_EQ(usage.exit_code, 2);

  // libcurl is loaded on the first request; a file of its name that is no
  // library is an error naming it, on the single and the segmented road.
  TempDir lib;
  std::ofstream(lib / "libcurl.so.4") << "not a library\n";
  for (const char* connections : {"1", "4"}) {
    SCOPED_TRACE(connections);
    auto broken = devtool(home, {"download", nginx.url("/nothing.bin"), (home.dir / "dl").string(),
                                 "--connections", connections},
                          {{"LD_LIBRARY_PATH", lib.path().string()}});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.err, "Error: Failed to build HTTP client: " + (lib / "libcurl.so.4").string() +
                              ": file too short\n");
  }
}

class DevtoolDownloadAsRoot : public vorn::test::AsRoot<> {};

// A download folder reached through a link another user planted in a shared
// sticky folder (as /tmp) is refused before anything in the folder it leads
// to is made, read as a cached download or removed as a stale one; the
// user's own link there is followed.
TEST_F(DevtoolDownloadAsRoot, AnotherUsersLinkToTheFolderIsNotFollowed) {
  NginxServer nginx;
  const std::string data = vorn::test::random_bytes(2048, 21);
  vorn::test::write_file(nginx.root() / "small.bin", data);
  const std::string md5 = vorn::test::md5_hex(data);
  Home home;
  const auto shared = home.dir / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  const auto mine = home.dir / "mine";
  std::filesystem::create_directory(mine);
  const auto planted = shared / "dl";
  ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, mine, planted));
  struct Case {
    const char* what;
    std::optional<std::string> in_mine;  // small.bin's bytes there before
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"a new file", std::nullopt, {}},
      {"a file the cache check would take", data, {"--md5", md5}},
      {"a file the cache check would remove as stale", "the user's own bytes", {"--md5", md5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(mine / "small.bin");
    if (c.in_mine) vorn::test::write_file(mine / "small.bin", *c.in_mine);
    std::vector<std::string> args = {"download", nginx.url("/small.bin"), planted.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto run = devtool(home, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Failed to create download directory: " + planted.string() +
                           "\n\nCaused by:\n    " +
                           vorn::test::planted_link_text(planted, shared) + "\n");
    EXPECT_EQ(vorn::test::entries(mine),
              c.in_mine ? std::vector<std::string>{"small.bin"} : std::vector<std::string>{});
    if (c.in_mine) {
      EXPECT_EQ(vorn::test::read_file(mine / "small.bin"), *c.in_mine);
    }
  }

  std::filesystem::remove_all(mine / "small.bin");
  const auto own = shared / "own";
  std::filesystem::create_directory_symlink(mine, own);
  auto run = devtool(home, {"download", nginx.url("/small.bin"), own.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(vorn::test::read_file(mine / "small.bin"), data);
}

// A name decoded from the address that would retitle the terminal or show
// itself reversed is not used: the file is saved, and shown, as "download".
TEST(DevtoolDownload, ANameThatWouldShowAsAnotherIsNotUsed) {
  NginxServer nginx;
  const std::string data = vorn::test::random_bytes(2048, 51);
  const std::string md5 = vorn::test::md5_hex(data);
  const std::pair<std::string, std::string> names[] = {
      {"\x1b]0;PWNED\x07.bin", "%1B]0;PWNED%07.bin"},
      {"x\xE2\x80\xAEnib.exe", "x%E2%80%AEnib.exe"},
  };
  for (const auto& [on_disk, in_address] : names) {
    SCOPED_TRACE(in_address);
    vorn::test::write_file(nginx.root() / on_disk, data);
    Home home;
    const auto dest = home.dir / "dl";
    auto run = devtool(home, {"download", nginx.url("/" + in_address), dest.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(steady(run.out), "[download] Starting download (2.0 KiB)\n"
                               "[download] Downloaded download in X.Xs\n"
                               "Saved " + (dest / "download").string() + " (2048 bytes, MD5 " + md5 + ")\n");
    EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"download"});
  }
}

// A name the server gives that could not be the file's gives way to the
// address's before anything is fetched: one that would pass for a working
// file of a download (the next download into the folder would remove it as
// a leftover), one longer than a file name may be (the file could not take
// it after the whole transfer), one with a character that shows nothing.
TEST(DevtoolDownload, ServerNamesThatCannotBeTheFilesGiveWay) {
  const std::string data = vorn::test::random_bytes(2048, 56);
  const std::string md5 = vorn::test::md5_hex(data);
  struct Case {
    const char* what;
    std::string path;
    std::string disposition;
    std::string saved;
  };
  const Case cases[] = {
      {"a working file's name", "/a.bin", ".known.bin.downloading.00000000", "a.bin"},
      {"the segments folder's name", "/a.bin", ".known.bin.segments", "a.bin"},
      {"256 bytes", "/a.bin", std::string(252, 'n') + ".bin", "a.bin"},
      {"255 bytes", "/a.bin", std::string(251, 'n') + ".bin", std::string(251, 'n') + ".bin"},
      {"a zero-width space", "/to%E2%80%8Bol.bin", "", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(data, r);
      if (r.path != "/known.bin" && !c.disposition.empty()) {
        reply.head += "Content-Disposition: attachment; filename=\"" + c.disposition + "\"\r\n";
      }
      return reply;
    });
    Home home;
    const auto dest = home.dir / "dl";
    auto run = devtool(home, {"download", server.url(c.path), dest.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(steady(run.out), "[download] Starting " + c.saved + " (2.0 KiB)\n"
                               "[download] Downloaded " + c.saved + " in X.Xs\n"
                               "Saved " + (dest / c.saved).string() + " (2048 bytes, MD5 " + md5 + ")\n");
    // The next download into the folder leaves it where it is.
    auto next = devtool(home, {"download", server.url("/known.bin"), dest.string()});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out.find("Discarding"), std::string::npos) << next.out;
    std::vector<std::string> both = {c.saved, "known.bin"};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(vorn::test::entries(dest), both);
  }
}

// Stopped (Ctrl-Z, SIGSTOP) for longer than any silence the download
// allows, the server quiet meanwhile, then continued, a download on four
// connections waits for the server again as if it had never stopped: the
// time stopped is no silence of the server.
TEST(DevtoolDownload, TimeSpentStoppedIsNoSilence) {
  // Large enough to be split without being told to.
  const std::string file = vorn::test::random_bytes(52428800, 54);
  const std::string md5 = vorn::test::md5_hex(file);
  std::atomic<bool> held{false};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(file, r);
    reply.pace_bytes = 65536;
    reply.pace_pause = std::chrono::milliseconds(20);
    reply.held = &held;
    return reply;
  });
  Home home;
  const auto dest = home.dir / "dl";
  auto child = spawn_download(
      home, {server.url("/x.bin"), dest.string(), "--connections", "4", "--timeout-ms", "3000", "--md5", md5});
  ASSERT_TRUE(wait_for_working_file(dest, "x.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The server falls quiet, the download takes what is on the way, and is
  // stopped for more than twice its longest silence.
  held = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  held = false;
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"x.bin"});
}

// Whether some range was asked for again from inside it, where an answer
// to it was cut short: a later request for the same last byte from further on.
bool some_range_asked_for_again(const std::vector<FaultRequest>& gets) {
  for (std::size_t i = 0; i < gets.size(); ++i) {
    for (std::size_t j = i + 1; j < gets.size(); ++j) {
      if (gets[i].range && gets[j].range && gets[j].range->second == gets[i].range->second &&
          gets[j].range->first > gets[i].range->first) {
        return true;
      }
    }
  }
  return false;
}

// Stopped for longer than the server waits for it, the download finds the
// connections the server ended meanwhile, part way through their ranges,
// and asks for what is missing of those ranges again when it is continued.
TEST(DevtoolDownload, ADownloadStoppedLongerThanTheServerWaitsGoesOnWhenContinued) {
  // Large enough to be split without being told to.
  const std::string file = vorn::test::random_bytes(52428800, 52);
  const std::string md5 = vorn::test::md5_hex(file);
  std::atomic<bool> held{false};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(file, r);
    reply.pace_bytes = 65536;
    reply.pace_pause = std::chrono::milliseconds(20);
    reply.held = &held;
    return reply;
  });
  Home home;
  const auto dest = home.dir / "dl";
  auto child = spawn_download(
      home, {server.url("/x.bin"), dest.string(), "--connections", "4", "--timeout-ms", "3000", "--md5", md5});
  ASSERT_TRUE(wait_for_working_file(dest, "x.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Every answer stops where it stands, the download is stopped, and the
  // server gives up on it: each connection ends in the middle of its range.
  held = true;
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  server.end_open_answers();
  held = false;
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"x.bin"});
  EXPECT_EQ(vorn::test::md5_hex(vorn::test::read_file(dest / "x.bin")), md5);
  EXPECT_TRUE(some_range_asked_for_again(server.gets()));
}

// A run killed outright (SIGKILL) leaves its working file, which nothing
// ends; the next download into that folder removes it, whatever its name.
TEST(DevtoolDownload, TheWorkingFileOfAKilledRunGoesWithTheNextDownload) {
  NginxServer nginx(vorn::test::NginxOptions{"1m"});
  vorn::test::write_file(nginx.root() / "big.bin", std::string(60u << 20, 'k'));
  const std::string small = vorn::test::random_bytes(2048, 53);
  vorn::test::write_file(nginx.root() / "small.bin", small);
  Home home;
  const auto dest = home.dir / "dl";
  auto child = spawn_download(home, {nginx.url("/big.bin"), dest.string(), "--connections", "4"});
  ASSERT_TRUE(wait_for_working_file(dest, "big.bin"));
  // Killed once the working file has been given the file's size, which is
  // what the next run names.
  const auto leftover = dest / working_files(dest, "big.bin").front();
  std::error_code ec;
  for (int i = 0; i < 3000 && std::filesystem::file_size(leftover, ec) < (60u << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  child.wait();
  ASSERT_EQ(working_files(dest, "big.bin").size(), 1u);

  auto next = devtool(home, {"download", nginx.url("/small.bin"), dest.string()});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(steady(next.out),
            "[download] Discarding partial download from a prior interrupted attempt: big.bin (60.00 MiB)\n"
            "[download] Starting small.bin (2.0 KiB)\n"
            "[download] Downloaded small.bin in X.Xs\n"
            "Saved " + (dest / "small.bin").string() + " (2048 bytes, MD5 " + vorn::test::md5_hex(small) + ")\n");
  EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{"small.bin"});
}

// The folder a download goes into is any the user names: their files that
// only look like a download's working file (another form of the name, or the
// name without vorn's mark) stay, and so does an old segments folder that
// holds a file of theirs; nothing is said of them. A working file of the
// same name that a killed run left, marked, goes, and is named.
TEST(DevtoolDownload, TheUsersLookAlikesStayInTheDownloadFolder) {
  const std::string data = vorn::test::random_bytes(2048, 57);
  NginxServer nginx;
  vorn::test::write_file(nginx.root() / "one.bin", data);
  Home home;
  const auto dest = home.dir / "dl";
  for (const char* name : {".one.bin.downloading", ".one.bin.downloading.ABC", ".one.bin.downloading.1",
                           ".one.bin.downloading.0123456789abcdef", ".notes.txt.downloading.deadbeef"}) {
    vorn::test::write_file(dest / name, "the user's");
  }
  vorn::test::write_file(dest / ".one.bin.segments" / "mine.txt", "the user's");
  const auto before = vorn::test::file_tree(dest);
  const std::string saved = "Saved " + (dest / "one.bin").string() + " (2048 bytes, MD5 " +
                            vorn::test::md5_hex(data) + ")\n";
  auto run = devtool(home, {"download", nginx.url("/one.bin"), dest.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(steady(run.out), "[download] Starting one.bin (2.0 KiB)\n"
                             "[download] Downloaded one.bin in X.Xs\n" + saved);
  auto after = before;
  after.insert("one.bin");
  EXPECT_EQ(vorn::test::file_tree(dest), after);
  EXPECT_EQ(vorn::test::read_file(dest / ".one.bin.segments" / "mine.txt"), "the user's");

  vorn::test::write_file(dest / ".one.bin.downloading.0badc0de", std::string(3000, 'k'), 01644);
  run = devtool(home, {"download", nginx.url("/one.bin"), dest.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(steady(run.out),
            "[download] Discarding partial download from a prior interrupted attempt: one.bin (2.9 KiB)\n"
            "[download] Starting one.bin (2.0 KiB)\n"
            "[download] Downloaded one.bin in X.Xs\n" + saved);
  EXPECT_EQ(vorn::test::file_tree(dest), after);
}

// ---- hostile servers --------------------------------------------------------

// A file system of its own for the download folder: 8 MiB above the space a
// download of unknown length must leave free. Mounting needs root: the rows
// that need it are tests of an "…AsRoot" suite.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1032m") == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

struct HostileRow {
  const char* what;
  const char* connections;
  std::function<FaultReply(const FaultRequest&)> serve;
  bool small_disk;
  std::string error;  // the whole of standard error; {dir} is the download folder, {url} the address
};

// Every row ends the same way: exit 1, the reason on standard error, nothing
// left in the download folder and a bounded memory, however much the server
// sends or however long it keeps silent.
void run_hostile_rows(const std::vector<HostileRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FaultServer server(row.serve);
    Home home;
    const auto dest = home.dir / "dl";
    std::optional<SmallDisk> disk;
    if (row.small_disk) {
      disk.emplace(dest);
      if (!disk->mounted()) GTEST_SKIP() << vorn::test::needs_right_of_root("mount a file system");
    }
    auto run = vorn::test::run_measured(
        {VORN_DEVTOOL, "download", server.url("/x.bin"), dest.string(), "--connections",
         row.connections, "--timeout-ms", "3000"},
        {{"HOME", home.dir.path().string()},
         {"VORN_CONFIG_DIR", (home.dir / "config").string()},
         {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
         {"SPDLOG_LEVEL", "error"}},
        std::chrono::seconds(60));
    std::string error = row.error;
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dest.string());
    if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, server.url("/x.bin"));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, error);
    EXPECT_EQ(run.out.find("Saved"), std::string::npos) << run.out;
    EXPECT_EQ(vorn::test::entries(dest), std::vector<std::string>{});
    EXPECT_LT(run.peak_rss_kib, 64 * 1024);
  }
}

FaultReply endless(std::string head) {
  auto reply = vorn::test::reply_with(std::move(head), std::string(65536, 'v'));
  reply.endless = true;
  return reply;
}

TEST(DevtoolDownload, HostileServersOnOneConnection) {
  const std::string file(1 << 20, 'v');
  auto serve = [&file](const FaultRequest& r) { return vorn::test::serve_blob(file, r); };
  // An error page of many lines, of which a message shows the first twenty.
  std::string page = "<html>\n";
  std::string page_head;
  for (int i = 1; page.size() < 65536; ++i) {
    page += "<p>Something went wrong on line " + std::to_string(i) + ".</p>\n";
    if (i == 19) page_head = page;
  }
  const std::string binary = vorn::test::random_bytes(156000, 57);
  // After a HEAD answer of 300,000 bytes, a GET of the same version whose
  // body ends cleanly elsewhere, its answer head `head`.
  const std::string announced = vorn::test::random_bytes(300000, 59);
  auto other_size = [&announced](std::string head, std::string body) {
    return [&announced, head, body](const FaultRequest& r) {
      if (r.method == "HEAD") {
        return vorn::test::reply_with("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\nContent-Length: " +
                                          std::to_string(announced.size()) + "\r\n",
                                      "");
      }
      return vorn::test::reply_with(head + "ETag: \"v1\"\r\n", body);
    };
  };
  const std::string changed =
      "Error: Download of x.bin failed: the file changed on the server during the download, and again after starting "
      "over. Please try again later.\n\nCaused by:\n    ";
  run_hostile_rows({
      {"a body that ends short of the announced size, without a length", "4",
       other_size("HTTP/1.1 200 OK\r\n", announced.substr(0, 150000)), false,
       changed + "The server's answer ended after 150000 of the file's 300000 bytes\n"},
      {"a chunked body with an early last chunk", "4",
       other_size("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                  fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 150000, announced.substr(0, 150000))),
       false, changed + "The server's answer ended after 150000 of the file's 300000 bytes\n"},
      {"a body that runs past the announced size, without a length", "4",
       other_size("HTTP/1.1 200 OK\r\n", announced + announced), false,
       changed + "The server sent more than the file's 300000 bytes\n"},
      {"a length beyond 64 bits", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n", "short");
       },
       false,
       "Error: Malformed answer from the server: Content-Length 99999999999999999999 does not fit in "
       "64 bits\n"},
      {"dropped after 4 KiB", "1",
       [&](const FaultRequest& r) {
         auto reply = serve(r);
         reply.cut_after = 4096;
         return reply;
       },
       false,
       "Error: Error reading download stream\n\nCaused by:\n    transfer closed with 1044480 bytes "
       "remaining to read\n"},
      {"silent after 4 KiB", "1",
       [&](const FaultRequest& r) {
         auto reply = serve(r);
         reply.stall_after = 4096;
         return reply;
       },
       false, "Error: Error reading download stream\n\nCaused by:\n    no data received for 3000 ms\n"},
      // Read as the transport reads it, an empty file saved with success.
      {"a length in hex", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 0x3e8\r\n", std::string(1000, 'v'));
       },
       false, "Error: Malformed answer from the server: Content-Length \"0x3e8\" is not a decimal length\n"},
      {"two lengths", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nContent-Length: 1000\r\n",
                                       std::string(2000, 'v'));
       },
       false, "Error: Malformed answer from the server: two different Content-Length values, 2000 and 1000\n"},
      {"an error page of 64 KiB", "1",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                                       "Content-Length: " + std::to_string(page.size()) + "\r\n",
                                       page);
       },
       false,
       "Error: Download failed with HTTP 500 Internal Server Error: " + page_head + "[" +
           std::to_string(page.size() - page_head.size()) + " more bytes not shown]\n"},
      {"a binary error body", "1",
       [&](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 156000\r\n", binary);
       },
       false, "Error: Download failed with HTTP 502 Bad Gateway: 156000 bytes of binary data\n"},
      {"an endless binary error body without a length", "1",
       [&](const FaultRequest&) {
         auto reply = vorn::test::reply_with("HTTP/1.1 500 Internal Server Error\r\n", binary.substr(0, 65536));
         reply.endless = true;
         return reply;
       },
       false, "Error: Download failed with HTTP 500 Internal Server Error: at least 65536 bytes of binary data\n"},
      {"204 No Content", "1",
       [](const FaultRequest&) { return vorn::test::reply_with("HTTP/1.1 204 No Content\r\n", ""); }, false,
       "Error: Download failed with HTTP 204 No Content: \n"},
      {"an error page that drives the terminal", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 20\r\n",
                                       "\x1b]0;PWNED\x07\x1b[2Jdown\r\n");
       },
       false,
       "Error: Download failed with HTTP 503 Service Unavailable: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jdown\n"},
      {"a redirect that drives the terminal", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with(
             "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/\x1b]0;PWNED\x07\r\nContent-Length: 0\r\n", "");
       },
       false,
       "Error: Failed to start download\n\nCaused by:\n    Redirect from {url} to an unsupported address "
       "ftp://127.0.0.1/\\u{1b}]0;PWNED\\u{7}\n"},
      // Taken by the transport for an answer without a body, saved empty.
      {"a head cut off by a close", "1",
       [](const FaultRequest&) {
         FaultReply reply;
         reply.head = "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 3000";
         reply.raw_head = true;
         return reply;
       },
       false,
       "Error: Failed to start download\n\nCaused by:\n    the server closed the connection before the end of "
       "its headers\n"},
      // On the transport's handle of the redirect, its crash.
      {"a folded first line after a redirect", "1",
       [](const FaultRequest& r) {
         if (r.path == "/x.bin") {
           return vorn::test::reply_with("HTTP/1.1 302 Found\r\nLocation: /y.bin\r\nContent-Length: 0\r\n", "");
         }
         FaultReply reply;
         reply.head = "HTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: 5\r\n\r\nhello";
         reply.raw_head = true;
         return reply;
       },
       false,
       "Error: Failed to start download\n\nCaused by:\n    the server's first header line begins with a space "
       "or tab\n"},
      // Read from its first line alone, 30 bytes of 300,000 saved as the file.
      {"a folded length", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n 0000\r\n", std::string(300000, 'v'));
       },
       false, "Error: Malformed answer from the server: Content-Length \"30 0000\" is not a decimal length\n"},
      {"a header line over 100 KiB", "1",
       [](const FaultRequest&) {
         return vorn::test::reply_with("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200000, 'p') +
                                           "\r\nContent-Length: 3\r\n",
                                       "abc");
       },
       false,
       "Error: Failed to start download\n\nCaused by:\n    the server sent a header line longer than 100 KiB\n"},
  });
}

TEST(DevtoolDownload, HostileServersOnFourConnections) {
  // Large enough to be split without being told to.
  const std::string file(52428800, 'v');
  auto serve = [&file](const FaultRequest& r) { return vorn::test::serve_blob(file, r); };
  run_hostile_rows({
      {"endless body for a range", "4",
       [&](const FaultRequest& r) {
         if (r.range && r.range->first == 0) {
           return endless("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1872456/52428800\r\nETag: " +
                          vorn::test::blob_etag(file) + "\r\n");
         }
         return serve(r);
       },
       false, "Error: Segment 0: the server sent more than the 1872457 bytes of range 0-1872456\n"},
      {"206 with a range from elsewhere", "4",
       [&](const FaultRequest& r) {
         auto reply = serve(r);
         if (r.range && r.range->first == 0) {
           reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1-1872457/52428800\r\nContent-Length: " +
                        std::to_string(reply.body.size()) + "\r\n";
         }
         return reply;
       },
       false,
       "Error: Segment 0: the server answered with range \"bytes 1-1872457/52428800\" for a request from "
       "byte 0\n"},
      {"a new version for range 0 every time", "4",
       [&](const FaultRequest& r) {
         auto reply = vorn::test::serve_unversioned_blob(file, r);
         reply.head += r.range && r.range->first == 0 ? "ETag: \"v2\"\r\n" : "ETag: \"v1\"\r\n";
         return reply;
       },
       false,
       "Error: Download of x.bin failed: the file changed on the server during the download, and "
       "again after starting over. Please try again later.\n\nCaused by:\n    Segment 0: the file's "
       "ETag was \"v1\", now \"v2\"\n"},
      {"every request of a range dropped", "4",
       [&](const FaultRequest& r) {
         auto reply = serve(r);
         reply.drop = r.range && r.range->first == 0;
         return reply;
       },
       false,
       "Error: Segment 0 stalled after 3 retries; aborting download. The network connection "
       "appears to be unreliable. Please try again.\n\nCaused by:\n    Empty reply from server\n"},
      // Failures of the server's making are named as such, not as the network's.
      {"a busy server for range 0", "4",
       [&](const FaultRequest& r) {
         if (r.range && r.range->first == 0) {
           return vorn::test::reply_with("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 4\r\n",
                                         "busy");
         }
         return serve(r);
       },
       false,
       "Error: Segment 0 failed: the server was still busy after 3 retries (HTTP 503 Service Unavailable); "
       "aborting download. Please try again later.\n\nCaused by:\n    Segment 0 download failed with HTTP 503 "
       "Service Unavailable: busy\n"},
      {"range 0 redirected where the download does not follow", "4",
       [&](const FaultRequest& r) {
         if (r.range && r.range->first == 0) {
           return vorn::test::reply_with(
               "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x.bin\r\nContent-Length: 0\r\n", "");
         }
         return serve(r);
       },
       false,
       "Error: Segment 0 failed: the server redirected its request where the download does not follow, again "
       "after 3 retries; aborting download.\n\nCaused by:\n    Redirect from {url} to an unsupported address "
       "ftp://127.0.0.1/x.bin\n"},
      {"every range silent", "4",
       [&](const FaultRequest& r) {
         auto reply = serve(r);
         if (r.range) reply.stall_after = 0;
         return reply;
       },
       false,
       "Error: Download stalled: all segments stopped receiving data for over 3 seconds "
       "simultaneously. This usually means the network connection has dropped. Please check your "
       "connectivity and try again.\n"},
  });
}

// Where the download folder has little room: a length that will not fit is
// refused before anything is written, on one connection or four, and a body
// of no announced length stops where the folder must keep its free space.
class SmallDiskDownloadAsRoot : public vorn::test::AsRoot<> {};

TEST_F(SmallDiskDownloadAsRoot, HostileServersOnASmallDisk) {
  run_hostile_rows({
      {"endless body without a length", "1",
       [](const FaultRequest&) { return endless("HTTP/1.1 200 OK\r\n"); }, true,
       "Error: Download of x.bin stopped at 8.00 MiB: the server announced no size, and {dir} "
       "must keep 1.00 GiB free\n"},
      {"a petabyte announced, endless body", "1",
       [](const FaultRequest&) { return endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n"); },
       true,
       "Error: Not enough free space for x.bin: the server announces 931322.57 GiB and {dir} has "
       "1.01 GiB free\n"},
      {"a petabyte announced, on four connections", "4",
       [](const FaultRequest&) {
         return vorn::test::reply_with(
             "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\nContent-Length: 1000000000000000\r\n", "");
       },
       true,
       "Error: Not enough free space for x.bin: the server announces 931322.57 GiB and {dir} has "
       "1.01 GiB free\n"},
  });
}

}  // namespace
