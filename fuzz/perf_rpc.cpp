// The trace processor's replies: QueryResult (with its CellsBatch cells turned
// into rows) and AppendTraceDataResult, over the protobuf wire reader. A
// QueryResult read piece by piece as it arrives must, when it reads, give
// what the whole reply gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "perf/rpc.hpp"
#include "util/error.hpp"

using namespace vorn;

namespace {

class Rows : public perf::RowSink {
 public:
  void start(perf::ColumnNames columns) override {
    this->columns = std::move(columns);
    rows.clear();
  }
  bool wants_rows() const override { return true; }
  void row(perf::QueryRow&& row) override { rows.push_back(std::move(row)); }
  void skipped(std::size_t) override {}

  perf::ColumnNames columns;
  std::vector<perf::QueryRow> rows;
};

void read_in_pieces(std::string_view bytes, std::size_t piece) {
  Rows streamed;
  std::optional<std::string> error;
  try {
    perf::QueryReplyReader reader(streamed);
    for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(bytes.substr(at, piece));
    error = reader.finish();
  } catch (const Error&) {
    return;
  }
  auto whole = perf::decode_query_result(bytes);
  auto rows = perf::query_rows(whole);
  if (whole.error != error || *rows.columns != *streamed.columns ||
      perf::rows_to_json(rows.rows) != perf::rows_to_json(streamed.rows)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto result = perf::decode_query_result(bytes);
    auto rows = perf::query_rows(result);
    perf::rows_to_json(rows.rows);
  } catch (const Error&) {
  }
  if (!bytes.empty())
    read_in_pieces(bytes.substr(1), 1 + static_cast<unsigned char>(bytes[0]) % 16);
  try {
    perf::decode_append_trace_data_result(bytes);
  } catch (const Error&) {
  }
  return 0;
}
