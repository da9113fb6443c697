/*
 * Downloads one file through several HTTP range requests at once and returns its path, size and
 * MD5. download_parallel asks for the size with a HEAD request, gives up with nullopt when ranges
 * cannot be used, and otherwise splits the file and hands the ranges to SegmentRunner. The runner
 * serves all transfers on the calling thread, each writing to its own place in one preallocated
 * file, while a watchdog thread shares only the activity records, the stall flag and a wakeup
 * call. Hashing follows file order during the transfers; finish_file hashes the rest, verifies the
 * checksum and renames the file into place.
 */
#include "core/tools/parallel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/http.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::core::tools {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "vorn_lib::core::tools::download";
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Bytes of one segment gathered before they are written, at most; the
// transport reads up to this much from a socket at a time.
constexpr std::size_t kWriteBatch = 256 * 1024;

std::uint64_t saturating_ms(SteadyClock::duration d) {
  // The result is unsigned, so a negative duration is reported as 0 and does not wrap to a huge
  // idle time.
  if (d.count() < 0) return 0;
  using Ms = std::chrono::duration<std::uint64_t, std::milli>;
  const auto max = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double, std::milli>(1.8e19));
  if (d >= max) return std::numeric_limits<std::uint64_t>::max();
  return std::chrono::duration_cast<Ms>(d).count();
}

// Cuts off the fraction, so 1999 ms gives 1; used for log and error texts only.
std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Call this only from inside a catch block: throw_with_nested attaches the exception being handled
// as the cause. Code that has just an error code or text therefore throws it first and calls this
// from the handler.
[[noreturn]] void fail_with_cause(std::string message) {
  std::throw_with_nested(DownloadError(std::move(message)));
}

// A transfer cut off part way: the segment asks again for what is missing.
bool is_dropped_connection(int code) {
  return code == 18 /* partial file */ || code == 52 /* got nothing */ ||
         code == 55 /* send error */ || code == 56 /* receive error */ ||
         code == 92 /* HTTP/2 stream */;
}

// The first byte of "bytes 100-199/1000".
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  if (value.rfind(kUnit, 0) != 0) return std::nullopt;
  value.remove_prefix(kUnit.size());
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = value.substr(0, dash);
  if (first.empty() ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : first) {
    // Stops before the multiplication can overflow. The limit leaves room for a last digit of 9,
    // so the few highest 64-bit values are refused too.
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct SegmentResult {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t bytes = 0;
};

// What every segment of one download shares.
struct Shared {
  // Held by reference, so the caller's options must outlive the download.
  const DownloadOptions& options;
  http::ClientSettings settings;
  // The working file, sized to the whole download; each segment writes its
  // range in place, so nothing is copied once the transfers are done.
  fs::path temp;
  platform::FileHandle file;
  // Set by the watchdog thread and read by the runner, hence the atomic; the watchdog keeps its
  // own shared reference.
  std::shared_ptr<std::atomic<bool>> stall_flag;
  std::atomic<std::uint64_t> total_downloaded{0};
  SteadyClock::time_point started_at;
  std::uint64_t total_size = 0;
  std::vector<std::shared_ptr<platform::ProgressBar>> segment_bars;
  std::shared_ptr<platform::ProgressBar> overall_bar;
  std::shared_ptr<LogProgress> log_progress;
  // MD5 needs the bytes in file order: whatever arrives at the end of the
  // part hashed so far is hashed on arrival, the rest once the transfers end.
  Md5 md5;
  // Every byte before this file offset is in md5 and none after it. Both must move together, or
  // bytes would be skipped or hashed twice.
  std::uint64_t hashed = 0;
};

// One range of the file and its state across all attempts. `end` is inclusive, so 100 to 199
// expects 100 bytes. `downloaded` and `written` survive a retry, and `pending` holds exactly the
// bytes between them.
struct Segment {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::shared_ptr<SegmentActivity> activity;
  std::uint64_t downloaded = 0;  // received
  std::uint64_t written = 0;     // of those, in the file
  // Received bytes not yet written. The transport hands bytes over in
  // 16 KiB pieces; gathering them makes one write per read from the socket
  // instead of a dozen.
  std::string pending;
  // Counts over the whole life of the segment; progress made in between does not reset it.
  std::uint32_t retries = 0;
  std::uint64_t attempt_pos = 0;
  http::Request request;
  std::string error_body;
  // True while the request is in the loop. Between steps of run(), a segment is either active or
  // finished; one that were neither would keep run() waiting forever.
  bool active = false;
  bool finished = false;
  std::exception_ptr error;
  std::optional<SegmentResult> result;

  std::uint64_t expected() const { return end - start + 1; }
};

// Feeds the working file from the end of the hashed part up to `until`, at
// most `budget` bytes, to the MD5. Throws the read's FsError.
void hash_from_file(Shared& shared, std::uint64_t until, std::uint64_t budget, std::string& buffer) {
  while (shared.hashed < until && budget > 0) {
    // The buffer must not be empty: a read of 0 bytes would look like the end of the file and be
    // reported as EIO.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), until - shared.hashed, budget}));
    // pread takes its own offset and leaves the file position alone, so it can be mixed with the
    // segments' positioned writes on the same descriptor.
    ssize_t n = ::pread(shared.file.get(), buffer.data(), want, static_cast<off_t>(shared.hashed));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      throw platform::fs_error(
          fmt::format("failed to read from file {}", platform::quoted_path(shared.temp)),
          n < 0 ? errno : EIO);
    }
    const auto got = static_cast<std::uint64_t>(n);
    shared.md5.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Advanced after each read, so if a later read throws, hashed still matches the MD5 state and
    // another call can go on from there.
    shared.hashed += got;
    budget -= got;
  }
}

// Drives every segment's transfers on the calling thread.
class SegmentRunner {
 public:
  // `activity` needs an entry for each range, in the same order. The records are shared with the
  // watchdog, which reads them while the transfers update them.
  SegmentRunner(Shared& shared, const std::vector<ByteRange>& ranges, const ActivityList& activity)
      : shared_(shared) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      auto s = std::make_unique<Segment>();
      s->index = i;
      s->start = ranges[i].first;
      s->end = ranges[i].second;
      s->activity = activity[i];
      segments_.push_back(std::move(s));
    }
  }

  http::MultiLoop& loop() { return loop_; }

  // Every segment's outcome, in the order they finished.
  std::vector<Segment*> run() {
    for (auto& s : segments_) start(*s);
    const auto read_timeout = shared_.options.timings.read_timeout;
    // A failed segment does not stop the others; the loop runs until each one has completed or
    // failed.
    while (finished_.size() < segments_.size()) {
      // The watchdog found all open segments silent. Failing every active one here finishes the
      // whole set, so the next check of the loop condition ends the run.
      if (shared_.stall_flag->load()) {
        for (auto& s : segments_) {
          if (!s->active) continue;
          loop_.remove(s->request);
          s->active = false;
          fail(*s, std::make_exception_ptr(DownloadError(
                       fmt::format("Segment {} aborted: global stall detected", s->index))));
        }
        continue;
      }
      auto now = SteadyClock::now();
      auto wait = std::chrono::milliseconds(1000);
      for (auto& s : segments_) {
        if (!s->active) continue;
        // The cast cuts off fractions of a millisecond, so with 0.4 ms left the wait would be 0
        // and the loop would spin until the deadline. The extra millisecond makes it wake just
        // after the deadline instead.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        s->request.last_activity() + read_timeout - now) +
                    std::chrono::milliseconds(1);
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
      }
      // With written bytes waiting to be hashed, the step only polls the sockets and the time goes
      // into the next slice of hashing.
      if (hash_backlog()) wait = std::chrono::milliseconds(0);
      auto done = loop_.step(wait);
      // Has to come before the finished requests are handled: once a segment is marked finished,
      // its pending bytes are no longer written. It also brings `written` level with `downloaded`
      // for catch_up_hash.
      for (auto& s : segments_) {
        if (!s->finished) write_pending(*s);
      }
      for (auto [request, code] : done) {
        for (auto& s : segments_) {
          // A failed write just above may already have removed and failed this segment; the check
          // of `active` keeps it from being finished twice.
          if (&s->request == request && s->active) on_finished(*s, code);
        }
      }
      now = SteadyClock::now();
      // Catches a single silent segment and retries it, while the watchdog acts only when all open
      // segments are silent.
      for (auto& s : segments_) {
        if (s->active && now - s->request.last_activity() >= read_timeout) on_silence(*s);
      }
      catch_up_hash();
    }
    return finished_;
  }

 private:
  void start(Segment& s) {
    // The callbacks keep a reference to the segment across all attempts, so its address must not
    // change; that is why segments are held through unique_ptr.
    s.request.on_head = [this, &s](http::Request& r) { return on_head(s, r); };
    s.request.on_data = [this, &s](std::string_view bytes) { return on_data(s, bytes); };
    begin_attempt(s);
  }

  // The segment the hashed part ends in, when bytes written after that end
  // are waiting to be hashed.
  Segment* hash_frontier() const {
    for (const auto& s : segments_) {
      if (shared_.hashed > s->end) continue;
      if (shared_.hashed >= s->start && shared_.hashed < s->start + s->written) return s.get();
      return nullptr;
    }
    return nullptr;
  }
  bool hash_backlog() const { return !catch_up_failed_ && hash_frontier() != nullptr; }

  // Once the first segments are done, the bytes of the next ones are already
  // on disk: hashing them while the last transfers run shortens the pass
  // after them. A slice at a time, so that the transfers are served between
  // slices; a read failure is left for that pass to report.
  void catch_up_hash() {
    constexpr std::uint64_t kSlice = 1 << 20;
    Segment* s = hash_frontier();
    if (!s || catch_up_failed_) return;
    try {
      hash_from_file(shared_, s->start + s->written, kSlice, hash_buffer_);
    } catch (const std::exception&) {
      // Also makes hash_backlog false, so the loop goes back to normal waits and does not poll
      // over a read that keeps failing.
      catch_up_failed_ = true;
    }
  }

  // Starts or resumes a segment at the first byte not yet received: 100-199 with 40 bytes in hand
  // asks for "bytes=140-199". The first try is not a retry, so up to SEGMENT_MAX_RETRIES + 1
  // requests are made before the segment fails.
  void begin_attempt(Segment& s) {
    if (s.retries > SEGMENT_MAX_RETRIES) {
      fail(s, std::make_exception_ptr(DownloadError(fmt::format(
                  "Segment {} stalled after {} retries; aborting download. The network connection "
                  "appears to be unreliable. Please try again.",
                  s.index, SEGMENT_MAX_RETRIES))));
      return;
    }
    const std::uint64_t pos = s.start + s.downloaded;
    // The earlier attempt was cut off after the last byte had arrived. A request here would ask
    // for a range that ends before it starts.
    if (pos > s.end) {
      complete(s);
      return;
    }
    s.attempt_pos = pos;
    s.error_body.clear();
    s.request.prepare(shared_.settings, shared_.options.url, shared_.options.authorization,
                      {fmt::format("Range: bytes={}-{}", pos, s.end)}, false);
    loop_.add(s.request);
    s.active = true;
  }

  bool on_head(Segment& s, http::Request& r) {
    // The body of a 200 is the whole file from byte 0, which must not land at this segment's
    // offset. Other error statuses pass, so that on_data can collect their text for the message.
    if (r.status() == 200) {
      throw DownloadError(fmt::format(
          "Segment {}: server returned 200 OK instead of 206 Partial Content. The server may not "
          "support Range requests despite advertising Accept-Ranges.",
          s.index));
    }
    if (r.status() == 206) {
      // A range other than the one asked for would shift every later byte of
      // the joined file.
      if (auto range = r.headers().get("content-range")) {
        auto first = content_range_start(*range);
        if (!first || *first != s.attempt_pos) {
          throw DownloadError(fmt::format(
              "Segment {}: the server answered with range \"{}\" for a request from byte {}",
              s.index, *range, s.attempt_pos));
        }
      }
    }
    return true;
  }

  bool on_data(Segment& s, std::string_view bytes) {
    // The body of an error answer is kept for the message, up to the limit. With 60 KiB held, a 16
    // KiB piece adds only 4 KiB, and the result false says that no more is wanted.
    if (s.request.status() != 206) {
      s.error_body.append(
          bytes.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, s.error_body.size())));
      return s.error_body.size() < kErrorBodyLimit;
    }
    if (shared_.stall_flag->load()) {
      throw DownloadError(fmt::format("Segment {} aborted: global stall detected", s.index));
    }
    // Keeps a segment from writing into its neighbour's range. The subtraction cannot wrap,
    // because this same check keeps `downloaded` within the expected size.
    if (bytes.size() > s.expected() - s.downloaded) {
      throw DownloadError(fmt::format(
          "Segment {}: the server sent more than the {} bytes of range {}-{}", s.index,
          s.expected(), s.start, s.end));
    }
    const std::uint64_t offset = s.start + s.downloaded;
    if (s.pending.capacity() < kWriteBatch) s.pending.reserve(kWriteBatch);
    s.pending.append(bytes);
    if (s.pending.size() >= kWriteBatch) write_pending_or_throw(s);
    const auto n = static_cast<std::uint64_t>(bytes.size());
    // `offset` is where this piece begins, taken before `downloaded` grows. Only a piece that
    // starts exactly at the end of the hashed part may go in; others wait for catch_up_hash or
    // finish_file.
    if (offset == shared_.hashed) {
      shared_.md5.update(bytes);
      shared_.hashed += n;
    }
    s.downloaded += n;
    // Measured from started_at, the same zero point the watchdog uses for its own clock reading.
    s.activity->last_activity_ms.store(saturating_ms(SteadyClock::now() - shared_.started_at));
    s.activity->bytes.store(s.downloaded);
    if (!shared_.segment_bars.empty()) shared_.segment_bars[s.index]->inc(n);
    if (shared_.overall_bar) shared_.overall_bar->inc(n);
    if (shared_.log_progress) shared_.log_progress->inc(n);
    // fetch_add returns the value before the addition, so n is added again to get the new total.
    const std::uint64_t total = shared_.total_downloaded.fetch_add(n) + n;
    if (shared_.options.on_progress) {
      // Runs inside the transport's callback on the thread that serves all segments, so a slow
      // callback holds up every transfer.
      shared_.options.on_progress(
          total, shared_.total_size > 0 ? std::optional(shared_.total_size) : std::nullopt);
    }
    return true;
  }

  void write_pending_or_throw(Segment& s) {
    if (s.pending.empty()) return;
    try {
      platform::write_all_at(shared_.file.get(), s.pending, s.start + s.written, shared_.temp);
    } catch (...) {
      fail_with_cause(fmt::format("Failed to write to segment {} file", s.index));
    }
    // Moved on only after the whole batch is in the file, so hash_frontier never offers bytes that
    // are not there to read.
    s.written += s.pending.size();
    s.pending.clear();
  }

  // Outside the transport's callbacks a failed write ends the segment here.
  void write_pending(Segment& s) {
    try {
      write_pending_or_throw(s);
    } catch (...) {
      if (s.active) {
        loop_.remove(s.request);
        s.active = false;
      }
      fail(s, std::current_exception());
    }
  }

  void on_finished(Segment& s, int code) {
    s.active = false;
    // An error recorded by the request itself is final and takes priority over the transfer code
    // and status; it is not retried.
    if (auto failure = s.request.failure()) {
      fail(s, failure);
      return;
    }
    // No complete response head arrived, so there is no status to judge. The attempt is repeated
    // unless a stall has been declared.
    if (!s.request.head_done()) {
      ++s.retries;
      log::warn(kLog, "Segment {} request failed on attempt {}/{}: {}; retrying", s.index,
                s.retries, SEGMENT_MAX_RETRIES, s.request.error_text(code));
      if (shared_.stall_flag->load()) {
        fail(s, std::make_exception_ptr(DownloadError(
                    fmt::format("Segment {} aborted: global stall detected", s.index))));
        return;
      }
      begin_attempt(s);
      return;
    }
    const long status = s.request.status();
    // Judged before the transfer code, because on_data may have cut the error body short and the
    // HTTP status is the useful part to report.
    if (status != 206) {
      fail(s, std::make_exception_ptr(DownloadError(
                  fmt::format("Segment {} download failed with HTTP {}: {}", s.index,
                              api::status_text(status), util::utf8_lossy(s.error_body)))));
      return;
    }
    // A clean end can be short too, when the server closes early. What counts is the number of
    // bytes: all 100 of 100 complete the segment even after a dropped connection, while 60 of 100
    // lead to a retry from the 61st.
    if (code == 0 || is_dropped_connection(code)) {
      if (s.downloaded >= s.expected()) {
        complete(s);
        return;
      }
      ++s.retries;
      log::warn(kLog, "Segment {} stream ended early ({}/{} bytes) on attempt {}/{}; retrying",
                s.index, s.downloaded, s.expected(), s.retries, SEGMENT_MAX_RETRIES);
      begin_attempt(s);
      return;
    }
    // The inner try makes the transport's text the nested cause; the outer one catches the
    // combined exception so that it can be stored in the segment and not thrown through run().
    try {
      try {
        throw DownloadError(s.request.error_text(code));
      } catch (...) {
        fail_with_cause(fmt::format("Error reading segment {} stream", s.index));
      }
    } catch (...) {
      fail(s, std::current_exception());
    }
  }

  // The request is removed before begin_attempt prepares and adds the same object again. Bytes
  // already received are kept.
  void on_silence(Segment& s) {
    loop_.remove(s.request);
    s.active = false;
    ++s.retries;
    log::warn(kLog, "Segment {} stalled (no progress for {}s); retry {}/{} from byte {}", s.index,
              whole_seconds(shared_.options.timings.read_timeout), s.retries, SEGMENT_MAX_RETRIES,
              s.attempt_pos);
    begin_attempt(s);
  }

  // Like fail, this must run once at most for a segment, because run() compares the length of
  // finished_ with the number of segments. Setting `done` makes the watchdog leave this segment
  // out of its check.
  void complete(Segment& s) {
    s.activity->done.store(true);
    if (!shared_.segment_bars.empty()) {
      shared_.segment_bars[s.index]->finish_with_message(fmt::format("segment {} done", s.index));
    }
    s.result = SegmentResult{s.index, s.start, s.downloaded};
    s.finished = true;
    finished_.push_back(&s);
  }

  void fail(Segment& s, std::exception_ptr error) {
    s.error = std::move(error);
    s.finished = true;
    finished_.push_back(&s);
  }

  Shared& shared_;
  std::string hash_buffer_ = std::string(MERGE_BUFFER_SIZE, '\0');
  bool catch_up_failed_ = false;
  http::MultiLoop loop_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::vector<Segment*> finished_;
};

// The working file is made afresh, never through a link or over a file
// someone else put there. Its blocks are reserved up front so that a full
// disk shows before any byte is fetched; where the file system cannot
// reserve, the file is only given its size.
platform::FileHandle create_working_file(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw platform::fs_error(fmt::format("failed to create file {}", platform::quoted_path(path)),
                             errno);
  }
  platform::FileHandle file(fd);
  const auto length = static_cast<off_t>(size);
  int rc = 0;
  while ((rc = ::fallocate(fd, 0, 0, length)) != 0 && errno == EINTR) {
  }
  // Saved at once, since the ftruncate in the fallback may change errno.
  const int reserve_error = rc != 0 ? errno : 0;
  std::optional<platform::FsError> failure;
  // Only a file system or kernel without fallocate support leads to the fallback. Any other error,
  // such as ENOSPC on a full disk, ends the download here.
  if (rc != 0 && reserve_error != EOPNOTSUPP && reserve_error != ENOSYS) {
    failure = platform::fs_error(
        fmt::format("failed to reserve {} bytes for file {}", size, platform::quoted_path(path)),
        reserve_error);
  } else if (rc != 0 && ::ftruncate(fd, length) != 0) {
    const int err = errno;
    failure = platform::fs_error(
        fmt::format("failed to resize file {}", platform::quoted_path(path)), err);
  }
  if (failure) {
    // The error is already held in `failure`, so closing and removing the file cannot change what
    // is reported.
    file.close();
    std::error_code ec;
    fs::remove(path, ec);
    throw *failure;
  }
  return file;
}

// Hashes what the transfers could not hash on arrival, in file order, from
// the working file (still in the page cache), then closes it.
DownloadResult finish_file(const DownloadOptions& options, Shared& shared,
                           const std::vector<SegmentResult>& results, const fs::path& target) {
  std::uint64_t merge_total = 0;
  for (const auto& r : results) merge_total += r.bytes;
  auto progress =
      create_merge_progress(merge_total, LogProgress::Setup{{}, {}, options.timings.report_interval});
  const auto merge_start = SteadyClock::now();
  if (shared.hashed > 0) progress.inc(shared.hashed);
  std::string buffer(MERGE_BUFFER_SIZE, '\0');
  std::uint64_t merged = 0;
  for (const auto& r : results) {
    const std::uint64_t before = shared.hashed;
    try {
      hash_from_file(shared, r.start + r.bytes, std::numeric_limits<std::uint64_t>::max(), buffer);
    } catch (...) {
      fail_with_cause(fmt::format("Failed to read segment {}", r.index));
    }
    progress.inc(shared.hashed - before);
    merged += r.bytes;
  }
  // Delayed write errors can show up only at close, so its result is checked. release() gives up
  // ownership first, which keeps the handle from closing the descriptor a second time.
  if (::close(shared.file.release()) != 0) {
    try {
      throw platform::fs_error(
          fmt::format("failed to flush file {}", platform::quoted_path(shared.temp)), errno);
    } catch (...) {
      fail_with_cause("Failed to flush merged file");
    }
  }
  progress.finish_with_message(fmt::format(
      "Merged segments in {:.1f}s",
      std::chrono::duration<double>(SteadyClock::now() - merge_start).count()));
  const std::string digest = shared.md5.hex_digest();
  log::debug(kLog, "Parallel download complete: {} bytes, MD5: {}", merged, digest);
  // Comes before the rename, so if the check throws, nothing has been put at the target path.
  verify_checksum(digest, shared.temp, options.checksum);
  std::error_code ec;
  // On POSIX a rename replaces an existing target in one step, so a reader sees either the old
  // file or the complete new one.
  fs::rename(shared.temp, target, ec);
  if (ec) {
    try {
      throw platform::FsError(ec.message(), ec);
    } catch (...) {
      fail_with_cause(
          fmt::format("Failed to rename {} to {}", shared.temp.string(), target.string()));
    }
  }
  return DownloadResult{target, digest, merged};
}

}  // namespace

// Returns inclusive ranges that cover the file without gaps; the last one takes the remainder. 10
// bytes in 3 segments give 0-2, 3-5 and 6-9. A file with fewer bytes than segments stays in one
// range, since the chunk size would be 0.
std::vector<ByteRange> split_ranges(std::uint64_t total_size, std::uint8_t segments) {
  if (segments == 0) throw std::invalid_argument("segments must be > 0");
  if (total_size == 0) throw std::invalid_argument("total_size must be > 0");
  if (total_size < segments) return {{0, total_size - 1}};
  const std::uint64_t chunk = total_size / segments;
  std::vector<ByteRange> ranges;
  for (std::uint64_t i = 0; i + 1 < segments; ++i) ranges.emplace_back(i * chunk, (i + 1) * chunk - 1);
  ranges.emplace_back(static_cast<std::uint64_t>(segments - 1) * chunk, total_size - 1);
  return ranges;
}

// A refusal leaves `total` empty, and that is what download_parallel tests; `refusal` only carries
// the reason for the log.
RangeSupport check_range_support(long status, const http::Headers& headers,
                                 std::uint8_t connections, bool force_parallel) {
  RangeSupport support;
  if (status < 200 || status > 299) {
    support.refusal = fmt::format("HEAD request returned {}; falling back to single connection",
                                  api::status_text(status));
    return support;
  }
  auto ranges = headers.get("accept-ranges");
  bool advertised = ranges.has_value() && ranges->find("bytes") != std::string::npos;
  if (ranges) {
    for (char c : *ranges) {
      auto b = static_cast<unsigned char>(c);
      // A header value with control or non-ASCII characters does not count as an advertisement,
      // even if it contains "bytes".
      if (b != '\t' && (b < 0x20 || b > 0x7E)) advertised = false;
    }
  }
  if (!advertised) {
    support.refusal = "Server does not advertise Accept-Ranges: bytes";
    return support;
  }
  auto total = http::content_length(headers);
  if (!total || *total == 0) {
    support.refusal = "No content-length from HEAD response; cannot split into ranges";
    return support;
  }
  // Below the threshold only one connection is used unless the caller forces more. A caller who
  // asked for a single connection is not refused and gets one range for the whole file.
  const std::uint8_t effective =
      (force_parallel || *total >= PARALLEL_THRESHOLD) ? connections : std::uint8_t{1};
  if (connections >= 2 && effective == 1) {
    support.refusal =
        fmt::format("File size ({} bytes) is below parallel threshold ({} bytes); using single "
                    "connection",
                    *total, PARALLEL_THRESHOLD);
    return support;
  }
  support.total = total;
  support.connections = effective;
  return support;
}

// One open segment with recent activity is enough for Active. At 50000 ms with a timeout of 30000,
// last activity at 10000 and 45000 gives idle times of 40000 and 5000, so the download goes on. An
// idle time equal to the timeout already counts as stalled, and an empty list gives AllDone.
WatchdogVerdict watchdog_check(const ActivityList& records, std::uint64_t now_ms,
                               std::uint64_t timeout_ms) {
  bool any_open = false;
  for (const auto& r : records) {
    if (r->done.load()) continue;
    any_open = true;
    const std::uint64_t last = r->last_activity_ms.load();
    // A segment may record activity after now_ms was read. That counts as no idle time; the plain
    // subtraction would wrap to a huge one.
    const std::uint64_t idle = last > now_ms ? 0 : now_ms - last;
    if (idle < timeout_ms) return WatchdogVerdict::Active;
  }
  return any_open ? WatchdogVerdict::Stalled : WatchdogVerdict::AllDone;
}

std::jthread spawn_stall_watchdog(std::shared_ptr<std::atomic<bool>> stall_flag,
                                  ActivityList records, SteadyClock::time_point started_at,
                                  std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds check_interval,
                                  std::function<void()> on_stall) {
  return std::jthread([flag = std::move(stall_flag), records = std::move(records), started_at,
                       timeout, check_interval,
                       on_stall = std::move(on_stall)](std::stop_token stop) {
    const std::uint64_t timeout_ms = saturating_ms(timeout);
    std::mutex m;
    std::condition_variable_any cv;
    while (true) {
      {
        std::unique_lock lock(m);
        // The predicate is never true, so this is a sleep for one interval that a stop request
        // cuts short. Without the stop token, joining the thread could take a whole interval.
        cv.wait_for(lock, stop, check_interval, [] { return false; });
      }
      if (stop.stop_requested() || flag->load()) return;
      const std::uint64_t now_ms = saturating_ms(SteadyClock::now() - started_at);
      switch (watchdog_check(records, now_ms, timeout_ms)) {
        case WatchdogVerdict::AllDone:
          return;
        case WatchdogVerdict::Active:
          continue;
        case WatchdogVerdict::Stalled:
          log::warn(kLog, "All download segments stalled simultaneously for over {}s; aborting",
                    whole_seconds(timeout));
          // Set before on_stall wakes the loop; woken first, the loop could find the flag still
          // clear and go back to waiting. on_stall runs on this thread, so it must be fit to be
          // called from outside the transfer thread.
          flag->store(true);
          if (on_stall) on_stall();
          return;
      }
    }
  });
}

std::optional<DownloadResult> download_parallel(const DownloadOptions& options) {
  return download_parallel(options, download_client_settings(options.timings));
}

// Returns nullopt when check_range_support refuses, before anything is created on disk. Later
// failures throw, after the working file has been removed.
std::optional<DownloadResult> download_parallel(const DownloadOptions& options,
                                                const http::ClientSettings& settings) {
  const auto& timings = options.timings;

  http::Request head;
  head.prepare(settings, options.url, options.authorization, {}, true);
  const int code = http::perform(head, timings.read_timeout);
  if (auto failure = head.failure()) std::rethrow_exception(failure);
  if (!head.head_done()) {
    try {
      throw DownloadError(head.error_text(code));
    } catch (...) {
      fail_with_cause("Failed to send HEAD request");
    }
  }
  const RangeSupport support =
      check_range_support(head.status(), head.headers(), options.connections, options.force_parallel);
  if (!support.total) {
    log::debug(kLog, "{}", support.refusal);
    return std::nullopt;
  }
  const std::uint64_t total = *support.total;
  log::debug(kLog, "File size ({} bytes) {} parallel threshold ({} bytes); using {} connections",
             total, options.force_parallel ? "forced past" : "meets or exceeds", PARALLEL_THRESHOLD,
             support.connections);

  const std::string name = choose_target_name(options.file_name, &head.headers(), options.url);
  try {
    platform::create_directories(options.dest_dir, 0755);
  } catch (...) {
    fail_with_cause(fmt::format("Failed to create download directory: {}", options.dest_dir.string()));
  }
  const fs::path target = options.dest_dir / name;
  const fs::path temp = temp_download_path(options.dest_dir, name);
  // Must come before create_working_file, whose O_EXCL open fails if a file is still at the
  // temporary path.
  discard_partial_download(options.dest_dir, name);

  const auto ranges = split_ranges(total, support.connections);
  log::debug(kLog, "Parallel download: {} bytes in {} segments ({} connections)", total,
             ranges.size(), support.connections);

  // The values are matched to the fields of Shared by position, so a field added or moved there
  // has to be added or moved here. The stall flag and the start time are filled in below, before
  // the runner uses them.
  Shared shared{options, settings, temp, {}, nullptr, {}, {}, total, {}, nullptr, nullptr, {}, 0};
  std::shared_ptr<platform::MultiProgress> display;
  if (install_output_is_terminal()) {
    display = platform::MultiProgress::create();
    shared.segment_bars = create_segment_bars(ranges, *display);
    shared.overall_bar = platform::ProgressBar::create(total);
    shared.overall_bar->set_style(kDownloadBarTemplate, kProgressChars);
    display->add(shared.overall_bar);
    shared.overall_bar->set_message(fmt::format("Downloading {}", name));
  } else {
    shared.log_progress = std::make_shared<LogProgress>(
        "download", name, total, LogProgress::Setup{{}, {}, timings.report_interval});
  }

  // Kept outside the cleanup block below: if the open fails because a file already exists at this
  // path, that file is not ours to remove.
  try {
    shared.file = create_working_file(temp, total);
  } catch (...) {
    fail_with_cause(fmt::format("Failed to create merged file: {}", temp.string()));
  }
  const auto download_start = SteadyClock::now();

  try {
    shared.stall_flag = std::make_shared<std::atomic<bool>>(false);
    shared.started_at = SteadyClock::now();
    ActivityList activity;
    for (std::size_t i = 0; i < ranges.size(); ++i) activity.push_back(std::make_shared<SegmentActivity>());
    SegmentRunner runner(shared, ranges, activity);
    std::vector<Segment*> outcomes;
    {
      // The inner scope ends the watchdog before `runner`, which its callback refers to, can go
      // away. After the join the stall flag cannot change either, so the check below sees its
      // final value.
      std::jthread watchdog =
          spawn_stall_watchdog(shared.stall_flag, activity, shared.started_at, timings.stall_timeout,
                               timings.stall_check_interval, [&runner] { runner.loop().wakeup(); });
      outcomes = runner.run();
    }  // the watchdog is stopped and joined here

    std::vector<SegmentResult> results;
    // Outcomes are in the order they finished, so the earliest failure is the one reported, unless
    // a global stall explains them all.
    for (Segment* s : outcomes) {
      if (!s->error) {
        results.push_back(*s->result);
        continue;
      }
      if (shared.stall_flag->load()) {
        throw DownloadError(fmt::format(
            "Download stalled: all segments stopped receiving data for over {} seconds "
            "simultaneously. This usually means the network connection has dropped. Please check "
            "your connectivity and try again.",
            whole_seconds(timings.stall_timeout)));
      }
      std::rethrow_exception(s->error);
    }
    // Segments finish in any order, but finish_file has to hash them in file order.
    std::sort(results.begin(), results.end(),
              [](const SegmentResult& a, const SegmentResult& b) { return a.index < b.index; });

    const double secs = std::chrono::duration<double>(SteadyClock::now() - download_start).count();
    if (shared.overall_bar) {
      shared.overall_bar->finish_with_message(fmt::format("Downloaded {} in {:.1f}s", name, secs));
    }
    if (shared.log_progress) shared.log_progress->finish_with_message(fmt::format("Downloaded {}", name));
    for (auto& bar : shared.segment_bars) bar->finish_and_clear();

    return finish_file(options, shared, results, target);
  } catch (...) {
    shared.file.close();
    std::error_code ec;
    // The error code overload does not throw, so a failed removal cannot replace the error being
    // passed on.
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace vorn::core::tools
