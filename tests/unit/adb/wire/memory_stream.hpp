// A stream over fixed bytes, for decoding tests.
#pragma once

#include <algorithm>
#include <string>

#include "adb/wire/stream.hpp"

namespace vorn::adb::wire::testing {

// Hands out its string from front to back, each read taking as much as fits and returning 0 at the
// end, while writes only collect in `written`, head before body, without affecting the reads.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  std::size_t read_some(std::span<char> out) override {
    auto n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  void write(std::string_view head, std::string_view body) override {
    written += head;
    written += body;
  }
  void close() override {}
  std::string written;

 private:
  std::string data_;
  std::size_t at_ = 0;
};

}  // namespace vorn::adb::wire::testing
