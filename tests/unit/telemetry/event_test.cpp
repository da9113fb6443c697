/*
 * Checks how an event encodes its extra properties as JSON, what happens when a key is set twice,
 * and where its timestamp comes from. The expected encodings are exact strings, so a change in
 * number format or escaping shows here.
 */
#include "devtelemetry/event.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace vorn::devtelemetry;

TEST(TelemetryEvent, ExtrasAsCompactJson) {
  struct Case {
    ExtraValue value;
    std::string json;
  };
  // Doubles keep a decimal point or an exponent, so 1.0 never reads as an integer; the switch to
  // exponents lies between 1e15 and 1e16. NaN and infinity have no JSON form and become null.
  const Case cases[] = {
      {std::string("plain"), R"("plain")"},
      {std::string("q\"b\\s/\u00e9\u2713"), "\"q\\\"b\\\\s/\u00e9\u2713\""},
      {std::string("\b\f\n\r\t\x01\x1f\x7f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\""},
      {std::string("bad\xff"), "\"bad\xef\xbf\xbd\""},
      {std::int64_t{-42}, "-42"},
      {std::int64_t{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1700000000.75, "1700000000.75"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-7"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {true, "true"},
      {false, "false"},
  };
  for (const auto& c : cases) {
    Event e("x");
    e.with_extra_value("k", c.value);
    EXPECT_EQ(encode_extras(e), "{\"k\":" + c.json + "}");
  }
  Event empty("x");
  EXPECT_EQ(encode_extras(empty), "{}");
}

TEST(TelemetryEvent, LaterValueUnderAKeyReplacesTheFirst) {
  Event e("name");
  e.with_extra("a", "1").with_extra("b", "2").with_extra("a", "3");
  e.with_extra_value("n", std::int64_t{1}).with_extra_value("n", true);
  EXPECT_EQ(encode_extras(e), R"({"a":"3","b":"2","n":true})");
  EXPECT_EQ(e.event_name, "name");
}

TEST(TelemetryEvent, StampedWithTheSystemClock) {
  const double before = unix_seconds_now();
  Event e("x");
  // Bracketed by two clock readings.
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, unix_seconds_now());
  EXPECT_GT(e.timestamp, 1.6e9);
}
