// One telemetry event as a tool hands it to the session: a name, extra
// properties and the time it was made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::devtelemetry {

// A property value: text, signed or unsigned integer, float or boolean.
using ExtraValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Event {
  std::string event_name;
  std::map<std::string, ExtraValue, std::less<>> extras;
  double timestamp = 0;  // seconds since 1970 with fraction; 0 before 1970

  // Named `name`, no extras, stamped now.
  explicit Event(std::string name);

  // Add or replace one property; they return the event so calls chain.
  Event& with_extra(std::string key, std::string value);
  Event& with_extra_value(std::string key, ExtraValue value);
};

// The system clock as fractional Unix seconds; 0 before 1970.
double unix_seconds_now();

// The extras as one compact JSON object ("{}" when empty).
std::string encode_extras(const Event& event);

// The shortest text that reads back to `value`: whole values keep ".0",
// large and small magnitudes take an exponent ("1e16", "1.5e-7"); NaN and
// the infinities are "null".
std::string format_float(double value);

}  // namespace vorn::devtelemetry
