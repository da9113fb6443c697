// A stand-in for the trace processor in HTTP-RPC mode, for tests: started as
// the real one is (`-D --http-port N`), it answers /status, /parse,
// /notify_eof and /query on 127.0.0.1, with SQLite as the query engine.
//
// A trace ("fixture") is an SQL script run against the schema below, or an
// SQLite database image. A fixture that begins with "#ERROR <text>" is
// refused at /parse with that text.
//
// Behaviour for tests comes from the environment:
//   TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE=N  a /query reply is several
//       concatenated QueryResult messages of at most N rows each
//   TRACE_PROCESSOR_STANDIN_FAIL=/status=404,/query=500:text,...
//       answer that path with that status and body ("refused" when no body
//       is given; an empty one after the colon)
//   TRACE_PROCESSOR_STANDIN_MAX_BODY=N  refuse larger request bodies (413)
//   TRACE_PROCESSOR_STANDIN_LOG=file  append "METHOD PATH BODY_BYTES" lines
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "trace_processor.pb.h"

namespace {

// Run ahead of a script fixture, so a script only fills these tables. A database image skips it
// and must bring its own tables and view. A track row with a NULL utid stays out of thread_track.
constexpr const char* kSchema = R"sql(
CREATE TABLE process(upid INTEGER PRIMARY KEY, pid INTEGER, name TEXT);
CREATE TABLE thread(utid INTEGER PRIMARY KEY, tid INTEGER, name TEXT, upid INTEGER);
-- Thread tracks and counter tracks share one id space, as in the real
-- processor: thread_track is the part of track that belongs to a thread.
CREATE TABLE track(id INTEGER PRIMARY KEY, name TEXT, type TEXT, utid INTEGER);
CREATE VIEW thread_track AS SELECT id, name, type, utid FROM track WHERE utid IS NOT NULL;
CREATE TABLE slice(id INTEGER PRIMARY KEY, ts INTEGER, dur INTEGER, track_id INTEGER, name TEXT);
CREATE TABLE counter(id INTEGER PRIMARY KEY, ts INTEGER, track_id INTEGER, value REAL);
CREATE TABLE thread_state(id INTEGER PRIMARY KEY, ts INTEGER, dur INTEGER, utid INTEGER,
                          state TEXT, cpu INTEGER);
)sql";

using Batch = standin::QueryResult::CellsBatch;

struct Failure {
  int status;
  std::string body;
};

// Read once before the server starts and const from then on, so handlers on several threads use it
// without a lock. Zero means no limit for both numbers, and an empty log_path turns the log off.
struct Options {
  int rows_per_message = 0;
  std::map<std::string, Failure> failures;
  std::string log_path;
  long long max_body = 0;
};

Options read_options() {
  Options o;
  if (const char* v = std::getenv("TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE")) {
    o.rows_per_message = std::atoi(v);
  }
  if (const char* v = std::getenv("TRACE_PROCESSOR_STANDIN_MAX_BODY")) o.max_body = std::atoll(v);
  if (const char* v = std::getenv("TRACE_PROCESSOR_STANDIN_LOG")) o.log_path = v;
  // Commas split first, then the first '=' and the first ':' after it, so a body may hold '=' or
  // ':' but no comma. From "/status=404,/query=500:text", the second item gives path "/query",
  // status 500 and body "text". An item without '=' is skipped, and a repeated path keeps its last
  // entry.
  if (const char* v = std::getenv("TRACE_PROCESSOR_STANDIN_FAIL")) {
    std::string all = v;
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find(',', start);
      std::string item =
          all.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto eq = item.find('=');
      if (eq != std::string::npos) {
        std::string rest = item.substr(eq + 1);
        auto colon = rest.find(':');
        Failure f{std::atoi(rest.substr(0, colon).c_str()),
                  colon == std::string::npos ? "refused" : rest.substr(colon + 1)};
        o.failures[item.substr(0, eq)] = f;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return o;
}

// One trace for the life of the process, used in the order append(), finish(), query(). Each
// public method holds the mutex for its whole run, since the server calls them from several
// threads.
class Trace {
 public:
  ~Trace() {
    if (db_) sqlite3_close(db_);
  }

  // Takes one /parse body; gives the error text of a refused fixture.
  std::string append(const std::string& body) {
    std::lock_guard lock(mutex_);
    data_ += body;
    // The test looks at all bytes gathered so far, not just this body, so a marker split over two
    // bodies is still found and later calls keep refusing. "#ERROR bad\nrest" gives end = 10 and
    // the three characters from 7, "bad".
    if (data_.rfind("#ERROR ", 0) == 0) {
      auto end = data_.find('\n');
      return data_.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    }
    return "";
  }

  // The sum over all bodies taken so far, not the size of the last one; finish() empties the
  // buffer it measures.
  long long bytes() {
    std::lock_guard lock(mutex_);
    return static_cast<long long>(data_.size());
  }

  void finish() {
    std::lock_guard lock(mutex_);
    // A second end-of-file call keeps the database already loaded. A failed script or image also
    // leaves db_ set, so its error stays and answers each later query.
    if (db_) return;
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
      load_error_ = "cannot open an in-memory database";
      return;
    }
    // The array's size counts its closing NUL, 16 bytes in all, and that NUL is part of the header
    // of an SQLite file. The length test keeps memcmp within the data.
    static const char kImage[] = "SQLite format 3";
    if (data_.size() >= sizeof kImage && std::memcmp(data_.data(), kImage, sizeof kImage) == 0) {
      auto size = static_cast<sqlite3_int64>(data_.size());
      // SQLite frees this buffer on close and may resize it, as the flags below allow, so it must
      // come from SQLite's own allocator; data_'s storage cannot be handed over.
      auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(data_.size()));
      std::memcpy(copy, data_.data(), data_.size());
      if (sqlite3_deserialize(db_, "main", copy, size, size,
                              SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
          SQLITE_OK) {
        load_error_ = sqlite3_errmsg(db_);
      }
    } else {
      char* err = nullptr;
      // The script runs only if the schema succeeded, so err belongs to whichever call failed.
      // sqlite3_exec allocates that text, hence the sqlite3_free.
      if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK ||
          sqlite3_exec(db_, data_.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        load_error_ = err ? err : "script failed";
        sqlite3_free(err);
      }
    }
    if (!load_error_.empty()) std::cerr << "trace failed to load: " << load_error_ << "\n";
    data_.clear();
    data_.shrink_to_fit();
  }

  // The reply to one SQL text: the rows of its last statement with output.
  std::vector<standin::QueryResult> query(const std::string& sql, int rows_per_message) {
    // Held while every statement runs: the connection is shared, and sqlite3_errmsg reports its
    // latest call, which must not be another query's.
    std::lock_guard lock(mutex_);
    standin::QueryResult head;
    if (!db_) {
      head.set_error("no trace loaded");
      return {head};
    }
    if (!load_error_.empty()) {
      head.set_error("trace failed to load: " + load_error_);
      return {head};
    }
    std::vector<std::string> columns;
    std::vector<Batch> batches;
    std::string error;
    unsigned statements = 0, with_output = 0;
    std::string last_sql;
    const char* tail = sql.c_str();
    // Each prepare compiles one statement and moves tail just past it. For "SELECT 1; SELECT 2"
    // the second pass starts at " SELECT 2".
    while (tail && *tail) {
      sqlite3_stmt* stmt = nullptr;
      const char* start = tail;
      // A statement that does not compile drops the rows of those before it: the reply holds only
      // the error. A failure while stepping, further down, keeps its rows.
      if (sqlite3_prepare_v2(db_, tail, -1, &stmt, &tail) != SQLITE_OK) {
        head.set_error(sqlite3_errmsg(db_));
        return {head};
      }
      if (!stmt) continue;  // white space or a comment
      ++statements;
      // Set for statements without output too, so this text need not be the one that the columns
      // and rows come from. Leading white space is kept.
      last_sql.assign(start, tail);
      int n = sqlite3_column_count(stmt);
      std::vector<Batch> rows_of_statement;
      Batch batch;
      int rows_in_batch = 0;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < n; ++c) add_cell(batch, stmt, c);
        // With a limit of 2, five rows become batches of 2, 2 and 1. With no limit the counter is
        // never raised and all rows stay in one batch.
        if (rows_per_message > 0 && ++rows_in_batch == rows_per_message) {
          rows_of_statement.push_back(std::move(batch));
          batch = Batch();
          rows_in_batch = 0;
        }
      }
      // Pushes the unfilled rest, or the sole batch when there is no limit or no row. Four rows at
      // a limit of 2 end as 2 and 2, with no empty batch after them.
      if (rows_in_batch > 0 || rows_of_statement.empty())
        rows_of_statement.push_back(std::move(batch));
      // The column count, not the row count, decides what has output, so a SELECT without rows
      // still replaces the earlier result, while an INSERT leaves it standing. This comes before
      // the check of rc so that a failing statement's rows are kept, and before finalize, which
      // ends the column names.
      if (n > 0) {
        ++with_output;
        columns.clear();
        for (int c = 0; c < n; ++c) columns.emplace_back(sqlite3_column_name(stmt, c));
        batches = std::move(rows_of_statement);
      }
      if (rc != SQLITE_DONE) {
        // As the real processor does: the rows made before the failure go
        // out, and the error after them.
        error = sqlite3_errmsg(db_);
        // Only after the message has been copied, as a further SQLite call may overwrite it.
        sqlite3_finalize(stmt);
        break;
      }
      sqlite3_finalize(stmt);
    }
    for (const auto& c : columns) head.add_column_names(c);
    head.set_statement_count(statements);
    head.set_statement_with_output_count(with_output);
    head.set_last_statement_sql(last_sql);
    // Without any output there is still one empty batch to carry the last-batch mark, and front()
    // and back() need one to exist.
    if (batches.empty()) batches.emplace_back();
    batches.back().set_is_last_batch(true);
    std::vector<standin::QueryResult> out;
    if (rows_per_message <= 0) {
      for (auto& b : batches) *head.add_batch() = std::move(b);
      out.push_back(std::move(head));
    } else {
      *head.add_batch() = std::move(batches.front());
      out.push_back(std::move(head));
      // Only the first message has the column names and counts; the later ones hold a batch alone.
      for (std::size_t i = 1; i < batches.size(); ++i) {
        standin::QueryResult more;
        *more.add_batch() = std::move(batches[i]);
        out.push_back(std::move(more));
      }
    }
    if (!error.empty()) out.back().set_error(error);
    return out;
  }

 private:
  // A cell's type goes into one list and its value into the list for that type. The row (7, NULL,
  // 'ab') adds the types VARINT, NULL, STRING, one varint 7 and the bytes "ab\0". Row ends are not
  // marked: a reader finds them from the number of column names.
  static void add_cell(Batch& batch, sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER:
        batch.add_cells(Batch::CELL_VARINT);
        batch.add_varint_cells(sqlite3_column_int64(stmt, c));
        break;
      case SQLITE_FLOAT:
        batch.add_cells(Batch::CELL_FLOAT64);
        batch.add_float64_cells(sqlite3_column_double(stmt, c));
        break;
      case SQLITE_TEXT: {
        batch.add_cells(Batch::CELL_STRING);
        // Text is fetched before its byte count, since the fetch may convert the value and the
        // count must match the result. The NUL added below parts one string from the next.
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        std::string* cells = batch.mutable_string_cells();
        cells->append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        cells->push_back('\0');
        break;
      }
      case SQLITE_BLOB: {
        batch.add_cells(Batch::CELL_BLOB);
        // Each blob is an entry of its own, as its bytes may include the NUL that separates
        // strings.
        const void* blob = sqlite3_column_blob(stmt, c);
        batch.add_blob_cells(std::string(static_cast<const char*>(blob),
                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        break;
      }
      default:
        batch.add_cells(Batch::CELL_NULL);
    }
  }

  // Guards the three fields below. data_ is filled until finish() loads it, a null db_ means
  // nothing is loaded yet, and a non-empty load_error_ marks a failed load.
  std::mutex mutex_;
  std::string data_;
  sqlite3* db_ = nullptr;
  std::string load_error_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  bool rpc = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-D") {
      rpc = true;
    } else if (a == "--http-port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "unexpected argument: " << a << "\n";
      return 2;
    }
  }
  // atoi gives 0 for text that is no number, so a malformed port ends here as well as a missing
  // one.
  if (!rpc || port <= 0) {
    std::cerr << "usage: trace_processor_shell -D --http-port N\n";
    return 2;
  }

  const Options options = read_options();
  Trace trace;
  httplib::Server server;
  std::mutex log_mutex;

  // Logged before the reply goes out (not from the server's logger, which
  // runs after it), so a client that has its answer finds the line written.
  auto log_request = [&](const httplib::Request& req) {
    if (options.log_path.empty()) return;
    std::lock_guard lock(log_mutex);
    // The temporary stream is flushed and closed at the end of this statement, still under the
    // lock, so lines from parallel requests do not mix.
    std::ofstream(options.log_path, std::ios::app)
        << req.method << " " << req.path << " " << req.body.size() << "\n";
  };
  // The configured refusals, checked before a handler does its work.
  auto refused = [&](const httplib::Request& req, httplib::Response& res) {
    // Logging comes first, so refused requests are recorded too. The size limit then wins over a
    // configured failure; with a limit of 10, a body of 10 bytes passes and one of 11 gets 413.
    log_request(req);
    if (options.max_body > 0 && static_cast<long long>(req.body.size()) > options.max_body) {
      res.status = 413;
      return true;
    }
    auto f = options.failures.find(req.path);
    if (f == options.failures.end()) return false;
    res.status = f->second.status;
    res.set_content(f->second.body, "text/plain");
    return true;
  };

  server.Get("/status", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    res.set_content("", "application/x-protobuf");
  });
  server.Post("/parse", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    standin::AppendTraceDataResult result;
    // A refused fixture is reported inside the result message, not through the HTTP status.
    std::string error = trace.append(req.body);
    if (!error.empty()) result.set_error(error);
    result.set_total_bytes_parsed(trace.bytes());
    res.set_content(result.SerializeAsString(), "application/x-protobuf");
  });
  server.Get("/notify_eof", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    // A load failure does not show in this reply; it comes back as the error of each later /query.
    trace.finish();
    res.set_content("", "application/x-protobuf");
  });
  server.Post("/query", [&](const httplib::Request& req, httplib::Response& res) {
    if (refused(req, res)) return;
    standin::QueryArgs args;
    if (!args.ParseFromString(req.body)) {
      res.status = 400;
      res.set_content("bad QueryArgs", "text/plain");
      return;
    }
    std::string body;
    // The messages are joined without length prefixes. Protobuf parses such a run as one message,
    // with repeated fields such as the batches appended in order.
    for (const auto& message : trace.query(args.sql_query(), options.rows_per_message)) {
      body += message.SerializeAsString();
    }
    res.set_content(body, "application/x-protobuf");
  });

  // Blocks while serving, so the locals of main that the handlers hold by reference outlive their
  // calls.
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  return 0;
}
