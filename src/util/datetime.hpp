// Dates from Unix time, without time zones, and durations as whole milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::util {

// "2023-11-14T22:13:20+00:00": RFC 3339 in UTC with whole seconds and a
// numeric offset. A year outside 0000..9999 gets its sign and at least four
// digits ("+10000-01-01T00:00:00+00:00").
std::string rfc3339_utc_seconds(std::chrono::sys_seconds time);

// Milliseconds from a duration, saturated at the largest unsigned 64-bit value.
std::uint64_t duration_millis(std::chrono::nanoseconds elapsed);

}  // namespace vorn::util
