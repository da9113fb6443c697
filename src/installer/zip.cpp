#include "installer/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "installer/install_step.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/shared_library.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZipLog = "vorn_lib::core::tools::handlers";
constexpr const char* kLibrary = "libarchive.so.13";

// What the archive reader reported.
class ArchiveReadError : public Error {
 public:
  using Error::Error;
};

// The reader's entry points. libarchive and the libraries it needs are loaded
// only by an install that meets a ZIP package, not at every start.
struct ArchiveApi {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_format_zip) support_zip;
  decltype(&archive_read_support_format_tar) support_tar;
  decltype(&archive_read_support_filter_gzip) support_gzip;
  decltype(&archive_read_support_filter_bzip2) support_bzip2;
  decltype(&archive_read_support_filter_xz) support_xz;
  decltype(&archive_read_open_fd) open_fd;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data_block) read_data_block;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) pathname;
  decltype(&archive_entry_pathname_utf8) pathname_utf8;
  decltype(&archive_entry_is_data_encrypted) is_data_encrypted;
  decltype(&archive_entry_filetype) filetype;
  decltype(&archive_entry_hardlink) hardlink;
  decltype(&archive_entry_size) size;
  decltype(&archive_entry_size_is_set) size_is_set;
  decltype(&archive_entry_perm) perm;
};

platform::LoadedApi<ArchiveApi> load_archive_api() {
  return platform::load_api<ArchiveApi>(kLibrary, [](platform::SharedLibrary& lib, ArchiveApi& a) {
    lib.bind("archive_read_new", a.read_new);
    lib.bind("archive_read_support_format_zip", a.support_zip);
    lib.bind("archive_read_support_format_tar", a.support_tar);
    lib.bind("archive_read_support_filter_gzip", a.support_gzip);
    lib.bind("archive_read_support_filter_bzip2", a.support_bzip2);
    lib.bind("archive_read_support_filter_xz", a.support_xz);
    lib.bind("archive_read_open_fd", a.open_fd);
    lib.bind("archive_read_next_header", a.next_header);
    lib.bind("archive_read_data_block", a.read_data_block);
    lib.bind("archive_read_free", a.read_free);
    lib.bind("archive_error_string", a.error_string);
    lib.bind("archive_entry_pathname", a.pathname);
    lib.bind("archive_entry_pathname_utf8", a.pathname_utf8);
    lib.bind("archive_entry_is_data_encrypted", a.is_data_encrypted);
    lib.bind("archive_entry_filetype", a.filetype);
    lib.bind("archive_entry_hardlink", a.hardlink);
    lib.bind("archive_entry_size", a.size);
    lib.bind("archive_entry_size_is_set", a.size_is_set);
    lib.bind("archive_entry_perm", a.perm);
  });
}

const ArchiveApi& archive_api() {
  static const auto loaded = load_archive_api();
  if (!loaded.api) throw ArchiveReadError(loaded.failure);
  return *loaded.api;
}

// What a reader reads: a ZIP archive, or a tarball with the compressions
// given.
struct Format {
  bool zip = false;
  bool gzip = false;
  bool bzip2 = false;
  bool xz = false;
};

// The reader converts entry names from the archive's UTF-8 to the text of
// the thread's locale, and vorn runs in the C locale, where every name outside
// ASCII fails to convert and reads as no name at all. While an archive is
// read, its thread takes a UTF-8 character set, so names arrive as the UTF-8
// they were stored as. The reader settles its character set on first use,
// so the locale is taken before the reader is made.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (previous_) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = nullptr;
};

// One pass over the archive from its start; freed when it goes.
class Reader {
 public:
  Reader(const ArchiveApi& api, int fd, Format format) : api_(api) {
    if (::lseek(fd, 0, SEEK_SET) < 0) throw platform::fs_error("failed to seek in the archive", errno);
    a_ = api_.read_new();
    if (!a_) throw ArchiveReadError("out of memory");
    if (format.zip) {
      api_.support_zip(a_);
    } else {
      api_.support_tar(a_);
      if (format.gzip) api_.support_gzip(a_);
      if (format.bzip2) api_.support_bzip2(a_);
      if (format.xz) api_.support_xz(a_);
    }
    if (api_.open_fd(a_, fd, 64 * 1024) != ARCHIVE_OK) {
      ArchiveReadError error(message());
      api_.read_free(a_);
      throw error;
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { api_.read_free(a_); }

  // The next entry, or null at the end.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int r = api_.next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) fail();
    return entry;
  }
  // The current entry's next block of bytes and where in the file it
  // goes; false at the entry's end. A hole of a sparse entry lies between
  // two blocks, or after the last.
  bool block(std::string_view& bytes, std::int64_t& offset) {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t at = 0;
    const int r = api_.read_data_block(a_, &data, &size, &at);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) fail();
    bytes = std::string_view(static_cast<const char*>(data), size);
    offset = at;
    return true;
  }
  [[noreturn]] void fail() const { throw ArchiveReadError(message()); }

 private:
  std::string message() const {
    const char* text = api_.error_string(a_);
    return text ? text : "unknown archive error";
  }

  Utf8Names names_;
  const ArchiveApi& api_;
  archive* a_ = nullptr;
};

void create_dirs(const fs::path& dir, const std::string& message) {
  try {
    platform::create_directories(dir, 0755);
  } catch (...) {
    fail_with_cause(message);
  }
}

[[noreturn]] void over_limit(std::uint64_t limit) {
  throw ArchiveReadError(fmt::format("the archive unpacks to more than {} bytes", limit));
}

// What the installed file is made from besides its bytes.
struct FileEntry {
  std::optional<std::uint64_t> size;  // the logical size, holes included, when the archive gives it
  mode_t mode = 0644;
};

// A file made for the entry: a regular file left by an earlier entry of the
// same name is replaced, so that the new file takes this entry's mode. A link
// already standing at the target is refused, not written through.
platform::FileHandle create_entry_file(const fs::path& target, mode_t mode) {
  try {
    const platform::Place place =
        platform::locate(target, platform::FinalLink::Keep, "failed to create file");
    const auto st = place.folder.entry(place.name);
    if (st && S_ISREG(st->st_mode)) (void)place.folder.remove(place.name);
    try {
      // With O_CREAT an open answers a file or throws.
      return std::move(*place.folder.open_at(place.name, O_WRONLY | O_CREAT | O_TRUNC, mode));
    } catch (const platform::FsError& e) {
      throw platform::fs_error(fmt::format("failed to create file {}", platform::quoted_path(target)),
                               e.code().value());
    }
  } catch (...) {
    fail_with_cause(fmt::format("Failed to create file: {}", target.string()));
  }
}

// Writes the current entry into `target`, its holes left as holes. The
// entry's logical size counts against the limit, not only the bytes stored:
// a sparse entry stores little and can claim a terabyte.
void write_entry(Reader& reader, const FileEntry& entry, const fs::path& target, std::uint64_t& total,
                 std::uint64_t limit) {
  const std::uint64_t room = limit - total;
  std::uint64_t end = entry.size.value_or(0);
  try {
    if (end > room) over_limit(limit);
  } catch (...) {
    fail_with_cause(fmt::format("Failed to extract file: {}", target.string()));
  }
  platform::FileHandle out = create_entry_file(target, entry.mode);
  try {
    std::string_view bytes;
    std::int64_t offset = 0;
    while (reader.block(bytes, offset)) {
      if (offset < 0) throw ArchiveReadError("an entry's block lies before its start");
      const auto at = static_cast<std::uint64_t>(offset);
      if (at > room || bytes.size() > room - at) over_limit(limit);
      platform::write_all_at(out.get(), bytes, at, target);
      end = std::max<std::uint64_t>(end, at + bytes.size());
    }
    // A hole at the end is no block: the size alone makes it.
    if (::ftruncate(out.get(), static_cast<off_t>(end)) != 0) {
      const int err = errno;
      throw platform::fs_error(fmt::format("failed to write to file {}", platform::quoted_path(target)), err);
    }
  } catch (...) {
    fail_with_cause(fmt::format("Failed to extract file: {}", target.string()));
  }
  total += end;
}

}  // namespace

std::optional<fs::path> safe_zip_entry_name(std::string_view stored) {
  if (stored.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  bool first = true;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t end = stored.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored.size();
    std::string_view part = stored.substr(start, end - start);
    start = end + 1;
    // A drive such as "C:" can only lead the name.
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      part.remove_prefix(2);
    }
    first = false;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (!is_plain_file_name(part)) return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  fs::path out;
  for (auto part : parts) out /= fs::path(std::string(part));
  return out;
}

namespace {

platform::FileHandle open_archive(const fs::path& archive) {
  platform::FileHandle fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    try {
      const int err = errno;
      throw platform::fs_error(fmt::format("failed to open file {}", platform::quoted_path(archive)), err);
    } catch (...) {
      fail_with_cause("Failed to open archive for extraction");
    }
  }
  return fd;
}

// Why an entry is refused: only files and folders are installed. A link
// would let later entries, or the installed tool, reach outside the install
// directory; a device or FIFO has no place in a tool.
std::optional<std::string> refused_kind(const ArchiveApi& api, archive_entry* entry) {
  if (api.hardlink(entry)) return "a hard link";
  switch (api.filetype(entry)) {
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return std::nullopt;
  }
}

// The texts that differ between the two kinds of archive.
struct Texts {
  std::string_view kind;  // "ZIP" or "TAR"
  bool zip = false;
};

// Every entry in archive order: folders made, files written, the rest
// refused. Failures of the archive itself are the kind's own
// ("Failed to read ZIP entry", "Failed to extract TAR archive: …").
std::vector<fs::path> unpack_entries(Reader& reader, const fs::path& install_dir, std::uint64_t limit,
                                     const Texts& texts) {
  const ArchiveApi& api = archive_api();
  auto archive_failure = [&]() -> void {
    if (texts.zip) fail_with_cause("Failed to read ZIP entry");
    try {
      throw;
    } catch (const std::exception& e) {
      throw InstallError(fmt::format("Failed to extract TAR archive: {}", e.what()));
    }
  };
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    std::string name;
    bool is_dir = false;
    FileEntry file;
    try {
      entry = reader.next();
      if (!entry) break;
      if (api.is_data_encrypted(entry)) throw ArchiveReadError("the entry is encrypted");
      const char* stored = api.pathname(entry);
      if (!stored) stored = api.pathname_utf8(entry);
      if (!stored) throw ArchiveReadError("the entry's name cannot be read");
      name = stored;
      if (auto kind = refused_kind(api, entry)) {
        throw ArchiveReadError(
            fmt::format("entry `{}` is {}; only files and folders are installed", util::terminal_safe(name), *kind));
      }
      // A name no file of the tool could be shown by is refused with the
      // archive: left out, the install would end well without that file.
      if (const std::string shown = util::terminal_safe_message(name); shown != name) {
        throw ArchiveReadError(fmt::format(
            "entry `{}` has a name with control characters, marks that reorder text, characters "
            "that show nothing or bytes that are not UTF-8; nothing is installed",
            shown));
      }
      is_dir = api.filetype(entry) == AE_IFDIR;
      if (api.size_is_set(entry) && api.size(entry) >= 0) file.size = static_cast<std::uint64_t>(api.size(entry));
      // The entry's permissions, an installed program's execute bits among
      // them (the umask applies as the file is made); never set-user-ID,
      // set-group-ID or sticky.
      file.mode = api.perm(entry) & 0777;
    } catch (...) {
      archive_failure();
    }
    auto relative = safe_zip_entry_name(name);
    if (!relative) {
      log::debug(kZipLog, "Skipping {} entry with invalid path", texts.kind);
      continue;
    }
    const fs::path target = install_dir / *relative;
    if (is_dir || name.back() == '/' || name.back() == '\\') {
      create_dirs(target, fmt::format("Failed to create directory: {}", target.string()));
      continue;
    }
    if (target.has_parent_path()) {
      create_dirs(target.parent_path(),
                  fmt::format("Failed to create parent directory: {}", target.parent_path().string()));
    }
    write_entry(reader, file, target, total, limit);
    files.push_back(target);
  }
  return files;
}

}  // namespace

std::vector<fs::path> zip_extract(const fs::path& archive, const fs::path& install_dir,
                                  std::uint64_t max_total_bytes) {
  platform::FileHandle fd = open_archive(archive);
  return zip_extract(fd.get(), install_dir, max_total_bytes);
}

std::vector<fs::path> zip_extract(int fd, const fs::path& install_dir, std::uint64_t max_total_bytes) {
  // A first pass reads the central directory and counts its entries.
  std::size_t entries = 0;
  try {
    Reader reader(archive_api(), fd, Format{.zip = true});
    while (reader.next()) ++entries;
  } catch (...) {
    fail_with_cause("Failed to read ZIP archive");
  }
  log::info(kZipLog, "Extracting {} entries to {}", entries, install_dir.string());
  create_dirs(install_dir, "Failed to create install directory");

  std::optional<Reader> reader;
  try {
    reader.emplace(archive_api(), fd, Format{.zip = true});
  } catch (...) {
    fail_with_cause("Failed to read ZIP entry");
  }
  auto files = unpack_entries(*reader, install_dir, max_total_bytes, Texts{"ZIP", true});
  log::info(kZipLog, "Extracted {} files", files.size());
  return files;
}

std::string_view tar_flag_for(const fs::path& archive) {
  const std::string n = unicode_lower(util::utf8_lossy(archive.string()));
  if (n.ends_with(".tgz") || n.ends_with(".tar.gz")) return "-xzf";
  if (n.ends_with(".tar.bz2")) return "-xjf";
  if (n.ends_with(".tar.xz")) return "-xJf";
  return "-xf";
}

std::vector<fs::path> tar_unpack(const fs::path& archive, const fs::path& install_dir,
                                 std::uint64_t max_total_bytes) {
  platform::FileHandle fd = open_archive(archive);
  return tar_unpack(fd.get(), archive, install_dir, max_total_bytes);
}

std::vector<fs::path> tar_unpack(int fd, const fs::path& archive, const fs::path& install_dir,
                                 std::uint64_t max_total_bytes) {
  const std::string_view flag = tar_flag_for(archive);
  const bool any = flag == "-xf";
  const Format format{.zip = false, .gzip = any || flag == "-xzf", .bzip2 = any || flag == "-xjf",
                      .xz = any || flag == "-xJf"};
  std::optional<Reader> reader;
  try {
    reader.emplace(archive_api(), fd, format);
  } catch (const std::exception& e) {
    throw InstallError(fmt::format("Failed to extract TAR archive: {}", e.what()));
  }
  return unpack_entries(*reader, install_dir, max_total_bytes, Texts{"TAR", false});
}

}  // namespace vorn::installer
