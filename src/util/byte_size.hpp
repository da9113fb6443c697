// Byte counts as people read them: "0 B", "1.0 KiB", "1.50 MiB", "2.00 GiB".
#pragma once

#include <cstdint>
#include <string>

namespace vorn::util {

// Two decimals for GiB and MiB, one for KiB, none for bytes; the last digit
// shown is the nearest value.
std::string format_bytes(std::uint64_t n);

}  // namespace vorn::util
