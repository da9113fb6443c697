// The host server's replies: a status (OKAY, or FAIL with a length-prefixed
// message), a length-prefixed answer, and the device and forward listings
// carried in such answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adb/device.hpp"
#include "adb/wire/device.hpp"
#include "adb/wire/memory_stream.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    adb::wire::testing::MemoryStream stream(bytes);
    stream.read_status();
    auto answer = stream.read_length_prefixed();
    adb::parse_devices_output(answer);
  } catch (const Error&) {
  }
  try {
    adb::parse_devices_output(bytes);
  } catch (const Error&) {
  }
  try {
    adb::wire::parse_forward_list(bytes);
  } catch (const Error&) {
  }
  return 0;
}
