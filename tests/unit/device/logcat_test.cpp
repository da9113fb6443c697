/*
 * Checks the way from a user's words to a logcat command line. Single words are parsed into
 * priorities, buffers and formats; a filter joins a tag and a priority; the options collect these
 * and give them out either as an argument list or as one quoted line for the device shell. An
 * unknown priority throws and a bad filter wraps that error, whereas unknown buffers and formats
 * give an empty optional and a filter list drops what it cannot read.
 */
#include "device/logcat.hpp"

#include <gtest/gtest.h>

using namespace vorn::device;

namespace {

TEST(LogPriorityWords, LettersAndWordsInAnyCase) {
  // Matching goes through Unicode upper-casing and not just ASCII: the two bytes C4 B1 become "I",
  // so the last entry reads as INFO.
  const std::pair<const char*, LogPriority> accepted[] = {
      {"v", LogPriority::Verbose},        {"VERBOSE", LogPriority::Verbose},
      {"d", LogPriority::Debug},          {"Debug", LogPriority::Debug},
      {"i", LogPriority::Info},           {"info", LogPriority::Info},
      {"w", LogPriority::Warn},           {"Warn", LogPriority::Warn},
      {"WARNING", LogPriority::Warn},     {"warning", LogPriority::Warn},
      {"e", LogPriority::Error},          {"ERROR", LogPriority::Error},
      {"F", LogPriority::Fatal},          {"fatal", LogPriority::Fatal},
      {"s", LogPriority::Silent},         {"silent", LogPriority::Silent},
      {"\xC4\xB1nfo", LogPriority::Info},  // dotless i upper-cases to I
  };
  for (const auto& [text, priority] : accepted) {
    EXPECT_EQ(parse_log_priority(text), priority) << text;
  }
  // Blanks are not trimmed, and a word must match whole: "warnings" is refused although "warning"
  // is accepted.
  for (const char* text : {"W ", " W", "", "X", "warnings", "\xC3\xA9"}) {
    try {
      parse_log_priority(text);
      // Reached only if the parse returned. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const InvalidLogPriority& e) {
      // The error keeps the text exactly as given, blanks and case included, and quotes it in the
      // message.
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid log priority '") + text +
                    "'. Valid values: V, D, I, W, E, F, S (or verbose, debug, info, warning, "
                    "error, fatal, silent)");
    }
  }
}

TEST(LogcatWords, BuffersAndFormatsInAnyCase) {
  EXPECT_EQ(parse_log_buffer("MAIN"), LogBuffer::Main);
  EXPECT_EQ(parse_log_buffer("Crash"), LogBuffer::Crash);
  EXPECT_EQ(parse_log_buffer("default"), LogBuffer::Default);
  EXPECT_EQ(parse_log_buffer("kernel"), std::nullopt);
  EXPECT_EQ(parse_log_buffer(" main"), std::nullopt);
  EXPECT_EQ(parse_log_format("THREADTIME"), LogFormat::ThreadTime);
  EXPECT_EQ(parse_log_format("Brief"), LogFormat::Brief);
  EXPECT_EQ(parse_log_format("json"), std::nullopt);
}

// Without a colon the whole text is the tag and the priority is Verbose. An empty tag is allowed,
// so ":E" parses and is written back unchanged.
TEST(LogcatFilter, ParsesAtTheFirstColon) {
  struct Case {
    const char* text;
    LogcatFilter expected;
  };
  const Case cases[] = {
      {"Unity", {"Unity", LogPriority::Verbose}}, {"Unity:w", {"Unity", LogPriority::Warn}},
      {":E", {"", LogPriority::Error}},           {"", {"", LogPriority::Verbose}},
      {"*:silent", {"*", LogPriority::Silent}},
  };
  for (const auto& c : cases) EXPECT_EQ(LogcatFilter::parse(c.text), c.expected) << c.text;
  EXPECT_EQ(LogcatFilter::parse(":E").text(), ":E");

  // With the split at the first colon, "Tag:W:x" leaves "W:x" as the priority, which is refused.
  // Splitting at the last colon would reject only "x".
  for (auto [text, rejected] : {std::pair{"Unity:Q", "Q"}, std::pair{"Tag:W:x", "W:x"}}) {
    try {
      LogcatFilter::parse(text);
      ADD_FAILURE() << text;
    } catch (const LogcatFilterError& e) {
      EXPECT_EQ(e.cause().text(), rejected);
      EXPECT_EQ(std::string(e.what()),
                "Invalid priority in filter: " + std::string(InvalidLogPriority(rejected).what()));
    }
  }
}

TEST(LogcatFilter, ListKeepsTheValidPiecesInOrder) {
  // Runs of blanks and tabs separate the pieces. "bad:Q" is dropped without an error, though parse
  // would throw for it alone.
  EXPECT_EQ(parse_filter_list("Unity:W  ActivityManager:I bad:Q\t*:S"),
            (std::vector<LogcatFilter>{{"Unity", LogPriority::Warn},
                                       {"ActivityManager", LogPriority::Info},
                                       {"*", LogPriority::Silent}}));
  EXPECT_TRUE(parse_filter_list("  ").empty());
}

// The order of the arguments does not depend on the order in which the fields are set: below, the
// filter is set first and comes out last, while dump and lines are set last and come out first.
TEST(LogcatOptions, ArgumentsInTheirFixedOrder) {
  EXPECT_EQ(LogcatOptions{}.command_text(), "logcat");
  EXPECT_TRUE(LogcatOptions{}.args().empty());

  LogcatOptions dump;
  dump.dump = true;
  dump.lines = 100;
  dump.filter({"Unity", LogPriority::Warn});
  EXPECT_EQ(dump.command_text(), "logcat -d -t 100 Unity:W");
  // The silencing filter is added after those already there, so the Unity filter stays in front of
  // it.
  dump.silence_all();
  EXPECT_EQ(dump.command_text(), "logcat -d -t 100 Unity:W *:S");

  LogcatOptions all;
  all.filter(LogcatFilter::all(LogPriority::Error));
  all.format = LogFormat::ThreadTime;
  // Each modifier gets a -v of its own after the one for the format, and each buffer its own -b,
  // in the order they were added.
  all.format_modifiers = {LogFormatModifier::Utc, LogFormatModifier::Usec};
  all.buffer(LogBuffer::Crash).buffer(LogBuffer::Events);
  all.pid = 1234;
  all.with_regex("fatal");
  all.max_count = 5;
  all.start_time = "01-15";
  all.dump = true;
  all.lines = 7;
  EXPECT_EQ(all.args(), (std::vector<std::string>{
                            "-d",    "-t", "7",     "-v", "threadtime", "-v",    "UTC",  "-v",
                            "usec",  "-b", "crash", "-b", "events",     "--pid", "1234", "-e",
                            "fatal", "-g", "5",     "-T", "01-15",      "*:E"}));
}

// Values from the user reach the device shell as one word each and can never
// start a command there; logcat's own all-tags filters keep their form.
TEST(LogcatOptions, CommandTextQuotesWhatAShellWouldRead) {
  LogcatOptions o;
  o.with_regex("a.*b c");
  o.filter({"My Tag;reboot", LogPriority::Info});
  o.filter({"ok.tag", LogPriority::Debug});
  o.filter(LogcatFilter::all(LogPriority::Silent));
  // Only a tag that is exactly "*" stays unquoted. "*x" is an ordinary tag whose star the shell
  // could expand, so it is quoted.
  o.filter({"*x", LogPriority::Silent});
  EXPECT_EQ(o.command_text(), "logcat -e 'a.*b c' 'My Tag;reboot:I' ok.tag:D *:S '*x:S'");
  // Quoting belongs to command_text alone; args() gives the value as it was set, here right after
  // "-e".
  EXPECT_EQ(o.args()[1], "a.*b c");

  LogcatOptions quote;
  quote.with_regex("it's");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: 'it'\''s'.
  EXPECT_EQ(quote.command_text(), "logcat -e 'it'\\''s'");
}

}  // namespace
