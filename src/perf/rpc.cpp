#include "perf/rpc.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/curl_runtime.hpp"
#include "api/header_block.hpp"
#include "api/transport_policy.hpp"
#include "perf/error.hpp"
#include "util/base64.hpp"
#include "util/byte_size.hpp"
#include "util/protobuf_wire.hpp"

namespace vorn::perf {

namespace {

// A query's reply larger than this is refused: it is read batch by batch and
// no result the analyses read comes near it.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 30;
// What is held of a reply at once: a reply that is kept whole (the parse and
// status answers, a few bytes each), or one field of a query's reply (its
// batches, which a trace processor keeps to about a hundred kilobytes). A
// processor that sends more is refused before it has cost more.
constexpr std::size_t kMaxHeldReplyBytes = std::size_t{64} << 20;

}  // namespace

// ---------------------------------------------------------------------------
// Loopback HTTP client

namespace {

// A request's handle, made for it alone (api::TransferHandle), and the multi
// handle it runs in, which keeps the connections between requests and can be
// woken from another thread.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

}  // namespace

struct LoopbackHttpClient::Impl {
  std::chrono::milliseconds timeout;
  api::CurlMultiPool multis{8};
};

namespace {

struct Sink {
  // The reply's head: the transport takes one cut off by a close for a whole
  // reply without a body.
  api::HeaderBlock head;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  // Takes the body instead of `body` when set; what it throws ends the
  // transfer and is thrown again once curl is out of the way.
  const std::function<void(std::string_view)>* take = nullptr;
  std::exception_ptr failure;
  // The time `take` spent on the reply (a slow reader of what it writes,
  // say), which is not the processor's.
  std::chrono::steady_clock::duration taking{};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A malformed head ends the transfer; the block says why.
  return sink->head.add_line(std::string_view(data, n)) ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->received + n > (sink->take ? kMaxReplyBytes : kMaxHeldReplyBytes)) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (!sink->take) {
    sink->body.append(data, n);
    return n;
  }
  const auto began = std::chrono::steady_clock::now();
  try {
    (*sink->take)(std::string_view(data, n));
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
  sink->taking += std::chrono::steady_clock::now() - began;
  return n;
}

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->timeout = timeout;
}

namespace {

enum class TransferOutcome { Done, Stopped, TimedOut };

// Runs the request of `handles` to its end, a stop request or the end of
// `limit`. A stop wakes the wait for the connection at once. The limit counts
// the wait for the processor only: the time the sink spends on the reply is
// left out, so a reply read as slowly as its reader takes it is not cut.
std::pair<CURLcode, TransferOutcome> run_transfer(const Handles& handles,
                                                  const std::stop_token& stop,
                                                  std::chrono::milliseconds limit,
                                                  const Sink& sink) {
  curl_multi_add_handle(handles.multi, handles.easy);
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (stop.stop_possible()) {
    CURLM* multi = handles.multi;
    wake.emplace(stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
  CURLcode result = CURLE_OK;
  TransferOutcome outcome = TransferOutcome::Done;
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handles.multi, &running);
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc != CURLM_OK || running == 0) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (stop.stop_requested()) {
      outcome = TransferOutcome::Stopped;
      break;
    }
    const auto waited = std::chrono::steady_clock::now() - started - sink.taking;
    if (waited >= limit) {
      outcome = TransferOutcome::TimedOut;
      break;
    }
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(limit - waited).count();
    curl_multi_poll(handles.multi, nullptr, 0, static_cast<int>(std::min<long long>(rest, 1000)),
                    nullptr);
  }
  wake.reset();
  // A transfer left unfinished closes its connection here.
  curl_multi_remove_handle(handles.multi, handles.easy);
  return {result, outcome};
}

HttpReply perform(LoopbackHttpClient::Impl& impl, std::uint16_t port, std::string_view path,
                  const std::string_view* body,
                  const std::function<void(std::string_view)>* take = nullptr,
                  const std::stop_token& stop = {}) {
  api::TransferHandle easy;
  CURLM* multi = static_cast<CURLM*>(impl.multis.take());
  if (!multi || !easy.renew()) {
    if (multi) impl.multis.give_back(multi);
    throw PerfError::http_error(api::with_curl_load_failure("failed to create an HTTP handle"));
  }
  // The transfer leaves the multi handle before it goes back to the pool.
  struct Release {
    LoopbackHttpClient::Impl& impl;
    CURLM* multi;
    ~Release() { impl.multis.give_back(multi); }
  } release{impl, multi};
  const Handles handles{static_cast<CURL*>(easy.get()), multi};
  CURL* h = handles.easy;

  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.take = take;
  curl_slist* headers = nullptr;
  // The body goes bare: curl would otherwise label it as a form and ask for
  // "100-continue" on larger ones.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type:");
  struct FreeHeaders {
    curl_slist* list;
    ~FreeHeaders() { curl_slist_free_all(list); }
  } free_headers{headers};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  auto [rc, outcome] = run_transfer(handles, stop, impl.timeout, sink);
  if (outcome == TransferOutcome::Stopped) throw PerfError::query_failed("the query was cancelled");
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (outcome == TransferOutcome::TimedOut) {
    throw PerfError::http_error(
        fmt::format("error sending request for url ({}): Operation timed out after {} "
                    "milliseconds with {} bytes received",
                    url, impl.timeout.count(), sink.received));
  }
  if (sink.too_large) {
    throw PerfError::http_error(fmt::format("the reply from {} is larger than {} bytes", url,
                                            take ? kMaxReplyBytes : kMaxHeldReplyBytes));
  }
  if (api::head_cut_off(rc, sink.head)) {
    throw PerfError::http_error(fmt::format("error sending request for url ({}): {}", url, api::kHeadCutOff));
  }
  if (rc != CURLE_OK) {
    const std::string text = !sink.head.defect().empty()
                                 ? sink.head.defect()
                                 : api::transfer_error_text(rc, errbuf, sink.head.complete());
    throw PerfError::http_error(fmt::format("error sending request for url ({}): {}", url, text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(sink.body)};
}

}  // namespace

HttpReply LoopbackHttpClient::get(std::uint16_t port, std::string_view path) const {
  return perform(*impl_, port, path, nullptr);
}

HttpReply LoopbackHttpClient::post(std::uint16_t port, std::string_view path,
                                   std::string_view body) const {
  return perform(*impl_, port, path, &body);
}

HttpReply LoopbackHttpClient::post(std::uint16_t port, std::string_view path, std::string_view body,
                                   const std::function<void(std::string_view)>& take,
                                   std::stop_token stop) const {
  return perform(*impl_, port, path, &body, &take, stop);
}

// ---------------------------------------------------------------------------
// Protobuf

ProtoDecodeError::ProtoDecodeError(const std::string& reason)
    : Error("failed to decode Protobuf message: " + reason) {}

namespace {

namespace pb = util::protobuf;
using pb::Reader;
using pb::WireType;
constexpr WireType Varint = WireType::Varint;
constexpr WireType SixtyFourBit = WireType::SixtyFourBit;
constexpr WireType LengthDelimited = WireType::LengthDelimited;
constexpr int kRecursionLimit = pb::kRecursionLimit;

using pb::expect_wire;

void end_region(const Reader& r, std::size_t end) {
  r.end_region(end);
}

std::string read_string(Reader& r, WireType wire) {
  return r.text({wire, 1});
}

double float64(Reader& r) {
  std::uint64_t bits = r.fixed64();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A repeated scalar field: one element per occurrence in its own wire type, or
// a packed list.
template <typename F>
void repeated(Reader& r, WireType wire, WireType element_wire, F&& read_one) {
  if (wire == LengthDelimited) {
    std::size_t end = r.region_end();
    while (r.pos() < end) read_one();
    end_region(r, end);
    return;
  }
  expect_wire(wire, element_wire);
  read_one();
}

// The codec's faults keep this module's error type.
template <typename F>
auto decoding(F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const pb::DecodeError& e) {
    throw ProtoDecodeError(e.fault());
  }
}

CellsBatch decode_batch(Reader& r, std::size_t end) {
  CellsBatch b;
  while (r.pos() < end) {
    auto key = r.key();
    switch (key.field) {
      case 1:
        repeated(r, key.wire, Varint, [&] {
          b.cells.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(r.varint())));
        });
        break;
      case 2:
        repeated(r, key.wire, Varint,
                 [&] { b.varint_cells.push_back(static_cast<std::int64_t>(r.varint())); });
        break;
      case 3:
        repeated(r, key.wire, SixtyFourBit, [&] { b.float64_cells.push_back(float64(r)); });
        break;
      case 4:
        expect_wire(key.wire, LengthDelimited);
        b.blob_cells.emplace_back(r.delimited());
        break;
      case 5:
        b.string_cells = read_string(r, key.wire);
        break;
      case 6:
        expect_wire(key.wire, Varint);
        b.is_last_batch = r.varint() != 0;
        break;
      default:
        r.skip(key, kRecursionLimit - 1);
    }
  }
  end_region(r, end);
  return b;
}

}  // namespace

std::string encode_query_args(std::string_view sql) {
  util::protobuf::Writer w;
  w.bytes_field(1, sql);
  return w.take();
}

namespace {

// One top-level field of a QueryResult into `q`; its batches to `on_batch`.
template <typename OnBatch>
void decode_result_field(Reader& r, QueryResult& q, OnBatch&& on_batch) {
  auto key = r.key();
  switch (key.field) {
    case 1:
      q.column_names.push_back(read_string(r, key.wire));
      break;
    case 2:
      q.error = read_string(r, key.wire);
      break;
    case 3: {
      expect_wire(key.wire, LengthDelimited);
      std::size_t end = r.region_end();
      on_batch(decode_batch(r, end));
      break;
    }
    case 4:
      expect_wire(key.wire, Varint);
      q.statement_count = static_cast<std::uint32_t>(r.varint());
      break;
    case 5:
      expect_wire(key.wire, Varint);
      q.statement_with_output_count = static_cast<std::uint32_t>(r.varint());
      break;
    case 6:
      q.last_statement_sql = read_string(r, key.wire);
      break;
    default:
      r.skip(key, kRecursionLimit);
  }
}

// The length of the varint at the start of `bytes`; none while it may
// still go on. Ten bytes without an end are left to the reader's fault.
std::optional<std::size_t> varint_length(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80) == 0) return i + 1;
  }
  if (bytes.size() >= 10) return 10;
  return std::nullopt;
}

}  // namespace

QueryResult decode_query_result(std::string_view bytes) {
  return decoding([&] {
    Reader r(bytes);
    QueryResult q;
    while (!r.at_end()) {
      decode_result_field(r, q, [&](CellsBatch&& b) { q.batch.push_back(std::move(b)); });
    }
    return q;
  });
}

namespace {

ProtoDecodeError batch_too_large(std::uint64_t bytes) {
  return ProtoDecodeError(fmt::format("a batch of {} bytes is more than the {} one may hold", bytes,
                                      util::format_bytes(kMaxHeldReplyBytes)));
}

}  // namespace

std::optional<std::size_t> QueryReplyReader::complete_field() const {
  std::string_view rest = std::string_view(pending_).substr(read_);
  auto key_length = varint_length(rest);
  if (!key_length) return std::nullopt;
  // A key that does not read is the reader's fault to tell: hand it all.
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < *key_length && i < 10; ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest[i]) & 0x7F) << (7 * i);
  }
  std::string_view value = rest.substr(*key_length);
  std::optional<std::size_t> value_length;
  switch (static_cast<WireType>(key & 7)) {
    case WireType::Varint:
      value_length = varint_length(value);
      break;
    case WireType::SixtyFourBit:
      if (value.size() >= 8) value_length = 8;
      break;
    case WireType::ThirtyTwoBit:
      if (value.size() >= 4) value_length = 4;
      break;
    case WireType::LengthDelimited: {
      auto length_length = varint_length(value);
      if (!length_length) return std::nullopt;
      std::uint64_t length = 0;
      for (std::size_t i = 0; i < *length_length; ++i) {
        length |= static_cast<std::uint64_t>(static_cast<unsigned char>(value[i]) & 0x7F)
                  << (7 * i);
      }
      // One that a reply could hold but this reader will not is refused as
      // soon as its length is read.
      if (*length_length < 10 && length > kMaxHeldReplyBytes && length <= kMaxReplyBytes) {
        throw batch_too_large(length);
      }
      if (*length_length < 10 && length <= value.size() - *length_length) {
        value_length = *length_length + static_cast<std::size_t>(length);
        break;
      }
      // A length that can never fit is the reader's fault to tell.
      if (*length_length == 10 || length > kMaxReplyBytes) return rest.size();
      return std::nullopt;
    }
    case WireType::StartGroup:
    case WireType::EndGroup:
      // Groups end where their end key is: such a field, and all after it,
      // is read at the end of the reply.
      return std::nullopt;
    default:
      // No wire type: the reader's fault to tell.
      return rest.size();
  }
  if (!value_length) return std::nullopt;
  return *key_length + *value_length;
}

void QueryReplyReader::start_rows() {
  if (started_) return;
  started_ = true;
  columns_ = std::make_shared<const std::vector<std::string>>(head_.column_names);
  sink_.start(columns_);
}

void QueryReplyReader::take_field(std::string_view field) {
  decoding([&] {
    Reader r(field);
    while (!r.at_end()) {
      const std::size_t names = head_.column_names.size();
      decode_result_field(r, head_, [&](CellsBatch&& b) {
        start_rows();
        batch_rows(b, columns_, sink_);
      });
      if (started_ && head_.column_names.size() != names) {
        throw ProtoDecodeError("QueryResult has column names after its rows");
      }
    }
    return 0;
  });
}

void QueryReplyReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  while (!whole_ && read_ < pending_.size()) {
    auto length = complete_field();
    if (!length) {
      const auto key = static_cast<unsigned char>(pending_[read_]);
      whole_ = (key & 7) == 3 || (key & 7) == 4;
      break;
    }
    take_field(std::string_view(pending_).substr(read_, *length));
    read_ += *length;
  }
  // A field whose length is not written ahead (a group) is known to be too
  // long only once it is.
  if (pending_.size() - read_ > kMaxHeldReplyBytes) throw batch_too_large(pending_.size() - read_);
  // What has been read is given back once it is most of the buffer.
  if (read_ > pending_.size() / 2) {
    pending_.erase(0, read_);
    read_ = 0;
  }
}

std::optional<std::string> QueryReplyReader::finish() {
  if (read_ < pending_.size()) take_field(std::string_view(pending_).substr(read_));
  pending_ = std::string();
  read_ = 0;
  start_rows();
  return head_.error;
}

AppendTraceDataResult decode_append_trace_data_result(std::string_view bytes) {
  return decoding([&] {
    Reader r(bytes);
    AppendTraceDataResult a;
    while (!r.at_end()) {
      auto key = r.key();
      switch (key.field) {
        case 1:
          expect_wire(key.wire, Varint);
          a.total_bytes_parsed = static_cast<std::int64_t>(r.varint());
          break;
        case 2:
          a.error = read_string(r, key.wire);
          break;
        default:
          r.skip(key, kRecursionLimit);
      }
    }
    return a;
  });
}

// ---------------------------------------------------------------------------
// Rows

std::optional<std::int64_t> QueryValue::as_i64() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> QueryValue::as_f64() const {
  if (auto v = std::get_if<double>(&value_)) return *v;
  if (auto v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
  return std::nullopt;
}

std::optional<std::string_view> QueryValue::as_str() const {
  if (auto v = std::get_if<std::string>(&value_)) return std::string_view(*v);
  return std::nullopt;
}

const QueryValue* QueryRow::get(std::string_view column) const {
  if (!columns) return nullptr;
  for (std::size_t i = 0; i < columns->size() && i < values.size(); ++i) {
    if ((*columns)[i] == column) return &values[i];
  }
  return nullptr;
}

void batch_rows(const CellsBatch& batch, const ColumnNames& columns, RowSink& sink) {
  const std::size_t n = columns ? columns->size() : 0;
  std::vector<std::string_view> texts;
  std::string_view rest = batch.string_cells ? std::string_view(*batch.string_cells) : "";
  while (true) {
    auto nul = rest.find('\0');
    texts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::size_t vi = 0, fi = 0, si = 0, bi = 0;
  // The strings' text ends each string with a NUL, so one empty piece
  // after the last is no value.
  const std::size_t string_count =
      texts.size() - (texts.size() > 0 && texts.back().empty() ? 1 : 0);
  // Every cell takes one value of its type and every value belongs to a
  // cell: a batch whose lists and cells disagree was not written by a
  // trace processor, and its rows would be made up.
  auto take = [](std::size_t& next, std::size_t count, const char* type) {
    if (next >= count) {
      throw ProtoDecodeError(fmt::format("CellsBatch has more {} cells than values", type));
    }
    return next++;
  };
  // Rows the sink does not want are counted, not built.
  bool building = sink.wants_rows();
  std::size_t cells_in_row = 0;
  std::size_t skipped = 0;
  std::vector<QueryValue> row;
  if (building) row.reserve(n);
  for (std::int32_t type : batch.cells) {
    switch (type) {
      case CELL_VARINT: {
        auto i = take(vi, batch.varint_cells.size(), "varint");
        if (building) row.emplace_back(batch.varint_cells[i]);
        break;
      }
      case CELL_FLOAT64: {
        auto i = take(fi, batch.float64_cells.size(), "float64");
        if (building) row.emplace_back(batch.float64_cells[i]);
        break;
      }
      case CELL_STRING: {
        auto i = take(si, string_count, "string");
        if (building) row.emplace_back(std::string(texts[i]));
        break;
      }
      case CELL_BLOB: {
        auto i = take(bi, batch.blob_cells.size(), "blob");
        if (building) row.emplace_back(Blob{batch.blob_cells[i]});
        break;
      }
      default:
        if (building) row.emplace_back();
    }
    if (++cells_in_row != n) continue;
    cells_in_row = 0;
    if (building) {
      sink.row(QueryRow{std::move(row), columns});
      building = sink.wants_rows();
      row = {};
      if (building) row.reserve(n);
    } else {
      ++skipped;
    }
  }
  const std::pair<std::size_t, std::size_t> used[] = {{vi, batch.varint_cells.size()},
                                                      {fi, batch.float64_cells.size()},
                                                      {si, string_count},
                                                      {bi, batch.blob_cells.size()}};
  const char* names[] = {"varint", "float64", "string", "blob"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (used[i].first != used[i].second) {
      throw ProtoDecodeError(fmt::format("CellsBatch has {} {} values for {} cells", used[i].second,
                                         names[i], used[i].first));
    }
  }
  if (skipped > 0) sink.skipped(skipped);
}

QueryRows query_rows(const QueryResult& result) {
  RowCollector rows;
  auto columns = std::make_shared<const std::vector<std::string>>(result.column_names);
  rows.start(columns);
  for (const auto& batch : result.batch) batch_rows(batch, columns, rows);
  return rows.take();
}

nlohmann::json row_to_json(const QueryRow& row) {
  nlohmann::json obj = nlohmann::json::object();
  for (std::size_t i = 0; row.columns && i < row.columns->size() && i < row.values.size(); ++i) {
    const QueryValue& v = row.values[i];
    nlohmann::json cell;
    if (auto n = v.as_i64()) {
      cell = *n;
    } else if (auto f = v.as_f64()) {
      if (std::isfinite(*f)) cell = *f;
    } else if (auto s = v.as_str()) {
      cell = std::string(*s);
    } else if (auto b = v.as_blob()) {
      cell = util::base64_encode(b->bytes);
    }
    obj[(*row.columns)[i]] = std::move(cell);
  }
  return obj;
}

nlohmann::json rows_to_json(const std::vector<QueryRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row_to_json(row));
  return out;
}

}  // namespace vorn::perf
