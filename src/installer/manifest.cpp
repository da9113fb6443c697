/*
 * Stores the records of installed tools as one JSON document and changes it under a lock. Loading
 * reads the file, checks its encoding and streams it through ManifestSax, which fills a
 * ToolManifest while tracking nesting on a stack; saving builds ordered JSON and replaces the file
 * whole. Errors carry a kind, and update_at relies on it: a damaged file is moved aside and
 * started afresh, an unreadable one stops the update. Changes that must survive other processes go
 * through update_at, which holds the lock from loading to saving. The time functions convert
 * between RFC 3339 text and UTC with nanoseconds.
 */
#include "installer/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <array>
#include <bitset>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestLog = "vorn_lib::core::tools::manifest";
using Json = nlohmann::ordered_json;

// Call it only while an exception is being handled: throw_with_nested attaches the current one as
// the cause, and outside a handler there would be none to attach.
[[noreturn]] void fail_manifest(const std::string& message,
                                ManifestError::Kind kind = ManifestError::Kind::Other) {
  std::throw_with_nested(ManifestError(message, kind));
}

// The order is a contract. A value is the index into kFieldNames, the bit in Frame::got and the
// position of the field when a record is written as an array, so a new field must be added in step
// with all of these.
enum Field { Alias, DisplayName, Version, VersionCode, InstallPath, InstalledAt, FileName, Checksum };
constexpr std::array<std::string_view, 8> kFieldNames{
    "alias", "display_name", "version", "version_code",
    "install_path", "installed_at", "file_name", "checksum"};
// The three left out, version_code, file_name and checksum, may be missing from a record written
// as an object.
constexpr std::size_t kRequiredFields = 5;
constexpr std::array<Field, kRequiredFields> kRequired{Alias, DisplayName, Version, InstallPath,
                                                      InstalledAt};

using util::CountingIterator;

// One JSON value as the reader met it.
struct Scalar {
  // `type` says which of the members below holds the value; the others keep their defaults.
  enum class Type { Null, Bool, Int, Uint, Float, String } type;
  std::string text;  // the string's content
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;

  // Words the value for an error message: -3 gives "integer `-3`". A string is encoded as JSON
  // again, so quotes and control characters in it appear escaped.
  std::string described() const {
    switch (type) {
      case Type::Null: return "null";
      case Type::Bool: return fmt::format("boolean `{}`", b);
      case Type::Int: return fmt::format("integer `{}`", i);
      case Type::Uint: return fmt::format("integer `{}`", u);
      case Type::Float: return fmt::format("floating point `{}`", f);
      case Type::String:
        return fmt::format("string {}", util::json_text(Json(text)));
    }
    return {};
  }
};

// Reads the manifest straight from the parser's events, so that a record
// error names its line and column. Either record may also come as an array
// of its fields in order.
class ManifestSax {
 public:
  // cursor_ is read through its address during the parse, so the object has to stay where it is
  // until the parse ends.
  explicit ManifestSax(std::string_view text) : text_(text), cursor_(text.data()) {}

  // parse_manifest gives this address to the iterator the parser reads through, and fail() turns
  // the position found there into a line and column.
  const char** cursor() { return &cursor_; }
  const std::string& error() const { return error_; }
  // Complete only after a successful parse. When the parse stops early, it may hold the records
  // that were closed before the error.
  ToolManifest& manifest() { return manifest_; }

  // An event that returns false stops the parser. The scalar events all end in scalar(), which
  // decides by the enclosing frame where the value belongs.
  bool null() { return scalar({Scalar::Type::Null, {}}); }
  bool boolean(bool v) {
    Scalar s{Scalar::Type::Bool, {}};
    s.b = v;
    return scalar(s);
  }
  bool number_integer(Json::number_integer_t v) {
    Scalar s{Scalar::Type::Int, {}};
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Scalar s{Scalar::Type::Uint, {}};
    s.u = v;
    return scalar(s);
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    Scalar s{Scalar::Type::Float, {}};
    s.f = v;
    return scalar(s);
  }
  bool string(Json::string_t& v) { return scalar({Scalar::Type::String, std::move(v)}); }
  bool binary(Json::binary_t&) { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Frame& top = stack_.back();
    // Cleared for every key, so the value of an unknown name is ignored instead of landing in the
    // field read before it.
    top.field = -1;
    switch (top.kind) {
      case Kind::Top:
        if (k == "tools") {
          // has_tools is set by advance() once the value is complete, so this catches a second
          // "tools" key, not the first.
          if (top.has_tools) return fail("duplicate field `tools`");
          top.field = 0;
        }
        return true;
      case Kind::Tools:
        // Held until the value starts, when open() copies it into the record's frame. A tool name
        // that occurs twice is no error: the later record replaces the earlier one in close().
        top.key = std::move(k);
        return true;
      case Kind::Entry:
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
          if (kFieldNames[i] != k) continue;
          // The bit is set by assign(), and a null for an optional field sets it as well, so
          // naming that field again is still a duplicate.
          if (top.got[i]) return fail(fmt::format("duplicate field `{}`", k));
          top.field = static_cast<int>(i);
        }
        return true;
      default:
        return true;
    }
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // Receives malformed JSON found by the parser itself; a well-formed value in the wrong place
    // goes through fail() instead.
    error_ = util::json_reader_error(text_, position, e.what());
    return false;
  }

 private:
  // Kind names the container that is open, Slot what the next value inside it would fill. A Skip
  // frame stands for an ignored container, and everything nested in it is ignored too.
  enum class Kind { Top, TopArray, Tools, Entry, EntryArray, Skip };
  enum class Slot { Manifest, ToolsMap, Tool, Field, Ignored };

  struct Frame {
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    int field = -1;  // Top: 0 while the value of "tools" is read; Entry: the field
    // Number of elements already completed; used only by the array forms.
    std::size_t index = 0;
    // In a Tools frame the name last read, in a record's frame the name under which the record
    // will be stored.
    std::string key;
    bool has_tools = false;
    InstalledTool entry;
    // One bit per Field, set once its value has been accepted; serves both the duplicate and the
    // missing-field checks.
    std::bitset<8> got;
  };

  // What the value now starting fills.
  Slot slot(int* field) const {
    // With nothing open, the value is the document itself. `field` is written only when the
    // enclosing frame is a record.
    if (stack_.empty()) return Slot::Manifest;
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::Top: return top.field == 0 ? Slot::ToolsMap : Slot::Ignored;
      case Kind::TopArray: return top.index == 0 ? Slot::ToolsMap : Slot::Ignored;
      case Kind::Tools: return Slot::Tool;
      case Kind::Entry:
        *field = top.field;
        return top.field >= 0 ? Slot::Field : Slot::Ignored;
      case Kind::EntryArray:
        *field = top.index < kFieldNames.size() ? static_cast<int>(top.index) : -1;
        return *field >= 0 ? Slot::Field : Slot::Ignored;
      case Kind::Skip: return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  // Array elements past the record's fields are an error.
  bool check_length() {
    // Must run before slot(), which would quietly ignore a surplus element. The index counts
    // finished elements, so the one now starting is index + 1: a ninth value in a record array
    // meets index 8 and is reported as "invalid length 9".
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    if (top.kind == Kind::TopArray && top.index >= 1) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", top.index + 1));
    }
    if (top.kind == Kind::EntryArray && top.index >= kFieldNames.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", top.index + 1));
    }
    return true;
  }

  // Called once per finished value. scalar() calls it directly and close() calls it after popping,
  // so the top frame is the value's parent in both cases and a nested container counts as one
  // element.
  void advance() {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == Kind::TopArray || top.kind == Kind::EntryArray) ++top.index;
    if (top.kind == Kind::Top && top.field == 0) top.has_tools = true;
  }

  bool scalar(const Scalar& v) {
    if (!check_length()) return false;
    int field = -1;
    switch (slot(&field)) {
      case Slot::Manifest:
        return fail(fmt::format("invalid type: {}, expected struct ToolManifest", v.described()));
      case Slot::ToolsMap: return fail(fmt::format("invalid type: {}, expected a map", v.described()));
      case Slot::Tool:
        return fail(fmt::format("invalid type: {}, expected struct InstalledTool", v.described()));
      case Slot::Field:
        if (!assign(stack_.back(), field, v)) return false;
        break;
      case Slot::Ignored: break;
    }
    advance();
    return true;
  }

  bool assign(Frame& f, int field, const Scalar& v) {
    InstalledTool& e = f.entry;
    // The four required texts share one type check and are then told apart by field. Any refusal
    // returns before the bit in `got` is set.
    const bool is_string = v.type == Scalar::Type::String;
    auto need_string = [&] { return fail(fmt::format("invalid type: {}, expected a string", v.described())); };
    switch (static_cast<Field>(field)) {
      case Alias:
      case DisplayName:
      case Version:
      case InstallPath:
        if (!is_string) return need_string();
        if (field == Alias) e.alias = v.text;
        if (field == DisplayName) e.display_name = v.text;
        if (field == Version) e.version = v.text;
        if (field == InstallPath) e.install_path = v.text;
        break;
      case InstalledAt: {
        if (!is_string) return need_string();
        auto t = parse_rfc3339(v.text);
        if (!t) {
          return fail(fmt::format("invalid value: {}, expected an RFC 3339 date and time",
                                  v.described()));
        }
        e.installed_at = *t;
        break;
      }
      case VersionCode:
        if (v.type == Scalar::Type::Null) {
          e.version_code.reset();
        } else if (v.type == Scalar::Type::Uint) {
          // The parser delivers plain non-negative integers as unsigned. "-0" arrives as a signed
          // zero, which the next branch accepts. "5.0", or a number too large for 64 bits, arrives
          // as floating point and is refused as a wrong type.
          e.version_code = v.u;
        } else if (v.type == Scalar::Type::Int && v.i >= 0) {
          e.version_code = static_cast<std::uint64_t>(v.i);
        } else if (v.type == Scalar::Type::Int) {
          return fail(fmt::format("invalid value: {}, expected u64", v.described()));
        } else {
          return fail(fmt::format("invalid type: {}, expected u64", v.described()));
        }
        break;
      case FileName:
      case Checksum: {
        std::optional<std::string> value;
        if (is_string) {
          value = v.text;
        } else if (v.type != Scalar::Type::Null) {
          return need_string();
        }
        (field == FileName ? e.file_name : e.checksum) = value;
        break;
      }
    }
    f.got.set(static_cast<std::size_t>(field));
    return true;
  }

  bool open(bool array) {
    if (!check_length()) return false;
    const char* found = array ? "sequence" : "map";
    int field = -1;
    switch (slot(&field)) {
      case Slot::Manifest:
        stack_.emplace_back(array ? Kind::TopArray : Kind::Top);
        return true;
      case Slot::ToolsMap:
        if (array) return fail("invalid type: sequence, expected a map");
        stack_.emplace_back(Kind::Tools);
        return true;
      case Slot::Tool: {
        Frame f(array ? Kind::EntryArray : Kind::Entry);
        // The tool's name is copied into the new frame, so close() can store the record without
        // looking at its parent.
        f.key = stack_.back().key;
        stack_.push_back(std::move(f));
        return true;
      }
      // No field of a record takes an object or array, so any container here is a type error.
      case Slot::Field: {
        const bool wants_u64 = field == VersionCode;
        return fail(fmt::format("invalid type: {}, expected {}", found, wants_u64 ? "u64" : "a string"));
      }
      case Slot::Ignored:
        // Pushed although its content is unwanted: the matching end event pops a frame, and
        // without this one it would close the record around it.
        stack_.emplace_back(Kind::Skip);
        return true;
    }
    return true;
  }

  bool close() {
    // Popped before the checks, so that advance() below acts on the parent frame.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.kind) {
      case Kind::Top:
        if (!f.has_tools) return fail("missing field `tools`");
        break;
      case Kind::TopArray:
        if (f.index < 1) {
          return fail("invalid length 0, expected struct ToolManifest with 1 element");
        }
        break;
      case Kind::Entry:
        // A record enters the manifest only after this loop, so one that lacks a required field is
        // never stored.
        for (Field r : kRequired) {
          if (!f.got[r]) return fail(fmt::format("missing field `{}`", kFieldNames[r]));
        }
        manifest_.tools.insert_or_assign(f.key, std::move(f.entry));
        break;
      case Kind::EntryArray:
        // The array form has no names to show what was left out, so it must give all eight values,
        // with null for an optional one. Longer arrays were already stopped by check_length().
        if (f.index < kFieldNames.size()) {
          return fail(fmt::format("invalid length {}, expected struct InstalledTool with 8 elements",
                                  f.index));
        }
        manifest_.tools.insert_or_assign(f.key, std::move(f.entry));
        break;
      case Kind::Tools:
      case Kind::Skip:
        break;
    }
    advance();
    return true;
  }

  // Returns false so that a caller can record the problem and stop the parser in one statement.
  bool fail(const std::string& problem) {
    error_ = util::json_problem_at(problem, text_, cursor_);
    return false;
  }

  std::string_view text_;
  const char* cursor_;
  std::vector<Frame> stack_;
  ToolManifest manifest_;
  std::string error_;
};

// Returns -1 when a character is missing or not a digit, so callers can test the result instead of
// the bounds: "07" gives 7, "7:" gives -1.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

// ---- time ---------------------------------------------------------------

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  // The length check above covers every fixed position read below: the shortest accepted form,
  // such as "2024-01-02T03:04:05Z", has exactly 20 characters.
  int y = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    y = y * 10 + (s[i] - '0');
  }
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  const int mo = two_digits(s, 5), d = two_digits(s, 8), h = two_digits(s, 11),
            mi = two_digits(s, 14), sec = two_digits(s, 17);
  // A second of 60 is refused, so leap seconds do not parse.
  if (mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches what the digit checks let through, such as month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are read but dropped, because the result holds nanoseconds. Shorter
      // fractions are scaled up below: ".5" is read as 5 and multiplied by ten eight times, giving
      // 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // For "+05:30" the hours start one past the sign and the minutes four past it. two_digits()
    // checks the bounds, so a cut-off offset yields -1.
    const int oh = two_digits(s, at + 1), om = two_digits(s, at + 4);
    if (oh < 0 || om < 0 || at + 3 >= s.size() || s[at + 3] != ':' || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 10:00 at +02:00 becomes 08:00
  // UTC.
  return UtcTime(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) +
                 nanoseconds(nanos) - minutes(offset_minutes));
}

std::string format_utc_time(UtcTime t) {
  using namespace std::chrono;
  // floor, not a cast that rounds toward zero: for a time before 1970 the day must be the earlier
  // one, so that the remainder is not negative.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const auto rest = t - days;
  const auto h = duration_cast<hours>(rest);
  const auto m = duration_cast<minutes>(rest - h);
  const auto s = duration_cast<seconds>(rest - h - m);
  const auto ns = (rest - h - m - s).count();
  std::string frac;
  if (ns != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 ns gives
    // ".500", 250000 ns gives ".000250" and 1500 ns gives ".000001500". A whole second gets no
    // fraction.
    if (ns % 1000000 == 0) {
      frac = fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      frac = fmt::format(".{:06}", ns / 1000);
    } else {
      frac = fmt::format(".{:09}", ns);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                     m.count(), s.count(), frac);
}

// ---- records ------------------------------------------------------------

InstalledTool InstalledTool::create(std::string alias, std::string display_name, std::string version,
                                    std::optional<std::uint64_t> version_code, fs::path install_path,
                                    std::optional<std::string> file_name,
                                    std::optional<std::string> checksum) {
  // The values must follow the member order of InstalledTool. The installation time is the moment
  // of this call, not something the caller supplies.
  return InstalledTool{std::move(alias),
                       std::move(display_name),
                       std::move(version),
                       version_code,
                       std::move(install_path),
                       std::chrono::time_point_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now()),
                       std::move(file_name),
                       std::move(checksum)};
}

ToolManifest parse_manifest(std::string_view text) {
  // The reader would pass over a byte-order mark; the manifest has none.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    throw ManifestError("expected value at line 1 column 1");
  }
  ManifestSax sax(text);
  CountingIterator first(text.data(), sax.cursor());
  CountingIterator last(text.data() + text.size(), nullptr);
  // False covers both malformed JSON and a value that ManifestSax refused; either way the handler
  // has normally left its message in error().
  if (!Json::sax_parse(first, last, &sax)) {
    throw ManifestError(sax.error().empty() ? "invalid JSON" : sax.error());
  }
  // The parser takes a NUL byte for the end of its input, so whatever follows one would go
  // unnoticed without this check.
  if (auto nul = util::json_nul_after_document(text)) throw ManifestError(*nul);
  return std::move(sax.manifest());
}

std::string serialize_manifest(const ToolManifest& manifest) {
  Json tools = Json::object();
  for (const auto& [key, t] : manifest.tools) {
    std::string path = t.install_path.string();
    // JSON text has to be UTF-8, so a path that is not cannot be recorded. It is refused here with
    // a message that names the path as the problem.
    if (!util::is_valid_utf8(path)) throw ManifestError("path contains invalid UTF-8 characters");
    Json e = Json::object();
    e["alias"] = t.alias;
    e["display_name"] = t.display_name;
    e["version"] = t.version;
    // An empty optional is left out rather than written as null; the reader accepts both forms in
    // an object.
    if (t.version_code) e["version_code"] = *t.version_code;
    e["install_path"] = path;
    e["installed_at"] = format_utc_time(t.installed_at);
    if (t.file_name) e["file_name"] = *t.file_name;
    if (t.checksum) e["checksum"] = *t.checksum;
    // Stored under the map's key, which is what loading restores; the alias inside the record is
    // not consulted.
    tools[key] = std::move(e);
  }
  Json root = Json::object();
  root["tools"] = std::move(tools);
  try {
    return util::json_text(root, 2);
  } catch (const std::exception& e) {
    throw ManifestError(util::json_reader_message(e.what()));
  }
}

fs::path tools_dir() {
  return config::config_dir() / "tools";
}

fs::path manifest_path() {
  return tools_dir() / "manifest.json";
}

namespace {

void create_manifest_dir(const fs::path& path) {
  // A bare file name has no parent, so there is nothing to create.
  if (!path.has_parent_path()) return;
  try {
    platform::create_directories(path.parent_path(), 0700);
  } catch (...) {
    fail_manifest(
        fmt::format("Failed to create manifest directory: {}", path.parent_path().string()));
  }
}

}  // namespace

ToolManifest ToolManifest::load() {
  return load_from(manifest_path());
}

// A missing file gives an empty manifest. Otherwise the kind of the error separates a file that
// could not be read (Unreadable) from one that was read but makes no sense (Damaged), and
// update_at replaces only the latter.
ToolManifest ToolManifest::load_from(const fs::path& path) {
  const std::string unreadable = fmt::format("Failed to read manifest from {}", path.string());
  // It names the programs vorn runs: one another user could have written is
  // refused (platform::read_obeyed_file).
  std::optional<std::string> read;
  try {
    read = platform::read_obeyed_file(path, platform::kSmallFileLimit);
  } catch (const platform::FsError& e) {
    // Only a file that is not there is an empty manifest: one that cannot be
    // looked at may hold every installed tool's record.
    if (e.code() != std::errc::not_a_directory)
      fail_manifest(unreadable, ManifestError::Kind::Unreadable);
  } catch (...) {
    fail_manifest(unreadable, ManifestError::Kind::Unreadable);
  }
  if (!read) {
    log::debug(kManifestLog, "No manifest file at {}, using empty manifest", path.string());
    return {};
  }
  const std::string& text = *read;
  try {
    // Thrown and caught on the spot so that fail_manifest has a cause to nest.
    if (!util::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  } catch (...) {
    fail_manifest(unreadable, ManifestError::Kind::Damaged);
  }
  ToolManifest manifest;
  try {
    manifest = parse_manifest(text);
  } catch (...) {
    fail_manifest(fmt::format("Failed to parse manifest at {}", path.string()),
                  ManifestError::Kind::Damaged);
  }
  log::debug(kManifestLog, "Loaded manifest with {} tools", manifest.tools.size());
  return manifest;
}

void ToolManifest::save() const {
  save_to(manifest_path());
}

void ToolManifest::save_to(const fs::path& path) const {
  create_manifest_dir(path);
  std::string bytes;
  try {
    // The whole text is built before the file is touched, so a record that cannot be serialized
    // leaves the old manifest as it was.
    bytes = serialize_manifest(*this);
  } catch (...) {
    fail_manifest("Failed to serialize manifest");
  }
  // Replaced whole: a torn manifest would lose every other tool's record on
  // the next install. The writer follows a link (under the shared-folder
  // rule) and replaces its target, keeping that file's mode.
  try {
    platform::replace_file_keeping_mode(path, bytes, 0644);
  } catch (...) {
    fail_manifest(fmt::format("Failed to write manifest to {}", path.string()));
  }
  log::debug(kManifestLog, "Saved manifest with {} tools to {}", tools.size(), path.string());
}

fs::path damaged_manifest_path(const fs::path& manifest, unsigned n) {
  return platform::damaged_name(manifest, n);
}

namespace {

// Keeps what did not load for the user to look at (or repair) instead of
// saving over every record it may still hold.
void set_aside_damaged(const fs::path& path, const std::exception& why) {
  fs::path aside;
  try {
    aside = platform::move_to_damaged_name(path);
  } catch (...) {
    fail_manifest(fmt::format("Failed to move the damaged manifest {} aside", path.string()));
  }
  const auto chain = error_chain(why);
  std::string reason;
  // Starts at 1 because the first message is the general one, and the warning already names the
  // manifest. A chain of "Failed to parse manifest at ..." and "missing field `tools`" shows only
  // the second; a lone message is used as it is.
  for (std::size_t i = 1; i < chain.size(); ++i) reason += (reason.empty() ? "" : ": ") + chain[i];
  if (reason.empty()) reason = chain.front();
  std::fputs(fmt::format("Warning: the tools manifest {} could not be loaded ({}); it was moved to {} and a "
                         "new manifest is started.\n",
                         path.string(), reason, aside.string())
                 .c_str(),
             stderr);
  std::fflush(stderr);
  log::debug(kManifestLog, "Moved damaged manifest {} to {}", path.string(), aside.string());
}

}  // namespace

ToolManifest ToolManifest::update(const std::function<bool(ToolManifest&)>& change) {
  return update_at(manifest_path(), change);
}

// The lock comes before the load, so no other update can save in between and have its change
// overwritten. It is held by this scope and so covers the save as well.
ToolManifest ToolManifest::update_at(const fs::path& path, const std::function<bool(ToolManifest&)>& change) {
  create_manifest_dir(path);
  std::optional<platform::FileChangeLock> lock;
  try {
    lock.emplace(path);
  } catch (...) {
    fail_manifest(fmt::format("Failed to lock manifest at {}", path.string()));
  }
  ToolManifest manifest;
  std::exception_ptr damage;
  try {
    manifest = load_from(path);
  } catch (const ManifestError& e) {
    // What could not be read is not known to be damaged: set aside and
    // started afresh, every installed tool would be fetched again.
    if (e.kind() != ManifestError::Kind::Damaged) throw;
    // Only remembered for now; `manifest` is still empty, and that is what `change` gets to see.
    damage = std::current_exception();
  }
  // False means do not save: the file stays untouched, even a damaged one, and the caller gets the
  // manifest as `change` left it.
  if (!change(manifest)) return manifest;
  if (damage) {
    try {
      // Rethrown to get at the exception object with its nested causes, from which the warning's
      // reason is built.
      std::rethrow_exception(damage);
    } catch (const std::exception& e) {
      set_aside_damaged(path, e);
    }
  }
  manifest.save_to(path);
  return manifest;
}

void ToolManifest::insert(InstalledTool tool) {
  // Copied first because `tool` is moved from in the call below. A record already stored under the
  // same alias is replaced.
  std::string key = tool.alias;
  tools.insert_or_assign(std::move(key), std::move(tool));
}

// The pointer leads into `tools`, so it must not be used after that entry is removed.
const InstalledTool* ToolManifest::get(const std::string& key) const {
  auto it = tools.find(key);
  return it == tools.end() ? nullptr : &it->second;
}

std::optional<InstalledTool> ToolManifest::remove(const std::string& key) {
  auto it = tools.find(key);
  if (it == tools.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  InstalledTool t = std::move(it->second);
  tools.erase(it);
  return t;
}

std::vector<std::string> ToolManifest::prune_missing() {
  // Keys are collected first, since erasing inside the loop would invalidate the iterator it
  // stands on. Only the manifest in memory changes; the caller has to save it, for instance by
  // pruning inside update().
  std::vector<std::string> gone;
  for (const auto& [key, t] : tools) {
    struct stat st {};
    // stat follows links, so an install path that is a link to a vanished target counts as
    // missing.
    if (::stat(t.install_path.c_str(), &st) != 0) gone.push_back(key);
  }
  for (const auto& key : gone) {
    log::debug(kManifestLog, "Pruning stale manifest entry: {} (install path missing)", key);
    tools.erase(key);
  }
  return gone;
}

}  // namespace vorn::installer
