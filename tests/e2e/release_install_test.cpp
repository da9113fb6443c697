// vorn-devtool installing tools published through the release service, as a
// new user would: the Live channel from the appcast feed, a channel that
// needs signing in without any account, and a ZIP build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/run_vorn.hpp"
#include "platform/process.hpp"
#include "support/release_peer.hpp"
#include "support/file_tree.hpp"
#include "support/nginx_server.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/installer/download_support.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::test::NginxServer;
using vorn::test::ReleasePeer;
using vorn::test::file_tree;
using vorn::test::TempDir;

// A user with an empty home folder and a release service of their own, so nothing is carried from
// one User to the next. A test usually publishes bytes with release.file, names their URL in
// release.feed, runs the devtool, and then checks its output, the tool folder and the manifest. A
// test that needs another token, a child it can kill or a memory reading starts from options()
// instead of devtool(), so the environment stays the same in every run.
struct User {
  TempDir home;
  ReleasePeer release;

  // The environment here is a set of changes to the inherited one: a name with a value replaces
  // what the test process has, and a name with nullopt is taken away. Without the removals a token
  // or proxy set in the developer's own shell would reach the program and change which requests it
  // makes.
  vorn::platform::ProcessOptions options(const std::vector<std::string>& args) const {
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_DEVTOOL};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home.path().string()},
             {"VORN_CONFIG_DIR", (home / "config").string()},
             {"XDG_CONFIG_HOME", (home / "xdg").string()},
             {"VORN_APPCAST_URL", release.feed_base()},
             {"VORN_ENDPOINT_VEXA_API_BASE_URL", release.origin()},
             {"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", release.origin()},
             {"VORN_NO_KEYRING", "1"},
             {"VORN_TOKEN", std::nullopt},
             {"VORN_OD", std::nullopt},
             {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},
             {"https_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},
             {"http_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt},
             {"all_proxy", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    o.timeout = std::chrono::seconds(120);
    return o;
  }
  vorn::platform::ProcessResult devtool(const std::vector<std::string>& args) const {
    return vorn::platform::run_process(options(args));
  }
  // Follows from VORN_CONFIG_DIR in options(); the two must change together, or the checks look in
  // a folder the program never wrote.
  fs::path tools() const { return home / "config" / "tools"; }
  // The parsed document is a temporary, so the entry is returned by value. A tool with no record
  // gives null rather than an exception, because operator[] adds a missing key to a mutable
  // object; the caller's comparison with a version or checksum then fails.
  nlohmann::json manifest_entry(const std::string& key) const {
    return nlohmann::json::parse(vorn::test::read_file(tools() / "manifest.json"))["tools"][key];
  }
};

using vorn::test::steady;

TEST(ReleaseInstall, LiveChannelFromTheFeed) {
  User u;
  // 28 bytes, 10 for the first line and 18 for the second, which is the size the download line
  // below must show.
  const std::string program = "#!/bin/sh\necho keldra 2.0.1\n";
  u.release.file("xqr-keldra", program);
  u.release.feed("4410293856712059", vorn::test::appcast_feed("2.0.1", u.release.file_url("xqr-keldra")));
  auto run = u.devtool({"install", "keldra", "--channel", "live"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string dir = (u.tools() / "keldra").string();
  // Download and unpacking times differ between runs, so steady() shows them as X.Xs; everything
  // else is compared to the letter, blank lines included.
  EXPECT_EQ(steady(run.out), "\nResolving Keldra CLI version (channel: Live)...\n"
                             "Latest version: 2.0.1 (Keldra CLI, channel: Live)\n"
                             "[download] Starting xqr-keldra (28 B)\n"
                             "[download] Downloaded xqr-keldra in X.Xs\n"
                             "[install] Extracting Keldra CLI to " + dir + "\n"
                             "[install] Complete: 1 files in X.Xs\n"
                             "\nSuccessfully installed Keldra CLI v2.0.1 to " + dir + "\n");
  EXPECT_EQ(run.err, "");
  vorn::platform::ProcessOptions o;
  // The published file is a bare program, not an archive. Starting it from the install folder
  // shows that it kept its published name and was made executable.
  o.argv = {dir + "/xqr-keldra"};
  EXPECT_EQ(vorn::platform::run_process(o).out, "keldra 2.0.1\n");
  auto entry = u.manifest_entry("keldra");
  EXPECT_EQ(entry["version"], "2.0.1");
  // The checksum is of the bytes as downloaded. Here they are the program itself; for an archive
  // they are the archive's, not those of the files in it, as ZipBuildIsUnpacked checks.
  EXPECT_EQ(entry["checksum"], vorn::test::md5_hex(program));
  EXPECT_EQ(entry["install_path"], dir);
  // The Live channel must work with no account, so no request, neither for the feed nor for the
  // file, may carry credentials.
  for (const auto& r : u.release.requests()) EXPECT_FALSE(r["headers"].contains("authorization")) << r;

  // A second run finds it installed.
  auto again = u.devtool({"install", "keldra", "--channel", "LIVE"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Compared without steady(), since no timed line is printed: the version is looked up again, but
  // nothing is downloaded or unpacked. The channel given as LIVE is accepted and still shown as
  // Live.
  EXPECT_EQ(again.out, "\nResolving Keldra CLI version (channel: Live)...\n"
                       "Latest version: 2.0.1 (Keldra CLI, channel: Live)\n"
                       "Keldra CLI v2.0.1 is already installed at " + dir + ".\n");
}

// A version the release service names is shown as text, whatever it holds:
// neither a window title nor a cleared screen, nor text shown reversed.
TEST(ReleaseInstall, AVersionFromTheServiceIsShownNotObeyed) {
  User u;
  u.release.file("xqr-keldra", "#!/bin/sh\n");
  // The literal is split before the final 1 because a hex escape takes every hex digit that
  // follows, so \xAE1 would be read as one escape. The bytes E2 80 AE are UTF-8 for U+202E, the
  // right-to-left override.
  u.release.feed("4410293856712059",
                 vorn::test::appcast_feed("2.0\x1b]0;PWNED\x07\x1b[2J\xE2\x80\xAE" "1",
                                          u.release.file_url("xqr-keldra")));
  auto run = u.devtool({"install", "keldra", "--channel", "live"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string dir = (u.tools() / "keldra").string();
  const std::string shown = "2.0\\u{1b}]0;PWNED\\u{7}\\u{1b}[2J\\u{202e}1";
  EXPECT_EQ(steady(run.out), "\nResolving Keldra CLI version (channel: Live)...\n"
                             "Latest version: " + shown + " (Keldra CLI, channel: Live)\n"
                             "[download] Starting xqr-keldra (10 B)\n"
                             "[download] Downloaded xqr-keldra in X.Xs\n"
                             "[install] Extracting Keldra CLI to " + dir + "\n"
                             "[install] Complete: 1 files in X.Xs\n"
                             "\nSuccessfully installed Keldra CLI v" + shown + " to " + dir + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(ReleaseInstall, SignedInChannelWithoutAnAccount) {
  User u;
  auto run = u.devtool({"install", "keldra", "--channel", "alpha"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "\nResolving Keldra CLI version (channel: Alpha)...\n");
  EXPECT_EQ(run.err, "Error: Authentication required for Alpha channel. Run `vorn auth login` first.\n");
  // The missing account is noticed before anything is sent. The channel line is already on stdout
  // by then, but the service sees no request and no manifest is written.
  EXPECT_EQ(u.release.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(u.tools() / "manifest.json"));
}

// A signed-in channel's lookup through the platform API: a request the
// service failed names its status, and only its answer that there is no such
// application says "not found".
TEST(ReleaseInstall, AFailedLookupIsNoAnswer) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string err;
  };
  // The last two cases both come with status 200, so the body has to tell them apart: an errors
  // list is a failed query, while data whose application is null is a real answer. Only the latter
  // may read as "not found".
  const Case cases[] = {
      {"a server error", "busy", 500,
       "Error: fetch__CoreApplication query failed: HTTP 500 Internal Server Error: busy\n"},
      {"a proxy's page", "<html><body>Bad Gateway</body></html>", 502,
       "Error: fetch__CoreApplication query failed: HTTP 502 Bad Gateway: <html><body>Bad "
       "Gateway</body></html>\n"},
      {"errors in place of data", R"({"errors":[{"message":"backend unavailable"}],"data":null})", 200,
       "Error: fetch__CoreApplication query failed: GraphQL errors: backend unavailable\n"},
      {"no such application", R"({"data":{"fetch_core_application":null}})", 200,
       "Error: Core Application 4410293856712059 not found for Keldra CLI\n"},
  };
  for (const auto& c : cases) {
    // A fresh user for each case, so that the last request and the absent manifest checked below
    // belong to this case alone.
    User u;
    u.release.graphql("4410293856712059", c.body, c.status);
    auto o = u.options({"install", "keldra", "--channel", "alpha"});
    // options() already lists VORN_TOKEN, as a name to remove. Its value is changed in place,
    // because appending would leave two entries for one name.
    for (auto& [name, value] : o.env) {
      if (name == "VORN_TOKEN") value = "ACC1";
    }
    const auto run = vorn::platform::run_process(o);
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.out, "\nResolving Keldra CLI version (channel: Alpha)...\n") << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(u.release.requests().back()["headers"]["authorization"], "Bearer ACC1") << c.what;
    EXPECT_FALSE(fs::exists(u.tools() / "manifest.json")) << c.what;
  }
}

TEST(ReleaseInstall, ZipBuildIsUnpacked) {
  User u;
  TempDir scratch;
  const fs::path zip = vorn::test::write_zip(scratch / "tarn.zip", {{"bin/tarn", "tarn"}, {"README.txt", "r"}});
  const std::string bytes = vorn::test::read_file(zip);
  u.release.file("tarn-3.zip", bytes);
  u.release.feed("10954836271049582", vorn::test::appcast_feed("3.0", u.release.file_url("tarn-3.zip")));
  auto run = u.devtool({"install", "tarn-service"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The folder name and the record's key differ for this tool: it is unpacked to
  // vexa-tarn-service, while the manifest entry read below is under tarn-service, the name given
  // to install.
  const fs::path dir = u.tools() / "vexa-tarn-service";
  EXPECT_EQ(vorn::test::read_file(dir / "bin" / "tarn"), "tarn");
  EXPECT_EQ(vorn::test::read_file(dir / "README.txt"), "r");
  EXPECT_NE(steady(run.out).find("[install] Complete: 2 files in X.Xs\n"), std::string::npos) << run.out;
  EXPECT_EQ(u.manifest_entry("tarn-service")["checksum"], vorn::test::md5_hex(bytes));
  // A finished install removes its archive. A failed one keeps it, which
  // HostileArchivesFailWithTheirReason relies on.
  EXPECT_FALSE(fs::exists(u.tools() / "downloads" / "tarn-3.zip"));
}

// Packages as their makers publish them, fetched from nginx: the programs in
// them keep their execute bits and start, and names outside ASCII arrive as
// they were written.
TEST(ReleaseInstall, UnpackedProgramsRun) {
  const std::string tarn = "#!/bin/sh\necho tarn \"$1\"\n", lumic = "#!/bin/sh\necho lumic \"$1\"\n";
  struct Case {
    std::string tool;
    std::string app;
    std::string file;
    std::string bytes;
    std::string dir_name;
    std::string program;  // below the install directory
    std::string answer;   // of the program, given "ok"
    // Paths below the install directory with the permission bits expected there, which are not
    // always those in the archive.
    std::map<std::string, mode_t> modes;
  };
  TempDir scratch;
  // Every entry lies under lumic-2/, yet the checks look for bin/lumic directly in the install
  // folder, so the archive's single top folder must be dropped. The helper is packed as 06755,
  // with the set-user-ID and set-group-ID bits, and must arrive as plain 0755.
  std::vector<vorn::test::TarEntry> lumic_entries = {{"lumic-2/", "", '5'},
                                                     {"lumic-2/bin/lumic", lumic, '0', "", 0755},
                                                     {"lumic-2/bin/helper", "x", '0', "", 06755}};
  // A pax name travels in an extended header placed before the file it describes, so these entries
  // must be added in the order they come.
  for (auto& e : vorn::test::pax_named_file("lumic-2/café.txt", "notes")) lumic_entries.push_back(e);
  // The ZIP modes are whole Unix modes: 0100755 is a regular file with 0755. The helper's 0104755
  // adds the set-user-ID bit, which must be gone after the install, leaving 0755.
  const Case cases[] = {
      {"vexa-tarn-service", "10954836271049582", "tarn-3.zip",
       vorn::test::read_file(vorn::test::write_zip(
           scratch / "tarn.zip", {{"bin/tarn", tarn, false, false, 0100755},
                                  {"bin/helper", "x", true, false, 0104755},
                                  {"café.txt", "notes", false, false, 0100644, true}})),
       "vexa-tarn-service", "bin/tarn", "tarn ok\n",
       {{"bin/tarn", 0755}, {"bin/helper", 0755}, {"café.txt", 0644}}},
      {"lumic-editor", "2287461039582730", "lumic-2.tar.gz",
       vorn::test::tar_detail::gzip(vorn::test::tar_bytes(lumic_entries)), "vexa-lumic-editor", "bin/lumic",
       "lumic ok\n", {{"bin/lumic", 0755}, {"bin/helper", 0755}, {"café.txt", 0644}}},
  };
  for (const auto& c : cases) {
    User u;
    NginxServer nginx;
    vorn::test::write_file(nginx.root() / c.file, c.bytes);
    u.release.feed(c.app, vorn::test::appcast_feed("3.0", nginx.url("/" + c.file)));
    const auto run = u.devtool({"install", c.tool});
    ASSERT_EQ(run.exit_code, 0) << c.tool << run.err;
    const fs::path dir = u.tools() / c.dir_name;
    for (const auto& [name, mode] : c.modes) {
      EXPECT_EQ(vorn::test::file_mode(dir / name), mode) << c.tool << " " << name;
    }
    EXPECT_EQ(vorn::test::read_file(dir / "café.txt"), "notes") << c.tool;
    vorn::platform::ProcessOptions program;
    // The argument comes back in the answer ("tarn ok"), so a match means the script really ran
    // and was given its arguments.
    program.argv = {(dir / c.program).string(), "ok"};
    const auto ran = vorn::platform::run_process(program);
    EXPECT_EQ(ran.exit_code, 0) << c.tool << ran.err;
    EXPECT_EQ(ran.out, c.answer) << c.tool;
  }
}

// Lists the paths under `tools` that belong to a staging folder. The marker is looked for anywhere
// in the path, so the folder itself and whatever lies in it are both reported.
std::vector<std::string> staging_leftovers(const fs::path& tools) {
  std::vector<std::string> out;
  for (const auto& name : file_tree(tools)) {
    if (name.find(".vorn_staging.") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ReleaseInstall, AKilledInstallLeavesThePreviousOne) {
  User u;
  TempDir scratch;
  const std::string app = "10954836271049582";
  u.release.file("tarn-3.zip", vorn::test::read_file(vorn::test::write_zip(
                                   scratch / "v3.zip", {{"bin/tarn", "tarn 3"}, {"README.txt", "3"}})));
  u.release.feed(app, vorn::test::appcast_feed("3.0", u.release.file_url("tarn-3.zip")));
  ASSERT_EQ(u.devtool({"install", "vexa-tarn-service"}).exit_code, 0);
  const fs::path dir = u.tools() / "vexa-tarn-service";
  // Taken before the second install starts; after the kill the folder must list exactly the same
  // paths.
  const auto installed = file_tree(dir);

  // A build large enough to be caught while it is unpacked.
  const std::string zeros(64 << 20, '\0');
  // data/a.bin comes before data/b.bin, each 64 MiB of zeros. When a.bin is first seen, b.bin and
  // README.txt are still to be unpacked, which leaves time for the kill to land in the middle.
  u.release.file("tarn-4.zip", vorn::test::read_file(vorn::test::write_zip(
                                   scratch / "v4.zip", {{"bin/tarn", "tarn 4"},
                                                        {"data/a.bin", zeros, true},
                                                        {"data/b.bin", zeros, true},
                                                        {"README.txt", "4"}})));
  u.release.feed(app, vorn::test::appcast_feed("4.0", u.release.file_url("tarn-4.zip")));
  // Without --force the install would stop at "already installed" and never unpack version 4.
  auto o = u.options({"install", "vexa-tarn-service", "--channel", "live", "--force"});
  // Nothing reads the child's output while the loop below polls the disk, so it is discarded
  // rather than piped.
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  bool caught = false;
  // Ends when the file is seen, when the child exits, or after 60 seconds, so neither a quick
  // install nor a stuck one can hang the test.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !caught && std::chrono::steady_clock::now() < until && child.running();) {
    for (const auto& name : file_tree(u.tools())) {
      // Version 3 has no data folder, so a match can only come from the new build.
      if (name.ends_with("/data/a.bin")) caught = true;
    }
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(child.pid(), SIGKILL);
  // Waits until the killed process is really gone, so that nothing can still write while the tree
  // is compared.
  child.wait();
  // Asserted only after the kill and the wait: a failed ASSERT returns from the test at once and
  // would otherwise leave the child running.
  ASSERT_TRUE(caught) << "the install ended before it was caught unpacking";

  // The previous install, whole, and its record.
  EXPECT_EQ(file_tree(dir), installed);
  EXPECT_EQ(vorn::test::read_file(dir / "bin" / "tarn"), "tarn 3");
  EXPECT_EQ(u.manifest_entry("vexa-tarn-service")["version"], "3.0");
  auto again = u.devtool({"install", "vexa-tarn-service"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // The record still says 3.0, so a plain install keeps that version and only mentions 4.0. An
  // interrupted upgrade must not count as done.
  EXPECT_EQ(again.out, "\nResolving Vexa Tarn Service version (channel: Live)...\n"
                       "Latest version: 4.0 (Vexa Tarn Service, channel: Live)\n"
                       "Vexa Tarn Service v3.0 is already installed at " + dir.string() + ".\n"
                       "A newer version (v4.0) is available.\n");

  // The next install replaces it whole and clears what the killed one left.
  auto forced = u.devtool({"install", "vexa-tarn-service", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(vorn::test::read_file(dir / "bin" / "tarn"), "tarn 4");
  // The full size matters here: b.bin is the file the killed run had not finished, so a reused
  // partial copy would be short.
  EXPECT_EQ(fs::file_size(dir / "data" / "b.bin"), zeros.size());
  EXPECT_EQ(u.manifest_entry("vexa-tarn-service")["version"], "4.0");
  EXPECT_EQ(staging_leftovers(u.tools()), std::vector<std::string>{});
}

// The exit code stays -1 unless the program exits by itself, so a death by signal cannot pass for
// the 1 that the failing installs expect.
struct Measured {
  int exit_code = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};

// The devtool run as User::devtool runs it, with its peak resident memory.
Measured measured_devtool(const User& u, const std::vector<std::string>& args) {
  const auto o = u.options(args);
  TempDir io;
  const std::string out_path = (io / "out").string(), err_path = (io / "err").string();
  std::vector<std::string> env;
  // Applies the changes from options() by hand. Inherited entries whose name is listed there are
  // dropped, and then the listed names that have a value are added. HOME thus comes back as the
  // temporary folder, while HTTPS_PROXY does not come back at all.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : o.env) replaced = replaced || key == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : o.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  // These arrays only point into o.argv and env, so neither may change before execve. They are
  // built before the fork, which leaves the child little to do but make system calls. Both end in
  // a null pointer, as execve requires.
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Descriptors only: the parent's buffered output must not be flushed here.
    const int in = ::open("/dev/null", O_RDONLY);
    // Output goes to files rather than pipes because the parent only waits: a pipe nobody reads
    // would fill up and block the program.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed setup ends with 127, as a failed execve does, so neither can be taken for the
    // program's own failure with 1.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Measured m;
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child; getrusage for children would give the largest of
  // all those waited for so far, mixing in earlier cases.
  if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) m.exit_code = WEXITSTATUS(status);
  // Linux gives this figure in KiB, hence the 64 * 1024 (64 MiB) in the limits below.
  m.max_rss_kib = usage.ru_maxrss;
  m.out = vorn::test::read_file(out_path);
  m.err = vorn::test::read_file(err_path);
  return m;
}

TEST(ReleaseInstall, HostileArchivesFailWithTheirReason) {
  const std::string refused = "; only files and folders are installed";
  struct Case {
    std::string what;
    std::string tool;  // the catalog key: vexa-tarn-service takes a ZIP, lumic-editor a TAR
    std::string app;
    std::string file;
    // Builds the archive when its case runs, in that case's scratch folder: a ZIP is written to
    // disk and read back, while a TAR is made in memory and ignores the path.
    std::function<std::string(const fs::path&)> bytes;
    std::string error;  // "<dir>" stands for the install directory
  };
  auto tar = [](std::vector<vorn::test::TarEntry> entries, bool gz) {
    // Captures by copy, since the returned function is called long after `entries` has gone out of
    // scope.
    return [=](const fs::path&) {
      const std::string raw = vorn::test::tar_bytes(entries);
      return gz ? vorn::test::tar_detail::gzip(raw) : raw;
    };
  };
  auto zip = [](std::vector<vorn::test::ZipEntry> entries) {
    return [=](const fs::path& at) { return vorn::test::read_file(vorn::test::write_zip(at / "a.zip", entries)); };
  };
  const std::string tarn = "10954836271049582", lumic = "2287461039582730";
  // The cases fail at different steps. Links and devices are refused by their entry type before
  // anything is made of them, whereas the two clashes between a file and a folder of one name
  // surface as the system's own error, under a line saying what was being created. In the ZIP,
  // mode 0120777 is what marks `up` as a symbolic link.
  const Case cases[] = {
      {"a link out of the tree", "lumic-editor", lumic, "lumic.tar.gz",
       tar({{"lumic/", "", '5'}, {"lumic/etc", "", '2', "/etc"}}, true),
       "Error: Failed to extract TAR archive: entry `lumic/etc` is a symbolic link" + refused + "\n"},
      {"a device", "lumic-editor", lumic, "lumic.tar", tar({{"bin/lumic", "x"}, {"bin/null", "", '3'}}, false),
       "Error: Failed to extract TAR archive: entry `bin/null` is a character device" + refused + "\n"},
      {"a file where a folder is needed", "lumic-editor", lumic, "lumic.tar",
       tar({{"bin", "x"}, {"bin/lumic", "y"}}, false),
       "Error: Failed to create parent directory: <dir>/bin\n\nCaused by:\n"
       "    failed to create directory `<dir>/bin`: File exists\n"},
      {"a folder, then a file of its name", "lumic-editor", lumic, "lumic.tar",
       tar({{"bin/", "", '5'}, {"bin", "y"}}, false),
       "Error: Failed to create file: <dir>/bin\n\nCaused by:\n"
       "    failed to create file `<dir>/bin`: Is a directory\n"},
      {"a link, then a file under it", "vexa-tarn-service", tarn, "tarn.zip",
       zip({{"up", "../../../..", false, false, 0120777}, {"up/escaped.txt", "x"}}),
       "Error: Failed to read ZIP entry\n\nCaused by:\n    entry `up` is a symbolic link" + refused + "\n"},
  };
  for (const auto& c : cases) {
    User u;
    TempDir scratch;
    u.release.file(c.file, c.bytes(scratch.path()));
    u.release.feed(c.app, vorn::test::appcast_feed("1.0", u.release.file_url(c.file)));
    const auto run = measured_devtool(u, {"install", c.tool});
    EXPECT_EQ(run.exit_code, 1) << c.what;
    const std::string dir_name = c.tool == "lumic-editor" ? "vexa-lumic-editor" : "vexa-tarn-service";
    // Unpacking happens in a hidden staging folder named after the tool, with a number and eight
    // hex digits that change each run. Errors name that folder, so it is turned back into the
    // install folder's name before the comparison.
    const std::string err =
        std::regex_replace(run.err, std::regex("\\." + dir_name + R"(\.vorn_staging\.[0-9]+\.[0-9a-f]{8})"), dir_name);
    EXPECT_EQ(err, std::regex_replace(c.error, std::regex("<dir>"), (u.tools() / dir_name).string())) << c.what;
    // Nothing half-made: no install folder, no staging folder, no record;
    // the download stays for a later try.
    std::set<std::string> left;
    for (const auto& name : file_tree(u.tools())) {
      // Lock files may stay behind after a failed install, so they are not counted as leftovers.
      if (!name.ends_with(".lock")) left.insert(name);
    }
    EXPECT_EQ(left, (std::set<std::string>{"downloads", "downloads/" + c.file})) << c.what;
    EXPECT_FALSE(fs::exists(u.home / "escaped.txt")) << c.what;
    EXPECT_LT(run.max_rss_kib, 64 * 1024) << c.what;
  }
}

// A tarball whose one entry is a terabyte of hole: a few hundred bytes on the
// wire, refused at its logical size.
TEST(ReleaseInstall, ATerabyteOfHoleIsRefused) {
  User u;
  NginxServer nginx;
  // 1ULL << 40 is 1099511627776 bytes, 64 times the 17179869184 (16 GiB) limit named in the error.
  // The one data piece is empty and sits at the very end, so the archive stays tiny and only the
  // declared size can give it away.
  const std::string bytes = vorn::test::tar_bytes(vorn::test::sparse_file("hole", 1ULL << 40, {{1ULL << 40, ""}}));
  vorn::test::write_file(nginx.root() / "lumic.tar", bytes);
  u.release.feed("2287461039582730", vorn::test::appcast_feed("1.0", nginx.url("/lumic.tar")));
  const auto run = measured_devtool(u, {"install", "lumic-editor"});
  EXPECT_EQ(run.exit_code, 1);
  const fs::path dir = u.tools() / "vexa-lumic-editor";
  EXPECT_EQ(std::regex_replace(run.err, std::regex(R"(\.vexa-lumic-editor\.vorn_staging\.[0-9]+\.[0-9a-f]{8})"),
                               "vexa-lumic-editor"),
            "Error: Failed to extract file: " + (dir / "hole").string() +
                "\n\nCaused by:\n    the archive unpacks to more than 17179869184 bytes\n");
  std::set<std::string> left;
  for (const auto& name : file_tree(u.tools())) {
    if (!name.ends_with(".lock")) left.insert(name);
  }
  // The refused file leaves no partial copy and no staging folder; only the downloaded archive
  // remains.
  EXPECT_EQ(left, (std::set<std::string>{"downloads", "downloads/lumic.tar"}));
  // The hole must not be built up in memory on the way to the refusal.
  EXPECT_LT(run.max_rss_kib, 64 * 1024);
}

}  // namespace
