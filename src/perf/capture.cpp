#include "perf/capture.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "adb/answer_end.hpp"
#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/headset.hpp"
#include "adb/path.hpp"
#include "config/settings.hpp"
#include "perf/error.hpp"
#include "perf/traces.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::core::perf {

namespace {

constexpr std::string_view kLog = "vorn_lib::core::perf";
// The working folder adb writes a pulled trace into, when it needs one.
constexpr std::string_view kWorkingStem = ".vorn_pull";

AdbRunOutput run_logged(const PerfAdb& adb, const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt,
                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  AdbRunRequest request{adb.path, with_device_serial(adb.serial, args), input, time_limit};
  AdbRunOutput output;
  try {
    output = run_adb_executable(request);
  } catch (const AdbLaunchError& e) {
    throw PerfError::adb_error(fmt::format("Failed to execute ADB: {}", e.what()));
  } catch (const adb::AdbError& e) {
    throw PerfError::adb_error(e.what());
  }
  if (output.status != 0 && !output.err.empty()) {
    log::warn(kLog, "ADB command warning: {}", output.err);
  }
  return output;
}

// `line` in the device shell through adb, its answer read whole: adb ends an
// exchange that the headset cut short as a success with what came.
LineRun run_line(const PerfAdb& adb, const std::string& line) {
  const adb::AnswerEnd end;
  LineRun line_run{run_logged(adb, {"shell", end.around(line)}), {}};
  line_run.read = read_shell_run(end, line_run.run);
  return line_run;
}

std::string trace_path() {
  return std::string(kDeviceTracePath);
}

// `rm -f PATH` on the headset. A file left behind is removed by the next
// capture's own clearing, so the capture goes on; but a removal that failed
// or whose answer was cut is said, not taken for done.
void remove_device_file(const PerfAdb& adb, const std::string& path) {
  try {
    auto removed = run_line(adb, "rm -f " + path);
    if (!removed.read.output) {
      log::warn(kLog, "Failed to remove {} from the headset: {}", path, removed.read.failure);
    }
  } catch (const PerfError& e) {
    log::warn(kLog, "Failed to remove {} from the headset: {}", path, e.what());
  }
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether adb's own error lines say the headset is not there (any more):
// unknown to the server, offline, or none attached.
bool headset_gone(const AdbRunOutput& run, const PerfAdb& adb) {
  if (run.status == 0) return false;
  auto error = adb::adb_device_error(adb::ProcessOutput{run.status, run.out, run.err}, adb.serial);
  if (!error) return false;
  using Kind = adb::AdbError::Kind;
  return error->kind() == Kind::DeviceNotFound || error->kind() == Kind::NoDevices ||
         error->kind() == Kind::Offline;
}

// Whether the headset is gone after `run` ended without its end: adb's own
// words say so, or, for an exchange that adb ended as a success, the server
// no longer knows the headset.
bool headset_gone_after(const AdbRunOutput& run, const PerfAdb& adb) {
  if (headset_gone(run, adb)) return true;
  if (!run.success()) return false;
  try {
    return headset_gone(run_logged(adb, {"get-state"}), adb);
  } catch (const PerfError&) {
    return false;
  }
}

bool is_app_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '*' || c == '-';
}

}  // namespace

AdbRunOutput run_adb_output(const PerfAdb& adb, const std::vector<std::string>& args) {
  return run_logged(adb, args);
}

std::string foreground_app_from(std::string_view output) {
  auto start = output.find("com.");
  if (start == std::string_view::npos) return "*";
  auto rest = output.substr(start);
  auto cut = rest.find('/');
  if (cut == std::string_view::npos) cut = rest.find(' ');
  if (cut == std::string_view::npos) return "*";
  return std::string(rest.substr(0, cut));
}

std::string detect_foreground_app(const PerfAdb& adb) {
  // grep finds no line (status 1) when no app is in front; a cut answer is no word.
  auto found = run_line(adb, "dumpsys activity activities | grep mResumedActivity");
  if (!found.read.status) throw PerfError::adb_error(found.read.failure);
  return foreground_app_from(found.read.output.value_or(""));
}

LineRun run_perfetto_capture(const PerfAdb& adb, const std::string& config,
                             std::optional<std::chrono::milliseconds> time_limit,
                             std::stop_token stop) {
  // The end is printed after Perfetto has ended, on standard output, which
  // Perfetto leaves to it: Perfetto reads the same configuration to its end
  // and writes the same trace file.
  const adb::AnswerEnd end;
  AdbRunRequest request{adb.path,
                        with_device_serial(adb.serial,
                                           {"shell", end.around("perfetto -c - --txt -o " +
                                                                trace_path())}),
                        config,
                        time_limit,
                        std::move(stop)};
  LineRun perfetto;
  try {
    perfetto.run = run_adb_executable(request);
  } catch (const AdbLaunchError& e) {
    throw PerfError::capture_failed(fmt::format("Failed to spawn perfetto: {}", e.what()));
  } catch (const adb::AdbError& e) {
    throw PerfError::adb_error(e.what());
  }
  perfetto.read = read_shell_run(end, perfetto.run);
  return perfetto;
}

PerfAdb perf_adb(const std::optional<std::string>& device, const adb::ChoiceWords& words) {
  // The headset is chosen here, after the capture's own refusals and before
  // its first adb run, by the rule of every command and tool.
  std::string serial = adb::choose_headset(device, false, nullptr, words).serial();
  try {
    auto settings = config::Settings::load_for_devices();
    auto path = adb::adb_path_text(adb::find_adb(settings));
    return PerfAdb(std::move(path), std::move(serial));
  } catch (const std::exception& e) {
    // A settings file that cannot be read or an adb that cannot be found.
    throw PerfError::adb_error(e.what());
  }
}

void ensure_perfetto_available(const PerfAdb& adb) {
  auto found = run_line(adb, "which perfetto");
  if (!found.read.status) throw PerfError::adb_error(found.read.failure);
  const std::string out = found.read.output.value_or("");
  if (trim(out).empty() || out.find("not found") != std::string::npos) {
    throw PerfError::perfetto_unavailable("Perfetto binary not found on device");
  }
}

std::string resolve_target_app(const PerfAdb& adb, const CaptureOptions& options) {
  std::string app = options.app ? *options.app : detect_foreground_app(adb);
  // A detected app goes into the configuration as well: the same rule holds.
  check_app_text(app);
  log::info(kLog, "Target app for tracing: {}", app);
  return app;
}

void enable_gpu_profiler(const PerfAdb& adb, const CaptureOptions& options,
                         bool examine_output) {
  if (!enables_gpu_profiler(options)) return;
  log::info(kLog, "Enabling XQR GPU profiler for GPU data capture...");
  std::string out;
  try {
    // A switch that failed, or whose answer was cut, did not say it enabled
    // the counters: its output is no word on them.
    auto enabled = run_line(adb, "xqrgpuprofiler -e");
    if (!enabled.read.output) {
      log::warn(kLog, "Failed to enable xqrgpuprofiler: {}. GPU counters may be unavailable.",
                enabled.read.failure);
      return;
    }
    out = std::move(*enabled.read.output);
  } catch (const PerfError& e) {
    log::warn(kLog, "Failed to enable xqrgpuprofiler: {}. GPU counters may be unavailable.",
              e.what());
    return;
  }
  if (!examine_output) return;
  if (out.find("error") != std::string::npos || out.find("not found") != std::string::npos) {
    log::warn(kLog, "xqrgpuprofiler enable may have failed: {}. GPU counters may be unavailable.",
              trim(out));
  } else {
    log::info(kLog, "XQR GPU profiler enabled");
  }
}

std::string capture_output_name(const CaptureOptions& options,
                                std::chrono::system_clock::time_point now) {
  if (options.output_name) return *options.output_name;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{:X}_capture", seconds);
}

std::string build_capture_config(const CaptureOptions& options, std::string_view app) {
  auto config = trace_config_text(options, app);
  // The configuration is the program's own text, the app in it checked.
  log::log_lines(kLog, log::Level::Debug, "Generated Perfetto config:", config);
  return config;
}

void clear_device_trace(const PerfAdb& adb) {
  remove_device_file(adb, trace_path());
}

RetrievedTrace retrieve_device_trace(const PerfAdb& adb, const std::string& output_name,
                                     const std::string& missing_text,
                                     const std::string& empty_text) {
  // Current toybox ls reports a missing file on standard error.
  auto listing = run_line(adb, "ls -la " + trace_path());
  // A headset that went away leaves nothing to list or measure: that is the
  // failure, not a missing or empty trace; nor is an answer cut short.
  if (headset_gone(listing.run, adb)) throw PerfError::capture_failed(std::string(kHeadsetGone));
  if (!listing.read.status) throw PerfError::capture_failed(listing.read.failure);
  if ((listing.run.out + listing.run.err).find("No such file") != std::string::npos) {
    throw PerfError::capture_failed(missing_text);
  }
  auto measured = run_line(adb, "stat -c %s " + trace_path());
  if (headset_gone(measured.run, adb)) throw PerfError::capture_failed(std::string(kHeadsetGone));
  if (!measured.read.status) throw PerfError::capture_failed(measured.read.failure);
  auto size = util::parse_u64(trim(measured.read.output.value_or("")));
  if (!size || *size == 0) throw PerfError::capture_failed(empty_text);

  auto dir = traces_dir();
  if (!dir) throw PerfError::capture_failed("Unable to determine traces directory");
  try {
    platform::create_directories(*dir, 0755);
  } catch (const platform::FsError& e) {
    throw PerfError::io_error(e.what());
  }
  RetrievedTrace trace;
  trace.local_path = *dir / (output_name + ".pftrace");
  auto local_text = adb::adb_path_text(trace.local_path);
  log::info(kLog, "Pulling trace to {}...", local_text);
  try {
    // adb leaves what it has when it is ended, and writes where no other
    // user can reach: vorn takes its file into place once complete, synced,
    // before the headset's copy is deleted.
    platform::ChildOutput file(trace.local_path, kWorkingStem, platform::Flush::Synced);
    auto pulled = run_adb_output(adb, {"pull", trace_path(), file.for_child()});
    // A failed pull must not pass for a success: its exit status counts too.
    if (pulled.status != 0 || pulled.out.find("error") != std::string::npos) {
      throw PerfError::capture_failed(
          fmt::format("Failed to pull trace file: {}", file.told(pulled.out + pulled.err)));
    }
    // What is in place, measured on the descriptor that was synced.
    const platform::FileHandle placed = file.commit();
    struct stat st {};
    if (::fstat(placed.get(), &st) != 0) {
      const int err = errno;
      throw PerfError::io_error(std::strerror(err));
    }
    trace.size_bytes = static_cast<std::uint64_t>(st.st_size);
  } catch (const platform::FsError& e) {
    throw PerfError::capture_failed(fmt::format("Failed to pull trace file: {}", e.what()));
  }
  clear_device_trace(adb);
  return trace;
}

std::chrono::seconds capture_time_limit(std::uint32_t duration_ms, std::chrono::seconds base) {
  return std::chrono::seconds(duration_ms / 1000) + base;
}

std::uint32_t parse_background_pid(std::string_view output) {
  auto trimmed = trim_unicode(output);
  if (auto pid = util::parse_u32(trimmed)) return *pid;
  throw PerfError::capture_failed(
      fmt::format("Failed to parse perfetto PID from output: '{}'", trimmed));
}

void check_app_text(std::string_view app) {
  if (std::all_of(app.begin(), app.end(), is_app_char) && !app.empty()) return;
  throw PerfError::capture_failed(fmt::format(
      "Invalid app '{}': an app to trace is a package name made of letters, digits and . _ : * -",
      app));
}

void check_capture_duration(std::uint32_t duration_ms, std::string_view background) {
  if (duration_ms != 0) return;
  throw PerfError::capture_failed(fmt::format(
      "Invalid duration 0 ms: a timed capture needs a length; for a capture that runs until it "
      "is stopped, use {}",
      background));
}

void check_output_name(std::string_view name) {
  if (auto problem = file_name_problem(name)) {
    throw PerfError::capture_failed(
        fmt::format("Invalid output name '{}': it names one file in the traces directory, but {}",
                    shown_name(name), *problem));
  }
}

namespace {

struct PreparedCapture {
  PerfAdb adb;
  std::string app;
  std::string output_name;
};

// The steps both captures take before their own: the refusals, adb, the
// device checks, the app, the GPU profiler and the output name.
PreparedCapture prepare_capture(const CaptureOptions& options, bool examine_profiler_output) {
  if (options.app) check_app_text(*options.app);
  if (options.output_name) check_output_name(*options.output_name);
  PreparedCapture prepared{perf_adb(options.device, options.device_words), {}, {}};
  if (options.on_headset_chosen) options.on_headset_chosen();
  ensure_perfetto_available(prepared.adb);
  prepared.app = resolve_target_app(prepared.adb, options);
  enable_gpu_profiler(prepared.adb, options, examine_profiler_output);
  prepared.output_name = capture_output_name(options);
  return prepared;
}

}  // namespace

CaptureResult capture_trace(const CaptureOptions& options, std::chrono::seconds limit_base,
                            std::stop_token stop) {
  log::info(kLog, "Starting Perfetto capture for {}ms", options.duration_ms);
  auto [adb, app, output_name] = prepare_capture(options, true);
  auto config = build_capture_config(options, app);
  if (stop.stop_requested()) throw PerfError::capture_failed(std::string(kCaptureCancelled));
  clear_device_trace(adb);

  log::info(kLog, "Starting Perfetto capture on device...");
  auto perfetto = run_perfetto_capture(adb, config,
                                       capture_time_limit(options.duration_ms, limit_base), stop);
  if (perfetto.run.stopped) {
    log::info(kLog, "Perfetto capture cancelled, removing the partial trace from the device");
    clear_device_trace(adb);
    throw PerfError::capture_failed(std::string(kCaptureCancelled));
  }
  if (perfetto.run.timed_out) throw PerfError::capture_failed("Perfetto capture timed out");
  // Perfetto is known to have ended well only by its own end: adb ends a
  // capture whose headset went away, or whose stream was cut, as a success.
  if (!perfetto.read.output) {
    if (!perfetto.read.status && headset_gone_after(perfetto.run, adb)) {
      throw PerfError::capture_failed(std::string(kHeadsetGone));
    }
    throw PerfError::capture_failed(
        fmt::format("Perfetto command failed: {}", perfetto.read.failure));
  }
  log::info(kLog, "Perfetto capture completed, verifying trace file...");
  auto trace = retrieve_device_trace(adb, output_name, "Trace file not created on device",
                                     "Trace file is empty");
  log::info(kLog, "Trace capture complete: {}.pftrace ({} bytes)", output_name, trace.size_bytes);
  return {trace.local_path, trace.size_bytes, options.duration_ms, app, output_name};
}

BackgroundCapture start_background_capture(const CaptureOptions& options) {
  log::info(kLog, "Starting background Perfetto capture...");
  auto [adb, app, output_name] = prepare_capture(options, false);
  auto open_ended = options;
  open_ended.duration_ms = 0;
  auto config = build_capture_config(open_ended, app);
  clear_device_trace(adb);

  // A configuration written in part could still parse, as another capture.
  auto written = run_line(adb, fmt::format("echo '{}' > {}", escape_single_quotes(config),
                                           kDeviceConfigPath));
  if (!written.read.output) {
    throw PerfError::capture_failed("Failed to write config: " + written.read.failure);
  }
  auto launched = run_line(adb, fmt::format("perfetto -c {} --txt -o {} --background",
                                            kDeviceConfigPath, trace_path()));
  // The configuration is only read at launch; a copy left behind is harmless.
  remove_device_file(adb, std::string(kDeviceConfigPath));
  // A cut answer may hold part of the number; a failed start holds none.
  if (!launched.read.output) {
    throw PerfError::capture_failed("Failed to start perfetto: " + launched.read.failure);
  }
  auto pid = parse_background_pid(*launched.read.output);
  log::info(kLog, "Perfetto capture started in background with PID {}", pid);
  return {pid, std::string(capture_mode_name(options.mode)), app, output_name};
}

CaptureResult stop_background_capture(std::uint32_t pid, const std::string& output_name,
                                      const std::optional<std::string>& device,
                                      const adb::ChoiceWords& words) {
  log::info(kLog, "Stopping Perfetto capture (PID {})...", pid);
  check_output_name(output_name);
  auto adb = perf_adb(device, words);
  try {
    // A kill that ran and failed found no such process; one whose answer was
    // cut may not have reached Perfetto, which would go on writing the trace
    // that is pulled and removed next.
    auto killed = run_line(adb, "kill -INT " + std::to_string(pid));
    if (killed.run.success() && !killed.read.status) {
      throw PerfError::capture_failed(
          fmt::format("Failed to stop perfetto (PID {}): {}", pid, killed.read.failure));
    }
    if (!killed.read.output) {
      log::warn(kLog, "Kill command returned error (process may have already exited): {}",
                killed.read.failure);
    }
  } catch (const PerfError& e) {
    if (e.kind() == PerfError::Kind::CaptureFailed) throw;
    log::warn(kLog, "Kill command returned error (process may have already exited): {}", e.what());
  }
  // Perfetto finishes writing the trace file after the interrupt.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto trace = retrieve_device_trace(adb, output_name,
                                     "Trace file not found on device after stopping capture",
                                     "Trace file is empty after stopping capture");
  std::string app;
  try {
    app = detect_foreground_app(adb);
  } catch (const PerfError&) {
    app = "unknown";
  }
  log::info(kLog, "Trace capture stopped: {}.pftrace ({} bytes)", output_name, trace.size_bytes);
  return {trace.local_path, trace.size_bytes, 0, app, output_name};
}

}  // namespace vorn::core::perf
