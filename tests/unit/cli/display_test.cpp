/*
 * Checks text and structure that the command line shows or relies on: headset labels, log priority
 * letters, the startup banner's layout and colours, and the command tree before and after
 * finalizing. The banner is measured twice, once with its colour codes stripped for line widths
 * and once raw for the codes themselves. The tree test holds the declared and the finalized
 * command side by side, to show that what finalizing adds appears in its result alone.
 */
#include <gtest/gtest.h>

#include "ble/discovered_headset.hpp"
#include "cli/help.hpp"
#include "cli/tree/root.hpp"
#include "device/log_priority.hpp"
#include "util/text.hpp"

using namespace vorn;

namespace {

TEST(DisplayTexts, HeadsetLabelAndPriorityLetters) {
  // The label reorders the fields and leaves out the -40.
  EXPECT_EQ(ble::headset_label({"P", "S", "M", -40}), "M \u2014 S (P)");
  using device::LogPriority;
  std::string letters;
  for (auto p : {LogPriority::Verbose, LogPriority::Debug, LogPriority::Info, LogPriority::Warn,
                 LogPriority::Error, LogPriority::Fatal, LogPriority::Silent}) {
    letters += device::log_priority_letter(p);
  }
  EXPECT_EQ(letters, "VDIWEFS");
  EXPECT_EQ(device::logcat_filter_text("*", LogPriority::Error), "*:E");
}

TEST(Banner, FifteenLinesOfSixtyTwoColumns) {
  std::string banner = cli::tree::startup_banner();
  // With no trailing newline, the split below yields 15 lines from 14 newlines and no empty last
  // entry.
  EXPECT_NE(banner.back(), '\n');
  std::string plain = cli::strip_ansi(banner);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = plain.find('\n', start);
    // On the last line nl is npos, and substr cuts the oversized count at the end of the text, so
    // that line is stored before the loop breaks.
    lines.push_back(plain.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  for (const auto& line : lines) {
    // Counts characters, not bytes, since each box-drawing character takes three bytes in UTF-8.
    EXPECT_EQ(utf8_length(line), 62u) << line;
    EXPECT_TRUE(line.starts_with("  ")) << line;
  }
  EXPECT_TRUE(lines[0].starts_with("  ┌─"));
  EXPECT_TRUE(lines[14].starts_with("  └─"));
  EXPECT_NE(lines[9].find("│ pelinor debug bridge "), std::string::npos);
  // Every logo stroke is coloured, and every colour is reset on its line.
  auto coloured = banner.substr(banner.find('\n', banner.find('\n') + 1) + 1);
  coloured = coloured.substr(0, coloured.find('\n'));
  EXPECT_NE(coloured.find("\x1b[38;5;33m█"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[38;5;24m╗"), std::string::npos);
  std::size_t at = 0;
  while ((at = banner.find('\n', at)) != std::string::npos) {
    EXPECT_EQ(banner.substr(at - 4, 4), "\x1b[0m");
    // Steps past this newline; otherwise find would return it forever.
    ++at;
  }
}

TEST(CommandModel, DeclaredTreeStaysApartFromTheParsersView) {
  cli::Command declared = cli::tree::Cli::command_tree();
  cli::Command ready = cli::finalize(declared);
  const auto* log_declared = declared.find_subcommand("log");
  const auto* log_ready = ready.find_subcommand("log");
  ASSERT_TRUE(log_declared && log_ready);
  EXPECT_FALSE(log_declared->find_arg("help"));
  EXPECT_FALSE(log_declared->find_arg("device"));
  EXPECT_FALSE(declared.find_subcommand("help"));
  // Must hold before the next line dereferences the result.
  ASSERT_TRUE(log_ready->find_arg("device"));
  EXPECT_TRUE(log_ready->find_arg("device")->global);
  EXPECT_TRUE(log_ready->find_arg("help"));
  EXPECT_TRUE(ready.find_subcommand("help"));
  EXPECT_EQ(log_ready->find_arg("clear")->default_values, std::vector<std::string>{"false"});
  EXPECT_EQ(ready.find_arg("verbose")->default_values, std::vector<std::string>{"0"});
  EXPECT_TRUE(log_declared->find_arg("clear")->default_values.empty());
  // Finalizing twice changes nothing.
  EXPECT_EQ(cli::finalize(ready).find_subcommand("log")->args.size(), log_ready->args.size());
}

}  // namespace
