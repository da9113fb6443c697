// Percent-encoding for URLs built by the program, and its reading.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::util {

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
// Name=value pairs in that form, joined by "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// RFC 3986: unreserved characters (letters, digits, "-._~") stay, every other
// byte, space included, becomes "%XX".
std::string percent_encode(std::string_view text);

// The bytes "%XX" (two hexadecimal digits, either case) stand for; every
// other character, a "%" without two digits after it included, stays as it is.
std::string percent_decode(std::string_view text);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hex_value(char c);

}  // namespace vorn::util
