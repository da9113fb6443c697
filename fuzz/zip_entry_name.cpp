// Archive entry names through the confinement rules: whatever the name, the
// path kept stays below the install directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto kept = vorn::installer::safe_zip_entry_name(name);
  if (kept) {
    if (kept->empty() || kept->is_absolute() || kept->has_root_name()) std::abort();
    for (const auto& part : *kept) {
      if (part == ".." || part == "." || part.empty()) std::abort();
    }
  }
  return 0;
}
