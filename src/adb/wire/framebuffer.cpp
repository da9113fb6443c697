/*
 * Reads a raw screen image from a stream and returns it as PNG bytes. The header is parsed field
 * by field into a layout description, which is checked before its numbers size a read or a shift;
 * the pixels are then converted to RGBA and written row by row through libpng. The conversion
 * checks the layout again because it can also be called on its own. A layout that cannot be
 * decoded ends in a Protocol error, an encoder failure in an Io error.
 */
#include "adb/wire/framebuffer.hpp"

#include <png.h>
#include <zlib.h>

#include <fmt/format.h>

#include "adb/wire/error.hpp"

namespace vorn::adb::wire {

namespace {

// No real screen comes near this; it bounds what a confused peer can make us allocate.
constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;

[[noreturn]] void bad_format(const std::string& why) {
  throw WireError(WireErrorKind::Protocol, fmt::format("unsupported framebuffer: {}", why));
}

// Zero length must return first: its offset may equal the pixel width, and shifting by 32 is
// undefined. For a present channel check_layout keeps the offset below 32 and the length at 8 or
// less. Narrow values are scaled with rounding, so a 6-bit 32 becomes (32 * 255 + 31) / 63 = 130.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return 0;
  auto value = (pixel >> offset) & ((1u << length) - 1);
  if (length >= 8) return static_cast<std::uint8_t>(value >> (length - 8));
  // Spread a narrow channel over the full range (5 bits: 31 -> 255).
  return static_cast<std::uint8_t>((value * 255 + ((1u << length) - 1) / 2) / ((1u << length) - 1));
}

// The layout can be decoded: checked before any pixel is read.
void check_layout(const FramebufferFormat& f) {
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  std::uint64_t count = std::uint64_t{f.width} * f.height;
  if (f.width == 0 || f.height == 0 || count > kMaxPixels) {
    bad_format(fmt::format("{}x{} pixels", f.width, f.height));
  }
  // Whole bytes per pixel only, so that bpp / 8 is exact wherever sizes are computed.
  if (f.bpp != 16 && f.bpp != 24 && f.bpp != 32)
    bad_format(fmt::format("{} bits per pixel", f.bpp));
  // An offset equal to bpp passes only with length 0, which marks a channel as absent.
  for (auto [offset, length] : {std::pair{f.red_offset, f.red_length},
                                {f.green_offset, f.green_length},
                                {f.blue_offset, f.blue_length},
                                {f.alpha_offset, f.alpha_length}}) {
    // Compared without adding: a peer's offset near 2^32 would wrap the sum.
    if (length > 8 || offset > f.bpp || length > f.bpp - offset) {
      bad_format("channel outside the pixel");
    }
  }
}

}  // namespace

std::string framebuffer_to_rgba(const FramebufferFormat& f, std::string_view pixels) {
  check_layout(f);
  std::uint64_t count = std::uint64_t{f.width} * f.height;
  auto bytes_per_pixel = f.bpp / 8;
  // Extra bytes are tolerated and ignored here. The product cannot overflow, since check_layout
  // bounds count.
  if (pixels.size() < count * bytes_per_pixel) bad_format("fewer pixel bytes than the size says");

  std::string rgba(count * 4, '\0');
  auto* out = reinterpret_cast<unsigned char*>(rgba.data());
  auto* in = reinterpret_cast<const unsigned char*>(pixels.data());
  if (f.bpp == 32 && f.red_offset == 0 && f.green_offset == 8 && f.blue_offset == 16 &&
      f.red_length == 8 && f.green_length == 8 && f.blue_length == 8 &&
      (f.alpha_length == 0 || (f.alpha_offset == 24 && f.alpha_length == 8))) {
    // The layout of nearly every device: already RGBA in memory.
    std::copy(in, in + count * 4, out);
    // Without an alpha channel the copied fourth byte is only padding, so it is overwritten to
    // make the image opaque.
    if (f.alpha_length == 0) {
      for (std::uint64_t i = 0; i < count; ++i) out[i * 4 + 3] = 255;
    }
    return rgba;
  }
  for (std::uint64_t i = 0; i < count; ++i, in += bytes_per_pixel, out += 4) {
    std::uint32_t pixel = 0;
    // The first byte in memory is the lowest of the pixel. RGB 565 bytes 00 F8 give 0xF800, whose
    // top five bits are 31, so red becomes 255.
    for (std::uint32_t b = 0; b < bytes_per_pixel; ++b) pixel |= std::uint32_t{in[b]} << (8 * b);
    out[0] = channel(pixel, f.red_offset, f.red_length);
    out[1] = channel(pixel, f.green_offset, f.green_length);
    out[2] = channel(pixel, f.blue_offset, f.blue_length);
    // channel returns 0 for an absent channel, which would make the whole image transparent.
    out[3] = f.alpha_length ? channel(pixel, f.alpha_offset, f.alpha_length) : 255;
  }
  return rgba;
}

std::string encode_png_rgba(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // A null png leaves info null too, so the one check below covers both failures.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw WireError(WireErrorKind::Io, "failed to start the PNG encoder");
  }
  std::string result;
  // libpng reports an error by jumping back here with a non-zero value. The result string is
  // constructed before this point, so the jump stays within its lifetime and the throw destroys
  // it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw WireError(WireErrorKind::Io, "failed to encode the PNG image");
  }
  // Encoded bytes are appended to result, which libpng hands back through its I/O pointer.
  png_set_write_fn(
      png, &result,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screenshots are taken interactively: speed matters more than the last few percent of size.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  // Rows are packed with no padding, so rgba must hold width * height * 4 bytes, which is what
  // framebuffer_to_rgba returns.
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data() + std::size_t{y} * width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return result;
}

std::string read_framebuffer_png(Stream& stream) {
  FramebufferFormat f;
  f.version = stream.read_u32le();
  if (f.version == 16) {
    // The oldest layout: RGB 565 with no description of its own.
    f.bpp = 16;
    f.size = stream.read_u32le();
    f.width = stream.read_u32le();
    f.height = stream.read_u32le();
    // Alpha keeps its default length of 0, so these images come out opaque.
    f.red_offset = 11, f.red_length = 5;
    f.green_offset = 5, f.green_length = 6;
    f.blue_offset = 0, f.blue_length = 5;
  } else if (f.version == 1 || f.version == 2) {
    f.bpp = stream.read_u32le();
    if (f.version == 2) stream.read_u32le();  // colour space: the pixels are the same
    f.size = stream.read_u32le();
    f.width = stream.read_u32le();
    f.height = stream.read_u32le();
    // The wire order is red, blue, green, alpha. Each read consumes the stream, so these lines
    // cannot be rearranged.
    f.red_offset = stream.read_u32le();
    f.red_length = stream.read_u32le();
    f.blue_offset = stream.read_u32le();
    f.blue_length = stream.read_u32le();
    f.green_offset = stream.read_u32le();
    f.green_length = stream.read_u32le();
    f.alpha_offset = stream.read_u32le();
    f.alpha_length = stream.read_u32le();
  } else {
    bad_format(fmt::format("header version {}", f.version));
  }
  check_layout(f);
  // The announced size must match exactly before it decides how much to read. With the layout
  // checked, it is at most 64 Mi pixels of 4 bytes; 1080 x 1920 at 32 bits gives 8294400.
  std::uint64_t expected = std::uint64_t{f.width} * f.height * (f.bpp / 8);
  if (f.size != expected) {
    bad_format(
        fmt::format("{}x{} at {} bits per pixel in {} bytes", f.width, f.height, f.bpp, f.size));
  }
  auto pixels = stream.read_exact(f.size);
  return encode_png_rgba(f.width, f.height, framebuffer_to_rgba(f, pixels));
}

}  // namespace vorn::adb::wire
