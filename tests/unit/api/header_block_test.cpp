/*
 * Checks what HeaderBlock keeps of a response head fed to it line by line: status, fields,
 * completeness and any defect. read_head plays the transport, feeding each line and gathering the
 * block's answers into a Read, which is compared as a whole with the expected one.
 */
#include "api/header_block.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vorn::api {
namespace {

// What the block made of a head.
struct Read {
  bool accepted = true;  // every line
  bool complete = false;
  long status = 0;
  std::string defect;
  Headers fields;
  bool operator==(const Read&) const = default;
};

// GoogleTest prints a failed comparison through this operator, which it finds by argument lookup
// because it shares the namespace of Read.
std::ostream& operator<<(std::ostream& os, const Read& r) {
  os << "{accepted " << r.accepted << ", complete " << r.complete << ", status " << r.status << ", defect \""
     << r.defect << "\", fields";
  for (const auto& [name, value] : r.fields) os << " [" << name << "|" << value << "]";
  return os << "}";
}

// The lines as the transport hands them over, each with its line end.
Read read_head(const std::vector<std::string>& lines) {
  HeaderBlock block;
  Read read;
  // add_line stands on the left of && so that later lines are still fed after a refusal; swapped,
  // the first refused line would end the feeding.
  for (const auto& line : lines) read.accepted = block.add_line(line) && read.accepted;
  read.complete = block.complete();
  read.status = block.status();
  read.defect = block.defect();
  read.fields = block.fields();
  return read;
}

TEST(HeaderBlock, AnAnswerIsAHeadThatEndedItsFieldsReadWhole) {
  const std::string folded(kFoldedFirstLine);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Read read;
  };
  // A 1xx answer does not complete the block: its fields are dropped once the next status line
  // arrives, and alone it leaves complete false. After the final head's blank line nothing changes
  // the result, be it a trailer or a status line. A folded line joins the field before it with one
  // space, so 30 and 0000 give "30 0000"; directly after a status line there is no such field, and
  // the head is refused, without fields and incomplete.
  const Case cases[] = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "ETag:  \"v1\" \r\n", "\r\n"},
       {true, true, 200, "", {{"Content-Length", "3"}, {"ETag", "\"v1\""}}}},
      {"folded lines joined with one space",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 30\r\n", " 0000\r\n", "X-A: a \r\n", "\t b\r\n", " \r\n", "\r\n"},
       {true, true, 200, "", {{"Content-Length", "30 0000"}, {"X-A", "a b"}}}},
      {"a value on the folded line alone", {"HTTP/1.1 302 Found\r\n", "Location:\r\n", "   /next\r\n", "\r\n"},
       {true, true, 302, "", {{"Location", "/next"}}}},
      {"cut inside the head", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3000"},
       {true, false, 200, "", {{"Content-Length", "3000"}}}},
      {"an interim answer, then the answer", {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n"},
       {true, true, 200, "", {{"A", "1"}}}},
      {"an interim answer alone", {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n"},
       {true, false, 103, "", {{"Link", "</a>"}}}},
      {"a status line inside a head is no new answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "HTTP/1.1 302 x: y\r\n", "\r\n"},
       {true, true, 200, "", {{"Content-Length", "3"}, {"HTTP/1.1 302 x", "y"}}}},
      {"trailers after the head", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "X-Sum: 5\r\n", "\r\n"},
       {true, true, 200, "", {{"A", "1"}}}},
      {"a trailer that reads as a status line", {"HTTP/2 200 \r\n", "a: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       {true, true, 200, "", {{"a", "1"}}}},
      {"a trailer that begins like one, with no end",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "HTTP/1.1-Digest: md5=x\r\n"},
       {true, true, 200, "", {{"A", "1"}}}},
      {"a folded first line", {"HTTP/1.1 200 OK\r\n", " X-Folded: yes\r\n", "A: 1\r\n", "\r\n"},
       {false, false, 200, folded, {}}},
      {"a folded first line after an interim answer",
       {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\tX: y\r\n"},
       {false, false, 200, folded, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_head(c.lines), c.read) << c.what;
}

}  // namespace
}  // namespace vorn::api
