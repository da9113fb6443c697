// Loaded traces: one running trace processor per trace, kept by session id or
// by path for the life of the cache, so that repeated analyses reuse it while
// the trace file is the one it loaded.
#pragma once

#include <memory>
#include <string>

#include "perf/trace_processor.hpp"

namespace vorn::perf {

// A shared handle: copies refer to one cache. The lock is held only while the
// map is read or written, never while a processor starts or a trace loads.
class TraceSessions {
 public:
  TraceSessions();

  // The processor holding the session's trace (from the traces directory),
  // started and loaded on a miss or when the file is no longer the one the
  // kept processor loaded (another device, inode, size or modification
  // time). The file must exist on every call. Throws PerfError.
  std::shared_ptr<TraceProcessor> get_or_load(const std::string& session_id) const;
  // The same for a trace file path taken as given; the file must exist on
  // every call. Throws PerfError.
  std::shared_ptr<TraceProcessor> get_or_load_path(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::perf
