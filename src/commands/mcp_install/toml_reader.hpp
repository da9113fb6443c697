// TOML texts read by the TOML library in a child process. The library stops
// its process on some texts that are no TOML (a failed assertion, a point it
// takes to be unreachable), and no check in front of it can know them all, so
// it never runs inside vorn: the child is this program's own executable,
// started with kReaderFlag, and what it found comes back as a tree of plain
// values. However the child ends, vorn learns only that a text could not be
// read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorn::commands::mcp_install::toml_reader {

// A value of a document, as far as vorn looks at values.
struct Node {
  enum class Kind { Table, Array, String, Other };
  Kind kind = Kind::Table;
  std::string key;  // its key in the table that holds it
  // A string's value; another value (number, boolean, date) as TOML writes it.
  std::string text;
  std::size_t line = 0;  // a table: the line (from 1) where the reader saw it begin
  bool inline_table = false;
  std::vector<Node> children;  // a table's members (in key order), an array's elements

  // The member named `name` of a table, or nothing.
  const Node* find(std::string_view name) const;
  // The same value: kinds, keys, texts and children. Where and how a table
  // was written is not compared.
  bool operator==(const Node& other) const;
};

// Why a text is no TOML.
struct Problem {
  std::string description;
  std::size_t line = 0;  // 0 when the reader could not say where
  std::size_t column = 0;

  // "{description} at line {line} column {column}", or the description alone.
  std::string text() const;
};

struct Read {
  std::optional<Node> document;
  Problem problem;  // when there is no document
};

// The reader could not be run at all.
class ReaderError : public Error {
 public:
  using Error::Error;
};

// One answer per text, in order. One child serves the reads of a process: it
// is started by the first, and another takes over after one that ended on a
// text. Answers are kept for the texts of recent reads, as an install asks
// about one file several times. Throws ReaderError when no child can be
// started.
std::vector<std::shared_ptr<const Read>> read(const std::vector<std::string_view>& texts);
std::shared_ptr<const Read> read(std::string_view text);

// Ends the reader child of this process, if one runs; the next read starts
// another.
void end_reader();

// Ends the reader child when it goes, so that a piece of work (an install)
// leaves no child behind.
class ScopedReader {
 public:
  ScopedReader() = default;
  ScopedReader(const ScopedReader&) = delete;
  ScopedReader& operator=(const ScopedReader&) = delete;
  ~ScopedReader() { end_reader(); }
};

inline constexpr const char* kReaderFlag = "--read-toml";

// Returns when this process was not started as a reader; otherwise answers
// the texts that come on standard input on standard output until its end,
// and ends the process.
// Every program that may read TOML calls it first thing in main.
void run_reader_if_asked(int argc, char** argv);

}  // namespace vorn::commands::mcp_install::toml_reader
