// Outside text reaches a terminal only in its shown form; its bytes are kept
// for JSON and for whoever asks for them by name.
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/outside_text.hpp"

namespace {

using vorn::util::OutsideText;

// Nothing turns it into a plain text by itself: a call site that prints one
// must say which form it prints.
static_assert(!std::is_convertible_v<OutsideText, std::string>);
static_assert(!std::is_convertible_v<OutsideText, std::string_view>);
static_assert(!std::is_convertible_v<OutsideText, const char*>);

const std::string kTitle = "b64\x1b]0;PWN\x07x.txt";
const std::string kTitleShown = "b64\\u{1b}]0;PWN\\u{7}x.txt";

TEST(OutsideText, EveryTerminalFormIsTheShownForm) {
  const OutsideText text(kTitle);
  EXPECT_EQ(text.raw(), kTitle);
  EXPECT_EQ(text.shown(), kTitleShown);
  EXPECT_EQ(fmt::format("[{}]", text), "[" + kTitleShown + "]");
  std::ostringstream stream;
  stream << text;
  EXPECT_EQ(stream.str(), kTitleShown);
  // Widths count what is shown, so columns stay aligned.
  EXPECT_EQ(fmt::format("{:<8}|{:>8}|", OutsideText("a\tb"), OutsideText("\xC3\xA9")),
            "a\\u{9}b |       \xC3\xA9|");
  EXPECT_EQ(fmt::format("{}", fmt::join(std::vector<OutsideText>{"\x1b[2J", "ok"}, ", ")),
            "\\u{1b}[2J, ok");
}

TEST(OutsideText, JsonKeepsTheBytesAndEscapesThemItself) {
  nlohmann::ordered_json ordered = {{"name", OutsideText(kTitle)}};
  EXPECT_EQ(ordered.dump(), R"({"name":"b64\u001b]0;PWN\u0007x.txt"})");
  EXPECT_EQ(ordered["name"].get<std::string>(), kTitle);
  nlohmann::json sorted = OutsideText("\xC2\x9b" "2J");
  EXPECT_EQ(sorted.get<std::string>(), "\xC2\x9b" "2J");
}

TEST(OutsideText, ComparesByItsBytes) {
  EXPECT_EQ(OutsideText("a\x1b"), "a\x1b");
  EXPECT_NE(OutsideText("a\x1b"), OutsideText("a\\u{1b}"));
  EXPECT_LT(OutsideText("Z"), OutsideText("a"));
  EXPECT_TRUE(OutsideText().empty());
}

}  // namespace
