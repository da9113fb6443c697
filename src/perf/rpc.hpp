// The trace processor's HTTP RPC: the loopback HTTP client, the protobuf
// messages the program writes and reads (decoded by hand, with the fault
// texts users see), query rows and their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace vorn::perf {

// One HTTP reply from the trace processor.
struct HttpReply {
  long status = 0;
  std::string body;
};

// Plain HTTP to 127.0.0.1 only, never through a proxy. Copies share one pool
// of connections; calls may come from several threads. Transport failures
// throw PerfError::HttpError with the transport's text. The time limit counts
// the wait for the processor: not the time `take` spends on the reply.
class LoopbackHttpClient {
 public:
  explicit LoopbackHttpClient(std::chrono::milliseconds timeout);
  HttpReply get(std::uint16_t port, std::string_view path) const;
  HttpReply post(std::uint16_t port, std::string_view path, std::string_view body) const;
  // The same with the reply's body handed to `take` piece by piece as it
  // arrives instead of kept; the reply's body is left empty. An exception
  // from `take` ends the exchange and leaves this call. A stop request ends
  // the exchange at once (its connection is closed) with
  // PerfError::QueryFailed "the query was cancelled".
  HttpReply post(std::uint16_t port, std::string_view path, std::string_view body,
                 const std::function<void(std::string_view)>& take,
                 std::stop_token stop = {}) const;

  struct Impl;  // the pool of curl handles, kept out of this header

 private:
  std::shared_ptr<Impl> impl_;
};

// A reply that is no valid encoding of its message; what() is
// "failed to decode Protobuf message: <reason>".
class ProtoDecodeError : public Error {
 public:
  explicit ProtoDecodeError(const std::string& reason);
};

enum CellType : std::int32_t {
  CELL_INVALID = 0,
  CELL_NULL = 1,
  CELL_VARINT = 2,
  CELL_FLOAT64 = 3,
  CELL_STRING = 4,
  CELL_BLOB = 5,
};

struct CellsBatch {
  std::vector<std::int32_t> cells;
  std::vector<std::int64_t> varint_cells;
  std::vector<double> float64_cells;
  std::vector<std::string> blob_cells;
  std::optional<std::string> string_cells;
  std::optional<bool> is_last_batch;
};

struct QueryResult {
  std::vector<std::string> column_names;
  std::optional<std::string> error;
  std::vector<CellsBatch> batch;
  std::optional<std::uint32_t> statement_count;
  std::optional<std::uint32_t> statement_with_output_count;
  std::optional<std::string> last_statement_sql;
};

struct AppendTraceDataResult {
  std::optional<std::int64_t> total_bytes_parsed;
  std::optional<std::string> error;
};

// The body of a query request: QueryArgs with only sql_query set.
std::string encode_query_args(std::string_view sql);
// Throw ProtoDecodeError.
QueryResult decode_query_result(std::string_view bytes);
AppendTraceDataResult decode_append_trace_data_result(std::string_view bytes);

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One cell of a query result.
class QueryValue {
 public:
  QueryValue() = default;
  explicit QueryValue(std::int64_t v) : value_(v) {}
  explicit QueryValue(double v) : value_(v) {}
  explicit QueryValue(std::string v) : value_(std::move(v)) {}
  explicit QueryValue(Blob v) : value_(std::move(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  std::optional<std::int64_t> as_i64() const;
  // A float, or an integer converted to floating point.
  std::optional<double> as_f64() const;
  std::optional<std::string_view> as_str() const;
  const Blob* as_blob() const { return std::get_if<Blob>(&value_); }

  bool operator==(const QueryValue&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> value_;
};

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

struct QueryRow {
  std::vector<QueryValue> values;
  ColumnNames columns;

  // The value of the first column of that exact name.
  const QueryValue* get(std::string_view column) const;
};

struct QueryRows {
  std::vector<QueryRow> rows;
  ColumnNames columns;
};

// Takes a query's rows as they are decoded. Once it wants no more, the
// rows that follow are only counted.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before the rows of one reply: a query that is run again (its processor
  // died) starts over.
  virtual void start(ColumnNames columns) = 0;
  virtual bool wants_rows() const = 0;
  virtual void row(QueryRow&& row) = 0;
  // Rows that came once it wanted no more.
  virtual void skipped(std::size_t rows) = 0;
  // Whether a query may run again from its first row (its processor died):
  // not once rows have left for good.
  virtual bool can_start_over() const { return true; }
};

// Keeps every row.
class RowCollector : public RowSink {
 public:
  void start(ColumnNames columns) override {
    rows_.columns = std::move(columns);
    rows_.rows.clear();
  }
  bool wants_rows() const override { return true; }
  void row(QueryRow&& row) override { rows_.rows.push_back(std::move(row)); }
  void skipped(std::size_t) override {}
  QueryRows take() { return std::move(rows_); }

 private:
  QueryRows rows_;
};

// Rows of a decoded reply: a batch's cells fill rows of as many values as
// there are columns; a partial row at the end of a batch is dropped. Throws
// ProtoDecodeError when a batch's typed values and its cells disagree.
QueryRows query_rows(const QueryResult& result);
// The rows of one batch, for a sink that has been started.
void batch_rows(const CellsBatch& batch, const ColumnNames& columns, RowSink& sink);

// Reads a QueryResult reply as its bytes arrive, each batch turned into rows
// and given back as soon as it is complete, so that a large reply is never
// held whole. The column names must come before the first batch (a trace
// processor writes them first). Throw ProtoDecodeError.
class QueryReplyReader {
 public:
  explicit QueryReplyReader(RowSink& sink) : sink_(sink) {}
  void feed(std::string_view bytes);
  // At the end of the reply: the error it carries, if any.
  std::optional<std::string> finish();

 private:
  // The length of the whole top-level field at the start of the unread
  // bytes, once they hold it all.
  std::optional<std::size_t> complete_field() const;
  void take_field(std::string_view field);
  void start_rows();

  RowSink& sink_;
  std::string pending_;
  std::size_t read_ = 0;  // bytes of pending_ already taken
  QueryResult head_;      // everything but the batches
  ColumnNames columns_;
  bool started_ = false;
  bool whole_ = false;  // a field whose length is known only by reading it: read at the end
};

// One member per column in ascending key order (the later of two equal
// column names wins); non-finite floats as null, blobs as Base64.
nlohmann::json row_to_json(const QueryRow& row);
nlohmann::json rows_to_json(const std::vector<QueryRow>& rows);

}  // namespace vorn::perf
