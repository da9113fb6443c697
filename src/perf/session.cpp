#include "perf/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "perf/error.hpp"
#include "perf/traces.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace vorn::perf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "vorn_lib::core::perf";

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

// One /parse reply: a refusal by status or by its error text is a failed
// load, never a trace that loaded empty. Gives total_bytes_parsed.
std::optional<std::int64_t> check_parse_reply(const HttpReply& reply) {
  const bool ok_status = reply.status >= 200 && reply.status <= 299;
  AppendTraceDataResult result;
  try {
    result = decode_append_trace_data_result(reply.body);
  } catch (const ProtoDecodeError& e) {
    if (!ok_status) {
      throw PerfError::load_failed(
          fmt::format("the trace processor answered HTTP status {}", reply.status));
    }
    throw PerfError::protocol_error(fmt::format("Failed to decode response: {}", e.what()));
  }
  if (result.error && !result.error->empty()) throw PerfError::load_failed(*result.error);
  if (!ok_status) {
    throw PerfError::load_failed(
        fmt::format("the trace processor answered HTTP status {}", reply.status));
  }
  return result.total_bytes_parsed;
}

// IoError with the system's error as its cause.
[[noreturn]] void throw_io_error(std::string_view what, const fs::path& path) {
  const int err = errno;
  std::system_error cause(err, std::generic_category(),
                          fmt::format("failed to {} `{}`", what, path.string()));
  try {
    throw cause;
  } catch (const std::system_error&) {
    std::throw_with_nested(PerfError::io_error(cause.what()));
  }
}

// The trace file opened for reading. Only a regular file is a trace: a FIFO
// would never end and a device may stream without end.
platform::FileHandle open_trace(const fs::path& trace) {
  try {
    return platform::open_regular_file(trace);
  } catch (const platform::FsError& e) {
    if (e.code() == std::errc::is_a_directory) {
      errno = EISDIR;
      throw_io_error("read file", trace);
    }
    std::throw_with_nested(PerfError::io_error(e.what()));
  }
}

// What tells one trace file from another at the same name: a new capture
// written over it, or another file put in its place, changes at least one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The identity of the file the path names now, its links followed as the
// trace's open follows them; nothing when it cannot be read.
std::optional<FileIdentity> identity_at(const fs::path& trace) {
  struct stat st {};
  if (::stat(trace.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace

void TraceProcessor::send_trace(std::uint16_t port, const fs::path& trace) const {
  platform::FileHandle file = open_trace(trace);
  // A real trace processor refuses very large request bodies, so the trace
  // goes in pieces; an empty trace still goes as one (empty) request. Most
  // traces are far smaller than a piece: the buffer is one byte larger than
  // the trace, so that its first read is short and ends the loop.
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(trace, size_error);
  const std::size_t buffer_size =
      size_error || size >= kParseChunkBytes ? kParseChunkBytes : static_cast<std::size_t>(size) + 1;
  std::string chunk(buffer_size, '\0');
  std::optional<std::int64_t> parsed;
  bool first = true;
  while (true) {
    std::size_t got = 0;
    while (got < chunk.size()) {
      ssize_t n = ::read(file.get(), chunk.data() + got, chunk.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_io_error("read file", trace);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0 && !first) break;
    first = false;
    parsed = check_parse_reply(client_.post(port, "/parse", std::string_view(chunk.data(), got)));
    if (got < chunk.size()) break;
  }
  client_.get(port, "/notify_eof");
  log::info(kLog, "Trace loaded successfully ({} bytes)", parsed.value_or(0));
}

void TraceProcessor::load_trace(const fs::path& trace) const {
  if (!has_metadata(trace)) throw PerfError::trace_not_found(trace.string());
  log::info(kLog, "Loading trace: {}", util::debug_quote(trace.string()));
  auto [port, generation] = current();
  try {
    send_trace(port, trace);
  } catch (const PerfError& e) {
    if (e.kind() == PerfError::Kind::IoError) throw;
    fail_request(e, generation);
  }
  std::lock_guard lock(mutex_);
  trace_ = trace;
}

struct TraceSessions::State {
  struct Entry {
    std::shared_ptr<TraceProcessor> processor;
    FileIdentity loaded;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> map;

  // The key's processor while the trace file is still the one it loaded.
  std::shared_ptr<TraceProcessor> cached(const std::string& key, const fs::path& trace) {
    const auto now = identity_at(trace);
    if (!now) return nullptr;
    std::lock_guard lock(mutex);
    auto it = map.find(key);
    return it == map.end() || it->second.loaded != *now ? nullptr : it->second.processor;
  }

  // Starts and loads outside the lock; a failed load ends the new processor
  // (its last holder goes) and leaves the map as it was.
  std::shared_ptr<TraceProcessor> load(const std::string& key, const fs::path& trace) {
    // What is no trace is refused before a processor starts for it. The
    // identity is taken before the load, so that a file changed during it is
    // loaded again by the next call.
    FileIdentity identity;
    {
      platform::FileHandle file = open_trace(trace);
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) throw_io_error("read file", trace);
      identity = identity_of(st);
    }
    auto processor = TraceProcessor::start();
    processor->load_trace(trace);
    std::lock_guard lock(mutex);
    map[key] = Entry{processor, identity};
    return processor;
  }
};

TraceSessions::TraceSessions() : state_(std::make_shared<State>()) {}

std::shared_ptr<TraceProcessor> TraceSessions::get_or_load(const std::string& session_id) const {
  // Looked up on every call: a removed trace is not found, whatever was kept.
  fs::path trace = find_trace_file(session_id);
  if (auto hit = state_->cached(session_id, trace)) return hit;
  return state_->load(session_id, trace);
}

std::shared_ptr<TraceProcessor> TraceSessions::get_or_load_path(const std::string& path) const {
  if (!has_metadata(path)) {
    throw PerfError::trace_not_found(fmt::format("Trace file not found at path: {}", path));
  }
  if (auto hit = state_->cached(path, path)) return hit;
  return state_->load(path, path);
}

}  // namespace vorn::perf
