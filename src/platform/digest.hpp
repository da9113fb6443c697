// Message digests of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

// The 32 bytes of the SHA-256 digest.
std::string sha256(std::string_view bytes);

}  // namespace vorn::platform
