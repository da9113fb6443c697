// The end of a device command's answer: the line that asks for it, and the
// reader that takes an answer as whole only when that end, with its own
// token and a status, closes it.
#include "adb/answer_end.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::adb {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(AnswerEnd, TheLineKeepsTheCommandAndItsStatus) {
  EXPECT_EQ(AnswerEnd(kToken).around("dumpsys battery"),
            "dumpsys battery; s=$?; printf '\\n" + kToken + ":%s\\n' \"$s\"; exit \"$s\"");
}

TEST(AnswerEnd, EachEndHasAFreshToken) {
  const AnswerEnd first, second;
  EXPECT_NE(first.token(), second.token());
  for (const auto& token : {first.token(), second.token()}) {
    EXPECT_EQ(token.size(), 32u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

TEST(AnswerEnd, ReadsOnlyAnAnswerItsOwnEndCloses) {
  const std::string end = "\n" + kToken;
  const std::string huge(4 << 20, 'x');
  struct Case {
    std::string out;
    std::optional<EndedAnswer> answer;
  };
  // Views into the cases' own texts are compared by their bytes.
  const Case cases[] = {
      {"level: 87\n" + end + ":0\n", EndedAnswer{"level: 87\n", 0}},
      // Output without a last line end: the end still starts a line.
      {"level: 87" + end + ":0\n", EndedAnswer{"level: 87", 0}},
      {end + ":0\n", EndedAnswer{"", 0}},
      {"out\n" + end + ":1\n", EndedAnswer{"out\n", 1}},
      {"out\n" + end + ":255\n", EndedAnswer{"out\n", 255}},
      // A terminal's line ends.
      {"a\r\n\r\n" + kToken + ":0\r\n", EndedAnswer{"a\r\n", 0}},
      {huge + end + ":0\n", EndedAnswer{huge, 0}},
      // An answer cut short, with or without text that reads like an end.
      {"", std::nullopt},
      {"level: 87\n", std::nullopt},
      {"partial", std::nullopt},
      {"log line\nvorn-answer-end\n", std::nullopt},
      {huge, std::nullopt},
      {huge + "\n", std::nullopt},
      // The end of another exchange, or one a peer made up.
      {"x\n\nfedcba9876543210fedcba9876543210:0\n", std::nullopt},
      {"x\n\n" + kToken.substr(1) + ":0\n", std::nullopt},
      {"x\n\n" + kToken + "0:0\n", std::nullopt},
      // The end in the middle of a line, or not as the last line.
      {"x" + kToken + ":0\n", std::nullopt},
      {kToken + ":0\n", std::nullopt},
      {"x\n" + end + ":0\nmore\n", std::nullopt},
      {"x\n" + end + ":0 \n", std::nullopt},
      {"x\n" + end + ":0", std::nullopt},
      // Without a status, or with one no shell gives.
      {"x\n" + end + "\n", std::nullopt},
      {"x\n" + end + ":\n", std::nullopt},
      {"x\n" + end + ":-1\n", std::nullopt},
      {"x\n" + end + ":+1\n", std::nullopt},
      {"x\n" + end + ":256\n", std::nullopt},
      {"x\n" + end + ":0001\n", std::nullopt},
      {"x\n" + end + ":99999999999999999999\n", std::nullopt},
      {"x\n" + end + ":ok\n", std::nullopt},
      {"x\n" + end + ":0x1\n", std::nullopt},
      // Line ends of two forms: the device wrote both.
      {"x\n" + end + ":0\r\n", std::nullopt},
  };
  const AnswerEnd reader(kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.size() > 200 ? c.out.substr(c.out.size() - 100) : c.out);
    const auto answer = reader.read(c.out);
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (!answer) continue;
    EXPECT_EQ(std::string(answer->output), std::string(c.answer->output));
    EXPECT_EQ(answer->status, c.answer->status);
  }
}

}  // namespace
}  // namespace vorn::adb
