// Percent-encoding of the sign-in's URLs and form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::auth {

// RFC 3986: letters, digits and "-._~" stay, every other byte is "%XX"
// (upper-case hex).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space is "+", every other byte "%XX"; pairs joined by "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vorn::auth
