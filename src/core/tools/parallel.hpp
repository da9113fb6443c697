// The segmented download: a HEAD request decides whether the file may be
// fetched in byte ranges; one range per connection then streams straight into
// its place in the one working file, all on one thread driving every
// transfer, while a watchdog thread looks out for every segment going silent
// at once. The file is hashed in order (as far as possible while the bytes
// arrive), verified and moved to the target name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/download.hpp"

namespace vorn::core::tools {

inline constexpr std::uint64_t PARALLEL_THRESHOLD = 52428800;
inline constexpr std::size_t MERGE_BUFFER_SIZE = 65536;
inline constexpr std::uint32_t SEGMENT_MAX_RETRIES = 3;

// Ranges (first, last byte) of nearly equal size; the last takes the
// remainder. Both arguments must be above 0.
std::vector<ByteRange> split_ranges(std::uint64_t total_size, std::uint8_t segments);

// What the HEAD answer allows: the file size and the connection count to use,
// or the reason (a log text) to stay on one connection.
struct RangeSupport {
  std::optional<std::uint64_t> total;
  std::uint8_t connections = 1;
  std::string refusal;
};
RangeSupport check_range_support(long status, const http::Headers& headers,
                                 std::uint8_t connections, bool force_parallel);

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

// Nothing when the server or the file does not qualify (nothing is written
// then). Throws DownloadError. Without `settings`, those of
// download_client_settings.
std::optional<DownloadResult> download_parallel(const DownloadOptions& options);
std::optional<DownloadResult> download_parallel(const DownloadOptions& options,
                                                const http::ClientSettings& settings);

}  // namespace vorn::core::tools
