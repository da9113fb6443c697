// Framebuffer replies of every header version become PNG images whose
// decoded pixels are the device's colours; replies that cannot be right are
// refused instead of producing a wrong picture.
#include "adb/wire/framebuffer.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "memory_stream.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;

namespace {

struct Decoded {
  unsigned width = 0, height = 0;
  std::string rgba;
};

// The pixel format is set between the two libpng calls: the first fills in the dimensions, and
// PNG_IMAGE_SIZE needs both. A 2 by 1 picture in RGBA takes 8 bytes. Row stride 0 means rows
// without padding.
Decoded decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  Decoded d{image.width, image.height, std::string(PNG_IMAGE_SIZE(image), '\0')};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr));
  return d;
}

TEST(Framebuffer, EveryHeaderVersionGivesTheDevicesColours) {
  // Two pixels, pure red then half-transparent blue, in each layout.
  struct Case {
    const char* name;
    std::string reply;
    // RGBA bytes, whatever order the device used. Without an alpha channel a pixel is opaque, so
    // the 0x12 in the RGBX case becomes 0xff. In RGB 565 the bytes 00 f8 are the little-endian
    // 0xf800, whose top five bits are all set: red widens from 31 to 255.
    std::string expected;
  } cases[] = {
      {"v1 RGBA 8888",
       u32s({1, 32, 8, 2, 1, 0, 8, 16, 8, 8, 8, 24, 8}) +
           std::string("\xff\0\0\xff\0\0\xff\x80", 8),
       std::string("\xff\0\0\xff\0\0\xff\x80", 8)},
      {"v2 BGRA 8888 with a colour space",
       u32s({2, 32, 0, 8, 2, 1, 16, 8, 0, 8, 8, 8, 24, 8}) +
           std::string("\0\0\xff\xff\xff\0\0\x80", 8),
       std::string("\xff\0\0\xff\0\0\xff\x80", 8)},
      {"v1 RGBX 8888 without alpha",
       u32s({1, 32, 8, 2, 1, 0, 8, 16, 8, 8, 8, 24, 0}) +
           std::string("\xff\0\0\x00\0\0\xff\x12", 8),
       std::string("\xff\0\0\xff\0\0\xff\xff", 8)},
      {"v16 RGB 565", u32s({16, 4, 2, 1}) + std::string("\x00\xf8\x1f\x00", 4),
       std::string("\xff\0\0\xff\0\0\xff\xff", 8)},
  };
  for (auto& c : cases) {
    MemoryStream stream(c.reply);
    auto decoded = decode_png(read_framebuffer_png(stream));
    EXPECT_EQ(decoded.width, 2u) << c.name;
    EXPECT_EQ(decoded.height, 1u) << c.name;
    EXPECT_EQ(decoded.rgba, c.expected) << c.name;
  }
}

// The disagreeing size claims 12 bytes where two 4-byte pixels make 8. The absurd dimensions need
// 2^34 bytes, which wraps to 0 in 32 bits and would then match the stated size of 0. In the 16-bit
// pixel, blue starts at bit 16, past its end.
TEST(Framebuffer, ImpossibleRepliesAreRefused) {
  struct Case {
    const char* name;
    std::string reply;
    // Protocol marks a header that is unknown or contradicts itself; Closed marks a consistent one
    // whose pixels stop early, here after 3 of 8 bytes.
    WireErrorKind kind;
  } cases[] = {
      {"unknown version", u32s({3, 32, 4, 1, 1}), WireErrorKind::Protocol},
      {"size disagrees with the dimensions", u32s({1, 32, 12, 2, 1, 0, 8, 16, 8, 8, 8, 24, 8}),
       WireErrorKind::Protocol},
      {"absurd dimensions", u32s({1, 32, 0, 65536, 65536, 0, 8, 16, 8, 8, 8, 24, 8}),
       WireErrorKind::Protocol},
      {"channel outside the pixel", u32s({1, 16, 4, 2, 1, 0, 8, 16, 8, 8, 8, 24, 8}) + "abcd",
       WireErrorKind::Protocol},
      {"pixels cut short", u32s({1, 32, 8, 2, 1, 0, 8, 16, 8, 8, 8, 24, 8}) + "abc",
       WireErrorKind::Closed},
  };
  for (auto& c : cases) {
    MemoryStream stream(c.reply);
    auto e = error_of([&] { read_framebuffer_png(stream); });
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
  }
}

}  // namespace
