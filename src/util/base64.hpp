// Base64 with the standard alphabet and "=" padding (RFC 4648).
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

std::string base64_encode(std::string_view bytes);

}  // namespace vorn::util
