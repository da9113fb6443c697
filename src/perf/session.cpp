#include "perf/session.hpp"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "perf/error.hpp"
#include "perf/traces.hpp"
#include "platform/fs.hpp"

namespace vorn::perf {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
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
