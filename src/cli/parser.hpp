// The command-line parser: walks a finalized command tree over the process
// arguments and produces ArgMatches, or a ParseError that carries the text to
// print, the stream and the exit code (0 for help and version, 2 otherwise).
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "util/error.hpp"

namespace vorn::cli {

enum class ParseErrorKind {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  ValueValidation,
  InvalidUtf8,
  NoEquals,
  TooManyValues,
  WrongNumberOfValues,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
};

class ParseError : public Error {
 public:
  // `text` is the whole message as printed, ending with a line feed.
  ParseError(ParseErrorKind kind, std::string text);

  ParseErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool use_stderr() const;
  int exit_code() const { return use_stderr() ? 2 : 0; }
  // The text as shown on a stream: escape sequences are dropped when the
  // stream is not a terminal or NO_COLOR is set.
  std::string shown_text(bool terminal) const;
  // Prints the shown text to stdout or stderr, for tools without streams of
  // their own.
  void print() const;

 private:
  ParseErrorKind kind_;
  std::string text_;
};

// Parses `argv` (argv[0] is the program path) against the tree `root`.
// Only the commands the words reach are finalized, so a declared tree parses
// without preparing all of it. Throws ParseError.
ArgMatches parse(Command root, const std::vector<std::string>& argv);

// A usage error raised after parsing, while reading matches into values:
// formatted like the parser's own errors.
ParseError usage_error(ParseErrorKind kind, const std::string& message);

// The finalized command reached by following `path` (subcommand names) from
// `root`, or nullptr.
const Command* find_command(const Command& root, const std::vector<std::string>& path);

}  // namespace vorn::cli
