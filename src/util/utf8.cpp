#include "util/utf8.hpp"

namespace vorn::util {

namespace {

// Length of the valid sequence starting at `i`, or 0 when the bytes there do
// not start a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return len;
}

// Bytes consumed by one replacement character: the longest prefix of a
// sequence that could still have been valid (so "\xE2\x82" becomes one U+FFFD).
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  for (std::size_t end = 2; end <= 4 && i + end <= s.size(); ++end) {
    std::string_view head = s.substr(i, end);
    // Pad with continuation bytes and see whether the prefix could be valid.
    std::string probe(head);
    probe.append(4 - end, '\x80');
    std::size_t need = valid_sequence_length(probe, 0);
    if (need == 0 || need < end) break;
    n = end;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = valid_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = valid_sequence_length(bytes, i);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix_length(bytes, i);
    }
  }
  return out;
}

}  // namespace vorn::util
