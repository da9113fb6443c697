// The local name of a download: the name asked for, the response's
// Content-Disposition and the address, in that order. Whatever a server
// sends, the name is one plain component of the download folder that no
// working file can be taken for, and the working files made from it stay
// beside it and fit a folder entry.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installer/download.hpp"
#include "util/utf8.hpp"

using namespace vorn::installer;

namespace {

// The input's next line (the rest when there is no line feed), or nothing at
// its end.
std::optional<std::string> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  auto end = rest.find('\n');
  std::string line(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// Checked on its own terms, not through is_download_name alone, so that a
// fault of that check shows too.
void check_target(const std::string& name) {
  if (!is_download_name(name)) std::abort();
  // A name with a leading dot is a working file's, and the next download
  // into the folder would remove it as a leftover.
  if (name.empty() || name == "." || name == ".." || name.front() == '.' ||
      name.size() > NAME_MAX ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !vorn::util::is_valid_utf8(name)) {
    std::abort();
  }
  const std::filesystem::path dir = "/downloads";
  // A working file's name is its stem and eight hex digits; the stem is cut
  // where the whole would not fit, between characters.
  const std::string working = working_file_stem(name) + ".0123abcd";
  if (working.size() > NAME_MAX || working.front() != '.' || !vorn::util::is_valid_utf8(working)) {
    std::abort();
  }
  for (const auto& kept : {dir / name, dir / working, segments_dir_path(dir, name)}) {
    if (kept.parent_path() != dir || kept.filename().empty()) std::abort();
  }
}

}  // namespace

// Lines: the address, then the Content-Disposition value (none without a
// second line), then the name asked for (none without a third).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string url = next_line(rest).value_or("");
  auto disposition = next_line(rest);
  auto asked = next_line(rest);
  http::Headers headers;
  if (disposition) headers.fields.emplace_back("content-disposition", *disposition);

  filename_from_url(url);
  filename_from_content_disposition(headers);
  check_target(choose_target_name(asked, &headers, url));
  check_target(choose_target_name(std::nullopt, nullptr, url));
  if (asked && is_download_name(*asked) && choose_target_name(asked, &headers, url) != *asked) {
    std::abort();
  }
  return 0;
}
