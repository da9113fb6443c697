/*
 * Exercises the installer from option parsing through to finished installs: what counts as already
 * installed, where a tool goes, how the manifest and the progress files change, and how archives
 * and bare programs are unpacked. The tests that reach the configuration build a Config first,
 * which points the relevant environment variables into a temporary folder, so nothing is read from
 * or written to the user's own. Printed text and error messages are compared word for word.
 * Outside parties are played by real ones under the test's control: a shell script on PATH, a
 * child process holding a file lock, a thread watching a folder. Several tests depend on Linux or
 * POSIX calls.
 */
#include "installer/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "installer/handlers.hpp"
#include "installer/install_progress.hpp"
#include "installer/zip.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/without_override.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn::installer;
namespace fs = std::filesystem;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::write_file;

// tmp must stay declared before env: members are initialised in declaration order, and env's
// initialiser builds its paths from tmp. The nullopt entry keeps a connection count set in the
// surrounding shell from reaching the tests that expect the default.
struct Config {
  TempDir tmp;
  ScopedEnv env{{"VORN_CONFIG_DIR", (tmp / "config").string()},
                {"XDG_CONFIG_HOME", (tmp / "xdg").string()},
                {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt}};
};

// Returns what f printed to stdout. GoogleTest allows one stdout capture at a time, so calls must
// not be nested; a result other than the text is handed out through a variable the lambda captures
// by reference.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    // The capture has to end on this path too, or the next CaptureStdout would abort the test
    // program. Tests that expect a throw from inside captured rely on it.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(InstallOptions, ConnectionsAndChannels) {
  Config c;
  // The pair holds the count and whether somebody asked for one. With nothing given it is 4 and
  // false; a count out of range is pulled into 1 to 16 and still counts as asked for, so 0 gives 1
  // and 40 gives 16, both with true.
  EXPECT_EQ(resolve_download_connections(std::nullopt), (std::pair<std::uint8_t, bool>{4, false}));
  EXPECT_EQ(resolve_download_connections(0), (std::pair<std::uint8_t, bool>{1, true}));
  EXPECT_EQ(resolve_download_connections(40), (std::pair<std::uint8_t, bool>{16, true}));
  // A configuration that does not parse falls back to the default instead of failing the install.
  write_file(c.tmp / "config" / "config.json", "{broken");
  EXPECT_EQ(resolve_download_connections(std::nullopt), (std::pair<std::uint8_t, bool>{4, false}));
  // The environment counts as an explicit choice, and a leading plus sign is accepted.
  c.env.set("VORN_DOWNLOAD_CONNECTIONS", "+9");
  EXPECT_EQ(resolve_download_connections(std::nullopt), (std::pair<std::uint8_t, bool>{9, true}));

  EXPECT_EQ(parse_release_channel(std::nullopt), ReleaseChannel::Live);
  EXPECT_EQ(parse_release_channel("LIVE"), ReleaseChannel::Live);
  EXPECT_EQ(parse_release_channel("Alpha"), ReleaseChannel::Alpha);
  EXPECT_EQ(parse_release_channel("staged"), ReleaseChannel::Staged);
  // Letter case is ignored but spaces are not. An empty string is an error, unlike nullopt, which
  // means Live.
  for (const char* bad : {"stable", " live", ""}) {
    EXPECT_THROW(parse_release_channel(std::string(bad)), InstallError) << bad;
  }
}

// Covers the three ways a copy is found, in the manifest, among the hub's packages and in a system
// folder, and when the line about a newer version follows. The return value tells the caller
// whether to stop.
TEST(ExistingInstall, WhatIsPrinted) {
  Config c;
  auto tool = *find_known_tool("unity-hub");
  ToolManifest m;
  m.insert(InstalledTool::create("unity-hub", "Unity Hub", "3.7.0", std::nullopt, "/opt/hub", std::nullopt,
                                 std::nullopt));
  bool installed = false;
  // "latest" is no number, yet it differs from the recorded 3.7.0, so the second line is printed,
  // with the v put before it as before any version.
  EXPECT_EQ(captured([&] { installed = check_existing_install(tool, "unity-hub", m, "latest", false); }),
            "Unity Hub v3.7.0 is already installed at /opt/hub.\n"
            "A newer version (vlatest) is available.\n");
  EXPECT_TRUE(installed);
  EXPECT_EQ(captured([&] { installed = check_existing_install(tool, "unity-hub", m, "3.7.0", false); }),
            "Unity Hub v3.7.0 is already installed at /opt/hub.\n");
  // The last argument forces the install: the manifest entry is still there, but nothing is
  // printed and false lets the install go on.
  EXPECT_EQ(captured([&] { installed = check_existing_install(tool, "unity-hub", m, "9", true); }), "");
  EXPECT_FALSE(installed);

  // A copy in the hub's packages, without a version.
  auto tremor = *find_known_tool("tremor-studio");
  // The folder is recognised by its name, but the 1.4 in it is not taken as a version. With no
  // installed version to compare, the catalog's 2.0 brings no line about a newer one.
  fs::create_directories(c.tmp / "xdg" / "kzp" / "packages" / "tools" / "Vexa-Tremor-Studio-1.4");
  EXPECT_EQ(captured([&] { installed = check_existing_install(tremor, "tremor-studio", {}, "2.0", false); }),
            "Vexa Tremor Studio (unknown version) is already installed at " +
                (c.tmp / "xdg" / "kzp" / "packages" / "tools" / "Vexa-Tremor-Studio-1.4").string() +
                " (system path).\n");
  EXPECT_TRUE(installed);
  EXPECT_FALSE(check_existing_install(*find_known_tool("perfetto"), "perfetto", {}, "48.1", false));

  // A copy in the standard folder, versioned by its subfolders: the newer
  // line only when the catalog's version ranks higher.
  KnownTool hub = tool;
  const fs::path system = c.tmp / "Unity Hub";
  hub.system_install_paths = {system.string()};
  fs::create_directories(system / "v1.9");
  const std::string found =
      "Unity Hub (v1.9) is already installed at " + (system / "v1.9").string() + " (system path).\n";
  // Versions are compared number by number, not as text: 1.10 ranks above 1.9 although "1.10"
  // sorts before "1.9". A missing part counts as zero, so 1.9.0 equals v1.9 and adds no line, and
  // neither does the lower 1.8.
  const std::pair<const char*, std::string> system_cases[] = {
      {"1.10", found + "A newer version (v1.10) is available.\n"},
      {"1.9.0", found},
      {"1.8", found},
  };
  for (const auto& [version, text] : system_cases) {
    EXPECT_EQ(captured([&] { installed = check_existing_install(hub, "hub", {}, version, false); }), text)
        << version;
    EXPECT_TRUE(installed);
  }
}

// The result pairs the directory with whether it is the system location. The platform is passed
// in, so the macOS and Windows choices can be checked on any host.
TEST(InstallLocation, SystemWhenWritableElseTheToolsDirectory) {
  Config c;
  KnownTool tool = *find_known_tool("unity-hub");
  const fs::path system = c.tmp / "Applications" / "Unity Hub.app";
  tool.system_install_paths = {system.string(), "C:\\Program Files\\Unity Hub"};
  const fs::path fallback = c.tmp / "config" / "tools" / "unity-hub";
  // Only the parent is created, not the app folder itself: whether the system location can be used
  // is judged by writing into its parent.
  fs::create_directories(system.parent_path());

  std::pair<fs::path, bool> got;
  EXPECT_EQ(captured([&] { got = choose_install_dir(tool, false, ToolPlatform::MacOsArm64); }), "");
  EXPECT_EQ(got, (std::pair<fs::path, bool>{system, true}));
  EXPECT_TRUE(fs::is_empty(system.parent_path()));  // the probe is gone

  {
    // A folder this user may not write to, whoever runs the test.
    const vorn::test::WithoutPermissionOverride as_a_user;
    // Reading and entering stay allowed, so it is the missing write permission alone that sends
    // the install to the fallback, along with a note to the user.
    fs::permissions(system.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(captured([&] { got = choose_install_dir(tool, false, ToolPlatform::MacOsArm64); }),
              "Note: No write access to " + system.parent_path().string() +
                  ". Installing to non-standard path: " + fallback.string() + "\n");
    EXPECT_EQ(got, (std::pair<fs::path, bool>{fallback, false}));
    fs::permissions(system.parent_path(), fs::perms::owner_all);
  }
  fs::remove_all(system.parent_path());
  // With elevation the system path is returned even though its parent has just been deleted, since
  // this user's own access says nothing about what an elevated install may do.
  EXPECT_EQ(choose_install_dir(tool, true, ToolPlatform::MacOsArm64), (std::pair<fs::path, bool>{system, true}));
  EXPECT_FALSE(fs::exists(system.parent_path()));  // elevate: no probe
  // Linux has no system location in the catalog; perfetto has none anywhere.
  EXPECT_EQ(choose_install_dir(tool, false, ToolPlatform::LinuxX64), (std::pair<fs::path, bool>{fallback, false}));
  EXPECT_EQ(choose_install_dir(*find_known_tool("perfetto"), false, ToolPlatform::WindowsX64),
            (std::pair<fs::path, bool>{c.tmp / "config" / "tools" / "perfetto", false}));
  // This is a lookup only: it returns the Windows path on a host that has no such folder, and the
  // given fallback where the platform has no entry in the list.
  EXPECT_EQ(system_install_path_or(tool, "/fb", ToolPlatform::WindowsX64), fs::path("C:\\Program Files\\Unity Hub"));
  EXPECT_EQ(system_install_path_or(tool, "/fb", ToolPlatform::LinuxX64), fs::path("/fb"));
}

// An unknown name and a platform the tool does not support both end the install with an exact
// message. The second message names the host, so this test holds on Linux x64.
TEST(InstallSequence, RefusedBeforeAnyFileIsRead) {
  Config c;
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "Unknown tool: 'nope'."},
      {"orvane-xr", "'Orvane XR MCP Proxy' is not available for Linux x64. Supported platforms: Windows x64"},
  };
  for (const auto& [name, text] : cases) {
    try {
      install_tool(name, std::nullopt, std::nullopt, std::nullopt, false, false);
      ADD_FAILURE() << name;
    } catch (const InstallError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  // The configuration folder was never created by the test, so its absence shows that both
  // refusals came before the installer wrote anything there.
  EXPECT_FALSE(fs::exists(c.tmp / "config"));
}

TEST(InstallSequence, StaleEntriesArePruned) {
  Config c;
  fs::create_directories(c.tmp / "here");
  ToolManifest m;
  m.insert(InstalledTool::create("a", "A", "1", std::nullopt, c.tmp / "here", std::nullopt, std::nullopt));
  // Nothing creates the folder "gone", so this is the entry that pruning has to drop, while "a"
  // keeps its existing folder.
  m.insert(InstalledTool::create("b", "B", "1", std::nullopt, c.tmp / "gone", std::nullopt, std::nullopt));
  m.save();
  auto pruned = prune_stale_install_entries();
  EXPECT_EQ(pruned.tools.size(), 1u);
  // Pruning takes its entries from the saved manifest and writes the outcome back; the returned
  // value and the file must agree.
  EXPECT_EQ(ToolManifest::load(), pruned);

  // An entry at a tool's system location goes once that location is empty,
  // but only under the tool's own key.
  KnownTool studio = *find_known_tool("tremor-studio");
  const fs::path system = c.tmp / "Program Files" / "Vexa Tremor Studio";
  studio.system_install_paths = {system.string()};
  studio.artifact_prefixes.clear();
  write_file(system / "studio.exe", "");
  ToolManifest at_system;
  // Two keys that differ only in case point at the same folder, to show that the match with the
  // tool's key is exact.
  for (const char* key : {"tremor-studio", "Tremor-Studio"}) {
    at_system.insert(InstalledTool::create(key, "Vexa Tremor Studio", "1", std::nullopt, system, std::nullopt,
                                           std::nullopt));
  }
  at_system.save();
  EXPECT_EQ(prune_stale_install_entries({studio}), at_system);  // the folder still holds files
  // The folder itself stays, now empty. A check for mere existence would keep both entries; the
  // exact key is dropped because the tool is no longer found there, and the other survives because
  // its path still exists.
  fs::remove(system / "studio.exe");
  auto after = prune_stale_install_entries({studio});
  EXPECT_EQ(after.get("tremor-studio"), nullptr);
  EXPECT_NE(after.get("Tremor-Studio"), nullptr);
  EXPECT_EQ(ToolManifest::load(), after);
}

// The blob storage's command-line tool is the maker's own; a script on PATH
// takes its place, records its arguments and answers as told.
TEST(InstallSequence, BlobStoreRoad) {
  Config c;
  const fs::path bin = c.tmp / "bin";
  // The script writes its arguments, one a line, to the file "args" beside itself. STRANDEL_EXIT
  // picks the ending: 0 writes "program" to the third argument, which is the output path, "kill"
  // makes the script kill itself, and anything else becomes its exit code.
  write_file(bin / "strandel",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "case \"$STRANDEL_EXIT\" in 0) printf program > \"$3\";; kill) kill -9 $$;; *) exit \"$STRANDEL_EXIT\";; esac\n",
             0755);
  // The script's folder comes first so that it is the strandel found; the system folders stay
  // because the script calls dirname.
  c.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  c.env.set("STRANDEL_EXIT", "0");
  KnownTool tool = *find_known_tool("keldra");
  // The blob's path is the base and the platform's entry joined: "tools/keldra" and
  // "linux/xqr-keldra" give "tools/keldra/linux/xqr-keldra", as the recorded arguments show below.
  tool.source = BlobStore{"v2.0", "tools/keldra", {{ToolPlatform::LinuxX64, "linux/xqr-keldra"}}, "xqr-keldra"};
  const fs::path tools = c.tmp / "config" / "tools";
  // The directory follows the tool's own name, keldra, while the manifest and the progress file go
  // by the key passed to the install, "kel". The checks below need both.
  const fs::path dir = tools / "keldra";
  // The last value, 3, is the number of connections and reaches strandel as its --threads
  // argument.
  const InstallFlags flags{false, false, false, 3};
  auto install = [&](bool force) {
    InstallFlags f = flags;
    f.force = force;
    // The elapsed time differs from run to run, so a text such as "in 0.1s" becomes "in X.Xs"
    // before the comparison.
    return std::regex_replace(captured([&] { install_from_blob_store(tool, "kel", ToolPlatform::LinuxX64, "2.0", f); }),
                              std::regex(R"(in [0-9]+\.[0-9]s)"), "in X.Xs");
  };

  EXPECT_EQ(install(false), "Keldra CLI 2.0 for Linux x64...\nDownloading Keldra CLI from Strandel...\n"
                            "[install] Extracting Keldra CLI to " + dir.string() + "\n"
                            "[install] Complete: 1 files in X.Xs\n"
                            "\nSuccessfully installed Keldra CLI 2.0 to " + dir.string() + "\n");
  // strandel writes beside the download, under a temporary's name, in a
  // folder only the user may write to; the file then takes its name.
  EXPECT_TRUE(std::regex_match(
      vorn::test::read_file(bin / "args"),
      std::regex("get\ntools/keldra/linux/xqr-keldra\n" + (tools / "downloads").string() +
                 "/xqr-keldra\\.vorn_out\\.[0-9a-f]{8}\n--threads\n3\n--overwrite_local_path\n")))
      << vorn::test::read_file(bin / "args");
  EXPECT_EQ(vorn::test::read_file(dir / "xqr-keldra"), "program");
  EXPECT_FALSE(fs::exists(tools / "downloads" / "xqr-keldra"));
  const InstalledTool* entry = ToolManifest::load().get("kel");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->version, "2.0");
  // No checksum is recorded for a tool from the blob store.
  EXPECT_EQ(entry->checksum, std::nullopt);
  EXPECT_EQ(read_install_progress("kel")->state, InstallState::Complete);
  // Without force, the second run prints its heading, finds the entry the first one made and stops
  // before any download.
  EXPECT_EQ(install(false), "Keldra CLI 2.0 for Linux x64...\nKeldra CLI v2.0 is already installed at " +
                                dir.string() + ".\n");

  const std::string blob = "tools/keldra/linux/xqr-keldra";
  // A child ended by a signal is reported by the negated signal number, so SIGKILL, 9, reads as
  // exit code -9 and cannot be mistaken for an ordinary exit.
  const std::pair<const char*, std::vector<std::string>> failures[] = {
      {"2", {"strandel get failed for " + blob + " with exit code 2"}},
      {"kill", {"strandel get failed for " + blob + " with exit code -9"}},
  };
  // Taken after the good install: the failed reinstalls that follow must leave this entry exactly
  // as it is.
  const auto before = ToolManifest::load();
  for (const auto& [exit, chain] : failures) {
    c.env.set("STRANDEL_EXIT", exit);
    try {
      // Force is needed here, as otherwise the existing entry would end the run before strandel is
      // started.
      install(true);
      ADD_FAILURE() << exit;
    } catch (const InstallError& e) {
      EXPECT_EQ(vorn::error_chain(e), chain);
    }
    // The install has ended without finishing.
    EXPECT_EQ(read_install_progress("kel")->state, InstallState::Error);
    // The record carries the general text for an interrupted install, not strandel's message,
    // which travels in the exception alone.
    EXPECT_EQ(read_install_progress("kel")->error, std::string(kInterruptedInstall));
  }
  // PATH now holds one folder that does not exist, so strandel cannot be started at all. That is
  // told apart from a failed download by its own message, with the cause as a second link in the
  // chain.
  c.env.set("PATH", (c.tmp / "empty").string());
  try {
    install(true);
    ADD_FAILURE();
  } catch (const InstallError& e) {
    EXPECT_EQ(vorn::error_chain(e).front(), "Failed to start strandel download for " + blob);
    EXPECT_EQ(vorn::error_chain(e).size(), 2u);
  }
  EXPECT_EQ(ToolManifest::load(), before);
}

// What gets installed is the download as it was checked when it was taken
// into place: a file put at its name afterwards (the downloads folder is
// reached by name, and anything at that name may change) is not.
TEST(InstallSequence, TheBlobStoreDownloadCheckedIsTheOneInstalled) {
  Config c;
  const fs::path bin = c.tmp / "bin";
  write_file(bin / "strandel", "#!/bin/sh\nprintf program > \"$3\"\n", 0755);
  c.env.set("PATH", bin.string() + ":/usr/bin:/bin");
  KnownTool tool = *find_known_tool("keldra");
  tool.source = BlobStore{"v2.0", "tools/keldra", {{ToolPlatform::LinuxX64, "linux/xqr-keldra"}}, "xqr-keldra"};
  const fs::path downloads = c.tmp / "config" / "tools" / "downloads";
  // The folder must exist before the install, because inotify can only watch a path that is
  // already there.
  fs::create_directories(downloads);
  write_file(c.tmp / "swap", "another program");
  // The moment the download takes its name, another file takes it over.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_MOVED_TO reports a file renamed into the folder, which is how the finished download gets
  // its name. The watch is set before the install starts, so the event waits in the queue even if
  // the thread is slow to run.
  ASSERT_GE(::inotify_add_watch(watch, downloads.c_str(), IN_MOVED_TO), 0);
  // A plain bool is enough: the thread alone touches it until join, and the test reads it
  // afterwards.
  bool swapped = false;
  // If the install throws, a jthread is joined while the stack unwinds, where a std::thread still
  // running would end the whole program.
  std::jthread swapper([&] {
    // The kernel fills the buffer with inotify_event records, so it needs their alignment for the
    // cast below to be valid.
    alignas(inotify_event) char buffer[4096];
    pollfd ready{watch, POLLIN, 0};
    // Waiting is limited to 30 seconds at a time, so a download that never takes its name fails
    // the ASSERT below instead of hanging the test.
    while (!swapped && ::poll(&ready, 1, 30000) == 1) {
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The download first appears under a temporary's name; only the rename to the final name
        // may set off the swap.
        if (event->len > 0 && std::string(event->name) == "xqr-keldra") {
          fs::rename(c.tmp / "swap", downloads / "xqr-keldra");
          swapped = true;
        }
        // Records vary in length: a fixed header, then len bytes of name including its padding.
        // Stepping by the header alone would land inside the name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  (void)captured([&] {
    install_from_blob_store(tool, "kel", ToolPlatform::LinuxX64, "2.0", InstallFlags{false, false, false, 3});
  });
  // The thread must be done before the descriptor it polls is closed and before swapped is read.
  swapper.join();
  ::close(watch);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(vorn::test::read_file(c.tmp / "config" / "tools" / "keldra" / "xqr-keldra"), "program");
}

TEST(InstallProgressFile, RecordsAndTheThrottle) {
  Config c;
  // The reporter asks the lambda below for the time, so the test moves the clock by changing now
  // and never has to sleep.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto reporter = install_progress_reporter("a.b", "1.0", [&] { return now; });
  auto read = [&] { return *read_install_progress("a.b"); };
  reporter(1, 8);  // the first call writes
  // Percentages are rounded, not cut off: 1 of 8 is 12.5 and becomes 13, and 2 of 3 below becomes
  // 67.
  EXPECT_EQ(read().pct, 13);
  EXPECT_TRUE(fs::exists(c.tmp / "config" / "tools_install" / "a.b.json"));
  now += 100ms;
  reporter(2, 3);  // throttled
  // Still the 1 byte of the first call: a throttled report leaves the file untouched.
  EXPECT_EQ(read().bytes_downloaded, 1u);
  now += 150ms;
  reporter(2, 3);  // 250 ms after the last write
  EXPECT_EQ(read().pct, 67);
  now += 1ms;
  reporter(3, 3);  // completion is never throttled
  EXPECT_EQ(read().pct, 100);
  now += 1ms;
  reporter(1, 0);  // an unknown total, throttled
  // A total of 0 means unknown. Although 1 is more than 0, the report must not pass for a
  // completion, which would escape the throttle and overwrite the 3 bytes.
  EXPECT_EQ(read().bytes_downloaded, 3u);

  InstallProgress p = InstallProgress::create("t");
  // Fixed times make the whole text comparable, including the order of the fields and the nulls
  // for values not set.
  p.started_at = "2026-01-02T03:04:05+00:00";
  p.updated_at = p.started_at;
  EXPECT_EQ(serialize_install_progress(p),
            R"({"tool":"t","state":"fetching","version":null,"bytes_downloaded":0,"total_bytes":0,)"
            R"("pct":0,"error":null,"started_at":"2026-01-02T03:04:05+00:00","updated_at":"2026-01-02T03:04:05+00:00"})");
  // Unknown keys are skipped and absent fields take their defaults, so a record with little more
  // than a tool and a state can be read.
  auto only = parse_install_progress(R"({"state":"complete","tool":"t","other":[1]})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->state, InstallState::Complete);
  EXPECT_EQ(only->bytes_downloaded, 0u);
  EXPECT_EQ(only->version, std::nullopt);
  // In turn: a state that does not exist, text after the object, a repeated key, no tool, and a
  // string where a number belongs. Each makes the whole record unreadable rather than partly
  // filled.
  for (const char* bad : {R"({"tool":"t","state":"paused"})", R"({"tool":"t","state":"complete"} x)",
                          R"({"tool":"t","tool":"u","state":"complete"})", R"({"state":"complete"})",
                          R"({"tool":"t","state":"complete","pct":"9"})"}) {
    EXPECT_EQ(parse_install_progress(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(read_install_progress("none"), std::nullopt);
  // There is no file for "t" yet, so the update has to create the record, not just change one.
  update_install_state("t", InstallState::Extracting, "2");
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Extracting);
  EXPECT_EQ(read_install_progress("t")->version, "2");
}

// A progress file in a state under way tells of an install going on only
// while its run lives and holds it: one left by a run killed outright (or
// ended by a failure) reads as interrupted, the rest as written.
TEST(InstallProgressFile, AnInstallWhoseRunIsGoneReadsAsInterrupted) {
  Config c;
  const fs::path file = c.tmp / "config" / "tools_install" / "t.json";
  auto written = [](const std::string& state) {
    return R"({"tool":"t","state":")" + state +
           R"(","version":"2","bytes_downloaded":5,"total_bytes":9,"pct":56,"error":null,)"
           R"("started_at":null,"updated_at":null})";
  };
  // Left as they are by a run that is gone.
  for (const char* state : {"fetching", "downloading", "extracting"}) {
    write_file(file, written(state));
    auto p = read_install_progress("t");
    ASSERT_TRUE(p) << state;
    // No live run holds the file, so a state under way turns into an error on reading, while the
    // byte count and the version are kept.
    EXPECT_EQ(p->state, InstallState::Error) << state;
    EXPECT_EQ(p->error, std::string(kInterruptedInstall)) << state;
    EXPECT_EQ(p->bytes_downloaded, 5u) << state;
    EXPECT_EQ(p->version, "2") << state;
  }
  // States that are not under way do not depend on a holder and get no error text added.
  for (auto [state, read] : {std::pair{"complete", InstallState::Complete}, std::pair{"error", InstallState::Error},
                             std::pair{"unknown", InstallState::Unknown}}) {
    write_file(file, written(state));
    EXPECT_EQ(read_install_progress("t")->state, read) << state;
    EXPECT_EQ(read_install_progress("t")->error, std::nullopt) << state;
  }

  // Another live run's file: held by it as long as it lives.
  write_file(file, written("downloading"));
  vorn::platform::ProcessOptions o;
  // The holder is a separate process so that its death can be tested. It takes an exclusive flock
  // and sleeps for 60 seconds, much longer than the checks need.
  o.argv = {"python3", "-c",
            "import fcntl, sys, time\nf = open(sys.argv[1])\nfcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(60)",
            file.string()};
  auto holder = vorn::platform::Child::spawn(o);
  // Tries for a shared lock without waiting, which fails while the child has the exclusive one.
  // Each probe opens the file anew, since flock belongs to the open file, and closing it gives
  // back a lock it did get.
  auto held = [&] {
    vorn::platform::FileHandle probe(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return ::flock(probe.get(), LOCK_SH | LOCK_NB) != 0;
  };
  // Python needs time to start and lock the file; the wait is at most 1000 rounds of 10 ms, about
  // 10 seconds.
  for (int i = 0; i < 1000 && !held(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(held());
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Downloading);
  // A zero grace period ends the child at once, and the kernel drops its lock with it. The file's
  // content has not changed, only its holder is gone.
  holder.terminate(0ms);
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Error);

  // This process's own install under way, until its lock is let go.
  update_install_state("t", InstallState::Extracting, "2");
  // The update has returned, yet the state still reads as under way: this process goes on holding
  // the lock between updates until install_lock_released.
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Extracting);
  install_lock_released("t");
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Error);
  update_install_state("t", InstallState::Complete, "2");
  EXPECT_EQ(read_install_progress("t")->state, InstallState::Complete);
}

// A failure that comes out of an install after its lock was let go is
// recorded, the rest of the record kept, unless another run holds the lock
// by then: that run's record stands.
TEST(InstallProgressFile, AFailureIsRecordedUnlessAnotherRunInstalls) {
  Config c;
  const fs::path file = c.tmp / "config" / "tools_install" / "t.json";
  const std::string others =
      R"({"tool":"t","state":"extracting","version":"3","bytes_downloaded":9,"total_bytes":9,)"
      R"("pct":100,"error":null,"started_at":null,"updated_at":null})";
  write_file(file, others);
  {
    vorn::platform::FileChangeLock installing(file);
    // The failure is reported from a second thread while this one keeps the lock, and joined
    // inside the block so the lock covers the whole attempt. The report must give up rather than
    // wait for the lock, or join would never return.
    std::thread([] { write_install_failure("t", "it failed"); }).join();
  }
  EXPECT_EQ(vorn::test::read_file(file), others);

  update_install_state("t", InstallState::Extracting, "2");
  // The lock must be let go first, as it is when a failure leaves an install. The failure's own
  // text is then stored, where the record would otherwise read as merely interrupted.
  install_lock_released("t");
  write_install_failure("t", "it failed");
  auto p = read_install_progress("t");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, InstallState::Error);
  EXPECT_EQ(p->error, "it failed");
  EXPECT_EQ(p->version, "2");
}

// A progress file kept as a link stays one, as every file vorn replaces: the
// file it ends at changes, where the install lock of the tool is taken too,
// and nothing is left beside either.
TEST(InstallProgressFile, ALinkStaysALink) {
  Config c;
  const fs::path folder = c.tmp / "config" / "tools_install";
  const fs::path real = c.tmp / "kept" / "a.b.json";
  fs::create_directories(folder);
  fs::create_directories(real.parent_path());
  // The link's target does not exist yet, so the first report has to create the file at the far
  // end instead of replacing the link.
  fs::create_symlink(real, folder / "a.b.json");
  install_progress_reporter("a.b", "1.0")(1, 2);
  update_install_state("a.b", InstallState::Extracting, "1.0");
  EXPECT_TRUE(fs::is_symlink(folder / "a.b.json"));
  ASSERT_TRUE(parse_install_progress(vorn::test::read_file(real)));
  EXPECT_EQ(parse_install_progress(vorn::test::read_file(real))->state, InstallState::Extracting);
  // The file created through the link is readable and writable by its owner alone.
  EXPECT_EQ(vorn::test::file_mode(real), 0600u);
  std::vector<fs::path> beside;
  for (const auto& folder_of : {folder, real.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(folder_of)) beside.push_back(entry.path());
  }
  // One entry in each folder, so the order is fixed by the loop and needs no sorting. A leftover
  // temporary or a separate lock file would show up here.
  EXPECT_EQ(beside, (std::vector<fs::path>{folder / "a.b.json", real}));
  // Held through the link by this live run, and read as interrupted once it
  // lets go without an end.
  EXPECT_EQ(read_install_progress("a.b")->state, InstallState::Extracting);
  install_lock_released("a.b");
  EXPECT_EQ(read_install_progress("a.b")->state, InstallState::Error);
}

// Checks the flag chosen from an archive's name, then the rule for dropping a lone top folder: it
// applies only when that folder is the single entry in the target and is a real folder, not a
// link.
TEST(Installers, TarFlagsAndWrapperFlattening) {
  // Only the end of the name counts, in any letter case. Names not recognised, such as .tbz2 or
  // one ending in .part, get plain -xf, which leaves it to tar to work out the compression.
  const std::pair<const char*, const char*> flags[] = {
      {"tool.TAR.GZ", "-xzf"}, {"TOOL.TGZ", "-xzf"}, {"a.tar.bz2", "-xjf"}, {"a.tar.xz", "-xJf"},
      {"tool.tar.zst", "-xf"}, {"tool.tar", "-xf"},  {"tool.tar.gz.part", "-xf"}, {"tool.tbz2", "-xf"},
  };
  for (const auto& [name, flag] : flags) EXPECT_EQ(tar_flag_for(name), flag) << name;

  TempDir tmp;
  // Builds an archive from a list of members: a name ending in a slash becomes a folder, any other
  // a file containing its own name.
  auto tarball = [&](const std::string& name, const std::vector<std::string>& members) {
    const fs::path src = tmp / ("src-" + name);
    for (const auto& m : members) {
      if (m.back() == '/') fs::create_directories(src / m);
      else write_file(src / m, m);
    }
    const fs::path archive = tmp / (name + ".tar.gz");
    std::vector<std::string> argv = {"tar", "-czf", archive.string(), "-C", src.string()};
    // The top entries are passed by name rather than as ".", so the members carry no leading "./".
    for (const auto& e : fs::directory_iterator(src)) argv.push_back(e.path().filename().string());
    vorn::platform::ProcessOptions o;
    o.argv = argv;
    EXPECT_TRUE(vorn::platform::run_process(o).success());
    return archive;
  };
  // Paths are made relative and sorted because directory iteration promises no order.
  auto names = [](const fs::path& dir, const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  };

  auto wrapped = tarball("wrapped", {"tool-1.2/bin/x", "tool-1.2/README"});
  auto files = tar_extract(wrapped, tmp / "out1");
  EXPECT_EQ(names(tmp / "out1", files), (std::vector<std::string>{"README", "bin/x"}));
  EXPECT_FALSE(fs::exists(tmp / "out1" / "tool-1.2"));

  // Something already there: no flattening.
  write_file(tmp / "out2" / "old.txt", "old");
  files = tar_extract(wrapped, tmp / "out2");
  // old.txt is in the result as well: the list covers everything in the target directory, not just
  // what came from the archive.
  EXPECT_EQ(names(tmp / "out2", files),
            (std::vector<std::string>{"old.txt", "tool-1.2/README", "tool-1.2/bin/x"}));

  // Two top folders are no wrapper, and neither is a single file at the top; both archives keep
  // their layout.
  auto two = tarball("two", {"a/x", "b/y"});
  EXPECT_EQ(names(tmp / "out3", tar_extract(two, tmp / "out3")), (std::vector<std::string>{"a/x", "b/y"}));
  auto single = tarball("single", {"only.txt"});
  EXPECT_EQ(names(tmp / "out4", tar_extract(single, tmp / "out4")), (std::vector<std::string>{"only.txt"}));

  // A link to a folder elsewhere is never emptied into the install directory.
  write_file(tmp / "elsewhere" / "private.txt", "mine");
  fs::create_directories(tmp / "out5");
  // The link is the only entry and leads to a folder, so a check that followed links would take it
  // for a wrapper and move the files out of "elsewhere". Collecting does not follow it either and
  // lists the link itself.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "out5" / "link");
  flatten_single_wrapper(tmp / "out5");
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "private.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out5" / "private.txt"));
  EXPECT_EQ(names(tmp / "out5", collect_extracted_files(tmp / "out5")), std::vector<std::string>{"link"});

  // Flattening would move tool/tool up to "tool", the name the wrapper folder still has, so the
  // move fails and the error names both paths.
  auto clash = tarball("clash", {"tool/tool"});
  try {
    tar_extract(clash, tmp / "out6");
    ADD_FAILURE();
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to move " + (tmp / "out6" / "tool" / "tool").string() + " to " +
                                         (tmp / "out6" / "tool").string());
  }
  write_file(tmp / "bad.tar", "not a tarball");
  try {
    tar_extract(tmp / "bad.tar", tmp / "out7");
    ADD_FAILURE();
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to extract TAR archive: Unrecognized archive format");
  }
}

// Installing a bare program copies it over any older one and returns the number of files. The
// download is left in place, and the copy gets mode 0755 although the source has 0644.
TEST(Installers, BareProgramBecomesExecutable) {
  TempDir tmp;
  write_file(tmp / "dl" / "tool", "#!/bin/sh\necho hi\n", 0644);
  write_file(tmp / "inst" / "tool", "older");
  EXPECT_EQ(binary_direct(tmp / "dl" / "tool", tmp / "inst"), 1u);
  EXPECT_EQ(vorn::test::read_file(tmp / "inst" / "tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(vorn::test::file_mode(tmp / "inst" / "tool"), 0755u);
  EXPECT_TRUE(fs::exists(tmp / "dl" / "tool"));
  try {
    // Appending an empty name leaves a path ending in a slash, which has no filename. It is
    // refused before the install directory is created.
    binary_direct(tmp / "dl" / "", tmp / "inst2");
    ADD_FAILURE();
  } catch (const InstallError& e) {
    EXPECT_EQ(std::string(e.what()), "Binary path has no filename");
  }
  EXPECT_FALSE(fs::exists(tmp / "inst2"));
}

}  // namespace
