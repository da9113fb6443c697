// The built-in backend beside the executable one: every operation run through
// both against the private adb server and simulated headsets, with the same
// results; and the built-in backend with no server at all, where it reaches
// headsets over USB and finds them by mDNS (stand-ins for both).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "adb/library_backend.hpp"
#include "adb/wire/error.hpp"
#include "support/adb_failure.hpp"
#include "support/device_harness.hpp"
#include "support/mdns_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_bridge.hpp"

namespace {

using namespace vorn::adb;
using vorn::test::adb_failure_of;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::ScopedEnv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The search goes on after the inserted text, so a replacement that itself holds the searched text
// is not replaced again. The searched text must not be empty: it would match at each new position
// and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The variant name of the error a call ends with, or its result.
std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const AdbError& e) {
    // Cuts the debug text at its first parenthesis or blank, so CommandFailed("pull failed: ...")
    // becomes "error CommandFailed". Cases use this where the kind of failure must agree between
    // the backends but the wording need not. Anything other than an AdbError passes through and
    // fails the test.
    auto text = e.debug_text();
    return "error " + text.substr(0, text.find_first_of("( "));
  }
}

// One backend with the headset it is bound to, and a second headset that is
// not attached (for connect and disconnect).
struct Target {
  // The harness and both headsets are held by reference, so they must outlive the target.
  const DeviceHarness& h;
  HeadsetSim& sim;
  HeadsetSim& spare;
  // A folder for this target alone, so that a file one backend pulled or wrote cannot stand in for
  // the other's.
  fs::path dir;

  // What Debian's adb sees on the headset, as an independent observer.
  std::string observe(const std::string& command) const {
    return h.adb({"-s", sim.serial(), "shell", command}).out;
  }
  // After a daemon restart (or a reconnect) adb 29 leaves a TCP device
  // offline: once the old connection is gone, attach the headset again.
  void reattach(std::size_t mark) const {
    // The mark has to be taken before the operation that drops the connection, or an earlier
    // disconnect could be counted. Waiting for the drop, and then for the serial to leave the
    // server's list, keeps the connect from meeting the stale entry.
    sim.wait_for("disconnect", 1, mark);
    h.adb({"disconnect", sim.serial()});
    h.wait_until_unlisted(sim.serial());
    h.connect(sim.serial());
  }
  // Names that differ between the two targets, made alike.
  std::string common(std::string text) const {
    // Both serials become fixed words, so that the two targets' results can be compared with each
    // other and with one expected text.
    text = replace_all(std::move(text), sim.serial(), "SERIAL");
    return replace_all(std::move(text), spare.serial(), "SPARE");
  }
};

// One operation run through either backend. The text it returns must hold nothing that differs
// from run to run, such as a port or a serial, because it is compared with the other backend's
// text and with the expected one.
struct OperationCase {
  std::string name;
  std::function<std::string(AdbBackend&, const Target&)> run;
  std::string expected;
};

// Takes line ends off the end alone, so "a\r\n" becomes "a" while leading blanks and inner lines
// stay. The empty test comes first because back() on an empty string is undefined.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The cases run in this order on the same pair of headsets, and what one changes the next ones
// see. The uninstall case, for one, expects com.vorn.demo alone to remain, which holds only after
// the install case has added it. A new case that changes packages or files can alter the results
// of those below it.
const OperationCase kOperations[] = {
    {"execute devices -l",
     [](AdbBackend& b, const Target& t) {
       // Both targets' headsets are attached to the one server, hence the count of 2; the spares
       // are not. The backend's own headset is then picked out by its serial.
       auto devices = parse_devices_output(b.execute_text({"devices", "-l"}));
       std::string mine = "not listed";
       for (const auto& d : devices) {
         if (d.id != t.sim.serial()) continue;
         mine = fmt::format("{} {} {} {}", device_state_word(d.state), d.model.value_or("-"),
                            d.product.value_or("-"), d.device.value_or("-"));
         // The transport id differs between the two headsets, so its presence is checked and its
         // value is kept out of the result.
         if (!d.transport_id) mine += " without transport id";
       }
       return fmt::format("{} devices; {}", devices.size(), mine);
     },
     "2 devices; device Vyrel 2 vyrel2 vyrel2"},
    // The device's shell is reached through the runner alone.
    {"execute_text",
     [](AdbBackend& b, const Target&) {
       // The arguments come back in the error joined by blanks, which shows that the call was
       // turned down as a whole.
       return adb_failure_of([&] { b.execute_text({"shell", "getprop", "ro.product.model"}); });
     },
     R"(UnsupportedCommand("shell getprop ro.product.model"))"},
    {"ask keeps the two outputs apart",
     [](AdbBackend& b, const Target&) {
       const auto answer = b.ask("echo out; echo err >&2");
       return answer.out + "|" + answer.err;
     },
     "out\n|err\n"},
    {"ask of a command that fails",
     [](AdbBackend& b, const Target&) {
       // Four steps of one rule. Error output is quoted first, with the status after it; if there
       // is none, ordinary output takes its place; if both are empty, the status alone makes the
       // message. With OtherStatus::Answers the same kind of ending is no failure, and the status
       // 5 comes back as a value.
       return adb_failure_of([&] { b.ask("echo out; echo why >&2; exit 3"); }) + " " +
              adb_failure_of([&] { b.ask("echo only out; exit 2"); }) + " " +
              adb_failure_of([&] { b.ask("exit 4"); }) + " " +
              std::to_string(b.ask("exit 5", OtherStatus::Answers).status);
     },
     R"x(CommandFailed("why (exit status 3)") CommandFailed("only out (exit status 2)") CommandFailed("command exited with status 4") 5)x"},
    {"getprop", [](AdbBackend& b, const Target&) { return b.getprop("ro.product.model"); },
     "Vyrel 2"},
    {"setprop",
     [](AdbBackend& b, const Target&) {
       // The apostrophe and the blank would break the command if the value reached the headset's
       // shell unquoted.
       b.setprop("persist.vorn.note", "it's set");
       return b.getprop("persist.vorn.note");
     },
     "it's set"},
    {"pull",
     [](AdbBackend& b, const Target& t) {
       b.pull("/sdcard/Download/notes.txt", (t.dir / "notes.txt").string());
       return vorn::test::read_file(t.dir / "notes.txt");
     },
     "hello from the headset\n"},
    {"push keeps the file's mode and time",
     [](AdbBackend& b, const Target& t) {
       // Mode and time are set to values a freshly written file would not have by chance. The
       // expected "640 12 1700000123" is that octal mode, the 12 bytes of "pushed bytes" and that
       // time in seconds.
       auto local = vorn::test::write_file(t.dir / "up.txt", "pushed bytes", 0640);
       fs::last_write_time(local, fs::file_time_type::clock::from_sys(
                                      std::chrono::sys_seconds(std::chrono::seconds(1700000123))));
       b.push(local.string(), "/sdcard/Download/up.txt");
       // The backend reports mode, size and time, while the contents are read back through adb, so
       // the push is not judged by the backend alone.
       auto s = b.stat("/sdcard/Download/up.txt");
       return fmt::format("{:o} {} {} {}", s.mode, s.size, s.mtime,
                          t.observe("cat /sdcard/Download/up.txt"));
     },
     "640 12 1700000123 pushed bytes"},
    {"install",
     [](AdbBackend& b, const Target& t) {
       auto apk = vorn::test::write_file(t.dir / "com.vorn.demo.apk", "PK\3\4 not really");
       b.install(apk.string(), InstallOptions{true, false, false, false});
       // The folder listing is appended to the package list and must add nothing: the expected
       // text ends with the packages, so a package file left in /data/local/tmp would show up as a
       // difference.
       return t.observe("pm list packages -3") + t.observe("ls /data/local/tmp");
     },
     "package:com.example.vrgame\npackage:com.vorn.demo\n"},
    {"install of a missing file",
     [](AdbBackend& b, const Target& t) {
       // If the install does not throw, the word "installed" is returned and fails the comparison,
       // so a missing error cannot go unnoticed.
       return outcome([&] {
         b.install((t.dir / "none.apk").string(), {});
         return std::string("installed");
       });
     },
     "error CommandFailed"},
    {"uninstall",
     [](AdbBackend& b, const Target& t) {
       b.uninstall("com.example.vrgame");
       return t.observe("pm list packages -3");
     },
     "package:com.vorn.demo\n"},
    {"uninstall of an unknown package",
     [](AdbBackend& b, const Target&) {
       return outcome([&] {
         b.uninstall("com.nope");
         return std::string("removed");
       });
     },
     "error CommandFailed"},
    {"forward and forward_remove_all",
     [](AdbBackend& b, const Target& t) {
       // Each run takes a free port of its own, because both backends forward through the same
       // machine.
       const std::string local = "tcp:" + std::to_string(vorn::test::free_port());
       b.forward(local, "tcp:8080");
       auto listed = t.h.adb({"forward", "--list"}).out;
       // When the entry is not there, the whole listing goes into the result, so that the failed
       // comparison shows what was listed instead.
       std::string seen =
           listed.find(t.sim.serial() + " " + local + " tcp:8080") != std::string::npos
               ? "listed"
               : "missing: " + listed;
       b.forward_remove_all();
       listed = t.h.adb({"forward", "--list"}).out;
       // Looks for this headset's serial alone, so the check does not depend on other entries of
       // the server's list.
       return seen + (listed.find(t.sim.serial()) == std::string::npos ? " removed" : " kept");
     },
     "listed removed"},
    {"reverse and reverse_remove_all",
     [](AdbBackend& b, const Target& t) {
       b.reverse("tcp:9000", "tcp:9001");
       auto listed = t.h.adb({"-s", t.sim.serial(), "reverse", "--list"}).out;
       // The search begins with the blank before the first port, so whatever name the listing puts
       // in front of the pair does not matter.
       std::string seen =
           listed.find(" tcp:9000 tcp:9001") != std::string::npos ? "listed" : "missing: " + listed;
       b.reverse_remove_all();
       listed = t.h.adb({"-s", t.sim.serial(), "reverse", "--list"}).out;
       return seen + (trimmed(listed).empty() ? " removed" : " kept: " + listed);
     },
     "listed removed"},
    {"reboot",
     [](AdbBackend& b, const Target& t) {
       // Taken before the reboot, so that the services read below begin with the one the reboot
       // opened.
       auto mark = t.sim.mark();
       b.reboot(std::nullopt);
       t.reattach(mark);
       // Attaching the headset again may open further services, so the first one since the mark is
       // read, not the last. Without a reboot target nothing follows the colon.
       return t.sim.services(mark).front();
     },
     "reboot:"},
    {"connect and disconnect",
     [](AdbBackend& b, const Target& t) {
       auto connected = b.connect(t.spare.serial());
       // The spare has to be fully attached before it is disconnected, or the second answer would
       // depend on how far the connection had come.
       t.h.wait_for_state(t.spare.serial(), "device");
       auto disconnected = b.disconnect(t.spare.serial());
       return t.common(trimmed(connected) + " / " + trimmed(disconnected));
     },
     "connected to SPARE / disconnected SPARE"},
    {"connect refused",
     [](AdbBackend& b, const Target&) {
       // A free port has nothing listening on it, which gives the refusal. The connect returns
       // that refusal as text and does not throw, so its wording is compared, with the port number
       // made alike.
       const std::string port = std::to_string(vorn::test::free_port());
       return replace_all(trimmed(b.connect("127.0.0.1:" + port)), port, "PORT");
     },
     "failed to connect to '127.0.0.1:PORT': Connection refused"},
    {"pair is refused by this server",
     [](AdbBackend& b, const Target&) {
       return outcome([&] {
         b.pair("127.0.0.1:1", "123456");
         return std::string("paired");
       });
     },
     "error CommandFailed"},
    {"tcpip",
     [](AdbBackend& b, const Target& t) {
       // The mark limits the count below to restarts this case caused; the expected "1 restart"
       // also rules out the request being sent twice.
       auto mark = t.sim.mark();
       b.tcpip(5555);
       t.reattach(mark);
       return fmt::format("{} restart", t.sim.events("tcpip", mark).size());
     },
     "1 restart"},
    {"usb_mode",
     [](AdbBackend& b, const Target& t) {
       auto mark = t.sim.mark();
       b.usb_mode();
       t.reattach(mark);
       return fmt::format("{} restart", t.sim.events("usb", mark).size());
     },
     "1 restart"},
    {"reconnect",
     [](AdbBackend& b, const Target& t) {
       auto mark = t.sim.mark();
       b.reconnect();
       // This is the real check of the case: it waits for a disconnect since the mark, so a
       // reconnect that did nothing would not get past it.
       t.reattach(mark);
       return std::string("reconnected");
     },
     "reconnected"},
    {"wait_for_device",
     [](AdbBackend& b, const Target&) {
       b.wait_for_device("device");
       return std::string("ready");
     },
     "ready"},
    {"stat gives the permission bits",
     [](AdbBackend& b, const Target&) {
       // Printed in octal, a mode that still held the file type would read 100660 for a regular
       // file; 660 shows that the permission bits alone come back. The size 23 is the length of
       // the text the pull case reads, line end included.
       auto s = b.stat("/sdcard/Download/notes.txt");
       return fmt::format("{:o} {} {}", s.mode, s.size, s.mtime);
     },
     "660 23 1700000000"},
    {"logcat",
     [](AdbBackend& b, const Target&) {
       // The quotes keep the headset's shell from expanding the star. The filter *:S silences the
       // other tags, which leaves the one Unity error.
       return b.shell_answer("logcat -d Unity:E '*:S'");
     },
     "01-15 10:00:01.500  4321  4350 E Unity   : NullReferenceException: Object reference not "
     "set to an instance of an object\n"},
    {"logcat_stream",
     [](AdbBackend& b, const Target&) {
       std::string text;
       // The -d option makes logcat print what it has and end, so the call returns. The pieces are
       // joined because the callback may be handed any number of lines at a time.
       b.logcat_stream({"-d", "-t", "2"}, [&](std::string_view lines) { text += lines; });
       return text;
     },
     "01-15 10:00:01.500  4321  4350 E Unity   : NullReferenceException: Object reference not "
     "set to an instance of an object\n"
     "01-15 10:00:02.000  1021  1100 I ActivityManager: Displayed "
     "com.example.vrgame/com.unity3d.player.UnityPlayerActivity: +1s402ms\n"},
    {"device_serial and with_device",
     [](AdbBackend& b, const Target& t) {
       // No headset has the serial HS-other: binding a backend to a serial must succeed without
       // looking for it. The first half shows the serial the backend itself was bound to.
       return t.common(b.device_serial().value_or("none") + " " +
                       b.with_device("HS-other")->device_serial().value_or("none"));
     },
     "SERIAL HS-other"},
};

TEST(BothBackends, EveryOperationGivesTheSameResult) {
  // Declared before everything that uses it, so that it is destroyed after them.
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  vorn::test::SimOptions spare_options;
  // A connected spare would raise the device count in the listing case and leave the connect case
  // with nothing to show.
  spare_options.connect = false;
  // Each backend has a headset of its own because the cases change it: on a shared one, the second
  // uninstall would find the package already gone.
  auto& cli_sim = h.add_simulator();
  auto& builtin_sim = h.add_simulator();
  auto& cli_spare = h.add_simulator(spare_options);
  auto& builtin_spare = h.add_simulator(spare_options);
  vorn::test::TempDir dirs;
  fs::create_directories(dirs / "cli");
  fs::create_directories(dirs / "builtin");
  CliBackend cli(DeviceHarness::adb_path(), cli_sim.serial());
  LibraryBackend builtin(DeviceHarness::adb_path(), builtin_sim.serial());
  const Target cli_target{h, cli_sim, cli_spare, dirs / "cli"};
  const Target builtin_target{h, builtin_sim, builtin_spare, dirs / "builtin"};

  for (const auto& c : kOperations) {
    SCOPED_TRACE(c.name);
    auto from_cli = c.run(cli, cli_target);
    auto from_builtin = c.run(builtin, builtin_target);
    // The first check shows where the backends differ from each other; the second catches a result
    // on which both agree but which is not the one wanted.
    EXPECT_EQ(from_builtin, from_cli);
    EXPECT_EQ(from_cli, c.expected);
  }
}

// One wording per failure, whichever backend meets it; and a command that
// succeeds is a success whatever words it prints.
TEST(BothBackends, TheSameFailuresInTheSameWords) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  auto& sim = h.add_simulator();
  // A second attached headset is what makes a call through a backend without a serial ambiguous;
  // the first case needs it, and the others name a serial.
  h.add_simulator();
  CliBackend cli(DeviceHarness::adb_path());
  LibraryBackend builtin(DeviceHarness::adb_path());
  vorn::test::TempDir dir;
  const fs::path up = vorn::test::write_file(dir / "up", "pushed");
  struct Case {
    std::string name;
    std::function<std::string(AdbBackend&)> call;
    std::string expected;
  };
  auto failure = [](std::function<void()> call) { return vorn::test::adb_failure_of(call); };
  const Case cases[] = {
      {"several devices", [&](AdbBackend& b) { return failure([&] { b.shell_answer("true"); }); },
       "MultipleDevices"},
      {"unknown serial",
       [&](AdbBackend& b) { return failure([&] { b.with_device("nosuch")->shell_answer("true"); }); },
       R"(DeviceNotFound("nosuch"))"},
      {"unknown serial, pull",
       [&](AdbBackend& b) {
         return failure([&] { b.with_device("nosuch")->pull("/a", (dir / "a").string()); });
       },
       R"(DeviceNotFound("nosuch"))"},
      // adb itself would wait for the serial for ever on these; the deadline
      // only keeps a wait from holding the test.
      {"unknown serial, uninstall",
       [&](AdbBackend& b) {
         return failure([&] { b.with_device("nosuch")->uninstall("com.x", CallLimits::within(30s)); });
       },
       R"(DeviceNotFound("nosuch"))"},
      {"unknown serial, log dump",
       [&](AdbBackend& b) {
         return failure([&] { b.with_device("nosuch")->shell_answer("logcat -d", CallLimits::within(30s)); });
       },
       R"(DeviceNotFound("nosuch"))"},
      {"missing remote file",
       [&](AdbBackend& b) {
         // The headset is named here so that the missing file is what fails, not the choice
         // between two headsets. The target name is looked for again at the end of the test.
         return failure(
             [&] { b.with_device(sim.serial())->pull("/sdcard/none", (dir / "n").string()); });
       },
       R"(CommandFailed("pull failed: failed to stat remote object '/sdcard/none': )"
       R"(No such file or directory"))"},
      // adb's words for a push the headset refuses, without its tally.
      {"a file where the push needs a folder",
       [&](AdbBackend& b) {
         return failure([&] {
           // notes.txt is a file on the headset, so the path asks for a folder where none can be
           // made. The refusal comes from the headset, after the local file was found.
           b.with_device(sim.serial())->push(up.string(), "/sdcard/Download/notes.txt/up");
         });
       },
       R"(CommandFailed("push failed: failed to copy ')" + up.string() +
           R"(' to '/sdcard/Download/notes.txt/up': remote couldn't create file: File exists"))"},
      {"device-error words in a command that succeeds",
       [&](AdbBackend& b) {
         // The status is 0, so neither the words on the output nor those on the error output may
         // turn this into a device error. The answer holds the ordinary output alone.
         return b.with_device(sim.serial())
             ->shell_answer("echo device offline; echo error: device offline >&2");
       },
       "device offline\n"},
      {"a line that begins with a dash",
       [&](AdbBackend& b) { return failure([&] { b.with_device(sim.serial())->shell_answer("-x"); }); },
       R"x(CommandFailed("/system/bin/sh: -x: inaccessible or not found (exit status 127)"))x"},
  };
  for (const auto& c : cases) {
    // Each backend is held to the same literal text, which also makes them equal to each other.
    // The casts give the list a single element type.
    for (AdbBackend* b : {static_cast<AdbBackend*>(&cli), static_cast<AdbBackend*>(&builtin)}) {
      EXPECT_EQ(c.call(*b), c.expected) << c.name << " through " << b->debug_text();
    }
  }
  // The pull of the missing file above must not have created its local target, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(dir / "n"));
}

// A headset that stops sending in the middle of a pull: the pull ends when
// nothing has come for the silence ceiling, says so as the silence grows,
// and leaves neither the file nor a temporary behind.
TEST(BothBackends, AStalledPullEndsAtTheSilenceCeilingAndLeavesNothing) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  vorn::test::SimOptions stalling;
  // The file holds 4000 characters against a stall_after of 1000, so the transfer has begun but
  // cannot complete. The doubled braces are how fmt writes a single one.
  stalling.overrides_json = fmt::format(
      R"({{"sync": {{"stall_after": 1000}}, "files": {{"/sdcard/big.bin": "{}"}}}})",
      std::string(4000, 'x'));
  auto& sim = h.add_simulator(stalling);
  // The second value is the silence ceiling, the 1.5 s of the expected error. It is kept short
  // because the test waits it out once per backend.
  const Ceilings ceilings{10s, 1500ms};
  CliBackend cli(DeviceHarness::adb_path(), sim.serial());
  LibraryBackend builtin(DeviceHarness::adb_path(), sim.serial());
  cli.set_ceilings(ceilings);
  builtin.set_ceilings(ceilings);
  for (AdbBackend* b : {static_cast<AdbBackend*>(&cli), static_cast<AdbBackend*>(&builtin)}) {
    SCOPED_TRACE(b->debug_text());
    vorn::test::TempDir dir;
    // The callback may run on a thread other than the one that makes the call, so the list is
    // filled and read under this lock.
    std::mutex mutex;
    std::vector<std::pair<long long, long long>> told;
    CallLimits limits;
    limits.on_silence = [&](std::chrono::milliseconds silent, std::chrono::milliseconds ceiling) {
      std::lock_guard lock(mutex);
      told.emplace_back(silent.count(), ceiling.count());
    };
    EXPECT_EQ(adb_failure_of([&] { b->pull("/sdcard/big.bin", (dir / "big.bin").string(), limits); }),
              R"(IoError("nothing came from the device for 1.5 s"))");
    // The folder is new for each backend and the pull is all that writes to it, so being empty
    // covers both the target and a temporary of whatever name.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(told.empty());
    long long before = 0;
    for (auto [silent, ceiling] : told) {
      // In tenths of the ceiling, each told once.
      EXPECT_EQ(ceiling, 1500);
      // A tenth of 1500 ms is 150, so 150, 300 and so on up to 1350 are the values that pass. The
      // checks allow a step to be skipped but not repeated, and 1500 itself is excluded because
      // there the pull ends with the error.
      EXPECT_EQ(silent % 150, 0) << silent;
      EXPECT_GT(silent, before);
      EXPECT_LT(silent, 1500);
      before = silent;
    }
  }
}

// Input that moves is activity, as output that comes is: a command that
// reads a long input and prints nothing goes on past the silence ceiling
// while its input still flows.
TEST(BothBackends, InputThatFlowsIsNoSilence) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  auto& sim = h.add_simulator();
  // The input below lasts 25 times 100 ms, about 2.5 s, against a ceiling of 1 s, while the gap
  // between two pieces stays well under it. Changing one of these numbers means keeping both
  // relations.
  const Ceilings ceilings{10s, 1s};
  CliBackend cli(DeviceHarness::adb_path(), sim.serial());
  LibraryBackend builtin(DeviceHarness::adb_path(), sim.serial());
  cli.set_ceilings(ceilings);
  builtin.set_ceilings(ceilings);
  constexpr int kPieces = 25;
  for (AdbBackend* b : {static_cast<AdbBackend*>(&cli), static_cast<AdbBackend*>(&builtin)}) {
    SCOPED_TRACE(b->debug_text());
    // The input trickles in over two and a half ceilings, through this
    // process's own standard input.
    int feed[2];
    // Close-on-exec keeps a child process from inheriting the write end; a child holding it open
    // would keep its own input from ending. The copy that dup2 puts on standard input does not
    // carry the flag, so a child still gets the input.
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    // Standard input belongs to the whole test process, so it is kept here and put back before the
    // next backend runs.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(::dup2(feed[0], STDIN_FILENO), 0);
    ::close(feed[0]);
    // The feeder owns the write end: it closes it after the last piece, and that is what lets cat
    // see the end of its input and the call return.
    std::jthread feeder([w = feed[1]] {
      const std::string piece(1000, 'x');
      for (int i = 0; i < kPieces; ++i) {
        (void)!::write(w, piece.data(), piece.size());
        std::this_thread::sleep_for(100ms);
      }
      ::close(w);
    });
    std::string failure;
    // The error is kept as text instead of leaving the loop, because the feeder must be joined and
    // standard input restored first, whatever the outcome.
    try {
      b->ask(Request{"cat > /sdcard/in.bin", OtherStatus::Fails, Decoding::Text, Input::ours()});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Joined while standard input is still the pipe's read end. Restoring it first would leave the
    // pipe without a reader if the call had ended early, and the feeder's next write would raise
    // SIGPIPE.
    feeder.join();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(failure, "");
    // All 25 pieces of 1000 bytes must have arrived, 25000 in total, so a call that returned early
    // without an error is caught as well.
    EXPECT_EQ(b->shell_answer("cat /sdcard/in.bin").size(), std::size_t{kPieces * 1000});
  }
}

TEST(BothBackends, KillServerEndsTheServer) {
  for (bool builtin : {false, true}) {
    // Each round needs a server of its own, since the round before has ended its server.
    DeviceHarness h;
    vorn::test::InProcessEnv env(h, Backend::Builtin);
    std::unique_ptr<AdbBackend> backend;
    if (builtin) {
      backend = std::make_unique<LibraryBackend>(DeviceHarness::adb_path());
    } else {
      backend = std::make_unique<CliBackend>(DeviceHarness::adb_path());
    }
    backend->kill_server();
    bool ended = false;
    // The server ends on its own time after the request, so it is polled for up to 200 times 25
    // ms, about 5 s.
    for (int i = 0; i < 200 && !ended; ++i) {
      // Signal 0 only asks whether the process exists. A server that has ended but has not been
      // waited for still exists as a zombie, which /proc shows as the state Z after the name in
      // parentheses, so that counts as ended too.
      ended =
          ::kill(h.server_pid(), 0) != 0 ||
          vorn::test::read_file("/proc/" + std::to_string(h.server_pid()) + "/stat").find(") Z") !=
              std::string::npos;
      if (!ended) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ended) << backend->debug_text();
  }
}

// ---------------------------------------------------------------- no server

const std::string kService = "_adb-tls-connect._tcp.local.";

// A backend whose host server address has nothing listening, with headsets
// on a stand-in USB bus and services on a stand-in mDNS network.
class NoServer : public ::testing::Test {
 protected:
  HeadsetSim& headset(const std::string& overrides = "{}") {
    vorn::test::SimOptions o;
    o.overrides_json = overrides;
    // The count so far makes the name: usb0, usb1 and so on. The vector holds pointers, so a
    // reference returned earlier stays valid when a further headset makes it grow.
    sims_.push_back(
        std::make_unique<HeadsetSim>(home_.path(), "usb" + std::to_string(sims_.size()), o));
    return *sims_.back();
  }

  DirectRoutes routes(std::vector<HeadsetSim*> usb, std::vector<std::string> mdns_answers = {}) {
    // The backend calls the two factories after this method has returned, so they capture the list
    // of headsets and the answers by value. Each call builds a new bus or network from them.
    std::vector<vorn::test::BridgedHeadset> bridged;
    for (auto* s : usb) bridged.push_back({s->port(), "USB" + std::to_string(s->port())});
    return DirectRoutes{
        [bridged] { return std::make_unique<vorn::test::SimulatorUsbBus>(bridged); },
        [mdns_answers] {
          auto network = std::make_unique<vorn::test::FakeMdnsNetwork>();
          // The question is ignored and the same answers are given to each query, so a test lists
          // just what the network should say.
          network->responder = [mdns_answers](const vorn::adb::wire::DnsMessage&) {
            return mdns_answers;
          };
          return network;
        }};
  }

  // The order of these members matters: the environment and the headsets use this folder's path,
  // so it is made first and removed last, after the headsets are gone.
  vorn::test::TempDir home_;
  vorn::test::NoServerEnv env_{home_.path()};
  std::vector<std::unique_ptr<HeadsetSim>> sims_;
};

TEST_F(NoServer, ListingComesFromUsbAndMdns) {
  auto& first = headset(R"({"properties": {"ro.serialno": "2G0YC5ZF8V0173"}})");
  // A headset with no serial could not be named in a later command; it is attached here to show
  // that the listing leaves it out.
  auto& blank = headset(R"({"properties": {"ro.serialno": ""}})");
  auto& second = headset(
      R"({"properties": {"ro.serialno": "2G0YC5ZF8V0999", "ro.product.model": "Vyrel 2 Pro"}})");
  const std::string instance = "adb-2G0YC5ZF8V0555-a1b2._adb-tls-connect._tcp.local.";
  // The records form a chain: the service points to the instance, the instance to a host and port,
  // and the host to its addresses. The two addresses become two lines of the listing, and the port
  // 37117 appears in neither.
  auto answer = vorn::test::DnsResponse()
                    .ptr(kService, instance)
                    .srv(instance, "vyrel.local.", 37117)
                    .a("vyrel.local.", "192.168.1.20")
                    .aaaa("vyrel.local.", "fe80::1")
                    .bytes();
  LibraryBackend backend(std::nullopt, std::nullopt, routes({&first, &blank, &second}, {answer}));

  // USB headsets come first, in the order they are attached, and the mDNS addresses after them.
  EXPECT_EQ(backend.execute({"devices"}), (ProcessOutput{0,
                                                         "List of devices attached\n"
                                                         "2G0YC5ZF8V0173\tdevice\n"
                                                         "2G0YC5ZF8V0999\tdevice\n"
                                                         "192.168.1.20\tdevice\n"
                                                         "fe80::1\tdevice\n",
                                                         ""}));
  // The long form needs the headset's properties, so the USB lines carry them while the mDNS lines
  // stay bare. Blanks in a model become underscores, since blanks separate the fields.
  EXPECT_EQ(backend.execute_text({"devices", "-l"}),
            "List of devices attached\n"
            "2G0YC5ZF8V0173\tdevice product:vyrel2 model:Vyrel_2 device:vyrel2 transport_id:0\n"
            "2G0YC5ZF8V0999\tdevice product:vyrel2 model:Vyrel_2_Pro device:vyrel2 "
            "transport_id:0\n"
            "192.168.1.20\tdevice\n"
            "fe80::1\tdevice\n");
  // Other spellings of the long form give the short one.
  EXPECT_EQ(backend.execute_text({"devices", "--long"}), backend.execute_text({"devices", "-L"}));
  // The comparison above would also hold if both spellings gave the long form, so the absence of a
  // detail field settles which one it is.
  EXPECT_EQ(backend.execute_text({"devices", "-L"}).find("product:"), std::string::npos);
  // What the device list makes of it.
  auto devices = list_devices(AdbClient(
      "adb", std::make_shared<LibraryBackend>(std::nullopt, std::nullopt, routes({&second}))));
  ASSERT_EQ(devices.size(), 1u);
  // The model was listed as Vyrel_2_Pro and comes back here with its blanks.
  EXPECT_EQ(devices[0], (DeviceInfo{"2G0YC5ZF8V0999", DeviceState::Device, "Vyrel 2 Pro", "vyrel2",
                                    "vyrel2", "0"}));
}

// Each value of the long listing stays one word that drives no terminal:
// the product and the device with a blank and every control or hidden
// character written as "_" and the rest kept, the model as adb writes it.
TEST_F(NoServer, TheLongListingKeepsEachValueOneWord) {
  // The text holds a closing parenthesis followed by a quote, which would end a plain raw string,
  // hence the named delimiter.
  auto& odd = headset(R"json({"properties": {"ro.serialno": "2G0YC5ZF8V0555",
    "ro.product.name": "Vy\u001b[2Jrel sim", "ro.product.model": "Vyrel 2 (\u00e9)",
    "ro.product.device": "vy-rel.2\u0085x\u202e"}})json");
  LibraryBackend backend(std::nullopt, std::nullopt, routes({&odd}));
  // One underscore stands for each byte, not each character. In the model the blank, the opening
  // parenthesis, the two bytes of U+00E9 and the closing parenthesis make five. In the device
  // U+0085 gives two and U+202E three. The product keeps the "[2J" after its escape character,
  // which does nothing without it.
  EXPECT_EQ(backend.execute_text({"devices", "-l"}),
            "List of devices attached\n"
            "2G0YC5ZF8V0555\tdevice product:Vy_[2Jrel_sim model:Vyrel_2_____ "
            "device:vy-rel.2__x___ transport_id:0\n");
}

TEST_F(NoServer, NothingFoundGivesTheHeaderAlone) {
  LibraryBackend backend(std::nullopt, std::nullopt, routes({}));
  EXPECT_EQ(backend.execute({"devices", "-l"}),
            (ProcessOutput{0, "List of devices attached\n", ""}));
  // Neither USB nor mDNS can even start.
  DirectRoutes broken{[]() -> std::unique_ptr<vorn::adb::wire::UsbBus> {
                        throw vorn::adb::wire::WireError(
                            vorn::adb::wire::WireErrorKind::UsbUnavailable, "libusb_init failed");
                      },
                      []() -> std::unique_ptr<vorn::adb::wire::MdnsTransport> {
                        throw vorn::adb::wire::WireError(vorn::adb::wire::WireErrorKind::Io,
                                                         "no network");
                      }};
  // For a listing, a bus or network that cannot start counts as one with no devices; an operation
  // on a headset reports the same USB failure as an error instead.
  LibraryBackend without(std::nullopt, std::nullopt, broken);
  EXPECT_EQ(without.execute_text({"devices"}), "List of devices attached\n");
}

TEST_F(NoServer, DeviceOperationsReachTheSingleUsbHeadset) {
  auto& sim = headset();
  LibraryBackend backend(std::nullopt, std::nullopt, routes({&sim}));
  EXPECT_EQ(backend.shell_answer("getprop ro.product.model"), "Vyrel 2\n");
  EXPECT_EQ(backend.stat("/sdcard/Download/notes.txt"), (FileStatus{0660, 23, 1700000000}));
  // Bound to the headset's serial it is used; bound to another one it is not.
  EXPECT_EQ(backend.with_device("2G0YC5ZF8V0173")->getprop("ro.product.model"), "Vyrel 2");
  // One headset is attached and would be the obvious choice, but a serial that does not match must
  // not fall back to it.
  EXPECT_EQ(adb_failure_of([&] { backend.with_device("HS-other")->shell_answer("echo"); }),
            R"(DeviceNotFound("HS-other"))");
  // An error alone would not prove that nothing ran, so the headset's own record is searched for
  // the command in the form in which it would have been sent.
  auto commands = sim.shell_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), vorn::test::whole_answer_line("echo")), 0);
}

// A terminal's keys can go to a command only beside its output, which a
// headset reached directly cannot take: there the command's input ends at
// once, where reading the terminal to its end first would show nothing
// until Ctrl-D. A pipe's input still goes, all of it first.
TEST_F(NoServer, ATerminalsKeysGoOnlyWhereTheyCanGoBesideTheOutput) {
  // A real shell runs the commands here, because the test depends on cat actually reading its
  // input to the end.
  auto& sim = headset(R"({"real_shell": "/bin/dash"})");
  LibraryBackend backend(std::nullopt, std::nullopt, routes({&sim}));
  const auto run_with_stdin = [&](int fd) {
    // The given descriptor replaces the process's own standard input for one call, and the saved
    // one is put back after it. The caller keeps the descriptor and closes it.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    std::string out;
    const auto status = backend.ask_streamed(
        {"echo first; cat; echo second", OtherStatus::Answers, Decoding::Bytes, Input::ours()},
        {[&](std::string_view b) { out += b; }, nullptr});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return std::pair{status, out};
  };
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  // Typed before the command runs, and the end of the typing: read first,
  // they would reach `cat`.
  ASSERT_EQ(::write(master, "typed\n\x04", 7), 7);
  EXPECT_EQ(run_with_stdin(terminal), (std::pair<std::uint8_t, std::string>{0, "first\nsecond\n"}));
  ::close(terminal);
  ::close(master);
  int piped[2];
  ASSERT_EQ(::pipe(piped), 0);
  // Six bytes fit in the pipe's buffer, so the write does not wait for a reader. The write end is
  // then closed, or reading the input to its end would not finish.
  ASSERT_EQ(::write(piped[1], "piped\n", 6), 6);
  ::close(piped[1]);
  EXPECT_EQ(run_with_stdin(piped[0]),
            (std::pair<std::uint8_t, std::string>{0, "first\npiped\nsecond\n"}));
  ::close(piped[0]);
}

TEST_F(NoServer, UsbFailuresSayHowToUseAdbInstead) {
  auto& a = headset();
  auto& b = headset();
  // Built from the functions that supply the advice, so the cases fix where it stands and what
  // precedes it, not its wording.
  const std::string help = std::string("\n\n") + std::string(no_devices_help()) + "\n\n" +
                           std::string(embedded_client_note());
  struct Case {
    std::string name;
    DirectRoutes routes;
    std::string text;
  } cases[] = {
      {"none", routes({}),
       "Failed to detect USB devices: no USB device with an ADB interface found" + help},
      {"two", routes({&a, &b}),
       "Failed to detect USB devices: more than one device with an ADB interface is attached "
       "over USB" +
           help},
      {"no libusb",
       DirectRoutes{[]() -> std::unique_ptr<vorn::adb::wire::UsbBus> {
                      // The factory throws before there is a bus to search, so the text speaks of
                      // the USB subsystem and not of a device that was not found. No mDNS factory
                      // is given: the USB failure has to end the call by itself.
                      throw vorn::adb::wire::WireError(
                          vorn::adb::wire::WireErrorKind::UsbUnavailable, "libusb_init failed");
                    },
                    nullptr},
       "USB subsystem unavailable (libusb failed to initialize)." + help},
  };
  for (auto& c : cases) {
    LibraryBackend backend(std::nullopt, std::nullopt, c.routes);
    try {
      backend.shell_answer("echo");
      // Reached when the call returns normally; without it a case that throws nothing would pass.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const AdbError& e) {
      EXPECT_EQ(e.kind(), AdbError::Kind::CommandFailed) << c.name;
      EXPECT_EQ(std::string(e.what()), "ADB command failed: " + c.text) << c.name;
    }
  }
}

TEST_F(NoServer, ServerOnlyOperationsSaySo) {
  auto& sim = headset();
  LibraryBackend backend(std::nullopt, std::nullopt, routes({&sim}));
  const std::string refused =
      R"(CommandFailed("ADB server is not available; this operation requires a running ADB server"))";
  // The same refusal is expected from the methods and from their argument forms given to execute,
  // so neither way may reach the headset or fail with words of its own. A headset is attached,
  // which rules out a missing device as the cause.
  const std::function<void()> calls[] = {
      [&] { backend.forward("tcp:1", "tcp:2"); },
      [&] { backend.reverse("tcp:1", "tcp:2"); },
      [&] { backend.forward_remove_all(); },
      [&] { backend.reverse_remove_all(); },
      [&] { backend.tcpip(5555); },
      [&] { backend.usb_mode(); },
      [&] { backend.reconnect(); },
      [&] {
        backend.execute({"forward", "--remove-all"});
      },
      [&] {
        backend.execute({"reverse", "tcp:1", "tcp:2"});
      },
      [&] {
        backend.execute({"tcpip", "5555"});
      },
      [&] { backend.execute({"usb"}); },
      [&] { backend.execute({"reconnect"}); },
  };
  for (const auto& call : calls) EXPECT_EQ(adb_failure_of(call), refused);
  // The headset itself is there all the while.
  EXPECT_EQ(backend.shell_answer("echo here"), "here\n");
}

}  // namespace
