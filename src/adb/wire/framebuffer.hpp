// The framebuffer service's reply (a header describing the pixel layout, then
// the pixels) turned into a PNG image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adb/wire/stream.hpp"

namespace vorn::adb::wire {

struct FramebufferFormat {
  std::uint32_t version = 0;
  std::uint32_t bpp = 0;
  std::uint32_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t red_offset = 0, red_length = 0;
  std::uint32_t blue_offset = 0, blue_length = 0;
  std::uint32_t green_offset = 0, green_length = 0;
  std::uint32_t alpha_offset = 0, alpha_length = 0;
};

// Reads the header and the pixels from the stream and encodes them.
std::string read_framebuffer_png(Stream& stream);
// Pixels in the given layout to tightly packed 8-bit RGBA.
std::string framebuffer_to_rgba(const FramebufferFormat& format, std::string_view pixels);
// 8-bit RGBA rows to PNG bytes.
std::string encode_png_rgba(std::uint32_t width, std::uint32_t height, std::string_view rgba);

}  // namespace vorn::adb::wire
