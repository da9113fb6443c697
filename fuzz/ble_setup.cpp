// The headset setup protocol as it comes off the link: chunks joined into
// messages, each message read as a Response envelope and its body through
// every reply decoder. A message cut into chunks again joins back to itself.
// The input is a run of chunks, each led by one byte that gives its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ble/connection.hpp"
#include "ble/fragmentation.hpp"
#include "ble/messages.hpp"
#include "util/error.hpp"

using namespace vorn;
using namespace vorn::ble;

namespace {

template <typename Decode>
void attempt(Decode decode) {
  try {
    decode();
  } catch (const Error&) {
  }
}

void read_message(const std::string& message) {
  attempt([&] {
    std::string body = parse_response(message);
    attempt([&] {
      auto hello = decode_hello_response(body);
      decode_hello_signed_data(hello.signed_data);
    });
    attempt([&] { decode_dev_mode_response(body); });
    attempt([&] { decode_wifi_scan_response(body); });
    attempt([&] { decode_wifi_status_response(body); });
    attempt([&] { decode_hmd_status_response(body); });
  });
}

// Cut at the smallest and at the usual chunk size, the message joins back
// whole on the first chunk that ends it.
void check_round_trip(const std::string& message) {
  for (std::uint16_t mtu : {std::uint16_t{0}, kDisconnectedPayloadSize}) {
    auto chunks = fragment_message(message, max_chunk_payload(mtu));
    ChunkReassembler joiner;
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto outcome = joiner.push(chunks[i], joined);
      bool last = i + 1 == chunks.size();
      if (outcome !=
          (last ? ChunkReassembler::Outcome::Complete : ChunkReassembler::Outcome::Incomplete)) {
        std::abort();
      }
    }
    if (joined != message) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ChunkReassembler reassembler;
  while (!rest.empty()) {
    std::size_t length = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    std::string_view chunk = rest.substr(0, length);
    rest.remove_prefix(chunk.size());
    std::string message;
    try {
      if (reassembler.push(chunk, message) != ChunkReassembler::Outcome::Complete) continue;
    } catch (const FragmentationError&) {
      continue;
    }
    read_message(message);
    check_round_trip(message);
  }
  return 0;
}
