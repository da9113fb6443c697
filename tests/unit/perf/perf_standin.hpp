// What the trace engine's tests share: the stand-in trace processor as the
// executable vorn finds, a traces directory, and the process's own children.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

// A private configuration and traces directory, the stand-in as the trace
// processor, and none of the stand-in's options left over.
class StandinEnv {
 public:
  StandinEnv()
      : env_{{"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
             {"KTLW_TRACE_PROCESSOR_PATH", std::nullopt},
             {"VORN_CONFIG_DIR", (tmp_ / "config").string()},
             {"KTLW_PERFETTO_TRACES_PATH", (tmp_ / "traces").string()},
             {"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", std::nullopt},
             {"TRACE_PROCESSOR_STANDIN_FAIL", std::nullopt},
             {"TRACE_PROCESSOR_STANDIN_MAX_BODY", std::nullopt},
             {"TRACE_PROCESSOR_STANDIN_LOG", std::nullopt}} {}

  std::filesystem::path traces() const { return tmp_ / "traces"; }
  std::filesystem::path tmp() const { return tmp_.path(); }
  std::filesystem::path add_trace(const std::string& id, std::string_view content) const {
    return write_file(traces() / (id + ".pftrace"), content);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    env_.set(name, value);
  }

 private:
  TempDir tmp_;
  ScopedEnv env_;
};

inline std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(VORN_PERF_FIXTURES) / name);
}

}  // namespace vorn::test
