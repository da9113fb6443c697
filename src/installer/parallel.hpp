// The segmented download: a HEAD request decides whether the file may be
// fetched in byte ranges; the connections then take the file's pieces in
// order from one queue (a connection that finishes a piece takes the next),
// each streaming straight into its place in the one working file, all on one
// thread driving every transfer, while a watchdog thread looks out for every
// connection going silent at once. Because the pieces complete roughly in
// order, the file's complete prefix grows at the connections' combined rate
// and a second thread hashes it as it grows; the digest is verified and the
// file moved to the target name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "installer/download.hpp"

namespace vorn::installer {

inline constexpr std::uint64_t PARALLEL_THRESHOLD = 52428800;
inline constexpr std::uint32_t SEGMENT_MAX_RETRIES = 3;

// Ranges (first, last byte) of nearly equal size; the last takes the
// remainder. Both arguments must be above 0.
std::vector<ByteRange> split_ranges(std::uint64_t total_size, std::uint8_t segments);

// A piece of the file (first, last byte) and the region of split_ranges it
// lies in.
struct PieceRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t region = 0;
  bool operator==(const PieceRange&) const = default;
};

// The file in the order the connections take it: each region of
// split_ranges(total_size, connections) cut into the fewest pieces of at most
// `piece_size` bytes, of nearly equal size with the remainder last. A region
// no larger than a piece is one piece.
std::vector<PieceRange> split_pieces(std::uint64_t total_size, std::uint8_t connections,
                                     std::uint64_t piece_size);

// What the HEAD answer allows: the file size and the connection count to use,
// or the reason (a log text) to stay on one connection. Ranges need a 200,
// "bytes" in Accept-Ranges, a length, and a version of the file to ask for
// (if_range_value): a file that may change unseen is fetched whole.
struct RangeSupport {
  std::optional<std::uint64_t> total;
  std::uint8_t connections = 1;
  std::string refusal;
};
RangeSupport check_range_support(long status, const http::Headers& headers,
                                 std::uint8_t connections, bool force_parallel);

// A Content-Range field of a 206 answer: "bytes FIRST-LAST/TOTAL", with "*"
// for a total the server does not know. Nothing for any other text, or for a
// range that is backwards or lies past its total.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// What an answer says about the version of the file it carries. A field
// that holds anything but printable ASCII, or more than 256 bytes, counts as
// absent: these values go back to the server in a request header.
struct FileVersion {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool operator==(const FileVersion&) const = default;
};
FileVersion file_version(const http::Headers& headers);
// The If-Range value that asks for the version a HEAD answer's fields `head`
// describe alone: its ETag when that is strong (a weak one cannot, and
// where there is a tag a date may not); without any ETag, its Last-Modified
// date when that is at least 60 seconds older than the answer's Date, and
// so a strong validator; else nothing, and the file is fetched whole.
std::optional<std::string> if_range_value(const http::Headers& head);

// One segment's progress as the watchdog sees it; written only by the segment.
struct SegmentActivity {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> last_activity_ms{0};  // since the transfer began
  std::atomic<bool> done{false};
};
using ActivityList = std::vector<std::shared_ptr<SegmentActivity>>;

enum class WatchdogVerdict { AllDone, Active, Stalled };
// One look at the records: stalled when every unfinished one has been idle
// for at least `timeout_ms`.
WatchdogVerdict watchdog_check(const ActivityList& records, std::uint64_t now_ms,
                               std::uint64_t timeout_ms);

// Looks every `check_interval` (the first look one interval after the start)
// and, on a stall, logs it, sets the flag and calls `on_stall`. Ends by
// itself after that or when all segments are done; destroying the thread
// ends it at once.
std::jthread spawn_stall_watchdog(std::shared_ptr<std::atomic<bool>> stall_flag,
                                  ActivityList records,
                                  std::chrono::steady_clock::time_point started_at,
                                  std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds check_interval,
                                  std::function<void()> on_stall = {});

// One try of the segmented download, from its HEAD request on: the file,
// or nothing (and nothing written) when it is not to be fetched in ranges,
// with the size the HEAD answer gave it, when it gave one, for the one
// connection that fetches it instead. Throws FileChanged when an answer
// shows that the file is no longer the one the HEAD answer described,
// `name` then holding the target's name.
struct RangedTry {
  std::optional<DownloadResult> result;
  std::optional<std::uint64_t> size;
};
RangedTry try_ranges(const DownloadOptions& options, const http::ClientSettings& settings,
                     DownloadFolder& folder, std::string& name);

// Runs `attempt`, one try of a download from its first request, and runs it
// once more when it finds the file changed (FileChanged); a second change
// fails the download, naming the file (`name`, as the try left it) and with
// the change as the cause.
std::optional<DownloadResult> start_over_once(
    const std::function<std::optional<DownloadResult>(std::string& name)>& attempt);

// Nothing when the server or the file does not qualify (nothing is written
// then); tries again once when the file changes. Throws DownloadError.
// Without `settings`, those of download_client_settings, and the folder of
// options.dest_dir.
std::optional<DownloadResult> download_parallel(const DownloadOptions& options);
std::optional<DownloadResult> download_parallel(const DownloadOptions& options,
                                                const http::ClientSettings& settings,
                                                DownloadFolder& folder);

}  // namespace vorn::installer
