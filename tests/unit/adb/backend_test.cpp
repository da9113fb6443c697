/*
 * Checks how streamed text is cut into pieces for a callback, and which TERM values come back as a
 * terminal's name. The WholeLines tests go through pieces_of, which feeds in the chunks in order
 * and collects what the callback receives. The TERM test sets the variable for each case before it
 * calls terminal_type().
 */
#include "adb/backend.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

using vorn::adb::WholeLines;

std::vector<std::string> pieces_of(const std::vector<std::string>& chunks) {
  std::vector<std::string> pieces;
  std::function<void(std::string_view)> on_text = [&](std::string_view text) {
    pieces.emplace_back(text);
  };
  WholeLines lines(on_text);
  for (const auto& chunk : chunks) lines.add(chunk);
  // Hands on a last line that has no newline: without it "three" in the first case would be
  // missing.
  lines.finish();
  return pieces;
}

TEST(WholeLines, PassesOnWholeLinesAndCharacters) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // Pieces follow reads, not lines: "a\nb\nc" in one read gives "a\nb\n" as one piece, and the
  // tail "c" comes at the end.
  const Case cases[] = {
      {"lines across reads", {"one\ntw", "o\nthr", "ee"}, {"one\n", "two\n", "three"}},
      {"several lines in one read", {"a\nb\nc"}, {"a\nb\n", "c"}},
      {"a character split between reads", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9\n"}},
      {"invalid bytes replaced", {"\xFF\n"}, {"\xEF\xBF\xBD\n"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces_of(c.chunks), c.expected) << c.name;
}

// A line that never ends is handed on in bounded pieces, each cut between
// characters, and nothing of it is lost.
TEST(WholeLines, ALongLineGoesOnInPieces) {
  const std::size_t max = WholeLines::kMaxPiece;
  std::string line(max - 1, 'x');
  // Its two bytes would fill places max and max + 1, so the first piece has to stop at max - 1.
  line += "\xC3\xA9";  // a character across the cap
  line += std::string(2 * max, 'y');
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < line.size(); at += 1000) chunks.push_back(line.substr(at, 1000));
  auto pieces = pieces_of(chunks);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), max);
    joined += p;
  }
  EXPECT_EQ(joined, line);
  // Ends the test here if there are too few pieces, since pieces[1] is read below.
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(max - 1, 'x'));
  EXPECT_TRUE(pieces[1].starts_with("\xC3\xA9y")) << pieces[1].substr(0, 8);
}

}  // namespace

namespace {

// TERM reaches a shell request only as a terminal's name: a value that could
// end the request's options (":", ",") or carry anything else is none.
TEST(TerminalType, OnlyATerminalsNameIsSent) {
  // The length limit is inclusive: kTerminalTypeMax characters pass, one more gives none. Empty
  // and unset TERM both give none.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"xterm-256color", "xterm-256color"},
      {"screen.xterm-256color", "screen.xterm-256color"},
      {"rxvt-unicode+x_1", "rxvt-unicode+x_1"},
      {"vt100:echo INJECTED", std::nullopt},
      {"xterm,raw", std::nullopt},
      {"xterm ", std::nullopt},
      {"xterm\n", std::nullopt},
      {"x'term", std::nullopt},
      {"", std::nullopt},
      {std::string(vorn::adb::kTerminalTypeMax, 'x'), std::string(vorn::adb::kTerminalTypeMax, 'x')},
      {std::string(vorn::adb::kTerminalTypeMax + 1, 'x'), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [term, sent] : cases) {
    vorn::test::ScopedEnv env{{"TERM", term}};
    EXPECT_EQ(vorn::adb::terminal_type(), sent) << term.value_or("(unset)");
  }
}

}  // namespace
