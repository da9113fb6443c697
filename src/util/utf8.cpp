#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Where the run of well-formed text from `i` ends: at the first byte that
// does not start a valid sequence, or at the end. Logs and listings are
// mostly ASCII, so eight bytes are looked at in one step while they are.
std::size_t valid_run_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    std::size_t len = valid_sequence_length(s, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_run_end(bytes, 0) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (true) {
    std::size_t end = valid_run_end(bytes, i);
    out.append(bytes.substr(i, end - i));
    if (end == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i = end + invalid_prefix_length(bytes, end);
  }
  return out;
}

std::size_t utf8_lossy_source_length(std::string_view bytes, std::size_t decoded) {
  constexpr std::size_t kReplacement = 3;  // U+FFFD
  std::size_t i = 0;
  while (decoded > 0 && i < bytes.size()) {
    const std::size_t end = valid_run_end(bytes, i);
    if (end - i >= decoded) return i + decoded;
    decoded -= end - i;
    if (end == bytes.size()) return end;
    decoded -= std::min(decoded, kReplacement);
    i = end + invalid_prefix_length(bytes, end);
  }
  return i;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorn::util
