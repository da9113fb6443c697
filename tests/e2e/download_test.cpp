// vorn-devtool driving the download engine against nginx, as a user would
// run it: piped, on a terminal, cached, segmented, without range support.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/process.hpp"
#include "support/nginx_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/core/tools/download_support.hpp"

namespace {

using vorn::test::NginxServer;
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

// Timings vary: "in 0.0s" becomes "in X.Xs".
std::string steady(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(in [0-9]+\.[0-9]s)"), "in X.Xs");
}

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
  for (const char* range : {"bytes=0-26214399", "bytes=26214400-52428799", "bytes=52428800-78643199",
                            "bytes=78643200-104857599"}) {
    EXPECT_EQ(count(log, std::string("GET /big.bin 206 26214400 \"") + range + "\""), 1u) << log;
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

}  // namespace
