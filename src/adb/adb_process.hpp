// One run of the adb executable with the limits every run of it gets, for
// the executable backend and for the direct runs of the file, capture and
// trace code alike: the caller's stop request and deadline, else a ceiling
// (a short request within kRequestCeiling, a transfer until kSilenceCeiling
// passes without it moving), and never a wait for a device that is not
// there: adb 29 waits for ever when some commands (uninstall, logcat) name a
// serial that is not attached, so its "- waiting for device -" ends the run.
// Nor for a server that accepts and never answers: the server is asked for
// its version before adb starts, within the host reply time (or, before a
// pull, for the device path's status: PullCheck).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "adb/wire/net.hpp"
#include "platform/process.hpp"

namespace vorn::adb {

namespace wire {
class DeviceHandle;
}

// What ends a run of the adb executable when the caller sets no deadline.
enum class Ceiling { None, Request, Silence };

struct AdbProcessRequest {
  std::vector<std::string> argv;  // the program, then adb's words
  std::optional<std::string> input;  // fed to standard input, then closed
  // adb reads this process's own standard input instead (else /dev/null).
  bool passes_input = false;
  // adb runs on this process's terminal: its standard input, output and
  // error are this process's own (an interactive shell), nothing is kept.
  bool on_terminal = false;
  CallLimits limits;
  Ceiling ceiling = Ceiling::Request;
  Ceilings ceilings{};
  // Standard output passed to this sink as it arrives instead of kept.
  std::function<void(std::string_view)> on_stdout;
  // Standard error passed to this sink as it arrives (it is kept all the same).
  std::function<void(std::string_view)> on_stderr;
  // The run is a wait for a device ("wait-for-device"): adb's waiting is
  // what it is for.
  bool waits_for_device = false;
  // The most either kept output may hold: a device reply read whole is
  // capped as the built-in client caps it.
  std::size_t capture_limit = kWholeReplyMax;
  // When set, each kept output holds at most its first `keep_limit` bytes
  // and the run goes on however much comes (ProcessOptions::keep_limit).
  std::optional<std::size_t> keep_limit;
  // The server was asked just before (a PullCheck): adb starts at
  // once.
  bool server_checked = false;
};

struct AdbProcessResult {
  platform::ProcessResult process;
  // adb began to wait for a device that is not attached, and was ended.
  bool waited_for_device = false;
  // The server did not answer a host request in time: adb was not started.
  std::optional<AdbError> server_silent;
  // An output grew past the capture limit, and adb was ended.
  bool reply_too_large = false;
};

// Throws platform::ProcessError when adb cannot be started.
AdbProcessResult run_adb_process(const AdbProcessRequest& request);

// The server check of run_adb_process made ahead of a pull, on one
// connection, in two steps so that the pull's own work goes on while the
// device answers. Made, it has the server choose the device's transport (the
// serial given, else the one adb takes from the environment, else the only
// device), which a server that answers at all does within the host reply
// time, and asks the device for its sync service; plain_file then asks for
// the sync status of `remote`. The device gets the host reply time for both.
class PullCheck {
 public:
  PullCheck(std::string remote, const std::optional<std::string>& serial,
            const CallLimits& limits);
  ~PullCheck();
  PullCheck(const PullCheck&) = delete;
  PullCheck& operator=(const PullCheck&) = delete;

  // The server did not answer a host request in time: adb is not to start.
  const std::optional<AdbError>& server_silent() const { return server_silent_; }
  // The server chose the device's transport: the device asked for is
  // attached and online (it may still refuse the sync service).
  bool device_chosen() const { return device_chosen_; }
  // Whether the device says the path is a regular file: adb will copy a
  // file, not a folder, unless the path changes before adb asks for it. A
  // device that cannot say (absent, refused, slow, a path too long) gives
  // false. Asked once. For a regular file, `on_size` (when set) is told its
  // size where the device gives all of it (wire::TransferStat).
  bool plain_file(const std::function<void(std::uint64_t)>& on_size = {});

  // A check made when the headset was chosen, offered to the pull that
  // follows in this process while the Offer lives, so that the pull asks on
  // the connection that chose the device instead of on one more.
  class Offer {
   public:
    explicit Offer(std::shared_ptr<PullCheck> check);
    ~Offer();
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
  };
  // The offered check, when it was made for `remote` on `serial`; taken once.
  static std::shared_ptr<PullCheck> take_offered(const std::string& remote,
                                                 const std::optional<std::string>& serial);

 private:
  std::string remote_;
  std::optional<std::string> serial_;
  std::optional<AdbError> server_silent_;
  bool device_chosen_ = false;
  struct Asked;
  std::unique_ptr<Asked> asked_;
};

// The device error of a run that began to wait for a device: the serial the
// run named ("-s X" among the words before the command) is not attached, or
// none is; one the server lists as unauthorized or offline is said so, as
// every other command says it (the server's list asked on its socket).
AdbError waiting_device_error(const std::optional<std::string>& serial);

// The host server the adb executable talks to, when this program reads its
// address the way adb does (a TCP address); else none.
std::optional<wire::SocketAddressV4> executable_server_address();

// The host server's answer to "host:devices-l", asked on its socket as the
// adb executable would ask it: nothing where no server answers at the
// address adb reads (adb would start one), or it cannot be read as adb does.
// Throws AdbError (timed out, naming the server) when the server accepts and
// does not answer within the host reply time.
std::optional<std::string> server_device_listing();

// The features of the headset adb would reach (`serial`, else the one adb
// takes from the environment, else the only one), asked of the server adb
// will use, on its socket: nothing where no server answers there or it
// refuses (adb's own run then says why). Throws AdbError (timed out, naming
// the server) when the server accepts and does not answer within the host
// reply time.
std::optional<std::vector<std::string>> server_device_features(
    const std::optional<std::string>& serial, const CallLimits& limits);

// Gives `use` the headset adb would reach (as server_device_features
// chooses it) through the server adb will use, asked on its socket: false
// where no server answers there, or the server or the headset refuses what
// `use` asks (a wire::WireError it throws; adb's own run then says why).
// Throws AdbError (timed out, naming the server) when the server accepts and
// does not answer within the host reply time.
bool on_server_device(const std::optional<std::string>& serial, const CallLimits& limits,
                      const std::function<void(wire::DeviceHandle&)>& use);

// The server answered a host request on its socket just before, in this
// command (the list a headset was chosen from): while an Offer lives, the
// first run of the adb executable that follows takes it and leaves out its
// own check of the server, which would only ask again what was just
// answered.
class ServerAnswered {
 public:
  class Offer {
   public:
    Offer();
    ~Offer();
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
  };
  // Whether an answer is on offer; taken once.
  static bool take();
};

// The serial that "-s X" at the front of adb's words names.
std::optional<std::string> serial_in_words(const std::vector<std::string>& words);

// The error of an operation the silence ceiling ended.
AdbError silence_error(std::chrono::milliseconds ceiling);

// Hands the silence of a transfer on to CallLimits::on_silence in steps of a
// tenth of the ceiling, each step once: a progress line now and then, not one
// a second.
class SilenceNotices {
 public:
  SilenceNotices(const CallLimits& limits, std::chrono::milliseconds ceiling)
      : on_silence_(limits.on_silence), ceiling_(ceiling) {}
  // How long the transfer has been silent; zero once it moved again.
  void observe(std::chrono::milliseconds silent);

 private:
  std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> on_silence_;
  std::chrono::milliseconds ceiling_;
  std::chrono::milliseconds told_{0};
};

}  // namespace vorn::adb
