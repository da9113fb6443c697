#include "adb/library_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "adb/wire/keys.hpp"
#include "adb/wire/mdns.hpp"
#include "adb/wire/usb.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

using wire::Limits;
using wire::WireError;
using wire::WireErrorKind;

namespace {

// Where install stages the package on the device.
constexpr std::string_view kStagingDir = "/data/local/tmp/";
constexpr std::size_t kPushReadSize = 8192;
constexpr auto kMdnsWindow = std::chrono::milliseconds(200);
// How long a headset on USB may take to accept this computer's key (the user
// answers a prompt on the device).
constexpr auto kUsbKeyWait = std::chrono::seconds(10);
// The listing does not wait for anyone: a headset that does not accept the key
// at once is left out.
constexpr auto kUsbListKeyWait = std::chrono::seconds(2);

constexpr std::string_view kServerRequired =
    "ADB server is not available; this operation requires a running ADB server";

AdbError cancelled() {
  return AdbError::io_error(std::strerror(ECANCELED));
}

bool is_cancel(const WireError& e) {
  return e.kind() == WireErrorKind::Cancelled;
}

Limits within(const Limits& limits, std::chrono::seconds time) {
  return Limits{limits.stop, wire::Clock::now() + time};
}

ProcessOutput output(std::string out = {}) {
  return ProcessOutput{0, std::move(out), {}};
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string line;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) line += ' ';
    line += words[i];
  }
  return line;
}

// What a command line on the device gave.
struct ShellRun {
  std::string out;
  std::string err;               // empty where the device mixes it into `out`
  std::optional<int> exit_code;  // where the device reports it
};

// Runs a command line and collects what it prints. When the exchange fails
// after some output arrived, that output is the result and the failure is
// only logged (with `partial_note` in front): most of what the caller asked
// for has come. Without output, or on a stop request, the failure stands.
ShellRun run_shell(wire::DeviceHandle& device, std::string_view command,
                   std::string_view partial_note) {
  ShellRun run;
  try {
    auto result = device.shell(
        command, [&](std::string_view chunk) { run.out.append(chunk); },
        [&](std::string_view chunk) { run.err.append(chunk); });
    run.exit_code = result.exit_code;
  } catch (const WireError& e) {
    if (run.out.empty() || is_cancel(e)) throw;
    log::debug("adb", "{}: {}", partial_note, e.what());
  }
  return run;
}

// A device command that reports failure is a failed operation, as it is
// through adb: its error output (else its output) is the text.
AdbError device_command_failure(const std::string& out, const std::string& err) {
  return AdbError::command_failed(util::utf8_lossy(err.empty() ? out : err));
}

std::string succeeded(const ShellRun& run) {
  if (run.exit_code && *run.exit_code != 0) throw device_command_failure(run.out, run.err);
  return util::utf8_lossy(run.out);
}

constexpr std::string_view kShellPartial =
    "shell_command error with partial output, using lossy conversion";

// A property read over a direct connection; "unknown" when it cannot be read.
std::string usb_getprop(wire::DeviceHandle& device, std::string_view name) {
  try {
    std::string out;
    device.shell(fmt::format("getprop {}", name), [&](std::string_view s) { out.append(s); });
    return std::string(trim(util::utf8_lossy(out)));
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    return "unknown";
  }
}

// The key:value words of a long listing line. Values are words of their own,
// which its readers split at white space and in which they read "_" as a
// blank: blanks are written as "_", as adb writes them ("Vyrel 2" would
// otherwise be read as "Vyrel"), and an empty value is left out, as adb
// leaves it out (a reader would take "model:" for an empty model).
std::string listing_details(const std::string& product, const std::string& model,
                            const std::string& device, std::optional<std::uint64_t> transport_id) {
  std::string words;
  auto add = [&](std::string_view key, std::string value) {
    if (value.empty()) return;
    for (char& c : value) {
      if (c == ' ' || c == '\t') c = '_';
    }
    words += fmt::format(" {}:{}", key, value);
  };
  add("product", product);
  add("model", model);
  add("device", device);
  if (transport_id) words += fmt::format(" transport_id:{}", *transport_id);
  return words;
}

// "192.168.1.20:5555", or an address without its port on the default one.
wire::SocketAddressV4 device_address(const std::string& text) {
  if (auto address = wire::parse_socket_address_v4(text)) return *address;
  if (auto address = wire::parse_socket_address_v4(text + ":5555")) return *address;
  throw AdbError::invalid_address("invalid IPv4 socket address syntax");
}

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

AdbError map_library_error(const WireError& error) {
  if (is_cancel(error)) return cancelled();
  std::string text = error.what();
  std::string lower = unicode_lower(text);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // adb 29 words a missing device its own way: "device 'X' not found", and
  // "no devices/emulators found" when a request names none.
  if (has("device not found") || has("could not find device") || names_unknown_serial(lower) ||
      has("no devices/emulators found")) {
    return AdbError::device_not_found(std::move(text));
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
  auto bound = std::make_unique<LibraryBackend>(adb_path_, serial, routes_);
  bound->server_addr_ = server_addr_;
  return bound;
}

template <typename Body>
auto LibraryBackend::in_turn(std::stop_token stop, Body&& body) {
  {
    std::unique_lock lock(turn_mutex_);
    if (!turn_free_.wait(lock, stop, [&] { return !turn_taken_; })) throw cancelled();
    turn_taken_ = true;
  }
  struct Release {
    LibraryBackend& self;
    ~Release() {
      {
        std::lock_guard lock(self.turn_mutex_);
        self.turn_taken_ = false;
      }
      self.turn_free_.notify_one();
    }
  } release{*this};
  const Limits limits{stop, std::nullopt};
  try {
    return body(limits);
  } catch (const WireError& e) {
    throw map_library_error(e);
  }
}

// ---------------------------------------------------------------- connections

wire::SocketAddressV4 LibraryBackend::adb_server_address() const {
  return server_addr_ ? *server_addr_ : wire::server_address_from_env();
}

wire::ServerHandle LibraryBackend::server_handle(const Limits& limits) const {
  wire::ServerOptions options;
  options.adb_path = adb_path_;
  options.limits = limits;
  return wire::ServerHandle(adb_server_address(), options);
}

std::unique_ptr<wire::DeviceHandle> LibraryBackend::open_device(const Limits& limits) const {
  if (wire::probe_server(adb_server_address())) {
    return std::make_unique<wire::ServerDevice>(server_handle(limits).device(device_serial_));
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
  if (device_serial_ && usb_getprop(*device, "ro.serialno") != *device_serial_) {
    throw AdbError::device_not_found(*device_serial_);
  }
  return device;
}

wire::ServerDevice LibraryBackend::require_server(const Limits& limits) const {
  if (!wire::probe_server(adb_server_address())) {
    throw AdbError::command_failed(std::string(kServerRequired));
  }
  return server_handle(limits).device(device_serial_);
}

// ---------------------------------------------------------------- operations

ProcessOutput LibraryBackend::execute(const std::vector<std::string>& args, std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) {
    if (args.empty()) throw AdbError::empty_command();
    return emulate(args, limits);
  });
}

std::string LibraryBackend::execute_text(const std::vector<std::string>& args,
                                         std::stop_token stop) {
  // Every output of execute carries exit status 0.
  return util::utf8_lossy(execute(args, stop).out);
}

std::string LibraryBackend::shell_body(const std::string& command, const Limits& limits) const {
  auto device = open_device(limits);
  return util::utf8_lossy(run_shell(*device, command, kShellPartial).out);
}

std::string LibraryBackend::shell(const std::string& command, std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) {
    auto device = open_device(limits);
    return succeeded(run_shell(*device, command, kShellPartial));
  });
}

void LibraryBackend::pull_body(const std::string& remote, const std::string& local,
                               const Limits& limits) const {
  auto device = open_device(limits);
  // Written beside the target under a name of its own and moved over it: an
  // interrupted pull leaves the old file, and nothing half-written.
  try {
    platform::AtomicFile file(local, 0666);
    device->pull(remote, [&](std::string_view chunk) { file.write(chunk); });
    file.commit();
  } catch (const platform::FsError& e) {
    throw AdbError::io_error(e.what());
  }
}

void LibraryBackend::pull(const std::string& remote, const std::string& local,
                          std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { pull_body(remote, local, limits); });
}

void LibraryBackend::push_body(const std::string& local, const std::string& remote,
                               const Limits& limits) const {
  auto device = open_device(limits);
  platform::FileHandle file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw AdbError::io_error(io_text("failed to open file", local, errno));
  // The device file gets the local file's permissions and time, as adb gives it.
  struct ::stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw AdbError::io_error(io_text("failed to read file", local, errno));
  }
  auto read = [&](std::span<char> buffer) -> std::size_t {
    while (true) {
      ssize_t n = ::read(file.get(), buffer.data(), std::min(buffer.size(), kPushReadSize));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw AdbError::io_error(io_text("failed to read file", local, errno));
    }
  };
  device->push(read, remote, status.st_mode & 07777, static_cast<std::uint32_t>(status.st_mtime));
}

void LibraryBackend::push(const std::string& local, const std::string& remote,
                          std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { push_body(local, remote, limits); });
}

void LibraryBackend::install_body(const std::string& apk, const InstallOptions& options,
                                  const Limits& limits) const {
  struct ::stat status {};
  if (::stat(apk.c_str(), &status) != 0) {
    throw AdbError::command_failed(fmt::format("APK file not found: {}", apk));
  }
  const std::string remote =
      std::string(kStagingDir) + util::utf8_lossy(std::filesystem::path(apk).filename().string());
  push_body(apk, remote, limits);
  const std::string answer = shell_body(install_command(remote, options), limits);
  try {
    shell_body("rm -f " + util::shell_word(remote), limits);
  } catch (const Error&) {
    // The staged copy is only clutter; the install's own outcome counts.
  }
  if (answer.find("Success") == std::string::npos) {
    throw AdbError::command_failed(std::string(trim(answer)));
  }
}

void LibraryBackend::install(const std::string& apk, const InstallOptions& options,
                             std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { install_body(apk, options, limits); });
}

void LibraryBackend::uninstall(const std::string& package, std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { open_device(limits)->uninstall(package); });
}

void LibraryBackend::forward(const std::string& local, const std::string& remote,
                             std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).forward(local, remote); });
}

void LibraryBackend::reverse(const std::string& remote, const std::string& local,
                             std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).reverse(remote, local); });
}

void LibraryBackend::reboot_body(const std::optional<std::string>& mode,
                                 const Limits& limits) const {
  const std::string type = reboot_type(mode);
  open_device(limits)->reboot(type);
}

void LibraryBackend::reboot(const std::optional<std::string>& mode, std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { reboot_body(mode, limits); });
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

std::string LibraryBackend::connect(const std::string& address, std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) { return connect_body(address, limits); });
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
                                       std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) { return disconnect_body(address, limits); });
}

void LibraryBackend::forward_remove_all(std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).forward_remove_all(); });
}

void LibraryBackend::reverse_remove_all(std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).reverse_remove_all(); });
}

void LibraryBackend::pair_body(const std::string& address, const std::string& code,
                               const Limits& limits) const {
  auto parsed = device_address(address);
  server_handle(limits).pair(parsed, code);
}

void LibraryBackend::pair(const std::string& address, const std::string& code,
                          std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { pair_body(address, code, limits); });
}

void LibraryBackend::tcpip(std::uint16_t port, std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).tcpip(port); });
}

void LibraryBackend::usb_mode(std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).usb(); });
}

void LibraryBackend::kill_server(std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { server_handle(limits).kill(); });
}

void LibraryBackend::reconnect(std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) { require_server(limits).reconnect(); });
}

void LibraryBackend::wait_body(const std::string& state, std::string_view unknown_state_format,
                               const Limits& limits) const {
  auto wanted = wait_state(state);
  if (!wanted) {
    throw AdbError::command_failed(fmt::format(fmt::runtime(unknown_state_format), state,
                                               "device, recovery, sideload, bootloader"));
  }
  // A bound backend waits for its own device, as `adb -s SERIAL wait-for-...` does.
  server_handle(limits).wait_for(*wanted, wire::WaitTransport::Any, device_serial_);
}

void LibraryBackend::wait_for_device(const std::string& state, std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) {
    wait_body(state, "Unknown wait-for-device state: {}. Expected: {}", limits);
  });
}

FileStatus LibraryBackend::stat(const std::string& path, std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) {
    auto status = open_device(limits)->stat(path);
    // The executable backend can only show the permission bits; both give the same.
    return FileStatus{status.mode & 07777, status.size, status.mtime};
  });
}

Screenshot LibraryBackend::framebuffer(std::stop_token stop) {
  return in_turn(stop,
                 [&](const Limits& limits) { return open_device(limits)->framebuffer_png(); });
}

namespace {

// adb quotes every word it adds to a logcat command line; so do we, keeping
// plain words as they are.
std::string logcat_command(const std::vector<std::string>& words, std::size_t from) {
  std::string command = "logcat";
  for (std::size_t i = from; i < words.size(); ++i) command += " " + util::shell_word(words[i]);
  return command;
}

}  // namespace

std::string LibraryBackend::logcat(const std::vector<std::string>& args, std::stop_token stop) {
  return in_turn(stop, [&](const Limits& limits) {
    auto device = open_device(limits);
    return succeeded(
        run_shell(*device, logcat_command(args, 0),
                  "logcat shell_command error with partial output, using lossy conversion"));
  });
}

void LibraryBackend::logcat_stream(const std::vector<std::string>& args,
                                   const std::function<void(std::string_view)>& on_text,
                                   std::stop_token stop) {
  in_turn(stop, [&](const Limits& limits) {
    auto device = open_device(limits);
    WholeLines lines(on_text);
    bool any = false;
    std::string err;
    wire::ShellResult result;
    try {
      result = device->shell(
          logcat_command(args, 0),
          [&](std::string_view chunk) {
            any = true;
            lines.add(chunk);
          },
          [&](std::string_view chunk) { err.append(chunk); });
    } catch (const WireError& e) {
      // A run that ends badly after showing lines has shown what it could.
      if (!any || is_cancel(e)) throw;
      log::debug("adb", "logcat shell_command error with partial output: {}", e.what());
    }
    lines.finish();
    // The lines were handed on, not kept: only the error output can say why.
    if (result.exit_code && *result.exit_code != 0) throw device_command_failure("", err);
  });
}

// ---------------------------------------------------------------- command lines

namespace {

InstallOptions read_install_words(const std::vector<std::string>& words, std::string& apk) {
  InstallOptions options;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-r" || w == "--replace") {
      options.replace = true;
    } else if (w == "-g" || w == "--grant-permissions") {
      options.grant_permissions = true;
    } else if (w == "-d" || w == "--allow-downgrade") {
      options.downgrade = true;
    } else if (w == "-t" || w == "--allow-test") {
      options.allow_test = true;
    } else if (w.starts_with("-")) {
      throw AdbError::command_failed(fmt::format("install: unsupported flag '{}'", w));
    } else {
      path = w;  // the last path wins
    }
  }
  if (!path) throw AdbError::command_failed("install: missing APK path");
  apk = *path;
  return options;
}

std::string uninstall_command(const std::vector<std::string>& words) {
  bool keep_data = false;
  std::optional<std::string> package;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-k") {
      keep_data = true;
    } else {
      package = words[i];
    }
  }
  if (!package) throw AdbError::command_failed("uninstall: missing package name");
  return fmt::format("pm uninstall{} {}", keep_data ? " -k" : "", util::shell_word(*package));
}

// The "<local> <remote>" or "--remove-all" words of forward and reverse.
bool removes_all(const std::vector<std::string>& words, std::string_view usage) {
  if (words.size() >= 2 && words[1] == "--remove-all") return true;
  if (words.size() < 3) throw AdbError::command_failed(std::string(usage));
  return false;
}

}  // namespace

ProcessOutput LibraryBackend::emulate(const std::vector<std::string>& w,
                                      const Limits& limits) const {
  const std::string& command = w[0];
  auto word = [&](std::size_t i) -> std::optional<std::string> {
    return i < w.size() ? std::optional<std::string>(w[i]) : std::nullopt;
  };
  auto shell_output = [&](const std::string& line, std::string_view note) {
    auto device = open_device(limits);
    return output(run_shell(*device, line, note).out);
  };

  if (command == "devices") return list_devices(w, limits);
  if (command == "shell") {
    return shell_output(join(w, 1),
                        "shell_command error with partial output, using available data");
  }
  if (command == "exec-out") {
    return shell_output(join(w, 1), "exec-out error with partial output, using available data");
  }
  if (command == "logcat") {
    return shell_output(logcat_command(w, 1),
                        "logcat shell_command error with partial output, using available data");
  }
  if (command == "connect") {
    if (w.size() < 2) throw AdbError::command_failed("connect requires address argument");
    return output(connect_body(w[1], limits));
  }
  if (command == "disconnect") return output(disconnect_body(word(1), limits));
  if (command == "pair") {
    if (w.size() < 3) throw AdbError::command_failed("pair requires <address> <code>");
    pair_body(w[1], w[2], limits);
    return output();
  }
  if (command == "tcpip") {
    if (w.size() < 2) throw AdbError::command_failed("tcpip requires a port argument");
    auto port = wire::parse_port(w[1]);
    if (!port) throw AdbError::command_failed(fmt::format("Invalid port: {}", w[1]));
    require_server(limits).tcpip(*port);
    return output();
  }
  if (command == "usb") {
    require_server(limits).usb();
    return output();
  }
  if (command == "reconnect") {
    require_server(limits).reconnect();
    return output();
  }
  if (command == "forward") {
    if (removes_all(w, "forward requires <local> <remote> or --remove-all")) {
      require_server(limits).forward_remove_all();
    } else {
      require_server(limits).forward(w[1], w[2]);
    }
    return output();
  }
  if (command == "reverse") {
    if (removes_all(w, "reverse requires <remote> <local> or --remove-all")) {
      require_server(limits).reverse_remove_all();
    } else {
      require_server(limits).reverse(w[1], w[2]);
    }
    return output();
  }
  if (command == "reboot") {
    reboot_body(word(1), limits);
    return output();
  }
  if (command == "install") {
    std::string apk;
    auto options = read_install_words(w, apk);
    install_body(apk, options, limits);
    return output("Success\n");
  }
  if (command == "uninstall") {
    // The package manager's answer is the output, success or not.
    return output(shell_body(uninstall_command(w), limits));
  }
  if (command == "kill-server") {
    server_handle(limits).kill();
    return output();
  }
  if (command == "wait-for-device") {
    wait_body(word(1).value_or("device"), "Unknown state: {}. Expected: {}", limits);
    return output();
  }
  throw AdbError::unsupported_command(join(w, 0));
}

// ---------------------------------------------------------------- device listing

ProcessOutput LibraryBackend::list_devices(const std::vector<std::string>& args,
                                           const Limits& limits) const {
  const bool long_form = args.size() >= 2 && args[1] == "-l";
  std::string text = "List of devices attached\n";
  if (!wire::probe_server(adb_server_address())) {
    log::debug("adb", "ADB server not available, enumerating devices directly");
    add_usb_devices(text, long_form, limits);
    add_mdns_devices(text, limits);
    return output(std::move(text));
  }
  auto server = server_handle(limits);
  std::string failure;
  try {
    if (long_form) {
      try {
        for (const auto& d : server.devices_long()) {
          text += fmt::format("{}\t{}{}\n", d.serial, wire::state_word(d.state),
                              listing_details(d.product, d.model, d.device, d.transport_id));
        }
        return output(std::move(text));
      } catch (const WireError& e) {
        if (is_cancel(e)) throw;
        log::debug("adb", "devices_long failed ({}); falling back to short list", e.what());
      }
    }
    for (const auto& d : server.devices()) {
      text += fmt::format(
          "{}\t{}{}\n", d.serial, wire::state_word(d.state),
          long_form ? " product:unknown model:unknown device:unknown transport_id:0" : "");
    }
    return output(std::move(text));
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    failure = e.what();
  }
  log::debug("adb", "ADB server command failed, falling back to direct enumeration: {}", failure);
  add_usb_devices(text, long_form, limits);
  add_mdns_devices(text, limits);
  return output(std::move(text));
}

void LibraryBackend::add_usb_devices(std::string& text, bool long_form,
                                     const Limits& limits) const {
  std::unique_ptr<wire::UsbBus> bus;
  std::vector<wire::UsbDeviceInfo> found;
  try {
    bus = routes_.open_usb_bus();
    found = bus->find_adb_devices();
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    if (e.kind() == WireErrorKind::UsbUnavailable) {
      log::debug("adb", "USB subsystem unavailable (libusb failed to initialize)");
    } else {
      log::debug("adb", "USB device search error: {}", e.what());
    }
    return;
  }
  if (found.empty()) {
    log::debug("adb", "No USB devices found");
    return;
  }
  std::optional<wire::AdbKey> key;
  for (const auto& info : found) {
    std::optional<wire::DirectDevice> device;
    try {
      if (!key) key.emplace(wire::AdbKey::load_or_create());
      device.emplace(wire::open_usb_device(*bus, info, *key, within(limits, kUsbListKeyWait)));
      device->set_limits(limits);
    } catch (const WireError& e) {
      if (is_cancel(e)) throw;
      log::debug("adb", "Failed to connect to USB device: {}", e.what());
      continue;
    }
    std::string serial;
    try {
      std::string out;
      device->shell("getprop ro.serialno", [&](std::string_view s) { out.append(s); });
      serial = trim(util::utf8_lossy(out));
    } catch (const WireError& e) {
      if (is_cancel(e)) throw;
    }
    if (serial.empty()) continue;
    if (!long_form) {
      text += serial + "\tdevice\n";
      continue;
    }
    auto model = usb_getprop(*device, "ro.product.model");
    auto name = usb_getprop(*device, "ro.product.name");
    auto product_device = usb_getprop(*device, "ro.product.device");
    text += fmt::format("{}\tdevice{}\n", serial, listing_details(name, model, product_device, 0));
  }
}

void LibraryBackend::add_mdns_devices(std::string& text, const Limits& limits) const {
  std::unique_ptr<wire::MdnsTransport> network;
  try {
    network = routes_.open_mdns();
  } catch (const WireError&) {
    log::debug("adb", "Failed to create mDNS discovery service");
    return;
  }
  try {
    wire::browse_mdns(
        *network, wire::kAdbTlsConnectService, kMdnsWindow,
        [&](const wire::MdnsService& service) {
          for (const auto& address : service.addresses) text += address + "\tdevice\n";
        },
        limits);
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    log::debug("adb", "Failed to start mDNS discovery");
  }
}

}  // namespace vorn::adb
