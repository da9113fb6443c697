/*
 * Does TCP on non-blocking descriptors and leaves the waiting to poll, so that a deadline can
 * bound it and a stop request can wake it. connect passes its new descriptor to adopt, which puts
 * it in a State and arms the stop callback; write_all and read_some try their system call first
 * and go to wait when it would block. Limits turns a passed deadline or a stop into a WireError.
 * The callback can run on another thread, so it and close take the State mutex around the
 * descriptor. The parsers return std::nullopt on bad text instead of throwing.
 */
#include "adb/wire/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "adb/wire/error.hpp"

namespace vorn::adb::wire {

// Rounds up, so 0.3 ms left gives 1 and poll does not spin on a zero time-out just before the
// deadline. The cap of 1 << 30 keeps the result within int. Zero is possible when the deadline
// passes between check() and the second look at the clock.
int Limits::remaining_ms() const {
  check();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The stop is looked at first, so Cancelled wins when the deadline has passed as well.
void Limits::check() const {
  if (stop.stop_requested()) throw WireError(WireErrorKind::Cancelled, "operation cancelled");
  if (deadline && Clock::now() >= *deadline) {
    throw WireError(WireErrorKind::Timeout, std::string(kTimedOutText));
  }
}

std::string SocketAddressV4::host_text() const {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string SocketAddressV4::to_string() const {
  return fmt::format("{}:{}", host_text(), port);
}

bool SocketAddressV4::is_local() const {
  return ip[0] == 127 || (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> ip{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    // Up to four digits are taken, so "1234" is seen as too long below while value stays at 9999
    // or less and cannot overflow.
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    // A lone "0" passes, but "01" does not.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return ip;
}

// The range is checked after each digit, so a long run of digits is refused before value can
// overflow. Zero is accepted; a caller that cannot use it must refuse it itself.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port_text = text.substr(colon + 1);
  // parse_port would accept "+80", so the sign is refused here.
  if (!ip || port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return SocketAddressV4{*ip, *port};
}

namespace {

// Takes the error number as an argument because calls made while building the message could change
// errno; callers copy it first.
[[noreturn]] void throw_io(const std::string& what, int err) {
  throw WireError(WireErrorKind::Io, fmt::format("{}: {}", what, std::strerror(err)));
}

sockaddr_in to_sockaddr(const SocketAddressV4& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  // The octets already stand in network order, so they are copied as they are; only the port needs
  // htons.
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

}  // namespace

// The descriptor and the stop callback live together so that a stop request
// arriving from another thread never races with close().
struct TcpSocket::State {
  std::mutex mutex;
  int fd = -1;
  // Atomic because the stop callback sets it while wait() and read_some() read it without the
  // mutex.
  std::atomic<bool> cancelled = false;
  Limits limits;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  // Must be called without the mutex: if the stop was already requested, emplace runs the callback
  // at once on this thread, and the callback locks. It captures this, which stays valid when a
  // TcpSocket is moved because the State remains in place on the heap.
  void watch() {
    on_stop.reset();
    if (limits.stop.stop_possible()) {
      on_stop.emplace(limits.stop, std::function<void()>([this] {
                        std::lock_guard lock(mutex);
                        cancelled = true;
                        // shutdown wakes a blocked poll but keeps the descriptor number taken;
                        // closing here could let another file reuse it while the socket's thread
                        // still uses it.
                        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
                      }));
    }
  }
  ~State() {
    on_stop.reset();
    if (fd >= 0) ::close(fd);
  }
};

TcpSocket::TcpSocket() = default;
TcpSocket::TcpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&&) noexcept = default;
TcpSocket::~TcpSocket() = default;

TcpSocket TcpSocket::adopt(int fd, const Limits& limits) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->limits = limits;
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Comes after fd is set, so a stop that was already requested shuts this descriptor down.
  state->watch();
  return TcpSocket(std::move(state));
}

TcpSocket TcpSocket::connect(const SocketAddressV4& address, const Limits& limits,
                             std::optional<std::chrono::milliseconds> connect_timeout) {
  limits.check();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    throw_io("failed to create a socket", err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here the State owns fd, so the throws below close it.
  TcpSocket socket = adopt(fd, limits);
  auto sa = to_sockaddr(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return socket;
  if (const int err = errno; err != EINPROGRESS) {
    throw_io(fmt::format("failed to connect to {}", address.to_string()), err);
  }

  // Holds the earlier of the two deadlines: with 3 s left and a connect_timeout of 5 s, the wait
  // ends after 3 s. The socket itself keeps the caller's limits.
  Limits waiting = limits;
  if (connect_timeout) {
    auto until = Clock::now() + *connect_timeout;
    if (!waiting.deadline || until < *waiting.deadline) waiting.deadline = until;
  }
  while (true) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, waiting.remaining_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      throw_io("poll failed", err);
    }
    if (r == 0) {
      // Either the caller's own limit or the connect time-out ran out.
      limits.check();
      throw WireError(
          WireErrorKind::Io,
          fmt::format("failed to connect to {}: connection timed out", address.to_string()));
    }
    break;
  }
  // A stop shuts the socket down, which also ends the poll; checking first reports Cancelled
  // instead of a connection error.
  limits.check();
  // poll wakes for a failed attempt as well as a successful one, and SO_ERROR tells them apart.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) throw_io(fmt::format("failed to connect to {}", address.to_string()), err);
  return socket;
}

bool TcpSocket::is_open() const {
  return state_ && state_->fd >= 0;
}

// The limits are stored before watch(), which reads the new stop token from them. A cancelled flag
// that is already set is not cleared.
void TcpSocket::set_limits(const Limits& limits) {
  state_->limits = limits;
  state_->watch();
  if (limits.stop.stop_requested()) state_->cancelled = true;
}

const Limits& TcpSocket::limits() const {
  return state_->limits;
}

// Returns on readiness, error or hang-up alike; the caller's next system call finds out which.
void TcpSocket::wait(short events) {
  if (!is_open()) throw WireError(WireErrorKind::Closed, "connection closed");
  while (true) {
    if (state_->cancelled) state_->limits.check();
    pollfd p{state_->fd, events, 0};
    int r = ::poll(&p, 1, state_->limits.remaining_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      throw_io("poll failed", err);
    }
    if (r == 0) continue;  // remaining_ms() throws once the deadline has passed
    state_->limits.check();
    return;
  }
}

void TcpSocket::write_all(std::string_view data) {
  write_all(data, {});
}

void TcpSocket::write_all(std::string_view head, std::string_view body) {
  if (head.empty() && body.empty()) return;
  if (!is_open()) throw WireError(WireErrorKind::Closed, "connection closed");
  state_->limits.check();
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    // The send is tried first: a wait (a poll) is only needed when the
    // socket's buffer is full, which a connection that keeps up rarely sees.
    msghdr msg{};
    msg.msg_iov = &parts[first];
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::sendmsg(state_->fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLOUT);
        continue;
      }
      if (errno == EINTR) continue;
      state_->limits.check();
      if (errno == EPIPE || errno == ECONNRESET) {
        throw WireError(WireErrorKind::Closed, "connection closed by the peer");
      }
      const int err = errno;
      throw_io("failed to send", err);
    }
    auto left = static_cast<std::size_t>(n);
    // Steps past what the kernel took. With a head of 24 bytes, a body of 100 and n = 60, the head
    // is finished, 36 bytes come off the body and 64 remain for the next round.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

std::size_t TcpSocket::read_some(std::span<char> out) {
  if (out.empty()) return 0;
  if (!is_open()) throw WireError(WireErrorKind::Closed, "connection closed");
  state_->limits.check();
  while (true) {
    // What has arrived is taken at once; the wait is for when nothing has.
    ssize_t n = ::recv(state_->fd, out.data(), out.size(), 0);
    if (n >= 0) {
      // The shutdown done by a stop also makes recv return 0; without this check a cancelled read
      // would look like the end of the stream.
      if (n == 0 && state_->cancelled) state_->limits.check();
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
      continue;
    }
    if (errno == EINTR) continue;
    state_->limits.check();
    // A reset counts as end of stream here, while write_all throws Closed for it.
    if (errno == ECONNRESET) return 0;
    const int err = errno;
    throw_io("failed to receive", err);
  }
}

void TcpSocket::shutdown_write() {
  if (is_open()) ::shutdown(state_->fd, SHUT_WR);
}

void TcpSocket::acknowledge() {
  // Linux sends an acknowledgement that is due at once when quick
  // acknowledgement is asked for; elsewhere, or when it fails, the
  // acknowledgement comes as it would have.
#ifdef TCP_QUICKACK
  if (!is_open()) return;
  int one = 1;
  ::setsockopt(state_->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

void TcpSocket::close() {
  if (!state_) return;
  // Must come before the lock: reset waits for a callback running on another thread, and that
  // callback needs the same mutex, so the reverse order could deadlock.
  state_->on_stop.reset();
  std::lock_guard lock(state_->mutex);
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = -1;
}

}  // namespace vorn::adb::wire
