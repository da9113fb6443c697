// Device lines whose answer is read whole end with a line that prints a
// random token and the command's status (adb::AnswerEnd): these write that
// token as <end>, so that tests can compare such lines whole.
#pragma once

#include <string>
#include <string_view>

namespace vorn::test {

// `line` with every end token written <end>.
std::string with_end_token_hidden(std::string line);
// The device line of `command` read whole, its token written <end>.
std::string whole_answer_line(std::string_view command);

}  // namespace vorn::test
