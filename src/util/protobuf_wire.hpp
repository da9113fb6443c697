// Protobuf binary wire format: a writer and a reader whose faults carry the
// standard decoder's texts, with the message and field names of each level
// that was being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorn::util::protobuf {

enum class WireType : int {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "failed to decode Protobuf message: " + "Message.field: " per level (the
// innermost first) + the fault.
class DecodeError : public Error {
 public:
  explicit DecodeError(std::string fault);

  // Called while the error leaves the field `message`.`field`.
  void push_context(std::string_view message, std::string_view field);

  const std::string& fault() const { return fault_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void render();

  std::string fault_;
  std::vector<std::string> levels_;
  std::string text_;
};

inline constexpr int kRecursionLimit = 100;

std::size_t varint_size(std::uint64_t v);

// Appends fields to a byte string. Integers are written as the wire sees them:
// an int32 is sign-extended to 64 bits by its caller.
class Writer {
 public:
  void varint(std::uint64_t v);
  void key(std::uint32_t field, WireType wire);
  void varint_field(std::uint32_t field, std::uint64_t v);
  void bytes_field(std::uint32_t field, std::string_view bytes);

  std::string& bytes() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

struct Key {
  WireType wire;
  std::uint32_t field;
};

// Reads one buffer. Nested regions are read from the same reader: their end
// comes from `region_end` and is checked with `end_region`.
class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}

  bool at(std::size_t end) const { return pos_ >= end; }
  bool at_end() const { return pos_ >= buf_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return buf_.size(); }

  std::uint64_t varint();
  std::uint64_t fixed64();  // little-endian
  std::string_view bytes(std::size_t n);
  std::string_view delimited();
  std::size_t region_end();
  void end_region(std::size_t end) const;
  Key key();
  // Skips a field of a number this reader does not know.
  void skip(Key key, int depth_left = kRecursionLimit);

  // Typed reads that check the key's wire type first.
  std::uint32_t uint32(Key key);
  std::int32_t int32(Key key);
  bool boolean(Key key);
  std::string byte_string(Key key);
  std::string text(Key key);  // UTF-8 checked
  // A repeated 32-bit varint, packed or one per key.
  void append_int32(Key key, std::vector<std::int32_t>& out);

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
};

// Fails with "invalid wire type: Found (expected Wanted)" when they differ.
void expect_wire(WireType found, WireType wanted);

// Runs `read` and names `message`.`field` on a decode error leaving it.
template <typename F>
void in_field(std::string_view message, std::string_view field, F&& read) {
  try {
    read();
  } catch (DecodeError& e) {
    e.push_context(message, field);
    throw;
  }
}

}  // namespace vorn::util::protobuf
