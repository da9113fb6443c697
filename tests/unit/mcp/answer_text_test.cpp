// What every tool answer passes on its way to the assistant: a text shown
// with its controls written out, binary data summarised, and each within
// the answer's limit as JSON writes it, escapes included, with a note of
// what was left out.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mcp/router.hpp"
#include "util/json.hpp"

namespace vorn::mcp {
namespace {

std::string binary(std::size_t bytes) {
  return "binary output, " + std::to_string(bytes) +
         " bytes, not shown; write it to a file with `vorn shell \u2026 > FILE`";
}

std::string note(std::size_t shown, std::size_t of) {
  return "\n(Showing the first " + std::to_string(shown) + " of " + std::to_string(of) +
         " bytes of this answer: an answer is limited to 4.00 MiB once written as JSON, escapes "
         "included. Narrow the request for the rest.)";
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ShownToAssistant, TextBinaryDataAndTheLimit) {
  std::mt19937 generator(7);
  std::string random(std::size_t{1} << 20, '\0');
  for (char& byte : random) byte = static_cast<char>(generator() & 0xFF);
  // What the note leaves of the limit, and how many escapes fit there.
  const std::size_t kept = kMaxAnswerText - 256;
  const std::size_t escapes = kept / 7;
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"text", "ready\n\x1b[31mred\tok\r\n", "ready\n\\u{1b}[31mred\tok\r\n"},
      {"a Latin-1 word in text", "01-15 I Game : caf\xe9 ouvert\n",
       "01-15 I Game : caf\xEF\xBF\xBD ouvert\n"},
      {"NUL bytes", std::string(2000000, '\0'), binary(2000000)},
      {"a NUL in a log line", std::string("I Game: d\0one\n", 14), "I Game: d\\u{0}one\n"},
      {"the words of a cmdline", std::string("cat\0/proc/self/cmdline\0\nafter\n", 30),
       "cat\\u{0}/proc/self/cmdline\\u{0}\nafter\n"},
      {"random bytes", random, binary(random.size())},
      {"exactly at the bound", std::string(kMaxAnswerText - 2, 'a') + "\\",
       std::string(kMaxAnswerText - 2, 'a') + "\\"},
      {"one escape over", std::string(kMaxAnswerText - 1, 'a') + "\\",
       std::string(kept, 'a') + note(kept, kMaxAnswerText)},
      {"escapes over", std::string(std::size_t{1} << 20, '\x1b'),
       repeated("\\u{1b}", escapes) + note(escapes, std::size_t{1} << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer item = shown_to_assistant(make_text_call_result(ToolOutcome::success(c.text)));
    const OrderedJson& result = std::get<OrderedJson>(item);
    const std::string& text = result["content"][0]["text"].get_ref<const std::string&>();
    EXPECT_EQ(text.size(), c.shown.size());
    EXPECT_TRUE(text == c.shown) << text.substr(text.size() -
                                                std::min<std::size_t>(text.size(), 300));
    EXPECT_LE(util::json_string_size(text), kMaxAnswerText);
    // A refusal's message is shown the same way.
    Answer refusal = shown_to_assistant(ProtocolError{kInternalError, c.text});
    EXPECT_TRUE(std::get<ProtocolError>(refusal).message == c.shown);
  }
}

}  // namespace
}  // namespace vorn::mcp
