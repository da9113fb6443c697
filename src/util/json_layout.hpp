// Rewriting JSON files that people keep by hand (an assistant's settings,
// config.json): the program works out the new document, and the text written
// is the old text with only the members that changed written anew, so the
// user's member order, indentation and number forms survive the edit.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// How a file's text is read. Editors keep their settings in JSON with
// comments (`// …` to the end of the line, `/* … */`) and trailing commas
// (`[1, 2,]`, `{"a": 1,}`); a program whose files are plain JSON gets them
// read as plain JSON, and a comment there is an error.
enum class JsonSyntax { Strict, WithComments };

// The text with its comments and trailing commas made blanks, byte for byte
// in place (the line ends inside a comment stay, so a reader's line and
// column still point into the text as the user has it): what the strict
// reader reads of a file in JsonSyntax::WithComments. A `//` or `/*` inside a
// string is part of the string. A comma counts as trailing only where a
// value stands before it and `]` or `}` after it (comments between), so
// `[,]` and `[1,,]` stay errors. Throws JsonError for a `/*` that no `*/`
// closes ("unterminated /* comment at line 3, column 5"); anything else that
// is no JSON is left for the reader to name.
std::string json_without_comments(std::string_view text);

// `updated` laid out as `original` is. When both are JSON objects: a member
// present in both keeps its place and its original text while its value is
// the same (numbers compared as numbers, objects member by member in this
// way), and a changed value is written in the style of its object; members
// only in `updated` are appended to their object, in `updated`'s order, in
// the style of the object's last member; members only in `original` go. The
// white space around the original value is kept. In JsonSyntax::WithComments
// `original` may hold comments and trailing commas, and they stay where they
// were: a comment on the last member's lines stays with it, the members
// appended come after it, and an object whose last member had a trailing
// comma keeps one after its new last member. Otherwise (either text no
// JSON, or no object at the top) `updated` is returned as it is. The result
// always reads (in `syntax`) as the same document as `updated`.
std::string keep_json_layout(std::string_view original, std::string_view updated,
                             JsonSyntax syntax = JsonSyntax::Strict);

// The text as it may be shown when it could hold tokens: every value that
// may be a secret by the name it is kept under (util::secret_shown, at any
// depth, in arrays too; a server's name under a table of servers at the top
// never is) written as "…" in place of its text (an object's member by
// member, and each line of a comment among those members as "…"), every
// string in the words shown_word and an array's in those of shown_words, and
// everything else as it was, so that the lines of two texts hidden alike
// still pair for a line difference. A text of nothing but
// white space comes back as it is; one that does not read in `syntax` throws
// JsonError.
std::string json_with_values_hidden(std::string_view text, JsonSyntax syntax);

}  // namespace vorn::util
