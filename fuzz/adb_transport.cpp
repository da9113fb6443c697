// The device side of ADB spoken directly: message headers and payload
// lengths, the CNXN banner, AUTH requests, then a stream's OKAY/WRTE/CLSE
// messages reassembled into the bytes a reader takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "adb/wire/error.hpp"
#include "adb/wire/transport.hpp"
#include "util/error.hpp"

using namespace vorn;
using namespace vorn::adb::wire;

namespace {

// A link whose device side is the fuzzer's bytes; what the client sends is
// dropped.
class BytesLink : public PacketLink {
 public:
  explicit BytesLink(std::string_view bytes) : bytes_(bytes) {}
  void send(std::string_view, std::string_view) override {}
  void receive(std::span<char> out) override {
    if (out.size() > bytes_.size()) throw WireError(WireErrorKind::Closed, "closed");
    std::copy_n(bytes_.data(), out.size(), out.data());
    bytes_.remove_prefix(out.size());
  }
  void set_limits(const Limits&) override {}
  void close() override {}

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    parse_device_banner(bytes);
  } catch (const Error&) {
  }
  try {
    DirectDevice device(std::make_unique<BytesLink>(bytes), nullptr);
    device.banner();
    auto stream = device.open("shell:true");
    stream->read_to_end();
  } catch (const Error&) {
  }
  return 0;
}
