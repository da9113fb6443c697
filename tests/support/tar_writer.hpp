// Tarballs of a test's making, written header by header (ustar), so that
// entries a careful archiver would not make (links out of the tree, device
// nodes, clashing names) reach the reader as stored. Optionally gzip-wrapped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vorn::test {

struct TarEntry {
  std::string name{};
  std::string data{};  // a file's bytes
  char type = '0';     // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' char, '4' block, '6' FIFO
  std::string link{};  // a link's target
};

namespace tar_detail {

inline void field(std::string& header, std::size_t at, std::size_t size, const std::string& value) {
  header.replace(at, std::min(value.size(), size), value.substr(0, size));
}

inline std::string octal(std::size_t width, unsigned long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1), value);
  return buffer;
}

inline std::string gzip(const std::string& data) {
  return zip_detail::deflate_bytes(data, 15 + 16, Z_DEFAULT_COMPRESSION);
}

}  // namespace tar_detail

// The archive's bytes: one 512-byte header per entry, the data padded to
// 512, two zero blocks at the end.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  using tar_detail::field;
  using tar_detail::octal;
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    field(h, 0, 100, e.name);
    field(h, 100, 8, octal(8, e.type == '5' ? 0755 : 0644));
    field(h, 108, 8, octal(8, 0));
    field(h, 116, 8, octal(8, 0));
    field(h, 124, 12, octal(12, e.type == '0' ? e.data.size() : 0));
    field(h, 136, 12, octal(12, 0));
    h[156] = e.type;
    field(h, 157, 100, e.link);
    field(h, 257, 6, std::string("ustar\0", 6));
    field(h, 263, 2, "00");
    if (e.type == '3' || e.type == '4') {
      field(h, 329, 8, octal(8, 1));
      field(h, 337, 8, octal(8, 3));
    }
    field(h, 148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    field(h, 148, 8, octal(7, sum) + std::string(1, '\0'));
    out += h;
    if (e.type == '0') {
      out += e.data;
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

inline std::filesystem::path write_tar(const std::filesystem::path& path, const std::vector<TarEntry>& entries,
                                       bool gzipped = false) {
  const std::string bytes = tar_bytes(entries);
  return write_file(path, gzipped ? tar_detail::gzip(bytes) : bytes);
}

}  // namespace vorn::test
