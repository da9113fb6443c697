// The trace processor: a local child process in HTTP-RPC mode, found (or
// installed through the tools infrastructure) and started on a free loopback
// port. Ending the last holder of a TraceProcessor kills and reaps the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "perf/error.hpp"
#include "perf/rpc.hpp"
#include "platform/process.hpp"

namespace vorn::platform {
class FileHandle;
class OpenedProgram;
}

namespace vorn::perf {

inline constexpr const char* kTraceProcessorToolKey = "perfetto";
inline constexpr const char* kTraceProcessorVersion = "v48.1";
// The executable's name on this system (the catalog names the Windows build
// "trace_processor_shell.exe").
inline constexpr const char* kTraceProcessorFileName = "trace_processor_shell";

// What the trace engine needs of the tools manifest and the installer, and
// nothing more, so that the installer can slot in behind it.
class ToolInstaller {
 public:
  virtual ~ToolInstaller() = default;
  // The installed executable when the manifest holds `key` at the catalog's
  // version and the file exists; never throws.
  virtual std::optional<std::filesystem::path> find_installed_tool(
      const std::string& key, const std::string& file_name) = 0;
  // Installs the catalog's current build and records it in the manifest.
  // Throws an Error whose message is the install's own, causes nested.
  virtual void install_tool(const std::string& key) = 0;
  // The same for a tool whose installed program cannot start: nothing of its
  // record (the damaged file's checksum among it) is kept.
  virtual void install_again(const std::string& key) { install_tool(key); }
};

// The manifest under <config dir>/tools, read when present; installing is not
// part of this build yet and fails saying so.
class ManifestToolInstaller : public ToolInstaller {
 public:
  std::optional<std::filesystem::path> find_installed_tool(const std::string& key,
                                                           const std::string& file_name) override;
  void install_tool(const std::string& key) override;
  void install_again(const std::string& key) override;
};

// <config dir>/tools, or nothing when there is no configuration directory.
std::optional<std::filesystem::path> tools_dir();

// The desktop hub's own copy under $PROGRAMFILES, when that file exists.
std::optional<std::filesystem::path> hub_trace_processor_path();

// Moves a copy that older versions kept in <config dir>/bin into the tools
// directory and the manifest, or deletes it when its version is not the
// expected one. Never fails; problems are logged.
void migrate_legacy_trace_processor();

// The search: $VORN_TRACE_PROCESSOR_PATH, the manifest, $KTLW_TRACE_PROCESSOR_PATH,
// the hub's copy, PATH, and finally an install. Throws PerfError.
std::filesystem::path find_trace_processor(ToolInstaller& tools);

// The trace file opened for reading. Only a regular file is a trace: a FIFO
// would never end and a device may stream without end. Throws PerfError
// (IoError).
platform::FileHandle open_trace(const std::filesystem::path& trace);

// A free port for TCP and UDP on the loopback address: random ones from
// 15000 to 24999 first, then ones the system assigns. Throws PerfError.
std::uint16_t choose_trace_processor_port();

class TraceProcessor {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{60};

  // Finds, starts and waits for a processor. Throws PerfError. An installed
  // processor is run only when nobody but the user (and root) could have
  // put it or a folder above it, up to the tools folder, there
  // (installer::open_installed_program; refused as StartFailed with the
  // refusal's text). One that the system cannot run (an empty or damaged
  // file) is said to be damaged on standard error and installed again.
  static std::shared_ptr<TraceProcessor> start();
  static std::shared_ptr<TraceProcessor> start(ToolInstaller& tools);
  // Starts the given executable (no search). Throws PerfError.
  static std::shared_ptr<TraceProcessor> start_executable(const std::filesystem::path& executable);

  TraceProcessor(const TraceProcessor&) = delete;
  TraceProcessor& operator=(const TraceProcessor&) = delete;
  ~TraceProcessor();

  // Polls /status up to 30 times, 100 ms apart, as long as the child runs;
  // an answer counts only while the child still runs after it (whatever else
  // holds the port is not the processor). Throws PerfError::StartFailed.
  void wait_until_ready() const;

  // Runs one SQL text. Throws PerfError (HttpError, ProtocolError, QueryFailed).
  // When the processor turns out to have died, a new one is started with the
  // trace loaded again and the query runs once more before it fails.
  QueryRows query(const std::string& sql) const;
  // The same with the rows handed to `sink` as the reply is read. A stop
  // request ends the wait for the reply at once (PerfError::QueryFailed "the
  // query was cancelled"); the processor stays, for the calls that share it.
  // A sink that cannot start over is not run again after a failure.
  void query(const std::string& sql, RowSink& sink, std::stop_token stop = {}) const;

  // Sends the trace file to the processor in chunks of at most
  // kParseChunkBytes, each reply checked. Regular files only. Throws PerfError.
  void load_trace(const std::filesystem::path& trace) const;
  static constexpr std::size_t kParseChunkBytes = std::size_t{32} << 20;

  std::uint16_t port() const;
  pid_t pid() const;
  // Whether the child still runs.
  bool running() const;
  const LoopbackHttpClient& client() const { return client_; }

 private:
  // start_executable, letting a program the system cannot run through as such.
  // `installed`: the copy in vorn's tools folder, run only through the
  // descriptor that was checked (platform::OpenedProgram), also when a dead
  // child is replaced.
  static std::shared_ptr<TraceProcessor> launch(const std::filesystem::path& executable,
                                                bool installed);
  TraceProcessor(std::filesystem::path executable,
                 std::shared_ptr<const platform::OpenedProgram> program, platform::Child child,
                 LoopbackHttpClient client, std::uint16_t port);

  // The port and generation of the child that serves now.
  std::pair<std::uint16_t, std::uint64_t> current() const;
  // Throws `error`, or the processor's end when the child that served
  // `generation` has died.
  [[noreturn]] void fail_request(const PerfError& error, std::uint64_t generation) const;
  void query_on(std::uint16_t port, const std::string& sql, RowSink& sink,
                const std::stop_token& stop) const;
  void send_trace(std::uint16_t port, const std::filesystem::path& trace) const;
  // Starts a new child with the trace loaded again when the one that served
  // `generation` has died (`error` is the failed exchange that raised the
  // question); false when it still runs (the failure was the request's own)
  // or no trace was loaded.
  bool replace_dead(const PerfError& error, std::uint64_t generation) const;

  const std::filesystem::path executable_;
  const std::shared_ptr<const platform::OpenedProgram> program_;
  LoopbackHttpClient client_;
  // The child, its port and its generation change together when a dead
  // child is replaced.
  mutable std::mutex mutex_;
  mutable platform::Child child_;
  mutable std::uint16_t port_;
  mutable std::uint64_t generation_ = 0;
  mutable std::optional<std::filesystem::path> trace_;
};

}  // namespace vorn::perf
