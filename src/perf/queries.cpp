/*
 * Runs SQL on loaded traces and turns the rows into text for the caller. Free queries have their
 * quotes rewritten and stream their rows into a sink: RowsText collects one string up to a size
 * limit, RowsWriter passes pieces on as they fill. The two sinks need a closing call, take() or
 * finish(), after the query has returned. The thread-state and GPU-counter reports run fixed
 * statements instead and compute their figures from the complete rows.
 */
#include "perf/queries.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "perf/error.hpp"
#include "perf/rpc.hpp"
#include "perf/trace_processor.hpp"
#include "util/byte_size.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::perf {

namespace {

constexpr std::string_view kQueriesLog = "vorn_lib::core::perf";

constexpr const char* kSampleSql = "SELECT * FROM slice LIMIT 10";
// A state belongs to the range by its start time, with both ends included, and the first 100 in
// time order are returned; the sums in thread_state_report cover just these rows.
constexpr const char* kThreadStatesSql =
    "SELECT ts.id, ts.utid, t.name, ts.ts, ts.dur, ts.state, ts.cpu\n"
    "FROM thread_state ts\n"
    "JOIN thread t USING(utid)\n"
    "WHERE ts.utid = {} AND ts.ts >= {} AND ts.ts <= {}\n"
    "ORDER BY ts.ts\n"
    "LIMIT 100";
// The LEFT JOIN keeps samples that have no matching track; their name is null, and
// gpu_counters_for_frames leaves them out of its buckets.
constexpr const char* kCounterSamplesSql =
    "SELECT counter.ts, counter.value, track.name\n"
    "FROM counter\n"
    "LEFT JOIN track ON counter.track_id=track.id\n"
    "ORDER BY ts";

// Below this many samples a counter's statistics say nothing.
constexpr std::size_t kMinSamples = 20;

std::string loaded_text(const char* what, const std::string& name, std::size_t rows) {
  return fmt::format("Trace loaded successfully {} {}.\nSample data: {} rows from slice table.",
                     what, name, rows);
}

// A total of zero gives 0.0 and avoids a division by zero; share(25, 200) is 12.5.
double share(std::int64_t part, std::int64_t total) {
  return total > 0 ? static_cast<double>(part) / static_cast<double>(total) * 100.0 : 0.0;
}

double millis(std::int64_t ns) {
  return static_cast<double>(ns) / 1000000.0;
}

}  // namespace

// A name's position is also the index of its bucket in gpu_counters_for_frames and its place in
// the output of gpu_counter_statistics, so names and buckets must stay in step.
const std::array<std::string_view, 11> kGpuCounterNames = {
    "% Time Shading Fragments",
    "% Anisotropic Filtered",
    "% Vertex Fetch Stall",
    "% Texture Fetch Stall",
    "% Time ALUs Working",
    "% Shader ALU Capacity Utilized",
    "Fragment Instructions / Second",
    "Fragments Shaded / Second",
    "Textures / Fragment",
    "Avg Bytes / Vertex",
    "% Time Shading Vertices",
};

// Running the sample statement shows that the trace answers queries, not just that it loaded. The
// reported count is between 0 and 10 because of the statement's LIMIT.
std::string load_trace_session(const TraceSessions& sessions, const std::string& session_id) {
  log::info(kQueriesLog, "Loading trace for analysis: {}", session_id);
  auto processor = sessions.get_or_load(session_id);
  return loaded_text("for session", session_id, processor->query(kSampleSql).rows.size());
}

std::string load_trace_file(const TraceSessions& sessions, const std::string& path) {
  log::info(kQueriesLog, "Loading trace from path: {}", path);
  auto processor = sessions.get_or_load_path(path);
  return loaded_text("from", path, processor->query(kSampleSql).rows.size());
}

// In SQL, double quotes mark an identifier and single quotes a string, so name = "PlayerLoop"
// becomes a comparison with the text 'PlayerLoop'. The replacement covers the whole statement,
// including quoted column names.
std::string rewrite_double_quotes(std::string sql) {
  std::replace(sql.begin(), sql.end(), '"', '\'');
  return sql;
}

namespace {

// Writes rows into a compact JSON array one row's document at a time (the
// whole result as one document costs many times its text) while they fit
// in the limit, the text counted as a JSON string writes it (each quote of
// the rows two bytes there); the rows after that are counted, not kept.
class RowsText : public RowSink {
 public:
  explicit RowsText(std::size_t limit) : limit_(limit) {}
  static constexpr std::size_t kNoteRoom = 256;

  void start(ColumnNames) override {
    text_ = std::string();
    // The text is made in one piece, never copied as it grows: the limit
    // (no text is longer than its JSON string) and the note about rows left
    // out.
    if (limit_ != kNoTextLimit) text_.reserve(limit_ + kNoteRoom);
    text_.push_back('[');
    // Counts the opening bracket just written.
    size_ = 1;
    shown_ = total_ = 0;
    full_ = false;
  }
  // Turns false at the first row that does not fit. Rows that still arrive through row(), or as a
  // bare number through skipped(), then raise total_ alone, which the note in take() needs.
  bool wants_rows() const override { return !full_; }
  void row(QueryRow&& row) override {
    ++total_;
    if (full_) return;
    std::string item = util::json_text(row_to_json(row));
    if (limit_ != kNoTextLimit) {
      // Room for the separator, the row and the closing bracket.
      const std::size_t need = (shown_ > 0 ? 1 : 0) + util::json_string_size(item) + 1;
      // Say the limit is 20 and each row counts 9 bytes. The first needs 0 + 9 + 1 = 10 of the 19
      // left, and size_ becomes 10. The second needs 1 + 9 + 1 = 11 with 10 left, so it is
      // refused; the finished array would have taken 21.
      if (need > limit_ - size_) {
        // Stays set even if a later, smaller row would fit. The rows shown are thus an unbroken
        // run from the first, which makes OFFSET usable for the rest.
        full_ = true;
        return;
      }
      // The byte for the closing bracket is taken off again, since the bracket is not in the text
      // yet and the next row reserves it anew.
      size_ += need - 1;
    }
    if (shown_ > 0) text_ += ',';
    text_ += item;
    ++shown_;
  }
  void skipped(std::size_t rows) override { total_ += rows; }

  // Closes the array and moves the text out, so call it once, after the query. When rows were left
  // out, the note follows the array, and the string as a whole is then no longer a JSON document.
  std::string take() {
    text_ += ']';
    if (shown_ < total_) {
      text_ += fmt::format(
          "\n(Showing the first {} of {} rows: a query's answer is limited to {} once written as "
          "JSON, escapes included. Use LIMIT and OFFSET, or a narrower query, for the rest.)",
          shown_, total_, util::format_bytes(limit_));
    }
    return std::move(text_);
  }

 private:
  std::size_t limit_;
  std::string text_;
  std::size_t size_ = 0;  // the text's size as a JSON string
  std::size_t shown_ = 0;
  std::size_t total_ = 0;
  bool full_ = false;
};

// A threshold, not a maximum: the piece is sent after the row that reaches it, so it can be larger
// by part of a row.
constexpr std::size_t kRowsPieceBytes = std::size_t{64} << 10;

// Writes rows as a JSON array in pieces as they come. Nothing is held but
// the piece being filled, so once a piece has gone out the rows cannot be
// written again from the first.
class RowsWriter : public RowSink {
 public:
  // Keeps a reference to the write function, which must therefore outlive the writer.
  RowsWriter(JsonLayout layout, const std::function<void(std::string_view)>& write)
      : pretty_(layout == JsonLayout::Pretty), write_(write) {}

  // Discards rows that were collected but not sent, which is what makes a second start possible
  // while can_start_over() is true.
  void start(ColumnNames) override {
    piece_.clear();
    rows_ = 0;
  }
  bool wants_rows() const override { return true; }
  bool can_start_over() const override { return !written_; }
  void row(QueryRow&& row) override {
    // The separator goes in front of a row because the writer cannot know which row is the last.
    // The opening bracket comes with the first row, so a result without rows is left to finish().
    piece_ += rows_ == 0 ? (pretty_ ? "[\n" : "[") : (pretty_ ? ",\n" : ",");
    ++rows_;
    const auto json = row_to_json(row);
    if (!pretty_) {
      piece_ += util::json_text(json);
    } else {
      // The row one level in: texts hold no line breaks of their own (JSON
      // escapes them), so each line of its own form gains two spaces.
      const std::string text = util::json_text(json, 2);
      std::size_t from = 0;
      // Copies each line with its line feed behind two spaces. A row {"a":1} has the lines {, then
      // "a": 1 indented by two, then }; they end up indented by two, four and two.
      for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        piece_.append("  ").append(text, from, nl + 1 - from);
        from = nl + 1;
      }
      // The last line has no line feed, so the loop leaves it over.
      piece_.append("  ").append(text, from);
    }
    if (piece_.size() >= kRowsPieceBytes) send();
  }
  void skipped(std::size_t) override {}

  // Gives "[]" in both layouts when no row came. It runs only after a query that returned
  // normally; if the query throws, the pieces already sent stay without a closing bracket.
  void finish() {
    piece_ += rows_ == 0 ? "[]" : (pretty_ ? "\n]" : "]");
    send();
  }

 private:
  void send() {
    // Set before the call, so that output counts as begun even when write_ throws partway.
    written_ = true;
    write_(piece_);
    piece_.clear();
  }

  const bool pretty_;
  const std::function<void(std::string_view)>& write_;
  std::string piece_;
  std::size_t rows_ = 0;
  bool written_ = false;
};

// The statement as the processor of the session is given it, with its log line.
void run_on_session(const TraceSessions& sessions, const std::string& session_id,
                    const std::string& sql, RowSink& sink, const std::stop_token& stop) {
  log::info(kQueriesLog, "Running SQL query on session {}: {}", session_id, sql);
  // The log line above shows the statement as the caller wrote it; the processor gets the
  // rewritten one.
  auto statement = rewrite_double_quotes(sql);
  auto processor = sessions.get_or_load(session_id);
  processor->query(statement, sink, stop);
}

std::string statement_text(const TraceProcessor& processor, const std::string& statement,
                           std::size_t text_limit, const std::stop_token& stop) {
  RowsText text(text_limit);
  processor.query(statement, text, stop);
  return text.take();
}

}  // namespace

std::string query_trace_session(const TraceSessions& sessions, const std::string& session_id,
                                const std::string& sql, std::size_t text_limit,
                                std::stop_token stop) {
  RowsText text(text_limit);
  run_on_session(sessions, session_id, sql, text, stop);
  return text.take();
}

// Passes an empty stop token, so this query cannot be stopped through one, unlike
// query_trace_session.
void write_query_rows(const TraceSessions& sessions, const std::string& session_id,
                      const std::string& sql, JsonLayout layout,
                      const std::function<void(std::string_view)>& write) {
  RowsWriter writer(layout, write);
  run_on_session(sessions, session_id, sql, writer, {});
  writer.finish();
}

std::string query_trace_path(const TraceSessions& sessions, const std::string& path,
                             const std::string& sql, std::size_t text_limit,
                             std::stop_token stop) {
  log::info(kQueriesLog, "Running SQL query on trace {}: {}", path, sql);
  auto statement = rewrite_double_quotes(sql);
  auto processor = sessions.get_or_load_path(path);
  return statement_text(*processor, statement, text_limit, stop);
}

std::string thread_state_report(const TraceSessions& sessions, const std::string& session_id,
                                std::int64_t utid, std::int64_t start_ts, std::int64_t end_ts) {
  log::info(kQueriesLog, "Getting thread state for session {}, utid {}, ts {}..{}", session_id,
            utid, start_ts, end_ts);
  auto processor = sessions.get_or_load(session_id);
  auto rows =
      processor->query(fmt::format(fmt::runtime(kThreadStatesSql), utid, start_ts, end_ts)).rows;

  std::int64_t total = 0, running = 0, runnable = 0, sleeping = 0;
  for (const auto& row : rows) {
    const QueryValue* dur_cell = row.get("dur");
    auto dur_value = dur_cell ? dur_cell->as_i64() : std::nullopt;
    // A missing or non-integer duration counts as zero, but its row is still part of the number of
    // states found.
    std::int64_t dur = dur_value.value_or(0);
    // Added before the state is examined, so states other than the three named ones count too and
    // the shares may add up to less than 100%. With 6 ms Running, 3 ms S and 1 ms D, the report
    // shows 60.0%, 0.0% and 30.0%.
    total += dur;
    const QueryValue* state_cell = row.get("state");
    auto state = state_cell ? state_cell->as_str() : std::nullopt;
    if (!state) continue;
    if (*state == "Running") {
      running += dur;
    } else if (*state == "R") {
      runnable += dur;
    } else if (*state == "S") {
      sleeping += dur;
    }
  }
  return fmt::format(
      "Thread State Analysis for utid {}\n\nTime range: {} to {} ns\nTotal states found: {}\n\n"
      "Summary:\n- Total duration: {:.2f} ms\n- Running: {:.2f} ms ({:.1f}%)\n"
      "- Runnable: {:.2f} ms ({:.1f}%)\n- Sleeping: {:.2f} ms ({:.1f}%)\n\nData:\n{}",
      utid, start_ts, end_ts, rows.size(), millis(total), millis(running), share(running, total),
      millis(runnable), share(runnable, total), millis(sleeping), share(sleeping, total),
      util::json_text(rows_to_json(rows)));
}

std::string gpu_counters_for_frames(const TraceSessions& sessions, const std::string& session_id,
                                    const std::vector<std::int64_t>& start_ts,
                                    const std::vector<std::int64_t>& end_ts) {
  // Ranges are paired by index, start_ts[r] with end_ts[r], so unequal lengths are refused before
  // a trace is loaded.
  if (start_ts.size() != end_ts.size()) {
    throw PerfError::query_failed("start_ts and end_ts arrays must have the same length");
  }
  log::info(kQueriesLog, "Getting GPU counters for session {} with {} frame ranges", session_id,
            start_ts.size());
  auto processor = sessions.get_or_load(session_id);
  auto rows = processor->query(kCounterSamplesSql).rows;

  // The keys are views into kGpuCounterNames, which lives as long as the program, so no name is
  // copied.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < kGpuCounterNames.size(); ++i) index.emplace(kGpuCounterNames[i], i);
  std::vector<std::vector<double>> buckets(kGpuCounterNames.size());
  for (const auto& row : rows) {
    // Without ranges no sample can match; the result still lists all eleven counters, with zero
    // samples.
    if (start_ts.empty()) break;
    const QueryValue* value_cell = row.get("value");
    double value = value_cell ? value_cell->as_f64().value_or(0.0) : 0.0;
    // NaN fails this test too.
    if (!(value > 0)) continue;
    const QueryValue* ts_cell = row.get("ts");
    std::int64_t ts = ts_cell ? ts_cell->as_i64().value_or(0) : 0;
    const QueryValue* name_cell = row.get("name");
    auto name = name_cell ? name_cell->as_str() : std::nullopt;
    for (std::size_t r = 0; r < start_ts.size(); ++r) {
      if (start_ts[r] <= ts && ts <= end_ts[r]) {
        auto it = name ? index.find(*name) : index.end();
        if (it != index.end()) buckets[it->second].push_back(value);
        // Leaves the range loop at the first match, whether or not the name is known, so
        // overlapping ranges count a sample once: with 100..200 and 150..250, a sample at 160 is
        // added a single time. Samples from all ranges share one bucket per counter.
        break;
      }
    }
  }
  return gpu_counter_statistics(buckets);
}

std::string gpu_counter_statistics(const std::vector<std::vector<double>>& buckets) {
  auto out = nlohmann::json::array();
  for (std::size_t i = 0; i < kGpuCounterNames.size(); ++i) {
    // Static, so that the reference below stays valid; it stands in for a bucket missing from a
    // list shorter than the names.
    static const std::vector<double> kNone;
    const auto& samples = i < buckets.size() ? buckets[i] : kNone;
    const auto n = samples.size();
    nlohmann::json item;
    item["name"] = std::string(kGpuCounterNames[i]);
    item["samples"] = n;
    if (n < kMinSamples) {
      // These figures are fixed fillers that keep the fields present; the note and the sample
      // count tell a reader not to use them.
      item["mean"] = 1.0;
      item["std"] = 1.0;
      item["quantile_75"] = 1.0;
      item["note"] = "Insufficient samples";
    } else {
      double sum = 0;
      for (double v : samples) sum += v;
      const double mean = sum / static_cast<double>(n);
      double squares = 0;
      for (double v : samples) squares += (v - mean) * (v - mean);
      // Sorts a copy because the buckets are const.
      std::vector<double> sorted = samples;
      std::sort(sorted.begin(), sorted.end());
      item["mean"] = mean;
      // The population form, divided by n and not by n - 1.
      item["std"] = std::sqrt(squares / static_cast<double>(n));
      // The index is cut down to a whole number, without interpolation: 20 samples give index 15,
      // the sixteenth smallest value. As n is at least kMinSamples here, the index stays below n.
      item["quantile_75"] = sorted[static_cast<std::size_t>(0.75 * static_cast<double>(n))];
    }
    out.push_back(std::move(item));
  }
  return util::json_text(out, 2);
}

}  // namespace vorn::perf
