// A byte stream to one service: a socket through the host server, or one
// stream multiplexed over a direct device transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "adb/wire/net.hpp"

namespace vorn::adb::wire {

// The longest text of a host request: its length goes in four hexadecimal
// digits.
inline constexpr std::size_t kRequestMax = 0xffff;
// The longest answer read whole: as long as a host request's text can be.
inline constexpr std::size_t kReplyMax = kRequestMax;

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to out.size() bytes; 0 once the peer has closed the stream.
  virtual std::size_t read_some(std::span<char> out) = 0;
  // Sends head then body as one piece of the stream.
  virtual void write(std::string_view head, std::string_view body = {}) = 0;
  // Ends the stream; later reads return 0.
  virtual void close() = 0;
  // Has what was read so far acknowledged to the peer now, where the link
  // would otherwise wait for something to send with it: a reader about to
  // wait without having written since its last answer calls it, since a
  // peer that holds small writes until they are acknowledged would hold the
  // next answer that long.
  virtual void acknowledge() {}

  void read_exact(std::span<char> out);
  // Memory grows with the bytes that arrive, not with what `n` promises.
  std::string read_exact(std::size_t n);
  // Everything until the peer closes; Protocol error past `max` bytes.
  std::string read_to_end(std::size_t max = kReplyMax);
  std::uint32_t read_u32le();
  // OKAY, or FAIL with a 4-hex-digit length and the message (thrown as
  // ServerFail with the message verbatim). A peer that closes before the
  // first byte is Closed; one that breaks off a status it began, Protocol.
  void read_status();
  // A 4-hex-digit length and that many bytes; Protocol when the peer closes
  // before they are all there.
  std::string read_length_prefixed();

 private:
  std::string read_length_prefixed_body();
};

// A stream over a socket to the host server.
class SocketStream : public Stream {
 public:
  explicit SocketStream(TcpSocket socket) : socket_(std::move(socket)) {}
  std::size_t read_some(std::span<char> out) override { return socket_.read_some(out); }
  void write(std::string_view head, std::string_view body = {}) override {
    socket_.write_all(head, body);
  }
  void close() override { socket_.close(); }
  void acknowledge() override { socket_.acknowledge(); }
  TcpSocket& socket() { return socket_; }

 private:
  TcpSocket socket_;
};

// The host-server request framing: four hexadecimal digits of length, then
// the text. Throws InvalidArgument for texts longer than 65535 bytes.
std::string encode_request(std::string_view request);

std::uint32_t load_u32le(const char* p);
void store_u32le(char* p, std::uint32_t v);

}  // namespace vorn::adb::wire
