/*
 * Two encoders that share one escape routine but keep different bytes: a space is "%20" in
 * percent_encode and "+" in a form body.
 */
#include "auth/url_encoding.hpp"

namespace vorn::auth {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Plain ASCII ranges, so no locale applies and bytes from 0x80 up are escaped.
bool alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Byte 0xE9 gives digits 14 and 9, so "%E9".
void escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string form_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      escape(out, c);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      escape(out, c);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least "=", so out is empty only before the first.
    if (!out.empty()) out += '&';
    out += form_component(name) + "=" + form_component(value);
  }
  return out;
}

}  // namespace vorn::auth
