#include "perf/capture.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "adb/backend.hpp"
#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/headset.hpp"
#include "adb/library_backend.hpp"
#include "adb/path.hpp"
#include "config/settings.hpp"
#include "perf/error.hpp"
#include "perf/traces.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::perf {

namespace {

constexpr std::string_view kCaptureLog = "vorn_lib::core::perf";
// The working folder adb writes a pulled trace into, when it needs one.
constexpr std::string_view kWorkingStem = ".vorn_pull";

device::AdbRunOutput run_logged(
    const PerfAdb& adb, const std::vector<std::string>& args,
    const std::optional<std::string>& input = std::nullopt,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  device::AdbRunRequest request{adb.route.adb_path(),
                                device::with_device_serial(adb.serial(), args), input, time_limit};
  device::AdbRunOutput output;
  try {
    output = device::run_adb_executable(request);
  } catch (const device::AdbLaunchError& e) {
    throw PerfError::adb_error(fmt::format("Failed to execute ADB: {}", e.what()));
  } catch (const adb::AdbError& e) {
    throw PerfError::adb_error(e.what());
  }
  if (output.status != 0 && !output.err.empty()) {
    log::warn(kCaptureLog, "ADB command warning: {}", output.err);
  }
  return output;
}

// A question to the headset, its answer read whole and judged as every
// exchange is (HeadsetRoute::ask): adb ends an exchange that the headset cut
// short as a success with what came. The command's failure, or an answer
// cut short, is adb::AdbError CommandFailed with its words (text()); adb
// that cannot run, or a reply past the cap, PerfError. `run_exit`, when
// given, is told how the exchange ended; the built-in client's own errors for what
// it tells (the headset gone, a stop, a limit passed) then go on as the
// AdbError they are, for the caller to tell by `run_exit`, as it tells a run
// of adb that ended so.
bool told_by(const device::RunExit* run_exit) {
  return run_exit && (run_exit->device_error || run_exit->timed_out || run_exit->stopped);
}

adb::ShellAnswer ask(const PerfAdb& adb, const adb::Request& request,
                     device::RunExit* run_exit = nullptr) {
  try {
    return adb.route.ask(kCaptureLog, request, {}, run_exit);
  } catch (const device::AdbLaunchError& e) {
    throw PerfError::adb_error(fmt::format("Failed to execute ADB: {}", e.what()));
  } catch (const adb::AdbError& e) {
    if (e.kind() == adb::AdbError::Kind::CommandFailed || told_by(run_exit)) throw;
    throw PerfError::adb_error(e.what());
  }
}

std::string trace_path() {
  return std::string(kDeviceTracePath);
}

// `rm -f PATH` on the headset. A file left behind is removed by the next
// capture's own clearing, so the capture goes on; but a removal that failed
// or whose answer was cut is said, not taken for done.
void remove_device_file(const PerfAdb& adb, const std::string& path) {
  try {
    ask(adb, {"rm -f " + path});
  } catch (const adb::AdbError& e) {
    log::warn(kCaptureLog, "Failed to remove {} from the headset: {}", path, e.text());
  } catch (const PerfError& e) {
    log::warn(kCaptureLog, "Failed to remove {} from the headset: {}", path, e.what());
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

// Whether adb's own words say the headset is not there (any more): unknown
// to the server, offline, or none attached.
bool headset_gone(const std::optional<adb::AdbError>& said) {
  using Kind = adb::AdbError::Kind;
  return said && (said->kind() == Kind::DeviceNotFound || said->kind() == Kind::NoDevices ||
                  said->kind() == Kind::Offline);
}

// Whether the headset is gone after a run that ended without its end: adb's
// own words say so, or, for an exchange that adb ended as a success, the
// server no longer knows the headset.
bool headset_gone_after(const device::RunExit& run, const PerfAdb& adb) {
  if (headset_gone(run.device_error)) return true;
  if (run.status != 0 || run.timed_out || run.stopped) return false;
  if (auto* client = adb.route.built_in()) {
    // The server's list, as the built-in client reads it.
    try {
      for (const auto& listed : client->devices()) {
        if (listed.id.raw() == adb.serial()) return listed.state != adb::DeviceState::Device;
      }
      return true;
    } catch (const adb::AdbError&) {
      return false;
    }
  }
  try {
    const device::AdbRunOutput state = run_logged(adb, {"get-state"});
    return headset_gone(adb::adb_device_error(
        adb::ProcessOutput{state.status, state.out, state.err}, adb.serial()));
  } catch (const PerfError&) {
    return false;
  }
}

bool is_app_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '*' || c == '-';
}

}  // namespace

device::AdbRunOutput run_adb_output(const PerfAdb& adb, const std::vector<std::string>& args) {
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
  // grep finds no line (status 1, without a word) when no app is in front;
  // a dump refused with words, or an answer cut short, is no word on it.
  try {
    return foreground_app_from(adb::found_lines(
        ask(adb, {"dumpsys activity activities | grep mResumedActivity",
                  adb::OtherStatus::Answers})));
  } catch (const adb::AdbError& e) {
    throw PerfError::adb_error(e.text());
  }
}

adb::ShellAnswer run_perfetto_capture(const PerfAdb& adb, const std::string& config,
                                      device::RunExit& run_exit,
                                      std::optional<std::chrono::milliseconds> time_limit,
                                      std::stop_token stop) {
  // The end is printed after Perfetto has ended, on standard output, which
  // Perfetto leaves to it: Perfetto reads the same configuration to its end
  // and writes the same trace file.
  adb::CallLimits limits(std::move(stop));
  if (time_limit) limits.deadline = adb::CallLimits::Clock::now() + *time_limit;
  try {
    return adb.route.ask(kCaptureLog,
                         {"perfetto -c - --txt -o " + trace_path(), adb::OtherStatus::Answers,
                          adb::Decoding::Text, adb::Input::of(config)},
                         limits, &run_exit);
  } catch (const device::AdbLaunchError& e) {
    throw PerfError::capture_failed(fmt::format("Failed to spawn perfetto: {}", e.what()));
  } catch (const adb::AdbError& e) {
    if (e.kind() == adb::AdbError::Kind::CommandFailed || told_by(&run_exit)) throw;
    throw PerfError::adb_error(e.what());
  }
}

PerfAdb perf_adb(const std::optional<std::string>& device, const adb::ChoiceWords& words) {
  // The headset is chosen here, after the capture's own refusals and before
  // its first adb run, by the rule of every command and tool.
  std::string serial = adb::choose_headset(device, false, nullptr, words).serial();
  try {
    auto settings = config::Settings::load_for_devices();
    // The built-in client needs no adb; the executable is the one found.
    return PerfAdb(device::HeadsetRoute::of(adb::create_backend(settings), {}, std::move(serial)));
  } catch (const std::exception& e) {
    // A settings file that cannot be read or an adb that cannot be found.
    throw PerfError::adb_error(e.what());
  }
}

void ensure_perfetto_available(const PerfAdb& adb) {
  // `which` exits with a status other than 0 when it finds no such program
  // (or is itself not there); an answer cut short is no word on it.
  adb::ShellAnswer found;
  try {
    found = ask(adb, {"which perfetto", adb::OtherStatus::Answers});
  } catch (const adb::AdbError& e) {
    throw PerfError::adb_error(e.text());
  }
  if (found.status != 0 || trim(found.out).empty() ||
      found.out.find("not found") != std::string::npos) {
    throw PerfError::perfetto_unavailable("Perfetto binary not found on device");
  }
}

std::string resolve_target_app(const PerfAdb& adb, const CaptureOptions& options) {
  std::string app = options.app ? *options.app : detect_foreground_app(adb);
  // A detected app goes into the configuration as well: the same rule holds.
  check_app_text(app);
  log::info(kCaptureLog, "Target app for tracing: {}", app);
  return app;
}

void enable_gpu_profiler(const PerfAdb& adb, const CaptureOptions& options,
                         bool examine_output) {
  if (!enables_gpu_profiler(options)) return;
  log::info(kCaptureLog, "Enabling XQR GPU profiler for GPU data capture...");
  std::string out;
  try {
    // A switch that failed, or whose answer was cut, did not say it enabled
    // the counters: its output is no word on them.
    out = ask(adb, {"xqrgpuprofiler -e"}).out;
  } catch (const adb::AdbError& e) {
    log::warn(kCaptureLog, "Failed to enable xqrgpuprofiler: {}. GPU counters may be unavailable.",
              e.text());
    return;
  } catch (const PerfError& e) {
    log::warn(kCaptureLog, "Failed to enable xqrgpuprofiler: {}. GPU counters may be unavailable.",
              e.what());
    return;
  }
  if (!examine_output) return;
  if (out.find("error") != std::string::npos || out.find("not found") != std::string::npos) {
    log::warn(kCaptureLog,
              "xqrgpuprofiler enable may have failed: {}. GPU counters may be unavailable.",
              trim(out));
  } else {
    log::info(kCaptureLog, "XQR GPU profiler enabled");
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
  log::log_lines(kCaptureLog, log::Level::Debug, "Generated Perfetto config:", config);
  return config;
}

void clear_device_trace(const PerfAdb& adb) {
  remove_device_file(adb, trace_path());
}

RetrievedTrace retrieve_device_trace(const PerfAdb& adb, const std::string& output_name,
                                     const std::string& missing_text,
                                     const std::string& empty_text) {
  // A headset that went away leaves nothing to list or measure: that is the
  // failure, not a missing or empty trace; nor is an answer cut short, nor a
  // size the headset could not read.
  auto asked = [&](const adb::Request& request) {
    device::RunExit run_exit;
    try {
      return ask(adb, request, &run_exit);
    } catch (const adb::AdbError& e) {
      if (headset_gone(run_exit.device_error)) {
        throw PerfError::capture_failed(std::string(kHeadsetGone));
      }
      throw PerfError::capture_failed(e.text());
    }
  };
  // Current toybox ls reports a missing file on standard error, with its
  // status 1.
  const auto listing = asked({"ls -la " + trace_path(), adb::OtherStatus::Answers});
  if ((listing.out + listing.err).find("No such file") != std::string::npos) {
    throw PerfError::capture_failed(missing_text);
  }
  auto size = util::parse_u64(trim(asked({"stat -c %s " + trace_path()}).out));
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
  log::info(kCaptureLog, "Pulling trace to {}...", local_text);
  if (auto* client = adb.route.built_in()) {
    // Synced before the headset's copy is deleted.
    try {
      trace.size_bytes = device::pull_one_file(*client, trace_path(), trace.local_path.string(), {},
                                               platform::Flush::Synced)
                             .bytes;
    } catch (const adb::AdbError& e) {
      throw PerfError::capture_failed(fmt::format("Failed to pull trace file: {}",
                                                  device::built_in_transfer_failure(e, "pull")));
    } catch (const platform::FsError& e) {
      throw PerfError::capture_failed(fmt::format("Failed to pull trace file: {}", e.what()));
    }
    clear_device_trace(adb);
    return trace;
  }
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
  log::info(kCaptureLog, "Starting Perfetto capture for {}ms", options.duration_ms);
  auto [adb, app, output_name] = prepare_capture(options, true);
  auto config = build_capture_config(options, app);
  if (stop.stop_requested()) throw PerfError::capture_failed(std::string(kCaptureCancelled));
  clear_device_trace(adb);

  log::info(kCaptureLog, "Starting Perfetto capture on device...");
  device::RunExit run_exit;
  std::optional<adb::ShellAnswer> perfetto;
  std::string failure;
  try {
    perfetto = run_perfetto_capture(adb, config, run_exit,
                                    capture_time_limit(options.duration_ms, limit_base), stop);
  } catch (const adb::AdbError& e) {
    failure = e.text();
  }
  if (run_exit.stopped) {
    log::info(kCaptureLog,
              "Perfetto capture cancelled, removing the partial trace from the device");
    clear_device_trace(adb);
    throw PerfError::capture_failed(std::string(kCaptureCancelled));
  }
  if (run_exit.timed_out) throw PerfError::capture_failed("Perfetto capture timed out");
  // Perfetto is known to have ended well only by its own end: adb ends a
  // capture whose headset went away, or whose stream was cut, as a success.
  if (!perfetto && headset_gone_after(run_exit, adb)) {
    throw PerfError::capture_failed(std::string(kHeadsetGone));
  }
  if (perfetto && perfetto->status != 0) {
    failure = adb::failure_words(perfetto->out, perfetto->err, perfetto->status);
  }
  if (!perfetto || perfetto->status != 0) {
    throw PerfError::capture_failed(fmt::format("Perfetto command failed: {}", failure));
  }
  log::info(kCaptureLog, "Perfetto capture completed, verifying trace file...");
  auto trace = retrieve_device_trace(adb, output_name, "Trace file not created on device",
                                     "Trace file is empty");
  log::info(kCaptureLog, "Trace capture complete: {}.pftrace ({} bytes)", output_name,
            trace.size_bytes);
  return {trace.local_path, trace.size_bytes, options.duration_ms, app, output_name};
}

BackgroundCapture start_background_capture(const CaptureOptions& options) {
  log::info(kCaptureLog, "Starting background Perfetto capture...");
  auto [adb, app, output_name] = prepare_capture(options, false);
  auto open_ended = options;
  open_ended.duration_ms = 0;
  auto config = build_capture_config(open_ended, app);
  clear_device_trace(adb);

  // A configuration written in part could still parse, as another capture.
  try {
    ask(adb, {fmt::format("echo '{}' > {}", escape_single_quotes(config), kDeviceConfigPath)});
  } catch (const adb::AdbError& e) {
    throw PerfError::capture_failed("Failed to write config: " + e.text());
  }
  std::optional<std::string> launched;
  std::string failure;
  try {
    launched = ask(adb, {fmt::format("perfetto -c {} --txt -o {} --background",
                                     kDeviceConfigPath, trace_path())})
                   .out;
  } catch (const adb::AdbError& e) {
    failure = e.text();
  }
  // The configuration is only read at launch; a copy left behind is harmless.
  remove_device_file(adb, std::string(kDeviceConfigPath));
  // A cut answer may hold part of the number; a failed start holds none.
  if (!launched) throw PerfError::capture_failed("Failed to start perfetto: " + failure);
  auto pid = parse_background_pid(*launched);
  log::info(kCaptureLog, "Perfetto capture started in background with PID {}", pid);
  return {pid, std::string(capture_mode_name(options.mode)), app, output_name};
}

CaptureResult stop_background_capture(std::uint32_t pid, const std::string& output_name,
                                      const std::optional<std::string>& device,
                                      const adb::ChoiceWords& words) {
  log::info(kCaptureLog, "Stopping Perfetto capture (PID {})...", pid);
  check_output_name(output_name);
  auto adb = perf_adb(device, words);
  // A kill that ran and failed found no such process; one whose answer was
  // cut may not have reached Perfetto, which would go on writing the trace
  // that is pulled and removed next.
  auto said = [](const std::string& why) {
    log::warn(kCaptureLog, "Kill command returned error (process may have already exited): {}",
              why);
  };
  device::RunExit run_exit;
  try {
    const auto killed =
        ask(adb, {"kill -INT " + std::to_string(pid), adb::OtherStatus::Answers}, &run_exit);
    if (killed.status != 0) said(adb::failure_words(killed.out, killed.err, killed.status));
  } catch (const adb::AdbError& e) {
    if (run_exit.status == 0 && !run_exit.timed_out && !run_exit.stopped) {
      throw PerfError::capture_failed(
          fmt::format("Failed to stop perfetto (PID {}): {}", pid, e.text()));
    }
    said(e.text());
  } catch (const PerfError& e) {
    said(e.what());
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
  log::info(kCaptureLog, "Trace capture stopped: {}.pftrace ({} bytes)", output_name,
            trace.size_bytes);
  return {trace.local_path, trace.size_bytes, 0, app, output_name};
}

}  // namespace vorn::perf
