/*
 * Checks how a message is cut into chunks and put together again. Each chunk starts with two
 * bytes, high byte first: the top bit marks the last chunk and the other 15 bits hold the index,
 * counted from 0. Splitting is checked by headers and sizes, and a split message is fed back to a
 * reassembler. Reassembly depends on order, so the remaining tests push chunks one at a time into
 * a fresh reassembler and watch the outcome of each push.
 */
#include <gtest/gtest.h>

#include "ble/fragmentation.hpp"

using namespace vorn::ble;

namespace {

// Expected headers are built with an explicit length of 2 wherever they hold a zero byte, which
// would otherwise end the literal early.
std::string header_of(const std::string& chunk) {
  return chunk.substr(0, 2);
}

TEST(Fragmentation, SplitsIntoHeaderedChunks) {
  struct Case {
    const char* what;
    std::size_t length;
    std::size_t max_payload;
    std::vector<std::string> headers;
    std::size_t last_payload;
  };
  // The last case: 183 + 183 = 366, so 34 bytes remain for the third chunk, whose header 80 02
  // means "last, index 2". An empty message still yields one chunk, or the receiver would never
  // see it end.
  const Case cases[] = {
      {"empty message", 0, 21, {std::string("\x80\x00", 2)}, 0},
      {"exactly one payload", 21, 21, {std::string("\x80\x00", 2)}, 21},
      {"one byte more", 22, 21, {std::string("\x00\x00", 2), std::string("\x80\x01", 2)}, 1},
      {"400 bytes at 183",
       400,
       183,
       {std::string("\x00\x00", 2), std::string("\x00\x01", 2), std::string("\x80\x02", 2)},
       34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message(c.length, 'm');
    auto chunks = fragment_message(message, c.max_payload);
    // An assertion, because the loop below indexes the expected headers by chunk.
    ASSERT_EQ(chunks.size(), c.headers.size());
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(header_of(chunks[i]), c.headers[i]);
      joined += chunks[i].substr(2);
    }
    EXPECT_EQ(chunks.back().size() - 2, c.last_payload);
    EXPECT_EQ(joined, message);
  }
  // A link size of 20 is raised to 23 before the two header bytes come off, giving 21. The larger
  // sizes just lose the header.
  EXPECT_EQ(max_chunk_payload(20), 21u);
  EXPECT_EQ(max_chunk_payload(185), 183u);
  EXPECT_EQ(max_chunk_payload(507), 505u);
}

TEST(Fragmentation, AtMost32768Chunks) {
  // Three bytes per chunk use up all 15-bit indexes, 0 to 32767. The last header is ff ff: index
  // 32767 with the top bit set.
  std::string message(32768u * 3, 'x');
  auto chunks = fragment_message(message, 3);
  ASSERT_EQ(chunks.size(), 32768u);
  EXPECT_EQ(header_of(chunks.back()), "\xff\xff");
  EXPECT_EQ(header_of(chunks[32766]), std::string("\x7f\xfe", 2));

  // One byte more, 98305, would need index 32768, which does not fit, so the message is refused as
  // a whole.
  message.push_back('x');
  try {
    fragment_message(message, 3);
    FAIL() << "split";
  } catch (const FragmentationError& e) {
    EXPECT_EQ(e.kind(), FragmentationError::Kind::MessageTooLarge);
    EXPECT_STREQ(e.what(), "message too large to fragment (98305 bytes)");
    EXPECT_EQ(e.debug_text(), "MessageTooLarge(98305)");
  }
  // A payload of 0 could never carry the message forward and is refused too.
  EXPECT_THROW(fragment_message("a", 0), FragmentationError);

  // The receiving side takes all 32768 back.
  ChunkReassembler r;
  std::string out;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_EQ(r.push(chunks[i], out), ChunkReassembler::Outcome::Incomplete);
  }
  ASSERT_EQ(r.push(chunks.back(), out), ChunkReassembler::Outcome::Complete);
  EXPECT_EQ(out.size(), 32768u * 3);
}

// Pushes the chunks in turn; returns the outcomes as letters (I ignored,
// . incomplete, C complete) and the last complete message.
std::pair<std::string, std::string> feed(ChunkReassembler& r,
                                         const std::vector<std::string>& chunks) {
  std::string trace;
  std::string message;
  for (const auto& c : chunks) {
    // push overwrites the message when one completes, so after two in a row the second is left and
    // not both joined.
    switch (r.push(c, message)) {
      case ChunkReassembler::Outcome::Ignored:
        trace += 'I';
        break;
      case ChunkReassembler::Outcome::Incomplete:
        trace += '.';
        break;
      case ChunkReassembler::Outcome::Complete:
        trace += 'C';
        break;
    }
  }
  return {trace, message};
}

TEST(Fragmentation, ReassemblyWithControlChunks) {
  using S = std::string;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string trace;
    std::string message;
  };
  // A single ff is a filler and changes nothing. Four dashes are a reset: "old" is dropped and the
  // index starts again at 0, though the outcome is also Ignored. Length alone does not make a
  // reset, as the 4-byte chunk with data shows.
  const Case cases[] = {
      {"empty message", {S("\x80\x00", 2)}, "C", ""},
      {"filler between chunks",
       {S("\x00\x00", 2) + "ab", "\xff", S("\x80\x01", 2) + "c"},
       ".IC",
       "abc"},
      {"reset mid-message",
       {S("\x00\x00", 2) + "old", "----", S("\x00\x00", 2) + "ne", S("\x80\x01", 2) + "w"},
       ".I.C",
       "new"},
      {"4-byte ordinary chunk", {S("\x00\x00", 2) + "AB", S("\x80\x01", 2)}, ".C", "AB"},
      {"two messages in a row", {S("\x80\x00", 2) + "x", S("\x80\x00", 2) + "y"}, "CC", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkReassembler r;
    auto [trace, message] = feed(r, c.chunks);
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Fragmentation, BadChunksAreRefused) {
  using S = std::string;
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string bad;
    std::string text;
    std::string debug;
  };
  // A single byte is a filler only if it is ff, so 00 is too short to be a chunk. Indexes must
  // rise by one from 0; the last-chunk bit does not excuse a wrong index.
  const Case cases[] = {
      {"one byte 0x00",
       {},
       S("\x00", 1),
       "chunk too small (expected >= 2 bytes, got 1)",
       "ChunkTooSmall(1)"},
      {"empty chunk", {}, "", "chunk too small (expected >= 2 bytes, got 0)", "ChunkTooSmall(0)"},
      {"index 0 twice",
       {S("\x00\x00", 2)},
       S("\x00\x00", 2),
       "out-of-order chunk: expected seq 1, got 0",
       "OutOfOrder { expected: 1, actual: 0 }"},
      {"last chunk with index 0 after 0 and 1",
       {S("\x00\x00", 2), S("\x00\x01", 2)},
       S("\x80\x00", 2),
       "out-of-order chunk: expected seq 2, got 0",
       "OutOfOrder { expected: 2, actual: 0 }"},
      {"first chunk not 0",
       {},
       S("\x00\x05", 2),
       "out-of-order chunk: expected seq 0, got 5",
       "OutOfOrder { expected: 0, actual: 5 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkReassembler r;
    // Brings the reassembler to the state in which the bad chunk arrives; its outcomes are not
    // checked here.
    feed(r, c.before);
    std::string out;
    try {
      r.push(c.bad, out);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const FragmentationError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.debug_text(), c.debug);
    }
  }
}

}  // namespace
