// Files of a folder pulled over one sync session, each asked for behind the
// one before: every file whole and asked once, a refusal (after which a
// daemon ends the session) costing only a new stream, and no answer left
// waiting on a host server that holds small writes until it hears back.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adb/wire/device.hpp"
#include "adb/wire/error.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;

namespace {

struct Headset {
  std::map<std::string, std::string> files;
  // What each stream opened was asked, in order.
  std::vector<std::vector<std::string>> requests;
  // An answer that would have waited for an acknowledgement.
  bool held = false;
};

// A daemon's sync service behind a host server. Requests are answered in
// order; after a FAIL the daemon closes the session and what was asked
// behind the refused request is lost. The server sends an answer only once
// the reader has written or acknowledged something since it read the last
// one whole, as a server that delays small writes does (it would wait for
// the reader's delayed acknowledgement): a read that would wait for that
// finds the stream closed instead, and `held` is set.
class SyncService : public Stream {
 public:
  explicit SyncService(Headset& headset) : headset_(headset) { headset_.requests.emplace_back(); }

  std::size_t read_some(std::span<char> out) override {
    if (at_ == out_.size()) {
      if (closed_ || asked_.empty()) return 0;
      if (read_whole_answer_ && !heard_back_) {
        headset_.held = true;
        return 0;
      }
      const std::string request = asked_.front();
      asked_.erase(asked_.begin());
      answer(request);
      heard_back_ = false;
    }
    const std::size_t n = std::min(out.size(), out_.size() - at_);
    std::copy_n(out_.data() + at_, n, out.data());
    at_ += n;
    read_whole_answer_ = at_ == out_.size();
    return n;
  }
  void write(std::string_view head, std::string_view body) override {
    heard_back_ = true;
    if (closed_) return;
    const std::string request = std::string(head.substr(0, 4)) + " " + std::string(body);
    headset_.requests.back().push_back(request);
    if (head.substr(0, 4) != "QUIT") asked_.push_back(request);
  }
  void close() override { closed_ = true; }
  void acknowledge() override { heard_back_ = true; }

 private:
  void answer(const std::string& request) {
    const std::string id = request.substr(0, 4), path = request.substr(5);
    const auto file = headset_.files.find(path);
    out_.clear();
    at_ = 0;
    if (file == headset_.files.end()) {
      const std::string why = "open failed: No such file or directory";
      out_ = id == "STAT" ? "STAT" + u32s({0, 0, 0}) : "FAIL" + u32(why.size()) + why;
      if (id != "STAT") {
        closed_ = true;
        asked_.clear();
      }
    } else if (id == "STAT") {
      out_ = "STAT" + u32s({0100644, static_cast<std::uint32_t>(file->second.size()), 0});
    } else {
      out_ = "DATA" + u32(file->second.size()) + file->second + "DONE" + u32(0);
    }
  }

  Headset& headset_;
  std::vector<std::string> asked_;
  std::string out_;
  std::size_t at_ = 0;
  bool read_whole_answer_ = false;
  bool heard_back_ = true;
  bool closed_ = false;
};

class ToSyncService : public DeviceConnector {
 public:
  explicit ToSyncService(Headset& headset) : headset_(headset) {}
  std::unique_ptr<Stream> open(std::string_view) override {
    return std::make_unique<SyncService>(headset_);
  }
  std::vector<std::string> features() override { return {}; }
  void set_limits(const Limits&) override {}

 private:
  Headset& headset_;
};

std::string pulled(SyncSession& sync, const std::string& path) {
  std::string data;
  sync.pull(path, [&](std::string_view chunk) { data += chunk; });
  return data;
}

class SyncRow : public ::testing::Test {
 protected:
  SyncRow() {
    headset.files = {{"/sdcard/a", "alpha"}, {"/sdcard/b", "bravo"}, {"/sdcard/c", "charlie"}};
  }
  Headset headset;
  ToSyncService connector{headset};
};

TEST_F(SyncRow, EachFileAskedBehindTheOneBeforeComesWholeOverOneStream) {
  {
    SyncSession sync(connector);
    sync.ask_next("/sdcard/b");
    EXPECT_EQ(pulled(sync, "/sdcard/a"), "alpha");
    sync.ask_next("/sdcard/c");
    EXPECT_EQ(pulled(sync, "/sdcard/b"), "bravo");
    // The end of the row: nothing is written before its answer.
    EXPECT_EQ(pulled(sync, "/sdcard/c"), "charlie");
  }
  EXPECT_FALSE(headset.held);
  EXPECT_EQ(headset.requests, (std::vector<std::vector<std::string>>{
                                  {"RECV /sdcard/a", "RECV /sdcard/b", "RECV /sdcard/c", "QUIT "}}));
}

// The daemon closes the session on a refusal: the file asked for behind the
// refused one is asked again, on a new stream.
TEST_F(SyncRow, AFileAskedBehindARefusedOneIsAskedAgain) {
  headset.files.erase("/sdcard/b");
  SyncSession sync(connector);
  sync.ask_next("/sdcard/b");
  EXPECT_EQ(pulled(sync, "/sdcard/a"), "alpha");
  sync.ask_next("/sdcard/c");
  try {
    pulled(sync, "/sdcard/b");
    ADD_FAILURE() << "a refused file was pulled";
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireErrorKind::DeviceFail);
    EXPECT_STREQ(e.what(), "open failed: No such file or directory");
  }
  EXPECT_EQ(pulled(sync, "/sdcard/c"), "charlie");
  EXPECT_FALSE(headset.held);
  ASSERT_EQ(headset.requests.size(), 2u);
  EXPECT_EQ(headset.requests[1], std::vector<std::string>{"RECV /sdcard/c"});
}

// A request other than the pull asked for (the walk changed its mind) gets
// its own answer, not the file's, and the file still comes.
TEST_F(SyncRow, AnotherRequestThanTheOneAskedForGetsItsOwnAnswer) {
  SyncSession sync(connector);
  sync.ask_next("/sdcard/b");
  EXPECT_EQ(pulled(sync, "/sdcard/a"), "alpha");
  EXPECT_EQ(sync.stat("/sdcard/c").size, 7u);
  EXPECT_EQ(pulled(sync, "/sdcard/b"), "bravo");
  EXPECT_FALSE(headset.held);
}

}  // namespace
