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

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "adb/wire/net.hpp"
#include "adb/wire/server.hpp"
#include "platform/fs.hpp"
#include "platform/atomic_file.hpp"

namespace vorn::adb {

namespace wire {
class MdnsTransport;
class SyncSession;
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
  ProcessOutput execute(const std::vector<std::string>& args, CallLimits limits = {}) override;
  std::string execute_text(const std::vector<std::string>& args,
                           CallLimits limits = {}) override;
  // From the host server when one answers (or when it answers with a FAIL or
  // goes away: then as without one); from USB and mDNS without one. A reply
  // the server cannot have meant (unreadable framing, lines that are no
  // listing) is an error, not an empty list.
  std::vector<DeviceInfo> devices(CallLimits limits = {}) override;
  PullSummary pull(const std::string& remote, const std::string& local,
                   CallLimits limits = {}) override;
  // pull, with a file asked for by name flushed as `flush` says: a copy
  // that is to outlive the headset's (a trace removed from it next) is
  // synced before it takes its name.
  PullSummary pull(const std::string& remote, const std::string& local, CallLimits limits,
                   platform::Flush flush);
  PushSummary push(const std::string& local, const std::string& remote,
                   CallLimits limits = {}) override;
  void install(const std::string& apk, const InstallOptions& options,
               CallLimits limits = {}) override;
  std::optional<std::uint16_t> forward(const std::string& local, const std::string& remote,
                                       CallLimits limits = {}) override;
  void reverse(const std::string& remote, const std::string& local,
               CallLimits limits = {}) override;
  void reboot(const std::optional<std::string>& mode, CallLimits limits = {}) override;
  std::string connect(const std::string& address, CallLimits limits = {}) override;
  std::string disconnect(const std::optional<std::string>& address,
                         CallLimits limits = {}) override;
  void forward_remove_all(CallLimits limits = {}) override;
  void reverse_remove_all(CallLimits limits = {}) override;
  void pair(const std::string& address, const std::string& code,
            CallLimits limits = {}) override;
  void tcpip(std::uint16_t port, CallLimits limits = {}) override;
  std::string root(CallLimits limits = {}) override;
  void usb_mode(CallLimits limits = {}) override;
  void kill_server(CallLimits limits = {}) override;
  void reconnect(CallLimits limits = {}) override;
  void wait_for_device(const std::string& state, CallLimits limits = {}) override;
  // The permission bits (as `stat -c %a` shows them), size and time.
  FileStatus stat(const std::string& path, CallLimits limits = {}) override;
  // What `command` writes on its standard output, read raw over this
  // client's own connection as `adb exec-out` reads it (the exec service,
  // wire::DeviceHandle::exec) until the headset closes the stream, within
  // the silence ceiling. No exit status comes, and a stream cut short reads
  // as one that ended: the caller knows a whole answer by its bytes. Past
  // `max` bytes ReplyTooLarge.
  std::string exec_out(const std::string& command, std::size_t max, CallLimits limits = {});
  void logcat_stream(const std::vector<std::string>& args,
                     const std::function<void(std::string_view)>& on_text,
                     CallLimits limits = {}) override;
  std::uint8_t terminal_shell(const TerminalShellRequest& request, const OutputSinks& sinks,
                              CallLimits limits = {}) override;
  std::optional<std::string> device_serial() const override { return device_serial_; }
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;
  // with_device, as the built-in backend it is.
  std::unique_ptr<LibraryBackend> bound_to(const std::string& serial) const;

  // The ceilings of operations whose callers set no deadline (tests shorten
  // them); backends made by with_device keep them.
  using Ceilings = adb::Ceilings;
  void set_ceilings(const Ceilings& ceilings) { ceilings_ = ceilings; }

  // Where the host server listens, read from the environment on every call.
  wire::SocketAddressV4 adb_server_address() const;
  // The host server; nothing is contacted until a request is made.
  wire::ServerHandle server_handle(const wire::Limits& limits) const;
  // Whether the host server listens: it answered in this command
  // (wire::KeptAnswers), or it accepts a connection now.
  bool server_listens() const;
  // The device through the host server when one answers, else the single
  // headset attached over USB.
  std::unique_ptr<wire::DeviceHandle> open_device(const wire::Limits& limits) const;
  // The device through the host server; CommandFailed when none answers.
  wire::ServerDevice require_server(const wire::Limits& limits) const;
  // What `adb devices` (`adb devices -l` when the second word is "-l") prints,
  // from the same list as devices().
  ProcessOutput list_devices(const std::vector<std::string>& args,
                             const wire::Limits& limits) const;

 protected:
  std::optional<int> run_line(const std::string& line, const Input& input,
                              const OutputSinks& raw, const CallLimits& limits) override;

 private:
  class SilenceWatch;
  // The ceiling an operation gets when the caller sets no deadline.
  enum class Ceiling { None, Request, Silence };

  // Runs `body` in this backend's turn within the caller's limits (or the
  // ceiling); errors of the client become AdbErrors.
  template <typename Body>
  auto in_turn(const CallLimits& call, Ceiling ceiling, Body&& body);
  // Tells the silence ceiling that the device has sent something.
  void active() const;

  ProcessOutput emulate(const std::vector<std::string>& words, const wire::Limits& limits) const;
  // run_line within this backend's turn (the line runner for an operation
  // that asks the headset while it already has the turn).
  std::optional<int> line_in_turn(const std::string& line, const Input& input,
                                  const OutputSinks& raw, const wire::Limits& limits) const;
  // A followed log: its output passed to the sink in lines, not kept; an exchange cut
  // short fails, whatever it has passed on.
  void stream_log(const std::string& command,
                  const std::function<void(std::string_view)>& on_text,
                  const wire::Limits& limits) const;
  // `on_progress` is told the bytes moved so far (CallLimits::on_progress).
  // Whether the headset is gone, as the server tells just after a transfer
  // broke: its word for the headset's state ("" where there is no server to
  // ask); nothing when it is still attached.
  std::optional<std::string> headset_gone(const wire::Limits& limits) const;
  // After `broken` ended a pull or push (`transfer`): when its connection
  // closed and the headset is gone, the CommandFailed that says so; else
  // nothing, and `broken` stands.
  void throw_when_gone(const wire::WireError& broken, std::string_view transfer,
                       const wire::Limits& limits) const;
  // `on_size` is told a file's size (CallLimits::on_size).
  PullSummary pull_body(const std::string& remote, const std::string& local,
                        const wire::Limits& limits,
                        const std::function<void(std::uint64_t)>& on_progress,
                        const std::function<void(std::uint64_t)>& on_size,
                        platform::Flush flush) const;
  // What a push of one or many files shares: what it has moved, told to
  // `on_progress` as it grows; how many files' answers may wait
  // (wire::SyncSession::push); and, for a push of many, the local and remote
  // names of a file by its tag, for a refusal read after the file went.
  struct PushRun {
    std::function<void(std::uint64_t)> on_progress;
    mutable std::uint64_t moved = 0;
    std::size_t unanswered = 0;
    std::function<std::pair<std::string, std::string>(const std::string& tag)> named;
    // The files of a push of many, which its failure counts against.
    std::uint64_t files = 0;
  };
  // One file of `local` (read from `file`, of `status`) as `remote` over
  // `sync`. A failure is told as "<transfer> failed: <cause>", in adb's words
  // for the same failure (see adb::refused_push).
  void send_file(wire::SyncSession& sync, const platform::FileHandle& file,
                 const struct ::stat& status, const std::string& local, const std::string& remote,
                 const std::string& tag, std::string_view transfer, const wire::Limits& limits,
                 const PushRun& run) const;
  // What `source` gives as `remote`, with `status`'s mode (a link's type
  // sends a link) and time.
  void send_bytes(wire::SyncSession& sync, const wire::ByteSource& source,
                  const struct ::stat& status, const std::string& local, const std::string& remote,
                  const std::string& tag, std::string_view transfer, const wire::Limits& limits,
                  const PushRun& run) const;
  // A failure of the sync stream of a push, as the push's error: the headset
  // gone, its refusal of the file the refusal names, or the file a stream
  // that broke was at, in adb's words; a push of many says first how many
  // files the headset took.
  [[noreturn]] void push_failed(const wire::WireError& e, const wire::SyncSession& sync,
                                const std::string& local, const std::string& remote,
                                std::string_view transfer, const wire::Limits& limits,
                                const PushRun& run) const;
  // The one file `local` as exactly `remote` (the install's staging copy).
  void push_file_body(const std::string& local, const std::string& remote,
                      const wire::Limits& limits, std::string_view transfer) const;
  // `push`: a file or a folder where adb puts it (src/adb/push.hpp).
  PushSummary push_body(const std::string& local, const std::string& remote,
                        const wire::Limits& limits, const CallLimits& call) const;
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
  // The serial a device operation goes to: the bound one, else the
  // environment's (environment_serial), else none.
  std::optional<std::string> target_serial() const;
  std::vector<DeviceInfo> device_list(bool long_form, const wire::Limits& limits) const;
  std::vector<DeviceInfo> direct_devices(bool long_form, const wire::Limits& limits) const;
  void add_usb_devices(std::vector<DeviceInfo>& devices, bool long_form,
                       const wire::Limits& limits) const;
  void add_mdns_devices(std::vector<DeviceInfo>& devices, const wire::Limits& limits) const;

  std::optional<std::string> device_serial_;
  // An explicit host-server address; no caller sets one yet.
  std::optional<wire::SocketAddressV4> server_addr_;
  std::optional<std::string> adb_path_;
  DirectRoutes routes_;
  Ceilings ceilings_;

  std::mutex turn_mutex_;
  std::condition_variable_any turn_free_;
  bool turn_taken_ = false;
  // The silence ceiling of the operation in this backend's turn, if any.
  SilenceWatch* silence_ = nullptr;
};

// The AdbError for a failure of the built-in client, worded as the adb
// executable words it: a stop request is IoError("Operation canceled"), a
// passed deadline a timeout. Device errors (unknown device with `serial`,
// no device, several, unauthorized, offline) are read from the texts of the
// host server, of USB and of authentication only; the device's own answers
// and every other failure are CommandFailed carrying the text.
AdbError map_library_error(const wire::WireError& error,
                           const std::optional<std::string>& serial = std::nullopt);

}  // namespace vorn::adb
