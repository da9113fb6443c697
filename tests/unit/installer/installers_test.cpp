// The Windows and macOS installers, driven through stand-ins of msiexec, the
// setup programs, PowerShell, hdiutil, installer and pkgutil on a private
// PATH (the real cp copies the bundles).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "installer/handlers.hpp"
#include "installer/installers_macos.hpp"
#include "installer/installers_windows.hpp"
#include "installer/install_step.hpp"
#include "support/error_chain.hpp"
#include "support/release_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/captured_output.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "util/error.hpp"

namespace {

using namespace vorn::installer;
namespace fs = std::filesystem;
using vorn::test::read_file;
using vorn::test::ScopedEnv;
using vorn::test::StandIns;
using vorn::test::TempDir;
using vorn::test::write_file;
using Lines = std::vector<std::string>;

using vorn::test::error_chain_of;

using vorn::test::stderr_of;

// Everything the installers touch: stand-ins first on PATH, a private
// temporary folder, an install directory.
struct Bench {
  // Members are built in this order: env reads the paths of standins and tmp, so both must come
  // before it. They are destroyed in reverse, so env goes while the folders it names still exist.
  StandIns standins;
  TempDir tmp;
  ScopedEnv env{{"PATH", standins.path_value()}, {"TMPDIR", (tmp / "t").string()}};
  // Nothing creates this folder here. Tests that need it beforehand create it themselves; the
  // others leave that to the installer.
  fs::path dir = tmp / "install";
  Bench() { fs::create_directories(tmp / "t"); }
  // The path installer_temp_base() is expected to return. With user id 501 it is "t/vorn-501"
  // under tmp, since TMPDIR points at "t".
  fs::path temp_base() const { return tmp / "t" / ("vorn-" + std::to_string(::getuid())); }
};

// Receipt text with the time taken out.
nlohmann::json receipt(const fs::path& file) {
  auto j = nlohmann::json::parse(read_file(file));
  // The time differs from run to run, so its UTC offset is checked here and the field dropped.
  // Callers can then compare the whole receipt with a fixed JSON object.
  if (j.contains("installed_at")) {
    EXPECT_TRUE(j["installed_at"].get<std::string>().ends_with("+00:00")) << j["installed_at"];
    j.erase("installed_at");
  }
  return j;
}

// Runs the stand-in for its output and then reports `code` as its exit
// code: Windows codes do not fit in a POSIX exit status.
ProgramRunner exiting_with(int code) {
  // The code is captured by value because the returned runner outlives this call.
  return [code](const vorn::platform::ProcessOptions& o) {
    auto r = vorn::platform::run_process(o);
    if (r.exit_code == 0) r.exit_code = code;
    return r;
  };
}

// The installers' folders live in a folder of the temporary folder that only
// the user may enter: made when missing, taken when it is one, the folder
// itself judged as it was made or found (the user's own link to such a folder
// is followed), anything else refused.
TEST(InstallerTempBase, OnlyAPrivateFolderOfTheUsersIsUsed) {
  struct Case {
    const char* title;
    // Prepares the base path before the installer looks at it; an empty function leaves it
    // missing.
    std::function<void(const fs::path& base)> make;
    bool refused;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"the user's own, private",
       [](const fs::path& base) {
         fs::create_directory(base);
         // The mode is set in a second step because create_directory applies the umask, which
         // would make the starting mode depend on who runs the test.
         fs::permissions(base, fs::perms(0700));
       },
       false},
      {"the user's own, others may enter it",
       [](const fs::path& base) {
         fs::create_directory(base);
         // Group and others may read and enter. The installer must refuse such a folder, not
         // quietly tighten it.
         fs::permissions(base, fs::perms(0755));
       },
       true},
      {"the user's own link to a private folder of the user's",
       [](const fs::path& base) {
         // The real folder sits beside the base path and the link takes the base path's own name,
         // so the installer meets the link first.
         fs::create_directory(base.parent_path() / "elsewhere");
         fs::permissions(base.parent_path() / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(base.parent_path() / "elsewhere", base);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new bench for each case, so that a folder made by one case is not found by the next.
    Bench b;
    c.make(b.temp_base());
    // Both outcomes are checked: a normal return must belong to an accepted case and an
    // InstallError to a refused one.
    try {
      EXPECT_EQ(installer_temp_base(), b.temp_base());
      EXPECT_FALSE(c.refused);
      // fs::status follows links, so the link case checks the folder behind the link. For the
      // missing case this shows that the installer created the folder with mode 0700.
      EXPECT_EQ(fs::status(b.temp_base()).permissions() & fs::perms::all, fs::perms::owner_all);
    } catch (const InstallError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(std::string(e.what()),
                "Refusing to use " + b.temp_base().string() + ": it is not a private folder of this user");
    }
  }
}

TEST(MsiInstaller, ExitCodes) {
  struct Case {
    std::string script;
    int code;
    Lines chain;
  };
  // Both 0 and 3010 count as success. In the expected texts, the newline printed by "echo out"
  // stays and gives the blank line before "stderr:", whereas the final newline of standard error
  // is gone. The last row kills its own shell: the runner reports -1, which exiting_with leaves
  // alone because it is not 0.
  const Case cases[] = {
      {"exit 0", 0, {"(no error)"}},
      {"echo reboot", 3010, {"(no error)"}},
      {"echo out; echo err >&2", 1259,
       {"MSI installation requires administrator privileges. Please run vorn as administrator and try again.\n"
        "Exit code: 1259\nstdout: out\n\nstderr: err"}},
      {"echo out", 1603,
       {"MSI installation failed (exit code 1603). This usually indicates the installer encountered an error. "
        "Check the Windows Event Viewer for more details.\nstdout: out\n\nstderr: "}},
      {"", 1618, {"Another installation is already in progress. Please wait for it to complete and try again."}},
      {"", 1619, {"Failed to open the MSI package. The file may be corrupted or not a valid MSI installer."}},
      {"", 1620, {"Invalid MSI package. The installer may be corrupted or incompatible with this system."}},
      {"", 1633,
       {"This MSI package is not supported on this platform. It may require a different version of Windows or "
        "processor architecture."}},
      {"echo restart >&2", 1641, {"MSI installation failed with exit code 1641\nstdout: \nstderr: restart"}},
      {"kill -KILL $$", 0, {"MSI installation failed with exit code -1\nstdout: \nstderr: "}},
  };
  for (const auto& c : cases) {
    Bench b;
    b.standins.add("msiexec", c.script);
    const fs::path msi = write_file(b.tmp / "tool.msi", "msi");
    // The inner check sees the returned count when the install succeeds. When it throws, that
    // check is skipped and the collected messages are compared instead.
    EXPECT_EQ(error_chain_of([&] { EXPECT_EQ(msi_install(msi, b.dir, exiting_with(c.code)), 1u); }), c.chain) << c.code;
    // The log puts brackets around each argument, which shows that INSTALLDIR and its path travel
    // as a single argument.
    EXPECT_EQ(b.standins.calls(),
              Lines{"msiexec [/i] [" + msi.string() + "] [/passive] [/norestart] [INSTALLDIR=" + b.dir.string() + "]"});
    // Success is read from the expected messages and not from the code, because 3010 is nonzero
    // and still succeeds.
    const bool ok = c.chain.front() == "(no error)";
    // Success deletes the package and leaves a receipt; failure keeps the
    // package and writes none.
    EXPECT_EQ(fs::exists(msi), !ok) << c.script;
    EXPECT_EQ(fs::exists(b.dir / ".msi_receipt.json"), ok) << c.script;
    if (ok) {
      // The receipt names the package by its old path, although the file has been deleted by now.
      EXPECT_EQ(receipt(b.dir / ".msi_receipt.json"),
                (nlohmann::json{{"install_dir", b.dir.string()}, {"msi_path", msi.string()}}));
    }
  }
}

TEST(MsiInstaller, StartFailureAndInvalidDirectory) {
  Bench b;
  const fs::path msi = write_file(b.tmp / "tool.msi", "msi");
  EXPECT_EQ(error_chain_of([&] { msi_install(msi, b.dir); }).front(), "Failed to run msiexec");
  b.standins.add("msiexec", "exit 0");
  // The byte 0xFF cannot occur in valid UTF-8, yet the file system here accepts it in a name.
  const fs::path bad = b.tmp / std::string("bad\xff");
  EXPECT_EQ(error_chain_of([&] { msi_install(msi, bad); }), Lines{"Install directory path contains invalid UTF-8"});
  // The folder is created before its name is checked, and the check comes before the launch, so
  // the folder exists while msiexec was never called.
  EXPECT_TRUE(fs::is_directory(bad));
  EXPECT_EQ(b.standins.calls(), Lines{});
}

// A runner that reports Windows' elevation-required start failure for the
// setup program and runs everything else.
ProgramRunner elevation_required(const fs::path& setup, Lines& started) {
  // The setup path is copied but the list is held by reference, so the caller's list must outlive
  // the runner.
  return [setup, &started](const vorn::platform::ProcessOptions& o) {
    // Recorded before the throw below, so a refused start appears in the list too.
    started.push_back(o.argv.front());
    // Thrown instead of running the file, which is why these tests can use a setup file that is no
    // program at all.
    if (o.argv.front() == setup.string()) throw vorn::platform::SpawnError("cannot start", kElevationRequired);
    auto r = vorn::platform::run_process(o);
    if (r.exit_code == 7) r.exit_code = kElevationRequired;  // beyond a POSIX exit status
    return r;
  };
}

TEST(NsisInstaller, SetupProgramRunsSilentlyAndLeavesAReceipt) {
  Bench b;
  const fs::path setup = b.standins.script(b.tmp / "setup.exe", "setup", "touch \"${2#/D=}/Uninstall.exe\"");
  fs::create_directories(b.dir);
  EXPECT_EQ(nsis_install(setup, b.dir, false), 1u);
  // NSIS takes everything after "/D=" as the path, so that switch must come last and carry no
  // quotes, even for a path with spaces.
  EXPECT_EQ(b.standins.calls(), Lines{"setup [/S] [/D=" + b.dir.string() + "]"});
  EXPECT_FALSE(fs::exists(setup));
  EXPECT_EQ(receipt(b.dir / ".nsis_receipt.json"),
            (nlohmann::json{{"exe_path", setup.string()},
                            {"install_dir", b.dir.string()},
                            {"uninstaller", (b.dir / "Uninstall.exe").string()}}));
}

TEST(NsisInstaller, ExitCodes) {
  // Exit codes 1, 2 and 740 have messages of their own, and 9 shows the general one. The message
  // for 2 leaves out the program's output.
  const std::pair<std::string, Lines> cases[] = {
      {"echo o; echo e >&2; exit 1",
       {"NSIS installation failed (exit code 1). The installer may have encountered an error or was "
        "cancelled.\nstdout: o\n\nstderr: e"}},
      {"exit 2",
       {"NSIS installation was aborted (exit code 2). The installer's script may have encountered a critical "
        "error."}},
      {"echo no >&2; exit 7",
       {"Installation was cancelled \u2014 administrator privileges were not granted.\nYou can also install by "
        "running vorn as administrator.\nstderr: no"}},
      {"exit 9", {"NSIS installation failed with exit code 9\nstdout: \nstderr: "}},
  };
  for (const auto& [script, chain] : cases) {
    Bench b;
    const fs::path setup = b.standins.script(b.tmp / "setup.exe", "setup", script);
    // 7 stands for 740, which a POSIX exit status cannot carry.
    ProgramRunner run = [](const vorn::platform::ProcessOptions& o) {
      auto r = vorn::platform::run_process(o);
      if (r.exit_code == 7) r.exit_code = kElevationRequired;
      return r;
    };
    EXPECT_EQ(error_chain_of([&] { nsis_install(setup, b.dir, false, run); }), chain) << script;
    // A failed setup program is kept and no receipt is written, so the user can try again with the
    // same file.
    EXPECT_TRUE(fs::exists(setup));
    EXPECT_FALSE(fs::exists(b.dir / ".nsis_receipt.json"));
  }
}

TEST(NsisInstaller, WhichProgramRuns) {
  using vorn::test::ZipEntry;
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string chosen;  // relative to the extraction folder; empty: no exe
  };
  // In both.zip the archive lists b/c.exe first, yet a.EXE is chosen: archive order does not
  // decide, and an upper-case extension counts. A .dll is no candidate.
  const Case cases[] = {
      {"setup.zip", {{"readme.txt", "r"}, {"setup/Installer.exe", "x"}}, "setup/Installer.exe"},
      {"both.zip", {{"b/c.exe", "x"}, {"a.EXE", "x"}}, "a.EXE"},
      {"none.zip", {{"readme.txt", "r"}, {"lib/tool.dll", "x"}}, ""},
  };
  for (const auto& c : cases) {
    Bench b;
    const fs::path zip = vorn::test::write_zip(b.tmp / c.name, c.entries);
    // The extraction folder carries the process id, so installers running at the same time in
    // different processes do not share one.
    const fs::path folder = b.temp_base() / ("vorn_nsis_extract_" + std::to_string(::getpid()));
    Lines started;
    // Starts nothing and reports success, because the .exe entries are plain text. The recorded
    // name is what the test is after.
    ProgramRunner runner = [&](const vorn::platform::ProcessOptions& o) {
      started.push_back(o.argv.front());
      vorn::platform::ProcessResult ran;
      ran.exit_code = 0;
      return ran;
    };
    auto chain = error_chain_of([&] { nsis_install(zip, b.dir, false, runner); });
    // With no program to run, the error leaves the extraction folder in place. After a successful
    // install both the folder and the archive are gone.
    if (c.chosen.empty()) {
      EXPECT_EQ(chain, Lines{"No .exe installer found inside ZIP archive: " + zip.string()});
      EXPECT_TRUE(fs::is_directory(folder));
      EXPECT_EQ(started, Lines{});
      continue;
    }
    EXPECT_EQ(chain, Lines{"(no error)"}) << c.name;
    EXPECT_EQ(started, Lines{(folder / c.chosen).string()});
    // The receipt keeps the path inside the extraction folder, even though that folder has been
    // removed by this point.
    EXPECT_EQ(receipt(b.dir / ".nsis_receipt.json")["exe_path"], (folder / c.chosen).string());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(zip));
  }

  // Only a lower-case "zip" ending unpacks; anything else is run as it is.
  Bench b;
  // The default runner is used here, so the text file is really launched and fails to start. That
  // failure proves it was not treated as an archive.
  const fs::path upper = write_file(b.tmp / "Tool.ZIP", "not a program");
  auto chain = error_chain_of([&] { nsis_install(upper, b.dir, false); });
  EXPECT_EQ(chain.front(), "Failed to run NSIS installer");
}

TEST(NsisInstaller, ElevationRequired) {
  // Not allowed to elevate: the advice, and nothing on standard error.
  {
    Bench b;
    const fs::path setup = write_file(b.tmp / "setup.exe", "x");
    Lines started;
    // The message capture sits inside the standard error capture, so the thrown advice and the
    // printed text are checked separately.
    std::string err = stderr_of([&] {
      EXPECT_EQ(error_chain_of([&] { nsis_install(setup, b.dir, false, elevation_required(setup, started)); }),
                Lines{"The installer requires administrator privileges (OS error 740).\n\nRe-run your command with "
                      "--elevate to retry with elevation.\n\nThis may trigger a Windows UAC prompt requiring user "
                      "interaction (depending on your UAC settings, the prompt may be skipped automatically). Do "
                      "not use --elevate in unattended or automated environments without ensuring a user is "
                      "present to accept a potential prompt."});
    });
    EXPECT_EQ(err, "");
    // One start and no more: without permission to elevate there is no retry.
    EXPECT_EQ(started, Lines{setup.string()});
  }
  const std::string notice =
      "\n*** Requesting administrator privileges ***\n"
      "Depending on your UAC settings, a Windows UAC dialog may appear.\n"
      "If prompted, please accept it to continue the installation.\n"
      "If no dialog appears, elevation was granted automatically.\n\n";
  // Allowed: the retry through PowerShell, whose exit code stands for the
  // setup program's; a declined prompt comes back as 740.
  const std::pair<std::string, Lines> retries[] = {
      {"exit 0", {"(no error)"}},
      {"echo 'The operation was canceled by the user.' >&2; exit 7",
       {"Installation was cancelled \u2014 administrator privileges were not granted.\nYou can also install by "
        "running vorn as administrator.\nstderr: The operation was canceled by the user."}},
  };
  for (const auto& [script, chain] : retries) {
    Bench b;
    b.standins.add("powershell", script);
    // The name holds a plain apostrophe and two curly ones. PowerShell lets either kind close a
    // single-quoted string, so both must be doubled in the command.
    const fs::path setup = write_file(b.tmp / "it's \u2019setup\u2019.exe", "x");
    const fs::path dir = b.tmp / "Tool's";
    Lines started;
    std::string err = stderr_of([&] {
      EXPECT_EQ(error_chain_of([&] { nsis_install(setup, dir, true, elevation_required(setup, started)); }), chain);
    });
    EXPECT_EQ(err, notice);
    const std::string quoted_setup = (b.tmp / "it''s \u2019\u2019setup\u2019\u2019.exe").string();
    const std::string quoted_dir = (b.tmp / "Tool''s").string();
    // The path and arguments stand inside single quotes. PassThru gives $p, whose exit code is
    // passed on after the wait; ErrorAction Stop makes a failed start, such as a declined prompt,
    // reach the catch block, which exits with 740.
    EXPECT_EQ(b.standins.calls(),
              Lines{"powershell [-NoProfile] [-Command] [try { $p = Start-Process -FilePath '" + quoted_setup +
                    "' -ArgumentList '/S','/D=" + quoted_dir +
                    "' -Verb RunAs -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode } catch { Write-Error "
                    "$_.Exception.Message; exit 740 }]"});
  }
  // PowerShell missing.
  Bench b;
  const fs::path setup = write_file(b.tmp / "setup.exe", "x");
  Lines started;
  auto chain = error_chain_of([&] {
    // The capture keeps the elevation notice out of the test output, and the exception passes
    // through it to error_chain_of.
    stderr_of([&] { nsis_install(setup, b.dir, true, elevation_required(setup, started)); });
  });
  EXPECT_EQ(chain.front(),
            "Failed to launch elevated installer via PowerShell. You may need to run vorn as administrator instead.");
}

TEST(PowerShellQuoting, EveryKindOfSingleQuoteIsDoubled) {
  EXPECT_EQ(powershell_single_quoted("C:\\Tools"), "C:\\Tools");
  EXPECT_EQ(powershell_single_quoted("a'b"), "a''b");
  // PowerShell treats all four of these curly or low quotes as single quotes. Each is doubled with
  // itself, not replaced by a plain apostrophe.
  EXPECT_EQ(powershell_single_quoted("\u2018x\u2019\u201A\u201B"), "\u2018\u2018x\u2019\u2019\u201A\u201A\u201B\u201B");
  // Double quotes and the dollar sign mean nothing inside single quotes.
  EXPECT_EQ(powershell_single_quoted("\u201C$env\u201D"), "\u201C$env\u201D");
}

TEST(Uninstaller, NameRules) {
  // "uninstall" is matched in any letter case and the file must be an .exe. The third name shows
  // that "unins" is too short, the fourth that the extension matters.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Uninstall.exe"}, "Uninstall.exe"},
      {{"tool.exe", "UNINSTALL-TOOL.EXE"}, "UNINSTALL-TOOL.EXE"},
      {{"unins000.exe"}, ""},
      {{"uninstall.txt"}, ""},
  };
  for (const auto& [names, found] : cases) {
    TempDir d;
    for (const auto& n : names) write_file(d / n, "");
    auto got = find_uninstaller(d.path());
    // An empty string stands for "nothing found", so both outcomes fit one comparison.
    EXPECT_EQ(got ? got->filename().string() : "", found);
  }
}

// hdiutil's stand-in: "attach" fills the mount point from $VOLUME and
// exits with $ATTACH_EXIT (stderr $ATTACH_ERR); the first plain "detach"
// exits with $DETACH_EXIT, a forced one with $FORCE_EXIT.
const char* kHdiutil = R"(case "$1" in
attach) eval "mp=\${$(($#-1))}"; [ -n "$VOLUME" ] && cp -R "$VOLUME"/. "$mp"; printf '%s' "$ATTACH_ERR" >&2; exit ${ATTACH_EXIT:-0};;
detach) if [ "$2" = -force ]; then exit ${FORCE_EXIT:-0}; fi; echo busy >&2; exit ${DETACH_EXIT:-0};;
esac)";

struct DmgBench : Bench {
  fs::path dmg = write_file(tmp / "Tool.dmg", "dmg");
  fs::path volume = tmp / "volume";
  DmgBench() {
    standins.add("hdiutil", kHdiutil);
    fs::create_directories(volume);
    env.set("VOLUME", volume.string());
  }
  // The name depends on TMPDIR, the process and the thread, so this must be called on the thread
  // that runs the install, while the bench's environment is in force.
  fs::path mount_point() const { return dmg_mount_point(); }
  std::string attach() const {
    return "hdiutil [attach] [-nobrowse] [-readonly] [-noverify] [-noautoopen] [-mountpoint] [" +
           mount_point().string() + "] [" + dmg.string() + "]";
  }
  std::string detach(bool force = false) const {
    return std::string("hdiutil [detach]") + (force ? " [-force]" : "") + " [-quiet] [" + mount_point().string() + "]";
  }
};

TEST(DmgInstaller, CopiesEveryBundleAndDetaches) {
  DmgBench b;
  // An upper-case extension still makes a bundle. README is no bundle, and Inner.app lies below
  // the top level of the volume, so two bundles are counted.
  write_file(b.volume / "Tool.APP" / "Contents" / "Info.plist", "plist");
  write_file(b.volume / "Second.app" / "bin", "2");
  write_file(b.volume / "README", "r");
  write_file(b.volume / "nested" / "Inner.app" / "x", "x");
  // A file that only the older copy has. Its absence afterwards shows that the bundle was
  // replaced, not merged.
  write_file(b.dir / "Tool.APP" / "stale", "old");
  EXPECT_EQ(dmg_install(b.dmg, b.dir), 2u);
  EXPECT_EQ(read_file(b.dir / "Tool.APP" / "Contents" / "Info.plist"), "plist");
  EXPECT_FALSE(fs::exists(b.dir / "Tool.APP" / "stale"));
  EXPECT_EQ(read_file(b.dir / "Second.app" / "bin"), "2");
  EXPECT_FALSE(fs::exists(b.dir / "Inner.app"));
  EXPECT_EQ(b.standins.calls(), (Lines{b.attach(), b.detach()}));
  EXPECT_EQ(b.mount_point().parent_path(), b.temp_base());
  EXPECT_FALSE(fs::exists(b.mount_point()));
  EXPECT_TRUE(b.mount_point().filename().string().starts_with("vorn_dmg_" + std::to_string(::getpid()) + "_ThreadId("));
}

TEST(DmgInstaller, Failures) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> volume;
    // The expected messages and calls are functions because they contain paths of a bench that is
    // created later, inside the loop.
    std::function<Lines(const DmgBench&)> chain;
    std::function<Lines(const DmgBench&)> calls;
    // Whether the mount folder still exists after the failure.
    bool mount_point_stays;
  };
  // An attach error that mentions the license agreement gets its own advice and leaves the mount
  // folder; another attach error is quoted without its final newline and the folder is removed.
  const Case cases[] = {
      {"licence",
       {{"ATTACH_EXIT", "1"}, {"ATTACH_ERR", "hdiutil: attach failed - Software License Agreement refused"}},
       {},
       [](const DmgBench& b) {
         return Lines{"DMG requires accepting a license agreement, which cannot be done in non-interactive mode. "
                      "Please mount the DMG manually:\n\n  open \"" + b.dmg.string() +
                      "\"\n\nAccept the license, copy the app to the install directory, then unmount."};
       },
       [](const DmgBench& b) { return Lines{b.attach()}; },
       true},
      {"other attach failure",
       {{"ATTACH_EXIT", "1"}, {"ATTACH_ERR", "no such image\n"}},
       {},
       [](const DmgBench&) { return Lines{"Failed to mount DMG: no such image"}; },
       [](const DmgBench& b) { return Lines{b.attach()}; },
       false},
      {"no bundle",
       {},
       {"README", "Install.pkg"},
       [](const DmgBench& b) {
         // One line per top-level entry, joined by newlines with none at the end, in the order the
         // directory iterator gives.
         std::string listing;
         for (const auto& e : fs::directory_iterator(b.volume)) {
           listing += (listing.empty() ? "" : "\n") + ("  - " + e.path().filename().string());
         }
         return Lines{"No .app bundle found in DMG. Contents of mounted volume:\n" + listing};
       },
       [](const DmgBench& b) { return Lines{b.attach(), b.detach()}; },
       true},
      {"detach refused even when forced",
       {{"DETACH_EXIT", "16"}, {"FORCE_EXIT", "1"}},
       {"Tool.app/x"},
       [](const DmgBench&) {
         return Lines{"Failed to detach DMG after installation", "Failed to detach DMG (even with -force): "};
       },
       [](const DmgBench& b) { return Lines{b.attach(), b.detach(), b.detach(true)}; },
       true},
  };
  for (const auto& c : cases) {
    DmgBench b;
    for (const auto& [k, v] : c.env) b.env.set(k, v);
    for (const auto& f : c.volume) write_file(b.volume / f, "v");
    EXPECT_EQ(error_chain_of([&] { dmg_install(b.dmg, b.dir); }), c.chain(b)) << c.what;
    EXPECT_EQ(b.standins.calls(), c.calls(b)) << c.what;
    EXPECT_EQ(fs::exists(b.mount_point()), c.mount_point_stays) << c.what;
  }
}

TEST(DmgInstaller, ForcedDetachAfterARefusedOneStillSucceeds) {
  DmgBench b;
  // FORCE_EXIT stays unset, so the forced detach exits with 0 and the install counts as a success.
  b.env.set("DETACH_EXIT", "16");
  write_file(b.volume / "Tool.app" / "x", "x");
  EXPECT_EQ(dmg_install(b.dmg, b.dir), 1u);
  EXPECT_EQ(b.standins.calls(), (Lines{b.attach(), b.detach(), b.detach(true)}));
}

TEST(DmgInstaller, LeftoverMountIsClearedAndMissingHdiutilFails) {
  DmgBench b;
  // Imitates a mount left by an earlier run: the folder exists and is not empty. The installer
  // must force a detach before attaching, or the attach would meet the old contents.
  write_file(b.mount_point() / "left", "over");
  write_file(b.volume / "Tool.app" / "x", "x");
  EXPECT_EQ(dmg_install(b.dmg, b.dir), 1u);
  EXPECT_EQ(b.standins.calls(), (Lines{b.detach(true), b.attach(), b.detach()}));

  // The install above removed the mount folder, so finding it again below shows that it is created
  // before hdiutil is started and stays when the start fails.
  fs::remove(b.standins.bin() / "hdiutil");
  EXPECT_EQ(error_chain_of([&] { dmg_install(b.dmg, b.dir); }).front(), "Failed to run hdiutil attach");
  EXPECT_TRUE(fs::is_directory(b.mount_point()));
}

// pkgutil's stand-in: "--pkgs" lists $PKGS_BEFORE on its first call and
// $PKGS_AFTER later; "--pkg-info" and "--files" print the files info/<id>
// and files/<id> of $PKGDB (failing when there is none). installer exits
// with $USER_EXIT for the user's home and $ROOT_EXIT for "/".
const char* kPkgutil = R"(case "$1" in
--pkgs) if [ -e "$PKGDB/listed" ]; then printf "$PKGS_AFTER"; else touch "$PKGDB/listed"; printf "$PKGS_BEFORE"; fi;;
--pkg-info) cat "$PKGDB/info/$2" || exit 1;;
--files) cat "$PKGDB/files/$2" || exit 1;;
esac)";
// The second argument is the package and the fourth the target. Both branches write to standard
// error even when they exit with 0, so output there must not be taken for failure.
const char* kInstaller = R"(echo "installing $2"
if [ "$4" = / ]; then echo "root refused" >&2; exit ${ROOT_EXIT:-0}; fi
echo "user refused" >&2; exit ${USER_EXIT:-0})";

// By default the package list is the same before and after, which looks like an update that adds
// no new package id.
struct PkgBench : Bench {
  fs::path pkg = write_file(tmp / "Tool.pkg", "pkg");
  fs::path db = tmp / "pkgdb";
  fs::path volume = tmp / "vol";
  PkgBench() {
    standins.add("pkgutil", kPkgutil);
    standins.add("installer", kInstaller);
    fs::create_directories(db);
    env.set("PKGDB", db.string());
    env.set("PKGS_BEFORE", "com.old\\n");
    env.set("PKGS_AFTER", "com.old\\n");
  }
  std::string install(const std::string& target) const {
    return "installer [-pkg] [" + pkg.string() + "] [-target] [" + target + "]";
  }
};

TEST(PkgInstaller, DiscoversWhatTheNewPackagesInstalled) {
  PkgBench b;
  // The list ends its lines with CR and LF. The ids in the calls below carry no CR, so it must be
  // stripped.
  b.env.set("PKGS_AFTER", "com.old\\r\\ncom.tool.app\\r\\ncom.tool.cli\\r\\n");
  // The volume ends in a slash and the location has none in front; the recorded path must still
  // have a single slash between them.
  write_file(b.db / "info" / "com.tool.app", "package-id: com.tool.app\nvolume: " + b.volume.string() +
                                                 "/\nlocation: Applications\n");
  // File names are joined to the volume here, giving volume/Applications/Tool.app. Other.APP
  // exists on disk too but is not among the recorded paths.
  write_file(b.db / "files" / "com.tool.app",
             "Applications/Tool.app\nApplications/Tool.app/Contents/Info.plist\nApplications/Tool.app/Contents/MacOS/tool\n"
             "Applications/Other.APP/Contents/x\n");
  // This package has files but no info entry, so --pkg-info fails. It adds no path, yet its files
  // are still asked for and its id still goes into the receipt.
  write_file(b.db / "files" / "com.tool.cli", "usr/local/bin/tool\n");
  write_file(b.volume / "Applications" / "Tool.app" / "Contents" / "Info.plist", "p");
  write_file(b.volume / "Applications" / "Other.APP" / "Contents" / "x", "x");
  // A plain file in the way of the link, which the installer must replace.
  write_file(b.dir / "Tool.app", "an older copy");
  // The result counts new package ids, not paths: the zip test below also gets 2 without any info
  // entry.
  EXPECT_EQ(pkg_install(b.pkg, b.dir), 2u);
  const fs::path app = b.volume / "Applications" / "Tool.app";
  EXPECT_EQ(b.standins.calls(),
            (Lines{"pkgutil [--pkgs]", b.install("CurrentUserHomeDirectory"), "pkgutil [--pkgs]",
                   "pkgutil [--pkg-info] [com.tool.app]", "pkgutil [--files] [com.tool.app]",
                   "pkgutil [--pkg-info] [com.tool.cli]", "pkgutil [--files] [com.tool.cli]"}));
  EXPECT_EQ(fs::read_symlink(b.dir / "Tool.app"), app);
  EXPECT_EQ(receipt(b.dir / ".pkg_receipt.json"),
            (nlohmann::json{{"discovered_paths", {(b.volume / "Applications").string(), app.string()}},
                            {"install_target", "CurrentUserHomeDirectory"},
                            {"package_ids", {"com.tool.app", "com.tool.cli"}}}));
}

TEST(PkgInstaller, TargetsAndCounts) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    Lines chain;
    Lines targets;
    // Null means that no receipt is compared for the case.
    nlohmann::json receipt;
  };
  // No new ids still means success, with empty lists. A refusal for the user's home leads to a
  // second try at "/", and the receipt names the target that worked. When both fail, the messages
  // carry the output of the second try alone.
  const Case cases[] = {
      {"in-place update", {}, {"(no error)"}, {"CurrentUserHomeDirectory"},
       {{"discovered_paths", nlohmann::json::array()}, {"install_target", "CurrentUserHomeDirectory"},
        {"package_ids", nlohmann::json::array()}}},
      {"retry at /", {{"USER_EXIT", "1"}, {"PKGS_AFTER", "com.old\\ncom.new\\n"}}, {"(no error)"},
       {"CurrentUserHomeDirectory", "/"},
       {{"discovered_paths", nlohmann::json::array()}, {"install_target", "/"}, {"package_ids", {"com.new"}}}},
      {"both refused", {{"USER_EXIT", "1"}, {"ROOT_EXIT", "3"}},
       {"System-wide PKG install also failed", "installer: Error installing PKG (exit code 3): installing " +
                                                    std::string("$PKG") + "\n\nroot refused"},
       {"CurrentUserHomeDirectory", "/"}, nullptr},
  };
  for (const auto& c : cases) {
    PkgBench b;
    for (const auto& [k, v] : c.env) b.env.set(k, v);
    Lines chain = error_chain_of([&] { pkg_install(b.pkg, b.dir); });
    Lines expected = c.chain;
    for (auto& line : expected) {
      // Puts this bench's package path in place of the four characters "$PKG", since the path is
      // not known when the table is built.
      if (auto at = line.find("$PKG"); at != std::string::npos) line.replace(at, 4, b.pkg.string());
    }
    EXPECT_EQ(chain, expected) << c.what;
    Lines installs;
    // The pkgutil queries are left out, because their number varies with the new ids and the
    // targets are the point here.
    for (const auto& call : b.standins.calls()) {
      if (call.starts_with("installer")) installs.push_back(call);
    }
    Lines wanted;
    for (const auto& t : c.targets) wanted.push_back(b.install(t));
    EXPECT_EQ(installs, wanted) << c.what;
    if (!c.receipt.is_null()) {
      EXPECT_EQ(receipt(b.dir / ".pkg_receipt.json"), c.receipt) << c.what;
    }
  }

  // No installer program: no second attempt.
  PkgBench b;
  // A program that cannot be started is no refusal, so "/" is not tried. The one logged call is
  // the listing taken before the install.
  fs::remove(b.standins.bin() / "installer");
  EXPECT_EQ(error_chain_of([&] { pkg_install(b.pkg, b.dir); }).front(), "Failed to run macOS `installer` command");
  EXPECT_EQ(b.standins.calls(), Lines{"pkgutil [--pkgs]"});
}

TEST(PkgInstaller, ReachedThroughAZipThatOnlyWrapsIt) {
  PkgBench b;
  b.env.set("PKGS_AFTER", "com.old\\ncom.a\\ncom.b\\n");
  const fs::path zip = vorn::test::write_zip(b.tmp / "w.zip", {{"Tool.PKG", "pkg"}});
  // The archive is unpacked into the install directory and the package found there is handed to
  // the PKG installer. The unpacked package must be gone afterwards.
  EXPECT_EQ(install_package(zip, b.dir, PackageKind::ZIP, false), 2u);
  EXPECT_FALSE(fs::exists(b.dir / "Tool.PKG"));
  // The first call, at index 0, is the pkgutil listing, so the installer comes at index 1.
  EXPECT_EQ(b.standins.calls()[1], "installer [-pkg] [" + (b.dir / "Tool.PKG").string() + "] [-target] [CurrentUserHomeDirectory]");
}

TEST(PkgInfo, VolumeAndLocation) {
  // Spaces around values are trimmed, so "/Volumes/X " and "  opt" give "/Volumes/X/opt". A
  // missing volume gives an empty volume and "/opt". With both values empty or both fields missing
  // there is no result.
  const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"volume: /\nlocation: Applications\n", std::pair<std::string, std::string>{"/", "/Applications"}},
      {"volume: /Volumes/X \nlocation:  opt\n", std::pair<std::string, std::string>{"/Volumes/X", "/Volumes/X/opt"}},
      {"location: opt\n", std::pair<std::string, std::string>{"", "/opt"}},
      {"location: \nvolume: \n", std::nullopt},
      {"package-id: x\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_pkg_info(text);
    // ASSERT ends the test on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
      EXPECT_EQ(std::make_pair(got->volume, got->location_path), *want) << text;
    }
  }
}

TEST(InstallerDispatch, PlatformKindsReachTheirInstallers) {
  Bench b;
  b.standins.add("msiexec", "exit 0");
  const fs::path msi = write_file(b.tmp / "tool.msi", "msi");
  // The capture must be closed by GetCapturedStdout before the text can be compared.
  testing::internal::CaptureStdout();
  EXPECT_EQ(install_with_progress(msi, b.dir, "Tool", PackageKind::MSI, false), 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  // The elapsed time follows "in " and varies, so the output is compared only up to there.
  EXPECT_TRUE(out.starts_with("[install] Extracting Tool to " + b.dir.string() + "\n[install] Complete: 1 files in "))
      << out;
  EXPECT_EQ(b.standins.calls().size(), 1u);
}

}  // namespace
