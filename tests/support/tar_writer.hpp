// Tarballs of a test's making, written header by header (ustar), so that
// entries a careful archiver would not make (links out of the tree, device
// nodes, clashing names, terabytes of hole) reach the reader as stored.
// Optionally gzip-wrapped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vorn::test {

struct TarEntry {
  std::string name{};
  std::string data{};  // a file's bytes, or an extended header's records
  char type = '0';     // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' char, '4' block,
                       // '6' FIFO, 'x' extended header of the next entry
  std::string link{};  // a link's target
  unsigned mode = 0;   // the permission bits stored (0: 0755 for a folder, else 0644)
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

inline bool has_data(char type) {
  return type == '0' || type == 'x';
}

}  // namespace tar_detail

// One record of an extended header: "<length> <key>=<value>\n", the length
// counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// A file named by an extended header, as archivers store a name outside
// ASCII: the header's name is the UTF-8 text, the entry's own a stand-in.
inline std::vector<TarEntry> pax_named_file(const std::string& name, const std::string& data, unsigned mode = 0) {
  return {{"PaxHeaders/entry", pax_record("path", name), 'x'}, {"entry", data, '0', "", mode}};
}

// A sparse file in the GNU 1.0 form: `size` bytes long, holding `blocks`
// (offset, bytes) and holes everywhere else.
inline std::vector<TarEntry> sparse_file(const std::string& name, unsigned long long size,
                                         const std::vector<std::pair<unsigned long long, std::string>>& blocks) {
  std::string map = std::to_string(blocks.size()) + "\n";
  std::string stored;
  for (const auto& [offset, bytes] : blocks) {
    map += std::to_string(offset) + "\n" + std::to_string(bytes.size()) + "\n";
    stored += bytes;
  }
  map.append((512 - map.size() % 512) % 512, '\0');
  return {{"PaxHeaders/" + name,
           pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
               pax_record("GNU.sparse.name", name) + pax_record("GNU.sparse.realsize", std::to_string(size)),
           'x'},
          {"GNUSparseFile.0/" + name, map + stored}};
}

// The archive's bytes: one 512-byte header per entry, the data padded to
// 512, two zero blocks at the end.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  using tar_detail::field;
  using tar_detail::octal;
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    field(h, 0, 100, e.name);
    field(h, 100, 8, octal(8, e.mode ? e.mode : e.type == '5' ? 0755 : 0644));
    field(h, 108, 8, octal(8, 0));
    field(h, 116, 8, octal(8, 0));
    field(h, 124, 12, octal(12, tar_detail::has_data(e.type) ? e.data.size() : 0));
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
    if (tar_detail::has_data(e.type)) {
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
