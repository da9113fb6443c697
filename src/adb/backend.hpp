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

#include "adb/answer_marker.hpp"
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
  // A folder push: told of each entry it passes over (a special file), in a
  // line for the user, without its line end.
  std::function<void(std::string_view line)> on_skipped;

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
// while its output is passed on as it comes (a streamed answer, a followed
// log).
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
  // The local path a pull wrote (see pull_destination); for a folder's
  // push, the headset's path the folder went to (see pushed_destination).
  std::filesystem::path path;
  // The bytes written: of a folder's files (a folder push's: of the files it
  // sent); of a file asked for by name only where vorn wrote it itself (the
  // built-in client), else 0.
  std::uint64_t bytes = 0;
};
using PushSummary = PullSummary;

struct Pulled;
// What a pull (pull_from_device, run by `pull`) wrote, as both backends say
// it: a local failure is IoError with its words, the pull's own refusal
// CommandFailed "pull failed: …"; every other error passes unchanged.
PullSummary summary_of_pull(const std::function<Pulled()>& pull);

// Passes a byte stream on to `on_text` as text in whole lines (invalid UTF-8
// replaced), so that a character split between two reads is decoded once it
// is complete; finish() passes on what is left after the last line end. A
// line longer than kMaxPiece bytes is passed on in pieces of at most that
// size, cut between characters: memory stays bounded whatever the device
// sends, and each byte is looked at once.
class WholeLines {
 public:
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  explicit WholeLines(const std::function<void(std::string_view)>& on_text) : on_text_(on_text) {}
  void add(std::string_view bytes);
  void finish();

 private:
  void pass_on(std::size_t count);
  const std::function<void(std::string_view)>& on_text_;
  std::string pending_;
};

// Passes bytes that come in reads on to a sink as text (invalid UTF-8
// replaced), in pieces that keep their characters whole: the start of a
// character whose rest has not come is kept for the next read; finish()
// passes on what is still kept, replaced.
class TextCarry {
 public:
  void add(std::string_view bytes, const std::function<void(std::string_view)>& sink);
  void finish(const std::function<void(std::string_view)>& sink);

 private:
  std::string carry_;
};

// How a device command's output is passed on: as text (invalid UTF-8
// replaced, a character split between two reads decoded once it is whole),
// for what vorn parses or gives to an assistant; or as the bytes the headset
// wrote, for what the user sees as the headset's own output.
enum class Decoding { Text, Bytes };

// A device command's standard output as it streams in, with the answer
// marker taken out wherever it comes. Everything that cannot be the start of
// the marker is written to `on_output` at once: a line, a partial line (a
// prompt, a "\r" progress line), binary data. Only a line end at the back of
// what has come, with the first bytes of the token after it, is kept back
// (the pending bytes) until more bytes decide whether it is the marker. A
// pending bare line end may also be passed on early (pass_line_end, when its
// wait is up); pending token bytes are passed on only once later bytes show
// they are not the marker, since a transport may hold the marker's rest back
// as long as it likes. What follows the marker (the output of a job the
// command left running) is passed on as it comes. So no byte of the marker
// ever reaches `on_output`, and at most a marker's length is pending,
// whatever the headset sends.
class MarkerScanner {
 public:
  // `on_output` must outlive the scanner.
  MarkerScanner(const AnswerMarker& marker, const std::function<void(std::string_view)>& on_output,
                Decoding decoding = Decoding::Text);
  void add(std::string_view bytes);
  // Whether the pending bytes are a bare line end, which pass_line_end
  // would write.
  bool line_end_pending() const;
  // Writes a pending bare line end: its wait for the token is up, or
  // standard error is about to be written after it. A marker whose line end
  // was written so is still taken out when its rest comes (only its line end
  // then shows). Pending token bytes stay pending.
  void pass_line_end();
  // Once the stream is over: the status the marker carried; nothing when the
  // stream ended without one, and then a pending bare line end is written
  // (it was the command's), but not pending token bytes (they were the start
  // of vorn's own marker).
  std::optional<std::uint8_t> finish();
  // Whether the marker has come, as far as the stream has gone.
  bool marker_seen() const { return status_.has_value(); }
  // How many bytes came after the marker (a job's output), so far.
  std::uint64_t bytes_after_marker() const { return after_marker_; }

 private:
  void pass_on(std::string_view bytes);
  // The marker came, carrying `status`; `after` followed it in the same piece.
  void take_marker(std::uint8_t status, std::string_view after);
  // What may still begin the marker: `passed_early` was written already (a
  // line end whose wait ran out), `pending` not yet.
  void keep_pending(std::string passed_early, std::string pending);
  const AnswerMarker& marker_;
  const std::function<void(std::string_view)>& on_output_;
  Decoding decoding_;
  std::optional<std::uint8_t> status_;
  // The start of a possible marker: the part already written (a line end
  // passed on early) and the pending part after it; together at most a
  // marker's length.
  std::string passed_early_;
  std::string pending_;
  std::uint64_t after_marker_ = 0;
  // Text: the start of a character whose rest has not come yet.
  TextCarry carry_;
};

// The clocks of a streamed shell answer. Each decides how long output may be
// kept from the user, or how long the exchange may go on, for a reason of
// its own:
//
// - kLineEndWait (50 ms): how long a line end that may be the start of the
//   marker is kept back before it is written. The headset prints the
//   marker's line end and token in one write, so they arrive apart only when
//   a transport splits a piece, and then moments apart; a command that
//   prints a line end and then waits (a prompt on the next line) shows it
//   after this. The same wait lets go of the start of an error line that may
//   still hold dash's "eval: " (EvalWords). A link that trickles (pieces
//   shorter than the marker, at most kTrickleGapMost apart: one byte at a
//   time over a slow link) splits the marker's line end from its token by
//   about the time between its pieces: there a line end waits twice that
//   time, at most kTrickleWaitMost, so that the marker's line end never shows.
// - kAdbErrorWait (500 ms, the adb executable only): how long a line on adb's
//   standard error that reads like adb's own error ("error: …", "adb:
//   error: …") is kept back while adb still runs. adb exits at once after
//   its own error lines, so a line that is still followed by a running adb
//   after this is the command's and is written.
// - kAfterMarkerSilence (2 s): once the marker has come, what follows it
//   (the output of a job the command left running) is passed on until the
//   stream closes or this long passes without a byte of either output; then
//   the exchange is ended. A job that keeps the stream open and silent for
//   ever (`logcat > FILE &`) must not hold the command up, and the answer
//   was whole at its marker.
inline constexpr std::chrono::milliseconds kLineEndWait{50};
inline constexpr std::chrono::milliseconds kTrickleGapMost{250};
inline constexpr std::chrono::milliseconds kTrickleWaitMost{500};
inline constexpr std::chrono::milliseconds kAdbErrorWait{500};
inline constexpr std::chrono::seconds kAfterMarkerSilence{2};

// Where a streamed command's two outputs are written as they arrive.
// Standard error without a sink is kept for the failure's words.
struct OutputSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Set by the runner for the line runner: whether the answer marker has
  // come. Then the command ran to its end, and what it said is its own, not
  // the transport's.
  std::function<bool()> marker_seen = nullptr;
  // Set by the runner: stop is requested once the marker has come and what
  // followed it has been silent for kAfterMarkerSilence. The line runner then
  // ends the line as if its stream had closed, and reports no status of its
  // own (the marker's counts).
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
// input up to its end, as adb passes it on (a terminal's too: each line as it
// is typed, in the terminal's own mode, up to Ctrl-D). Either is then closed.
struct Input {
  enum class From { Nothing, Bytes, Ours };
  From from = From::Nothing;
  std::string bytes;

  static Input of(std::string bytes) { return {From::Bytes, std::move(bytes)}; }
  static Input ours() { return {From::Ours, {}}; }
};

// Whether this process's standard input is a terminal.
bool input_is_terminal();

// This process's TERM as the shell service is told it (TERM=T): only a value
// that is a terminal's name, of letters, digits and "._+-", at most
// kTerminalTypeMax bytes; none else. The value goes into the service's
// request, where a ":" would end the list of its options and begin the
// command the headset runs, and a "," begin another option.
inline constexpr std::size_t kTerminalTypeMax = 64;
std::optional<std::string> terminal_type();

// A command's input, and the end of that input, reach it only through the
// shell protocol: for a headset without it (`shell_protocol` false), an
// input with anything to pass (given bytes, or this process's standard
// input unless that is at its end already, as /dev/null is) is refused with
// CommandFailed before anything runs, rather than lost, or left without an
// end of input for the command to wait on. A terminal's input is not
// refused: its keys go as they are typed, as adb sends them, and the person
// typing sees what the command does with them.
void check_input_carried(const Input& input, bool shell_protocol);

// A line runner: one way of running a device line as it is (a backend's, a
// direct run of the adb executable). It feeds `input` to the line's standard
// input and writes both outputs to the sinks as they arrive, as bytes; it
// returns the exit status the transport reports, none where it reports none,
// and throws AdbError when the transport itself failed.
using LineRunner = std::function<std::optional<int>(const std::string& line, const Input& input,
                                                    const OutputSinks& raw)>;

// One question to a headset, however it is asked (read whole or streamed):
// the command; the statuses other than 0 that the caller takes as part of
// the answer; how the outputs are given back, as text or as the bytes the
// headset wrote; and what the command reads on its standard input.
struct Request {
  std::string command;
  OtherStatus other = OtherStatus::Fails;
  Decoding decoding = Decoding::Text;
  Input input{};
};

// The runner's work around a line runner (AdbBackend::ask and ask_streamed
// say what it does): the command wrapped in an AnswerMarker, the answer read
// as it comes and judged once.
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

// adb's words, and its status 1, for -T to a headset without the shell
// protocol, whose first shell service gives an interactive shell a terminal
// whether or not it is asked to.
inline constexpr std::string_view kOnlyPty = "error: device only supports allocating a pty\n";

class AdbBackend;
using SharedBackend = std::shared_ptr<AdbBackend>;

class AdbBackend {
 public:
  virtual ~AdbBackend() = default;

  // The implementation's name and settings, for logs.
  virtual std::string debug_text() const = 0;
  // The adb executable this backend runs; none for the built-in client.
  virtual const std::filesystem::path* executable() const { return nullptr; }

  // One adb command line as its words, without the program and without any
  // device selection. The raw output, whatever the exit status, unless the
  // backend recognises a device error.
  virtual ProcessOutput execute(const std::vector<std::string>& args,
                                CallLimits limits = {}) = 0;
  // execute, then standard output as text (invalid UTF-8 replaced).
  virtual std::string execute_text(const std::vector<std::string>& args,
                                   CallLimits limits = {}) = 0;
  // The one way to run a command on the headset, on both backends: the
  // command is wrapped in an AnswerMarker (any text runs as the shell would
  // run it alone), and the answer counts only when the marker came (adb 29
  // ends an exchange the headset cut short, and the built-in client one
  // without the shell protocol, as a success); its exit status then decides
  // (judge): a status other than 0 is DeviceCommandFailed with the command's
  // words, unless the request says the caller reads it; an answer without
  // its marker is CommandFailed with kAnswerCutText. Both outputs as the
  // request asks (text or bytes), each read whole up to kWholeReplyMax; the
  // output is everything but the marker, including what followed it
  // (kAfterMarkerSilence).
  ShellAnswer ask(const Request& request, CallLimits limits = {});
  ShellAnswer ask(const std::string& command, OtherStatus other = OtherStatus::Fails,
                  CallLimits limits = {}) {
    return ask(Request{command, other}, std::move(limits));
  }
  // ask, the output alone: the answer of a query, or a command's success.
  std::string shell_answer(const std::string& command, CallLimits limits = {});
  // ask, with standard output written to `sinks.out` as it arrives (through
  // a MarkerScanner: never the marker) and standard error to `sinks.err`
  // (kept for the failure's words when there is no sink), nothing of either
  // kept; fails as ask does, once all the output that came has been written.
  // The command's status.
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
  // (the sinks are not used); the built-in client writes both outputs to the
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
  // or the stop token (the user's interrupt) ends it, its output passed to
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
  // This backend's line runner, for the runner alone: one device line as it
  // is, `input` fed to its standard input, both outputs written to the sinks
  // as they arrive (bytes), nothing kept; the exit status the transport
  // reports (adb's, the shell protocol's), none where it reports none. Throws
  // AdbError when the transport itself failed (a device error, adb's own
  // error lines, a shell-protocol stream cut before its status).
  virtual std::optional<int> run_line(const std::string& line, const Input& input,
                                      const OutputSinks& raw, const CallLimits& limits) = 0;
};

}  // namespace vorn::adb
