// Whole lines to a descriptor that must never hold up the program writing
// them: a log or a transcript that may be a FIFO or a pipe whose reader stops
// reading, or a file on a disk that is full. A line goes out whole or not at
// all; one that would have to wait, or finds no room, is the caller's to
// count as dropped.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

class LineWriter {
 public:
  // Takes the open descriptor over (it is closed with the writer) and makes
  // its writes non-blocking. Throws std::system_error when it cannot.
  explicit LineWriter(int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line`, its line end included. False when the descriptor takes
  // nothing now: nothing of the line was written. A pipe takes a line of up
  // to PIPE_BUF bytes whole or not at all; a longer one may be taken in part.
  // Its rest is then owed: kept (the rest of that one line, never more) and
  // written before anything else, and every line offered while it is still
  // owed is refused, so that no line ever starts inside another. A full disk
  // (ENOSPC, EDQUOT) takes nothing now, as a full pipe does. Throws
  // std::system_error when the write fails for another reason (the reader
  // went away); a line owed then is given up.
  bool put(std::string_view line);

  // Writes what is owed of a started line, as far as the descriptor takes
  // it now; true when nothing is owed any more.
  bool settle();
  // Whether the rest of a started line is still owed.
  bool owes() const { return !owed_.empty(); }

 private:
  int fd_;
  std::string owed_;
};

}  // namespace vorn::util
