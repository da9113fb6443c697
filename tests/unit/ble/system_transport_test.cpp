/*
 * Pins the MTU arithmetic, the state of a transport that has not connected, and the reading of
 * headset serials and models from advertised data.
 */
#include <gtest/gtest.h>

#include "ble/system_transport.hpp"

using namespace vorn::ble;

namespace {

TEST(BluetoothTransport, PayloadSizeForTheNegotiatedMtu) {
  // Above 23 the payload is the MTU less 5, but at least 20: 24 would give 19 and is raised to 20,
  // while 26 gives 21. At 0 and 23 the answer is 507.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 507}, {23, 507}, {24, 20}, {25, 20}, {26, 21}, {185, 180}, {517, 512}};
  for (auto [mtu, size] : cases) EXPECT_EQ(payload_size_for_mtu(mtu), size) << mtu;
  SystemBleTransport fresh;
  EXPECT_EQ(fresh.mtu(), 507);
  EXPECT_FALSE(fresh.is_connected());
  EXPECT_STREQ(
      [&] {
        try {
          fresh.write_chunk("x");
        } catch (const BleError& e) {
          return e.what();
        }
        return "written";
      }(),
      "device disconnected");
}

// One write carries the MTU less its 3-byte header, whatever the payload
// size above says (23 gives a payload size of 507 but writes of 20).
TEST(BluetoothTransport, WriteLimitForTheNegotiatedMtu) {
  // An MTU of 0 counts as 23, so its limit is 20 as well.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 20}, {23, 20}, {24, 21}, {25, 22}, {26, 23}, {185, 182}, {517, 514}};
  for (auto [mtu, limit] : cases) EXPECT_EQ(write_limit_for_mtu(mtu), limit) << mtu;
  EXPECT_EQ(SystemBleTransport().write_limit(), kNoWriteLimit);
}

TEST(BluetoothTransport, ModelsAndSerials) {
  const std::pair<const char*, const char*> models[] = {
      {"1PA0123", "Vyrel Alder"},  {"1WM9", "Vyrel Birch"}, {"23xC1", "Vyrel Cedar"},
      {"23C", "Unknown Vyrel"},    {"2G9C", "Vyrel Hazel"}, {"34AC", "Vyrel Laurel"},
      {"45", "Vyrel Laurel Kesh"}, {"1", "Unknown Vyrel"},  {"1pa0123", "Unknown Vyrel"},
      {"", "Unknown Vyrel"}};
  for (auto [serial, model] : models)
    EXPECT_STREQ(headset_model_from_serial(serial), model) << serial;

  // The first two bytes are dropped, so "ab" leaves no serial.
  EXPECT_EQ(parse_serial("ab"), std::nullopt);
  EXPECT_EQ(parse_serial("ab1PA"), "1PA");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(parse_serial("ab\xff"
                         "1"),
            "\xef\xbf\xbd"
            "1");
  // The empty first entry is passed over for the next one.
  EXPECT_EQ(serial_from_manufacturer_data({{0x0001, ""}, {0x0002, "1WM7"}}), "1WM7");
  EXPECT_EQ(serial_from_manufacturer_data({{0x0001, ""}}), std::nullopt);
}

}  // namespace
