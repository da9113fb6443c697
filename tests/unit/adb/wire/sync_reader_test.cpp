// Sync answers read out of reads of every size: the reader's buffer has
// room for one packet, so packets that straddle its end, and reads that
// bring a byte or all the buffer can take at a time, must all come through
// whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "adb/wire/device.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;

namespace {

// Fixed bytes, at most `most` a read.
class ReplyInPieces : public Stream {
 public:
  ReplyInPieces(std::string bytes, std::size_t most) : bytes_(std::move(bytes)), most_(most) {}
  std::size_t read_some(std::span<char> out) override {
    const auto n = std::min({out.size(), most_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  void write(std::string_view, std::string_view) override {}
  void close() override {}

 private:
  std::string bytes_;
  std::size_t most_;
  std::size_t at_ = 0;
};

// Every stream opened answers with the same reply, in pieces.
class ReplyInPiecesConnector : public DeviceConnector {
 public:
  ReplyInPiecesConnector(std::string reply, std::size_t most)
      : reply_(std::move(reply)), most_(most) {}
  std::unique_ptr<Stream> open(std::string_view) override {
    return std::make_unique<ReplyInPieces>(reply_, most_);
  }
  std::vector<std::string> features() override { return {}; }
  void set_limits(const Limits&) override {}

 private:
  std::string reply_;
  std::size_t most_;
};

// Packets of sizes that do not divide any buffer size, full ones among them.
std::vector<std::string> pulled_pieces() {
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (std::size_t i = 0; total < 3 * 1024 * 1024; ++i) {
    const std::size_t size = i % 3 == 0 ? kSyncDataMax : 1 + (i * 7919) % kSyncDataMax;
    std::string piece(size, '\0');
    for (std::size_t j = 0; j < size; ++j) piece[j] = static_cast<char>((total + j) % 251);
    total += size;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TEST(SyncReader, PacketsComeThroughWholeWhateverTheReadSizes) {
  const std::vector<std::string> pieces = pulled_pieces();
  std::string pull_reply;
  for (const auto& piece : pieces) pull_reply += "DATA" + u32(piece.size()) + piece;
  pull_reply += "DONE" + u32(0);

  std::vector<std::string> names;
  std::string list_reply;
  for (std::size_t i = 0; i < 20000; ++i) {
    names.push_back(std::string(1 + i % 200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    list_reply += "DENT" +
                  u32s({0100644, static_cast<std::uint32_t>(i), 0,
                        static_cast<std::uint32_t>(names.back().size())}) +
                  names.back();
  }
  list_reply += "DONE" + u32s({0, 0, 0, 0});

  // The most a read brings: one byte, less than a packet's header, exactly
  // the buffer, more than it, and all there is.
  for (std::size_t most :
       {std::size_t{1}, std::size_t{7}, kSyncDataMax + 8, std::size_t{100000}, pull_reply.size()}) {
    SCOPED_TRACE(most);
    DeviceHandle pull_device(std::make_unique<ReplyInPiecesConnector>(pull_reply, most));
    std::vector<std::string> pulled;
    pull_device.pull("/sdcard/blob", [&](std::string_view s) { pulled.emplace_back(s); });
    EXPECT_TRUE(pulled == pieces);

    DeviceHandle list_device(std::make_unique<ReplyInPiecesConnector>(list_reply, most));
    std::vector<std::string> listed;
    for (const auto& entry : list_device.list("/sdcard")) {
      if (entry.stat.size != listed.size())
        ADD_FAILURE() << "entry " << listed.size() << " out of order";
      listed.push_back(entry.name);
    }
    EXPECT_TRUE(listed == names);
  }
}

}  // namespace
