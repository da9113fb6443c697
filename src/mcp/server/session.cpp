#include "mcp/server/session.hpp"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mcp/logging.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "telemetry/command_record.hpp"

namespace vorn::mcp::server {

namespace {

constexpr std::string_view kSessionLog = "vorn_lib::mcp::session";
constexpr std::string_view kClosed = "Transport is closed";

// What a client can make the server hold. Answers waiting to be written: while
// they exceed these, input is not read and finished calls wait to hand theirs
// over (one answer larger than the bound still passes, alone).
constexpr std::size_t kMaxWaitingAnswerBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxWaitingAnswers = 64;
// Tool calls run on at most this many workers; the rest wait in a queue,
// and input is not read while that queue is full.
constexpr std::size_t kMaxWorkers = 16;
constexpr std::size_t kMaxQueuedCalls = 256;
constexpr std::size_t kMaxQueuedCallBytes = std::size_t{64} << 20;
// A client that has closed its input and takes none of its answers for this
// long is gone or stuck: the session ends, with the children it started,
// instead of waiting for it for ever. A live client takes an answer within
// moments (even an 8 MiB one); a session whose client still reads is never
// cut short by this. It holds for every answer the session waits to hand
// over or write itself: those of the handshake, of unreadable lines and of
// the requests answered on the loop thread.
constexpr std::chrono::seconds kStalledClientLimit{10};
// The limit as this process has it (VORN_MCP_STALLED_CLIENT_MS sets another;
// the words still name kStalledClientLimit's).
std::chrono::milliseconds stalled_client_limit() {
  static const auto limit =
      platform::env_milliseconds("VORN_MCP_STALLED_CLIENT_MS", kStalledClientLimit);
  return limit;
}
// How often a wait for the client looks at its input and its progress.
constexpr std::chrono::milliseconds kStallLook{200};
constexpr std::string_view kStalledText =
    "Transport [stdio] error: the client has closed its input and taken no answer for 10 s";

template <typename... A>
void slog(log::Level level, fmt::format_string<A...> f, A&&... args) {
  mcp_log(kSessionLog, level, f, std::forward<A>(args)...);
}

// Renderings of whole messages for the log are built only when they are
// written: a message can be large.
bool logging(log::Level level) {
  return log::enabled(kSessionLog, level);
}

// What a session thread caught instead of ending with it.
void log_dropped(std::string_view where, std::string_view what) noexcept {
  try {
    slog(log::Level::Error, "{} failed: {}", where, what);
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

// Runs one step of a session thread's loop (a line to write, a call to run):
// what it throws is logged and goes no further, so the thread stays for the
// next step.
template <typename Step>
void run_step(std::string_view where, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    log_dropped(where, e.what());
  } catch (...) {
    log_dropped(where, "an exception of no known type");
  }
}

// Input lines, read as they come into one buffer. The buffer grows with a
// long line by realloc (the system moves a large block without copying it)
// and is given back once that line is done.
class LineReader {
 public:
  struct Line {
    bool too_long = false;  // longer than the limit: read past, not kept
    std::string_view text;  // valid until the next call
  };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}
  ~LineReader() { std::free(data_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; none at end of input. A read
  // failure is logged and ends the input like its end. A line longer than
  // the limit is reported as soon as it is known to be, and the rest of it
  // is skipped up to its line feed.
  std::optional<Line> next() {
    if (start_ == size_) {
      start_ = scanned_ = size_ = 0;
      shrink();
    }
    while (true) {
      if (!skipping_) {
        if (auto line = take_line()) return line;
        if (size_ - start_ > max_line_) return drop_long_line();
        if (eof_) {
          if (start_ == size_) return std::nullopt;
          Line last{false, std::string_view(data_ + start_, size_ - start_)};
          start_ = scanned_ = size_;
          return last;
        }
      } else if (eof_) {
        return std::nullopt;
      }
      fill();
    }
  }

 private:
  static constexpr std::size_t kReadSize = std::size_t{64} << 10;
  // A buffer larger than this is given back once it is mostly empty.
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

  std::optional<Line> take_line() {
    if (scanned_ == size_) return std::nullopt;
    const void* nl = std::memchr(data_ + scanned_, '\n', size_ - scanned_);
    if (!nl) {
      scanned_ = size_;
      return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data_);
    Line line{false, std::string_view(data_ + start_, end - start_)};
    start_ = scanned_ = end + 1;
    if (line.text.size() > max_line_) return Line{true, {}};
    return line;
  }

  Line drop_long_line() {
    start_ = scanned_ = size_ = 0;
    skipping_ = true;
    shrink();
    return Line{true, {}};
  }

  void fill() {
    if (skipping_) {
      start_ = scanned_ = size_ = 0;
    } else if (start_ > 0) {
      std::memmove(data_, data_ + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
      shrink();
    }
    reserve(kReadSize);
    ssize_t n = ::read(fd_, data_ + size_, kReadSize);
    if (n < 0 && errno == EINTR) return;
    if (n < 0) {
      slog(log::Level::Error, "Error reading from stream: {}", std::strerror(errno));
      eof_ = true;
      return;
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    const auto got = static_cast<std::size_t>(n);
    if (!skipping_) {
      size_ += got;
      return;
    }
    const void* nl = std::memchr(data_, '\n', got);
    if (!nl) return;
    const auto after = static_cast<std::size_t>(static_cast<const char*>(nl) - data_) + 1;
    std::memmove(data_, data_ + after, got - after);
    size_ = got - after;
    skipping_ = false;
  }

  void reserve(std::size_t extra) {
    if (capacity_ - size_ >= extra) return;
    std::size_t want = std::max(capacity_ * 2, size_ + extra);
    void* grown = std::realloc(data_, want);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = want;
  }

  void shrink() {
    if (capacity_ <= kKeepBytes || size_ > capacity_ / 4) return;
    std::size_t want = std::max(size_ + kReadSize, kReadSize * 2);
    if (void* smaller = std::realloc(data_, want)) {
      data_ = static_cast<char*>(smaller);
      capacity_ = want;
    }
  }

  int fd_;
  std::size_t max_line_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // where the current line begins
  std::size_t scanned_ = 0;  // searched for a line feed up to here
  bool skipping_ = false;    // inside a line that was too long
  bool eof_ = false;
};

// A request taken from the input, waiting for its turn or running.
struct Job {
  Message message;
  std::string key;  // the id's JSON text
  std::uint64_t serial = 0;
  std::stop_token cancel;
  std::size_t bytes = 0;  // counted in the queue: its line and its nodes
};

}  // namespace

struct SessionState {
  std::shared_ptr<McpServer> server;
  std::shared_ptr<const OrderedJson> peer;
  int out_fd = 1;
  int in_fd = 0;
  // Input from a regular file or a device other than a terminal: nobody
  // writes more of it, so it counts as closed from the start.
  bool input_without_writer = false;
  // The thread that reads the input once the handshake is done; its waits
  // for the client are bounded by the stall rule.
  std::thread::id loop_thread;
  // Set once the client has closed its input and taken no answer for
  // kStalledClientLimit: the session then reads nothing more.
  std::atomic<bool> stalled{false};

  std::mutex mutex;
  // Each waiter has its own condition, so that a change wakes only those
  // it concerns: a burst of calls then costs no wake-up of every worker for
  // every answer. `cv`: room for input and answers, the end's drain and a
  // stalled client; `work`: the workers, for a queued call; `answer`: the
  // writer, for an answer to write. Closing announces on all three.
  std::condition_variable cv;
  std::condition_variable work;
  std::condition_variable answer;
  struct InFlight {
    std::uint64_t serial;
    std::stop_source cancel;
  };
  std::map<std::string, InFlight> in_flight;  // by the id's JSON text
  std::uint64_t next_serial = 0;
  // Requests taken from the input whose answer has not been handed to the
  // writer yet: waiting for a worker, running, or waiting for room.
  std::size_t running = 0;
  std::deque<Job> jobs;  // tool calls waiting for a worker
  std::size_t job_bytes = 0;
  std::size_t workers = 0;
  std::size_t idle_workers = 0;
  // Whole lines waiting for the writer, and whether it is writing one; the
  // bytes count the one it writes too.
  std::deque<std::string> answers;
  std::size_t answer_bytes = 0;
  bool writing = false;
  // Grows with every answer handed to the writer and every write: whether
  // the client still takes its answers.
  std::uint64_t progress = 0;
  // After the handshake only the writer thread writes.
  bool queued_output = false;
  bool closed = false;
  std::size_t abandoned = 0;
  std::exception_ptr failure;
  std::vector<std::thread> threads;  // the workers and the writer

  // Whether the client has closed its end of the input (a pipe or socket
  // without writer), whatever is still unread in it.
  bool input_closed() const {
    if (input_without_writer) return true;
    pollfd p{in_fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
  }

  // Writes one message's text and its line feed; the error text, or none
  // when the whole line went out. A reader that went away is a failed
  // write, never the end of the process. A bounded write goes in pieces the
  // output takes without blocking, and gives up by the stall rule.
  std::optional<std::string> write_line(std::string_view text, bool bounded = false) {
    for (std::string_view part : {text, std::string_view("\n")}) {
      while (!part.empty()) {
        std::string_view piece = part;
        if (bounded) {
          if (!wait_writable()) return std::string(kStalledText);
          piece = part.substr(0, PIPE_BUF);
        }
        ssize_t n = platform::write_without_sigpipe(out_fd, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fmt::format("Transport [stdio] error: {}", std::strerror(errno));
        if (n == 0) return std::string("failed to write frame to transport");
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return std::nullopt;
  }

  // Until the output takes at least a pipe's atomic write; false once the
  // session is stalled.
  bool wait_writable() {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> closed_since;
    while (!stalled.load()) {
      pollfd p{out_fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(kStallLook.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the write tells why
      if (!closed_since) {
        if (input_closed()) closed_since = Clock::now();
      } else if (Clock::now() - *closed_since >= stalled_client_limit()) {
        stalled = true;
      }
    }
    return false;
  }

  // Points the output at /dev/null, so that nothing opened later can take
  // its number and a writer still blocked on the old one harms nothing.
  void close_output() const { platform::point_at_null(out_fd); }
};

namespace {

// Waits on the session's condition (its lock held) until `ready`; false once
// the client has closed its input and, for kStalledClientLimit, taken none of
// its answers: the session is stalled then, and every such wait gives up.
template <typename Ready>
bool wait_unless_stalled(SessionState& st, std::unique_lock<std::mutex>& lock, Ready ready) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stalled_since;
  std::uint64_t seen = st.progress;
  while (!st.cv.wait_for(lock, kStallLook, ready)) {
    if (st.stalled) return false;
    if (!stalled_since) {
      if (st.input_closed()) stalled_since = Clock::now();
      seen = st.progress;
    } else if (st.progress != seen) {
      seen = st.progress;
      stalled_since = Clock::now();
    } else if (Clock::now() - *stalled_since >= stalled_client_limit()) {
      st.stalled = true;
      st.cv.notify_all();
      return false;
    }
  }
  return true;
}

// Hands one line to the writer, waiting while the answers already waiting
// are too many or too large; on the loop thread no longer than the stall
// rule allows (the line is then dropped). Once the session has closed its
// output the line is dropped quietly.
void queue_line(SessionState& st, std::string line) {
  std::unique_lock lock(st.mutex);
  auto fits = [&] {
    return st.closed || st.answers.empty() ||
           (st.answers.size() < kMaxWaitingAnswers &&
            st.answer_bytes + line.size() <= kMaxWaitingAnswerBytes);
  };
  if (std::this_thread::get_id() == st.loop_thread) {
    if (!wait_unless_stalled(st, lock, fits)) return;
  } else {
    st.cv.wait(lock, fits);
  }
  if (st.closed) return;
  st.answer_bytes += line.size();
  st.answers.push_back(std::move(line));
  ++st.progress;
  st.answer.notify_one();
}

// Before the handshake is done the caller writes; afterwards the writer.
void send(SessionState& st, std::string line) {
  bool queued;
  {
    std::lock_guard lock(st.mutex);
    queued = st.queued_output;
  }
  if (queued) return queue_line(st, std::move(line));
  if (auto e = st.write_line(line, true)) {
    slog(log::Level::Error, "fail to response message error={}", *e);
  }
}

void writer_loop(const std::shared_ptr<SessionState>& st) {
  std::unique_lock lock(st->mutex);
  while (true) {
    st->answer.wait(lock, [&] { return st->closed || !st->answers.empty(); });
    if (st->closed) return;
    std::string line = std::move(st->answers.front());
    st->answers.pop_front();
    st->writing = true;
    lock.unlock();
    run_step("writer", [&] {
      auto error = st->write_line(line);
      if (error) slog(log::Level::Error, "fail to response message error={}", *error);
    });
    const std::size_t size = line.size();
    line = std::string();
    lock.lock();
    st->writing = false;
    ++st->progress;
    st->answer_bytes -= size;
    st->cv.notify_all();
  }
}

// A line that is no message gets -32700 with id null; the session goes on.
void answer_unreadable(SessionState& st, std::string_view line, const std::string& error) {
  slog(log::Level::Debug, "Failed to parse message {}: {} | Error: {}", "receive", line, error);
  slog(log::Level::Debug, "Parse error on incoming message: {}", error);
  send(st, compact(error_message(nullptr, kParseError, "Parse error")));
}

void answer_too_long(SessionState& st) {
  answer_unreadable(st, "(not kept)",
                    fmt::format("the line is longer than {} bytes", kMaxLineBytes));
}

// Handles the lines that carry no message; false for a message.
bool skip_or_answer(SessionState& st, std::string_view line, const LineReading& r) {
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
  if (r.kind == LineReading::Kind::InvalidParams) {
    // Answered under its own id: its sender waits on that, not on an id-less error.
    slog(log::Level::Debug, "Invalid params of request {}: {}", compact(r.message.id), r.error);
    const ProtocolError e = parameter_error(r.error);
    send(st, compact(error_message(r.message.id, e.code, e.message)));
    return true;
  }
  return false;
}

// A request's answer as its line.
std::string answer_line(const OrderedJson& id, Answer answer) {
  OrderedJson out;
  if (auto* result = std::get_if<OrderedJson>(&answer)) {
    if (logging(log::Level::Debug)) {
      slog(log::Level::Debug, "response message id={} result={}", compact(id), compact(*result));
    }
    out = result_message(id, std::move(*result));
  } else {
    const auto& e = std::get<ProtocolError>(answer);
    out = error_message(id, e.code, e.message);
    if (logging(log::Level::Warn)) {
      slog(log::Level::Warn, "response error id={} error={}", compact(id), compact(out["error"]));
    }
  }
  return compact(out);
}

// Turns a request's answer into its line and hands it to the writer. Whatever
// fails on the way, the request no longer counts as running: the end's drain
// never waits for an answer that cannot come.
void finish_request(const std::shared_ptr<SessionState>& st, const OrderedJson& id,
                    const std::string& key, std::uint64_t serial, Answer answer) {
  struct Finished {
    SessionState& st;
    ~Finished() {
      std::lock_guard lock(st.mutex);
      // Only the end's drain waits for this, for none left running.
      if (--st.running == 0) st.cv.notify_all();
    }
  } finished{*st};
  {
    std::lock_guard lock(st->mutex);
    auto it = st->in_flight.find(key);
    if (it != st->in_flight.end() && it->second.serial == serial) {
      it->second.cancel.request_stop();
      st->in_flight.erase(it);
    }
  }
  std::string line;
  try {
    line = answer_line(id, std::move(answer));
  } catch (const std::exception& e) {
    // The caller still hears that its request failed.
    log_dropped("answer", e.what());
    try {
      line = compact(error_message(id, kInternalError, e.what()));
    } catch (const std::exception&) {
      return;
    }
  }
  queue_line(*st, std::move(line));
}

void run_request(const std::shared_ptr<SessionState>& st, Job job) {
  Message& m = job.message;
  Answer answer;
  try {
    RequestContext context;
    context.id = m.id;
    context.cancel = std::move(job.cancel);
    context.peer = st->peer;
    OrderedJson params = m.take_params();
    if (params.is_object()) {
      auto meta = params.find("_meta");
      if (meta != params.end()) {
        context.meta = std::move(*meta);
        params.erase(meta);
      }
    }
    answer = st->server->handle_request(m.method, std::move(params), std::move(context));
  } catch (const std::exception& e) {
    answer = ProtocolError{kInternalError, e.what()};
  } catch (...) {
    answer = ProtocolError{kInternalError, "the request failed with an exception of no known type"};
  }
  finish_request(st, m.id, job.key, job.serial, std::move(answer));
}

void worker_loop(const std::shared_ptr<SessionState>& st) {
  std::unique_lock lock(st->mutex);
  while (true) {
    st->work.wait(lock, [&] { return st->closed || !st->jobs.empty(); });
    // A signal that ends the process lets no queued call start.
    if (st->closed || platform::process_exiting()) return;
    Job job = std::move(st->jobs.front());
    st->jobs.pop_front();
    st->job_bytes -= job.bytes;
    --st->idle_workers;
    st->cv.notify_all();
    lock.unlock();
    run_step("worker", [&] { run_request(st, std::move(job)); });
    lock.lock();
    ++st->idle_workers;
  }
}

// Queues a tool call for the pool, adding a worker while every worker is
// busy and the pool is not full.
void enqueue(const std::shared_ptr<SessionState>& st, Job job) {
  std::unique_lock lock(st->mutex);
  st->job_bytes += job.bytes;
  st->jobs.push_back(std::move(job));
  if (st->jobs.size() > st->idle_workers && st->workers < kMaxWorkers) {
    try {
      st->threads.emplace_back([st] { worker_loop(st); });
      ++st->workers;
      ++st->idle_workers;
    } catch (const std::system_error& e) {
      if (st->workers == 0) {
        // No worker to run it: the call is answered with the reason.
        Job failed = std::move(st->jobs.back());
        st->jobs.pop_back();
        st->job_bytes -= failed.bytes;
        lock.unlock();
        finish_request(st, failed.message.id, failed.key, failed.serial,
                       ProtocolError{kInternalError, e.what()});
        return;
      }
    }
  }
  st->work.notify_one();
}

// Tool calls go to the pool; every other request is answered at once, here.
void start_request(const std::shared_ptr<SessionState>& st, Message&& m, std::size_t bytes) {
  if (logging(log::Level::Debug)) {
    slog(log::Level::Debug, "received request id={} request={}", compact(m.id), compact(m.body));
  }
  Job job;
  job.key = compact(m.id);
  job.bytes = bytes;
  {
    std::lock_guard lock(st->mutex);
    job.serial = st->next_serial++;
    auto& slot = st->in_flight[job.key];
    slot = {job.serial, std::stop_source()};
    job.cancel = slot.cancel.get_token();
    ++st->running;
  }
  const bool tool_call = m.method == "tools/call";
  job.message = std::move(m);
  if (tool_call) return enqueue(st, std::move(job));
  run_request(st, std::move(job));
}

void handle_notification(const std::shared_ptr<SessionState>& st, const Message& m) {
  if (logging(log::Level::Info)) {
    slog(log::Level::Info, "received notification notification={}", compact(m.body));
  }
  if (m.method == "notifications/cancelled") {
    const OrderedJson& params = m.params();
    const OrderedJson& id = params.at("requestId");
    auto reason = params.find("reason");
    std::string why =
        reason != params.end() && reason->is_string() ? reason->get<std::string>() : std::string();
    std::lock_guard lock(st->mutex);
    auto it = st->in_flight.find(compact(id));
    if (it != st->in_flight.end()) {
      it->second.cancel.request_stop();
      st->in_flight.erase(it);
      slog(log::Level::Info, "cancelled id={} reason={}", compact(id), why);
    }
  }
  st->server->handle_notification(m.method, st->peer);
}

// Input is read only while the client's earlier requests have room: the
// answers waiting to be written and the calls waiting for a worker within
// their bounds. False when the client has closed its input and stopped
// taking answers: the session then ends without reading the rest.
bool wait_for_room(SessionState& st) {
  auto room = [&] {
    return st.answer_bytes <= kMaxWaitingAnswerBytes && st.answers.size() < kMaxWaitingAnswers &&
           st.jobs.size() < kMaxQueuedCalls &&
           (st.jobs.empty() || st.job_bytes <= kMaxQueuedCallBytes);
  };
  std::unique_lock lock(st.mutex);
  return wait_unless_stalled(st, lock, room);
}

// Closes the output and lets the workers and the writer go: they are
// joined when nothing is left running, else left to end with the process.
void end_session(SessionState& st) {
  std::vector<std::thread> threads;
  bool stuck;
  {
    std::lock_guard lock(st.mutex);
    st.closed = true;
    st.jobs.clear();
    st.answers.clear();
    threads.swap(st.threads);
    stuck = st.abandoned > 0;
  }
  st.cv.notify_all();
  st.work.notify_all();
  st.answer.notify_all();
  st.close_output();
  for (auto& t : threads) {
    if (stuck) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// A message read from the input and what it is counted as in the queue.
struct Incoming {
  Message message;
  std::size_t bytes = 0;
};

// The next message; the lines on the way that carry none are answered or
// dropped. None at end of input, or once the session is stalled.
std::optional<Incoming> next_message(SessionState& st, LineReader& reader) {
  while (!st.stalled) {
    auto line = reader.next();
    if (!line) break;
    if (line->too_long) {
      answer_too_long(st);
      continue;
    }
    LineReading r = read_line(line->text);
    if (skip_or_answer(st, line->text, r)) continue;
    // A queued call holds its message's nodes as well as its texts.
    return Incoming{std::move(r.message), held_message_bytes(line->text.size(), r.values)};
  }
  return std::nullopt;
}

void session_loop(const std::shared_ptr<SessionState>& st, LineReader& reader,
                  std::chrono::milliseconds drain_limit) {
  while (!st->stalled && wait_for_room(*st)) {
    auto incoming = next_message(*st, reader);
    if (!incoming) break;
    Message& m = incoming->message;
    if (logging(log::Level::Trace)) slog(log::Level::Trace, "new event evt={}", compact(m.body));
    switch (m.kind) {
      case MessageKind::Request:
        start_request(st, std::move(m), incoming->bytes);
        break;
      case MessageKind::Notification:
        handle_notification(st, m);
        break;
      case MessageKind::Response:
        // The server sends no requests, so no answer is awaited.
        break;
      case MessageKind::Error:
        if (m.id.is_null() && logging(log::Level::Debug)) {
          slog(log::Level::Debug, "received id-less peer error error={}", compact(m.body.at("error")));
        }
        break;
    }
  }
  if (st->stalled) {
    slog(log::Level::Warn, "input stream closed and no answer taken for {} s: ending the session",
         kStalledClientLimit.count());
    // It has had its time already.
    drain_limit = std::chrono::milliseconds(0);
  } else {
    slog(log::Level::Info, "input stream terminated");
  }

  std::unique_lock lock(st->mutex);
  auto drained = [&] { return st->running == 0 && st->answers.empty() && !st->writing; };
  if (!st->cv.wait_for(lock, drain_limit, drained)) {
    slog(log::Level::Warn, "timed out draining in-flight responses");
  }
  st->abandoned = st->running + st->answers.size() + (st->writing ? 1 : 0);
  lock.unlock();
  end_session(*st);
  slog(log::Level::Info, "serve finished quit_reason=closed");
}

}  // namespace

McpSession::~McpSession() {
  // The loop holds what it uses; one that was never waited for ends with the
  // input on its own.
  if (loop_.joinable()) loop_.detach();
}

void McpSession::wait() {
  if (loop_.joinable()) loop_.join();
  if (state_->failure) std::rethrow_exception(state_->failure);
}

std::size_t McpSession::abandoned_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned;
}

std::unique_ptr<McpSession> serve_stdio(std::shared_ptr<McpServer> server,
                                        SessionOptions options) {
  // Blocks of an answer's size (a query's 8 MiB text, its line) are mapped
  // for themselves and given back when freed. By default the allocator
  // raises this threshold to the size of each such block freed, and the
  // next ones then come from the thread's arena and stay resident there:
  // a worker started for a call held 9 MiB more for the same answer.
  constexpr int kMappedBlockBytes = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  auto st = std::make_shared<SessionState>();
  st->server = std::move(server);
  st->out_fd = options.output_fd;
  st->in_fd = options.input_fd;
  struct stat input {};
  if (::fstat(options.input_fd, &input) == 0) {
    st->input_without_writer = S_ISREG(input.st_mode) || S_ISBLK(input.st_mode) ||
                               (S_ISCHR(input.st_mode) && ::isatty(options.input_fd) == 0);
  }
  auto reader = std::make_shared<LineReader>(options.input_fd, kMaxLineBytes);

  auto write_or_fail = [&](const OrderedJson& message, const char* when) {
    if (auto e = st->write_line(compact(message), true)) {
      throw McpHandshakeError(McpHandshakeError::Kind::WriteFailed,
                              fmt::format("Send message error {}, when {}", *e, when));
    }
  };

  Message init;
  while (true) {
    auto incoming = next_message(*st, *reader);
    if (!incoming && st->stalled) {
      throw McpHandshakeError(
          McpHandshakeError::Kind::WriteFailed,
          fmt::format("Send message error {}, when sending pre-init responses", kStalledText));
    }
    if (!incoming) {
      throw McpHandshakeError(McpHandshakeError::Kind::InputClosed,
                              "connection closed: initialize request");
    }
    Message& m = incoming->message;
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
      send(*st, compact(error_message(m.id, kMethodNotFound, m.method)));
      continue;
    }
    // The message is shown cut as the telemetry record cuts long values: a
    // client's first line may be megabytes long.
    throw McpHandshakeError(McpHandshakeError::Kind::NotInitializeRequest,
                            "expect initialized request, but received: " +
                                telemetry::truncate_telemetry_value({compact(m.body)}).front());
  }

  OrderedJson info = st->server->get_info();
  info["protocolVersion"] = negotiate_version(
      init.params().at("protocolVersion").get<std::string>(), kLatestProtocolVersion);
  write_or_fail(result_message(init.id, std::move(info)), "sending initialize response");
  st->peer = std::make_shared<const OrderedJson>(init.take_params());
  if (logging(log::Level::Info)) {
    slog(log::Level::Info, "Service initialized as server peer_info={}", compact(*st->peer));
  }

  std::unique_ptr<McpSession> session(new McpSession());
  session->state_ = st;
  {
    std::lock_guard lock(st->mutex);
    st->queued_output = true;
    st->threads.emplace_back([st] { writer_loop(st); });
  }
  auto drain = platform::env_milliseconds("VORN_MCP_DRAIN_MS", options.drain_limit);
  session->loop_ = std::thread([st, reader, drain] {
    {
      std::lock_guard lock(st->mutex);
      st->loop_thread = std::this_thread::get_id();
    }
    try {
      session_loop(st, *reader, drain);
    } catch (...) {
      st->failure = std::current_exception();
      {
        std::lock_guard lock(st->mutex);
        st->abandoned = st->running + st->answers.size() + (st->writing ? 1 : 0);
      }
      end_session(*st);
    }
  });
  return session;
}

}  // namespace vorn::mcp::server
