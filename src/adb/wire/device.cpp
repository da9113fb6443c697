#include "adb/wire/device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::adb::wire {

namespace {

// Shell protocol v2 packet ids.
enum ShellPacket : std::uint8_t {
  kStdin = 0,
  kStdout = 1,
  kStderr = 2,
  kExit = 3,
  kCloseStdin = 4,
  kWindowSize = 5
};

std::string shell_packet(std::uint8_t id, std::string_view data) {
  std::string p(5, '\0');
  p[0] = static_cast<char>(id);
  store_u32le(p.data() + 1, static_cast<std::uint32_t>(data.size()));
  p.append(data);
  return p;
}

// Left uninitialised: every byte is read into before it is used, and a
// command's answer is often far shorter than the buffer.
class ReadBuffer {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  std::span<char> span() const { return {storage_.get(), kSize}; }

 private:
  std::unique_ptr<char[]> storage_ = std::make_unique_for_overwrite<char[]>(kSize);
};

// Hands what the stream brings to `out` (when set) as it comes, until the
// peer closes it.
void hand_on_to_end(Stream& stream, const ByteSink& out) {
  ReadBuffer storage;
  const std::span<char> buffer = storage.span();
  while (auto n = stream.read_some(buffer)) {
    if (out) out(std::string_view(buffer.data(), n));
  }
}

std::string sync_header(std::string_view id, std::uint32_t value) {
  std::string h(id);
  h.resize(8);
  store_u32le(h.data() + 4, value);
  return h;
}

void check_sync_path(std::string_view path) {
  if (path.size() > kSyncPathMax) {
    throw WireError(
        WireErrorKind::InvalidArgument,
        fmt::format("path too long ({} bytes, at most {}): {}", path.size(), kSyncPathMax, path));
  }
}

// The most of a command's input one stdin packet carries: well within
// what any daemon's shell protocol takes in one packet.
constexpr std::size_t kStdinPiece = 16 * 1024;

// The window size of the terminal `input` names, sent as the shell
// protocol's window-size packet.
void send_window(Stream& stream, const ShellInput& input) {
  if (input.window < 0) return;
  if (const auto size = window_size_text(input.window)) {
    stream.write(shell_packet(kWindowSize, *size));
  }
}

// Drains a descriptor that tells of an event by becoming readable.
void drain(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// Sends the command's input on `stream` in stdin packets, then closes it:
// the bytes, then what the descriptor gives until its end; with the shell
// protocol's window size first and after each resize where the input names
// a terminal. Without the protocol (`framed` false) the bytes go as they are
// and nothing can end them. Reading the descriptor also ends when `wake` (a
// descriptor, -1 for none) becomes readable: the command has ended, and its
// input is no longer read; and a wait for the descriptor ends with `limits`
// (a stop, a deadline).
void send_input(Stream& stream, const ShellInput& input, int wake, const Limits& limits,
                bool framed = true) {
  auto send = [&stream, framed](std::string_view piece) {
    if (framed) {
      stream.write(shell_packet(kStdin, piece));
    } else {
      stream.write(piece);
    }
  };
  if (framed) send_window(stream, input);
  for (std::string_view rest = input.bytes; !rest.empty();) {
    const std::string_view piece = rest.substr(0, kStdinPiece);
    rest.remove_prefix(piece.size());
    send(piece);
    if (input.moved) input.moved();
  }
  if (input.fd >= 0) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kStdinPiece);
    // A stop is looked at this often while the descriptor is silent.
    constexpr int kLookMs = 200;
    const int resized = framed && input.window >= 0 ? input.resized : -1;
    while (true) {
      pollfd watched[3] = {{input.fd, POLLIN, 0}, {wake, POLLIN, 0}, {resized, POLLIN, 0}};
      const int left = limits.remaining_ms();
      const int ready = ::poll(watched, 3, left < 0 || left > kLookMs ? kLookMs : left);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        limits.check();
        continue;
      }
      if (wake >= 0 && watched[1].revents != 0) return;
      if (resized >= 0 && watched[2].revents != 0) {
        drain(resized);
        send_window(stream, input);
        if (watched[0].revents == 0) continue;
      }
      const ssize_t n = ::read(input.fd, buffer.get(), kStdinPiece);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end of the input; a descriptor that cannot be read ends it too.
      if (n <= 0) break;
      send(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
      if (input.moved) input.moved();
    }
  }
  if (framed) stream.write(shell_packet(kCloseStdin, {}));
}

// A command's input sent on a thread of its own while its output is read:
// a command that reads its input before it writes (`cat > FILE`) gets it,
// and one that writes while it reads (a filter) is read meanwhile. Ending
// the pump stops reading the descriptor; a send the device no longer takes
// (the command has ended and its stream closed) ends it quietly: the reader
// of the output sees how the exchange ended.
class InputPump {
 public:
  InputPump(Stream& stream, const ShellInput& input, bool framed = true) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      const int err = errno;
      throw WireError(WireErrorKind::Io, fmt::format("pipe failed: {}", std::strerror(err)));
    }
    thread_ = std::thread([this, &stream, input, framed] {
      try {
        // The stream's own limits end a write; the reader's end wakes a wait.
        send_input(stream, input, wake_[0], {}, framed);
      } catch (...) {
        // The device stopped taking the input; the output says why.
      }
    });
  }
  ~InputPump() {
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Reads a shell-protocol (v2) stream to its exit packet, the outputs handed
// to their sinks as they come; a stream that closes before it is Closed.
// With `answered` (the caller's own end of the answer), an exit packet that
// comes before that end is kept while the output behind it is read on, until
// the end comes or the stream closes (then the status kept is the result): a
// headset that sends the status before its last output loses none of it.
ShellResult read_shell_packets(Stream& stream, const ByteSink& out, const ByteSink& err,
                               const std::function<bool()>& answered = {}) {
  ReadBuffer storage;
  const std::span<char> buffer = storage.span();
  std::optional<int> early;
  while (true) {
    char header[5];
    std::size_t got = 0;
    while (got < sizeof header) {
      auto n = stream.read_some(std::span<char>(header + got, sizeof header - got));
      if (n == 0) {
        if (early && got == 0) return ShellResult{early};
        throw WireError(WireErrorKind::Closed, std::string(kAnswerCutText));
      }
      got += n;
    }
    auto id = static_cast<std::uint8_t>(header[0]);
    std::size_t len = load_u32le(header + 1);
    if (len > kShellPacketMax) {
      throw WireError(WireErrorKind::Protocol,
                      fmt::format("shell packet too large ({} bytes)", len));
    }
    if (id == kExit) {
      if (len != 1) throw WireError(WireErrorKind::Protocol, "malformed shell exit packet");
      char code;
      stream.read_exact(std::span<char>(&code, 1));
      const ShellResult result{static_cast<unsigned char>(code)};
      if (!answered || answered()) return result;
      early = result.exit_code;
      continue;
    }
    const ByteSink* sink = id == kStdout ? &out : id == kStderr ? &err : nullptr;
    while (len > 0) {
      auto piece = std::min(len, buffer.size());
      stream.read_exact(std::span<char>(buffer.data(), piece));
      if (sink && *sink) (*sink)(std::string_view(buffer.data(), piece));
      len -= piece;
    }
    if (early && answered()) return ShellResult{early};
  }
}

}  // namespace

std::vector<ForwardEntry> parse_forward_list(std::string_view text) {
  std::vector<ForwardEntry> entries;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      auto start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    if (words.size() >= 3) entries.push_back({words[0], words[1], words[2]});
  }
  return entries;
}

bool makes_push_folders(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "fixed_push_mkdir") != features.end();
}

bool offers_shell_protocol(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "shell_v2") != features.end();
}

DeviceHandle::DeviceHandle(std::unique_ptr<DeviceConnector> connector)
    : connector_(std::move(connector)) {}
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;
DeviceHandle::~DeviceHandle() = default;

void DeviceHandle::set_limits(const Limits& limits) {
  limits_ = limits;
  connector_->set_limits(limits);
}

std::vector<std::string> DeviceHandle::features() {
  return connector_->features();
}

std::unique_ptr<Stream> DeviceHandle::open(std::string_view service) {
  return connector_->open(service);
}

ShellResult DeviceHandle::shell(std::string_view command, const ByteSink& out, const ByteSink& err,
                                ShellProtocol protocol, const ShellInput& input,
                                const std::function<bool()>& answered) {
  if (protocol == ShellProtocol::Auto) {
    protocol = offers_shell_protocol(features()) ? ShellProtocol::V2 : ShellProtocol::V1;
  }
  if (protocol == ShellProtocol::V1) {
    auto stream = connector_->open(fmt::format("shell:{}", command));
    // The bytes alone, as they come, and never an end: the first shell
    // service has no way to close a command's input.
    std::optional<InputPump> pump;
    if (!input.empty() && connector_->writes_beside_reads()) pump.emplace(*stream, input, false);
    hand_on_to_end(*stream, out);
    return {};
  }
  auto stream = connector_->open(fmt::format("{}{}", kShellV2Service, command));
  // An input that is at its end already (/dev/null, an empty file) is sent
  // as such at once, with no thread to read it.
  ShellInput left = input;
  std::string first;
  if (left.bytes.empty() && left.fd >= 0) {
    pollfd ready{left.fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
      first.resize(kStdinPiece);
      ssize_t n;
      while ((n = ::read(left.fd, first.data(), first.size())) < 0 && errno == EINTR) {
      }
      first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) left.fd = -1;
      left.bytes = first;
    }
  }
  std::optional<InputPump> pump;
  if (left.empty() || !connector_->writes_beside_reads()) {
    // Nothing to feed (a command that reads its input sees the end), or a
    // stream that cannot be written beside its reads: all of it first. A
    // command that ends before it has read it all closes its stream; what
    // it wrote meanwhile is read all the same.
    try {
      send_input(*stream, left, -1, limits_);
    } catch (const WireError& e) {
      if (e.kind() != WireErrorKind::Closed) throw;
    }
  } else {
    pump.emplace(*stream, left);
  }
  return read_shell_packets(*stream, out, err, answered);
}

ShellResult DeviceHandle::terminal_shell(const TerminalShell& shell, const ByteSink& out,
                                         const ByteSink& err, const ShellInput& input) {
  const bool framed = shell.protocol != ShellProtocol::V1;
  std::string service;
  if (framed) {
    service = fmt::format("shell,v2,{}{}:{}", shell.term ? "TERM=" + *shell.term + "," : "",
                          shell.pty ? "pty" : "raw", shell.command);
  } else {
    service = fmt::format("shell:{}", shell.command);
  }
  auto stream = connector_->open(service);
  std::optional<InputPump> pump;
  if (!input.empty() && connector_->writes_beside_reads()) {
    pump.emplace(*stream, input, framed);
  } else {
    try {
      send_input(*stream, input, -1, limits_, framed);
    } catch (const WireError& e) {
      if (e.kind() != WireErrorKind::Closed) throw;
    }
  }
  if (!framed) {
    hand_on_to_end(*stream, out);
    return {};
  }
  return read_shell_packets(*stream, out, err);
}

std::optional<std::string> window_size_text(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return fmt::format("{}x{},{}x{}", size.ws_row, size.ws_col, size.ws_xpixel, size.ws_ypixel);
}

// Reads sync packets through a buffer with room for one whole packet: a read
// may bring several short packets, and each packet's data reaches the sink
// straight from this buffer. A larger buffer saves few system calls (a
// packet's data is written on its own anyway) and costs a fault for every
// page a read first touches, more than those calls save: a pull of one
// file of 1 MiB spent more on faulting in its buffer than on its reads. The
// buffer stays in the processor's cache between a read and the write of
// what it brought. It is left uninitialised: only what a read brought is
// looked at.
class PacketReader {
 public:
  explicit PacketReader(Stream& stream)
      : stream_(stream), buffer_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}
  // The next `n` bytes (at most one packet's), valid until the next call.
  std::string_view take(std::size_t n) {
    if (end_ - begin_ < n) {
      std::copy(buffer_.get() + begin_, buffer_.get() + end_, buffer_.get());
      end_ -= begin_;
      begin_ = 0;
      while (end_ < n) {
        auto got = stream_.read_some(std::span<char>(buffer_.get() + end_, kCapacity - end_));
        if (got == 0) throw WireError(WireErrorKind::Closed, "connection closed by the peer");
        end_ += got;
      }
    }
    std::string_view view(buffer_.get() + begin_, n);
    begin_ += n;
    return view;
  }

 private:
  // A DATA packet's header and its data at their largest.
  static constexpr std::size_t kCapacity = kSyncDataMax + 8;

  Stream& stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

SyncSession::SyncSession(DeviceConnector& connector) : connector_(&connector) {}
SyncSession::SyncSession(SyncSession&&) noexcept = default;

SyncSession::~SyncSession() {
  if (!stream_) return;
  if (asked_ || !pending_.empty()) {
    // The answer to a file asked for is still coming: nothing ended cleanly
    // to say QUIT after.
    drop();
    return;
  }
  try {
    stream_->write(sync_header("QUIT", 0));
  } catch (...) {
    // The session is ending anyway; the device drops it on close.
  }
  stream_->close();
}

void SyncSession::drop() {
  next_.reset();
  asked_.reset();
  pending_.clear();
  reader_.reset();
  if (stream_) stream_->close();
  stream_.reset();
}

void SyncSession::begin(std::string_view id) {
  // The answer to the file asked for would come first.
  if (asked_) drop();
  // So would those of the pushes not answered yet.
  if (id != "SEND" && !pending_.empty()) settle(0);
  if (!stream_) {
    stream_ = connector_->open("sync:");
    reader_ = std::make_unique<PacketReader>(*stream_);
  }
}

void SyncSession::request(std::string_view id, std::string_view path) {
  check_sync_path(path);
  begin(id);
  try {
    stream_->write(sync_header(id, static_cast<std::uint32_t>(path.size())), path);
  } catch (...) {
    drop();
    throw;
  }
}

// The device's reason for refusing a request, as its FAIL packet gives it.
void SyncSession::refused(std::uint32_t length) {
  std::string text;
  try {
    text = std::string(reader_->take(std::min<std::uint32_t>(length, kSyncDataMax)));
  } catch (...) {
    drop();
    throw;
  }
  drop();
  throw WireError(WireErrorKind::DeviceFail, text);
}

void SyncSession::unexpected(std::string_view id) {
  // `id` may point into the reader's buffer, which drop() frees.
  WireError error(WireErrorKind::Protocol, fmt::format("unexpected sync reply '{}'", id));
  drop();
  throw error;
}

FileStat SyncSession::stat(std::string_view path) {
  next_.reset();
  request("STAT", path);
  try {
    auto reply = reader_->take(16);
    if (reply.substr(0, 4) != "STAT") unexpected(reply.substr(0, 4));
    return FileStat{load_u32le(reply.data() + 4), load_u32le(reply.data() + 8),
                    load_u32le(reply.data() + 12)};
  } catch (const WireError&) {
    drop();
    throw;
  }
}

TransferStat SyncSession::transfer_stat(std::string_view path) {
  const auto features = connector_->features();
  if (std::find(features.begin(), features.end(), "stat_v2") == features.end()) {
    return TransferStat{stat(path).mode, std::nullopt};
  }
  next_.reset();
  request("LST2", path);
  try {
    // The id, then error, dev, ino (64 bits), mode, nlink, uid, gid, size
    // (64 bits), atime, mtime, ctime (64 bits each).
    auto reply = reader_->take(72);
    if (reply.substr(0, 4) != "LST2") unexpected(reply.substr(0, 4));
    if (load_u32le(reply.data() + 4) != 0) return TransferStat{};
    const auto u64 = [&](std::size_t at) {
      return std::uint64_t{load_u32le(reply.data() + at)} |
             std::uint64_t{load_u32le(reply.data() + at + 4)} << 32;
    };
    return TransferStat{load_u32le(reply.data() + 24), u64(40)};
  } catch (const WireError&) {
    drop();
    throw;
  }
}

std::vector<DirEntry> SyncSession::list(std::string_view path) {
  next_.reset();
  request("LIST", path);
  std::vector<DirEntry> entries;
  std::size_t used = 0;
  try {
    while (true) {
      auto header = reader_->take(8);
      auto id = std::string(header.substr(0, 4));
      auto first = load_u32le(header.data() + 4);
      if (id == "FAIL") refused(first);
      if (id != "DENT" && id != "DONE") unexpected(id);
      auto rest = reader_->take(12);
      if (id == "DONE") return entries;
      auto name_length = load_u32le(rest.data() + 8);
      if (name_length > kSyncPathMax) {
        throw WireError(WireErrorKind::Protocol,
                        fmt::format("directory entry name too long ({} bytes)", name_length));
      }
      used += sizeof(DirEntry) + name_length;
      if (used > kSyncListMax) {
        throw WireError(WireErrorKind::Protocol,
                        fmt::format("directory listing larger than {} MiB", kSyncListMax >> 20));
      }
      DirEntry entry;
      entry.stat = FileStat{first, load_u32le(rest.data()), load_u32le(rest.data() + 4)};
      entry.name = std::string(reader_->take(name_length));
      entries.push_back(std::move(entry));
    }
  } catch (const WireError&) {
    drop();
    throw;
  }
}

void SyncSession::ask_next(std::string_view remote_path) {
  // A path the device would refuse is left to its own pull to fail.
  if (remote_path.size() <= kSyncPathMax) next_ = std::string(remote_path);
}

std::pair<std::string, std::uint32_t> SyncSession::answer() {
  try {
    const auto header = reader_->take(8);
    return {std::string(header.substr(0, 4)), load_u32le(header.data() + 4)};
  } catch (...) {
    drop();
    throw;
  }
}

void SyncSession::settle(std::size_t left) {
  while (pending_.size() > left) {
    // Named before the answer is read: a stream that breaks instead leaves
    // it the push whose answer never came.
    failed_tag_ = pending_.front();
    const auto [id, length] = answer();
    pending_.pop_front();
    if (id == "FAIL") refused_push(length);
    if (id != "OKAY") unexpected(id);
    ++answered_;
  }
}

void SyncSession::refused_push(std::uint32_t length) {
  std::string text;
  try {
    text = std::string(reader_->take(std::min<std::uint32_t>(length, kSyncDataMax)));
    // A daemon ends its service at a refusal, and what was sent after the
    // refused file is never taken: the stream closes. One that goes on
    // answers for each file, and those it took are counted.
    while (!pending_.empty()) {
      if (reader_->take(8).substr(0, 4) != "OKAY") break;
      pending_.pop_front();
      ++answered_;
    }
  } catch (const WireError&) {
    // The stream closed after the refusal, as a daemon closes it.
  }
  drop();
  throw WireError(WireErrorKind::DeviceFail, text);
}

void SyncSession::push(const ByteSource& in, std::string_view remote_path, std::uint32_t mode,
                       std::optional<std::uint32_t> mtime, std::string_view tag,
                       std::size_t unanswered) {
  check_sync_path(remote_path);
  // A link goes as the link, its text as its data; anything else as a file.
  const std::uint32_t type = (mode & S_IFMT) == S_IFLNK ? S_IFLNK : S_IFREG;
  const std::string spec = fmt::format("{},{}", remote_path, (mode & 07777) | type);
  check_sync_path(spec);
  begin("SEND");
  // The request, its data and its end go in as few writes as the data
  // allows: a file of one packet in one, as its answer takes one packet.
  // Each write is a piece the host server or the link passes on, and a
  // daemon wakes for; one a packet cost a folder of small files three.
  if (!out_) out_ = std::make_unique_for_overwrite<char[]>(kPushWriteMax);
  char* const out = out_.get();
  const auto put = [out](std::size_t at, std::string_view id, std::uint32_t value) {
    std::copy(id.begin(), id.end(), out + at);
    store_u32le(out + at + 4, value);
    return at + 8;
  };
  std::size_t used = put(0, "SEND", static_cast<std::uint32_t>(spec.size()));
  used = std::copy(spec.begin(), spec.end(), out + used) - out;
  pending_.emplace_back(tag);
  try {
    while (true) {
      // Fill whole packets: fewer, larger packets are what makes a push fast.
      char* const data = out + used + 8;
      std::size_t filled = 0;
      while (filled < kSyncDataMax) {
        auto n = in(std::span<char>(data + filled, kSyncDataMax - filled));
        if (n == 0) break;
        filled += n;
      }
      if (filled > 0) used = put(used, "DATA", static_cast<std::uint32_t>(filled)) + filled;
      if (filled < kSyncDataMax) break;
      stream_->write(std::string_view(out, used));
      used = 0;
    }
    used = put(used, "DONE", mtime ? *mtime : static_cast<std::uint32_t>(std::time(nullptr)));
    stream_->write(std::string_view(out, used));
  } catch (const WireError& e) {
    // A device that refuses a file says why and closes; prefer its reason
    // over the broken connection it leaves behind. Its answers come in the
    // order of the files, and the refusal names the one it refused.
    if (e.kind() != WireErrorKind::Closed && e.kind() != WireErrorKind::Io) {
      drop();
      throw;
    }
    try {
      settle(0);
    } catch (const WireError& answered) {
      if (answered.kind() == WireErrorKind::DeviceFail) throw;
      throw e;
    }
    drop();
    throw;
  } catch (...) {
    // The source failed: the file's rest will never come.
    drop();
    throw;
  }
  settle(unanswered);
}

void SyncSession::pull(std::string_view remote_path, const ByteSink& out,
                       const std::function<void()>& asked) {
  const bool sent = !(asked_ && *asked_ == remote_path);
  if (sent) {
    request("RECV", remote_path);
  } else {
    asked_.reset();
  }
  if (next_) {
    std::string next = std::move(*next_);
    next_.reset();
    request("RECV", next);
    asked_ = std::move(next);
  } else if (!sent) {
    // Nothing is written before this answer: the last one is acknowledged
    // now, not when the link next has something to send.
    stream_->acknowledge();
  }
  try {
    if (asked) asked();
    while (true) {
      auto header = reader_->take(8);
      auto id = std::string(header.substr(0, 4));
      auto len = load_u32le(header.data() + 4);
      if (id == "DONE") return;
      if (id == "FAIL") refused(len);
      if (id != "DATA") unexpected(id);
      if (len > kSyncDataMax) {
        throw WireError(WireErrorKind::Protocol, fmt::format("sync data packet too large ({})", len));
      }
      auto data = reader_->take(len);
      if (out) out(data);
    }
  } catch (...) {
    // Whatever the sink threw too: the rest of the file is still coming.
    drop();
    throw;
  }
}

FileStat DeviceHandle::stat(std::string_view path) { return sync_session().stat(path); }

std::vector<DirEntry> DeviceHandle::list(std::string_view path) {
  return sync_session().list(path);
}

void DeviceHandle::pull(std::string_view remote_path, const ByteSink& out) {
  sync_session().pull(remote_path, out);
}

SyncSession DeviceHandle::sync_session() { return SyncSession(*connector_); }

void DeviceHandle::push(const ByteSource& in, std::string_view remote_path, std::uint32_t mode,
                        std::optional<std::uint32_t> mtime) {
  SyncSession sync(*connector_);
  sync.push(in, remote_path, mode, mtime);
}

void DeviceHandle::reboot(std::string_view type) {
  auto stream = connector_->open(fmt::format("reboot:{}", type));
  std::string answer;
  try {
    answer = stream->read_to_end();
  } catch (const WireError&) {
    // The daemon goes away while rebooting; the request has been accepted.
    return;
  }
  // A daemon that reboots goes down without a word; one that cannot says why
  // and stays up.
  if (const auto said = trim(answer); !said.empty()) {
    throw WireError(WireErrorKind::DeviceFail, std::string(said));
  }
}

void DeviceHandle::uninstall(std::string_view package) {
  auto stream =
      connector_->open(fmt::format("exec:cmd package 'uninstall' {}", util::shell_word(package)));
  auto answer = stream->read_to_end();
  if (answer != "Success\n") throw WireError(WireErrorKind::DeviceFail, answer);
}

void DeviceHandle::exec(std::string_view command, const ByteSink& out) {
  hand_on_to_end(*connector_->open(fmt::format("exec:{}", command)), out);
}

namespace {

// The daemon answers a restart request with a line; anything but
// "restarting ..." ("invalid port 0") means it stays as it is.
std::string expect_restart(std::string answer) {
  if (answer.rfind("restarting", 0) != 0) throw WireError(WireErrorKind::DeviceFail, answer);
  return answer;
}

}  // namespace

std::string DeviceHandle::tcpip(std::uint16_t port) {
  return expect_restart(connector_->open(fmt::format("tcpip:{}", port))->read_to_end());
}

std::string DeviceHandle::root() {
  return connector_->open("root:")->read_to_end();
}

std::string DeviceHandle::usb() {
  return expect_restart(connector_->open("usb:")->read_to_end());
}

void DeviceHandle::status_request(std::string_view service) {
  auto stream = connector_->open(service);
  stream->read_status();
}

void DeviceHandle::reverse(std::string_view remote, std::string_view local, bool no_rebind) {
  status_request(
      fmt::format("reverse:forward:{}{};{}", no_rebind ? "norebind:" : "", remote, local));
}

void DeviceHandle::reverse_remove(std::string_view remote) {
  status_request(fmt::format("reverse:killforward:{}", remote));
}

void DeviceHandle::reverse_remove_all() {
  status_request("reverse:killforward-all");
}

std::vector<ForwardEntry> DeviceHandle::reverse_list() {
  auto stream = connector_->open("reverse:list-forward");
  return parse_forward_list(stream->read_length_prefixed());
}

}  // namespace vorn::adb::wire
