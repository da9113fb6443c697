#include "installer/parallel.hpp"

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
#include "util/decimal.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kParallelLog = "vorn_lib::core::tools::download";
// Bytes of one segment gathered before they are written, at most; the
// transport reads up to this much from a socket at a time.
constexpr std::size_t kSegmentWriteBatch = 256 * 1024;

std::uint64_t saturating_ms(SteadyClock::duration d) {
  if (d.count() < 0) return 0;
  using Ms = std::chrono::duration<std::uint64_t, std::milli>;
  const auto max = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double, std::milli>(1.8e19));
  if (d >= max) return std::numeric_limits<std::uint64_t>::max();
  return std::chrono::duration_cast<Ms>(d).count();
}

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A transfer cut off part way: the segment asks again for what is missing.
bool is_dropped_connection(int code) {
  return code == 18 /* partial file */ || code == 52 /* got nothing */ ||
         code == 55 /* send error */ || code == 56 /* receive error */ ||
         code == 92 /* HTTP/2 stream */;
}

// The server answers a range in a way that places its bytes nowhere, while
// it may well send the whole file: the download is made on one connection.
class RangesUnusable : public DownloadError {
 public:
  using DownloadError::DownloadError;
};

// Whether `error` is an `E`.
template <typename E>
bool is_error_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Statuses of a server that asks to be asked again later.
bool is_busy_status(long status) {
  return status == 429 || status == 503;
}

// A decimal number of at most 64 bits, digits only.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return util::parse_u64(text);
}

// Printable ASCII of a sensible length, which may go back into a header.
std::optional<std::string> header_safe(std::optional<std::string> value) {
  constexpr std::size_t kLongest = 256;
  if (!value || value->empty() || value->size() > kLongest) return std::nullopt;
  for (char c : *value) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return value;
}

// What a failed attempt of a piece came to, beyond its reason: a busy
// server (429, 503) or a redirect that is not followed are the server's
// doing; any other failure (no answer, a dropped or silent connection, a
// trickle) is laid to the network.
struct Trouble {
  std::optional<long> busy_status = std::nullopt;
  bool redirect_refused = false;
  // The server's answer was no answer: its head cut off or malformed.
  bool malformed_answer = false;
};

struct SegmentResult {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t bytes = 0;
};

// What every segment of one download shares.
struct Shared {
  const DownloadOptions& options;
  http::ClientSettings settings;
  // The working file, sized to the whole download; each segment writes its
  // range in place, so nothing is copied once the transfers are done.
  WorkingFile* work = nullptr;
  // The version the first answer described; every range asks for it alone.
  FileVersion version;
  std::optional<std::string> if_range;
  std::shared_ptr<std::atomic<bool>> stall_flag;
  std::atomic<std::uint64_t> total_downloaded{0};
  SteadyClock::time_point started_at;
  std::uint64_t total_size = 0;
  // One bar per region of the file (split_ranges), filled by its pieces.
  std::vector<std::shared_ptr<platform::ProgressBar>> segment_bars;
  std::shared_ptr<platform::ProgressBar> overall_bar;
  std::shared_ptr<LogProgress> log_progress;
};

// One byte range of the file: what the messages call a segment. It is
// fetched by one connection, resumed from its first missing byte after a
// drop or a silence, within its own retry limit.
struct Piece {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t region = 0;
  std::uint64_t downloaded = 0;  // received
  std::uint64_t written = 0;     // of those, in the file
  std::uint32_t failures = 0;
  std::uint64_t attempt_pos = 0;
  bool finished = false;
  std::exception_ptr error;

  std::uint64_t expected() const { return end - start + 1; }
};

// One connection: takes the next piece of the queue whenever its own is done.
struct Lane {
  std::shared_ptr<SegmentActivity> activity;
  http::Request request;
  Piece* piece = nullptr;
  // Received bytes of the piece not yet written. The transport hands bytes
  // over in 16 KiB pieces; gathering them makes one write per read from the
  // socket instead of a dozen.
  std::string pending;
  ErrorBody error_body;
  bool active = false;  // its request is in the loop
  // Set while the lane waits before asking for its piece again.
  std::optional<SteadyClock::time_point> resume_at;
};

// Drives every connection's transfers on the calling thread.
class SegmentRunner {
 public:
  SegmentRunner(Shared& shared, const std::vector<PieceRange>& pieces, const ActivityList& lanes,
                TrailingMd5& hasher)
      : shared_(shared), hasher_(hasher), pieces_(pieces.size()) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      pieces_[i].index = i;
      pieces_[i].start = pieces[i].first;
      pieces_[i].end = pieces[i].last;
      pieces_[i].region = pieces[i].region;
      if (pieces_[i].region >= region_left_.size()) region_left_.resize(pieces_[i].region + 1, 0);
      ++region_left_[pieces_[i].region];
    }
    for (const auto& activity : lanes) {
      auto lane = std::make_unique<Lane>();
      lane->activity = activity;
      lane->pending.reserve(kSegmentWriteBatch);
      lanes_.push_back(std::move(lane));
    }
  }

  http::MultiLoop& loop() { return loop_; }

  // The pieces that ended, each complete or failed, in the order they ended.
  // After the first failure no further piece is started.
  std::vector<Piece*> run() {
    for (auto& lane : lanes_) {
      lane->request.on_head = [this, l = lane.get()](http::Request& r) { return on_head(*l, r); };
      lane->request.on_data = [this, l = lane.get()](std::string_view bytes) { return on_data(*l, bytes); };
      take_next(*lane);
    }
    const auto read_timeout = shared_.options.timings.read_timeout;
    auto last_look = SteadyClock::now();
    while (any_active()) {
      if (shared_.stall_flag->load()) {
        for (auto& lane : lanes_) {
          if (lane->resume_at) {
            lane->resume_at.reset();
            fail(*lane, aborted(*lane->piece));
          }
          if (!lane->active) continue;
          loop_.remove(lane->request);
          lane->active = false;
          fail(*lane, aborted(*lane->piece));
        }
        continue;
      }
      auto now = SteadyClock::now();
      for (auto& lane : lanes_) {
        if (!lane->resume_at || (*lane->resume_at > now && !stopping_)) continue;
        lane->resume_at.reset();
        // Another piece has failed: the download ends without this one.
        if (stopping_) {
          abandon(*lane);
        } else {
          begin_attempt(*lane);
        }
      }
      auto wait = std::chrono::milliseconds(1000);
      for (auto& lane : lanes_) {
        std::optional<SteadyClock::time_point> due;
        if (lane->active) due = lane->request.last_activity() + read_timeout;
        if (lane->resume_at) due = *lane->resume_at;
        if (!due) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now) +
                    std::chrono::milliseconds(1);
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
      }
      auto done = loop_.step(wait);
      excuse(http::time_stopped(last_look, wait, SteadyClock::now()));
      last_look = SteadyClock::now();
      for (auto& lane : lanes_) {
        if (lane->piece) write_pending(*lane);
      }
      publish_prefix();
      for (auto [request, code] : done) {
        for (auto& lane : lanes_) {
          if (&lane->request == request && lane->active) on_finished(*lane, code);
        }
      }
      now = SteadyClock::now();
      for (auto& lane : lanes_) {
        if (lane->active && now - lane->request.last_activity() >= read_timeout) on_silence(*lane);
      }
      publish_prefix();
    }
    return finished_;
  }

 private:
  bool any_active() const {
    return std::any_of(lanes_.begin(), lanes_.end(),
                       [](const auto& l) { return l->active || l->resume_at.has_value(); });
  }

  // Time the process spent stopped is no silence of any connection: every
  // lane's silence, and what the watchdog sees of it, is moved on by it.
  void excuse(SteadyClock::duration stopped) {
    if (stopped <= SteadyClock::duration::zero()) return;
    const std::uint64_t now_ms = saturating_ms(SteadyClock::now() - shared_.started_at);
    const std::uint64_t stopped_ms = saturating_ms(stopped);
    for (auto& lane : lanes_) {
      if (lane->active) lane->request.excuse(stopped);
      // A time still ahead (a pause the server asked for) stays as it is.
      auto& last = lane->activity->last_activity_ms;
      const std::uint64_t was = last.load();
      if (was < now_ms) last.store(stopped_ms > now_ms - was ? now_ms : was + stopped_ms);
    }
    log::debug(kParallelLog,
               "The download was stopped for {:.1f}s; that time is no silence of the server",
               std::chrono::duration<double>(stopped).count());
  }

  static std::exception_ptr aborted(const Piece& p) {
    return std::make_exception_ptr(
        DownloadError(fmt::format("Segment {} aborted: global stall detected", p.index)));
  }

  // The file's bytes up to the first one not yet written are ready to hash.
  void publish_prefix() {
    while (frontier_ < pieces_.size() && pieces_[frontier_].written == pieces_[frontier_].expected()) {
      ++frontier_;
    }
    hasher_.advance(frontier_ < pieces_.size()
                        ? pieces_[frontier_].start + pieces_[frontier_].written
                        : shared_.total_size);
  }

  // The lane's next piece in file order, or an idle lane when none is left
  // (or a piece has failed).
  void take_next(Lane& lane) {
    if (stopping_ || next_ >= pieces_.size()) {
      lane.piece = nullptr;
      lane.activity->done.store(true);
      return;
    }
    lane.piece = &pieces_[next_++];
    begin_attempt(lane);
  }

  void begin_attempt(Lane& lane) {
    Piece& p = *lane.piece;
    const std::uint64_t pos = p.start + p.downloaded;
    if (pos > p.end) {
      complete(lane);
      return;
    }
    p.attempt_pos = pos;
    lane.error_body = {};
    std::vector<std::string> headers = {fmt::format("Range: bytes={}-{}", pos, p.end)};
    // A server whose file is no longer this version answers with the whole
    // new file instead of the range.
    if (shared_.if_range) headers.push_back("If-Range: " + *shared_.if_range);
    lane.request.prepare(shared_.settings, shared_.options.url, shared_.options.authorization,
                         headers, false);
    loop_.add(lane.request);
    lane.active = true;
  }

  // The pause before the lane's piece is asked for again: growing with the
  // piece's failures, or what a busy server asked for; never above the
  // ceiling.
  std::chrono::milliseconds retry_pause(const Piece& p,
                                        std::optional<std::chrono::seconds> requested) const {
    const auto& timings = shared_.options.timings;
    const auto ceiling = std::max(timings.retry_pause_ceiling, std::chrono::milliseconds(0));
    if (requested) return std::min<std::chrono::milliseconds>(*requested, ceiling);
    auto pause = std::max(timings.retry_pause, std::chrono::milliseconds(0));
    for (std::uint32_t i = 1; i < p.failures && pause < ceiling; ++i) pause *= 2;
    return std::min(pause, ceiling);
  }

  // The lane gives its piece up unfinished: another piece has failed the download.
  void abandon(Lane& lane) {
    lane.pending.clear();
    lane.piece = nullptr;
    lane.activity->done.store(true);
  }

  // A failed attempt of the lane's piece. While the limit allows, the
  // warning is logged and the piece asked for again from its first missing
  // byte; the failure past the limit fails the piece with the headline of
  // its `trouble`, and `reason` as the cause. Attempts are counted out of the
  // limit plus the first one, retries out of the limit, so no number ever
  // exceeds its total.
  template <typename Warn>
  void retry_or_fail(Lane& lane, const Trouble& trouble, const std::string& reason, Warn warn,
                     std::optional<std::chrono::seconds> requested_pause = std::nullopt) {
    Piece& p = *lane.piece;
    ++p.failures;
    if (p.failures > SEGMENT_MAX_RETRIES) {
      try {
        try {
          throw DownloadError(reason);
        } catch (...) {
          fail_download(headline(p, trouble));
        }
      } catch (...) {
        fail(lane, std::current_exception());
      }
      return;
    }
    warn(p);
    const auto pause = retry_pause(p, requested_pause);
    if (pause.count() <= 0) {
      begin_attempt(lane);
      return;
    }
    const auto resume = SteadyClock::now() + pause;
    lane.resume_at = resume;
    // A wait the server asked for is no silence of the network.
    if (requested_pause) {
      const std::uint64_t due = saturating_ms(resume - shared_.started_at);
      if (due > lane.activity->last_activity_ms.load()) lane.activity->last_activity_ms.store(due);
    }
  }

  // What the last failure of a piece says of its cause, when it is the one
  // past the retry limit: the network is named only where it is at fault.
  static std::string headline(const Piece& p, const Trouble& trouble) {
    if (trouble.busy_status) {
      return fmt::format(
          "Segment {} failed: the server was still busy after {} retries (HTTP {}); aborting "
          "download. Please try again later.",
          p.index, SEGMENT_MAX_RETRIES, api::status_text(*trouble.busy_status));
    }
    if (trouble.redirect_refused) {
      return fmt::format(
          "Segment {} failed: the server redirected its request where the download does not "
          "follow, again after {} retries; aborting download.",
          p.index, SEGMENT_MAX_RETRIES);
    }
    if (trouble.malformed_answer) {
      return fmt::format(
          "Segment {} failed: the server's answer could not be read, again after {} retries; "
          "aborting download.",
          p.index, SEGMENT_MAX_RETRIES);
    }
    return fmt::format(
        "Segment {} stalled after {} retries; aborting download. The network connection appears "
        "to be unreliable. Please try again.",
        p.index, SEGMENT_MAX_RETRIES);
  }

  bool on_head(Lane& lane, http::Request& r) {
    const Piece& p = *lane.piece;
    const FileVersion answered = file_version(r.headers());
    if (r.status() == 200) {
      // If-Range gives the whole file when the version asked for is gone; a
      // server that ignores ranges gives it with the version unchanged.
      if (shared_.if_range && (answered.etag != shared_.version.etag ||
                               answered.last_modified != shared_.version.last_modified)) {
        throw FileChanged(fmt::format(
            "Segment {}: the server sent the whole file instead of the range: it is no longer the "
            "version the download began with",
            p.index));
      }
      throw DownloadError(fmt::format(
          "Segment {}: server returned 200 OK instead of 206 Partial Content. The server may not "
          "support Range requests despite advertising Accept-Ranges.",
          p.index));
    }
    if (r.status() == 412) {
      throw FileChanged(fmt::format(
          "Segment {}: the server answered 412 Precondition Failed to a request for the version "
          "the download began with",
          p.index));
    }
    if (r.status() != 206) return true;
    // Without its range the answer's bytes could belong anywhere; a range
    // other than the one asked for would shift every later byte of the
    // joined file.
    auto value = r.headers().get("content-range");
    if (!value) {
      throw RangesUnusable(fmt::format(
          "Segment {}: the server answered 206 Partial Content without a Content-Range for a "
          "request from byte {}",
          p.index, p.attempt_pos));
    }
    const auto range = parse_content_range(*value);
    if (!range || range->first != p.attempt_pos) {
      throw DownloadError(fmt::format(
          "Segment {}: the server answered with range \"{}\" for a request from byte {}", p.index,
          util::terminal_safe(*value), p.attempt_pos));
    }
    if (range->total && *range->total != shared_.total_size) {
      throw FileChanged(fmt::format("Segment {}: the file's length was {} bytes, now {}", p.index,
                                    shared_.total_size, *range->total));
    }
    // A range that names no version may be of any: the one If-Range asked
    // for must come back with it.
    const auto asked_for = [&](const std::optional<std::string>& validator) {
      return shared_.if_range && validator && *shared_.if_range == *validator;
    };
    // A server whose ranges never name it can still send the whole file.
    if (asked_for(shared_.version.etag) && !answered.etag) {
      throw RangesUnusable(fmt::format("Segment {}: the server's range answer names no version, where the file's "
                                       "ETag is {}",
                                       p.index, *shared_.version.etag));
    }
    if (asked_for(shared_.version.last_modified) && !answered.last_modified) {
      throw RangesUnusable(fmt::format("Segment {}: the server's range answer names no version, where the file "
                                       "was last modified {}",
                                       p.index, *shared_.version.last_modified));
    }
    if (answered.etag && shared_.version.etag && *answered.etag != *shared_.version.etag) {
      throw FileChanged(fmt::format("Segment {}: the file's ETag was {}, now {}", p.index,
                                    *shared_.version.etag, *answered.etag));
    }
    if (answered.last_modified && shared_.version.last_modified &&
        *answered.last_modified != *shared_.version.last_modified) {
      throw FileChanged(fmt::format("Segment {}: the file was last modified {}, now {}", p.index,
                                    *shared_.version.last_modified, *answered.last_modified));
    }
    return true;
  }

  bool on_data(Lane& lane, std::string_view bytes) {
    Piece& p = *lane.piece;
    if (lane.request.status() != 206) return lane.error_body.take(bytes);
    if (shared_.stall_flag->load()) std::rethrow_exception(aborted(p));
    if (bytes.size() > p.expected() - p.downloaded) {
      throw DownloadError(fmt::format(
          "Segment {}: the server sent more than the {} bytes of range {}-{}", p.index,
          p.expected(), p.start, p.end));
    }
    lane.pending.append(bytes);
    if (lane.pending.size() >= kSegmentWriteBatch) write_pending_or_throw(lane);
    const auto n = static_cast<std::uint64_t>(bytes.size());
    p.downloaded += n;
    lane.activity->last_activity_ms.store(saturating_ms(SteadyClock::now() - shared_.started_at));
    lane.activity->bytes.fetch_add(n);
    if (!shared_.segment_bars.empty()) shared_.segment_bars[p.region]->inc(n);
    if (shared_.overall_bar) shared_.overall_bar->inc(n);
    if (shared_.log_progress) shared_.log_progress->inc(n);
    const std::uint64_t total = shared_.total_downloaded.fetch_add(n) + n;
    if (shared_.options.on_progress) {
      shared_.options.on_progress(
          total, shared_.total_size > 0 ? std::optional(shared_.total_size) : std::nullopt);
    }
    return true;
  }

  void write_pending_or_throw(Lane& lane) {
    if (lane.pending.empty()) return;
    Piece& p = *lane.piece;
    try {
      platform::write_all_at(shared_.work->fd(), lane.pending, p.start + p.written,
                             shared_.work->path());
    } catch (...) {
      fail_download(fmt::format("Failed to write to segment {} file", p.index));
    }
    p.written += lane.pending.size();
    lane.pending.clear();
  }

  // Outside the transport's callbacks a failed write ends the piece here.
  void write_pending(Lane& lane) {
    try {
      write_pending_or_throw(lane);
    } catch (...) {
      if (lane.active) {
        loop_.remove(lane.request);
        lane.active = false;
      }
      fail(lane, std::current_exception());
    }
  }

  void on_finished(Lane& lane, int code) {
    lane.active = false;
    Piece& p = *lane.piece;
    if (auto failure = lane.request.failure()) {
      fail(lane, failure);
      return;
    }
    if (!lane.request.head_done()) {
      if (shared_.stall_flag->load()) {
        fail(lane, aborted(p));
        return;
      }
      const std::string reason = lane.request.error_text(code);
      const Trouble trouble{
          .redirect_refused = code == http::kTooManyRedirects,
          .malformed_answer = lane.request.answer_malformed(code)};
      retry_or_fail(lane, trouble, reason, [&](const Piece& piece) {
        log::warn(kParallelLog, "Segment {} request failed on attempt {}/{}: {}; retrying",
                  piece.index, piece.failures, SEGMENT_MAX_RETRIES + 1, reason);
      });
      return;
    }
    const long status = lane.request.status();
    if (status != 206) {
      const std::string reason =
          fmt::format("Segment {} download failed with HTTP {}: {}", p.index,
                      api::status_text(status), lane.error_body.shown(lane.request.content_length()));
      if (!is_busy_status(status)) {
        fail(lane, std::make_exception_ptr(DownloadError(reason)));
        return;
      }
      const auto requested =
          http::retry_after(lane.request.headers(), std::chrono::system_clock::now());
      retry_or_fail(
          lane, Trouble{.busy_status = status}, reason,
          [&](const Piece& piece) {
            log::warn(
                kParallelLog, "Segment {} answered HTTP {} on attempt {}/{}; retrying in {:.1f}s",
                piece.index, api::status_text(status), piece.failures, SEGMENT_MAX_RETRIES + 1,
                std::chrono::duration<double>(retry_pause(piece, requested)).count());
          },
          requested);
      return;
    }
    if (code == 0 || is_dropped_connection(code)) {
      if (p.downloaded >= p.expected()) {
        complete(lane);
        return;
      }
      retry_or_fail(
          lane, Trouble{},
          fmt::format("the stream ended after {} of {} bytes", p.downloaded, p.expected()),
          [](const Piece& piece) {
            log::warn(kParallelLog,
                      "Segment {} stream ended early ({}/{} bytes) on attempt {}/{}; "
                      "retrying",
                      piece.index, piece.downloaded, piece.expected(), piece.failures,
                      SEGMENT_MAX_RETRIES + 1);
          });
      return;
    }
    if (code == http::kTimedOut) {
      // The transport's lowest rate: a trickle, asked for again like a silence.
      const std::string reason = lane.request.error_text(code);
      const auto& timings = shared_.options.timings;
      retry_or_fail(lane, Trouble{}, reason, [&](const Piece& piece) {
        log::warn(kParallelLog,
                  "Segment {} slower than {} bytes/s for {}s; retry {}/{} from byte {}",
                  piece.index, timings.low_speed_limit, timings.low_speed_window.count(),
                  piece.failures, SEGMENT_MAX_RETRIES, piece.attempt_pos);
      });
      return;
    }
    try {
      try {
        throw DownloadError(lane.request.error_text(code));
      } catch (...) {
        fail_download(fmt::format("Error reading segment {} stream", p.index));
      }
    } catch (...) {
      fail(lane, std::current_exception());
    }
  }

  void on_silence(Lane& lane) {
    loop_.remove(lane.request);
    lane.active = false;
    const auto timeout = shared_.options.timings.read_timeout;
    retry_or_fail(lane, Trouble{}, fmt::format("no data received for {} ms", timeout.count()),
                  [&](const Piece& piece) {
                    log::warn(kParallelLog,
                              "Segment {} stalled (no progress for {}s); retry {}/{} from byte {}",
                              piece.index, whole_seconds(timeout), piece.failures,
                              SEGMENT_MAX_RETRIES, piece.attempt_pos);
                  });
  }

  void complete(Lane& lane) {
    Piece& p = *lane.piece;
    write_pending(lane);
    if (p.finished) return;  // the write failed
    p.finished = true;
    finished_.push_back(&p);
    if (--region_left_[p.region] == 0 && !shared_.segment_bars.empty()) {
      shared_.segment_bars[p.region]->finish_with_message(fmt::format("segment {} done", p.region));
    }
    take_next(lane);
  }

  void fail(Lane& lane, std::exception_ptr error) {
    Piece& p = *lane.piece;
    p.error = std::move(error);
    p.finished = true;
    finished_.push_back(&p);
    stopping_ = true;
    lane.pending.clear();
    take_next(lane);
  }

  Shared& shared_;
  TrailingMd5& hasher_;
  http::MultiLoop loop_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> region_left_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<Piece*> finished_;
  std::size_t next_ = 0;      // the first piece no lane has taken
  std::size_t frontier_ = 0;  // the first piece not wholly in the file
  bool stopping_ = false;
};

// Reserves the working file's blocks up front, so that a full disk shows
// before any byte is fetched; where the file system cannot reserve, the
// file is only given its size.
void reserve_working_file(const WorkingFile& work, std::uint64_t size) {
  const auto length = static_cast<off_t>(size);
  int rc = 0;
  while ((rc = ::fallocate(work.fd(), 0, 0, length)) != 0 && errno == EINTR) {
  }
  const int reserve_error = rc != 0 ? errno : 0;
  if (rc != 0 && reserve_error != EOPNOTSUPP && reserve_error != ENOSYS) {
    throw platform::fs_error(fmt::format("failed to reserve {} bytes for file {}", size,
                                         platform::quoted_path(work.path())),
                             reserve_error);
  }
  if (rc != 0 && ::ftruncate(work.fd(), length) != 0) {
    const int err = errno;
    throw platform::fs_error(
        fmt::format("failed to resize file {}", platform::quoted_path(work.path())), err);
  }
}

// Waits for the hash of what is still behind the transfers (read back from
// the working file, still in the page cache), then closes the file.
DownloadResult finish_file(const DownloadOptions& options, Shared& shared, TrailingMd5& hasher,
                           const std::vector<SegmentResult>& results, const fs::path& target) {
  std::uint64_t merged = 0;
  for (const auto& r : results) merged += r.bytes;
  auto progress =
      create_merge_progress(merged, LogProgress::Setup{{}, {}, options.timings.report_interval});
  const auto merge_start = SteadyClock::now();
  std::uint64_t shown = 0;
  std::string digest;
  try {
    digest = hasher.finish(merged, [&](std::uint64_t hashed) {
      if (hashed > shown) progress.inc(hashed - shown);
      shown = hashed;
    });
  } catch (...) {
    std::size_t index = 0;
    for (const auto& r : results) {
      if (hasher.hashed() >= r.start) index = r.index;
    }
    fail_download(fmt::format("Failed to read segment {}", index));
  }
  try {
    shared.work->close();
  } catch (...) {
    fail_download("Failed to flush merged file");
  }
  progress.finish_with_message(fmt::format(
      "Merged segments in {:.1f}s",
      std::chrono::duration<double>(SteadyClock::now() - merge_start).count()));
  log::debug(kParallelLog, "Parallel download complete: {} bytes, MD5: {}", merged, digest);
  verify_checksum(digest, options.checksum);
  try {
    shared.work->publish(target.filename().string());
  } catch (...) {
    fail_download(
        fmt::format("Failed to rename {} to {}", shared.work->path().string(), target.string()));
  }
  return DownloadResult{target, digest, merged, shared.work->published_file()};
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = value.substr(slash + 1);
  std::optional<std::uint64_t> total;
  if (total_text != "*") {
    total = decimal(total_text);
    if (!total) return std::nullopt;
  }
  if (!first || !last || *last < *first || (total && *last >= *total)) return std::nullopt;
  return ContentRange{*first, *last, total};
}

FileVersion file_version(const http::Headers& headers) {
  return FileVersion{header_safe(headers.get("etag")), header_safe(headers.get("last-modified"))};
}

std::optional<std::string> if_range_value(const http::Headers& head) {
  const FileVersion version = file_version(head);
  // A weak tag cannot ask for a range, and with a tag a date may not.
  if (head.get("etag")) {
    if (version.etag && !version.etag->starts_with("W/")) return version.etag;
    return std::nullopt;
  }
  if (!version.last_modified) return std::nullopt;
  // A date names one version only when the file cannot have changed twice
  // within its second: it is a minute older than the answer that gave it.
  constexpr std::int64_t kStrongAge = 60;
  const auto modified = http::http_date(*version.last_modified);
  const auto answered = head.get("date");
  const auto answered_at = answered ? http::http_date(*answered) : std::nullopt;
  if (!modified || !answered_at || *answered_at - *modified < kStrongAge) return std::nullopt;
  return version.last_modified;
}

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

std::vector<PieceRange> split_pieces(std::uint64_t total_size, std::uint8_t connections,
                                     std::uint64_t piece_size) {
  const auto regions = split_ranges(total_size, connections);
  const std::uint64_t size = std::max<std::uint64_t>(piece_size, 1);
  std::vector<PieceRange> pieces;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const auto [first, last] = regions[r];
    const std::uint64_t length = last - first + 1;
    const std::uint64_t count = length / size + (length % size != 0 ? 1 : 0);
    const std::uint64_t chunk = length / count;
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
      pieces.push_back({first + i * chunk, first + (i + 1) * chunk - 1, r});
    }
    pieces.push_back({first + (count - 1) * chunk, last, r});
  }
  return pieces;
}

RangeSupport check_range_support(long status, const http::Headers& headers,
                                 std::uint8_t connections, bool force_parallel) {
  RangeSupport support;
  if (status != 200) {
    support.refusal = fmt::format("HEAD request returned {}; falling back to single connection",
                                  api::status_text(status));
    return support;
  }
  auto ranges = headers.get("accept-ranges");
  bool advertised = ranges.has_value() && ranges->find("bytes") != std::string::npos;
  if (ranges) {
    for (char c : *ranges) {
      auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) advertised = false;
    }
  }
  if (!advertised) {
    support.refusal = "Server does not advertise Accept-Ranges: bytes";
    return support;
  }
  auto total = api::content_length(headers.fields);
  if (!total || *total == 0) {
    support.refusal = "No content-length from HEAD response; cannot split into ranges";
    return support;
  }
  // Without a version to ask for, ranges fetched at different times may be
  // pieces of two versions of the file, joined into one that never was.
  if (!if_range_value(headers)) {
    support.refusal = "No strong ETag or Last-Modified from HEAD response; the ranges could join two "
                      "versions of the file";
    return support;
  }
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

WatchdogVerdict watchdog_check(const ActivityList& records, std::uint64_t now_ms,
                               std::uint64_t timeout_ms) {
  bool any_open = false;
  for (const auto& r : records) {
    if (r->done.load()) continue;
    any_open = true;
    const std::uint64_t last = r->last_activity_ms.load();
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
    auto last_look = SteadyClock::now();
    while (true) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, check_interval, [] { return false; });
      }
      if (stop.stop_requested() || flag->load()) return;
      // Woken long after its time, the process was stopped: the segments
      // have not yet had the moment to hear from the server, or to leave that
      // time out of their silence. The next look judges.
      const auto now = SteadyClock::now();
      const bool was_stopped = http::time_stopped(last_look, check_interval, now) > SteadyClock::duration::zero();
      last_look = now;
      if (was_stopped) continue;
      const std::uint64_t now_ms = saturating_ms(SteadyClock::now() - started_at);
      switch (watchdog_check(records, now_ms, timeout_ms)) {
        case WatchdogVerdict::AllDone:
          return;
        case WatchdogVerdict::Active:
          continue;
        case WatchdogVerdict::Stalled:
          log::warn(kParallelLog,
                    "All download segments stalled simultaneously for over {}s; aborting",
                    whole_seconds(timeout));
          flag->store(true);
          if (on_stall) on_stall();
          return;
      }
    }
  });
}

std::optional<DownloadResult> download_parallel(const DownloadOptions& options) {
  DownloadFolder folder(options.dest_dir);
  return download_parallel(options, download_client_settings(options.timings), folder);
}

RangedTry try_ranges(const DownloadOptions& options, const http::ClientSettings& settings,
                     DownloadFolder& folder, std::string& name) {
  const auto& timings = options.timings;

  http::Request head;
  head.prepare(settings, options.url, options.authorization, {}, true);
  const int code = http::perform(head, timings.read_timeout);
  if (auto failure = head.failure()) std::rethrow_exception(failure);
  if (!head.head_done()) {
    try {
      throw DownloadError(head.error_text(code));
    } catch (...) {
      fail_download("Failed to send HEAD request");
    }
  }
  const RangeSupport support =
      check_range_support(head.status(), head.headers(), options.connections, options.force_parallel);
  // The size a plain request must then deliver; a length of 0 is read as
  // none, as some servers answer HEAD.
  std::optional<std::uint64_t> size;
  if (head.status() == 200) size = head.content_length();
  if (size == 0u) size.reset();
  if (!support.total) {
    log::debug(kParallelLog, "{}", support.refusal);
    return {std::nullopt, size};
  }
  const std::uint64_t total = *support.total;
  log::debug(kParallelLog,
             "File size ({} bytes) {} parallel threshold ({} bytes); using {} connections", total,
             options.force_parallel ? "forced past" : "meets or exceeds", PARALLEL_THRESHOLD,
             support.connections);

  name = choose_target_name(options.file_name, &head.headers(), options.url);
  const platform::Folder* dir = nullptr;
  try {
    dir = &folder.made();
  } catch (...) {
    fail_download(fmt::format("Failed to create download directory: {}", options.dest_dir.string()));
  }
  const fs::path target = options.dest_dir / name;
  discard_partial_download(*dir, name);

  check_room(*dir, options.dest_dir, name, total);

  const auto ranges = split_ranges(total, support.connections);
  const auto pieces = split_pieces(total, support.connections, options.piece_size);
  log::debug(kParallelLog, "Parallel download: {} bytes in {} segments ({} connections)", total,
             pieces.size(), support.connections);

  Shared shared{options, settings, nullptr, file_version(head.headers()), {}, nullptr, {}, {},
                total, {}, nullptr, nullptr};
  shared.if_range = if_range_value(head.headers());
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

  // Removed on every way out but its publication.
  std::optional<WorkingFile> work;
  fs::path tried;
  try {
    work.emplace(*dir, name, &tried);
    reserve_working_file(*work, total);
  } catch (...) {
    fail_download(fmt::format("Failed to create merged file: {}", tried.string()));
  }
  shared.work = &*work;
  const auto download_start = SteadyClock::now();

  shared.stall_flag = std::make_shared<std::atomic<bool>>(false);
  shared.started_at = SteadyClock::now();
  ActivityList activity;
  for (std::size_t i = 0; i < ranges.size(); ++i) activity.push_back(std::make_shared<SegmentActivity>());
  // Hashes the file's prefix while the transfers run; gone before the
  // file is closed.
  TrailingMd5 hasher(work->fd(), work->path());
  SegmentRunner runner(shared, pieces, activity, hasher);
  std::vector<Piece*> outcomes;
  {
    std::jthread watchdog =
        spawn_stall_watchdog(shared.stall_flag, activity, shared.started_at, timings.stall_timeout,
                             timings.stall_check_interval, [&runner] { runner.loop().wakeup(); });
    outcomes = runner.run();
  }  // the watchdog is stopped and joined here

  std::vector<SegmentResult> results;
  std::exception_ptr first_error;
  std::exception_ptr unusable;
  for (Piece* s : outcomes) {
    if (!s->error) {
      results.push_back(SegmentResult{s->index, s->start, s->downloaded});
      continue;
    }
    if (shared.stall_flag->load()) {
      throw DownloadError(fmt::format(
          "Download stalled: all segments stopped receiving data for over {} seconds "
          "simultaneously. This usually means the network connection has dropped. Please check "
          "your connectivity and try again.",
          whole_seconds(timings.stall_timeout)));
    }
    // Whatever else failed, a changed file explains it.
    if (is_error_of<FileChanged>(s->error)) std::rethrow_exception(s->error);
    if (!unusable && is_error_of<RangesUnusable>(s->error)) unusable = s->error;
    if (!first_error) first_error = s->error;
  }
  if (unusable) {
    try {
      std::rethrow_exception(unusable);
    } catch (const RangesUnusable& e) {
      log::info(kParallelLog, "{}; fetching the whole file on one connection", e.what());
    }
    for (auto& bar : shared.segment_bars) bar->finish_and_clear();
    if (shared.overall_bar) shared.overall_bar->finish_and_clear();
    return {std::nullopt, total};
  }
  if (first_error) std::rethrow_exception(first_error);
  std::sort(results.begin(), results.end(),
            [](const SegmentResult& a, const SegmentResult& b) { return a.index < b.index; });

  const double secs = std::chrono::duration<double>(SteadyClock::now() - download_start).count();
  if (shared.overall_bar) {
    shared.overall_bar->finish_with_message(fmt::format("Downloaded {} in {:.1f}s", name, secs));
  }
  if (shared.log_progress) shared.log_progress->finish_with_message(fmt::format("Downloaded {}", name));
  for (auto& bar : shared.segment_bars) bar->finish_and_clear();

  return {finish_file(options, shared, hasher, results, target), total};
}

std::optional<DownloadResult> start_over_once(
    const std::function<std::optional<DownloadResult>(std::string& name)>& attempt) {
  std::string name;
  try {
    return attempt(name);
  } catch (const FileChanged& e) {
    log::warn(kParallelLog, "{}; starting the download again from the beginning", e.what());
  }
  try {
    return attempt(name);
  } catch (const FileChanged&) {
    fail_download(fmt::format(
        "Download of {} failed: the file changed on the server during the download, and again "
        "after starting over. Please try again later.",
        name));
  }
}

std::optional<DownloadResult> download_parallel(const DownloadOptions& options,
                                                const http::ClientSettings& settings,
                                                DownloadFolder& folder) {
  return start_over_once(
      [&](std::string& name) { return try_ranges(options, settings, folder, name).result; });
}

}  // namespace vorn::installer
