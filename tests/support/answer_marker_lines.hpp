// Device lines whose answer is read whole end by printing the answer marker,
// a random token and the command's status (adb::AnswerMarker): these write
// that token as <marker>, so that tests can compare such lines whole.
#pragma once

#include <string>
#include <string_view>

namespace vorn::test {

// `line` with every marker token written <marker>.
std::string with_marker_token_hidden(std::string line);
// The device line of `command` read whole, its token written <marker>.
std::string whole_answer_line(std::string_view command);

}  // namespace vorn::test
