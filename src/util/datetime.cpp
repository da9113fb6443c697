#include "util/datetime.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace vorn::util {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01, for any count
// (the standard calendar types stop at year 32767).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string rfc3339_utc_seconds(std::chrono::sys_seconds time) {
  const std::int64_t secs = time.time_since_epoch().count();
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  std::string year =
      d.year >= 0 && d.year <= 9999 ? fmt::format("{:04}", d.year) : fmt::format("{:+05}", d.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, d.month, d.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::uint64_t duration_millis(std::chrono::nanoseconds elapsed) {
  // A nanosecond count in 64 bits always fits in 64-bit milliseconds; the
  // saturation guards the conversion should the clock's period ever grow.
  auto ns = std::max<std::chrono::nanoseconds::rep>(0, elapsed.count());
  auto secs = static_cast<std::uint64_t>(ns / 1000000000);
  auto rest = static_cast<std::uint64_t>(ns % 1000000000) / 1000000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - rest) / 1000) return kMax;
  return secs * 1000 + rest;
}

}  // namespace vorn::util
