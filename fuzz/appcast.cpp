// The installer's update feed: the version and download address scanned out
// of the appcast text, with XML entities decoded, and the file name the
// download then takes from that address (one plain name in its folder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "installer/download.hpp"
#include "installer/release.hpp"
#include "util/error.hpp"

using namespace vorn::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoding only ever shortens: every entity is longer than its character.
  if (decode_xml_entities(text).size() > text.size()) std::abort();
  try {
    auto [version, url] = parse_appcast(text);
    if (version.size() > text.size() || url.size() > text.size()) std::abort();
    if (!is_plain_file_name(choose_target_name(std::nullopt, nullptr, url))) std::abort();
  } catch (const vorn::Error&) {
  }
  return 0;
}
