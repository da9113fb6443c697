// The built-in backend's connection policy (host server first, else the one
// headset on USB), its turn and limits, and its typed operations.
#include "adb/library_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "adb/cli_backend.hpp"
#include "adb/connection_end.hpp"
#include "adb/device.hpp"
#include "adb/library_parts.hpp"
#include "adb/pull.hpp"
#include "adb/push.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/keys.hpp"
#include "adb/wire/mdns.hpp"
#include "adb/wire/usb.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/prompt.hpp"
#include "platform/signals.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

using namespace library;
using wire::Limits;
using wire::WireError;
using wire::WireErrorKind;

namespace library {

AdbError cancelled() {
  return AdbError::io_error(std::strerror(ECANCELED));
}

bool is_cancel(const WireError& e) {
  return e.kind() == WireErrorKind::Cancelled;
}

Limits within(const Limits& limits, std::chrono::milliseconds time) {
  auto until = wire::Clock::now() + time;
  if (limits.deadline && *limits.deadline < until) until = *limits.deadline;
  return Limits{limits.stop, until};
}

ProcessOutput output(std::string out) {
  return ProcessOutput{0, std::move(out), {}};
}

std::string logcat_command(const std::vector<std::string>& words) {
  // adb quotes every word it adds to a logcat command line; so do we, keeping
  // plain words as they are.
  std::string command = "logcat";
  for (const auto& word : words) command += " " + util::shell_word(word);
  return command;
}

wire::SocketAddressV4 device_address(const std::string& text) {
  if (auto address = wire::parse_socket_address_v4(text)) return *address;
  if (auto address = wire::parse_socket_address_v4(text + ":5555")) return *address;
  throw AdbError::invalid_address("invalid IPv4 socket address syntax");
}

}  // namespace library

namespace {

// Where install stages the package on the device.
constexpr std::string_view kStagingDir = "/data/local/tmp/";
// How long a headset on USB may take to accept this computer's key (the user
// answers a prompt on the device).
constexpr auto kUsbKeyWait = std::chrono::seconds(10);

constexpr std::string_view kServerRequired =
    "ADB server is not available; this operation requires a running ADB server";

std::optional<wire::WaitState> wait_state(const std::string& text) {
  std::string word = unicode_lower(text);
  if (word == "device") return wire::WaitState::Device;
  if (word == "recovery") return wire::WaitState::Recovery;
  if (word == "sideload") return wire::WaitState::Sideload;
  if (word == "bootloader") return wire::WaitState::Bootloader;
  return std::nullopt;
}

// The reboot target for a mode: the mode itself when the daemon knows it
// (letter case counts), else a plain reboot.
std::string reboot_type(const std::optional<std::string>& mode) {
  static const std::string_view kTargets[] = {"bootloader", "recovery", "sideload",
                                              "sideload-auto-reboot", "fastboot"};
  if (mode && std::find(std::begin(kTargets), std::end(kTargets), *mode) != std::end(kTargets)) {
    return *mode;
  }
  return "";
}

std::string install_command(const std::string& remote, const InstallOptions& options) {
  std::string command = "pm install";
  if (options.replace) command += " -r";
  if (options.grant_permissions) command += " -g";
  if (options.downgrade) command += " -d";
  if (options.allow_test) command += " -t";
  return command + " " + util::shell_word(remote);
}

std::string usb_failure(std::string_view first_line) {
  return fmt::format("{}\n\n{}\n\n{}", first_line, no_devices_help(), embedded_client_note());
}

std::string io_text(std::string_view what, const std::string& path, int errno_value) {
  return platform::fs_error(fmt::format("{} {}", what, platform::quoted_path(path)), errno_value)
      .what();
}

}  // namespace

AdbError map_library_error(const WireError& error, const std::optional<std::string>& serial) {
  switch (error.kind()) {
    case WireErrorKind::Cancelled:
      return cancelled();
    case WireErrorKind::Timeout:
      // A timeout that names what did not answer keeps its words.
      if (error.what() != wire::kTimedOutText) return AdbError::timed_out(error.what());
      return AdbError::timed_out("no answer from the ADB server or the device in time");
    case WireErrorKind::ServerFail:
    case WireErrorKind::Usb:
    case WireErrorKind::UsbUnavailable:
    case WireErrorKind::Auth:
      break;
    default:
      // The device's own answers and broken exchanges say nothing about the
      // device's state, whatever words they hold.
      return AdbError::command_failed(error.what());
  }
  std::string text = error.what();
  std::string lower = ascii_lower(text);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // adb 29 words these its own way: "device 'X' not found", and "no
  // devices/emulators found" when a request names none; adb names the serial.
  if (has("no devices/emulators found")) return AdbError::no_devices();
  if (has("device not found") || names_unknown_serial(lower)) {
    return AdbError::device_not_found(serial.value_or(""));
  }
  if (has("more than one device") || has("too many devices")) return AdbError::multiple_devices();
  if (has("unauthorized")) return AdbError::unauthorized();
  if (has("offline")) return AdbError::offline();
  return AdbError::command_failed(std::move(text));
}

DirectRoutes DirectRoutes::system() {
  return DirectRoutes{[] { return wire::open_libusb_bus(); },
                      [] { return wire::open_mdns_transport(); }};
}

LibraryBackend::LibraryBackend(std::optional<std::string> adb_path,
                               std::optional<std::string> device_serial, DirectRoutes routes)
    : device_serial_(std::move(device_serial)),
      adb_path_(std::move(adb_path)),
      routes_(std::move(routes)) {}

std::string LibraryBackend::debug_text() const {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? util::debug_quote(*v) : std::string("none");
  };
  return fmt::format("LibraryBackend {{ device_serial: {}, server_addr: {}, adb_path: {} }}",
                     optional(device_serial_),
                     server_addr_ ? server_addr_->to_string() : std::string("none"),
                     optional(adb_path_));
}

std::unique_ptr<AdbBackend> LibraryBackend::with_device(const std::string& serial) const {
  return bound_to(serial);
}

std::unique_ptr<LibraryBackend> LibraryBackend::bound_to(const std::string& serial) const {
  auto bound = std::make_unique<LibraryBackend>(adb_path_, serial, routes_);
  bound->server_addr_ = server_addr_;
  bound->ceilings_ = ceilings_;
  return bound;
}

LibraryBackend::SilenceWatch::SilenceWatch(const CallLimits& caller,
                                           std::chrono::milliseconds ceiling)
    : ceiling_(ceiling),
      forward_(caller.stop, std::function<void()>([this] { source_.request_stop(); })),
      last_(wire::Clock::now().time_since_epoch().count()),
      notices_(caller, ceiling) {
  const bool told = static_cast<bool>(caller.on_silence);
  timer_ = std::jthread([this, told](std::stop_token own) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Looked at often enough to tell of the silence in its tenths.
    const auto look = std::max(ceiling_ / 10, std::chrono::milliseconds(1));
    while (!own.stop_requested() && !source_.stop_requested()) {
      auto now = wire::Clock::now();
      auto last = wire::Clock::time_point(wire::Clock::duration(last_.load()));
      auto until = last + ceiling_;
      if (now >= until) {
        fired_ = true;
        source_.request_stop();
        return;
      }
      if (told) {
        notices_.observe(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        until = std::min(until, now + look);
      }
      // A kick moves the silence deadline without waking the timer: it looks
      // again when it wakes.
      never.wait_until(lock, own, until, [] { return false; });
    }
  });
}

LibraryBackend::SilenceWatch::~SilenceWatch() {
  timer_.request_stop();
  timer_.join();
}

void LibraryBackend::SilenceWatch::kick() {
  last_.store(wire::Clock::now().time_since_epoch().count());
}

AdbError LibraryBackend::SilenceWatch::error() const {
  return silence_error(ceiling_);
}

void LibraryBackend::active() const {
  if (silence_) silence_->kick();
}

// ---------------------------------------------------------------- connections

wire::SocketAddressV4 LibraryBackend::adb_server_address() const {
  if (server_addr_) return *server_addr_;
  try {
    return wire::server_address_from_env();
  } catch (const WireError& e) {
    // In the words the adb executable's refusal comes in.
    throw AdbError::command_failed(e.what());
  }
}

wire::ServerHandle LibraryBackend::server_handle(const Limits& limits) const {
  wire::ServerOptions options;
  options.adb_path = adb_path_;
  options.limits = limits;
  return wire::ServerHandle(adb_server_address(), options);
}

bool LibraryBackend::server_listens() const {
  // A server that answered in this command listens: no connection of its
  // own to find that out.
  const auto address = adb_server_address();
  return wire::KeptAnswers::heard(address) || wire::probe_server(address);
}

std::unique_ptr<wire::DeviceHandle> LibraryBackend::open_device(const Limits& limits) const {
  if (server_listens()) {
    return std::make_unique<wire::ServerDevice>(server_handle(limits).device(target_serial()));
  }
  log::debug("adb", "ADB server not available, attempting direct USB connection");
  if (adb_path_) {
    log::info("adb", "Using embedded ADB client library (with ADB binary at: {})", *adb_path_);
  } else {
    log::info("adb", "Using embedded ADB client library (no external ADB binary found)");
  }
  return open_usb(limits);
}

std::unique_ptr<wire::DeviceHandle> LibraryBackend::open_usb(const Limits& limits) const {
  std::unique_ptr<wire::DirectDevice> device;
  try {
    auto bus = routes_.open_usb_bus();
    auto key = wire::AdbKey::load_or_create();
    device = std::make_unique<wire::DirectDevice>(
        wire::open_single_usb_device(*bus, key, within(limits, kUsbKeyWait)));
    device->set_limits(limits);
  } catch (const WireError& e) {
    if (is_cancel(e)) throw cancelled();
    if (e.kind() == WireErrorKind::UsbUnavailable) {
      throw AdbError::command_failed(
          usb_failure("USB subsystem unavailable (libusb failed to initialize)."));
    }
    throw AdbError::command_failed(
        usb_failure(fmt::format("Failed to detect USB devices: {}", e.what())));
  }
  // The one headset on USB is not necessarily the one this backend is bound to.
  const auto serial = target_serial();
  if (serial && usb_getprop(*device, "ro.serialno") != *serial) {
    throw AdbError::device_not_found(*serial);
  }
  return device;
}

wire::ServerDevice LibraryBackend::require_server(const Limits& limits) const {
  if (!server_listens()) {
    throw AdbError::command_failed(std::string(kServerRequired));
  }
  return server_handle(limits).device(target_serial());
}

std::optional<std::string> LibraryBackend::target_serial() const {
  return device_serial_ ? device_serial_ : environment_serial();
}

// ---------------------------------------------------------------- operations

std::optional<int> LibraryBackend::line_in_turn(const std::string& line, const Input& input,
                                                const OutputSinks& raw,
                                                const Limits& limits) const {
  // The runner's `done` ends the exchange once the answer is whole and what
  // followed its marker has had its time (kAfterMarkerSilence).
  const EitherStop stop(limits.stop, raw.done);
  auto device = open_device(Limits{stop.token(), limits.deadline});
  const bool shell_protocol = wire::offers_shell_protocol(device->features());
  check_input_carried(input, shell_protocol);
  wire::ShellInput fed;
  if (input.from == Input::From::Bytes) fed.bytes = input.bytes;
  // A terminal's keys go as they are typed, beside the output: a link whose
  // reads drive it (a headset reached directly) could only send them all
  // first, and nothing would show until Ctrl-D, so there the command gets
  // none, its input at its end at once.
  if (input.from == Input::From::Ours &&
      (device->writes_beside_reads() || !input_is_terminal())) {
    fed.fd = STDIN_FILENO;
  }
  // A command that takes a long input and prints nothing is not silent.
  fed.moved = [this] { active(); };
  try {
    return device
        ->shell(
            line,
            [&](std::string_view chunk) {
              active();
              raw.out(chunk);
            },
            [&](std::string_view chunk) {
              active();
              raw.err(chunk);
            },
            shell_protocol ? wire::ShellProtocol::V2 : wire::ShellProtocol::V1, fed,
            raw.marker_seen)
        .exit_code;
  } catch (const WireError& e) {
    if (limits.stop.stop_requested()) throw;
    // Ended by `done`, after the marker, or closed by the headset after a
    // marker that came whole: the marker's status counts.
    const bool after_marker = e.kind() == WireErrorKind::Closed && raw.marker_seen &&
                              raw.marker_seen();
    if (!raw.done.stop_requested() && !after_marker) throw;
    return std::nullopt;
  }
}

std::optional<int> LibraryBackend::run_line(const std::string& line, const Input& input,
                                            const OutputSinks& raw, const CallLimits& call) {
  return in_turn(call, Ceiling::Silence,
                 [&](const Limits& limits) { return line_in_turn(line, input, raw, limits); });
}

namespace {

// How a session on the user's terminal or a followed log ended, when it did
// not end as the headset's shell or logcat ended it: the connection that
// ended, named. Through the host server its list is watched meanwhile
// (HeadsetWatch), so that a headset whose connection was reset and is back
// by the end is told from one that stayed.
class SessionEnd {
 public:
  SessionEnd(std::optional<std::string> serial, const wire::SocketAddressV4& server,
             wire::DeviceHandle& device)
      : serial_(std::move(serial)),
        via_server_(dynamic_cast<wire::ServerDevice*>(&device) != nullptr) {
    if (via_server_) watch_.emplace(server, serial_);
  }

  // The stream broke (`broken`): CommandFailed naming the connection that
  // ended, when one did; else `broken` stands (a stream cut alone).
  void cut(const WireError& broken, const Limits& limits) const {
    if (broken.kind() != WireErrorKind::Closed && broken.kind() != WireErrorKind::Io) return;
    if (limits.stop.stop_requested()) return;
    if (!via_server_) throw AdbError::command_failed(ended_link(serial_));
    if (auto ended = watch_->ended(limits)) throw AdbError::command_failed(*ended);
  }
  // The stream ended without a status to tell (the first shell service):
  // CommandFailed when its connection ended meanwhile.
  void quiet(const Limits& limits) const {
    if (!watch_) return;
    if (auto ended = watch_->ended(limits)) throw AdbError::command_failed(*ended);
  }

 private:
  std::optional<std::string> serial_;
  bool via_server_;
  std::optional<HeadsetWatch> watch_;
};

}  // namespace

std::uint8_t LibraryBackend::terminal_shell(const TerminalShellRequest& request,
                                            const OutputSinks& sinks, CallLimits call) {
  // -n is input from /dev/null: no terminal here, so none on the headset
  // but with -tt, this terminal is never raw and no key of it is read.
  const bool terminal = !request.no_stdin && input_is_terminal();
  return in_turn(call, Ceiling::None, [&](const Limits& limits) -> std::uint8_t {
    auto device = open_device(limits);
    const bool protocol = wire::offers_shell_protocol(device->features());
    // Keys are read beside the output, which a link whose reads drive it
    // (a headset reached directly, without the host server) cannot do.
    if (terminal && !device->writes_beside_reads()) {
      throw AdbError::command_failed(
          "an interactive shell needs the host ADB server (start it with `adb start-server`); "
          "a headset reached directly over USB runs commands only: vorn shell COMMAND");
    }
    wire::TerminalShell shell;
    shell.command = request.command;
    shell.protocol = protocol ? wire::ShellProtocol::V2 : wire::ShellProtocol::V1;
    // Whether the shell gets a terminal of its own, as adb decides it. The
    // first shell service cannot be asked: it gives an interactive shell one,
    // and adb refuses -T and sets this terminal raw for that shell alone.
    bool pty = false;
    if (!protocol) {
      if (request.pty == Pty::Refused) {
        if (sinks.err) sinks.err(kOnlyPty);
        return 1;
      }
      pty = request.command.empty() && terminal;
    } else {
      switch (request.pty) {
        case Pty::Auto:
          pty = request.command.empty() && terminal;
          break;
        case Pty::Wanted:
          pty = terminal;
          if (!terminal && sinks.err) sinks.err(kNoTerminalForPty);
          break;
        case Pty::Forced:
          pty = true;
          break;
        case Pty::Refused:
          break;
      }
      shell.pty = pty;
      if (pty) shell.term = terminal_type();
    }
    wire::ShellInput input;
    if (!request.no_stdin) input.fd = STDIN_FILENO;
    // This terminal drives the headset's: raw meanwhile, its window's size
    // told at the start and on every resize. Without a terminal there it
    // stays in its own mode: it echoes and edits each line, and Ctrl-D ends
    // the input.
    std::optional<platform::TerminalMode> raw;
    if (pty && terminal) {
      input.window = STDIN_FILENO;
      input.resized = platform::window_changed_notice();
      raw.emplace(platform::make_terminal_raw, TCSADRAIN);
    }
    const auto none = [](std::string_view) {};
    const SessionEnd end(target_serial(), adb_server_address(), *device);
    wire::ShellResult result;
    try {
      result = device->terminal_shell(
          shell, sinks.out ? wire::ByteSink(sinks.out) : wire::ByteSink(none),
          sinks.err ? wire::ByteSink(sinks.err) : wire::ByteSink(none), input);
    } catch (const WireError& e) {
      end.cut(e, limits);
      throw;
    }
    // The first shell service tells no status: the shell ended as it does,
    // or as its connection did.
    if (!result.exit_code) end.quiet(limits);
    return static_cast<std::uint8_t>(result.exit_code.value_or(0) & 0xFF);
  });
}

void LibraryBackend::stream_log(const std::string& command,
                                const std::function<void(std::string_view)>& on_text,
                                const Limits& limits) const {
  auto device = open_device(limits);
  const SessionEnd end(target_serial(), adb_server_address(), *device);
  WholeLines lines(on_text);
  std::string err;
  wire::ShellResult result;
  try {
    result = device->shell(
        command,
        [&](std::string_view chunk) {
          active();
          lines.add(chunk);
        },
        [&](std::string_view chunk) {
          active();
          err.append(chunk.substr(0, kKeptErrorOutput - std::min(err.size(), kKeptErrorOutput)));
        });
  } catch (const WireError& e) {
    lines.finish();
    end.cut(e, limits);
    throw;
  }
  lines.finish();
  // A headset without the shell protocol tells no exit status: a log that
  // stopped as its headset went away ended all the same.
  if (!result.exit_code) end.quiet(limits);
  // The output was passed to the sink, not kept: only the error output can say why.
  if (result.exit_code && *result.exit_code != 0) {
    throw AdbError::device_command_failed(
        failure_words("", util::utf8_lossy(err), *result.exit_code), *result.exit_code);
  }
}

namespace {

// The device through one sync session: every listing and file of a folder
// over one stream.
class SyncPullSource final : public PullSource {
 public:
  // `active` is told of every piece that comes, with its size; `on_size`
  // the size of a file asked for by name.
  SyncPullSource(wire::DeviceHandle& device, std::function<void(std::size_t)> active,
                 std::function<void(std::uint64_t)> on_size)
      : device_(device),
        sync_(device.sync_session()),
        active_(std::move(active)),
        on_size_(std::move(on_size)) {}

  bool folder_asked(const std::string& remote) override {
    const auto status = sync_.transfer_stat(remote);
    const auto mode = status.mode;
    // A size that may have wrapped is no total.
    if (S_ISREG(mode) && on_size_ && status.size) on_size_(*status.size);
    // adb looks first and words a missing file its own way, by the status
    // request the headset offers: the newer one (stat_v2) gives the system's
    // reason, the first one only all zeros. So do we.
    if (mode == 0) {
      const auto features = device_.features();
      if (std::find(features.begin(), features.end(), "stat_v2") == features.end()) {
        throw AdbError::command_failed(
            fmt::format("pull failed: remote object '{}' does not exist", remote));
      }
      throw AdbError::command_failed(fmt::format(
          "pull failed: failed to stat remote object '{}': No such file or directory", remote));
    }
    if (S_ISLNK(mode)) return is_folder(remote);
    return S_ISDIR(mode);
  }
  bool is_folder(const std::string& remote) override {
    const auto entries = list(remote);
    return std::any_of(entries.begin(), entries.end(),
                       [](const RemoteEntry& entry) { return entry.name == "."; });
  }
  std::vector<RemoteEntry> list(const std::string& remote) override {
    std::vector<RemoteEntry> entries;
    for (auto& entry : sync_.list(remote)) {
      entries.push_back({entry.stat.mode, std::move(entry.name)});
    }
    active_(0);
    return entries;
  }
  // The device's refusal (no such file, no permission) is its answer, as
  // adb's is through the executable; a broken exchange throws.
  std::optional<std::string> fetch(const std::string& remote, const MakeFile& make) override {
    platform::AtomicFile* file = nullptr;
    if (then_) sync_.ask_next(*std::exchange(then_, std::nullopt));
    try {
      sync_.pull(
          remote,
          [&](std::string_view chunk) {
            active_(chunk.size());
            try {
              file->write(chunk);
            } catch (const platform::FsError& e) {
              // A full disk, said as adb says it.
              throw PullError(fmt::format("cannot write '{}': {}",
                                          util::utf8_lossy(file->target().string()),
                                          e.code().message()));
            }
          },
          [&] { file = &make(); });
    } catch (const WireError& e) {
      if (e.kind() != WireErrorKind::DeviceFail) throw;
      return std::string(e.what());
    }
    return std::nullopt;
  }
  // The device then answers for that file while this one is put in place.
  void fetches_next(const std::string& remote) override { then_ = remote; }
  void refused(const std::string& text) override {
    throw AdbError::command_failed(fmt::format("pull failed: {}", text));
  }

 private:
  wire::DeviceHandle& device_;
  wire::SyncSession sync_;
  std::function<void(std::size_t)> active_;
  std::function<void(std::uint64_t)> on_size_;
  std::optional<std::string> then_;
};

}  // namespace

PullSummary LibraryBackend::pull_body(const std::string& remote, const std::string& local,
                                      const Limits& limits,
                                      const std::function<void(std::uint64_t)>& on_progress,
                                      const std::function<void(std::uint64_t)>& on_size,
                                      platform::Flush flush) const {
  auto device = open_device(limits);
  std::uint64_t moved = 0;
  SyncPullSource source(
      *device,
      [&](std::size_t size) {
        active();
        moved += size;
        if (size > 0 && on_progress) on_progress(moved);
      },
      on_size);
  try {
    return summary_of_pull([&] { return pull_from_device(source, remote, local, flush); });
  } catch (const WireError& e) {
    throw_when_gone(e, "pull", limits);
    throw;
  }
}

void LibraryBackend::throw_when_gone(const WireError& broken, std::string_view transfer,
                                     const Limits& limits) const {
  // A transfer whose connection closed under it: the headset may have gone
  // away, which its state, asked now, tells.
  if (broken.kind() != WireErrorKind::Closed) return;
  if (auto gone = headset_gone(limits)) {
    throw AdbError::command_failed(
        fmt::format("{} failed: {}", transfer, silent_transfer_failure(1, "", *gone)));
  }
}

std::optional<std::string> LibraryBackend::headset_gone(const Limits& limits) const {
  // A headset on USB without a server has no one else to ask: its
  // connection was the headset.
  if (!wire::probe_server(adb_server_address())) return std::string();
  try {
    const auto state = server_handle(limits).device(target_serial()).get_state();
    if (trim(state) == "device") return std::nullopt;
    return std::string(trim(state));
  } catch (const WireError& e) {
    if (is_cancel(e)) return std::nullopt;
    // The server's own word ("device offline"), as adb's get-state says it.
    if (e.kind() == WireErrorKind::ServerFail) return std::string(trim(e.what()));
    return map_library_error(e, target_serial()).what();
  }
}

PullSummary LibraryBackend::pull(const std::string& remote, const std::string& local,
                                 CallLimits call) {
  return pull(remote, local, std::move(call), platform::Flush::Unsynced);
}

PullSummary LibraryBackend::pull(const std::string& remote, const std::string& local,
                                 CallLimits call, platform::Flush flush) {
  return in_turn(call, Ceiling::Silence, [&](const Limits& limits) {
    return pull_body(remote, local, limits, call.on_progress, call.on_size, flush);
  });
}

void LibraryBackend::send_file(wire::SyncSession& sync, const platform::FileHandle& file,
                               const struct ::stat& status, const std::string& local,
                               const std::string& remote, const std::string& tag,
                               std::string_view transfer, const Limits& limits,
                               const PushRun& run) const {
  // The file is read straight into each sync packet, a whole packet per read;
  // a packet is asked for once the one before has gone.
  auto read = [&](std::span<char> buffer) -> std::size_t {
    active();
    if (run.moved > 0 && run.on_progress) run.on_progress(run.moved);
    while (true) {
      ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
      if (n >= 0) {
        run.moved += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        throw platform::fs_error(
            fmt::format("failed to read file {}", platform::quoted_path(local)), errno);
      }
    }
  };
  try {
    send_bytes(sync, read, status, local, remote, tag, transfer, limits, run);
  } catch (const platform::FsError& e) {
    // A folder's push says how far it came before the file it could not
    // read (its caller's local failure); a single file's is the error.
    if (run.named) throw;
    throw AdbError::io_error(e.what());
  }
}

void LibraryBackend::send_bytes(wire::SyncSession& sync, const wire::ByteSource& source,
                                const struct ::stat& status, const std::string& local,
                                const std::string& remote, const std::string& tag,
                                std::string_view transfer, const Limits& limits,
                                const PushRun& run) const {
  // The device file gets the local file's permissions and time, as adb gives it.
  try {
    sync.push(source, remote, status.st_mode & (S_IFMT | 07777),
              static_cast<std::uint32_t>(status.st_mtime), tag, run.unanswered);
  } catch (const WireError& e) {
    push_failed(e, sync, local, remote, transfer, limits, run);
  }
}

void LibraryBackend::push_failed(const WireError& e, const wire::SyncSession& sync,
                                 const std::string& local, const std::string& remote,
                                 std::string_view transfer, const Limits& limits,
                                 const PushRun& run) const {
  // A folder's failure says how far it came first; the cause ends it.
  const std::string so_far =
      run.named ? pushed_so_far(sync.answered(), run.files) + "; " : std::string();
  const auto failed = [&] {
    const auto [failed_local, failed_remote] = run.named && !sync.failed_tag().empty()
                                                   ? run.named(sync.failed_tag())
                                                   : std::pair(local, remote);
    return std::pair(util::utf8_lossy(failed_local), util::utf8_lossy(failed_remote));
  };
  if (e.kind() == WireErrorKind::Closed) {
    if (auto gone = headset_gone(limits)) {
      throw AdbError::command_failed(
          fmt::format("{} failed: {}{}", transfer, so_far, silent_transfer_failure(1, "", *gone)));
    }
  }
  // The headset's refusal, said as adb says it, of the file it refused:
  // with answers read later, not always the one that went last.
  if (e.kind() == WireErrorKind::DeviceFail) {
    const auto [failed_local, failed_remote] = failed();
    throw AdbError::command_failed(fmt::format(
        "{} failed: {}{}", transfer, so_far, refused_push(failed_local, failed_remote, e.what())));
  }
  // A stream that broke with the headset still there: the file it was
  // taking, as adb names it.
  if (e.kind() == WireErrorKind::Closed || e.kind() == WireErrorKind::Io) {
    const auto [failed_local, failed_remote] = failed();
    throw AdbError::command_failed(
        fmt::format("{} failed: {}{}", transfer, so_far, cut_copy(failed_local, failed_remote)));
  }
  throw e;
}

void LibraryBackend::push_file_body(const std::string& local, const std::string& remote,
                                    const Limits& limits, std::string_view transfer) const {
  auto device = open_device(limits);
  platform::FileHandle file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    throw AdbError::io_error(io_text("failed to open file", local, err));
  }
  struct ::stat status {};
  if (::fstat(file.get(), &status) != 0) {
    const int err = errno;
    throw AdbError::io_error(io_text("failed to read file", local, err));
  }
  auto sync = device->sync_session();
  send_file(sync, file, status, local, remote, {}, transfer, limits, PushRun{});
}

namespace {

// The most files of a folder push whose answers wait while the next go: a
// few bytes each on the device's side.
constexpr std::size_t kPushesUnanswered = 32;

}  // namespace

PushSummary LibraryBackend::push_body(const std::string& local, const std::string& remote,
                                      const Limits& limits, const CallLimits& call) const {
  struct ::stat local_status {};
  if (::stat(local.c_str(), &local_status) != 0) {
    const int err = errno;
    throw AdbError::io_error(io_text("failed to open file", local, err));
  }
  auto device = open_device(limits);
  auto sync = device->sync_session();
  // adb puts what it sends into a folder that is there already, under its
  // own last name; a link to a folder counts as the folder.
  std::uint32_t there = 0;
  const bool into_folder = remote_is_folder(sync, remote, &there);
  const std::string destination = pushed_destination(local, remote, into_folder);
  PushRun run;
  run.on_progress = call.on_progress;
  PushSummary summary;
  if (!S_ISDIR(local_status.st_mode)) {
    platform::FileHandle file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      const int err = errno;
      throw AdbError::io_error(io_text("failed to open file", local, err));
    }
    send_file(sync, file, local_status, local, destination, {}, "push", limits, run);
    summary.files = 1;
    return summary;
  }
  if (there != 0 && !into_folder) {
    throw AdbError::command_failed(
        fmt::format("push failed: target '{}' is not a directory", util::utf8_lossy(remote)));
  }
  const auto skipped = [&](std::string_view line) { say_skipped(call.on_skipped, line); };
  LocalTree tree;
  platform::Folder root;
  try {
    root = platform::Folder::open(local);
    tree = local_tree(root, skipped);
  } catch (const platform::FsError& e) {
    throw AdbError::io_error(e.what());
  }
  summary.folder = true;
  summary.path = destination;
  summary.skipped = tree.skipped;
  // A headset that makes a file's folders as it takes the file needs only
  // the empty ones made; one that does not, every folder first: in as few
  // lines as their names fit (one for any ordinary tree).
  const bool makes_folders = wire::makes_push_folders(device->features());
  std::vector<std::string> folders;
  for (const auto& folder : makes_folders ? tree.empty_folders : tree.folders) {
    folders.push_back(remote_path(destination, folder));
  }
  const LineRunner in_turn_runner = [&](const std::string& line, const Input& input,
                                        const OutputSinks& raw) {
    return line_in_turn(line, input, raw, limits);
  };
  for (const auto& line : mkdir_lines(folders)) {
    try {
      ask_through(in_turn_runner, {line});
    } catch (const AdbError& e) {
      throw AdbError::command_failed(fmt::format("push failed: {}", e.what()));
    }
  }
  // The files go one after another without waiting for each answer, a few
  // answers at most waiting, as adb sends a folder; a refusal read later
  // names its file by its place in the tree. What is pushed is what the
  // headset took: what it answered for.
  run.unanswered = kPushesUnanswered;
  run.files = tree.files.size();
  run.named = [&](const std::string& tag) {
    const auto& entry = tree.files.at(std::stoul(tag));
    return std::pair((std::filesystem::path(local) / entry.relative).string(),
                     remote_path(destination, entry.relative));
  };
  // A local failure: what went before it is told as far as the headset
  // answered for it, a refusal read then being the first failure.
  const auto local_failure = [&](const std::string& what) {
    try {
      sync.settle();
    } catch (const WireError& e) {
      push_failed(e, sync, local, destination, "push", limits, run);
    }
    return AdbError::io_error(
        fmt::format("{}; {}", pushed_so_far(sync.answered(), run.files), what));
  };
  // Each file from the folder it is in, opened once for all its files.
  std::string open_relative;
  platform::Folder open_folder = root.duplicate();
  for (std::size_t index = 0; index < tree.files.size(); ++index) {
    const auto& entry = tree.files[index];
    const std::string tag = std::to_string(index);
    const auto slash = entry.relative.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : entry.relative.substr(0, slash);
    const std::string name = entry.relative.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string shown = (std::filesystem::path(local) / entry.relative).string();
    const std::string to = remote_path(destination, entry.relative);
    try {
      if (folder != open_relative) {
        open_folder = root.duplicate();
        for (std::string_view rest = folder; !rest.empty();) {
          const auto cut = rest.find('/');
          open_folder = open_folder.sub(rest.substr(0, cut));
          rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
        open_relative = folder;
      }
      if (S_ISLNK(entry.status.st_mode)) {
        // A link goes as the link, as adb sends it: its text is its data.
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(open_folder.fd(), name.c_str(), target.data(), target.size());
        if (n < 0) {
          throw platform::fs_error(
              fmt::format("failed to read link {}", platform::quoted_path(shown)), errno);
        }
        // With its terminating NUL, which the daemon reads the text up to.
        target.resize(static_cast<std::size_t>(n) + 1);
        target.back() = '\0';
        bool sent = false;
        const wire::ByteSource text = [&target, &sent](std::span<char> buffer) -> std::size_t {
          if (sent) return 0;
          sent = true;
          const std::size_t n = std::min(buffer.size(), target.size());
          std::copy_n(target.data(), n, buffer.data());
          return n;
        };
        send_bytes(sync, text, entry.status, shown, to, tag, "push", limits, run);
        continue;
      }
      auto opened = open_to_push(open_folder, name);
      if (!opened) continue;  // gone meanwhile, as adb passes over it
      const auto& [file, status] = *opened;
      if (!S_ISREG(status.st_mode)) {
        // Made something else since the walk: passed over as the walk
        // passes over it.
        skipped(skipped_line(shown, status));
        ++summary.skipped;
        continue;
      }
      send_file(sync, file, status, shown, to, tag, "push", limits, run);
      summary.bytes += static_cast<std::uint64_t>(status.st_size);
    } catch (const platform::FsError& e) {
      throw local_failure(e.what());
    }
  }
  try {
    sync.settle();
  } catch (const WireError& e) {
    push_failed(e, sync, local, destination, "push", limits, run);
  }
  summary.files = sync.answered();
  return summary;
}

PushSummary LibraryBackend::push(const std::string& local, const std::string& remote,
                                 CallLimits call) {
  return in_turn(call, Ceiling::Silence,
                 [&](const Limits& limits) { return push_body(local, remote, limits, call); });
}

void LibraryBackend::install_body(const std::string& apk, const InstallOptions& options,
                                  const Limits& limits) const {
  struct ::stat status {};
  if (::stat(apk.c_str(), &status) != 0) {
    throw AdbError::command_failed(fmt::format("APK file not found: {}", apk));
  }
  const std::string remote =
      std::string(kStagingDir) + util::utf8_lossy(std::filesystem::path(apk).filename().string());
  // adb pushes the package first: its failure is told as that of the install.
  push_file_body(apk, remote, limits, "install");
  // Asked within this turn; the package manager's answer, read whole,
  // decides, as adb's own install decides by it.
  const LineRunner in_turn_runner = [&](const std::string& line, const Input& input,
                                        const OutputSinks& raw) {
    return line_in_turn(line, input, raw, limits);
  };
  const ShellAnswer answer =
      ask_through(in_turn_runner, {install_command(remote, options), OtherStatus::Answers});
  try {
    ask_through(in_turn_runner, {"rm -f " + util::shell_word(remote)});
  } catch (const Error&) {
    // The staged copy is only clutter; the install's own outcome counts.
  }
  if (answer.status != 0 || !says_success(answer.out)) {
    throw AdbError::command_failed(failure_words(answer.out, answer.err, answer.status));
  }
}

void LibraryBackend::install(const std::string& apk, const InstallOptions& options,
                             CallLimits call) {
  in_turn(call, Ceiling::Silence, [&](const Limits& limits) { install_body(apk, options, limits); });
}

std::optional<std::uint16_t> LibraryBackend::forward(const std::string& local,
                                                     const std::string& remote, CallLimits call) {
  return in_turn(call, Ceiling::Request, [&](const Limits& limits) {
    return require_server(limits).forward(local, remote);
  });
}

void LibraryBackend::reverse(const std::string& remote, const std::string& local,
                             CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).reverse(remote, local); });
}

void LibraryBackend::reboot_body(const std::optional<std::string>& mode,
                                 const Limits& limits) const {
  const std::string type = reboot_type(mode);
  open_device(limits)->reboot(type);
}

void LibraryBackend::reboot(const std::optional<std::string>& mode, CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { reboot_body(mode, limits); });
}

std::string LibraryBackend::connect_body(const std::string& address, const Limits& limits) const {
  auto parsed = device_address(address);
  try {
    server_handle(limits).connect_device(parsed);
  } catch (const WireError& e) {
    // The server's refusal ("failed to connect to ...") is the message, as
    // adb prints it; only a failed request is an error.
    if (e.kind() != WireErrorKind::Rejected) throw;
    return e.what();
  }
  return "connected to " + address;
}

std::string LibraryBackend::connect(const std::string& address, CallLimits call) {
  return in_turn(call, Ceiling::Request, [&](const Limits& limits) { return connect_body(address, limits); });
}

std::string LibraryBackend::disconnect_body(const std::optional<std::string>& address,
                                            const Limits& limits) const {
  // Without an address every network device goes, as with adb; the server
  // says so itself.
  if (!address) return server_handle(limits).disconnect_all();
  auto parsed = device_address(*address);
  server_handle(limits).disconnect_device(parsed);
  return "disconnected " + *address;
}

std::string LibraryBackend::disconnect(const std::optional<std::string>& address,
                                       CallLimits call) {
  return in_turn(call, Ceiling::Request, [&](const Limits& limits) { return disconnect_body(address, limits); });
}

void LibraryBackend::forward_remove_all(CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).forward_remove_all(); });
}

void LibraryBackend::reverse_remove_all(CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).reverse_remove_all(); });
}

void LibraryBackend::pair_body(const std::string& address, const std::string& code,
                               const Limits& limits) const {
  auto parsed = device_address(address);
  server_handle(limits).pair(parsed, code);
}

void LibraryBackend::pair(const std::string& address, const std::string& code,
                          CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { pair_body(address, code, limits); });
}

void LibraryBackend::tcpip(std::uint16_t port, CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).tcpip(port); });
}

std::string LibraryBackend::root(CallLimits call) {
  return in_turn(call, Ceiling::Request, [&](const Limits& limits) {
    const std::string answer = open_device(limits)->root();
    if (!answer.starts_with("restarting")) return answer;
    // The daemon restarts: its headset goes away and comes back, which the
    // server tells; the next command must meet it back, as after adb root.
    if (!wire::probe_server(adb_server_address())) return answer;
    auto device = [&] { return server_handle(limits).device(target_serial()); };
    const auto gone_by = wire::Clock::now() + std::chrono::seconds(2);
    while (wire::Clock::now() < gone_by) {
      try {
        if (trim(device().get_state()) != "device") break;
      } catch (const WireError& e) {
        if (is_cancel(e)) throw;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    wait_body("device", "", limits);
    return answer;
  });
}

void LibraryBackend::usb_mode(CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).usb(); });
}

void LibraryBackend::kill_server(CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { server_handle(limits).kill(); });
}

void LibraryBackend::reconnect(CallLimits call) {
  in_turn(call, Ceiling::Request, [&](const Limits& limits) { require_server(limits).reconnect(); });
}

void LibraryBackend::wait_body(const std::string& state, std::string_view unknown_state_format,
                               const Limits& limits) const {
  auto wanted = wait_state(state);
  if (!wanted) {
    throw AdbError::command_failed(fmt::format(fmt::runtime(unknown_state_format), state,
                                               "device, recovery, sideload, bootloader"));
  }
  // A bound backend waits for its own device, as `adb -s SERIAL wait-for-...` does.
  server_handle(limits).wait_for(*wanted, wire::WaitTransport::Any, target_serial());
}

void LibraryBackend::wait_for_device(const std::string& state, CallLimits call) {
  in_turn(call, Ceiling::None, [&](const Limits& limits) {
    wait_body(state, "Unknown wait-for-device state: {}. Expected: {}", limits);
  });
}

FileStatus LibraryBackend::stat(const std::string& path, CallLimits call) {
  return in_turn(call, Ceiling::Request, [&](const Limits& limits) {
    auto status = open_device(limits)->stat(path);
    // The executable backend can only show the permission bits; both give the same.
    return FileStatus{status.mode & 07777, status.size, status.mtime};
  });
}

std::string LibraryBackend::exec_out(const std::string& command, std::size_t max,
                                     CallLimits call) {
  return in_turn(call, Ceiling::Silence, [&](const Limits& limits) {
    std::string out;
    open_device(limits)->exec(command, [&](std::string_view chunk) {
      active();
      if (chunk.size() > max - out.size()) throw AdbError::reply_too_large(max);
      out.append(chunk);
    });
    return out;
  });
}

void LibraryBackend::logcat_stream(const std::vector<std::string>& args,
                                   const std::function<void(std::string_view)>& on_text,
                                   CallLimits call) {
  in_turn(call, Ceiling::None, [&](const Limits& limits) {
    stream_log(logcat_command(args), on_text, limits);
  });
}

}  // namespace vorn::adb
