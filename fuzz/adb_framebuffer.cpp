// The framebuffer service's reply: a header describing the pixel layout, then
// the pixels, turned into a PNG image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adb/wire/framebuffer.hpp"
#include "adb/wire/memory_stream.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    adb::wire::testing::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
    adb::wire::read_framebuffer_png(stream);
  } catch (const Error&) {
  }
  return 0;
}
