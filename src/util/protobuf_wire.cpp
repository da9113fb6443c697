/*
 * Encodes and decodes the protobuf wire format. Writer appends to a byte string; Reader moves a
 * position through a buffer, and its caller reads a key first, then hands that key to the typed
 * reader or to skip(), which consumes the value behind it. Lengths are checked against the bytes
 * left before the position moves over them, and malformed input ends in a DecodeError.
 */
#include "util/protobuf_wire.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/utf8.hpp"

namespace vorn::util::protobuf {

namespace {

const char* wire_type_name(WireType w) {
  // Indexed by the wire type's number, so the order has to follow the protocol's 0 to 5.
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[static_cast<int>(w)];
}

}  // namespace

DecodeError::DecodeError(std::string fault) : Error(fault), fault_(std::move(fault)) {
  render();
}

// Levels print in the order they were pushed, ahead of the fault: pushing A.b and then C.d gives
// "A.b: C.d: " before it.
void DecodeError::push_context(std::string_view message, std::string_view field) {
  levels_.push_back(fmt::format("{}.{}", message, field));
  render();
}

void DecodeError::render() {
  text_ = "failed to decode Protobuf message: ";
  for (const auto& level : levels_) {
    text_ += level;
    text_ += ": ";
  }
  text_ += fault_;
}

// Uses the same loop condition as Writer::varint, so the two agree: 127 takes one byte, 128 takes
// two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02.
void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::key(std::uint32_t field, WireType wire) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire));
}

void Writer::varint_field(std::uint32_t field, std::uint64_t v) {
  key(field, WireType::Varint);
  varint(v);
}

void Writer::bytes_field(std::uint32_t field, std::string_view bytes) {
  key(field, WireType::LengthDelimited);
  varint(bytes.size());
  out_.append(bytes);
}

std::uint64_t Reader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= buf_.size()) throw DecodeError("invalid varint");
    auto byte = static_cast<std::uint8_t>(buf_[pos_++]);
    // Nine bytes have filled 63 bits, so the tenth may add only the top one; a larger value would
    // overflow 64 bits or ask for an eleventh byte.
    if (i == 9 && byte > 1) throw DecodeError("invalid varint");
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return v;
  }
  throw DecodeError("invalid varint");
}

std::uint64_t Reader::fixed64() {
  auto b = bytes(8);
  std::uint64_t v = 0;
  // The wire order is little-endian, so the last byte is taken first and ends up highest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::string_view Reader::bytes(std::size_t n) {
  // Comparing with what is left, rather than adding n to pos_, cannot overflow.
  if (n > buf_.size() - pos_) throw DecodeError("buffer underflow");
  auto out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Reader::delimited() {
  std::uint64_t len = varint();
  // Checked at 64 bits, before the cast could shorten the length where size_t is narrower.
  if (len > buf_.size() - pos_) throw DecodeError("buffer underflow");
  return bytes(static_cast<std::size_t>(len));
}

// Reads a length and returns the absolute position where that region stops; the caller reads up to
// it and then calls end_region, which catches a last value that ran past it.
std::size_t Reader::region_end() {
  std::uint64_t len = varint();
  if (len > buf_.size() - pos_) throw DecodeError("buffer underflow");
  return pos_ + static_cast<std::size_t>(len);
}

void Reader::end_region(std::size_t end) const {
  if (pos_ != end) throw DecodeError("delimited length exceeded");
}

Key Reader::key() {
  std::uint64_t k = varint();
  if (k > std::numeric_limits<std::uint32_t>::max()) {
    throw DecodeError(fmt::format("invalid key value: {}", k));
  }
  // The low three bits are the wire type, the rest the field number: 10 is type 2, field 1.
  auto wire = static_cast<int>(k & 7);
  if (wire > 5) throw DecodeError(fmt::format("invalid wire type value: {}", wire));
  auto field = static_cast<std::uint32_t>(k >> 3);
  if (field == 0) throw DecodeError("invalid tag value: 0");
  return {static_cast<WireType>(wire), field};
}

void Reader::skip(Key key, int depth_left) {
  switch (key.wire) {
    case WireType::Varint:
      varint();
      return;
    case WireType::SixtyFourBit:
      bytes(8);
      return;
    case WireType::LengthDelimited:
      delimited();
      return;
    case WireType::ThirtyTwoBit:
      bytes(4);
      return;
    case WireType::EndGroup:
      throw DecodeError("unexpected end group tag");
    case WireType::StartGroup:
      // Each nested group uses up one level, which bounds the recursion that input can cause.
      if (depth_left <= 0) throw DecodeError("recursion limit reached");
      while (true) {
        Key inner = this->key();
        if (inner.wire == WireType::EndGroup) {
          if (inner.field != key.field) throw DecodeError("unexpected end group tag");
          return;
        }
        skip(inner, depth_left - 1);
      }
  }
}

void expect_wire(WireType found, WireType wanted) {
  if (found != wanted) {
    throw DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                                  wire_type_name(wanted)));
  }
}

std::uint32_t Reader::uint32(Key key) {
  expect_wire(key.wire, WireType::Varint);
  return static_cast<std::uint32_t>(varint());
}

std::int32_t Reader::int32(Key key) {
  // A negative number arrives sign-extended to 64 bits; keeping the low 32 restores it, so ten
  // bytes for -1 become 0xFFFFFFFF and then -1.
  return static_cast<std::int32_t>(uint32(key));
}

bool Reader::boolean(Key key) {
  expect_wire(key.wire, WireType::Varint);
  return varint() != 0;
}

std::string Reader::byte_string(Key key) {
  expect_wire(key.wire, WireType::LengthDelimited);
  return std::string(delimited());
}

std::string Reader::text(Key key) {
  expect_wire(key.wire, WireType::LengthDelimited);
  auto bytes = delimited();
  if (!is_valid_utf8(bytes)) throw DecodeError("invalid string value: data is not UTF-8 encoded");
  return std::string(bytes);
}

// Takes both encodings of a repeated field, a packed run or a single value per key, and adds to
// what out already holds, so a field split over several keys accumulates.
void Reader::append_int32(Key key, std::vector<std::int32_t>& out) {
  if (key.wire == WireType::LengthDelimited) {
    std::size_t end = region_end();
    while (pos_ < end)
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(varint())));
    end_region(end);
    return;
  }
  out.push_back(int32(key));
}

}  // namespace vorn::util::protobuf
