// The backend that runs the external adb executable once per operation.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "adb/adb_process.hpp"
#include "adb/backend.hpp"
#include "adb/error.hpp"

namespace vorn::adb {

// adb's word on the headset's state (`adb get-state`): its exit status and
// its two outputs.
class HeadsetWatch;

struct HeadsetState {
  int status = 0;
  std::string out;
  std::string err;
};

class CliBackend final : public AdbBackend {
 public:
  explicit CliBackend(std::filesystem::path adb_path,
                      std::optional<std::string> device_id = std::nullopt);

  const std::filesystem::path& adb_path() const { return adb_path_; }
  const std::filesystem::path* executable() const override { return &adb_path_; }

  std::string debug_text() const override;
  ProcessOutput execute(const std::vector<std::string>& args, CallLimits limits = {}) override;
  std::string execute_text(const std::vector<std::string>& args,
                           CallLimits limits = {}) override;
  std::vector<DeviceInfo> devices(CallLimits limits = {}) override;
  PullSummary pull(const std::string& remote, const std::string& local,
                   CallLimits limits = {}) override;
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
  FileStatus stat(const std::string& path, CallLimits limits = {}) override;
  void logcat_stream(const std::vector<std::string>& args,
                     const std::function<void(std::string_view)>& on_text,
                     CallLimits limits = {}) override;
  std::uint8_t terminal_shell(const TerminalShellRequest& request, const OutputSinks& sinks,
                              CallLimits limits = {}) override;
  std::optional<std::string> device_serial() const override { return device_id_; }
  // A backend bound to `serial` with the same adb and ceilings.
  std::unique_ptr<AdbBackend> with_device(const std::string& serial) const override;

  // The ceilings of runs whose callers set no deadline (tests shorten them).
  void set_ceilings(const Ceilings& ceilings) { ceilings_ = ceilings; }

 protected:
  std::optional<int> run_line(const std::string& line, const Input& input,
                              const OutputSinks& raw, const CallLimits& limits) override;

 private:
  // execute, with standard output handed to `on_stdout` instead of kept
  // when it is set, standard error also to `on_stderr`, and `input` on adb's
  // standard input. An output kept past `capture_limit` is ReplyTooLarge.
  // `server_checked`: the server was asked just before (a pull's check).
  // `device_errors`: a device error in adb's error lines (no such device,
  // offline, …) is thrown as such; else the output is handed back as it is.
  ProcessOutput run(const std::vector<std::string>& args, const CallLimits& limits, Ceiling ceiling,
                    std::function<void(std::string_view)> on_stdout = nullptr,
                    std::size_t capture_limit = kWholeReplyMax, bool server_checked = false,
                    bool device_errors = true,
                    std::function<void(std::string_view)> on_stderr = nullptr,
                    const Input& input = {});
  // Runs adb as `request` says, its `words` logged; AdbError when it cannot
  // start or its server did not answer.
  AdbProcessResult launch(const AdbProcessRequest& request,
                          const std::vector<std::string>& words) const;
  // The program, the device selection and adb's `words`.
  std::vector<std::string> argv_of(const std::vector<std::string>& words) const;
  // adb's word on the headset's state, asked right after a transfer failed;
  // a run that fails says so in its error output.
  HeadsetState headset_state(const CallLimits& limits);
  // After a session that adb ended as a success (a shell on the user's
  // terminal, a followed log): CommandFailed naming the connection that ended
  // meanwhile, when one did (HeadsetWatch).
  void session_end(const HeadsetWatch& watch, const CallLimits& limits);
  // Runs a pull's or push's kind of command and fails with CommandFailed
  // ("<name> failed: <cause>", see transfer_failure) on a non-zero exit
  // status; else gives adb's output.
  ProcessOutput transfer_run(const std::vector<std::string>& args, std::string_view name,
                    const CallLimits& limits);
  // Runs and fails with CommandFailed ("<name> failed: <stderr>") on a
  // non-zero exit status.
  void strict_run(const std::vector<std::string>& args, std::string_view name,
                  const CallLimits& limits, Ceiling ceiling = Ceiling::Request);

  std::filesystem::path adb_path_;
  std::optional<std::string> device_id_;
  Ceilings ceilings_;
};

// What a failed adb run says about its failure, with adb's own "adb: error: "
// in front of a line left out (the built-in backend words the same failures
// without it), and without the progress lines of a transfer.
std::string adb_failure_text(const ProcessOutput& output);

// `text` without the progress lines ("[ 18%] /sdcard/a.bin") and the tally
// ("a.bin: 0 files pushed, 0 skipped. 13.4 MB/s (…)") that adb writes on a
// pull or push, beside its error when the transfer fails, and its notes of
// the special files it passed over ("adb: warning: skipping special file
// …"): what is left is the cause alone.
std::string without_progress_lines(std::string_view text);

// The cause of a pull or push that failed, from what adb said of it (`said`)
// without its progress lines, its "adb: error: ", an install's "Performing
// Push Install" before a failed push, and the line end after it. When adb
// gave no reason, or only that the link to the headset broke, the headset's
// state is asked (`ask_state`, right after the failure): a headset no longer
// attached went away during the transfer (see silent_transfer_failure).
std::string transfer_failure(std::string_view said,
                             const std::function<HeadsetState()>& ask_state);

// The cause of a push that the headset refused, with its reason (`reason`,
// "write failed: No space left on device"), in adb's words: "failed to copy
// 'LOCAL' to 'REMOTE': remote REASON".
std::string refused_push(std::string_view local, std::string_view remote, std::string_view reason);

// The cause of a transfer that adb ended without a word of its own, from
// `adb get-state` asked right after it (its exit status and its two
// outputs): the headset went away, with adb's word for its state, or it is
// still attached and adb gave no reason.
std::string silent_transfer_failure(int state_status, std::string_view state_out,
                                    std::string_view state_err);

// The device error (unknown device, no device, several, unauthorized,
// offline) that a failed run reports in adb's own error lines ("error: ...",
// "adb: error: ..."); none for a run that succeeded, whatever it printed.
std::optional<AdbError> adb_device_error(const ProcessOutput& output,
                                         const std::optional<std::string>& serial);

// Parses the output of "stat -c '%a %s %Y'". Throws AdbError::ParseError.
FileStatus parse_stat_output(std::string_view text);

}  // namespace vorn::adb
