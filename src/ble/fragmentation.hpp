// Cutting setup messages into chunks that fit one characteristic value, and
// joining the chunks read from the headset into messages again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorn::ble {

class FragmentationError : public Error {
 public:
  enum class Kind { ChunkTooSmall, OutOfOrder, MessageTooLarge };

  static FragmentationError chunk_too_small(std::size_t length);
  static FragmentationError out_of_order(std::uint16_t expected, std::uint16_t actual);
  static FragmentationError message_too_large(std::size_t length);

  Kind kind() const { return kind_; }
  std::size_t length() const { return length_; }
  std::uint16_t expected() const { return expected_; }
  std::uint16_t actual() const { return actual_; }
  // "ChunkTooSmall(1)", "OutOfOrder { expected: 1, actual: 0 }".
  std::string debug_text() const;

 private:
  FragmentationError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
  std::size_t length_ = 0;
  std::uint16_t expected_ = 0;
  std::uint16_t actual_ = 0;
};

inline constexpr std::size_t kMaxChunksPerMessage = 0x8000;

// The largest payload per chunk for a link of `mtu` payload bytes: never less
// than 21, so that a chunk is at least 23 bytes.
std::size_t max_chunk_payload(std::uint16_t mtu);

// Throws FragmentationError (MessageTooLarge).
std::vector<std::string> fragment_message(std::string_view message, std::size_t max_payload);

class ChunkReassembler {
 public:
  enum class Outcome { Ignored, Incomplete, Complete };

  // Complete hands the message out through `message`. Throws
  // FragmentationError; the state is then as it was before the chunk.
  Outcome push(std::string_view chunk, std::string& message);

 private:
  std::string buffer_;
  std::uint16_t expected_ = 0;
};

}  // namespace vorn::ble
