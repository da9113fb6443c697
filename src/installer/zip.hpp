// ZIP and TAR packages unpacked in-process by one extractor (libarchive,
// loaded when the first archive is read): only files and folders are made,
// every entry lands below the install directory or is skipped, links and
// device entries fail the extraction, and all entries together are capped.
// Files keep their entry's permission bits (less set-user-ID, set-group-ID
// and sticky, and less the umask) and their holes; names are read as UTF-8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::installer {

// The most an archive may unpack to, all entries together, each counted at
// its logical size (a sparse entry's holes included); more is taken for a
// zip bomb and fails the extraction.
inline constexpr std::uint64_t kZipExtractLimit = std::uint64_t{16} << 30;

// The entry's path below the install directory: split at "/" and "\", a
// leading root or drive and "." dropped, ".." taking back the component
// before it. None for a name holding NUL, for a ".." with nothing left to
// take back, for a component that is no plain file name (is_plain_file_name:
// control characters, reordering marks, characters that show nothing,
// invalid UTF-8) and for a name that leaves nothing. A component may begin
// with a dot: an archive's hidden files are part of the tool.
std::optional<std::filesystem::path> safe_zip_entry_name(std::string_view stored);

// Writes every file entry below `install_dir` as a plain file, in archive
// order, and returns their paths (directory entries create their folder and
// are not listed). A link, device, FIFO or socket entry fails with "Failed to
// read ZIP entry". Throws InstallError with the cause nested.
std::vector<std::filesystem::path> zip_extract(const std::filesystem::path& archive,
                                               const std::filesystem::path& install_dir,
                                               std::uint64_t max_total_bytes = kZipExtractLimit);
// The same for the archive open as `fd`, read from its start.
std::vector<std::filesystem::path> zip_extract(int fd, const std::filesystem::path& install_dir,
                                               std::uint64_t max_total_bytes = kZipExtractLimit);

// "-xzf", "-xjf", "-xJf" or "-xf" by the archive name's ending: the
// compression a tarball of that name is read with (tar_unpack).
std::string_view tar_flag_for(const std::filesystem::path& archive);

// The same for a tarball: plain, or compressed as its name says (the
// endings of tar_flag_for; a plain name also reads gzip, bzip2 and xz).
// Failures of the archive itself, and entries that are not files or folders,
// are "Failed to extract TAR archive: {}" with the reason, no cause attached.
std::vector<std::filesystem::path> tar_unpack(const std::filesystem::path& archive,
                                              const std::filesystem::path& install_dir,
                                              std::uint64_t max_total_bytes = kZipExtractLimit);
// The same for `archive` open as `fd`, read from its start (its name gives
// the compression).
std::vector<std::filesystem::path> tar_unpack(int fd, const std::filesystem::path& archive,
                                              const std::filesystem::path& install_dir,
                                              std::uint64_t max_total_bytes = kZipExtractLimit);

}  // namespace vorn::installer
