/*
 * Runs SQL against a trace processor over loopback HTTP and turns its Protobuf replies into rows.
 * A query is encoded by hand into one length-prefixed field, posted with a pooled curl handle, and
 * the reply goes through Reader into a QueryResult. Cells arrive as one list of types plus a
 * separate list of values for each type, which query_rows joins back into rows sharing one column
 * list. Transport failures and decoding failures in a query surface as PerfError, and rows can
 * then be turned into JSON.
 */
#include "core/perf/rpc.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/transport_policy.hpp"
#include "core/perf/error.hpp"
#include "core/perf/trace_processor.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::core::perf {

namespace {

constexpr std::string_view kLog = "perf";

// A reply larger than this is refused rather than held in memory: no result
// the analyses read comes near it.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 30;

}  // namespace

// ---------------------------------------------------------------------------
// Loopback HTTP client

struct LoopbackHttpClient::Impl {
  std::chrono::milliseconds timeout;
  // Handles keep their connections between requests.
  api::CurlHandlePool pool{std::numeric_limits<std::size_t>::max()};

  // Throws instead of returning null, so callers can use the handle unchecked. Each handle taken
  // has to go back through give_back.
  CURL* take() {
    CURL* h = static_cast<CURL*>(pool.take());
    if (!h) throw PerfError::http_error("failed to create an HTTP handle");
    return h;
  }

  void give_back(CURL* h) { pool.give_back(h); }
};

namespace {

struct Sink {
  std::string body;
  bool too_large = false;
};

// Curl's write callback. Returning fewer bytes than were offered makes curl abort with a write
// error, which is why the flag is set first: perform uses it to tell an oversized reply from other
// failures.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Checked before appending, so the body stays within the limit; a reply of exactly
  // kMaxReplyBytes still passes.
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->timeout = timeout;
}

namespace {

// Sends one blocking request, a POST when body is non-null and a GET otherwise. An HTTP error
// status does not throw; it is handed back in the reply, and just transport failures and oversized
// replies raise PerfError.
HttpReply perform(LoopbackHttpClient::Impl& impl, std::uint16_t port, std::string_view path,
                  const std::string_view* body) {
  CURL* h = impl.take();
  // Returns the handle on each way out, including the throws below. Being declared before the
  // header list's guard, it is destroyed after it.
  struct Release {
    LoopbackHttpClient::Impl& impl;
    CURL* h;
    ~Release() { impl.give_back(h); }
  } release{impl, h};

  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  curl_slist* headers = nullptr;
  // The body goes bare: curl would otherwise label it as a form and ask for
  // "100-continue" on larger ones.
  headers = curl_slist_append(headers, "Expect:");
  // A header name with nothing after the colon tells curl to leave that header out.
  headers = curl_slist_append(headers, "Content-Type:");
  struct FreeHeaders {
    curl_slist* list;
    ~FreeHeaders() { curl_slist_free_all(list); }
  } free_headers{headers};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Bypasses proxies for all hosts; otherwise a proxy set in the environment could receive these
  // loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for timeouts, which would be a hazard in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, not just the connect; curl takes zero as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the body must outlive curl_easy_perform. The
    // explicit size is needed because a view has no terminator and Protobuf bytes may contain
    // zeros.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(h);
  // Tested before rc, since the aborted write also sets rc and would give a less useful message.
  if (sink.too_large) {
    throw PerfError::http_error(
        fmt::format("the reply from {} is larger than {} bytes", url, kMaxReplyBytes));
  }
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but may be left empty, in which case the generic
    // text for the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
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

// ---------------------------------------------------------------------------
// Protobuf

ProtoDecodeError::ProtoDecodeError(const std::string& reason)
    : Error("failed to decode Protobuf message: " + reason) {}

namespace {

enum WireType : int {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Takes 0 to 5 with no check of its own; Reader::key has already refused larger wire types.
const char* wire_type_name(int w) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[w];
}

constexpr int kRecursionLimit = 100;

// Writes seven bits per byte, lowest first, with the top bit set on all bytes but the last. For
// 300 the low bits are 44, giving 0xAC, and the remaining 2 gives 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must agree with put_varint's loop: 127 takes one byte, 128 takes two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads from the whole buffer; a nested region is checked by its caller once
// the region's elements are read, as standard decoders do.
class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}

  bool at_end() const { return pos_ >= buf_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return buf_.size() - pos_; }

  // Undoes put_varint: 0xAC 0x02 gives 44 | (2 << 7) = 300. Running out of input in the middle of
  // a number throws.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= buf_.size()) throw ProtoDecodeError("invalid varint");
      auto byte = static_cast<std::uint8_t>(buf_[pos_++]);
      // Nine bytes already carry 63 bits, so the tenth may add a single bit; a larger value would
      // overflow 64 bits.
      if (i == 9 && byte > 1) throw ProtoDecodeError("invalid varint");
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return v;
    }
    throw ProtoDecodeError("invalid varint");
  }

  // Compares with the bytes left rather than adding n to the position, so a huge n cannot wrap
  // around. The result is a view into the input buffer.
  std::string_view bytes(std::size_t n) {
    if (n > remaining()) throw ProtoDecodeError("buffer underflow");
    auto out = buf_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // The end of a length-delimited region that starts here.
  std::size_t region_end() {
    // The length is checked before it is added, which keeps the computed end inside the buffer.
    // The position then stands at the region's first byte.
    std::uint64_t len = varint();
    if (len > remaining()) throw ProtoDecodeError("buffer underflow");
    return pos_ + static_cast<std::size_t>(len);
  }

  std::string_view delimited() {
    std::uint64_t len = varint();
    if (len > remaining()) throw ProtoDecodeError("buffer underflow");
    return bytes(static_cast<std::size_t>(len));
  }

  double float64() {
    auto b = bytes(8);
    std::uint64_t bits = 0;
    // Assembles the little-endian bytes from the highest down, so the result does not depend on
    // the host's byte order.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(b[i]);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  struct Key {
    int wire;
    std::uint32_t field;
  };

  // A key packs the field number above three bits of wire type: 0x0A is 10, so the wire type is 2
  // and the field is 1.
  Key key() {
    std::uint64_t k = varint();
    if (k > std::numeric_limits<std::uint32_t>::max()) {
      throw ProtoDecodeError(fmt::format("invalid key value: {}", k));
    }
    int wire = static_cast<int>(k & 7);
    if (wire > 5) throw ProtoDecodeError(fmt::format("invalid wire type value: {}", wire));
    auto field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) throw ProtoDecodeError("invalid tag value: 0");
    return {wire, field};
  }

  // Steps over the value of an unknown field, so replies with newer fields still decode. The key
  // itself must already have been read.
  void skip(Key key, int depth_left) {
    switch (key.wire) {
      case Varint:
        varint();
        return;
      case SixtyFourBit:
        bytes(8);
        return;
      case LengthDelimited:
        delimited();
        return;
      case ThirtyTwoBit:
        bytes(4);
        return;
      case EndGroup:
        throw ProtoDecodeError("unexpected end group tag");
      case StartGroup:
        // Each nested group uses up one level, which bounds the recursion on hostile or damaged
        // input.
        if (depth_left <= 0) throw ProtoDecodeError("recursion limit reached");
        while (true) {
          Key inner = this->key();
          // A group has no length and runs until an end tag, which must carry the same field
          // number as its start tag.
          if (inner.wire == EndGroup) {
            if (inner.field != key.field) throw ProtoDecodeError("unexpected end group tag");
            return;
          }
          skip(inner, depth_left - 1);
        }
    }
  }

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
};

void expect_wire(int got, int expected) {
  if (got != expected) {
    throw ProtoDecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got),
                                       wire_type_name(expected)));
  }
}

// Elements are read from the whole buffer, so the last one can run past its region. A region of
// one byte holding a two-byte varint ends one byte too far and is refused here.
void end_region(const Reader& r, std::size_t end) {
  if (r.pos() != end) throw ProtoDecodeError("delimited length exceeded");
}

std::string utf8_string(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes)) {
    throw ProtoDecodeError("invalid string value: data is not UTF-8 encoded");
  }
  return std::string(bytes);
}

std::string read_string(Reader& r, int wire) {
  expect_wire(wire, LengthDelimited);
  return utf8_string(r.delimited());
}

// A repeated scalar field: one element per occurrence in its own wire type, or
// a packed list.
template <typename F>
void repeated(Reader& r, int wire, int element_wire, F&& read_one) {
  if (wire == LengthDelimited) {
    // Packed form: elements follow each other without keys until the region's end. An empty region
    // adds nothing.
    std::size_t end = r.region_end();
    while (r.pos() < end) read_one();
    end_region(r, end);
    return;
  }
  // Unpacked form: this key introduces a single element, and further ones come with their own
  // keys.
  expect_wire(wire, element_wire);
  read_one();
}

// Expects the reader at the start of the region that ends at end. List fields append across
// occurrences, while string_cells and is_last_batch keep the last value seen.
CellsBatch decode_batch(Reader& r, std::size_t end) {
  CellsBatch b;
  while (r.pos() < end) {
    auto key = r.key();
    switch (key.field) {
      case 1:
        repeated(r, key.wire, Varint, [&] {
          // Protobuf sends a negative int32 extended to 64 bits; keeping the low 32 bits restores
          // it, so 64 one-bits become -1.
          b.cells.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(r.varint())));
        });
        break;
      case 2:
        repeated(r, key.wire, Varint,
                 [&] { b.varint_cells.push_back(static_cast<std::int64_t>(r.varint())); });
        break;
      case 3:
        repeated(r, key.wire, SixtyFourBit, [&] { b.float64_cells.push_back(r.float64()); });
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
        // The batch is already one level deep, hence one less than at the top level.
        r.skip(key, kRecursionLimit - 1);
    }
  }
  end_region(r, end);
  return b;
}

}  // namespace

// Writes a message with the SQL as its field 1. "SELECT 1" becomes 0x0A, 0x08 and the eight
// characters, ten bytes in all, which is what the reserve computes.
std::string encode_query_args(std::string_view sql) {
  std::string out;
  out.reserve(1 + varint_size(sql.size()) + sql.size());
  out.push_back('\x0A');
  put_varint(out, sql.size());
  out.append(sql);
  return out;
}

// Repeated fields collect in arrival order and single ones keep their last value. Malformed input
// throws ProtoDecodeError, and empty input yields a default result.
QueryResult decode_query_result(std::string_view bytes) {
  Reader r(bytes);
  QueryResult q;
  while (!r.at_end()) {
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
        q.batch.push_back(decode_batch(r, end));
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
  return q;
}

AppendTraceDataResult decode_append_trace_data_result(std::string_view bytes) {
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
}

// ---------------------------------------------------------------------------
// Rows

std::optional<std::int64_t> QueryValue::as_i64() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

// Integers are accepted too, so check as_i64 first where the difference matters. Magnitudes above
// 2^53 may lose precision.
std::optional<double> QueryValue::as_f64() const {
  if (auto v = std::get_if<double>(&value_)) return *v;
  if (auto v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
  return std::nullopt;
}

// The view points into this value and must not outlive it.
std::optional<std::string_view> QueryValue::as_str() const {
  if (auto v = std::get_if<std::string>(&value_)) return std::string_view(*v);
  return std::nullopt;
}

// Searches by exact name; when a name occurs twice, the first column wins. Null means there is no
// such column or no value for it, and the pointer belongs to this row.
const QueryValue* QueryRow::get(std::string_view column) const {
  if (!columns) return nullptr;
  for (std::size_t i = 0; i < columns->size() && i < values.size(); ++i) {
    if ((*columns)[i] == column) return &values[i];
  }
  return nullptr;
}

// Walks the type list and takes the next value from the matching list. With two columns and types
// varint, string, varint, string, the rows are (varint 0, text 0) and (varint 1, text 1).
QueryRows query_rows(const QueryResult& result) {
  QueryRows out;
  // One column list shared by all rows, so the names are not copied for each row.
  out.columns = std::make_shared<const std::vector<std::string>>(result.column_names);
  const std::size_t n = out.columns->size();
  for (const auto& batch : result.batch) {
    std::vector<std::string_view> texts;
    std::string_view rest = batch.string_cells ? std::string_view(*batch.string_cells) : "";
    while (true) {
      auto nul = rest.find('\0');
      // Texts are separated by zero bytes: "a\0b\0" gives "a", "b" and a last empty piece that no
      // cell refers to. The pieces are views into the batch, copied when a cell is built.
      texts.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    // One cursor per value list. They restart with each batch, as does the partial row, so a row
    // cannot span batches and leftover cells are dropped.
    std::size_t vi = 0, fi = 0, si = 0, bi = 0;
    std::vector<QueryValue> row;
    row.reserve(n);
    for (std::int32_t type : batch.cells) {
      switch (type) {
        case CELL_VARINT:
          // A list shorter than the types call for yields a default value instead of a read past
          // the end; the other types do the same.
          row.emplace_back(vi < batch.varint_cells.size() ? batch.varint_cells[vi] : 0);
          ++vi;
          break;
        case CELL_FLOAT64:
          row.emplace_back(fi < batch.float64_cells.size() ? batch.float64_cells[fi] : 0.0);
          ++fi;
          break;
        case CELL_STRING:
          row.emplace_back(si < texts.size() ? std::string(texts[si]) : std::string());
          ++si;
          break;
        case CELL_BLOB:
          row.emplace_back(Blob{bi < batch.blob_cells.size() ? batch.blob_cells[bi] : ""});
          ++bi;
          break;
        default:
          row.emplace_back();
      }
      // With no columns this is not true after a cell was added, so such a result gives no rows.
      if (row.size() == n) {
        out.rows.push_back(QueryRow{std::move(row), out.columns});
        // Gives the moved-from vector a known empty state before it is filled again.
        row = {};
        row.reserve(n);
      }
    }
  }
  return out;
}

nlohmann::json row_to_json(const QueryRow& row) {
  nlohmann::json obj = nlohmann::json::object();
  for (std::size_t i = 0; row.columns && i < row.columns->size() && i < row.values.size(); ++i) {
    const QueryValue& v = row.values[i];
    nlohmann::json cell;
    // The integer test has to come first: as_f64 also accepts integers and would turn them into
    // floating-point numbers.
    if (auto n = v.as_i64()) {
      cell = *n;
    } else if (auto f = v.as_f64()) {
      // JSON has no infinity or NaN, so such a cell stays null, as does one that matches none of
      // the types.
      if (std::isfinite(*f)) cell = *f;
    } else if (auto s = v.as_str()) {
      cell = std::string(*s);
    } else if (auto b = v.as_blob()) {
      cell = util::base64_encode(b->bytes);
    }
    // With duplicate column names the last value stays, unlike QueryRow::get, which finds the
    // first.
    obj[(*row.columns)[i]] = std::move(cell);
  }
  return obj;
}

nlohmann::json rows_to_json(const std::vector<QueryRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row_to_json(row));
  return out;
}

// ---------------------------------------------------------------------------
// Queries

QueryRows TraceProcessor::query(const std::string& sql) const {
  log::debug(kLog, "Executing query: {}", sql);
  HttpReply reply = client_.post(port_, "/query", encode_query_args(sql));
  QueryResult result;
  try {
    result = decode_query_result(reply.body);
  } catch (const ProtoDecodeError& e) {
    throw PerfError::protocol_error(fmt::format("Failed to decode query result: {}", e.what()));
  }
  // An error field that is present but empty counts as success.
  if (result.error && !result.error->empty()) throw PerfError::query_failed(*result.error);
  return query_rows(result);
}

}  // namespace vorn::core::perf
