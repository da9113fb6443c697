/*
 * Maps session ids to trace files in one directory, and back. Listing strips the extension from
 * each trace's name to get an id; lookup checks an id as a plain file name, then appends each
 * extension in turn. When the caller gives no id, the first entry of the descending listing stands
 * in for it. Nothing is cached, so each call reads the environment and the disk afresh.
 */
#include "perf/traces.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "perf/error.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::perf {

namespace {

std::string path_text(const std::filesystem::path& path) {
  return util::utf8_lossy(path.string());
}

}  // namespace

std::optional<std::filesystem::path> traces_dir() {
  if (auto env = platform::env_text("KTLW_PERFETTO_TRACES_PATH"))
    return std::filesystem::path(*env);
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kzp" / "traces";
}

std::vector<util::OutsideText> list_traces(std::size_t limit) {
  return list_traces_in(traces_dir(), limit);
}

// An absent or unopenable directory gives an empty list, not an error. A stem found under both
// extensions is listed twice.
std::vector<util::OutsideText> list_traces_in(const std::optional<std::filesystem::path>& dir,
                                              std::size_t limit) {
  std::vector<util::OutsideText> ids;
  if (!dir) return ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    auto ext = path.extension().string();
    if (ext != ".pftrace" && ext != ".ptrace") continue;
    auto stem = path.stem().string();
    if (stem.empty()) continue;
    ids.push_back(util::utf8_lossy(stem));
  }
  // The cut has to follow the sort, because directory iteration has no defined order.
  // resolve_session_id relies on the greatest name coming first.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  if (ids.size() > limit) ids.resize(limit);
  return ids;
}

std::string shown_name(std::string_view name) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t nul = name.find('\0', start);
    // Without a further NUL, the count is npos minus start, which substr clamps to the rest of the
    // text. A name of a, NUL, b comes out as a\0b, with the NUL spelled as two visible characters.
    out += util::terminal_safe(name.substr(start, nul - start));
    if (nul == std::string_view::npos) return out;
    out += "\\0";
    start = nul + 1;
  }
}

std::optional<std::string> file_name_problem(std::string_view name) {
  if (name.empty()) return std::string("it is empty");
  if (name == "." || name == "..") return fmt::format("'{}' is not a file name", name);
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fmt::format("'{}' holds a path separator or NUL", shown_name(name));
  }
  // The one check of names that become files (util/text.hpp) has the rest.
  if (!is_plain_file_name(name)) {
    return fmt::format("'{}' holds a control character, a mark that reorders text or bytes that are not UTF-8",
                       shown_name(name));
  }
  return std::nullopt;
}

std::filesystem::path find_trace_file(const std::string& session_id) {
  // This must come before the path is built: joining an absolute id would discard the directory,
  // and one with ".." could leave it.
  if (auto problem = file_name_problem(session_id)) {
    throw PerfError::invalid_session_id(fmt::format("{} (a session id names one trace file: {})",
                                                    shown_name(session_id), *problem));
  }
  auto dir = traces_dir();
  if (!dir) throw PerfError::trace_not_found("Traces directory not found");
  // With both files present, .pftrace wins.
  for (const char* ext : {".pftrace", ".ptrace"}) {
    auto candidate = *dir / (session_id + ext);
    std::error_code ec;
    auto status = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(status)) return candidate;
  }
  throw PerfError::trace_not_found(
      fmt::format("No trace found for session: {0} (tried {0}.pftrace and {0}.ptrace in {1})",
                  session_id, path_text(*dir)));
}

std::string resolve_session_id(const std::optional<std::string>& session_id) {
  // A given id is returned unchecked; find_trace_file does the checking.
  if (session_id) return *session_id;
  auto newest = list_traces(1);
  if (newest.empty()) {
    throw PerfError::invalid_session_id(
        "No traces available. Capture a trace first with capture_perfetto_trace, or provide a "
        "session_id explicitly.");
  }
  return newest.front().raw();
}

std::optional<std::chrono::sys_seconds> parse_hex_timestamp(std::string_view text) {
  // Without an underscore, find gives npos and the whole text is parsed. "65920080_x" yields
  // 0x65920080, or 1704067200, which is 2024-01-01T00:00:00Z.
  auto head = text.substr(0, text.find('_'));
  auto seconds = util::parse_hex_i64(head);
  if (!seconds) return std::nullopt;
  // Dates are shown for the years -262144 to 262143; sys_seconds itself
  // holds every 64-bit count, so the range is checked here.
  constexpr std::int64_t kLimit = 8210298412799;  // 262143-12-31T23:59:59Z
  constexpr std::int64_t kMin = -8334632937600;   // -262144-01-01T00:00:00Z
  if (*seconds > kLimit || *seconds < kMin) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(*seconds));
}

}  // namespace vorn::perf
