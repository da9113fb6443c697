// Whole command lines run in this process against in-memory streams: the
// answer is what the handler wrote to them, and an answer that cannot be
// written fails every command the same way.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tree/root.hpp"
#include "commands/dispatch.hpp"
#include "commands/startup.hpp"
#include "consent/consent.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/build_settings.hpp"
#include "util/streams.hpp"

using namespace vorn;

namespace {

class CommandOutput : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv env{{"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home / "xdg").string()},
                      {"VORN_CONFIG_DIR", (home / "config").string()},
                      {"VORN_DISABLE_TELEMETRY", "1"},
                      {"VORN_NO_KEYRING", "1"},
                      {"VORN_TOKEN", std::nullopt},
                      {"VORN_DEVICE", std::nullopt},
                      {"ANDROID_SERIAL", std::nullopt},
                      {"VORN_ADB_PATH", std::nullopt},
                      {"SPDLOG_LEVEL", std::nullopt},
                      {"NO_COLOR", "1"}};

  static int run(Streams& io, std::vector<std::string> words) {
    words.insert(words.begin(), "vorn");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return commands::run_command_line(io, static_cast<int>(words.size()), argv.data());
  }
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST_F(CommandOutput, AnswerAndNotesGoToTheStreamsHandedIn) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"config", "get", "output-format"}, {}, "table\n", ""},
      {{"config", "get", "color", "--format", "json"},
       {},
       "{\n  \"key\": \"color\",\n  \"value\": true\n}\n",
       ""},
      {{"config", "get", "default-device"},
       {{"VORN_DEVICE", "HS1"}},
       "HS1\n",
       "Source: VORN_DEVICE env\n"},
      {{"self-update"}, {}, commands::kSelfUpdateNotice, ""},
      {{"telemetry", "about"},
       {},
       std::string(consent::kConsentText) +
           "\n\nvorn records each command's name, options, result and duration (never the values "
           "you type).\nSet VORN_DISABLE_TELEMETRY=1 to turn it off.\n",
       ""},
      {{"--version"}, {}, "vorn " + util::cli_version() + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    test::ScopedEnv more;
    for (const auto& [name, value] : c.env) more.set(name, value);
    MemoryStreams io;
    EXPECT_EQ(run(io, c.args), 0);
    EXPECT_EQ(io.out_text(), c.out);
    EXPECT_EQ(io.err_text(), c.err);
  }
}

// adb's `-d` takes no value, vorn's a serial: a command's name taken for the
// serial, with the next word read as the command, is a usage error that
// says how to choose a headset, the words as meant shown again; every other
// usage error, and a command that follows such a -d, stays as it is.
TEST_F(CommandOutput, ADeviceThatIsACommandsNameSaysHowToChoose) {
  const auto hint = [](const std::string& name, const std::string& again) {
    return "error: -d takes a headset's serial, so '" + name +
           "' was read as one and not as the command\n\n"
           "  With one headset attached vorn chooses it, as adb's -d chooses the one on USB:\n"
           "    vorn" + again + "\n"
           "  With several, name one (`vorn adb devices` lists their serials):\n"
           "    vorn -d SERIAL" + again + "\n\n"
           "For more information, try '--help'.\n";
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-d", "shell", "echo", "hi"}, hint("shell", " shell echo hi")},
      {{"-d", "shell"}, hint("shell", " shell")},
      {{"--json", "--device=log", "-n", "3"}, hint("log", " --json log -n 3")},
      {{"-dshell", "echo", "it's"}, hint("shell", " shell echo 'it'\\''s'")},
      {{"-d", "adb", "log", "-n", "x"},
       "error: invalid value 'x' for '--lines <LINES>': invalid digit found in string\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(joined(args));
    MemoryStreams io;
    EXPECT_EQ(run(io, args), 2);
    EXPECT_EQ(io.out_text(), "");
    EXPECT_EQ(io.err_text(), err);
  }
}

// A full disk under standard output: the command fails with one text,
// whichever handler wrote the answer.
TEST_F(CommandOutput, AnAnswerThatCannotBeWrittenFailsTheCommand) {
  const std::vector<std::string> cases[] = {
      {"config", "list"},
      {"config", "get", "output-format"},
      {"config", "set", "color", "false"},
      {"--version"},
      {"--help"},
      {},
      {"--markdown-help"},
      {"completions", "bash"},
      {"telemetry", "status"},
      {"telemetry", "about"},
      {"self-update"},
      {"adb", "version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    MemoryStreams io;
    io.fail_out_with(ENOSPC);
    EXPECT_EQ(run(io, args), 1);
    EXPECT_EQ(io.out_text(), "");
    EXPECT_EQ(io.err_text(),
              "Error: failed to write to standard output: No space left on device\n");
  }
}

// `auth token` without a token ends its command itself: its own text, no
// error line, status 1.
TEST_F(CommandOutput, AHandlerEndsItsCommandThroughItsStreams) {
  MemoryStreams io;
  try {
    run(io, {"auth", "token"});
    ADD_FAILURE() << "the command did not end itself";
  } catch (const CommandExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(io.out_text(), "");
  EXPECT_EQ(io.err_text(),
            "No authentication token found.\nRun 'vorn auth login' to authenticate.\n");
}

}  // namespace
