// A device's answers on the sync service (STAT/STA2, LIST/DENT, DATA/DONE,
// FAIL) and the shell protocol v2 packets. The first byte picks the request.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/device.hpp"
#include "adb/wire/memory_stream.hpp"
#include "util/error.hpp"

using namespace vorn;
using namespace vorn::adb::wire;

namespace {

// Every stream opened answers with the fuzzer's bytes.
class BytesConnector : public DeviceConnector {
 public:
  BytesConnector(std::string bytes, std::vector<std::string> features)
      : bytes_(std::move(bytes)), features_(std::move(features)) {}
  // Ignores which service is asked for. Each call builds a new stream from the whole input, so a
  // request that opens several gets the same bytes every time.
  std::unique_ptr<Stream> open(std::string_view) override {
    return std::make_unique<testing::MemoryStream>(bytes_);
  }
  std::vector<std::string> features() override { return features_; }
  void set_limits(const Limits&) override {}

 private:
  std::string bytes_;
  std::vector<std::string> features_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is read below as the selector, so an empty input has nothing to run.
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> features = {"shell_v2", "cmd"};
  // The top two bits choose the optional features, while the whole byte modulo 5 picks the
  // request. For 0xC1, both features are on and 193 % 5 = 3 runs list.
  if (data[0] & 0x80) features.push_back("stat_v2");
  if (data[0] & 0x40) features.push_back("ls_v2");
  DeviceHandle device(std::make_unique<BytesConnector>(bytes, features));
  auto sink = [](std::string_view) {};
  // Malformed answers are expected to end in Error. Any other exception escapes and the fuzzer
  // reports it.
  try {
    switch (data[0] % 5) {
      case 0: device.shell("true", sink, sink, ShellProtocol::V2); break;
      case 1: device.shell("true", sink, {}, ShellProtocol::V1); break;
      case 2: device.stat("/sdcard/a"); break;
      case 3: device.list("/sdcard"); break;
      case 4: device.pull("/sdcard/a", sink); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
