#include "perf/trace_processor.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/config_dir.hpp"
#include "installer/catalog.hpp"
#include "installer/install.hpp"
#include "installer/install_progress.hpp"
#include "installer/install_step.hpp"
#include "installer/manifest.hpp"
#include "installer/progress.hpp"
#include "perf/error.hpp"
#include "platform/env.hpp"
#include "platform/folder.hpp"
#include "platform/free_port.hpp"
#include "platform/fs.hpp"
#include "platform/opened_program.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::perf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTraceProcessorLog = "vorn_lib::core::perf";
constexpr const char* kDisplayName = "Perfetto Trace Processor";

std::string shown(const fs::path& p) {
  return p.string();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> env_path(const char* name) {
  auto value = platform::env_text(name);
  if (!value || value->empty() || !path_exists(*value)) return std::nullopt;
  return fs::path(*value);
}

std::string fs_text(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return fmt::format("failed to {} `{}`: {}", what, shown(p), ec.message());
}

// Adds the entry under "perfetto" and keeps every other entry as it was,
// also those another run records meanwhile.
void save_manifest_entry(const fs::path& target_dir) {
  installer::record_install(installer::InstalledTool::create(
      kTraceProcessorToolKey, kDisplayName, kTraceProcessorVersion, std::nullopt, target_dir,
      std::string(kTraceProcessorFileName), std::nullopt));
}

// The messages of an error and its causes, outermost first, joined by ": ".
std::string joined_chain(const std::exception& e) {
  std::string out;
  for (const auto& m : error_chain(e)) out += (out.empty() ? "" : ": ") + m;
  return out;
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

}  // namespace

namespace {

// Installs the catalog's build (`again`: in place of a damaged one) and
// gives the installed program.
fs::path install_trace_processor(ToolInstaller& tools, bool again = false) {
  try {
    if (again) {
      tools.install_again(kTraceProcessorToolKey);
    } else {
      tools.install_tool(kTraceProcessorToolKey);
    }
  } catch (const std::exception& e) {
    // The install's own reason, down to its cause ("Could not resolve host").
    throw PerfError::download_failed(fmt::format(
        "Failed to install trace_processor_shell via tools infrastructure: {}", joined_chain(e)));
  }
  if (auto p = tools.find_installed_tool(kTraceProcessorToolKey, kTraceProcessorFileName)) {
    return *p;
  }
  throw PerfError::download_failed("trace_processor_shell not found after tools install completed");
}

// The program is there and the system refuses to run it (ENOEXEC: an empty
// file, or one of no format the system runs).
class ProgramCannotStart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::optional<fs::path> tools_dir() {
  try {
    return config::config_dir() / "tools";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> ManifestToolInstaller::find_installed_tool(const std::string& key,
                                                                   const std::string& file_name) {
  return installer::find_installed_tool(key, file_name);
}

void ManifestToolInstaller::install_tool(const std::string& key) {
  // The command that needs the processor keeps its standard output (an
  // answer, the assistant's protocol stream) for itself.
  installer::InstallOutputToStderr to_stderr;
  // The progress file's end is this caller's to write, a signal's end too
  // (once the install holds the tool's lock: until then the file may be
  // another run's).
  installer::InterruptedInstallRecord on_signal(key);
  // A success is recorded by the install itself, while it holds the tool's
  // lock; a failure comes out of it after the lock is let go.
  try {
    installer::install_tool(key, std::nullopt, std::nullopt, std::nullopt, true, false);
  } catch (const std::exception& e) {
    installer::write_install_failure(key, joined_chain(e));
    throw;
  }
}

void ManifestToolInstaller::install_again(const std::string& key) {
  try {
    installer::ToolManifest::update(
        [&](installer::ToolManifest& manifest) { return manifest.remove(key).has_value(); });
  } catch (const std::exception& e) {
    log::warn(kTraceProcessorLog, "Failed to remove the record of the damaged {}: {}", key,
              e.what());
  }
  install_tool(key);
}

std::optional<fs::path> hub_trace_processor_path() {
  auto program_files = platform::env_text("PROGRAMFILES");
  if (!program_files) return std::nullopt;
  fs::path p = fs::path(*program_files) / "Vexa Vyrel Developer Hub" / "resources" / "bin" /
               kTraceProcessorFileName;
  if (!path_exists(p)) return std::nullopt;
  return p;
}

void migrate_legacy_trace_processor() {
  fs::path config;
  std::optional<fs::path> tools;
  try {
    config = config::config_dir();
    tools = tools_dir();
  } catch (const std::exception&) {
    return;
  }
  if (!tools) return;
  const fs::path bin = config / "bin";
  const fs::path legacy = bin / kTraceProcessorFileName;
  const fs::path version_file = bin / (std::string(kTraceProcessorFileName) + ".version");
  if (!path_exists(legacy)) return;

  std::string version;
  try {
    version = std::string(trim(platform::read_small_file(version_file, platform::kSmallFileLimit)));
  } catch (const std::exception&) {
  }
  const fs::path target_dir = *tools / kTraceProcessorToolKey;
  const fs::path target = target_dir / kTraceProcessorFileName;
  if (version != kTraceProcessorVersion) {
    log::debug(kTraceProcessorLog,
               "Legacy trace_processor_shell version ({}) doesn't match registry ({}), removing "
               "stale binary",
               version, kTraceProcessorVersion);
    platform::discard_entry(legacy);
  } else if (path_exists(target)) {
    platform::discard_entry(legacy);
  } else {
    std::error_code ec;
    try {
      platform::create_directories(target_dir, 0755);
    } catch (const platform::FsError& e) {
      ec = e.code();
    }
    if (ec) {
      log::warn(kTraceProcessorLog, "Failed to create perfetto tools dir: {}",
                fs_text("create directory", target_dir, ec));
      return;
    }
    try {
      platform::rename_entry(legacy, target);
    } catch (const platform::FsError& e) {
      ec = e.code();
    }
    if (ec) {
      // Another file system: a copy, whole or not at all, with the program's
      // permission bits.
      std::error_code copy_ec;
      try {
        const auto mode = fs::status(legacy).permissions() & fs::perms::mask;
        platform::copy_file(legacy, target, static_cast<mode_t>(mode));
      } catch (const platform::FsError& e) {
        copy_ec = e.code();
      } catch (const fs::filesystem_error& e) {
        copy_ec = e.code();
      }
      if (copy_ec) {
        log::warn(kTraceProcessorLog, "Failed to migrate legacy trace_processor_shell: {}",
                  fs_text("copy file", legacy, copy_ec));
        return;
      }
      platform::discard_entry(legacy);
    }
    try {
      save_manifest_entry(target_dir);
      log::info(kTraceProcessorLog,
                "Migrated legacy trace_processor_shell ({}) to tools infrastructure",
                kTraceProcessorVersion);
    } catch (const std::exception& e) {
      log::warn(kTraceProcessorLog, "Failed to save manifest after legacy migration: {}", e.what());
    }
  }
  platform::discard_entry(version_file);
  std::error_code ec;
  if (fs::is_empty(bin, ec) && !ec) platform::discard_entry(bin);
}

namespace {

// The processor the search found, and whether it is the one vorn installed
// in its tools folder (run only through what was checked there).
struct FoundProcessor {
  fs::path path;
  bool installed = false;
};

FoundProcessor locate_trace_processor(ToolInstaller& tools) {
  if (auto p = env_path("VORN_TRACE_PROCESSOR_PATH")) {
    log::debug(kTraceProcessorLog, "trace_processor_shell found via VORN env var: {}", shown(*p));
    return {*p};
  }
  migrate_legacy_trace_processor();
  if (auto p = tools.find_installed_tool(kTraceProcessorToolKey, kTraceProcessorFileName)) {
    log::debug(kTraceProcessorLog, "trace_processor_shell found via tools manifest: {}", shown(*p));
    return {*p, true};
  }
  if (auto p = env_path("KTLW_TRACE_PROCESSOR_PATH")) {
    log::debug(kTraceProcessorLog, "trace_processor_shell found via KTLW env var: {}", shown(*p));
    log::warn(kTraceProcessorLog,
              "Using KTLW-provided trace_processor_shell (may be outdated). Unset "
              "KTLW_TRACE_PROCESSOR_PATH to have vorn install {} on first use.",
              kTraceProcessorVersion);
    return {*p};
  }
  if (auto p = hub_trace_processor_path()) {
    log::debug(kTraceProcessorLog, "trace_processor_shell found in KTLW bin dir: {}", shown(*p));
    log::warn(kTraceProcessorLog,
              "Using KTLW-bundled trace_processor_shell (version unknown, may be outdated). Set "
              "VORN_TRACE_PROCESSOR_PATH to a trace_processor_shell {} to use that one.",
              kTraceProcessorVersion);
    return {*p};
  }
  if (auto p = platform::find_in_path(kTraceProcessorFileName)) {
    log::debug(kTraceProcessorLog, "trace_processor_shell found on PATH: {}", *p);
    return {*p};
  }

  log::info(kTraceProcessorLog,
            "trace_processor_shell {} not found locally; downloading via tools infrastructure...",
            kTraceProcessorVersion);
  return {install_trace_processor(tools), true};
}

}  // namespace

fs::path find_trace_processor(ToolInstaller& tools) {
  return locate_trace_processor(tools).path;
}

std::uint16_t choose_trace_processor_port() {
  if (auto port = platform::pick_free_port()) return *port;
  throw PerfError::start_failed("No available port found");
}

namespace {

// How an ended child ended, for the failure texts.
std::string how_it_ended(platform::Child& child) {
  int code = child.wait();
  if (auto signal = child.exit_signal()) return fmt::format("signal {}", *signal);
  return fmt::format("exit code {}", code);
}

platform::Child spawn_processor(const fs::path& executable, const platform::OpenedProgram* opened,
                                std::uint16_t port) {
  log::info(kTraceProcessorLog, "Starting trace processor on port {} from {}", port,
            shown(executable));
  platform::ProcessOptions options;
  // A bare name would be looked up in PATH; the search found this very file.
  std::string program = executable.string();
  if (program.find('/') == std::string::npos) program = "./" + program;
  options.argv = {program, "-D", "--http-port", std::to_string(port)};
  if (opened) options.program_fd = opened->fd();
  options.stdin_mode = platform::StdinMode::Null;
  // Its output is of no use here, and a pipe nobody drains would stall it.
  options.stdout_mode = platform::OutputMode::Null;
  options.stderr_mode = platform::OutputMode::Null;
  try {
    return platform::Child::spawn(options);
  } catch (const std::exception& e) {
    const std::string text = fmt::format("Failed to spawn trace_processor_shell: {}", e.what());
    if (const auto* spawn = dynamic_cast<const platform::SpawnError*>(&e); spawn && spawn->os_error() == ENOEXEC) {
      throw ProgramCannotStart(text);
    }
    throw PerfError::start_failed(text);
  }
}

// The spawn's refusal to run the program as the trace engine's error.
template <typename Start>
auto start_failed_as_perf_error(Start start) {
  try {
    return start();
  } catch (const ProgramCannotStart& e) {
    throw PerfError::start_failed(e.what());
  }
}

// Waits for the child on `port` to answer /status. Whatever answers there
// while the child has ended is not the processor: the child is looked at
// before every attempt and after the answer.
void wait_for_processor(platform::Child& child, const LoopbackHttpClient& client,
                        std::uint16_t port) {
  auto ended = [&] {
    return PerfError::start_failed(
        fmt::format("Trace processor exited ({}) before it was ready", how_it_ended(child)));
  };
  for (int attempt = 1; attempt <= 30; ++attempt) {
    if (!child.running()) throw ended();
    try {
      HttpReply reply = client.get(port, "/status");
      if (reply.status >= 200 && reply.status <= 299) {
        if (!child.running()) throw ended();
        log::info(kTraceProcessorLog, "Trace processor ready after {} attempts", attempt);
        return;
      }
    } catch (const PerfError& e) {
      if (e.kind() == PerfError::Kind::StartFailed) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw PerfError::start_failed("Trace processor failed to start within 3 seconds");
}

// The installed processor, opened for running (installer::open_installed_program):
// one that another user could have put where it is fails the start, its
// refusal saying what was found.
std::shared_ptr<const platform::OpenedProgram> open_installed(const fs::path& executable) {
  try {
    return std::make_shared<const platform::OpenedProgram>(
        installer::open_installed_program(executable));
  } catch (const platform::FsError& e) {
    throw PerfError::start_failed(e.what());
  }
}

}  // namespace

TraceProcessor::TraceProcessor(fs::path executable,
                               std::shared_ptr<const platform::OpenedProgram> program,
                               platform::Child child, LoopbackHttpClient client, std::uint16_t port)
    : executable_(std::move(executable)),
      program_(std::move(program)),
      client_(std::move(client)),
      child_(std::move(child)),
      port_(port) {}

TraceProcessor::~TraceProcessor() {
  // Killed at once and reaped: nothing of the processor outlives its holders.
  child_.terminate(std::chrono::milliseconds(0));
}

std::shared_ptr<TraceProcessor> TraceProcessor::start() {
  ManifestToolInstaller tools;
  return start(tools);
}

std::shared_ptr<TraceProcessor> TraceProcessor::start(ToolInstaller& tools) {
  const FoundProcessor found = locate_trace_processor(tools);
  const fs::path& executable = found.path;
  try {
    return launch(executable, found.installed);
  } catch (const ProgramCannotStart& e) {
    // Only the copy the manifest records is this program's to install again;
    // left as it is, every later start would fail the same way.
    if (!found.installed) {
      throw PerfError::start_failed(e.what());
    }
    std::string reason = e.what();
    if (const auto at = reason.rfind(": "); at != std::string::npos) reason = reason.substr(at + 2);
    std::fputs(fmt::format("The installed {} at {} cannot start ({}): it is damaged and is installed again.\n",
                           kDisplayName, shown(executable), reason)
                   .c_str(),
               stderr);
    std::fflush(stderr);
    log::debug(kTraceProcessorLog, "Installed trace_processor_shell at {} cannot start: {}",
               shown(executable), e.what());
  }
  const fs::path again = install_trace_processor(tools, true);
  return start_failed_as_perf_error([&] { return launch(again, true); });
}

std::shared_ptr<TraceProcessor> TraceProcessor::start_executable(const fs::path& executable) {
  return start_failed_as_perf_error([&] { return launch(executable, false); });
}

std::shared_ptr<TraceProcessor> TraceProcessor::launch(const fs::path& executable, bool installed) {
  std::shared_ptr<const platform::OpenedProgram> program;
  if (installed) program = open_installed(executable);
  std::uint16_t port = choose_trace_processor_port();
  platform::Child child = spawn_processor(executable, program.get(), port);
  std::shared_ptr<TraceProcessor> processor(new TraceProcessor(
      executable, std::move(program), std::move(child),
      LoopbackHttpClient(std::chrono::milliseconds(kRequestTimeout)), port));
  processor->wait_until_ready();
  return processor;
}

void TraceProcessor::wait_until_ready() const {
  std::lock_guard lock(mutex_);
  wait_for_processor(child_, client_, port_);
}

std::uint16_t TraceProcessor::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

pid_t TraceProcessor::pid() const {
  std::lock_guard lock(mutex_);
  return child_.pid();
}

bool TraceProcessor::running() const {
  std::lock_guard lock(mutex_);
  return child_.running();
}

std::pair<std::uint16_t, std::uint64_t> TraceProcessor::current() const {
  std::lock_guard lock(mutex_);
  return {port_, generation_};
}

namespace {

// A request to a processor that is being killed fails as soon as its sockets
// close, a moment before the child can be reaped: after a failed exchange a
// dying child is given that moment before it counts as still running.
bool ended_after(const PerfError& error, platform::Child& child) {
  if (error.kind() != PerfError::Kind::HttpError) return !child.running();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (child.running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

void TraceProcessor::fail_request(const PerfError& error, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation == generation_ && ended_after(error, child_)) {
    throw PerfError::http_error(
        fmt::format("the trace processor has exited ({})", how_it_ended(child_)));
  }
  throw error;
}

bool TraceProcessor::replace_dead(const PerfError& error, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  // Another call has replaced it already.
  if (generation != generation_) return true;
  if (!trace_ || !ended_after(error, child_)) return false;
  log::warn(kTraceProcessorLog,
            "Trace processor exited ({}); starting a new one and loading {} again",
            how_it_ended(child_), shown(*trace_));
  std::uint16_t port = choose_trace_processor_port();
  platform::Child child =
      start_failed_as_perf_error([&] { return spawn_processor(executable_, program_.get(), port); });
  wait_for_processor(child, client_, port);
  send_trace(port, *trace_);
  child_ = std::move(child);
  port_ = port;
  ++generation_;
  return true;
}

// ---------------------------------------------------------------------------
// Traces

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
  log::info(kTraceProcessorLog, "Trace loaded successfully ({} bytes)", parsed.value_or(0));
}

void TraceProcessor::load_trace(const fs::path& trace) const {
  if (!path_exists(trace)) throw PerfError::trace_not_found(trace.string());
  log::info(kTraceProcessorLog, "Loading trace: {}", util::debug_quote(trace.string()));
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

// ---------------------------------------------------------------------------
// Queries

void TraceProcessor::query_on(std::uint16_t port, const std::string& sql, RowSink& sink,
                              const std::stop_token& stop) const {
  // The reply is read batch by batch as it arrives: a large result is never
  // held whole, neither as bytes nor as rows the sink does not want.
  QueryReplyReader reader(sink);
  std::optional<std::string> error;
  try {
    client_.post(port, "/query", encode_query_args(sql),
                 [&](std::string_view bytes) { reader.feed(bytes); }, stop);
    error = reader.finish();
  } catch (const ProtoDecodeError& e) {
    throw PerfError::protocol_error(fmt::format("Failed to decode query result: {}", e.what()));
  }
  if (error && !error->empty()) throw PerfError::query_failed(*error);
}

QueryRows TraceProcessor::query(const std::string& sql) const {
  RowCollector rows;
  query(sql, rows);
  return rows.take();
}

void TraceProcessor::query(const std::string& sql, RowSink& sink, std::stop_token stop) const {
  log::debug(kTraceProcessorLog, "Executing query: {}", sql);
  auto [port, generation] = current();
  try {
    return query_on(port, sql, sink, stop);
  } catch (const PerfError& e) {
    if (stop.stop_requested()) throw;
    // A processor that died (killed, crashed) is replaced once, with its
    // trace, before the query fails, unless rows have gone out already.
    if (!sink.can_start_over() || !replace_dead(e, generation)) fail_request(e, generation);
  }
  std::tie(port, generation) = current();
  try {
    return query_on(port, sql, sink, stop);
  } catch (const PerfError& e) {
    if (stop.stop_requested()) throw;
    fail_request(e, generation);
  }
}

}  // namespace vorn::perf
