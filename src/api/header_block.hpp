// The head of an HTTP answer, read the one way the program reads every
// answer's fields: line by line as the transport hands the lines over. Only
// a head that ended with its empty line is an answer (the transport takes a
// connection closed inside the head for a complete answer without a body),
// and a field continued on folded lines is read whole, the folds joined with
// a space (RFC 9112 section 5.2), so that no field is read from its first
// line alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace vorn::api {

inline constexpr std::string_view kHeadCutOff =
    "the server closed the connection before the end of its headers";
inline constexpr std::string_view kFoldedFirstLine =
    "the server's first header line begins with a space or tab";

class HeaderBlock {
 public:
  // One line as the transport delivers it, its line end included. A status
  // line begins the answer, or the next one after an interim answer; once
  // the final head has ended, every line is a trailer, whatever it begins
  // with: one transfer carries one final answer (the transport keeps a
  // proxy's answer to CONNECT to itself, apply_transport_policy). False once
  // the head is malformed: see defect().
  bool add_line(std::string_view line);

  // The status line of the latest answer arrived.
  bool started() const { return started_; }
  // Its code, 0 before a status line.
  long status() const { return status_; }
  // The latest answer's head ended with its empty line, and that answer is
  // no interim (1xx) one.
  bool complete() const { return complete_; }
  // Why the head is no answer (a folded line before the first field), or
  // empty.
  const std::string& defect() const { return defect_; }
  // The latest answer's fields in arrival order: names as sent, values
  // without the whitespace around them, folded lines joined on with one
  // space. Lines after the head (trailers) are not among them.
  const Headers& fields() const { return fields_; }

 private:
  bool started_ = false;
  bool complete_ = false;
  long status_ = 0;
  std::string defect_;
  Headers fields_;
};

// The body length `fields` announce; nothing when they announce none. Each
// Content-Length must be one decimal length (or a list repeating it), all of
// them the same: anything else throws Error ("Malformed answer from the
// server: ..."), as do digits beyond 64 bits. Read as anything but the one
// length, a value would end a body early (the transport reads "0x3e8" as 0,
// of two fields the last, of a folded one its first line) or let it run on.
std::optional<std::uint64_t> content_length(const Headers& fields);

}  // namespace vorn::api
