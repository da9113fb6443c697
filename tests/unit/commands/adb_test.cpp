/*
 * Checks the helpers behind the adb commands by comparing returned text and values with fixed
 * ones. They cover the device listing, the words given to logcat, the mapping of `log` and `shell`
 * onto adb values, and the place a pulled file goes by default. The logcat tests start from a
 * default argument record, change a few fields, and pass it to logcat_options. Its result is read
 * as command_text() for a dump and as args() when following.
 */
#include "commands/adb.hpp"

#include <gtest/gtest.h>

using namespace vorn;
using Logcat = cli::tree::AdbCommand::Logcat;

namespace {

// A short line is the serial, a tab and the state. The long form adds its values in an order other
// than the record's: the first device stores model, device, product and transport id, but prints
// product, model, device and transport_id. Fields without a value leave no label behind.
TEST(AdbDevices, ShortAndLongListing) {
  std::vector<adb::DeviceInfo> devices = {
      {"2G0YC5ZF8V0173", adb::DeviceState::Device, "Vyrel 2 Pro", "vyrel2", "vyrel2_p", "3"},
      {"127.0.0.1:40001", adb::DeviceState::Unauthorized, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"emu", adb::DeviceState::Offline, std::nullopt, std::nullopt, "sdk", std::nullopt},
  };
  EXPECT_EQ(commands::format_adb_devices(devices, false),
            "List of devices attached\n2G0YC5ZF8V0173\tdevice\n127.0.0.1:40001\tunauthorized\n"
            "emu\toffline\n\n");
  // adb's order; a value's blanks are written "_" (in the model every byte
  // that is no letter or digit); an empty value is left out.
  EXPECT_EQ(commands::format_adb_devices(devices, true),
            "List of devices attached\n"
            "2G0YC5ZF8V0173\tdevice product:vyrel2_p model:Vyrel_2_Pro device:vyrel2 "
            "transport_id:3\n"
            "127.0.0.1:40001\tunauthorized\n"
            "emu\toffline product:sdk\n\n");
  // With no devices the heading and the closing blank line are still printed.
  EXPECT_EQ(commands::format_adb_devices({}, true), "List of devices attached\n\n");
  // The entries come from the server: the serial's control characters are
  // shown escaped, the values' written "_" (and a hidden mark's bytes); the
  // rest of the product and the device is kept.
  const std::vector<adb::DeviceInfo> hostile = {
      {"HS\x1b[2J", adb::DeviceState::Device,
       "A\x07"
       "B",
       "d\rx:\xC3\xA9", "p\nq\xE2\x80\xAE", "1\x7f"},
      {"HS2", adb::DeviceState::Device, "", "\\u{1b}", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(commands::format_adb_devices(hostile, false),
            "List of devices attached\nHS\\u{1b}[2J\tdevice\nHS2\tdevice\n\n");
  EXPECT_EQ(commands::format_adb_devices(hostile, true),
            "List of devices attached\nHS\\u{1b}[2J\tdevice product:p_q___ model:A_B "
            "device:d_x:\xC3\xA9 transport_id:1_\nHS2\tdevice device:\\u{1b}\n\n");
}

// Lets a table row state only the fields it changes; the rest keep the record's defaults, which is
// where "-t 100" in most rows comes from.
Logcat logcat(std::function<void(Logcat&)> set) {
  Logcat l;
  set(l);
  return l;
}

// Argument sets of `adb logcat` and `log` and the device command line each
// runs (a dump), or the words logcat gets when following.
TEST(AdbLogcat, ArgumentsToTheDeviceCommandLine) {
  struct Case {
    const char* name;
    Logcat args;
    const char* line;
  };
  // The words come in a fixed order: the dump flag, the count, then the options or filters. A
  // count of 0 drops -t altogether. A tag is followed by "*:S", which silences all other tags, and
  // a level may be a letter or a word in either case: "w" gives W and "error" gives E.
  const Case cases[] = {
      {"defaults", {}, "logcat -d -t 100"},
      {"all lines", logcat([](Logcat& l) { l.lines = 0; }), "logcat -d"},
      {"tag", logcat([](Logcat& l) { l.tag = "MyApp"; }), "logcat -d -t 100 MyApp:V *:S"},
      {"tag, bad level", logcat([](Logcat& l) {
         l.tag = "MyApp";
         // An unknown level is no error: with a tag it falls back to V, and alone it adds no
         // filter.
         l.level = "bogus";
       }),
       "logcat -d -t 100 MyApp:V *:S"},
      {"tag and level", logcat([](Logcat& l) {
         l.tag = "Unity";
         l.level = "W";
       }),
       "logcat -d -t 100 Unity:W *:S"},
      {"level", logcat([](Logcat& l) { l.level = "w"; }), "logcat -d -t 100 *:W"},
      {"level word", logcat([](Logcat& l) {
         l.level = "error";
         l.lines = 0;
       }),
       "logcat -d *:E"},
      {"bad level", logcat([](Logcat& l) { l.level = "bogus"; }), "logcat -d -t 100"},
      {"filters before the tag", logcat([](Logcat& l) {
         // One filter string may hold several pieces. They come out as separate words, since a
         // single word with blanks would be quoted like 'a b|c'. The tag's own pair follows them.
         l.filter = {"Unity:W ActivityManager:I *:S"};
         l.tag = "Foo";
       }),
       "logcat -d -t 100 Unity:W ActivityManager:I *:S Foo:V *:S"},
      {"bad filter piece", logcat([](Logcat& l) { l.filter = {"Unity:Q"}; }), "logcat -d -t 100"},
      {"format", logcat([](Logcat& l) { l.out_format = "Brief"; }), "logcat -d -t 100 -v brief"},
      {"buffer, pid, pattern", logcat([](Logcat& l) {
         // Buffer and format names are accepted in any case and passed on in lower case.
         l.buffer = "Crash";
         l.pid = 42;
         l.regex = "fatal";
       }),
       "logcat -d -t 100 -b crash --pid 42 -e fatal"},
      {"pattern with shell characters", logcat([](Logcat& l) { l.regex = "a b|c"; }),
       "logcat -d -t 100 -e 'a b|c'"},
      {"tag with shell characters", logcat([](Logcat& l) { l.tag = "x;reboot"; }),
       "logcat -d -t 100 'x;reboot:V' *:S"},
  };
  for (const auto& c : cases) {
    // command_text() quotes for the device's shell, so in 'x;reboot:V' the semicolon stays part of
    // the tag and does not begin a second command.
    EXPECT_EQ(commands::logcat_options(c.args).command_text(), c.line) << c.name;
  }
}

// args() holds only the words after logcat, without -d or -t and without quotes: "a b" is one
// element here.
TEST(AdbLogcat, FollowingGivesWordsWithoutDumpOrCount) {
  using Words = std::vector<std::string>;
  const std::pair<Logcat, Words> cases[] = {
      {logcat([](Logcat& l) { l.follow = true; }), {}},
      {logcat([](Logcat& l) {
         l.follow = true;
         // A count without lines_given is taken for a default and ignored when following, so this
         // 5 yields no -T. The row below with lines_given set does get "-T 3".
         l.lines = 5;
         l.tag = "Foo";
       }),
       {"Foo:V", "*:S"}},
      {logcat([](Logcat& l) {
         l.follow = true;
         l.out_format = "time";
         l.buffer = "main";
         l.regex = "a b";
       }),
       {"-v", "time", "-b", "main", "-e", "a b"}},
      // -n given with -f, and -T: the last lines first, as logcat's -T;
      // -n 0 is all of them.
      {logcat([](Logcat& l) {
         l.follow = true;
         l.lines = 3;
         l.lines_given = true;
         l.tag = "Foo";
       }),
       {"-T", "3", "Foo:V", "*:S"}},
      {logcat([](Logcat& l) {
         l.follow = true;
         l.lines = 0;
         l.lines_given = true;
       }),
       {}},
      {logcat([](Logcat& l) { l.recent = 2; }), {"-T", "2"}},
      {logcat([](Logcat& l) {
         // recent wins over a given count: 2 against 7 yields "-T 2". It also means following
         // without follow being set, as no -d appears.
         l.recent = 2;
         l.lines = 7;
         l.lines_given = true;
       }),
       {"-T", "2"}},
  };
  for (const auto& [args, words] : cases) EXPECT_EQ(commands::logcat_options(args).args(), words);
}

// Unlike a bad level or filter, these two are refused. The message repeats the value as typed,
// capital included, and the second row shows that following is checked as well.
TEST(AdbLogcat, UnknownFormatOrBufferIsAnError) {
  const std::pair<Logcat, const char*> cases[] = {
      {logcat([](Logcat& l) { l.out_format = "json"; }),
       "Invalid format 'json'. Valid: brief, long, process, raw, tag, thread, threadtime, time"},
      {logcat([](Logcat& l) {
         l.buffer = "Kernel";
         l.follow = true;
       }),
       "Invalid buffer 'Kernel'. Valid: main, system, crash, radio, events, all, default"},
  };
  for (const auto& [args, message] : cases) {
    try {
      commands::logcat_options(args);
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(AdbShortcuts, LogAndShellAsAdbValues) {
  // The four values are the line count, tag, level and clear flag, in that order.
  cli::tree::LogArgs log{0, "Unity", "E", true};
  auto value = std::get<Logcat>(commands::log_command(log).value);
  EXPECT_EQ(value.lines, 0u);
  EXPECT_EQ(value.tag, "Unity");
  EXPECT_EQ(value.level, "E");
  EXPECT_TRUE(value.clear);
  // Everything `log` was not given must stay unset, or it would add words to the logcat line.
  EXPECT_FALSE(value.follow || value.pid || value.out_format || value.buffer || value.regex);
  EXPECT_TRUE(value.filter.empty());
  // -f and a given -n follow with the last lines.
  cli::tree::LogArgs follow;
  follow.lines = 2;
  follow.follow = true;
  // log_command has to carry this mark over; without it the count of 2 would be ignored and the
  // words below would be empty.
  follow.lines_given = true;
  value = std::get<Logcat>(commands::log_command(follow).value);
  EXPECT_TRUE(value.follow);
  EXPECT_EQ(commands::logcat_options(value).args(), (std::vector<std::string>{"-T", "2"}));

  auto shell =
      std::get<cli::tree::AdbCommand::Shell>(commands::shell_command({{"ls", "-la"}}).value);
  EXPECT_EQ(shell.commands, (std::vector<std::string>{"ls", "-la"}));
}

// Keeps what follows the last slash and puts "./" before it. When nothing usable is left, as after
// "/sdcard/" or for "." and "..", only "./" remains.
TEST(AdbPull, DefaultDestinationIsTheLastPart) {
  EXPECT_EQ(commands::default_pull_destination("/sdcard/Download/x.txt"), "./x.txt");
  EXPECT_EQ(commands::default_pull_destination("log.txt"), "./log.txt");
  EXPECT_EQ(commands::default_pull_destination("/sdcard/"), "./");
  // Never the folder above: the pull names it in the working folder.
  EXPECT_EQ(commands::default_pull_destination("/sdcard/Pics/.."), "./");
  EXPECT_EQ(commands::default_pull_destination("."), "./");
}

}  // namespace
