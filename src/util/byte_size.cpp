/*
 * Takes the largest unit that n reaches, testing from GiB down; rounding comes after that choice,
 * so 1048575 gives "1024.0 KiB".
 */
#include "util/byte_size.hpp"

#include <fmt/format.h>

namespace vorn::util {

std::string format_bytes(std::uint64_t n) {
  const double x = static_cast<double>(n);
  if (n >= (std::uint64_t{1} << 30)) return fmt::format("{:.2f} GiB", x / 1073741824.0);
  if (n >= (std::uint64_t{1} << 20)) return fmt::format("{:.2f} MiB", x / 1048576.0);
  if (n >= 1024) return fmt::format("{:.1f} KiB", x / 1024.0);
  return fmt::format("{} B", n);
}

}  // namespace vorn::util
