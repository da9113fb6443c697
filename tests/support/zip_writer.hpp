// ZIP archives of a test's making, written byte by byte so that names a
// well-behaved archiver would refuse (climbing "..", backslashes, drives,
// NUL) reach the reader as stored.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vorn::test {

struct ZipEntry {
  std::string name;  // stored as given; a directory ends in "/"
  std::string data;
  bool deflate = false;
  bool encrypted = false;  // only the flag is set: the reader must refuse it
  std::uint32_t mode = 0;  // the Unix mode stored (0: a plain file or folder), e.g. 0120777 for a link
  bool utf8 = false;       // the flag that says the name is UTF-8
};

namespace zip_detail {

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Deflated bytes: raw (window bits -15), as a ZIP entry holds them, or with a
// gzip wrapper (15 + 16).
inline std::string deflate_bytes(const std::string& data, int window_bits = -15, int level = Z_BEST_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zip_detail

inline std::filesystem::path write_zip(const std::filesystem::path& path,
                                       const std::vector<ZipEntry>& entries) {
  using zip_detail::put16;
  using zip_detail::put32;
  std::string body;
  std::string central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(body.size());
    const std::string stored = e.deflate ? zip_detail::deflate_bytes(e.data) : e.data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t flags = (e.encrypted ? 1 : 0) | (e.utf8 ? 0x800 : 0);
    const std::uint32_t method = e.deflate ? 8 : 0;
    const bool dir = !e.name.empty() && e.name.back() == '/';
    auto common = [&](std::string& out) {
      put16(out, 20);  // version needed
      put16(out, flags);
      put16(out, method);
      put16(out, 0);       // time
      put16(out, 0x21);    // date: 1980-01-01
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(stored.size()));
      put32(out, static_cast<std::uint32_t>(e.data.size()));
      put16(out, static_cast<std::uint32_t>(e.name.size()));
      put16(out, 0);  // extra
    };
    put32(body, 0x04034b50);
    common(body);
    body += e.name;
    body += stored;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by: Unix, 2.0
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.mode ? e.mode << 16 : dir ? 0x41ed0010u : 0x81a40000u);
    put32(central, offset);
    central += e.name;
  }
  std::string eocd;
  put32(eocd, 0x06054b50);
  put16(eocd, 0);
  put16(eocd, 0);
  put16(eocd, static_cast<std::uint32_t>(entries.size()));
  put16(eocd, static_cast<std::uint32_t>(entries.size()));
  put32(eocd, static_cast<std::uint32_t>(central.size()));
  put32(eocd, static_cast<std::uint32_t>(body.size()));
  put16(eocd, 0);
  return write_file(path, body + central + eocd);
}

}  // namespace vorn::test
