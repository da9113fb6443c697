// A handle on one device: the services every ADB daemon offers (shell, exec,
// sync, reboot, reverse forwarding, tcpip/usb), whichever way its
// streams are opened (through the host server or over a direct transport).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/net.hpp"
#include "adb/wire/stream.hpp"

namespace vorn::adb::wire {

// Receives bytes as they arrive; the view is valid during the call only.
using ByteSink = std::function<void(std::string_view)>;
// Fills the span and returns the count; 0 at the end of the data.
using ByteSource = std::function<std::size_t(std::span<char>)>;

// Opens streams to one device.
class DeviceConnector {
 public:
  virtual ~DeviceConnector() = default;
  // Opens the named service ("shell:ls", "sync:"); failures are WireErrors
  // (ServerFail carries the host server's text verbatim).
  virtual std::unique_ptr<Stream> open(std::string_view service) = 0;
  // The device's feature words (shell_v2, cmd, ...).
  virtual std::vector<std::string> features() = 0;
  virtual void set_limits(const Limits& limits) = 0;
  // Whether a stream it opens may be written on one thread while another
  // thread waits to read it (a socket of its own may; streams that share
  // one link, and whose reads drive it, may not).
  virtual bool writes_beside_reads() const { return false; }
};

enum class ShellProtocol { Auto, V1, V2 };

// The name of the shell service with the shell protocol, which the command
// line follows; the longer of the two that are asked for ("shell:" without it).
inline constexpr std::string_view kShellV2Service = "shell,v2,raw:";

// Whether a device's features offer the shell protocol (v2), which alone
// carries a command's input, its end and its exit status.
bool offers_shell_protocol(const std::vector<std::string>& features);
// Whether a headset with `features` makes a pushed file's folders itself
// (fixed_push_mkdir).
bool makes_push_folders(const std::vector<std::string>& features);

// What a shell command reads on its standard input (shell protocol v2):
// `bytes`, then what `fd` gives up to its end (a pipe, a file; -1 for
// nothing more); its input is then closed. Nothing at all closes it at once.
struct ShellInput {
  std::string_view bytes;
  int fd = -1;
  // Told after each piece is sent (from the thread that sends it): input
  // that moves is activity, as output that comes is.
  std::function<void()> moved{};
  // A terminal whose window size the command's terminal on the device takes
  // (shell protocol v2, a pty): sent before the input, and again each time
  // `resized` (a descriptor, drained here) becomes readable. -1 for none.
  int window = -1;
  int resized = -1;

  bool empty() const { return bytes.empty() && fd < 0; }
};

// A shell on the user's terminal, as `adb shell` opens it without a command
// (or with -t): `command` (empty for an interactive shell) on a terminal of
// its own on the device (`pty`, of the type `term` when given) or behind
// pipes, over the shell protocol (v2) or, from a device without it, the first
// shell service ("shell:", which gives an interactive shell a terminal and
// tells no exit status).
struct TerminalShell {
  std::string command;
  bool pty = false;
  std::optional<std::string> term;
  ShellProtocol protocol = ShellProtocol::V2;
};

// The shell protocol's window-size text, "ROWSxCOLS,XPIXxYPIX", of the
// terminal open as `fd`; nothing when it is no terminal.
std::optional<std::string> window_size_text(int fd);

struct ShellResult {
  // Present with shell protocol v2; the v1 protocol cannot carry it.
  std::optional<int> exit_code;
};

// A file's status exactly as the sync STAT reply carries it; a file that does
// not exist gives all zeros.
struct FileStat {
  std::uint32_t mode = 0;
  std::uint32_t size = 0;
  std::uint32_t mtime = 0;
  bool operator==(const FileStat&) const = default;
};

// A file's status as a transfer needs it: its mode (of a link itself, as
// STAT gives it) and its size where the device tells all of it. STAT carries
// 32 bits of the size, which a file of 4 GiB or more overflows unseen; LST2,
// of a device that offers stat_v2, carries 64.
struct TransferStat {
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> size;
  bool operator==(const TransferStat&) const = default;
};

struct DirEntry {
  std::string name;
  FileStat stat;
};

// One forward or reverse as the listing shows it.
struct ForwardEntry {
  std::string serial;
  std::string local;
  std::string remote;
  bool operator==(const ForwardEntry&) const = default;
};

// The largest piece of file data one sync DATA packet may carry.
inline constexpr std::size_t kSyncDataMax = 64 * 1024;
// The longest path a sync request may name, and the longest name a
// directory listing may give.
inline constexpr std::size_t kSyncPathMax = 1024;
// The most memory a directory listing may take, its names and entries
// counted together (well over a million entries of ordinary names).
inline constexpr std::size_t kSyncListMax = 64 * 1024 * 1024;
// The largest packet of the shell protocol: a daemon sends each piece of
// output in one transport message, so none is larger than one carries.
inline constexpr std::size_t kShellPacketMax = 1024 * 1024;

class PacketReader;

// Sync requests over one stream, as many as the caller makes: the files of a
// folder come one after another, not each over a stream (and, through the
// host server, a connection) of its own. The stream is opened by the first
// request. A request the device refuses (DeviceFail) ends it, as a daemon
// closes the session then, and the next request opens another; any other
// failure leaves the session as broken as the stream it used.
class SyncSession {
 public:
  explicit SyncSession(DeviceConnector& connector);
  SyncSession(SyncSession&&) noexcept;
  SyncSession& operator=(SyncSession&&) = delete;
  SyncSession(const SyncSession&) = delete;
  SyncSession& operator=(const SyncSession&) = delete;
  ~SyncSession();  // QUIT, when the last request ended cleanly

  // A file that does not exist gives all zeros.
  FileStat stat(std::string_view path);
  // LST2 where the device offers stat_v2, else STAT without its size; a file
  // that does not exist, or whose status the device could not take, has
  // mode 0.
  TransferStat transfer_stat(std::string_view path);
  std::vector<DirEntry> list(std::string_view path);
  // Streams the file to the sink in chunks of up to kSyncDataMax bytes.
  // `asked`, when given, runs once the request is sent, while the device
  // answers: what the sink needs can be made then, off the round trip.
  void pull(std::string_view remote_path, const ByteSink& out,
            const std::function<void()>& asked = {});
  // Sends the source's bytes as `remote_path`, whole only once the device
  // answers OKAY; `mode` is the mode it gets (permission bits; a link's type
  // sends a link, whose text the source gives, else a regular file), `mtime`
  // its time stamp (now when absent). Up to `unanswered` pushes' answers may
  // be read later (by the next push, settle, or another request), so that
  // the next file goes while the device takes this one, as adb sends a
  // folder. A refusal (DeviceFail with the device's reason) ends the stream,
  // as the daemon ends its service then; failed_tag() is then the `tag` of
  // the push it refused. A file of one packet goes in one write with its
  // request and its end.
  void push(const ByteSource& in, std::string_view remote_path, std::uint32_t mode = 0644,
            std::optional<std::uint32_t> mtime = std::nullopt, std::string_view tag = {},
            std::size_t unanswered = 0);
  // Reads the answers of the pushes not answered yet, until at most `left` wait.
  void settle(std::size_t left = 0);
  // The `tag` of the push a failure is of: the one the device refused, or,
  // when the stream broke, the first whose answer never came (the file the
  // device was taking).
  const std::string& failed_tag() const { return failed_tag_; }
  // The pushes the device answered OKAY in this session: the files it took.
  std::uint64_t answered() const { return answered_; }
  // The file the pull after the next one takes: the next pull asks for it
  // right behind its own file, so that the device answers for it while
  // that one is read and put in place. The pull after must be that one: any
  // other request first ends the stream, with the answer it would have had
  // to pass over.
  void ask_next(std::string_view remote_path);

 private:
  // Readies the stream for the request `id` (the answers that would come
  // before its own read first, the stream opened when there is none).
  void begin(std::string_view id);
  void request(std::string_view id, std::string_view path);
  // The next push's answer: OKAY, or FAIL with its length.
  std::pair<std::string, std::uint32_t> answer();
  // Ends the stream without a QUIT: the device closed it or cannot be
  // trusted to be at a request's start.
  void drop();
  [[noreturn]] void refused(std::uint32_t length);
  // A push's refusal: the answers of the pushes sent after it that the
  // device still gives are read and counted first.
  [[noreturn]] void refused_push(std::uint32_t length);
  [[noreturn]] void unexpected(std::string_view id);

  DeviceConnector* connector_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<PacketReader> reader_;
  // The file the next pull asks for behind its own, and the file asked for
  // whose answer comes after the one being read.
  std::optional<std::string> next_;
  std::optional<std::string> asked_;
  // The tags of the pushes whose answers are still to be read, in order.
  std::deque<std::string> pending_;
  std::string failed_tag_;
  std::uint64_t answered_ = 0;
  // What one write of a push carries at most: the request with its path,
  // one DATA packet and the end.
  static constexpr std::size_t kPushWriteMax = 8 + kSyncPathMax + 8 + kSyncDataMax + 8;
  std::unique_ptr<char[]> out_;
};

class DeviceHandle {
 public:
  explicit DeviceHandle(std::unique_ptr<DeviceConnector> connector);
  DeviceHandle(DeviceHandle&&) noexcept;
  DeviceHandle& operator=(DeviceHandle&&) noexcept;
  virtual ~DeviceHandle();

  // Limits for every later call on this handle (deadline, stop request).
  void set_limits(const Limits& limits);
  std::vector<std::string> features();
  // A raw stream to a service.
  std::unique_ptr<Stream> open(std::string_view service);

  // Runs a command line on the device. Output reaches the sinks as it
  // arrives, so a failure part-way leaves the partial output delivered.
  // Without an error sink the standard error (v2) is dropped; v1 mixes both
  // streams into `out`. Auto uses v2 when the device offers shell_v2.
  // `input` goes to the command's standard input as it comes, beside its
  // output, where the connector lets a stream be written while it is read;
  // else all of it before the output is read (the output meanwhile waits in
  // the link, up to its bound). v1 has no way to end a command's input: its
  // bytes go as they come where the connector lets them go beside the reads
  // (a terminal's keys, as adb sends them), and nothing ends them.
  // `answered`, when given, tells whether the caller's own end of the answer
  // has come (its marker): an exit packet before that end waits for the
  // output behind it, until the end comes or the stream closes.
  ShellResult shell(std::string_view command, const ByteSink& out, const ByteSink& err = {},
                    ShellProtocol protocol = ShellProtocol::Auto, const ShellInput& input = {},
                    const std::function<bool()>& answered = {});

  // A shell on the user's terminal: its output reaches the sinks as it
  // arrives (a pty's both outputs as one, on `out`), and `input` goes to it
  // as it comes (keys typed, the window's size) until the shell ends. The
  // input is read beside the output only where the connector lets a stream
  // be written while it is read (writes_beside_reads); elsewhere all of it
  // goes first, so a terminal's input needs a connector that does. The
  // shell's exit status with v2; a stream that closes before it is Closed.
  ShellResult terminal_shell(const TerminalShell& shell, const ByteSink& out, const ByteSink& err,
                             const ShellInput& input);
  // Whether a stream's writes may go beside its reads (DeviceConnector).
  bool writes_beside_reads() const { return connector_->writes_beside_reads(); }

  // Runs a command line through the exec service, as `adb exec-out` does:
  // its output reaches the sink raw as it arrives, until the device closes
  // the stream. No shell protocol, so no exit status, no error output of
  // its own (a command's complaint comes on the same stream) and no input;
  // a stream closed early looks like one that ended.
  void exec(std::string_view command, const ByteSink& out);

  // One sync request each, on a session of its own.
  FileStat stat(std::string_view path);
  std::vector<DirEntry> list(std::string_view path);
  // Streams the file to the sink in chunks of up to kSyncDataMax bytes.
  void pull(std::string_view remote_path, const ByteSink& out);
  // A session for many sync requests; the handle must outlive it.
  SyncSession sync_session();
  // Sends the source's bytes on a session of its own (SyncSession::push).
  void push(const ByteSource& in, std::string_view remote_path, std::uint32_t mode = 0644,
            std::optional<std::uint32_t> mtime = std::nullopt);

  // "reboot:" and the type ("" plain, "bootloader", "recovery", ...). A
  // daemon that answers with words refused: DeviceFail with them.
  void reboot(std::string_view type);
  // Removes a package for every user; succeeds exactly when the package
  // manager answers "Success\n", else DeviceFail with its answer.
  void uninstall(std::string_view package);
  // Restarts the daemon listening on TCP `port`, or on USB; the daemon's
  // answer ("restarting in TCP mode port: 5555\n"), DeviceFail with it when
  // the daemon does not restart.
  std::string tcpip(std::uint16_t port);
  // Asks the daemon to run as root: its answer as it gave it ("restarting
  // adbd as root\n" before it restarts, "adbd is already running as
  // root\n", "adbd cannot run as root in production builds\n").
  std::string root();
  std::string usb();
  // A device socket forwarded to a host socket ("tcp:8080", "localabstract:x").
  void reverse(std::string_view remote, std::string_view local, bool no_rebind = false);
  void reverse_remove(std::string_view remote);
  void reverse_remove_all();
  std::vector<ForwardEntry> reverse_list();

 protected:
  DeviceConnector& connector() { return *connector_; }

 private:
  // Opens a service that answers with a status (OKAY, or FAIL and a text).
  void status_request(std::string_view service);
  std::unique_ptr<DeviceConnector> connector_;
  // The limits last set, which a wait for a command's input keeps too.
  Limits limits_;
};

// The parsed text of a forward/reverse listing ("serial local remote" lines).
std::vector<ForwardEntry> parse_forward_list(std::string_view text);

}  // namespace vorn::adb::wire
