#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace vorn::platform {

namespace {

[[noreturn]] void throw_system(int error) {
  throw std::system_error(error, std::generic_category());
}

// Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A limit
// of 0 means no time-out to the socket.
void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

enum class Ready { Yes, TimedOut, Stopped, Failed };

// Waits until `fd` has `events`, `limit` passes (none: no limit) or `stop`
// is requested, whichever comes first. Failed leaves errno set.
Ready wait_ready(int fd, short events, std::optional<std::chrono::milliseconds> limit,
                 const std::stop_token& stop) {
  if (stop.stop_requested()) return Ready::Stopped;
  FileHandle wake;
  // A token that can never be stopped needs no eventfd; `wake` then stays -1 and poll is given
  // `fd` alone.
  if (stop.stop_possible()) {
    wake = FileHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return Ready::Failed;
  }
  // Runs in the thread that requests the stop, or right here if the request came after the check
  // above, and makes poll return. Declared after `wake`, it is destroyed first, so the write
  // cannot hit a closed descriptor.
  std::stop_callback on_stop(stop, [&] {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  // Fixed once, so that waits restarted after a signal do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (true) {
    int timeout = -1;
    if (limit) {
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down would time out early. A deadline
      // already past gives 0, a single look without waiting.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, wake.get() >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    // Checked first, so a stop wins even when `fd` is ready too.
    if (stop.stop_requested()) return Ready::Stopped;
    if (n == 0) return Ready::TimedOut;
    // An error or hang-up counts as ready as well; the caller's next call on `fd` reports it.
    if (fds[0].revents != 0) return Ready::Yes;
  }
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port) {
  fd_ = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd_.get() < 0) throw_system(errno);
  // Connections of an earlier server on this port may still wait out their
  // close; they must not keep a new server from binding. A port that another
  // server listens on still fails to bind.
  int on = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_system(errno);
  if (::listen(fd_.get(), SOMAXCONN) != 0) throw_system(errno);
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw_system(errno);
  // With port 0 the system picks the port at bind, so the real number is read back.
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_system(errno);
  port_ = ntohs(addr.sin_port);
}

FileHandle LoopbackListener::accept(std::chrono::milliseconds io_limit) {
  // A default token never stops, so the optional always holds a connection here.
  return *accept(io_limit, std::stop_token());
}

std::optional<FileHandle> LoopbackListener::accept(std::chrono::milliseconds io_limit,
                                                   std::stop_token stop) {
  while (true) {
    // The listener does not block: a connection that goes away between the
    // wait and the accept sends the loop back to waiting.
    switch (wait_ready(fd_.get(), POLLIN, std::nullopt, stop)) {
      case Ready::Yes:
        break;
      case Ready::Stopped:
        return std::nullopt;
      case Ready::TimedOut:
        continue;
      case Ready::Failed:
        throw_system(errno);
    }
    // On Linux the new socket does not inherit O_NONBLOCK, so the time-outs below govern its reads
    // and writes.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      set_time_limit(fd, SO_RCVTIMEO, io_limit);
      set_time_limit(fd, SO_SNDTIMEO, io_limit);
      return FileHandle(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
      continue;
    }
    throw_system(errno);
  }
}

// The time-out applies to each send, not to the whole; on false, part of the bytes may already be
// sent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> receive_some(int fd, std::span<char> buffer,
                                        std::chrono::milliseconds limit, std::stop_token stop) {
  if (wait_ready(fd, POLLIN, limit, stop) != Ready::Yes) return std::nullopt;
  while (true) {
    // Should the bytes be gone after the wait, this returns at once instead of blocking where a
    // stop goes unnoticed. `buffer` must not be empty, or the count of 0 would look like a closed
    // peer.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace vorn::platform
