// Rewriting JSON files that people keep by hand (an assistant's settings,
// config.json): the program works out the new document, and the text written
// is the old text with only the members that changed written anew, so the
// user's member order, indentation and number forms survive the edit.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// `updated` laid out as `original` is. When both are JSON objects: a member
// present in both keeps its place and its original text while its value is
// the same (numbers compared as numbers, objects member by member in this
// way), and a changed value is written in the style of its object; members
// only in `updated` are appended to their object, in `updated`'s order, in
// the style of the object's last member; members only in `original` go. The
// white space around the original value is kept. Otherwise (either text no
// JSON, or no object at the top) `updated` is returned as it is. The result
// always reads as the same document as `updated`.
std::string keep_json_layout(std::string_view original, std::string_view updated);

}  // namespace vorn::util
