// Blocking TCP sockets whose every wait can be ended: by a deadline, or by a
// stop request that shuts the socket down from another thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vorn::adb::wire {

using Clock = std::chrono::steady_clock;

// What may end a blocking call early. A default value waits for ever.
// The text of a passed deadline (WireErrorKind::Timeout) when nothing more
// particular can be said.
inline constexpr std::string_view kTimedOutText = "operation timed out";

struct Limits {
  std::stop_token stop;
  std::optional<Clock::time_point> deadline;

  static Limits within(std::chrono::milliseconds time, std::stop_token stop = {}) {
    return Limits{std::move(stop), Clock::now() + time};
  }
  // Milliseconds left before the deadline (-1: no deadline); throws Timeout
  // or Cancelled when the limit has already been reached.
  int remaining_ms() const;
  void check() const;
};

struct SocketAddressV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  std::string host_text() const;  // dotted quad
  std::string to_string() const;  // dotted quad, ':', port
  // First octet 127, or 0.0.0.0: a server there is on this machine.
  bool is_local() const;
  bool operator==(const SocketAddressV4&) const = default;
};

// A dotted quad with a port ("192.168.1.20:5555"); std::nullopt for anything
// else (host names, IPv6, a missing port, octets with leading zeros).
std::optional<SocketAddressV4> parse_socket_address_v4(std::string_view text);
// A dotted quad alone.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// Decimal digits with at most one leading '+', 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

class TcpSocket {
 public:
  // Connects within `connect_timeout` (when given) and the limits. Failures
  // are WireError Io ("failed to connect to {addr}: {reason}"), Timeout or
  // Cancelled.
  static TcpSocket connect(const SocketAddressV4& address, const Limits& limits,
                           std::optional<std::chrono::milliseconds> connect_timeout = {});
  // Adopts a connected descriptor (tests, socketpair peers).
  static TcpSocket adopt(int fd, const Limits& limits = {});

  TcpSocket();
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;
  ~TcpSocket();

  bool is_open() const;
  void set_limits(const Limits& limits);
  const Limits& limits() const;

  // Writes all bytes of all parts (one system call for a header and its
  // payload when the kernel takes them).
  void write_all(std::string_view data);
  void write_all(std::string_view head, std::string_view body);
  // Reads what is there, up to `out.size()` bytes; 0 at end of stream.
  // (SocketStream adds exact reads.)
  std::size_t read_some(std::span<char> out);
  void shutdown_write();
  // Acknowledges what has arrived at once instead of with the next write.
  void acknowledge();
  // Ends every blocking call on the socket and releases it.
  void close();

 private:
  struct State;
  explicit TcpSocket(std::unique_ptr<State> state);
  void wait(short events);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::adb::wire
