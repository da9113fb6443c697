// The trace processor's RPC messages: the query request's bytes, the decoding
// of replies with their fault texts, rows from batches, and rows as JSON.
#include "perf/rpc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace vorn::perf;

// Protobuf bytes built by hand, independent of the decoder under test.
std::string varint(std::uint64_t v) {
  // Writes seven bits at a time, lowest first, with the top bit set while more bytes follow: 300
  // becomes AC 02. Zero still takes one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string key(std::uint32_t field, int wire) {
  // The wire type fills the low three bits and the field number the rest, so field 1 with wire
  // type 2 is 0x0A. Widening before the shift keeps the top bits of a large field number.
  return varint((std::uint64_t{field} << 3) | wire);
}
std::string delimited(std::uint32_t field, const std::string& bytes) {
  return key(field, 2) + varint(bytes.size()) + bytes;
}
std::string fixed64(double d) {
  // Copies the bit pattern of the double, not its numeric value. The loop then puts the lowest
  // byte first, as the wire format asks, whatever the byte order of the host.
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}
std::string packed_varints(std::uint32_t field, std::initializer_list<std::uint64_t> values) {
  // Packed form: the values stand one after another under a single key and length, without keys of
  // their own.
  std::string body;
  for (auto v : values) body += varint(v);
  return delimited(field, body);
}
std::string batch(const std::string& body) {
  return delimited(3, body);
}

std::string decode_fault(std::string_view bytes) {
  try {
    decode_query_result(bytes);
  } catch (const ProtoDecodeError& e) {
    return e.what();
  }
  // Fault texts start with "failed to decode", so this one cannot be mistaken for a fault.
  return "<decoded>";
}

TEST(QueryArgs, OnlyTheSqlFieldIsWritten) {
  // An empty query is still written as a field of length 0, not left out. The length given to the
  // string keeps its NUL byte.
  EXPECT_EQ(encode_query_args(""), std::string("\x0A\x00", 2));
  EXPECT_EQ(encode_query_args("SELECT 1"), "\x0A\x08SELECT 1");
  std::string long_sql(300, 'x');
  // A length of 300 no longer fits seven bits and takes the two bytes AC 02.
  EXPECT_EQ(encode_query_args(long_sql), "\x0A\xAC\x02" + long_sql);
}

TEST(DecodeQueryResult, FaultsNameTheirReason) {
  // A group opens with wire type 3 and closes with 4. At 101 levels the limit is passed, while the
  // 100 of deep_ok are still read.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += key(9, 3);
  for (int i = 0; i < 101; ++i) deep += key(9, 4);
  std::string deep_ok;
  for (int i = 0; i < 100; ++i) deep_ok += key(9, 3);
  for (int i = 0; i < 100; ++i) deep_ok += key(9, 4);
  // These are the same 100 levels as in deep_ok, but the batch around them counts as one more,
  // which makes 101.
  std::string deep_in_batch;
  for (int i = 0; i < 100; ++i) deep_in_batch += key(9, 3);
  for (int i = 0; i < 100; ++i) deep_in_batch += key(9, 4);
  // A length that runs past the whole input is an underflow; one that runs past the end of its own
  // batch is an exceeded length, even if more input follows. Packed doubles of length 4 count as
  // the latter, as a double takes 8 bytes. Some literals are split in two because a hex escape
  // would otherwise swallow letters such as a and b.
  const std::pair<std::string, std::string> cases[] = {
      {"\x80", "invalid varint"},
      {std::string(11, '\xFF'), "invalid varint"},
      {key(1, 2) + "\x05"
                   "ab",
       "buffer underflow"},
      {batch(key(1, 2) + "\x03"
                         "\x02\x02") +
           key(9, 0) + "\x01",
       "delimited length exceeded"},
      {batch(key(3, 2) + "\x04" + fixed64(1.5)), "delimited length exceeded"},
      {key(1, 0) + "\x01", "invalid wire type: Varint (expected LengthDelimited)"},
      {batch(key(3, 5) + "abcd"), "invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {batch(key(1, 1) + fixed64(0)), "invalid wire type: SixtyFourBit (expected Varint)"},
      {key(4, 2) + "\x00", "invalid wire type: LengthDelimited (expected Varint)"},
      {deep, "recursion limit reached"},
      {batch(deep_in_batch), "recursion limit reached"},
      {delimited(2, "\xC3\x28"), "invalid string value: data is not UTF-8 encoded"},
      {batch(delimited(5, "\xFF")), "invalid string value: data is not UTF-8 encoded"},
      {varint(std::uint64_t{1} << 32), "invalid key value: 4294967296"},
      {"\x0E", "invalid wire type value: 6"},
      {"\x02", "invalid tag value: 0"},
      {key(9, 4), "unexpected end group tag"},
      {key(9, 3) + key(8, 4), "unexpected end group tag"},
  };
  // The bad keys near the end of the list: 0x0E is field 1 with wire type 6, 0x02 is field 0, and
  // 1 << 32 needs more than the 32 bits a key may have.
  for (const auto& [bytes, reason] : cases) {
    EXPECT_EQ(decode_fault(bytes), "failed to decode Protobuf message: " + reason) << reason;
  }
  EXPECT_EQ(decode_fault(deep_ok), "<decoded>");
}

TEST(DecodeQueryResult, ReadsEveryListedFieldAndSkipsOthers) {
  // Builds a reply with repeated fields, packed and single values of the same field, and the
  // unlisted fields 7 and 12, which must be passed over by their wire type.
  std::string bytes =
      delimited(1, "a") + delimited(1, "b") + key(7, 5) + "abcd" + delimited(2, "first") +
      delimited(2, "") + key(4, 0) + varint(3) +
      batch(packed_varints(1, {2, 3}) + key(1, 0) + varint((1ull << 32) | 4) + key(2, 0) +
            varint(static_cast<std::uint64_t>(-5)) + key(3, 1) + fixed64(2.5) +
            delimited(4, std::string("\0x", 2)) + delimited(5, "s1") + delimited(5, "s2") +
            key(6, 0) + varint(2) + key(12, 1) + fixed64(0));
  auto q = decode_query_result(bytes);
  EXPECT_EQ(q.column_names, (std::vector<std::string>{"a", "b"}));
  // The later error field replaces the earlier one even though it is empty. An empty error that
  // was sent differs from none at all, as the check on the empty reply below shows.
  EXPECT_EQ(q.error, "");
  EXPECT_EQ(q.statement_count, 3u);
  ASSERT_EQ(q.batch.size(), 1u);
  // Packed and single values of the field join in order of arrival, and (1 << 32) | 4 is cut to
  // its low 32 bits, which leaves 4.
  EXPECT_EQ(q.batch[0].cells, (std::vector<std::int32_t>{2, 3, 4}));
  EXPECT_EQ(q.batch[0].varint_cells, std::vector<std::int64_t>{-5});
  EXPECT_EQ(q.batch[0].float64_cells, std::vector<double>{2.5});
  EXPECT_EQ(q.batch[0].blob_cells, std::vector<std::string>{std::string("\0x", 2)});
  // A field that holds one value keeps the last one sent, so s2 replaces s1.
  EXPECT_EQ(q.batch[0].string_cells, "s2");
  // The flag was sent as 2: a value other than 0 or 1 reads as true.
  EXPECT_EQ(q.batch[0].is_last_batch, true);

  auto empty = decode_query_result("");
  EXPECT_TRUE(empty.column_names.empty());
  EXPECT_FALSE(empty.error.has_value());

  auto append =
      decode_append_trace_data_result(key(1, 0) + varint(1ull << 40) + delimited(2, "bad"));
  // The count goes beyond 32 bits, so it must not be narrowed on the way.
  EXPECT_EQ(append.total_bytes_parsed, std::int64_t{1} << 40);
  EXPECT_EQ(append.error, "bad");
}

QueryResult result(std::vector<std::string> columns, std::vector<CellsBatch> batches) {
  QueryResult q;
  q.column_names = std::move(columns);
  q.batch = std::move(batches);
  return q;
}

TEST(QueryRows, CellsFillTypedRows) {
  CellsBatch b;
  // Eight cells over two columns make four rows. A cell names only the type; its value is the next
  // unused one in the list of that type. CELL_INVALID and the unknown code 9 read as null, like
  // CELL_NULL, and use up no value.
  b.cells = {CELL_VARINT, CELL_FLOAT64, CELL_STRING, CELL_BLOB,
             CELL_NULL,   CELL_INVALID, 9,           CELL_STRING};
  b.varint_cells = {7};
  b.float64_cells = {1.5};
  b.blob_cells = {"bl"};
  // The strings of a batch stand in one text with a NUL after each, so the explicit length is
  // needed to keep them.
  b.string_cells = std::string("one\0two\0", 8);
  auto rows = query_rows(result({"a", "b"}, {b}));
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[0].values,
            (std::vector<QueryValue>{QueryValue(std::int64_t{7}), QueryValue(1.5)}));
  EXPECT_EQ(rows.rows[1].values,
            (std::vector<QueryValue>{QueryValue(std::string("one")), QueryValue(Blob{"bl"})}));
  EXPECT_EQ(rows.rows[2].values, (std::vector<QueryValue>{QueryValue(), QueryValue()}));
  EXPECT_EQ(rows.rows[3].values,
            (std::vector<QueryValue>{QueryValue(), QueryValue(std::string("two"))}));
  EXPECT_EQ(rows.rows[3].columns, rows.columns);
}

TEST(QueryRows, PartialRowsAndMissingNames) {
  CellsBatch partial;
  partial.cells = {CELL_VARINT, CELL_FLOAT64, CELL_VARINT};
  partial.varint_cells = {4, 5};
  partial.float64_cells = {0.5};
  CellsBatch second;
  // This batch also ends in a partial row, so each of the two gives one row. Were cells carried
  // over, there would be three: (4, 0.5), (5, 1) and (2, 3).
  second.cells = {CELL_VARINT, CELL_VARINT, CELL_VARINT};
  second.varint_cells = {1, 2, 3};
  auto rows = query_rows(result({"a", "b"}, {partial, second}));
  // The third cell of the first batch is a partial row: dropped, not carried over.
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0].values,
            (std::vector<QueryValue>{QueryValue(std::int64_t{4}), QueryValue(0.5)}));
  EXPECT_EQ(rows.rows[1].values,
            (std::vector<QueryValue>{QueryValue(std::int64_t{1}), QueryValue(std::int64_t{2})}));

  auto no_batch = query_rows(result({"x"}, {}));
  EXPECT_TRUE(no_batch.rows.empty());
  EXPECT_EQ(*no_batch.columns, std::vector<std::string>{"x"});
  // Without columns a row has no width, so no rows come out although the batch has cells and
  // values.
  EXPECT_TRUE(query_rows(result({}, {second})).rows.empty());
}

// Cells and typed values that disagree are no reply of a trace processor:
// reading them would make rows up (zeros, empty texts, nulls).
TEST(QueryRows, CellsAndValuesThatDisagreeAreAProtocolFault) {
  struct Case {
    const char* name;
    CellsBatch batch;
    const char* reason;
  };
  // Inside this test the name hides the file's batch(), which encodes bytes; this one fills a
  // decoded CellsBatch directly.
  auto batch = [](std::vector<std::int32_t> cells, std::vector<std::int64_t> varints,
                  std::optional<std::string> strings = std::nullopt) {
    CellsBatch b;
    b.cells = std::move(cells);
    b.varint_cells = std::move(varints);
    b.string_cells = std::move(strings);
    return b;
  };
  // The lambda takes varints and strings only, so the batches for floats and blobs are filled by
  // hand.
  CellsBatch floats;
  floats.cells = {CELL_FLOAT64};
  CellsBatch blobs;
  blobs.blob_cells = {"x"};
  const Case cases[] = {
      {"varints without cells", batch({}, {1, 2}), "CellsBatch has 2 varint values for 0 cells"},
      {"varints beside null cells", batch({CELL_NULL, CELL_NULL}, {1, 2}),
       "CellsBatch has 2 varint values for 0 cells"},
      {"more varint cells than values", batch({CELL_VARINT, CELL_VARINT}, {1}),
       "CellsBatch has more varint cells than values"},
      {"a float cell without its value", floats, "CellsBatch has more float64 cells than values"},
      {"a string cell without strings", batch({CELL_STRING}, {}),
       "CellsBatch has more string cells than values"},
      {"strings left over", batch({CELL_STRING}, {}, std::string("a\0b\0", 4)),
       "CellsBatch has 2 string values for 1 cells"},
      {"a blob without its cell", blobs, "CellsBatch has 1 blob values for 0 cells"},
  };
  for (const auto& c : cases) {
    try {
      query_rows(result({"a"}, {c.batch}));
      // Reading without a fault is the failure here. ADD_FAILURE records it and lets the loop go
      // on with the next case.
      ADD_FAILURE() << c.name << ": read";
    } catch (const ProtoDecodeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("failed to decode Protobuf message: ") + c.reason)
          << c.name;
    }
  }
  // Strings written without a NUL after the last one read the same.
  auto unterminated = query_rows(result({"a"}, {batch({CELL_STRING, CELL_STRING}, {},
                                                      std::string("a\0b", 3))}));
  ASSERT_EQ(unterminated.rows.size(), 2u);
  EXPECT_EQ(unterminated.rows[1].values, std::vector<QueryValue>{QueryValue(std::string("b"))});
}

// Keeps the rows it wants (up to `keep`) and counts the rest.
class KeepingSink : public RowSink {
 public:
  // Without an argument the limit is the largest size_t, so no row is turned away.
  explicit KeepingSink(std::size_t keep = std::numeric_limits<std::size_t>::max()) : keep_(keep) {}
  void start(ColumnNames columns) override {
    ++starts;
    this->columns = std::move(columns);
    // A new start drops what an earlier one left behind, so the sink holds the rows of one reply
    // at a time.
    rows.clear();
    skipped_rows = 0;
  }
  // Turns false once keep_ rows are held; the reader then reports further rows by number through
  // skipped().
  bool wants_rows() const override { return rows.size() < keep_; }
  void row(QueryRow&& row) override { rows.push_back(std::move(row)); }
  // Adds up, since the rows of one reply can be reported in more than one call.
  void skipped(std::size_t n) override { skipped_rows += n; }

  int starts = 0;
  ColumnNames columns;
  std::vector<QueryRow> rows;
  std::size_t skipped_rows = 0;

 private:
  std::size_t keep_;
};

// The reply read as it arrives, in pieces of any size, gives the rows, the
// error and the faults of the reply read whole.
TEST(QueryReplyReader, PiecesOfAnySizeReadAsTheWholeReply) {
  // Four cells over the two columns of head make two rows a batch, so a reply with three such
  // batches has six.
  const std::string rows_batch = batch(packed_varints(1, {2, 4, 2, 4}) + packed_varints(2, {1, 2}) +
                                       delimited(5, std::string("one\0two\0", 8)));
  std::string group;
  for (int i = 0; i < 3; ++i) group += key(9, 3);
  for (int i = 0; i < 3; ++i) group += key(9, 4);
  // The column names come before the batches, as rows can only be formed once their width is
  // known.
  const std::string head = delimited(1, "n") + delimited(1, "s") + key(4, 0) + varint(2);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one batch", head + rows_batch},
      {"messages one after another",
       head + rows_batch + rows_batch + key(7, 5) + "abcd" + key(8, 1) + fixed64(1) + rows_batch},
      {"an error after the rows", head + rows_batch + delimited(2, "no such table")},
      {"a group after the rows", head + rows_batch + group + rows_batch},
      {"no rows", head},
      {"nothing", ""},
      {"a truncated batch", head + rows_batch.substr(0, rows_batch.size() - 1)},
      {"a batch longer than a reply can be", head + key(3, 2) + varint(std::uint64_t{1} << 40)},
      {"cells without values", head + batch(packed_varints(1, {2, 2}))},
      {"an unended varint", head + "\x80"},
      {"an invalid key", head + "\x0E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the fault of the reply read whole, and stays empty if there was none. The reader must
    // end the same way, with the same text.
    std::string whole;
    QueryRows expected;
    std::optional<std::string> expected_error;
    try {
      auto q = decode_query_result(c.bytes);
      expected = query_rows(q);
      expected_error = q.error;
    } catch (const ProtoDecodeError& e) {
      whole = e.what();
    }
    // One more than the size feeds the reply in a single piece and keeps the step above zero for
    // the empty reply. Pieces of 1 split every key, length and value that is longer than a byte;
    // pieces of 7 cut at uneven places.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      KeepingSink sink;
      QueryReplyReader reader(sink);
      try {
        for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
          reader.feed(std::string_view(c.bytes).substr(at, piece));
        }
        // finish() is needed even if nothing was fed: it returns the error sent in the reply, and
        // a field left incomplete can only be told once the input has ended.
        EXPECT_EQ(reader.finish(), expected_error);
        EXPECT_EQ(whole, "");
        // The sink is started once, also for a reply without rows or without any bytes.
        EXPECT_EQ(sink.starts, 1);
        EXPECT_EQ(*sink.columns, *expected.columns);
        EXPECT_EQ(rows_to_json(sink.rows), rows_to_json(expected.rows));
      } catch (const ProtoDecodeError& e) {
        // Rows are not compared here: good batches before the fault may already have reached the
        // sink.
        EXPECT_EQ(e.what(), whole);
      }
    }
  }
}

TEST(QueryReplyReader, RowsPastWhatTheSinkWantsAreCountedAndNamesAfterRowsRefused) {
  const std::string rows_batch = batch(packed_varints(1, {2, 2, 2}) + packed_varints(2, {1, 2, 3}));
  KeepingSink sink(2);
  QueryReplyReader reader(sink);
  reader.feed(delimited(1, "n") + rows_batch + rows_batch);
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_EQ(rows_to_json(sink.rows).dump(), R"([{"n":1},{"n":2}])");
  // Two batches of three rows make six; the sink keeps two, so one row of the first batch and
  // three of the second are counted.
  EXPECT_EQ(sink.skipped_rows, 4u);

  KeepingSink late;
  QueryReplyReader late_names(late);
  try {
    late_names.feed(delimited(1, "n") + rows_batch + delimited(1, "m"));
    // The fault may come from feed() or from finish(), so both stand inside the try. Rows already
    // given out carry the earlier names, which is why a later name is refused.
    late_names.finish();
    ADD_FAILURE() << "read";
  } catch (const ProtoDecodeError& e) {
    EXPECT_STREQ(e.what(),
                 "failed to decode Protobuf message: QueryResult has column names after its rows");
  }
}

// One field of a reply is held until it is complete: a processor that
// sends a batch of gigabytes is refused as soon as its length says so, and
// a group, whose length is not written ahead, once it has grown that far.
TEST(QueryReplyReader, ABatchLargerThanSixtyFourMebibytesIsRefused) {
  const std::string head = delimited(1, "n");
  const std::string refusal = "failed to decode Protobuf message: a batch of {} bytes is more than "
                              "the 64.00 MiB one may hold";
  // Puts the number into the text in place of {}; the limit itself is always printed as 64.00 MiB.
  auto message = [&](std::uint64_t bytes) {
    std::string text = refusal;
    return text.replace(text.find("{}"), 2, std::to_string(bytes));
  };
  struct Case {
    const char* name;
    std::string first;
    std::size_t filler;  // bytes fed after `first`, 1 MiB at a time
    std::string error;
  };
  // In the first two cases the announced length is enough and no content follows. The group
  // announces none, so it is fed 65 MiB; its error names 64 MiB + 1 and not the amount received.
  const Case cases[] = {
      {"a batch of 1 GiB, by its length", head + key(3, 2) + varint(std::uint64_t{1} << 30), 0,
       message(std::uint64_t{1} << 30)},
      {"one byte more than may be held", head + key(3, 2) + varint((std::uint64_t{64} << 20) + 1),
       0, message((std::uint64_t{64} << 20) + 1)},
      {"a group that grows past it", head + key(9, 3), std::size_t{65} << 20,
       message((std::size_t{64} << 20) + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingSink sink;
    QueryReplyReader reader(sink);
    std::string error;
    try {
      reader.feed(c.first);
      // 0x08 is the key of field 1 with wire type 0, and the byte after it is read as its value.
      // The filler thus stays valid inside the group and never closes it.
      const std::string piece(std::size_t{1} << 20, '\x08');
      for (std::size_t fed = 0; fed < c.filler; fed += piece.size()) reader.feed(piece);
      reader.finish();
    } catch (const ProtoDecodeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
  // 64 MiB itself is read.
  KeepingSink sink;
  QueryReplyReader reader(sink);
  const std::string cells = packed_varints(1, {2}) + packed_varints(2, {7});
  const std::string padding_key = key(7, 2);
  // What the cells leave free is filled by one field 7, which the reader skips.
  const std::size_t room = (std::size_t{64} << 20) - cells.size();
  // The payload is the room less its own key and length. Both room (67,108,858) and payload
  // (67,108,853) need a varint of 4 bytes, so measuring the one for room gives the right size: 6 +
  // 1 + 4 + 67,108,853 is exactly 64 MiB.
  std::string big = cells + key(7, 2) + varint(room - padding_key.size() - varint(room).size());
  big.resize(std::size_t{64} << 20, 'p');
  reader.feed(head + key(3, 2) + varint(big.size()) + big);
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_EQ(rows_to_json(sink.rows).dump(), R"([{"n":7}])");
}

TEST(QueryRow, GetFindsTheFirstColumnOfThatName) {
  CellsBatch b;
  b.cells = {CELL_VARINT, CELL_VARINT};
  b.varint_cells = {1, 2};
  auto rows = query_rows(result({"n", "n"}, {b}));
  EXPECT_EQ(rows.rows[0].get("n")->as_i64(), 1);
  // Names are matched with their case, and an unknown one gives a null pointer, which callers must
  // check before use.
  EXPECT_EQ(rows.rows[0].get("N"), nullptr);
  // An integer can also be read as a double, but not as a string: that gives no value instead of a
  // converted one.
  EXPECT_EQ(rows.rows[0].get("n")->as_f64(), 1.0);
  EXPECT_EQ(rows.rows[0].get("n")->as_str(), std::nullopt);
}

TEST(RowsToJson, SortedKeysLaterDuplicateWinsNonFiniteIsNull) {
  CellsBatch b;
  // Seven cells for seven columns make one row. The column dup comes twice, with 1 and then 2: the
  // JSON keeps the 2, whereas get() on a row finds the first.
  b.cells = {CELL_STRING, CELL_FLOAT64, CELL_FLOAT64, CELL_BLOB,
             CELL_VARINT, CELL_NULL,    CELL_VARINT};
  b.string_cells = "z";
  // JSON has no way to write these two numbers, so both turn into null.
  b.float64_cells = {std::nan(""), std::numeric_limits<double>::infinity()};
  // The three bytes give aGk/ in base64, whose last character shows that the standard alphabet is
  // used and not the one for URLs.
  b.blob_cells = {"hi?"};
  b.varint_cells = {1, 2};
  auto rows = query_rows(result({"zeta", "nan", "inf", "blob", "dup", "null", "dup"}, {b}));
  EXPECT_EQ(rows_to_json(rows.rows).dump(),
            R"([{"blob":"aGk/","dup":2,"inf":null,"nan":null,"null":null,"zeta":"z"}])");
  EXPECT_EQ(rows_to_json({}).dump(), "[]");
}

}  // namespace
