// ZIP packages unpacked in-process (libarchive, loaded when the first archive
// is read): every entry lands below the install directory or is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::core::tools {

// The most an archive may unpack to, all entries together; more is taken for
// a zip bomb and fails the extraction.
inline constexpr std::uint64_t kZipExtractLimit = std::uint64_t{16} << 30;

// The entry's path below the install directory: split at "/" and "\", a
// leading root or drive and "." dropped, ".." taking back the component
// before it. None for a name holding NUL, for a ".." with nothing left to
// take back, and for a name that leaves nothing.
std::optional<std::filesystem::path> safe_zip_entry_name(std::string_view stored);

// Writes every file entry below `install_dir` as a plain file, in archive
// order, and returns their paths (directory entries create their folder and
// are not listed). Throws InstallError with the cause nested.
std::vector<std::filesystem::path> zip_extract(const std::filesystem::path& archive,
                                               const std::filesystem::path& install_dir,
                                               std::uint64_t max_total_bytes = kZipExtractLimit);

}  // namespace vorn::core::tools
