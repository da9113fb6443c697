// The device-operation interface. Command code reaches a headset only through
// it (usually inside an AdbClient); CliBackend runs the external adb
// executable, LibraryBackend speaks ADB itself through the built-in client.
//
// Operations block until done and fail with AdbError. Each takes optional
// CallLimits: a stop request ends the work in progress (the adb child is
// killed and reaped, a connection closed) and the operation fails with
// AdbError::IoError ("Operation canceled"); a deadline that passes ends it the
// same way and it fails with a timeout (IoError, code timed_out). An operation
// that is not a wait gets a ceiling of its own when the caller sets no
// deadline (see kRequestCeiling and kSilenceCeiling). A backend is immutable
// once made and may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/answer_end.hpp"
#include "adb/device.hpp"

namespace vorn::adb {

// What may end an operation early: the caller's stop request and deadline.
// Made from a bare stop token as well, so that `op(x, stop)` reads as before.
struct CallLimits {
  using Clock = std::chrono::steady_clock;

  std::stop_token stop;
  std::optional<Clock::time_point> deadline;
  // While a transfer waits on a silent device under the silence ceiling:
  // told now and then how long nothing has moved, and the ceiling that will
  // end it, so that the wait can be shown. May be called from another thread.
  std::function<void(std::chrono::milliseconds silent, std::chrono::milliseconds ceiling)>
      on_silence;
  // While a transfer (a pull, a push) moves: told now and then how many bytes
  // it has moved in all (through the adb executable: what adb has written),
  // so that its progress can be shown. May be called from another thread.
  std::function<void(std::uint64_t moved)> on_progress;
  // A pull of one file: told its size, when the device said it before the
  // copy, so that the progress can show the share moved.
  std::function<void(std::uint64_t size)> on_size;

  CallLimits() = default;
  CallLimits(std::stop_token stop_token) : stop(std::move(stop_token)) {}  // NOLINT: implicit
  CallLimits(std::stop_token stop_token, std::optional<Clock::time_point> until)
      : stop(std::move(stop_token)), deadline(until) {}

  static CallLimits within(std::chrono::milliseconds time, std::stop_token stop_token = {}) {
    return CallLimits(std::move(stop_token), Clock::now() + time);
  }
};

// Ceilings for operations that are not waits, applied when the caller gives
// no deadline. A short request (a host-server request, a reboot, a stat, the
// device list) must be answered within kRequestCeiling in all. Transfers and
// device commands (shell, pull, push, install, screenshots, log dumps) may
// take as long as they keep moving: they end after kSilenceCeiling without a
// byte from the device (through the adb executable: without adb reading,
// writing or printing anything), so a large pull at link speed is never cut.
// Waits (wait_for_device, a followed logcat) have none.
inline constexpr std::chrono::seconds kRequestCeiling{60};
inline constexpr std::chrono::seconds kSilenceCeiling{300};

// The most of a command's error output that is kept for its failure's words
// while its output is handed on (a streamed answer, a followed log).
inline constexpr std::size_t kKeptErrorOutput = 64 * 1024;

// The two ceilings of a backend (tests shorten them).
struct Ceilings {
  std::chrono::milliseconds request = kRequestCeiling;
  std::chrono::milliseconds silence = kSilenceCeiling;
};

// The result of one adb command line.
struct ProcessOutput {
  std::uint32_t status = 0;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes

  bool operator==(const ProcessOutput&) const = default;
};

struct InstallOptions {
  bool replace = false;
  bool grant_permissions = false;
  bool downgrade = false;
  bool allow_test = false;
};

struct FileStatus {
  std::uint32_t mode = 0;  // the permission bits, as "stat -c %a" shows them
  std::uint32_t size = 0;
  std::uint32_t mtime = 0;  // seconds since the Unix epoch

  bool operator==(const FileStatus&) const = default;
};

// What a pull brought, or a push sent.
struct PullSummary {
  bool folder = false;
  std::uint64_t files = 0;    // files moved (1 for a file asked for by name)
  std::uint64_t skipped = 0;  // entries of a folder passed over with a warning
  std::filesystem::path path;  // the local path written (see pull_destination)
  // The bytes written: of a folder's files; of a file asked for by name only
  // where vorn wrote it itself (the built-in client), else 0.
  std::uint64_t bytes = 0;
};
using PushSummary = PullSummary;

struct Pulled;
// What a pull (pull_from_device, run by `pull`) wrote, as both backends say
// it: a local failure is IoError with its words, the pull's own refusal
// CommandFailed "pull failed: …"; every other error passes unchanged.
PullSummary summary_of_pull(const std::function<Pulled()>& pull);

// Hands a byte stream on as text in whole lines (invalid UTF-8 replaced), so
// that a character split between two reads is decoded once it is complete;
// finish() hands on what is left after the last line end. A line longer than
// kMaxPiece bytes is handed on in pieces of at most that size, cut between
// characters: memory stays bounded whatever the device sends, and each byte
// is looked at once.
class WholeLines {
 public:
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  explicit WholeLines(const std::function<void(std::string_view)>& on_text) : on_text_(on_text) {}
  void add(std::string_view bytes);
  void finish();

 private:
  void hand_on(std::size_t count);
  const std::function<void(std::string_view)>& on_text_;
  std::string pending_;
};

// Hands bytes that come in reads on as text (invalid UTF-8 replaced), in
// pieces that keep their characters whole: the beginning of a character
// whose rest has not come waits for the next read; finish() hands on what
// still waits, replaced.
class TextCarry {
 public:
  void add(std::string_view bytes, const std::function<void(std::string_view)>& sink);
  void finish(const std::function<void(std::string_view)>& sink);

 private:
  std::string carry_;
};

// How a device command's output is handed on: as text (invalid UTF-8
// replaced, a character split between two reads decoded once it is whole),
// for what vorn parses or hands to an assistant; or as the bytes the headset
// wrote, for what the user sees as the headset's own output.
enum class Decoding { Text, Bytes };

// A device command's standard output as it streams in, the answer's end
// taken out of it wherever it comes. What cannot begin the end goes on at
// once: a line, a partial line (a prompt, a "\r" progress line), binary
// data. Only a line end at the back of what came, with the first bytes of
// the token after it, waits: for what comes next, which tells. A bare line
// end may also go on when the caller releases it (release); a line end with
// token bytes after it goes on only once later bytes show it is no end, since
// a transport may hold the end's rest back for as long as it likes. What
// follows the end (the output of a job the command left running) goes on as
// it comes. So the end never reaches `on_output`, not even in part, and at
// most an end's length is held, whatever the device sends.
class EndedStream {
 public:
  // `on_output` must outlive the stream.
  EndedStream(const AnswerEnd& end, const std::function<void(std::string_view)>& on_output,
              Decoding decoding = Decoding::Text);
  void add(std::string_view bytes);
  // Whether something waits that release would hand on: a bare line end.
  bool holds() const;
  // Hands on what waits when it is a bare line end: its time to wait for the
  // token is up, or standard error is about to go on. An end whose line end
  // went on so is still taken out when its rest comes (its line end then
  // shows). A line end with token bytes after it stays.
  void release();
  // Once the stream is over: the status its end carried; nothing when it
  // came without its end, and then what waited goes on when it is a bare
  // line end (the command's), not when it is the beginning of vorn's own end.
  std::optional<std::uint8_t> finish();
  // Whether the end has come, as far as the stream has gone.
  bool ended() const { return status_.has_value(); }
  // How many bytes came after the end (a job's output), as far as the stream has gone.
  std::uint64_t after_end() const { return after_end_; }

 private:
  void hand_on(std::string_view bytes);
  // The end came, carrying `status`; `after` followed it.
  void take_end(std::uint8_t status, std::string_view after);
  // What waits: `released` went on already, `held` not yet.
  void wait_with(std::string released, std::string held);
  const AnswerEnd& end_;
  const std::function<void(std::string_view)>& on_output_;
  Decoding decoding_;
  std::optional<std::uint8_t> status_;
  // A beginning of the end: what went on by release (a line end), and what
  // is held after it; together at most an end's length.
  std::string released_;
  std::string held_;
  std::uint64_t after_end_ = 0;
  // Text: the beginning of a character whose rest has not come.
  TextCarry carry_;
};

// How long what follows an answer's end is passed on before the exchange
// is ended: a job the command left running keeps the device's stream open
// while it may write to it (`(sleep 1; echo late) &`, `logcat > FILE &`,
// for ever), and the answer is whole at its end.
inline constexpr std::chrono::seconds kAfterEnd{2};

// Where a streamed command's two outputs go as they arrive (as WholeLines
// hands them on). Standard error without a sink is kept for the failure's words.
struct OutputSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Given by the runner to the way of running a line: whether the answer's
  // end has come, so the command ran to its end and what it said is its
  // own, not the transport's.
  std::function<bool()> ended = nullptr;
  // Given by the runner: asked to stop once the answer's end has come and
  // what followed it has had kAfterEnd. The way of running then ends the
  // line as if its stream had closed, and tells no status of its own (the
  // end's counts).
  std::stop_token done{};
};

// A stop that comes with either of two: the caller's, and the runner's
// `done`.
class EitherStop {
 public:
  EitherStop(const std::stop_token& first, const std::stop_token& second);
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> first_;
  std::stop_callback<std::function<void()>> second_;
};

// The serial a device command that names none goes to, as adb takes it:
// ANDROID_SERIAL, when it is set and not empty. A backend bound to a serial
// (-s, --device) goes to that one instead.
std::optional<std::string> environment_serial();

// What a device command reads on its standard input: nothing (it reads the
// end of its input at once), the given bytes, or this process's own standard
// input up to its end, as adb passes it on. Either is then closed.
struct Input {
  enum class From { Nothing, Bytes, Ours };
  From from = From::Nothing;
  std::string bytes;

  static Input of(std::string bytes) { return {From::Bytes, std::move(bytes)}; }
  static Input ours() { return {From::Ours, {}}; }
};

// A command's input reaches it, with its end, only through the shell
// protocol: for a headset without it (`shell_protocol` false), an input
// with anything to pass (given bytes, or this process's standard input
// unless that is at its end already, as /dev/null is) is refused with
// CommandFailed before anything runs, rather than lost or left without an
// end for the command to wait on.
void check_input_carried(const Input& input, bool shell_protocol);

// One way of running a device line as it is (a backend's, a direct run of
// the adb executable): `input` fed to its standard input, both outputs
// handed to the sinks as they arrive, as bytes; the exit status the
// transport tells, none where it tells none; AdbError when the transport
// itself failed.
using LineRunner = std::function<std::optional<int>(const std::string& line, const Input& input,
                                                    const OutputSinks& raw)>;

// One question to a headset, however it is asked (read whole or streamed):
// the command; the statuses other than 0 that the caller takes as part of
// the answer; how the outputs are handed back, as text or as the bytes the
// headset wrote; and what the command reads on its standard input.
struct Request {
  std::string command;
  OtherStatus other = OtherStatus::Fails;
  Decoding decoding = Decoding::Text;
  Input input{};
};

// The runner's work around one way of running a line (AdbBackend::ask and
// ask_streamed, which say what it is): the command inside an AnswerEnd, the
// answer read as it comes, judged once.
ShellAnswer ask_through(const LineRunner& run, const Request& request);
std::uint8_t ask_streamed_through(const LineRunner& run, const Request& request,
                                  const OutputSinks& sinks);

// Whether a shell on the user's terminal gets a terminal (a pty) on the
// headset, as adb decides it: by default for an interactive shell whose
// input is a terminal (Auto); for a command too when asked (-t: Wanted, where
// the input is a terminal; -tt: Forced, always); never (-T: Refused).
enum class Pty { Auto, Wanted, Forced, Refused };

// A shell on the user's own terminal: `command`, or an interactive shell
// when it is empty; `no_stdin` (-n) keeps its input closed.
struct TerminalShellRequest {
  std::string command;
  Pty pty = Pty::Auto;
  bool no_stdin = false;
};

// adb's words when -t asks for a terminal whose input is none.
inline constexpr std::string_view kNoTerminalForPty =
    "Remote PTY will not be allocated because stdin is not a terminal.\n"
    "Use multiple -t options to force remote PTY allocation.\n";

class AdbBackend;
using SharedBackend = std::shared_ptr<AdbBackend>;

class AdbBackend {
 public:
  virtual ~AdbBackend() = default;

  // The implementation's name and settings, for logs.
  virtual std::string debug_text() const = 0;

  // One adb command line as its words, without the program and without any
  // device selection. The raw output, whatever the exit status, unless the
  // backend recognises a device error.
  virtual ProcessOutput execute(const std::vector<std::string>& args,
                                CallLimits limits = {}) = 0;
  // execute, then standard output as text (invalid UTF-8 replaced).
  virtual std::string execute_text(const std::vector<std::string>& args,
                                   CallLimits limits = {}) = 0;
  // The one way to run a command on the headset, on both backends: the
  // command runs inside an AnswerEnd (any text stays the command it is), and
  // the answer counts only when that end came (adb 29 ends an
  // exchange the headset cut short, and the built-in client one without the
  // shell protocol, as a success); its exit status then decides (judge): a
  // status other than 0 is DeviceCommandFailed with the command's words,
  // unless the request says the caller reads it; an answer without its end
  // is CommandFailed with kAnswerCutText. Both outputs as the request asks
  // (text or bytes), each read whole up to kWholeReplyMax; the output is all
  // of it but the end, what followed the end too (kAfterEnd).
  ShellAnswer ask(const Request& request, CallLimits limits = {});
  ShellAnswer ask(const std::string& command, OtherStatus other = OtherStatus::Fails,
                  CallLimits limits = {}) {
    return ask(Request{command, other}, std::move(limits));
  }
  // ask, the output alone: the answer of a query, or a command's success.
  std::string shell_answer(const std::string& command, CallLimits limits = {});
  // ask, with standard output handed to `sinks.out` as it arrives (as
  // EndedStream hands it on: never the end) and standard error to `sinks.err` (kept for the failure's words
  // when there is none), nothing of either kept; fails as ask does, once the
  // output that came has been handed on. The command's status.
  std::uint8_t ask_streamed(const Request& request, const OutputSinks& sinks,
                            CallLimits limits = {});
  std::uint8_t ask_streamed(const std::string& command, const OutputSinks& sinks,
                            OtherStatus other = OtherStatus::Fails, CallLimits limits = {}) {
    return ask_streamed(Request{command, other}, sinks, std::move(limits));
  }
  // A shell on the user's terminal, as `adb shell` runs one without a
  // command (or a command with -t): keys go to it as they are typed, its
  // output comes as it is written, with a terminal on the headset where the
  // request's Pty says so (of this process's TERM, in this terminal's window
  // size, told again on every resize), this terminal then raw meanwhile and
  // given back exactly as it was however the shell or vorn ends. Its exit
  // status. Through the adb executable, adb runs on this terminal itself
  // (the sinks are not used); the built-in client hands both outputs to the
  // sinks. No ceiling: a person may leave a shell idle for hours. A session
  // the headset's side cuts short is CommandFailed with kAnswerCutText.
  virtual std::uint8_t terminal_shell(const TerminalShellRequest& request, const OutputSinks& sinks,
                                      CallLimits limits = {}) = 0;
  // The attached devices in the order the host server (or the adb
  // executable) lists them, entries as they came (control characters
  // included). A listing that cannot be read is ParseError, never an empty
  // list. The base reads `execute_text` of "devices -l".
  virtual std::vector<DeviceInfo> devices(CallLimits limits = {});
  // "getprop <quoted name>" through shell_answer, trimmed.
  std::string getprop(const std::string& name, CallLimits limits = {});
  // "setprop <quoted name> <quoted value>" through shell_answer; output discarded.
  void setprop(const std::string& name, const std::string& value, CallLimits limits = {});
  virtual PullSummary pull(const std::string& remote, const std::string& local,
                           CallLimits limits = {}) = 0;
  // A file, or a folder with all it holds, as `adb push` sends it
  // (src/adb/push.hpp): what was sent, counted as adb counts it.
  virtual PushSummary push(const std::string& local, const std::string& remote,
                           CallLimits limits = {}) = 0;
  virtual void install(const std::string& apk, const InstallOptions& options,
                       CallLimits limits = {}) = 0;
  // `pm uninstall` through ask, as adb's uninstall runs it: the package
  // manager's "Success" with status 0, else DeviceCommandFailed with its
  // answer ("Failure [...]"); a cut answer fails as every other does.
  void uninstall(const std::string& package, CallLimits limits = {});
  // The port the server took when `local` is tcp:0 (it chooses a free one),
  // else nothing.
  virtual std::optional<std::uint16_t> forward(const std::string& local, const std::string& remote,
                                               CallLimits limits = {}) = 0;
  virtual void reverse(const std::string& remote, const std::string& local,
                       CallLimits limits = {}) = 0;
  // A headset that answers the request with words refused it: CommandFailed
  // with them.
  virtual void reboot(const std::optional<std::string>& mode, CallLimits limits = {}) = 0;
  // The resulting message, success or not.
  virtual std::string connect(const std::string& address, CallLimits limits = {}) = 0;
  // One TCP/IP device, or all without an address; the resulting message.
  virtual std::string disconnect(const std::optional<std::string>& address,
                                 CallLimits limits = {}) = 0;
  virtual void forward_remove_all(CallLimits limits = {}) = 0;
  virtual void reverse_remove_all(CallLimits limits = {}) = 0;
  virtual void pair(const std::string& address, const std::string& code,
                    CallLimits limits = {}) = 0;
  virtual void tcpip(std::uint16_t port, CallLimits limits = {}) = 0;
  // Asks adbd to run as root, as `adb root` does: adbd's answer as it gave
  // it, once a daemon that restarts for it is back (through the adb
  // executable, adb's own wait).
  virtual std::string root(CallLimits limits = {}) = 0;
  virtual void usb_mode(CallLimits limits = {}) = 0;
  virtual void kill_server(CallLimits limits = {}) = 0;
  virtual void reconnect(CallLimits limits = {}) = 0;
  // Returns once the device is in `state` ("device", "recovery", "sideload",
  // "bootloader"); no time limit of its own: use a deadline or the stop token.
  virtual void wait_for_device(const std::string& state, CallLimits limits = {}) = 0;
  virtual FileStatus stat(const std::string& path, CallLimits limits = {}) = 0;
  // A followed log, which has no end by nature: it goes on until the device
  // or the stop token (the user's interrupt) ends it, its output handed to
  // `on_text` as it arrives, in whole lines (invalid UTF-8 replaced) with the
  // last piece at the end, and not kept. The one device exchange outside
  // ask: every log read that ends (`logcat -d`) goes through ask_streamed.
  virtual void logcat_stream(const std::vector<std::string>& args,
                             const std::function<void(std::string_view)>& on_text,
                             CallLimits limits = {}) = 0;

  // The serial this backend is bound to.
  virtual std::optional<std::string> device_serial() const = 0;
  // A new backend of the same kind and settings, bound to `serial`; this one
  // is unchanged.
  virtual std::unique_ptr<AdbBackend> with_device(const std::string& serial) const = 0;

 protected:
  // One device line as it is, for the runner alone: `input` fed to its
  // standard input, both outputs handed to the sinks as they arrive (bytes),
  // nothing kept; the exit status the transport tells (adb's, the shell
  // protocol's), none where it tells none. Throws AdbError when the
  // transport itself failed (a device error, adb's own error lines, a
  // shell-protocol stream cut before its status).
  virtual std::optional<int> run_line(const std::string& line, const Input& input,
                                      const OutputSinks& raw, const CallLimits& limits) = 0;
};

}  // namespace vorn::adb
