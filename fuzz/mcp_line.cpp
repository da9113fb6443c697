// One input line of the assistant server: the JSON-RPC message reader, and
// the params of a request read back out of the message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/protocol.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    auto reading = mcp::read_line(line);
    if (reading.kind == mcp::LineReading::Kind::Message) {
      mcp::is_protocol_method(reading.message.method);
      auto params = reading.message.take_params();
      mcp::compact(params);
    }
  } catch (const Error&) {
  }
  return 0;
}
