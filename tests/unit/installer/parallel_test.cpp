/*
 * Checks the installer's downloader in two layers. The first part feeds tables of inputs to the
 * pure steps: cutting a length into ranges, judging a HEAD answer, reading Content-Range, choosing
 * the version to ask for, and deciding whether a download has stalled. The second part runs
 * download_parallel against a local HTTP server whose handler builds a correct answer from a blob
 * and then spoils it for chosen ranges. After the run a test compares some of the saved bytes, the
 * directory's entries, the requests that arrived and the warnings logged. Handlers keep their
 * counters in atomics, because several connections can be answered at the same time.
 */
#include "installer/parallel.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <regex>
#include <csignal>
#include <thread>

#include "support/closed_port.hpp"
#include "support/error_chain.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/download_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorn::installer;
using vorn::test::FaultReply;
using vorn::test::FaultRequest;
using vorn::test::FaultServer;
using vorn::test::message_of;
using vorn::test::TempDir;

// Both ends of a range are inclusive, so {0, 32} holds 33 bytes. Each part gets total / segments
// bytes and the last also takes the remainder: 100 over 3 gives 33, 33 and 34. With fewer bytes
// than segments that quotient would be 0, so 3 bytes over 4 segments become the single range {0,
// 2}, not a list with empty ranges. A zero total or zero segments has no valid split and throws.
TEST(SplitRanges, EqualPartsAndTheRemainderLast) {
  struct Case {
    std::uint64_t total;
    std::uint8_t segments;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {100, 3, {{0, 32}, {33, 65}, {66, 99}}},
      {10, 3, {{0, 2}, {3, 5}, {6, 9}}},
      {3, 4, {{0, 2}}},
      {1, 1, {{0, 0}}},
      {104857600, 4, {{0, 26214399}, {26214400, 52428799}, {52428800, 78643199}, {78643200, 104857599}}},
      {7, 7, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_ranges(c.total, c.segments), c.ranges) << c.total;
  EXPECT_THROW(split_ranges(0, 2), std::invalid_argument);
  EXPECT_THROW(split_ranges(10, 0), std::invalid_argument);
}

// The third number of a piece is the region it belongs to. The file is first split into one region
// per connection, then each region into as many equal pieces as keep the quotient within the piece
// size, the last piece taking the remainder. For 100 bytes, 2 connections and pieces of 20: each
// region has 50 bytes, which needs 3 pieces, so 16, 16 and 18.
TEST(SplitPieces, RegionsCutIntoPiecesInFileOrder) {
  struct Case {
    std::uint64_t total;
    std::uint8_t connections;
    std::uint64_t piece;
    std::vector<PieceRange> pieces;
  };
  // The 3-byte case goes through both steps: four connections collapse to one region 0-2, which
  // two pieces share as 1 and 2 bytes, both with region 0.
  const Case cases[] = {
      {100, 2, 20, {{0, 15, 0}, {16, 31, 0}, {32, 49, 0}, {50, 65, 1}, {66, 81, 1}, {82, 99, 1}}},
      {40, 2, 10, {{0, 9, 0}, {10, 19, 0}, {20, 29, 1}, {30, 39, 1}}},
      // A region no larger than a piece stays whole: one range per connection.
      {4000, 4, 2 << 20, {{0, 999, 0}, {1000, 1999, 1}, {2000, 2999, 2}, {3000, 3999, 3}}},
      {3, 4, 2, {{0, 0, 0}, {1, 2, 0}}},
      {7, 1, 7, {{0, 6, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_pieces(c.total, c.connections, c.piece), c.pieces) << c.total << "/" << c.piece;
  }
  // 256 MiB over 8 connections: 128 pieces of 2 MiB, 16 to a region, end to end.
  const auto pieces = split_pieces(256u << 20, 8, kPieceSize);
  // Without this check an empty list would pass the loop below, which runs over whatever was
  // returned.
  ASSERT_EQ(pieces.size(), 128u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A region is 256 MiB / 8 = 32 MiB, or 16 pieces of 2 MiB, hence i / 16. The end is one less
    // than the start of the next piece, so there is neither gap nor overlap.
    EXPECT_EQ(pieces[i], (PieceRange{i * kPieceSize, (i + 1) * kPieceSize - 1, i / 16})) << i;
  }
}

// A refusal has three marks together: no total, one connection and a text that says why. Some rows
// lack several things at once and so pin the order of the checks: the status comes before the
// headers, and missing ranges or a missing length are reported before a missing version.
TEST(RangeSupport, WhatTheHeadAnswerAllows) {
  const std::string big = "104857600";
  struct Case {
    const char* what;
    long status;
    http::Headers headers;
    std::uint8_t connections;
    // Lifts only the size threshold: the 10485760-byte file is refused without it and accepted
    // with it. No row with force set lacks another requirement.
    bool force;
    // Empty when the ranges are refused, even if the server did send a content-length.
    std::optional<std::uint64_t> total;
    // The connections to use, which is 1 after a refusal whatever was asked for.
    std::uint8_t effective;
    std::string refusal;
  };
  const std::string no_ranges = "Server does not advertise Accept-Ranges: bytes";
  const std::string no_length = "No content-length from HEAD response; cannot split into ranges";
  const std::string no_version =
      "No strong ETag or Last-Modified from HEAD response; the ranges could join two versions of the file";
  // The quotes are part of an ETag's value, so they have to be in the string itself.
  const std::pair<std::string, std::string> etag = {"etag", "\"v1\""};
  // The value of accept-ranges is a comma-separated list matched by exact, case-sensitive token:
  // "none, bytes" is accepted, "Bytes" and "bytes" followed by a control byte are not. The
  // threshold itself counts as large enough, as 52428800 bytes are accepted. A single connection
  // is not held to the threshold: the 10-byte file asked for with one connection keeps its total
  // and gets no refusal.
  const Case cases[] = {
      {"bytes", 200, {{{"accept-ranges", "bytes"}, {"content-length", big}, etag}}, 4, false, 104857600, 4, ""},
      {"none, bytes", 200, {{{"accept-ranges", "none, bytes"}, {"content-length", big}, etag}}, 4, false, 104857600, 4, ""},
      {"a date for the version", 200,
       {{{"accept-ranges", "bytes"},
         {"content-length", big},
         {"last-modified", "Wed, 21 Oct 2026 07:28:00 GMT"},
         {"date", "Thu, 22 Oct 2026 07:28:00 GMT"}}},
       4, false, 104857600, 4, ""},
      {"no version", 200, {{{"accept-ranges", "bytes"}, {"content-length", big}}}, 4, false, {}, 1, no_version},
      {"a weak ETag beside a date", 200,
       {{{"accept-ranges", "bytes"},
         {"content-length", big},
         {"etag", "W/\"v1\""},
         {"last-modified", "Wed, 21 Oct 2026 07:28:00 GMT"},
         {"date", "Thu, 22 Oct 2026 07:28:00 GMT"}}},
       4, false, {}, 1, no_version},
      {"204", 204, {{{"accept-ranges", "bytes"}, {"content-length", big}, etag}}, 4, false, {}, 1,
       "HEAD request returned 204 No Content; falling back to single connection"},
      {"Bytes", 200, {{{"accept-ranges", "Bytes"}, {"content-length", big}}}, 4, false, {}, 1, no_ranges},
      {"none", 200, {{{"accept-ranges", "none"}, {"content-length", big}}}, 4, false, {}, 1, no_ranges},
      {"no header", 200, {{{"content-length", big}}}, 4, false, {}, 1, no_ranges},
      {"control byte", 200, {{{"accept-ranges", "bytes\x01"}, {"content-length", big}}}, 4, false, {}, 1, no_ranges},
      {"no length", 200, {{{"accept-ranges", "bytes"}}}, 4, false, {}, 1, no_length},
      {"zero length", 200, {{{"accept-ranges", "bytes"}, {"content-length", "0"}}}, 4, false, {}, 1, no_length},
      {"HEAD refused", 405, {}, 4, false, {}, 1,
       "HEAD request returned 405 Method Not Allowed; falling back to single connection"},
      {"small", 200, {{{"accept-ranges", "bytes"}, {"content-length", "10485760"}, etag}}, 4, false, {}, 1,
       "File size (10485760 bytes) is below parallel threshold (52428800 bytes); using single connection"},
      {"small, forced", 200, {{{"accept-ranges", "bytes"}, {"content-length", "10485760"}, etag}}, 4, true, 10485760, 4, ""},
      {"at the threshold", 200, {{{"accept-ranges", "bytes"}, {"content-length", "52428800"}, etag}}, 8, false, 52428800, 8, ""},
      {"one connection", 200, {{{"accept-ranges", "bytes"}, {"content-length", "10"}, etag}}, 1, false, 10, 1, ""},
  };
  for (const auto& c : cases) {
    auto got = check_range_support(c.status, c.headers, c.connections, c.force);
    EXPECT_EQ(got.total, c.total) << c.what;
    EXPECT_EQ(got.connections, c.effective) << c.what;
    EXPECT_EQ(got.refusal, c.refusal) << c.what;
  }
}

// The text must match from its first to its last character, so a trailing "x" or an inner space
// makes it unreadable as a whole. The last byte is inclusive and must lie below the total:
// 0-3999/4000 would be the full file, while 0-4000/4000 is refused. A total of "*" is allowed and
// read as unknown. Numbers beyond 64 bits must be refused instead of wrapping:
// 18446744073709551615 is the largest that is read.
TEST(ContentRange, ReadOnlyWhenWhole) {
  const std::pair<std::string, std::optional<ContentRange>> cases[] = {
      {"bytes 0-999/4000", ContentRange{0, 999, 4000}},
      {"bytes 3000-3999/4000", ContentRange{3000, 3999, 4000}},
      {"bytes 5-5/*", ContentRange{5, 5, std::nullopt}},
      {"bytes 0-18446744073709551614/18446744073709551615",
       ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}},
      // Hostile or malformed.
      {"", std::nullopt},
      {"bytes */4000", std::nullopt},
      {"bytes 0-999", std::nullopt},
      {"bytes 0-999/", std::nullopt},
      {"bytes 999-0/4000", std::nullopt},
      {"bytes 0-4000/4000", std::nullopt},
      {"bytes -1-999/4000", std::nullopt},
      {"bytes 0-999/4000x", std::nullopt},
      {"bytes 0-999/40 00", std::nullopt},
      {"Bytes 0-999/4000", std::nullopt},
      {"items 0-999/4000", std::nullopt},
      {"bytes 0/999-4000", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"bytes 0-1/99999999999999999999999", std::nullopt},
  };
  // An unreadable text is reported as an empty optional, not by an exception, so both kinds of row
  // go through the same comparison.
  for (const auto& [text, range] : cases) EXPECT_EQ(parse_content_range(text), range) << text;
}

// Two functions read the same headers for different ends. file_version records what the server
// said, to compare later answers with; if_range_value gives what may be sent back as If-Range,
// which needs a validator strong enough to join bytes by. A weak ETag therefore appears in the
// version and yet gives no If-Range value.
TEST(FileVersion, TheValidatorSentWithEveryRange) {
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  // The answer's own Date, a minute after the file's.
  const std::pair<std::string, std::string> later = {"date", "Wed, 21 Oct 2026 07:29:00 GMT"};
  // In the line break row the unusable tag is dropped from the version while the date stays, but
  // the date is still not offered as If-Range, since the answer did have a tag. The limit for
  // dates is 60 seconds: the 07:29:00 answer is just old enough for a 07:28:00 file, the 07:28:59
  // answer is not.
  struct Case {
    const char* what;
    http::Headers headers;
    FileVersion version;
    // Empty when no validator may be sent. The downloader then has nothing that ties its ranges to
    // one version.
    std::optional<std::string> if_range;
  };
  const Case cases[] = {
      {"strong ETag", {{{"etag", "\"v1\""}, {"last-modified", date}, later}}, {"\"v1\"", date}, "\"v1\""},
      // A weak tag cannot ask for a range, and beside a tag a date may not.
      {"weak ETag", {{{"etag", "W/\"v1\""}, {"last-modified", date}, later}}, {"W/\"v1\"", date}, std::nullopt},
      {"weak ETag alone", {{{"etag", "W/\"v1\""}}}, {"W/\"v1\"", std::nullopt}, std::nullopt},
      // A date names one version when it is a minute older than the answer.
      {"date alone", {{{"last-modified", date}, later}}, {std::nullopt, date}, date},
      {"date 59 s before the answer",
       {{{"last-modified", date}, {"date", "Wed, 21 Oct 2026 07:28:59 GMT"}}}, {std::nullopt, date}, std::nullopt},
      {"date after the answer",
       {{{"last-modified", date}, {"date", "Tue, 20 Oct 2026 07:28:00 GMT"}}}, {std::nullopt, date}, std::nullopt},
      {"date without the answer's", {{{"last-modified", date}}}, {std::nullopt, date}, std::nullopt},
      {"the answer's date unreadable", {{{"last-modified", date}, {"date", "soon"}}}, {std::nullopt, date},
       std::nullopt},
      {"date unreadable", {{{"last-modified", "yesterday"}, later}}, {std::nullopt, "yesterday"}, std::nullopt},
      {"neither", {}, {}, std::nullopt},
      // What could end the header line or start another never goes back,
      // nor a date where the answer has a tag.
      {"line break", {{{"etag", "\"v1\"\rX-Evil: 1"}, {"last-modified", date}, later}}, {std::nullopt, date},
       std::nullopt},
      {"control byte", {{{"etag", "\"v\x01\""}}}, {}, std::nullopt},
      {"beyond ASCII", {{{"etag", "\"v\xC3\xA9\""}}}, {}, std::nullopt},
      {"too long", {{{"etag", "\"" + std::string(300, 'a') + "\""}}}, {}, std::nullopt},
      {"empty", {{{"etag", ""}}}, {}, std::nullopt},
  };
  // Comparing both results for each row keeps the two functions in step: a change in how one
  // treats a bad header shows up beside the other.
  for (const auto& c : cases) {
    EXPECT_EQ(file_version(c.headers), c.version) << c.what;
    EXPECT_EQ(if_range_value(c.headers), c.if_range) << c.what;
  }
}

// Builds watchdog input from pairs of last activity in milliseconds and whether the segment is
// done. Each segment gets a record of its own behind a shared pointer, so copying the list, as the
// table below does, shares the records and does not duplicate them.
ActivityList records(std::initializer_list<std::pair<std::uint64_t, bool>> list) {
  ActivityList out;
  for (auto [last, done] : list) {
    auto r = std::make_shared<SegmentActivity>();
    r->last_activity_ms = last;
    r->done = done;
    out.push_back(r);
  }
  return out;
}

// A download is stalled when each segment not yet done has been idle for at least the limit, here
// 30000 ms. One fresh segment is enough to keep it active, and finished segments do not count: in
// the first row only the fourth is looked at, idle for 60000 - 29000 = 31000 ms.
TEST(StallWatchdog, Verdicts) {
  struct Case {
    const char* what;
    ActivityList list;
    std::uint64_t now;
    WatchdogVerdict verdict;
  };
  // Idle time equal to the limit already counts as a stall, hence the rows at 29999 and 30000.
  // Activity later than now must count as no idle time: the values are unsigned, and 40000 - 50000
  // would wrap to a huge idle time and report a stall. An empty list has nothing left to wait for
  // and is AllDone.
  const Case cases[] = {
      {"three done, the fourth idle 31 s", records({{1000, true}, {2000, true}, {3000, true}, {29000, false}}), 60000, WatchdogVerdict::Stalled},
      {"idle exactly 30 s", records({{10000, false}, {10000, false}}), 40000, WatchdogVerdict::Stalled},
      {"one fresh segment", records({{0, false}, {58000, false}, {0, false}}), 60000, WatchdogVerdict::Active},
      {"nothing received yet, 29.999 s", records({{0, false}}), 29999, WatchdogVerdict::Active},
      {"nothing received, 30 s", records({{0, false}}), 30000, WatchdogVerdict::Stalled},
      {"activity after now", records({{50000, false}}), 40000, WatchdogVerdict::Active},
      {"all done, however old", records({{0, true}, {0, true}}), 900000, WatchdogVerdict::AllDone},
      {"no segments", records({}), 900000, WatchdogVerdict::AllDone},
  };
  // The clock is passed in as a number, so these rows need no waiting and cannot be upset by a
  // slow machine.
  for (const auto& c : cases) EXPECT_EQ(watchdog_check(c.list, c.now, 30000), c.verdict) << c.what;
}

// The verdicts above come from a plain function; here a running watchdog must act on them: set the
// flag, call back one time, and end by itself.
TEST(StallWatchdog, SetsTheFlagOnceAndEnds) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto list = records({{0, false}, {0, true}});
  // The callback runs on the watchdog's thread while the test reads the counter on its own, so it
  // is atomic.
  std::atomic<int> calls{0};
  auto started = std::chrono::steady_clock::now();
  {
    // The inner scope ends the watchdog before flag and counter are read, so neither can change
    // between the checks.
    auto dog = spawn_stall_watchdog(flag, list, started, 100ms, 10ms, [&] { ++calls; });
    // Several times longer than both durations given to the watchdog. If it called back on each
    // check after the stall, the counter would have passed 1 by now.
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(calls.load(), 1);

  // Finished segments end it without touching the flag.
  auto quiet = std::make_shared<std::atomic<bool>>(false);
  auto done = records({{0, true}});
  // The start time is reused and lies at least 400 ms back, far beyond the 10 ms given here. An
  // unfinished segment would be a stall at the first check, so it is the done mark that keeps the
  // flag unset.
  auto dog = spawn_stall_watchdog(quiet, done, started, 10ms, 5ms, [&] { ++calls; });
  // Nothing asks the thread to stop, so this returns only because the watchdog ends on its own
  // once the segments are done.
  dog.join();
  EXPECT_FALSE(quiet->load());
}

// ---- against the fault server --------------------------------------------

struct ParallelRun {
  // Held here so that the directory lives as long as the run and the saved file can still be read
  // after the download returns.
  TempDir dir;
  DownloadOptions options;
  // Gives the options that the server tests have in common. A test changes single fields
  // afterwards and before it calls download_parallel.
  explicit ParallelRun(const std::string& url, std::uint8_t connections = 4) {
    options.url = url;
    // A subdirectory that is not created here, so a test can tell whether the download touched the
    // disk at all.
    options.dest_dir = dir / "dl";
    options.connections = connections;
    // The blobs are a few kilobytes, far below the 52428800-byte threshold. Without this the HEAD
    // answer would be declined for its size and no range would be requested.
    options.force_parallel = true;
    // Short limits let failures show quickly. Tests whose server delays or goes silent raise the
    // limits that must not trip first.
    options.timings = vorn::test::quick_timings();
  }
};

// Four connections over 4000 bytes give ranges starting at 0, 1000, 2000 and 3000. Delaying each
// answer differently makes the bytes arrive out of order, so a file put together in order of
// arrival would have the wrong content and the wrong checksum.
TEST(ParallelDownload, SegmentsFinishingOutOfOrderAreJoinedInOrder) {
  const std::string blob = vorn::test::random_bytes(4000);
  // Segment 3 first, then 0, 2, 1.
  const std::map<std::uint64_t, std::chrono::milliseconds> delay{{0, 60ms}, {1000, 180ms}, {2000, 120ms}, {3000, 0ms}};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    // HEAD has no range and is answered at once. at() throws for a start that is not in the table,
    // so the split has to produce exactly these four starts.
    if (r.range) reply.delay = delay.at(r.range->first);
    return reply;
  });
  ParallelRun run(server.url("/files/tool.bin"));
  run.options.checksum = vorn::test::md5_hex(blob);
  // The delays, stretched on a loaded machine, must not pass for a silence
  // or a stall.
  run.options.timings.read_timeout = 10s;
  run.options.timings.stall_timeout = 10s;
  std::vector<std::uint64_t> progress;
  // The total is known from the HEAD answer, so each report must carry it. The vector has no lock,
  // which relies on the reports not overlapping.
  run.options.on_progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    EXPECT_EQ(total, 4000u);
    progress.push_back(done);
  };
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->path, run.options.dest_dir / "tool.bin");
  EXPECT_EQ(result->md5, vorn::test::md5_hex(blob));
  EXPECT_EQ(result->size, 4000u);
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  // Just the finished file may remain; a working file or segment directory left behind would show
  // up here.
  EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"tool.bin"});
  ASSERT_FALSE(progress.empty());
  // Only the last report is fixed. How many come before it, and with which values, depends on
  // timing.
  EXPECT_EQ(progress.back(), 4000u);
}

// With pieces smaller than a connection's share, each connection takes the
// next piece in file order when its own is done; a piece cut off is asked
// for again from its first missing byte.
TEST(ParallelDownload, ConnectionsTakeTheFileInPiecesInOrder) {
  // Each region has 20000 bytes, and 20000 / 4096 rounds up to 5 pieces, so the pieces are 4000
  // bytes and start at multiples of 4000.
  const std::string blob = vorn::test::random_bytes(40000);
  std::atomic<int> cut{0};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    // Gives a piece that one connection has just taken time to reach the server before the other
    // connection finishes and takes the next. The order check further down depends on that.
    reply.delay = 10ms;
    // Byte 20000 starts piece 5. The counter is touched only when the range matches, so just the
    // first request for this piece is cut; its retry starts at 21000 and no longer matches.
    if (r.range && r.range->first == 20000 && cut++ == 0) reply.cut_after = 1000;
    return reply;
  });
  vorn::test::WarningLog log;
  ParallelRun run(server.url("/x.bin"), 2);
  run.options.piece_size = 4096;  // ten pieces of 4000 bytes, five to a connection's region
  run.options.checksum = vorn::test::md5_hex(blob);
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  EXPECT_EQ(result->size, 40000u);
  std::vector<std::uint64_t> firsts;
  std::vector<std::string> ranges;
  // The requests are in order of arrival. The range is read without a check, so this also relies
  // on each GET having one.
  for (const auto& r : server.gets()) {
    firsts.push_back(r.range->first);
    ranges.push_back(r.headers.at("range"));
  }
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < 10; ++i) expected.push_back(fmt::format("bytes={}-{}", i * 4000, i * 4000 + 3999));
  // The eleventh request: 1000 bytes of 20000-23999 had arrived, so the retry asks for the rest of
  // that piece and not for the whole piece again.
  expected.push_back("bytes=21000-23999");
  // Arrival order varies from run to run, so the set of ranges is compared in sorted form and the
  // order is checked separately. Both sides are sorted as text, which need not be numeric order.
  auto sorted = ranges;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  // Two connections hold at most two pieces at a time, so piece k is asked
  // for no later than one place from k.
  std::string order;
  for (std::uint64_t first : firsts) order += fmt::format(" {}", first);
  // Counts the first requests of pieces alone, so a retry does not shift the places of the pieces
  // after it.
  std::size_t place = 0;
  for (std::uint64_t first : firsts) {
    if (first % 4000 != 0) continue;  // the resumed piece
    const std::uint64_t piece = first / 4000;
    // The two checks together say that piece and place differ by at most 1. They add on one side
    // because the values are unsigned: place - 1 would wrap at place 0.
    EXPECT_LE(piece, place + 1) << order;
    EXPECT_GE(piece + 1, place) << order;
    ++place;
  }
  // Messages are compared only where the log can be captured. The number in them is that of the
  // piece, not of the connection: 20000 / 4000 = 5.
  if (log.available()) {
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Segment 5 stream ended early (1000/4000 bytes) on attempt 1/4; retrying"});
  }
}

// Two connections over 8192 bytes give 0-4095 and 4096-8191. The second is cut after 1000 bytes,
// so the retry must start at 4096 + 1000 = 5096 and keep the same end.
TEST(ParallelDownload, ADroppedConnectionResumesWhereItStopped) {
  const std::string blob = vorn::test::random_bytes(8192);
  std::atomic<int> segment1{0};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    // The test on the start comes before the counter, so other requests do not use up the one
    // fault. The retry from 5096 would not match anyway.
    if (r.range && r.range->first == 4096 && segment1++ == 0) reply.cut_after = 1000;
    return reply;
  });
  vorn::test::WarningLog log;
  ParallelRun run(server.url("/x.bin"), 2);
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  std::vector<std::string> ranges;
  for (const auto& r : server.gets()) ranges.push_back(r.headers.at("range"));
  // The two first requests race each other, so only the set of ranges is certain.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4095", "bytes=4096-8191", "bytes=5096-8191"}));
  if (log.available()) {
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Segment 1 stream ended early (1000/4096 bytes) on attempt 1/4; retrying"});
  }
}

// Unlike a cut, a silent connection stays open and gives no sign of failure; the read timeout has
// to end it. The 100 bytes that came before the silence are kept.
TEST(ParallelDownload, ASilentSegmentIsAskedAgainFromWhereItStood) {
  const std::string blob = vorn::test::random_bytes(8192);
  std::atomic<int> segment0{0};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    if (r.range && r.range->first == 0 && segment0++ == 0) reply.stall_after = 100;
    return reply;
  });
  vorn::test::WarningLog log;
  ParallelRun run(server.url("/x.bin"), 2);
  run.options.timings.stall_timeout = 10s;  // the other segment finishes; no global stall
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  auto gets = server.gets();
  // The count makes sure there was a retry, since the last request is read as that retry just
  // below. It comes last because it has to wait out the read timeout first.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets.back().headers.at("range"), "bytes=100-4095");
  // The byte in the warning is where the failed attempt began, here 0, while the retry itself asks
  // from 100. The silence is shown in whole seconds, so a limit below one second reads as 0s.
  if (log.available()) {
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Segment 0 stalled (no progress for 0s); retry 1/3 from byte 0"});
  }
}

// What a download says when segment 1 has used up its retries.
const std::string kSegment1RetryLimit =
    "Segment 1 stalled after 3 retries; aborting download. The network connection appears to be "
    "unreliable. Please try again.";

// Four attempts in all: the three failures that are retried are numbered
// out of four attempts (or three retries), whatever their kind; the fourth
// fails the segment with a headline that names its kind, and its reason as
// the cause.
TEST(ParallelDownload, RetriesAreCountedAndLimited) {
  // Each of the two segments has 2048 bytes. Segment 0 is answered normally, so the failure of the
  // download comes from segment 1 alone.
  const std::string blob = vorn::test::random_bytes(4096);
  struct Case {
    const char* what;
    // Changes a correct answer in place, so a case states only what is wrong with it.
    std::function<void(FaultReply&)> fault;
    // One for each retried failure. The fourth failure is not logged as a warning but becomes the
    // error.
    std::vector<std::string> warnings;
    // The headline first, then its cause. The text {url} stands for the server's address, which is
    // not known until the server runs.
    std::vector<std::string> chain;
  };
  // Attempts that deliver bytes still use up the count, but the bytes are kept. In the second case
  // each attempt brings 100 more, so the warnings read 100, 200 and 300 of 2048 and the final
  // cause 400. In the silent case the same progress shows as the starting byte of each attempt:
  // 2048, 2148, 2248.
  const Case cases[] = {
      {"no answer", [](FaultReply& r) { r.drop = true; },
       {"Segment 1 request failed on attempt 1/4: Empty reply from server; retrying",
        "Segment 1 request failed on attempt 2/4: Empty reply from server; retrying",
        "Segment 1 request failed on attempt 3/4: Empty reply from server; retrying"},
       {kSegment1RetryLimit, "Empty reply from server"}},
      {"cut short", [](FaultReply& r) { r.cut_after = 100; },
       {"Segment 1 stream ended early (100/2048 bytes) on attempt 1/4; retrying",
        "Segment 1 stream ended early (200/2048 bytes) on attempt 2/4; retrying",
        "Segment 1 stream ended early (300/2048 bytes) on attempt 3/4; retrying"},
       {kSegment1RetryLimit, "the stream ended after 400 of 2048 bytes"}},
      {"silent", [](FaultReply& r) { r.stall_after = 100; },
       {"Segment 1 stalled (no progress for 0s); retry 1/3 from byte 2048",
        "Segment 1 stalled (no progress for 0s); retry 2/3 from byte 2148",
        "Segment 1 stalled (no progress for 0s); retry 3/3 from byte 2248"},
       {kSegment1RetryLimit, "no data received for 300 ms"}},
      // The server's doing, not the network's: the headline says so.
      {"a redirect it does not follow",
       [](FaultReply& r) {
         // The whole reply is replaced, not just its head, so that no bytes of the range follow
         // the redirect.
         r = vorn::test::reply_with(
             "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x.bin\r\nContent-Length: 0\r\n", "");
       },
       {"Segment 1 request failed on attempt 1/4: Redirect from {url} to an unsupported address "
        "ftp://127.0.0.1/x.bin; retrying",
        "Segment 1 request failed on attempt 2/4: Redirect from {url} to an unsupported address "
        "ftp://127.0.0.1/x.bin; retrying",
        "Segment 1 request failed on attempt 3/4: Redirect from {url} to an unsupported address "
        "ftp://127.0.0.1/x.bin; retrying"},
       {"Segment 1 failed: the server redirected its request where the download does not follow, "
        "again after 3 retries; aborting download.",
        "Redirect from {url} to an unsupported address ftp://127.0.0.1/x.bin"}},
      {"a head cut off by a close",
       [](FaultReply& r) {
         // There is no blank line at the end, which is what closes the headers in HTTP. With the
         // body cleared as well, the connection closes while the client is still waiting for more
         // headers.
         r.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 2048\r\n";
         r.raw_head = true;
         r.body.clear();
       },
       {"Segment 1 request failed on attempt 1/4: the server closed the connection before the end "
        "of its headers; retrying",
        "Segment 1 request failed on attempt 2/4: the server closed the connection before the end "
        "of its headers; retrying",
        "Segment 1 request failed on attempt 3/4: the server closed the connection before the end "
        "of its headers; retrying"},
       {"Segment 1 failed: the server's answer could not be read, again after 3 retries; aborting "
        "download.",
        "the server closed the connection before the end of its headers"}},
      {"a folded first header line",
       [](FaultReply& r) {
         // After the status line of the range's own answer.
         r.head.insert(r.head.find("\r\n") + 2, " X-Folded: yes\r\n");
       },
       {"Segment 1 request failed on attempt 1/4: the server's first header line begins with a "
        "space or tab; retrying",
        "Segment 1 request failed on attempt 2/4: the server's first header line begins with a "
        "space or tab; retrying",
        "Segment 1 request failed on attempt 3/4: the server's first header line begins with a "
        "space or tab; retrying"},
       {"Segment 1 failed: the server's answer could not be read, again after 3 retries; aborting "
        "download.",
        "the server's first header line begins with a space or tab"}},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(blob, r);
      // At or beyond 2048, not equal to it: after a partial answer the retries start at 2148, 2248
      // and so on, and must be spoiled too.
      if (r.range && r.range->first >= 2048) c.fault(reply);
      return reply;
    });
    // Takes the lines by value, because the table is constant and the address differs with each
    // case's server. It replaces one {url} per line, 5 characters long.
    auto with_url = [&](std::vector<std::string> lines) {
      for (auto& line : lines) {
        const auto at = line.find("{url}");
        if (at != std::string::npos) line.replace(at, 5, server.url("/x.bin"));
      }
      return lines;
    };
    vorn::test::WarningLog log;
    ParallelRun run(server.url("/x.bin"), 2);
    // Once segment 0 is done, segment 1 is the only one the watchdog looks at. In the silent case
    // its waits of 300 ms must run into the retry limit, not into the stall error for the download
    // as a whole.
    run.options.timings.stall_timeout = 10s;
    EXPECT_EQ(vorn::test::error_chain_of([&] { download_parallel(run.options); }), with_url(c.chain))
        << c.what;
    EXPECT_EQ(server.gets().size(), 5u) << c.what;  // segment 0 once, segment 1 four times
    EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{}) << c.what;
    if (log.available()) {
      EXPECT_EQ(log.messages(), with_url(c.warnings)) << c.what;
    }
  }
}

// A connection that keeps a range alive with a byte now and then is ended
// like a silent one, and the range asked for again from where it stood.
TEST(ParallelDownload, ATrickleIsAskedForAgainLikeASilence) {
  // Segment 1 is 2048-4095. Its first answer sends one byte each 100 ms, about 10 bytes per
  // second, so it is never quiet for long and yet would take minutes to finish.
  const std::string blob = vorn::test::random_bytes(4096);
  std::atomic<int> segment1{0};
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    if (r.range && r.range->first == 2048 && segment1++ == 0) {
      reply.pace_bytes = 1;
      reply.pace_pause = 100ms;
      reply.cut_after = 60;  // so that a run that waits it out ends too
    }
    return reply;
  });
  vorn::test::WarningLog log;
  ParallelRun run(server.url("/x.bin"), 2);
  // The speed is judged over one second, against the 1024 bytes per second named in the warning.
  run.options.timings.low_speed_window = 1s;
  // Much longer than the 100 ms between bytes, so the silence check cannot be what ends the
  // connection.
  run.options.timings.read_timeout = 2s;
  run.options.timings.stall_timeout = 10s;
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  auto gets = server.gets();
  ASSERT_EQ(gets.size(), 3u);
  // The range is an optional and is read on the next two lines.
  ASSERT_TRUE(gets.back().range);
  // The exact byte depends on timing. It must be past 2048, as the trickled bytes are kept, and
  // below 2048 + 60, where the server itself would have cut the answer after some 6 seconds.
  EXPECT_GT(gets.back().range->first, 2048u);
  EXPECT_LT(gets.back().range->first, 2048u + 60u);
  if (log.available()) {
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Segment 1 slower than 1024 bytes/s for 1s; retry 1/3 from byte 2048"});
  }
}

// Each retry of a range waits longer than the one before; a busy server is
// asked again, after the pause it asks for up to a ceiling, within the same
// count of attempts.
TEST(ParallelDownload, RetriesWaitAGrowingPauseAndABusyServerIsAskedAgain) {
  // The retry pause is set to 100 ms and its ceiling to 300 ms for these cases. Without a
  // Retry-After the pauses are at least 100, 200 and 300 ms. A Retry-After takes the place of that
  // step but not of the ceiling: 20 seconds becomes 0.3s, and 0 means no pause.
  const std::string blob = vorn::test::random_bytes(4096);
  struct Case {
    const char* what;
    // Four faults use up the four attempts and fail the download; with fewer, the next request
    // gets the real range.
    int faults;  // the first requests of segment 1 that get the fault
    std::function<void(FaultReply&)> fault;
    // One entry for each retry, so the number of requests for the segment is one more than its
    // size.
    std::vector<std::chrono::milliseconds> least_pauses;
    std::vector<std::string> warnings;
    // Left empty by the cases that must succeed in the end.
    std::vector<std::string> chain;
  };
  auto busy = [](std::string status, std::string more) {
    // The strings are captured by value, as the returned function is called long after busy has
    // returned. The Content-Length of 4 is the length of the body "busy", which turns up again at
    // the end of the error's cause.
    return [status, more](FaultReply& r) {
      r = vorn::test::reply_with("HTTP/1.1 " + status + "\r\nContent-Length: 4\r\n" + more, "busy");
    };
  };
  const Case cases[] = {
      {"503, asking for more than the ceiling", 2, busy("503 Service Unavailable", "Retry-After: 20\r\n"),
       {300ms, 300ms},
       {"Segment 1 answered HTTP 503 Service Unavailable on attempt 1/4; retrying in 0.3s",
        "Segment 1 answered HTTP 503 Service Unavailable on attempt 2/4; retrying in 0.3s"},
       {}},
      {"429 without Retry-After", 2, busy("429 Too Many Requests", ""), {100ms, 200ms},
       {"Segment 1 answered HTTP 429 Too Many Requests on attempt 1/4; retrying in 0.1s",
        "Segment 1 answered HTTP 429 Too Many Requests on attempt 2/4; retrying in 0.2s"},
       {}},
      {"503 at once", 1, busy("503 Service Unavailable", "Retry-After: 0\r\n"), {0ms},
       {"Segment 1 answered HTTP 503 Service Unavailable on attempt 1/4; retrying in 0.0s"}, {}},
      {"no answer", 2, [](FaultReply& r) { r.drop = true; }, {100ms, 200ms},
       {"Segment 1 request failed on attempt 1/4: Empty reply from server; retrying",
        "Segment 1 request failed on attempt 2/4: Empty reply from server; retrying"},
       {}},
      {"busy for good", 4, busy("503 Service Unavailable", "Retry-After: 1\r\n"), {300ms, 300ms, 300ms},
       {"Segment 1 answered HTTP 503 Service Unavailable on attempt 1/4; retrying in 0.3s",
        "Segment 1 answered HTTP 503 Service Unavailable on attempt 2/4; retrying in 0.3s",
        "Segment 1 answered HTTP 503 Service Unavailable on attempt 3/4; retrying in 0.3s"},
       // The server's doing, not the network's.
       {"Segment 1 failed: the server was still busy after 3 retries (HTTP 503 Service Unavailable); "
        "aborting download. Please try again later.",
        "Segment 1 download failed with HTTP 503 Service Unavailable: busy"}},
      {"too many requests for good", 4, busy("429 Too Many Requests", ""), {100ms, 200ms, 300ms},
       {"Segment 1 answered HTTP 429 Too Many Requests on attempt 1/4; retrying in 0.1s",
        "Segment 1 answered HTTP 429 Too Many Requests on attempt 2/4; retrying in 0.2s",
        "Segment 1 answered HTTP 429 Too Many Requests on attempt 3/4; retrying in 0.3s"},
       {"Segment 1 failed: the server was still busy after 3 retries (HTTP 429 Too Many Requests); "
        "aborting download. Please try again later.",
        "Segment 1 download failed with HTTP 429 Too Many Requests: busy"}},
      // Busy, then no answer: the failure that ends the segment names it.
      {"busy, then silent for good", 4,
       [n = std::make_shared<int>(0)](FaultReply& r) {
         // Requests 0, 1 and 2 are busy and request 3 gets no answer. The count sits behind a
         // shared pointer because copies of this function must share it, and because a lambda
         // without mutable cannot change a captured int.
         if ((*n)++ % 4 < 3) {
           r = vorn::test::reply_with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n", "busy");
         } else {
           r.drop = true;
         }
       },
       {100ms, 200ms, 300ms},
       {"Segment 1 answered HTTP 503 Service Unavailable on attempt 1/4; retrying in 0.1s",
        "Segment 1 answered HTTP 503 Service Unavailable on attempt 2/4; retrying in 0.2s",
        "Segment 1 answered HTTP 503 Service Unavailable on attempt 3/4; retrying in 0.3s"},
       {kSegment1RetryLimit, "Empty reply from server"}},
  };
  for (const auto& c : cases) {
    std::atomic<int> segment1{0};
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(blob, r);
      // With faults at 2, counts 0 and 1 are spoiled and count 2 is answered properly. None of
      // these faults delivers bytes of the range, so each retry starts at 2048 again and equality
      // is enough here.
      if (r.range && r.range->first == 2048 && segment1++ < c.faults) c.fault(reply);
      return reply;
    });
    vorn::test::WarningLog log;
    ParallelRun run(server.url("/x.bin"), 2);
    run.options.timings.retry_pause = 100ms;
    run.options.timings.retry_pause_ceiling = 300ms;
    run.options.timings.stall_timeout = 10s;
    const auto started = std::chrono::steady_clock::now();
    // Declared outside the call so that the result survives the lambda that also catches the
    // error.
    std::optional<DownloadResult> result;
    const auto chain = vorn::test::error_chain_of([&] { result = download_parallel(run.options); });
    // error_chain_of reports a run that threw nothing as the single line "(no error)".
    EXPECT_EQ(chain, c.chain.empty() ? std::vector<std::string>{"(no error)"} : c.chain) << c.what;
    // Twenty seconds a pause, as the server asked, would be far beyond this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.what;
    if (c.chain.empty()) {
      ASSERT_TRUE(result) << c.what;
      EXPECT_EQ(vorn::test::read_file(result->path), blob) << c.what;
    }
    std::vector<std::chrono::steady_clock::time_point> asked;
    // The two lists run in parallel: arrival i belongs to request i. Requests without a range,
    // such as the HEAD, are passed over.
    auto requests = server.requests();
    auto arrivals = server.arrivals();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].range && requests[i].range->first == 2048) asked.push_back(arrivals[i]);
    }
    // Needed before the loop, which reads one entry beyond the number of pauses.
    ASSERT_EQ(asked.size(), c.least_pauses.size() + 1) << c.what;
    for (std::size_t i = 0; i < c.least_pauses.size(); ++i) {
      // Only a lower bound: a loaded machine can lengthen a pause but not shorten it. The time
      // between arrivals also includes the failed answer itself.
      EXPECT_GE(asked[i + 1] - asked[i], c.least_pauses[i]) << c.what << " pause " << i;
    }
    if (log.available()) {
      EXPECT_EQ(log.messages(), c.warnings) << c.what;
    }
  }
}

// Each range gets 10 bytes and then silence, so no single segment's retry can help. The watchdog
// must end the download as a whole, with its own message and not the one of a segment that ran out
// of retries.
TEST(ParallelDownload, AllSegmentsSilentEndsWithTheStallError) {
  const std::string blob = vorn::test::random_bytes(4096);
  FaultServer server([&](const FaultRequest& r) {
    auto reply = vorn::test::serve_blob(blob, r);
    if (r.range) reply.stall_after = 10;
    return reply;
  });
  ParallelRun run(server.url("/x.bin"), 4);
  // Far above the time allowed for the whole test, so the silence of a single segment is not
  // noticed before the stall of them all.
  run.options.timings.read_timeout = 10s;  // only the watchdog can end it
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { download_parallel(run.options); }),
            "Download stalled: all segments stopped receiving data for over 0 seconds "
            "simultaneously. This usually means the network connection has dropped. Please check "
            "your connectivity and try again.");
  // Shorter than the 10 seconds of the read timeout, which shows that the waiting reads were
  // broken off and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{});
}

// The answers here did arrive and are wrong in themselves. The message expected is the plain
// reason, without the headline about retries used up that the cases above end with. Each case
// spoils one of the four ranges of 1000 bytes and serves the others correctly.
TEST(ParallelDownload, OneSegmentFailingFailsTheDownloadAndRemovesTheWorkingFiles) {
  const std::string blob = vorn::test::random_bytes(4000);
  struct Case {
    const char* what;
    // Gets the request as well, as a case must find its own range among the four and leave the
    // HEAD alone.
    std::function<void(const FaultRequest&, FaultReply&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"404 of segment 2",
       [](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 2000) {
           reply.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n";
           reply.body = "not here\n";
         }
       },
       "Segment 2 download failed with HTTP 404 Not Found: not here\n"},
      {"200 for a range",
       [&](const FaultRequest& r, FaultReply& reply) {
         // A request without a range makes serve_blob build the answer for the whole file. It is
         // the same blob, so this is a server that ignores ranges and not a file that has changed.
         if (r.range && r.range->first == 1000) reply = vorn::test::serve_blob(blob, FaultRequest{"GET", "/", {}, {}});
       },
       "Segment 1: server returned 200 OK instead of 206 Partial Content. The server may not "
       "support Range requests despite advertising Accept-Ranges."},
      {"a range from elsewhere",
       [&](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 3000) {
           // The answer is consistent in itself but belongs at byte 0. Written at 3000 it would
           // spoil the file, so the range in the answer is compared with the one asked for.
           reply = vorn::test::serve_blob(blob, FaultRequest{"GET", "/", {}, std::make_pair(0ull, 999ull)});
         }
       },
       "Segment 3: the server answered with range \"bytes 0-999/4000\" for a request from byte "
       "3000"},
      {"an error page with escapes",
       [](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 2000) {
           reply.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n";
           // Server text ends up in an error message, so control characters are shown as escapes
           // and cannot act on a terminal. The line break is kept as it is.
           reply.body = "\x1b[2Jgone\x07\n";
         }
       },
       "Segment 2 download failed with HTTP 404 Not Found: \\u{1b}[2Jgone\\u{7}\n"},
      {"a length in hex for a range",
       [](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 1000) {
           // 0x3e8 is 1000, the right length, but HTTP allows decimal digits only. The range
           // itself is correct, so the length is the one thing to object to.
           reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/4000\r\n"
                        "Content-Length: 0x3e8\r\n";
         }
       },
       "Malformed answer from the server: Content-Length \"0x3e8\" is not a decimal length"},
      {"a range that is no range",
       [&](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 2000) {
           // The trailing "x" makes the range unreadable, as in the parsing test above. The
           // message quotes the text as it was received.
           reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2000-2999/4000x\r\n"
                        "Content-Length: 1000\r\n";
         }
       },
       "Segment 2: the server answered with range \"bytes 2000-2999/4000x\" for a request from byte "
       "2000"},
      {"a body past the range",
       [&](const FaultRequest& r, FaultReply& reply) {
         if (r.range && r.range->first == 0) {
           // Five bytes too many, with a Content-Length of 1005 that agrees with the body.
           // Content-Range and ETag are right, so only the comparison with the 1000 bytes asked
           // for can notice. Unchecked, the extra bytes would run into segment 1's part.
           reply.body += "extra";
           reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/4000\r\n"
                        "Content-Length: 1005\r\nETag: " + vorn::test::blob_etag(blob) + "\r\n";
         }
       },
       "Segment 0: the server sent more than the 1000 bytes of range 0-999"},
  };
  for (const auto& c : cases) {
    FaultServer server([&](const FaultRequest& r) {
      auto reply = vorn::test::serve_blob(blob, r);
      c.fault(r, reply);
      return reply;
    });
    ParallelRun run(server.url("/x.bin"), 4);
    // A file from an earlier download is in place. A failed run must leave its content alone, so
    // the new file may take that name only once it is complete.
    vorn::test::write_file(run.options.dest_dir / "x.bin", "earlier");
    EXPECT_EQ(message_of([&] { download_parallel(run.options); }), c.error) << c.what;
    EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"x.bin"}) << c.what;
    EXPECT_EQ(vorn::test::read_file(run.options.dest_dir / "x.bin"), "earlier") << c.what;
  }
}

// A range answer that places its bytes nowhere (206 without Content-Range)
// or names no version where the HEAD answer named one (no ETag, or no date
// where the ranges asked for the date) cannot be joined to the others,
// while the server may still send the whole file to a plain request: the
// ranges are given up, and the download is made on one connection.
TEST(ParallelDownload, RangesThatCannotBeJoinedAreGivenUpForTheWholeFile) {
  const std::string blob = vorn::test::random_bytes(4000, 41);
  const std::string mon = "Mon, 05 Oct 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    // Byte 2000 is where the third of the four ranges starts, by which time others may already
    // have been written.
    std::uint64_t first;  // the range answered so, and every one when it is 0
    std::string version;  // of the HEAD answer and every 200
    std::string range_head;
  };
  // The {first} and {last} marks are filled in by the handler, since each range needs its own
  // numbers.
  const std::string placed = "Content-Range: bytes {first}-{last}/4000\r\n";
  // The first two rows name the version but not the place, the other two the place but not the
  // version. In the date row the file is a day older than the answer, so the date is strong enough
  // to be sent as If-Range and its absence from the ranges matters.
  const Case cases[] = {
      {"no Content-Range on the first range", 0, "ETag: " + vorn::test::blob_etag(blob) + "\r\n",
       "ETag: " + vorn::test::blob_etag(blob) + "\r\n"},
      {"no Content-Range on a later range", 2000, "ETag: " + vorn::test::blob_etag(blob) + "\r\n",
       "ETag: " + vorn::test::blob_etag(blob) + "\r\n"},
      {"never the ETag", 0, "ETag: \"v1\"\r\n", placed},
      {"never the date", 0, "Last-Modified: " + mon + "\r\nDate: Tue, 06 Oct 2026 10:00:00 GMT\r\n", placed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultServer server([&](const FaultRequest& r) {
      // This helper leaves the version out, so that the handler decides for each answer whether
      // one is named.
      auto reply = vorn::test::serve_unversioned_blob(blob, r);
      if (!r.range) {
        reply.head += c.version;
      } else if (r.range->first == c.first || c.first == 0) {
        // A copy, because the marks are replaced for each request while the case is used for all
        // of them.
        std::string head = c.range_head;
        for (auto [key, value] : {std::pair{"{first}", r.range->first}, std::pair{"{last}", r.range->second}}) {
          if (auto at = head.find(key); at != std::string::npos) head.replace(at, std::string(key).size(), std::to_string(value));
        }
        reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n" + head;
      } else {
        reply.head += c.version;
      }
      return reply;
    });
    ParallelRun run(server.url("/x.bin"), 4);
    run.options.checksum = vorn::test::md5_hex(blob);
    vorn::test::write_file(run.options.dest_dir / "x.bin", "earlier");
    // An empty result is not an error: it tells the caller to fetch the file another way. Up to
    // then the earlier file must be untouched and the working files gone.
    EXPECT_EQ(download_parallel(run.options), std::nullopt);
    EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"x.bin"});
    EXPECT_EQ(vorn::test::read_file(run.options.dest_dir / "x.bin"), "earlier");

    // The caller that acts on the empty result: it tries the ranges again, gives them up and then
    // asks for the whole file. This time the earlier file is replaced.
    auto result = download_with_cache(run.options);
    EXPECT_EQ(vorn::test::read_file(result.path), blob);
    EXPECT_EQ(result.md5, vorn::test::md5_hex(blob));
    EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"x.bin"});
    // The last request is the plain one for the whole file.
    ASSERT_FALSE(server.gets().empty());
    EXPECT_EQ(server.gets().back().range, std::nullopt);
  }
}

// Without a version of the file to ask for (no ETag, a weak one alone, no
// Last-Modified), ranges fetched at different times could be pieces of two
// versions: the file is fetched whole on one connection, and a file that
// changes meanwhile is saved as the one version that request got.
TEST(ParallelDownload, AFileWithoutAVersionIsFetchedWholeOnOneConnection) {
  // Two blobs of the same length, so a mixture of both could not be noticed by its size.
  const std::string a = vorn::test::random_bytes(4000, 42);
  const std::string b = vorn::test::random_bytes(4000, 43);
  for (const char* validator : {"", "ETag: W/\"v1\"\r\n"}) {
    SCOPED_TRACE(validator);
    std::atomic<int> answered{0};
    // Each answer is of the other version than the one before.
    FaultServer server([&](const FaultRequest& r) {
      // The count includes the HEAD, so HEAD and GET already see different versions. Ranges
      // fetched in this way would come from both blobs in turn.
      auto reply = vorn::test::serve_unversioned_blob(answered++ % 2 == 0 ? a : b, r);
      reply.head += validator;
      return reply;
    });
    ParallelRun run(server.url("/x.bin"), 4);
    auto result = download_with_cache(run.options);
    const std::string saved = vorn::test::read_file(result.path);
    // Either version is right as long as it is whole. Which one it is depends on how many requests
    // came before.
    EXPECT_TRUE(saved == a || saved == b);
    auto gets = server.gets();
    // One GET and no range: the HEAD answer alone was enough to decide against ranges.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, std::nullopt);
    EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"x.bin"});
  }
}

// A file published anew while it is being fetched: the download is one
// version of it, the new one after starting again from the beginning, an
// error when it changes again, or given up for the whole file on one
// connection when a range of the new one names no version.
TEST(ParallelDownload, AFileThatChangesBetweenRangesIsFetchedAgainWhole) {
  // One published state of the file. The date can stay the same while the content changes, as in
  // the case with a new length.
  struct Version {
    std::string blob;
    std::string etag;           // empty: none sent
    std::string last_modified;  // empty: none sent
  };
  // What the server does with a range whose If-Range names a version it no
  // longer has.
  enum class Server {
    SendsWholeFile,
    SendsRangeAnyway,
    SendsRangeAnywayWithoutVersion,  // names no version on a range of the new one
    Refuses412,
    IgnoresRanges,
  };
  const std::string a = vorn::test::random_bytes(4000, 21);
  const std::string b = vorn::test::random_bytes(4000, 22);
  const std::string c = vorn::test::random_bytes(4000, 23);
  const std::string longer = vorn::test::random_bytes(4100, 24);
  const std::string mon = "Mon, 05 Oct 2026 10:00:00 GMT";
  const std::string tue = "Tue, 06 Oct 2026 10:00:00 GMT";
  const std::string wed = "Wed, 07 Oct 2026 10:00:00 GMT";
  // Shared by the cases where a whole file, sent in place of a range, reveals the change. It is
  // the reason for starting again, and the cause of the error when that fails too.
  const std::string whole =
      "Segment 1: the server sent the whole file instead of the range: it is no longer the "
      "version the download began with";
  // A case with a saved file ends in the blob of a later version. A case without one ends in an
  // error if it has a chain, and otherwise in an empty result.
  struct Case {
    const char* what;
    std::vector<Version> versions;  // the next one is published once range 0 is answered
    Server server;
    std::optional<std::string> if_range;  // of the first range request
    std::string warning;                  // of starting again
    std::optional<std::string> saved;     // else the error chain below
    std::vector<std::string> chain;
  };
  // The new length case keeps the same date, so If-Range still matches and only the total in
  // Content-Range, 4100 against 4000, gives the change away. In the last case the server sends the
  // whole file too, but under the ETag the download began with. That is a server without ranges,
  // reported as an error and not a reason to start again.
  const Case cases[] = {
      {"strong ETag", {{a, "\"v1\"", mon}, {b, "\"v2\"", tue}}, Server::SendsWholeFile, "\"v1\"", whole, b, {}},
      {"date alone", {{a, "", mon}, {b, "", tue}}, Server::SendsWholeFile, mon, whole, b, {}},
      {"a cache that ignores If-Range", {{a, "\"v1\"", ""}, {b, "\"v2\"", ""}}, Server::SendsRangeAnyway,
       "\"v1\"", "Segment 1: the file's ETag was \"v1\", now \"v2\"", b, {}},
      {"a new date on the range", {{a, "", mon}, {b, "", tue}}, Server::SendsRangeAnyway, mon,
       "Segment 1: the file was last modified " + mon + ", now " + tue, b, {}},
      // Once the download has a version, a range without one could be of
      // any: the ranges are given up (nothing saved here) for the whole file.
      {"a new range without its ETag", {{a, "\"v1\"", mon}, {b, "\"v2\"", tue}}, Server::SendsRangeAnywayWithoutVersion,
       "\"v1\"", "", std::nullopt, {}},
      {"a new range without its date", {{a, "", mon}, {b, "", tue}}, Server::SendsRangeAnywayWithoutVersion, mon, "",
       std::nullopt, {}},
      {"412", {{a, "\"v1\"", ""}, {b, "\"v2\"", ""}}, Server::Refuses412, "\"v1\"",
       "Segment 1: the server answered 412 Precondition Failed to a request for the version the "
       "download began with",
       b, {}},
      {"a new length on the range", {{a, "", mon}, {longer, "", mon}}, Server::SendsRangeAnyway, mon,
       "Segment 1: the file's length was 4000 bytes, now 4100", longer, {}},
      {"changed again after starting over",
       {{a, "\"v1\"", ""}, {b, "\"v2\"", ""}, {c, "\"v3\"", ""}},
       Server::SendsWholeFile,
       "\"v1\"",
       whole,
       std::nullopt,
       {"Download of x.bin failed: the file changed on the server during the download, and again "
        "after starting over. Please try again later.",
        whole}},
      {"a server that ignores ranges, same version", {{a, "\"v1\"", mon}}, Server::IgnoresRanges, "\"v1\"", "",
       std::nullopt,
       {"Segment 0: server returned 200 OK instead of 206 Partial Content. The server may not "
        "support Range requests despite advertising Accept-Ranges."}},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> current{0};
    FaultServer server([&](const FaultRequest& r) {
      // Range 0 is always answered first, and publishes the next version.
      if (r.range && r.range->first != 0) std::this_thread::sleep_for(100ms);
      // Must come after the pause: read earlier, it could still be the old version and the change
      // would go unseen.
      const Version& v = c.versions[current.load()];
      FaultReply reply = vorn::test::serve_unversioned_blob(v.blob, r);
      if (r.range && c.server == Server::IgnoresRanges) {
        reply = vorn::test::serve_unversioned_blob(v.blob, FaultRequest{"GET", r.path, {}, {}});
      }
      auto asked = r.headers.find("if-range");
      // True when the request names a version that is neither the current ETag nor the current
      // date. A request without If-Range is not stale.
      const bool stale = asked != r.headers.end() && asked->second != v.etag && asked->second != v.last_modified;
      if (r.range && stale && c.server == Server::SendsWholeFile) {
        reply = vorn::test::serve_unversioned_blob(v.blob, FaultRequest{"GET", r.path, {}, {}});
      } else if (r.range && stale && c.server == Server::Refuses412) {
        reply = vorn::test::reply_with("HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n", "");
      }
      // The first version is named normally, on the HEAD and on range 0. Only then does the
      // download have a version that a later range can fail to name.
      const bool unversioned = r.range && stale && c.server == Server::SendsRangeAnywayWithoutVersion;
      if (!v.etag.empty() && !unversioned) reply.head += "ETag: " + v.etag + "\r\n";
      if (!v.last_modified.empty() && !unversioned) reply.head += "Last-Modified: " + v.last_modified + "\r\n";
      // A day after every version: each date names one alone.
      reply.head += "Date: Sat, 10 Oct 2026 10:00:00 GMT\r\n";
      // Publishing stops at the last version. With two, the first pass moves from 0 to 1 and the
      // second finds version 1 throughout and succeeds. With three, the second pass moves on from
      // 1 to 2, and the file changes under the download again.
      if (r.range && r.range->first == 0 && current.load() + 1 < c.versions.size()) ++current;
      return reply;
    });
    vorn::test::WarningLog log;
    ParallelRun run(server.url("/x.bin"), 2);
    // The late range's pause, stretched on a loaded machine, must not pass
    // for a silence or a stall: no case here has one.
    run.options.timings.read_timeout = 10s;
    run.options.timings.stall_timeout = 10s;
    std::optional<DownloadResult> result;
    auto chain = vorn::test::error_chain_of([&] { result = download_parallel(run.options); });
    EXPECT_EQ(chain, c.chain.empty() ? std::vector<std::string>{"(no error)"} : c.chain) << c.what;
    auto gets = server.gets();
    ASSERT_FALSE(gets.empty()) << c.what;
    // Whichever range arrives first will do, as both ask for the version named by the HEAD. Later
    // requests may belong to the second pass and name a newer one.
    auto sent = gets.front().headers.find("if-range");
    EXPECT_EQ(sent == gets.front().headers.end() ? std::nullopt : std::optional(sent->second), c.if_range)
        << c.what;
    if (c.saved) {
      ASSERT_TRUE(result) << c.what;
      EXPECT_EQ(vorn::test::read_file(result->path), *c.saved) << c.what;
      // The checksum must be of the version saved, with nothing left over from the bytes of the
      // abandoned pass.
      EXPECT_EQ(result->md5, vorn::test::md5_hex(*c.saved)) << c.what;
      EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{"x.bin"}) << c.what;
    } else {
      // The result is empty both after an error and when the ranges were given up; the chain
      // compared above tells the two apart.
      EXPECT_FALSE(result) << c.what;
      EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{}) << c.what;
    }
    if (log.available() && !c.warning.empty()) {
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{c.warning + "; starting the download again from the beginning"})
          << c.what;
    }
  }
}

TEST(ParallelDownload, LeftoversAreDiscardedAndAMismatchPublishesNothing) {
  const std::string blob = vorn::test::random_bytes(3000);
  FaultServer server([&](const FaultRequest& r) { return vorn::test::serve_blob(blob, r); });
  ParallelRun run(server.url("/x.bin"), 3);
  // Same form of name as a working file of this download, which ends in 8 hex digits, but from
  // another run. The next line adds a segment directory with old content. Neither may be resumed
  // from or left lying about.
  vorn::test::write_file(run.options.dest_dir / ".x.bin.downloading.0badc0de", "stale", 01644);
  vorn::test::write_file(run.options.dest_dir / ".x.bin.segments/.segment_0", "stale");
  run.options.checksum = std::string(32, '0');
  // The three ranges arrive correctly, so the failure comes from the check of the finished file,
  // before it gets its final name.
  EXPECT_EQ(message_of([&] { download_parallel(run.options); }),
            "Checksum verification failed!\nExpected: 00000000000000000000000000000000\nGot:      " +
                vorn::test::md5_hex(blob) + "\nThe download may be corrupted. Please try again.");
  // Empty means three things: the old leftovers are gone, the new working file is gone, and
  // nothing was published as x.bin.
  EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{});

  run.options.checksum = vorn::test::md5_hex(blob);
  // A checksum may be given in capitals. The comparison ignores case, while the result still has
  // the form that md5_hex gives.
  for (auto& c : *run.options.checksum) c = static_cast<char>(std::toupper(c));
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->md5, vorn::test::md5_hex(blob));
}

// A HEAD answer that rules ranges out gives an empty result, while a HEAD that gets no answer at
// all is an error. The caller can fall back to one connection only in the first case.
TEST(ParallelDownload, DeclinedAnswersWriteNothing) {
  FaultServer server([&](const FaultRequest&) {
    FaultReply r;
    // Large enough for ranges but without Accept-Ranges, which force_parallel does not override.
    r.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n";
    return r;
  });
  ParallelRun run(server.url("/x.bin"), 4);
  EXPECT_EQ(download_parallel(run.options), std::nullopt);
  // The destination directory is created only after the HEAD answer has been accepted.
  EXPECT_FALSE(std::filesystem::exists(run.options.dest_dir));
  EXPECT_EQ(server.gets().size(), 0u);

  const vorn::test::ClosedPort closed;
  ParallelRun unreachable(closed.url() + "/x.bin", 4);
  auto text = message_of([&] { download_parallel(unreachable.options); });
  EXPECT_EQ(text, "Failed to send HEAD request");
}

// The announced length is checked against the free space as soon as it is known. 1000000000000000
// bytes divided by 2^30 are the 931322.57 GiB of the message.
TEST(ParallelDownload, ALengthTheDiskCannotHoldIsRefusedBeforeAnyRange) {
  FaultServer server([&](const FaultRequest&) {
    return vorn::test::reply_with(
        "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\nContent-Length: 1000000000000000\r\n", "");
  });
  ParallelRun run(server.url("/x.bin"), 4);
  const std::string text = message_of([&] { download_parallel(run.options); });
  // The directory and its free space differ between machines, so they are matched as marks in the
  // text and not compared literally.
  EXPECT_TRUE(vorn::test::matches_with_free_space(
      text, "Not enough free space for x.bin: the server announces 931322.57 GiB and {dir} has {free} free",
      run.options.dest_dir))
      << text;
  // The refusal costs the HEAD and nothing more: no range is asked for and no working file stays
  // behind.
  EXPECT_EQ(server.gets().size(), 0u);
  EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{});
}

// The credential belongs to the server named by the user. It must reach that server with each
// request and must not go along to the address the redirect leads to.
TEST(ParallelDownload, EveryRequestFollowsTheRedirectWithoutTheCredential) {
  const std::string blob = vorn::test::random_bytes(4000);
  FaultServer target([&](const FaultRequest& r) { return vorn::test::serve_blob(blob, r); });
  // "localhost" is another origin than 127.0.0.1 to the client.
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/moved.bin";
  // HEAD and GET are redirected alike, and a 307 keeps the method, so the target sees both kinds
  // of request.
  FaultServer origin([&](const FaultRequest&) {
    return vorn::test::reply_with("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere +
                                      "\r\nContent-Length: 0\r\n",
                                  "");
  });
  ParallelRun run(origin.url("/x.bin"), 4);
  run.options.authorization = "Bearer secret";
  auto result = download_parallel(run.options);
  ASSERT_TRUE(result);
  // The name comes from the address the download was given, not from moved.bin in the redirect.
  EXPECT_EQ(result->path, run.options.dest_dir / "x.bin");
  EXPECT_EQ(vorn::test::read_file(result->path), blob);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer secret");
  std::vector<std::string> ranges;
  for (const auto& r : target.requests()) {
    // Asking for a count of 0 checks that the header is absent; at() would throw in just the case
    // that is right.
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.method;
    if (r.method == "GET") ranges.push_back(r.headers.at("range"));
  }
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999",
                                              "bytes=3000-3999"}));
  // One HEAD and four ranges. A retry or a second HEAD would raise the count.
  EXPECT_EQ(target.requests().size(), 5u);
}

// A file that cannot have its full size (here: the process's file size
// limit, as a full disk would) fails before any range is fetched.
TEST(ParallelDownload, NoRoomForTheFileFailsBeforeAnyRangeIsFetched) {
  // 2 MiB, twice the limit of 1 MiB set below, so the file cannot get its full size.
  const std::string blob = vorn::test::random_bytes(2 << 20);
  FaultServer server([&](const FaultRequest& r) { return vorn::test::serve_blob(blob, r); });
  ParallelRun run(server.url("/x.bin"), 4);
  std::vector<std::string> chain;
  {
    // The limit holds for the whole process, test framework included, so it is in force only for
    // the download and put back before anything is checked.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. A process may raise that again up to the hard limit, which
    // makes putting it back possible without privileges.
    small.rlim_cur = 1 << 20;
    // Going over the limit sends this signal, which ends the process by default. When it is
    // ignored, the call fails with "File too large" instead, and the download can report that.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The error is caught here so that the lines that put the limit and the signal handler back
    // are reached in any case.
    try {
      download_parallel(run.options);
    } catch (const std::exception& e) {
      chain = vorn::error_chain(e);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Put back after the limit, so that the signal is still ignored for as long as the low limit
    // holds.
    std::signal(SIGXFSZ, old_handler);
  }
  const auto temp = (run.options.dest_dir / ".x.bin.downloading").string();
  // The working file's own name ends in the run's 8 hex digits.
  ASSERT_EQ(chain.size(), 2u);
  // The random digits are cut out before the comparison. In the cause the name stands inside
  // backquotes, so the pattern ends with one; in the headline it comes last, so the pattern there
  // ends at the end of the text.
  EXPECT_EQ(std::regex_replace(chain[1], std::regex(R"(\.downloading\.[0-9a-f]{8}`)"), ".downloading`"),
            "failed to reserve 2097152 bytes for file `" + temp + "`: File too large");
  EXPECT_EQ(std::regex_replace(chain[0], std::regex(R"(\.downloading\.[0-9a-f]{8}$)"), ".downloading"),
            "Failed to create merged file: " + temp);
  // Reserving the full size comes first, so the lack of room shows before any data has been
  // transferred.
  EXPECT_EQ(server.gets().size(), 0u);
  EXPECT_EQ(vorn::test::entries(run.options.dest_dir), std::vector<std::string>{});
}

}  // namespace
