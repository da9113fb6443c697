// The built-in backend: every device operation through our own ADB client
// (adb/wire), with no adb executable in the device traffic; adb is run only to
// start a host server on this machine when a request needs one.
//
// Nothing is kept between operations: each one finds the host server afresh
// (address from the environment, a short probe), opens its own connections
// and drops them at its end. Without a server, device operations reach the
// single headset attached over USB directly, and the device listing looks
// for headsets on USB and by mDNS itself.
//
// The operations of one backend run one at a time; a backend made by
// with_device has its own turn and runs beside the one it came from.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "adb/wire/net.hpp"
#include "adb/wire/server.hpp"

namespace vorn::adb {

namespace wire {
class MdnsTransport;
class UsbBus;
class WireError;
}  // namespace wire

// How headsets are reached when no host server answers: the system's USB bus
// and mDNS network, or stand-ins that tests put in their place.
struct DirectRoutes {
  // Throws wire::WireError (UsbUnavailable when USB cannot be started at all).
  std::function<std::unique_ptr<wire::UsbBus>()> open_usb_bus;
  std::function<std::unique_ptr<wire::MdnsTransport>()> open_mdns;

  static DirectRoutes system();
};

class LibraryBackend final : public AdbBackend {
 public:
  // `adb_path` is the executable that starts a host server ("adb" from PATH
  // when absent).
  explicit LibraryBackend(std::optional<std::string> adb_path = std::nullopt,
                          std::optional<std::string> device_serial = std::nullopt,
                          DirectRoutes routes = DirectRoutes::system());

  std::string debug_text() const override;
  // Carries out the adb command lines the program uses (devices, shell,
  // install, forward, ...) with the built-in client; standard output as adb
  // would print it, exit status 0. Any other command is UnsupportedCommand.
  ProcessOutput execute(const std::vector<std::string>& args, std::stop_token stop = {}) override;
  std::string execute_text(const std::vector<std::string>& args,
                           std::stop_token stop = {}) override;
  std::string shell(const std::string& command, std::stop_token stop = {}) override;
  void pull(const std::string& remote, const std::string& local,
            std::stop_token stop = {}) override;
  void push(const std::string& local, const std::string& remote,
            std::stop_token stop = {}) override;
  void install(const std::string& apk, const InstallOptions& options,
               std::stop_token stop = {}) override;
  void uninstall(const std::string& package, std::stop_token stop = {}) override;
  void forward(const std::string& local, const std::string& remote,
               std::stop_token stop = {}) override;
  void reverse(const std::string& remote, const std::string& local,
               std::stop_token stop = {}) override;
  void reboot(const std::optional<std::string>& mode, std::stop_token stop = {}) override;
  std::string connect(const std::string& address, std::stop_token stop = {}) override;
  std::string disconnect(const std::optional<std::string>& address,
                         std::stop_token stop = {}) override;
  void forward_remove_all(std::stop_token stop = {}) override;
  void reverse_remove_all(std::stop_token stop = {}) override;
  void pair(const std::string& address, const std::string& code,
            std::stop_token stop = {}) override;
  void tcpip(std::uint16_t port, std::stop_token stop = {}) override;
  void usb_mode(std::stop_token stop = {}) override;
  void kill_server(std::stop_token stop = {}) override;
  void reconnect(std::stop_token stop = {}) override;
  void wait_for_device(const std::string& state, std::stop_token stop = {}) override;
  // The permission bits (as `stat -c %a` shows them), size and time.
  FileStatus stat(const std::string& path, std::stop_token stop = {}) override;
  Screenshot framebuffer(std::stop_token stop = {}) override;
  std::string logcat(const std::vector<std::string>& args, std::stop_token stop = {}) override;
  void logcat_stream(const std::vector<std::string>& args,
                     const std::function<void(std::string_view)>& on_text,
                     std::stop_token stop = {}) override;
  std::optional<std::string> device_serial() const override { return device_serial_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;

  // Where the host server listens, read from the environment on every call.
  wire::SocketAddressV4 adb_server_address() const;
  // The host server; nothing is contacted until a request is made.
  wire::ServerHandle server_handle(const wire::Limits& limits) const;
  // The device through the host server when one answers, else the single
  // headset attached over USB.
  std::unique_ptr<wire::DeviceHandle> open_device(const wire::Limits& limits) const;
  // The device through the host server; CommandFailed when none answers.
  wire::ServerDevice require_server(const wire::Limits& limits) const;
  // What `adb devices` (`adb devices -l` when the second word is "-l") prints:
  // from the host server, else from USB and mDNS. Fails only when stopped.
  ProcessOutput list_devices(const std::vector<std::string>& args,
                             const wire::Limits& limits) const;

 private:
  // Runs `body` in this backend's turn with the caller's stop request as its
  // limit; errors of the client become AdbErrors.
  template <typename Body>
  auto in_turn(std::stop_token stop, Body&& body);

  ProcessOutput emulate(const std::vector<std::string>& words, const wire::Limits& limits) const;
  std::string shell_body(const std::string& command, const wire::Limits& limits) const;
  void pull_body(const std::string& remote, const std::string& local,
                 const wire::Limits& limits) const;
  void push_body(const std::string& local, const std::string& remote,
                 const wire::Limits& limits) const;
  void install_body(const std::string& apk, const InstallOptions& options,
                    const wire::Limits& limits) const;
  std::string connect_body(const std::string& address, const wire::Limits& limits) const;
  std::string disconnect_body(const std::optional<std::string>& address,
                              const wire::Limits& limits) const;
  void pair_body(const std::string& address, const std::string& code,
                 const wire::Limits& limits) const;
  void reboot_body(const std::optional<std::string>& mode, const wire::Limits& limits) const;
  void wait_body(const std::string& state, std::string_view unknown_state_format,
                 const wire::Limits& limits) const;
  std::unique_ptr<wire::DeviceHandle> open_usb(const wire::Limits& limits) const;
  void add_usb_devices(std::string& text, bool long_form, const wire::Limits& limits) const;
  void add_mdns_devices(std::string& text, const wire::Limits& limits) const;

  std::optional<std::string> device_serial_;
  // An explicit host-server address; no caller sets one yet.
  std::optional<wire::SocketAddressV4> server_addr_;
  std::optional<std::string> adb_path_;
  DirectRoutes routes_;

  std::mutex turn_mutex_;
  std::condition_variable_any turn_free_;
  bool turn_taken_ = false;
};

// The AdbError for a failure of the built-in client: a stop request is
// IoError("Operation canceled"); device errors are recognised in the text
// (unknown or missing device, several devices, unauthorized, offline); any
// other text is CommandFailed carrying it.
AdbError map_library_error(const wire::WireError& error);

}  // namespace vorn::adb
