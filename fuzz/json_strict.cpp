// The strict JSON reader behind settings, the tools manifest and the files
// other programs write, and the manifest reader above it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/manifest.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    util::parse_json_strict(text);
  } catch (const Error&) {
  }
  try {
    installer::parse_manifest(text);
  } catch (const Error&) {
  }
  return 0;
}
