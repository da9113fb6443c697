#include "commands/transfer_wait.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(TransferWaiting, TheLineSaysHowLongAndUntilWhen) {
  struct Case {
    milliseconds silent, ceiling;
    std::string line;
  };
  const Case cases[] = {
      {milliseconds(30000), milliseconds(300000),
       "Waiting for the device: nothing received for 30 s (the transfer stops after 300 s "
       "without data)"},
      {milliseconds(150), milliseconds(1500),
       "Waiting for the device: nothing received for 0.15 s (the transfer stops after 1.5 s "
       "without data)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorn::commands::transfer_waiting_line(c.silent, c.ceiling), c.line);
  }
}

// The line of a transfer shows the size and the share moved when the size
// is known, in the units of the transfer's final line ("64.0 MB"), and stops
// the rate once every byte has gone and the headset has yet to confirm.
TEST(TransferProgressLine, ShowsTheShareOfAKnownSizeInTheFinalLinesUnits) {
  using std::chrono::seconds;
  constexpr std::uint64_t k64MiB = 64ull << 20;
  using vorn::commands::TransferDirection;
  constexpr auto kPull = TransferDirection::FromHeadset;
  constexpr auto kPush = TransferDirection::ToHeadset;
  struct Case {
    std::string what;
    std::uint64_t moved;
    std::optional<std::uint64_t> total;
    std::chrono::duration<double> elapsed;
    std::string line;
    TransferDirection direction = kPush;
  };
  const Case cases[] = {
      {"Pulling /sdcard/a.bin", 1536, std::nullopt, seconds(1),
       "Pulling /sdcard/a.bin 1.5 KB (1.5 KB/s)"},
      {"Pulling /sdcard/a.bin", k64MiB, std::nullopt, seconds(4),
       "Pulling /sdcard/a.bin 64.0 MB (16.0 MB/s)"},
      {"Pushing a.bin", 0, k64MiB, seconds(0), "Pushing a.bin [  0%] 0 B of 64.0 MB (0 B/s)"},
      {"Pushing a.bin", 30198989, k64MiB, seconds(2),
       "Pushing a.bin [ 45%] 28.8 MB of 64.0 MB (14.4 MB/s)"},
      {"Pushing a.bin", k64MiB - 1, k64MiB, seconds(4),
       "Pushing a.bin [ 99%] 64.0 MB of 64.0 MB (16.0 MB/s)"},
      {"Pushing a.bin", k64MiB, k64MiB, seconds(4),
       "Pushing a.bin [100%] 64.0 MB of 64.0 MB, finishing on the headset"},
      // adb's count of what it wrote holds the protocol's own bytes too.
      {"Pushing a.bin", k64MiB + 4096, k64MiB, seconds(4),
       "Pushing a.bin [100%] 64.0 MB of 64.0 MB, finishing on the headset"},
      {"Pushing empty", 0, 0, seconds(1),
       "Pushing empty [100%] 0 B of 0 B, finishing on the headset"},
      // A size past what a product of 64-bit numbers holds.
      {"Pushing huge", 1ull << 62, 1ull << 63, seconds(1),
       "Pushing huge [ 50%] 4294967296.0 GB of 8589934592.0 GB (4294967296.0 GB/s)"},
      // A pull of a file whose size the headset said: the same share, and
      // the rate to its end, which is the pull's own.
      {"Pulling /sdcard/a.bin", 30198989, k64MiB, seconds(2),
       "Pulling /sdcard/a.bin [ 45%] 28.8 MB of 64.0 MB (14.4 MB/s)", kPull},
      {"Pulling /sdcard/a.bin", k64MiB, k64MiB, seconds(4),
       "Pulling /sdcard/a.bin [100%] 64.0 MB of 64.0 MB (16.0 MB/s)", kPull},
      // More than the status's 32 bits of the size said: the size is not known.
      {"Pulling /sdcard/big.mp4", (5ull << 30), (1ull << 30), seconds(4),
       "Pulling /sdcard/big.mp4 5.0 GB (1.2 GB/s)", kPull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(
        vorn::commands::transfer_progress_line(c.what, c.moved, c.total, c.elapsed, c.direction),
        c.line);
  }
}

}  // namespace
