// The trace processor's replies: QueryResult (with its CellsBatch cells turned
// into rows) and AppendTraceDataResult, over the protobuf wire reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/perf/rpc.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto result = core::perf::decode_query_result(bytes);
    auto rows = core::perf::query_rows(result);
    core::perf::rows_to_json(rows.rows);
  } catch (const Error&) {
  }
  try {
    core::perf::decode_append_trace_data_result(bytes);
  } catch (const Error&) {
  }
  return 0;
}
