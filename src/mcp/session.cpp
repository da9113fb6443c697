/*
 * Serves JSON-RPC over a pair of descriptors, one message per line. serve_stdio does the handshake
 * on the caller's thread, then hands the same reader and a shared SessionState to a loop thread.
 * That loop reads and classifies lines, gives each request a detached thread of its own and
 * handles notifications in place. Request threads write their answers themselves, one at a time
 * under the output lock, so answers go out in finishing order. When input ends, the loop waits a
 * limited time for the running calls, records how many are left and closes the output.
 */
#include "mcp/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "mcp/logging.hpp"

namespace vorn::mcp {

namespace {

constexpr std::string_view kTarget = "vorn_lib::mcp::session";
// Also works as a marker: run_request compares the error of a write with this text to tell a
// closed output from a real write failure.
constexpr std::string_view kClosed = "Transport is closed";

template <typename... A>
void slog(log::Level level, fmt::format_string<A...> f, A&&... args) {
  mcp_log(kTarget, level, f, std::forward<A>(args)...);
}

// Input lines, read as they come; no limit on a line's length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; none at end of input. A read
  // failure is logged and ends the input like its end.
  std::optional<std::string> next() {
    while (true) {
      // The search resumes at scanned_, so bytes already known to hold no line feed are not
      // searched again. If "ab" arrives first, scanned_ becomes 2; after "c\n" the search starts
      // there, finds 3, returns "abc" and sets both offsets to 4.
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        // Consumed bytes are dropped only when they exceed 64 KiB and make up more than half of
        // the buffer, which keeps short lines from each moving the rest. With start_ at 70000, a
        // buffer of 100000 is compacted and one of 200000 is not.
        if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
          buffer_.erase(0, start_);
          start_ = scanned_ = 0;
        }
        return line;
      }
      scanned_ = buffer_.size();
      if (eof_) {
        // Bytes after the last line feed still count as a line: they are returned once, and the
        // following call finds start_ at the end and reports the end of input.
        if (start_ == buffer_.size()) return std::nullopt;
        std::string line = buffer_.substr(start_);
        start_ = scanned_ = buffer_.size();
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        slog(log::Level::Error, "Error reading from stream: {}", std::strerror(errno));
        eof_ = true;
      } else if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  // Bytes before start_ have been returned already. scanned_ is never below start_, and no line
  // feed lies between the two.
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

// Shared by the loop thread and every request thread, each holding a shared_ptr, so it outlives
// the McpSession while a call still runs. write_mutex covers the output and mutex covers the call
// bookkeeping; no function here holds both at once, and keeping it so rules out a deadlock between
// them.
struct SessionState {
  std::shared_ptr<McpServer> server;
  std::shared_ptr<const OrderedJson> peer;
  int out_fd = 1;

  // One message at a time on the output, and none once it is closed.
  std::mutex write_mutex;
  bool closed = false;

  std::mutex mutex;
  std::condition_variable cv;
  struct InFlight {
    // Tells apart calls that used the same id. If id 1 (serial 0) is cancelled and the client
    // sends id 1 again (serial 1), the first call's thread finds serial 1 on finishing and leaves
    // the newer entry alone.
    std::uint64_t serial;
    std::stop_source cancel;
  };
  std::map<std::string, InFlight> in_flight;  // by the id's JSON text
  std::uint64_t next_serial = 0;
  // Counts request threads until their write has returned. This differs from the size of
  // in_flight, whose entries go earlier, on cancellation or just before the answer is written.
  std::size_t running = 0;
  std::size_t abandoned = 0;
  std::exception_ptr failure;

  // The write's error text, or none when the whole line went out.
  std::optional<std::string> write(const OrderedJson& message) {
    std::string line = compact(message);
    line += '\n';
    std::lock_guard lock(write_mutex);
    if (closed) return std::string(kClosed);
    // The lock is held until the whole line is out, because write may take only part of it: if 4
    // of 10 bytes go out, the other 6 must follow before another thread's message.
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fmt::format("Transport [stdio] error: {}", std::strerror(errno));
      if (n == 0) return std::string("failed to write frame to transport");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // Closes the output to further messages. The descriptor stays open on
  // /dev/null, so that nothing opened later can take its number.
  void close_output() {
    std::lock_guard lock(write_mutex);
    closed = true;
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, out_fd);
      ::close(null_fd);
    }
  }
};

namespace {

// A line that is no message gets -32700 with id null; the session goes on.
void answer_unreadable(SessionState& st, std::string_view line, const std::string& error) {
  slog(log::Level::Debug, "Failed to parse message {}: {} | Error: {}", "receive", line, error);
  slog(log::Level::Debug, "Parse error on incoming message: {}", error);
  if (auto e = st.write(error_message(nullptr, kParseError, "Parse error"))) {
    slog(log::Level::Error, "fail to response message error={}", *e);
  }
}

// Handles the lines that carry no message; false for a message.
bool skip_or_answer(SessionState& st, const std::string& line, const LineReading& r) {
  if (r.kind == LineReading::Kind::Skip) {
    if (r.ignored_notification) {
      slog(log::Level::Trace, "Ignoring non-MCP notification '{}' for compatibility",
           *r.ignored_notification);
    }
    return true;
  }
  if (r.kind == LineReading::Kind::ParseError) {
    answer_unreadable(st, line, r.error);
    return true;
  }
  return false;
}

void run_request(const std::shared_ptr<SessionState>& st, const Message& m, std::string key,
                 std::uint64_t serial, std::stop_token cancel) {
  RequestContext context;
  context.id = m.id;
  context.cancel = std::move(cancel);
  context.peer = st->peer;
  OrderedJson params = m.params;
  // The metadata moves into the context, so the handler sees the parameters without it. Only the
  // local copy is changed.
  if (params.is_object() && params.contains("_meta")) {
    context.meta = params["_meta"];
    params.erase("_meta");
  }

  Answer answer;
  try {
    answer = st->server->handle_request(m.method, params, std::move(context));
  } catch (const std::exception& e) {
    answer = ProtocolError{kInternalError, e.what()};
  }

  OrderedJson out;
  if (auto* result = std::get_if<OrderedJson>(&answer)) {
    slog(log::Level::Debug, "response message id={} result={}", compact(m.id), compact(*result));
    out = result_message(m.id, std::move(*result));
  } else {
    const auto& e = std::get<ProtocolError>(answer);
    out = error_message(m.id, e.code, e.message);
    slog(log::Level::Warn, "response error id={} error={}", compact(m.id), compact(out["error"]));
  }
  {
    // The entry goes before the answer is written, so a client that reads the answer and reuses
    // the id cannot meet the old entry.
    std::lock_guard lock(st->mutex);
    auto it = st->in_flight.find(key);
    if (it != st->in_flight.end() && it->second.serial == serial) {
      it->second.cancel.request_stop();
      st->in_flight.erase(it);
    }
  }
  auto error = st->write(out);
  std::lock_guard lock(st->mutex);
  // Once the session has closed its output, a late answer is dropped quietly.
  if (error && *error != kClosed) slog(log::Level::Error, "fail to response message error={}", *error);
  // Lowered only after the write, since the drain in session_loop takes zero to mean that no
  // answer is still on its way out.
  --st->running;
  st->cv.notify_all();
}

void start_request(const std::shared_ptr<SessionState>& st, const Message& m) {
  slog(log::Level::Debug, "received request id={} request={}", compact(m.id), compact(m.body));
  std::string key = compact(m.id);
  std::stop_token token;
  std::uint64_t serial;
  {
    // Entry and count must exist before the thread starts; a quick call could otherwise finish
    // first and lower running below zero, which wraps.
    std::lock_guard lock(st->mutex);
    serial = st->next_serial++;
    auto& slot = st->in_flight[key];
    slot = {serial, std::stop_source()};
    token = slot.cancel.get_token();
    ++st->running;
  }
  try {
    // std::thread copies its arguments, so the references run_request takes refer to the thread's
    // own copies and not to the loop's message, which is gone by the next line.
    std::thread(run_request, st, m, key, serial, token).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(st->mutex);
      // No thread was started, so the bookkeeping is undone here and the client still gets an
      // answer for its id.
      st->in_flight.erase(key);
      --st->running;
    }
    if (auto err = st->write(error_message(m.id, kInternalError, e.what()))) {
      slog(log::Level::Error, "fail to response message error={}", *err);
    }
  }
}

void handle_notification(const std::shared_ptr<SessionState>& st, const Message& m) {
  slog(log::Level::Info, "received notification notification={}", compact(m.body));
  if (m.method == "notifications/cancelled") {
    const OrderedJson& id = m.params["requestId"];
    std::string reason = m.params.contains("reason") && m.params["reason"].is_string()
                             ? m.params["reason"].get<std::string>()
                             : std::string();
    std::lock_guard lock(st->mutex);
    auto it = st->in_flight.find(compact(id));
    if (it != st->in_flight.end()) {
      // request_stop runs registered stop callbacks on this thread while mutex is held, so such a
      // callback must not lock it. The call is only asked to stop: its thread still writes an
      // answer when the handler returns.
      it->second.cancel.request_stop();
      st->in_flight.erase(it);
      slog(log::Level::Info, "cancelled id={} reason={}", compact(id), reason);
    }
  }
  st->server->handle_notification(m.method, st->peer);
}

void session_loop(const std::shared_ptr<SessionState>& st, LineReader& reader,
                  std::chrono::milliseconds drain_limit) {
  while (auto line = reader.next()) {
    LineReading r = read_line(*line);
    if (skip_or_answer(*st, *line, r)) continue;
    const Message& m = r.message;
    slog(log::Level::Trace, "new event evt={}", compact(m.body));
    switch (m.kind) {
      case MessageKind::Request:
        start_request(st, m);
        break;
      case MessageKind::Notification:
        handle_notification(st, m);
        break;
      case MessageKind::Response:
        // The server sends no requests, so no answer is awaited.
        break;
      case MessageKind::Error:
        if (m.id.is_null()) {
          slog(log::Level::Debug, "received id-less peer error error={}", compact(m.body["error"]));
        }
        break;
    }
  }
  slog(log::Level::Info, "input stream terminated");

  std::unique_lock lock(st->mutex);
  // False means the limit passed with calls still running. They are not asked to stop; they are
  // counted as abandoned and the output is closed.
  if (!st->cv.wait_for(lock, drain_limit, [&] { return st->running == 0; })) {
    slog(log::Level::Warn, "timed out draining in-flight responses");
  }
  st->abandoned = st->running;
  lock.unlock();
  st->close_output();
  slog(log::Level::Info, "serve finished quit_reason=closed");
}

}  // namespace

McpSession::~McpSession() {
  // The loop holds what it uses; one that was never waited for ends with the
  // input on its own.
  if (loop_.joinable()) loop_.detach();
}

void McpSession::wait() {
  // Joining first makes it sound to read failure without a lock, as the loop thread sets it before
  // ending.
  if (loop_.joinable()) loop_.join();
  if (state_->failure) std::rethrow_exception(state_->failure);
}

std::size_t McpSession::abandoned_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

std::unique_ptr<McpSession> serve_stdio(std::shared_ptr<McpServer> server,
                                        SessionOptions options) {
  auto st = std::make_shared<SessionState>();
  st->server = std::move(server);
  st->out_fd = options.output_fd;
  auto reader = std::make_shared<LineReader>(options.input_fd);

  // For answers the handshake depends on, a failed write ends it with an exception; a failed
  // "method not found" answer below is only logged.
  auto write_or_fail = [&](const OrderedJson& message, const char* when) {
    if (auto e = st->write(message)) {
      throw McpHandshakeError(McpHandshakeError::Kind::WriteFailed,
                              fmt::format("Send message error {}, when {}", *e, when));
    }
  };

  Message init;
  while (true) {
    auto line = reader->next();
    if (!line) {
      throw McpHandshakeError(McpHandshakeError::Kind::InputClosed,
                              "connection closed: initialize request");
    }
    LineReading r = read_line(*line);
    if (skip_or_answer(*st, *line, r)) continue;
    Message& m = r.message;
    if (m.kind == MessageKind::Request && m.method == "ping") {
      write_or_fail(result_message(m.id, OrderedJson::object()), "sending pre-init ping response");
      continue;
    }
    if (m.kind == MessageKind::Request && m.method == "initialize") {
      init = std::move(m);
      break;
    }
    if (m.kind == MessageKind::Request) {
      // Clients that probe before initializing get "method not found" and
      // may still initialize afterwards.
      if (auto e = st->write(error_message(m.id, kMethodNotFound, m.method))) {
        slog(log::Level::Error, "fail to response message error={}", *e);
      }
      continue;
    }
    // Reached by notifications, responses and errors: before initialize, only requests and lines
    // without a message are tolerated.
    throw McpHandshakeError(McpHandshakeError::Kind::NotInitializeRequest,
                            "expect initialized request, but received: " + compact(m.body));
  }

  // Set before the loop thread exists and not changed afterwards, so request threads read it
  // without a lock.
  st->peer = std::make_shared<const OrderedJson>(init.params);
  OrderedJson info = st->server->get_info();
  info["protocolVersion"] =
      negotiate_version(init.params["protocolVersion"].get<std::string>(), kLatestProtocolVersion);
  write_or_fail(result_message(init.id, std::move(info)), "sending initialize response");
  slog(log::Level::Info, "Service initialized as server peer_info={}", compact(init.params));

  std::unique_ptr<McpSession> session(new McpSession());
  session->state_ = st;
  auto drain = options.drain_limit;
  // The loop must go on with the handshake's reader, whose buffer may already hold lines that
  // arrived together with the initialize request.
  session->loop_ = std::thread([st, reader, drain] {
    try {
      session_loop(st, *reader, drain);
    } catch (...) {
      st->failure = std::current_exception();
      st->close_output();
    }
  });
  return session;
}

}  // namespace vorn::mcp
