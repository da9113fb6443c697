/*
 * Pins the exact output of the URL encoders and the eviction rules of the TTL cache. Encodings are
 * compared with literal strings, and the percent form is also decoded back. The cache runs on a
 * hand-moved clock, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "util/ttl_cache.hpp"
#include "util/url.hpp"

namespace vorn::util {
namespace {

TEST(UrlEncoding, FormAndPercentForms) {
  // Columns are input, form encoding, percent encoding; they differ on space, "*" and "~".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"hand tracking", "hand+tracking", "hand%20tracking"},
      {"a*-._~", "a*-._%7E", "a%2A-._~"},
      {"x/y?z=1&w", "x%2Fy%3Fz%3D1%26w", "x%2Fy%3Fz%3D1%26w"},
      {"\xC3\xA9+", "%C3%A9%2B", "%C3%A9%2B"},
      {"AZaz09 /\\\"", "AZaz09+%2F%5C%22", "AZaz09%20%2F%5C%22"},
      {"", "", ""},
  };
  for (const auto& [text, form, percent] : cases) {
    EXPECT_EQ(form_urlencode(text), form) << text;
    EXPECT_EQ(percent_encode(text), percent) << text;
    EXPECT_EQ(percent_decode(percent), text) << percent;
  }
  // Lower-case digits decode too; a "%" without two digits after it stays.
  EXPECT_EQ(percent_decode("%c3%a9%2f"), "\xC3\xA9/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // A failed "%" consumes only itself: the second "%" stays, and the third still starts "%41",
  // giving "A".
  EXPECT_EQ(percent_decode("%g0%%41"), "%g0%A");
  EXPECT_EQ(form_urlencode({{"q", "a b"}, {"limit", "20"}}), "q=a+b&limit=20");
}

TEST(TtlCache, ExpiryAndCapacity) {
  auto now = std::chrono::steady_clock::time_point{};
  // The lambda captures now by reference, so advancing it ages entries without sleeping.
  TtlCache<std::string, int> cache(2, std::chrono::seconds(10), [&] { return now; });
  cache.put("a", 1);
  now += std::chrono::seconds(5);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1);  // reading does not extend its life
  now += std::chrono::seconds(5);
  // Stored at 0 s, "a" is gone at exactly 10 s; "b", stored at 5 s, is only 5 s old.
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), 2);
  cache.put("c", 3);  // the expired entry makes room
  EXPECT_EQ(cache.get("b"), 2);
  EXPECT_EQ(cache.size(), 2u);
  cache.put("d", 4);  // none expired: the earliest stored goes
  // "b" goes despite being read just before, so reads don't affect eviction order either.
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.get("c"), 3);
  EXPECT_EQ(cache.get("d"), 4);
  cache.put("c", 5);  // a store replaces
  EXPECT_EQ(cache.get("c"), 5);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace vorn::util
