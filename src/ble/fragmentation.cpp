/*
 * Splits a message into numbered chunks and rebuilds it on the other side. Each chunk starts with
 * a big-endian 16-bit header: the top bit marks the last chunk, the low 15 bits hold its index
 * from 0. fragment_message writes these headers, and ChunkReassembler checks them one by one,
 * accepting strictly rising indexes.
 */
#include "ble/fragmentation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::ble {

FragmentationError FragmentationError::chunk_too_small(std::size_t length) {
  FragmentationError e(Kind::ChunkTooSmall,
                       fmt::format("chunk too small (expected >= 2 bytes, got {})", length));
  e.length_ = length;
  return e;
}

FragmentationError FragmentationError::out_of_order(std::uint16_t expected, std::uint16_t actual) {
  FragmentationError e(Kind::OutOfOrder, fmt::format("out-of-order chunk: expected seq {}, got {}",
                                                     expected, actual));
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

FragmentationError FragmentationError::message_too_large(std::size_t length) {
  FragmentationError e(Kind::MessageTooLarge,
                       fmt::format("message too large to fragment ({} bytes)", length));
  e.length_ = length;
  return e;
}

std::string FragmentationError::debug_text() const {
  switch (kind_) {
    case Kind::ChunkTooSmall:
      return fmt::format("ChunkTooSmall({})", length_);
    case Kind::OutOfOrder:
      return fmt::format("OutOfOrder {{ expected: {}, actual: {} }}", expected_, actual_);
    case Kind::MessageTooLarge:
      return fmt::format("MessageTooLarge({})", length_);
  }
  return {};
}

// An MTU of 185 gives 183; 0 is raised to 23 and gives 21.
std::size_t max_chunk_payload(std::uint16_t mtu) {
  return static_cast<std::size_t>(std::max<std::uint16_t>(mtu, 23)) - 2;
}

std::vector<std::string> fragment_message(std::string_view message, std::size_t max_payload) {
  if (max_payload == 0) throw FragmentationError::message_too_large(message.size());
  // Division rounded up: 50 bytes at 21 each make 2 full pieces and a rest of 8, so n is 3 and the
  // headers are 0x0000, 0x0001 and 0x8002.
  std::size_t n = message.size() / max_payload + (message.size() % max_payload != 0 ? 1 : 0);
  if (n > kMaxChunksPerMessage) throw FragmentationError::message_too_large(message.size());
  // An empty message still needs a chunk to carry the last flag. The length is given because the
  // literal contains a zero byte.
  if (n == 0) return {std::string("\x80\x00", 2)};

  std::vector<std::string> chunks;
  chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto piece = message.substr(i * max_payload, max_payload);
    auto header = static_cast<std::uint16_t>(i | (i + 1 == n ? 0x8000 : 0));
    std::string chunk;
    chunk.reserve(2 + piece.size());
    chunk.push_back(static_cast<char>(header >> 8));
    chunk.push_back(static_cast<char>(header & 0xFF));
    chunk.append(piece);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

ChunkReassembler::Outcome ChunkReassembler::push(std::string_view chunk, std::string& message) {
  if (chunk == "----") {
    buffer_.clear();
    expected_ = 0;
    return Outcome::Ignored;
  }
  // Checked before the size test, which would reject a single byte. Unlike the dashes, it leaves a
  // partly joined message in place.
  if (chunk.size() == 1 && static_cast<std::uint8_t>(chunk[0]) == 0xFF) return Outcome::Ignored;
  if (chunk.size() < 2) throw FragmentationError::chunk_too_small(chunk.size());

  auto header = static_cast<std::uint16_t>((static_cast<std::uint8_t>(chunk[0]) << 8) |
                                           static_cast<std::uint8_t>(chunk[1]));
  auto index = static_cast<std::uint16_t>(header & 0x7FFF);
  // A repeated chunk fails here as well as a skipped one. Nothing has been changed yet at this
  // point.
  if (index != expected_) throw FragmentationError::out_of_order(expected_, index);
  buffer_.append(chunk.substr(2));
  // After index 0x7FFF this becomes 0x8000, which no 15-bit index can match, so a message cannot
  // run past the limit.
  expected_ = static_cast<std::uint16_t>(index + 1);
  if (!(header & 0x8000)) return Outcome::Incomplete;

  message = std::move(buffer_);
  // A moved-from string has no guaranteed content, so it is cleared before the next message.
  buffer_.clear();
  expected_ = 0;
  return Outcome::Complete;
}

}  // namespace vorn::ble
