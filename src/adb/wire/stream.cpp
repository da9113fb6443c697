#include "adb/wire/stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adb/wire/error.hpp"

namespace vorn::adb::wire {

namespace {

// A peer that closes in the middle of an answer it began.
WireError cut_short() {
  return WireError(WireErrorKind::Protocol, "reply cut short: the peer closed the connection");
}

}  // namespace

std::uint32_t load_u32le(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

void store_u32le(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string encode_request(std::string_view request) {
  if (request.size() > kRequestMax) {
    throw WireError(WireErrorKind::InvalidArgument,
                    fmt::format("request too long ({} bytes)", request.size()));
  }
  return fmt::format("{:04x}{}", request.size(), request);
}

void Stream::read_exact(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (n == 0) throw WireError(WireErrorKind::Closed, "connection closed by the peer");
    got += n;
  }
}

std::string Stream::read_exact(std::size_t n) {
  // A length from the peer is only a claim: a peer that announces a large
  // block and then goes silent must not cost that much memory up front.
  constexpr std::size_t kStep = 1024 * 1024;
  std::string s;
  while (s.size() < n) {
    auto at = s.size();
    s.resize(at + std::min(kStep, n - at));
    read_exact(std::span<char>(s.data() + at, s.size() - at));
  }
  return s;
}

std::string Stream::read_to_end(std::size_t max) {
  std::string s;
  char buf[16384];
  while (auto n = read_some(buf)) {
    if (n > max - s.size()) {
      throw WireError(WireErrorKind::Protocol,
                      fmt::format("reply longer than {} bytes", max));
    }
    s.append(buf, n);
  }
  return s;
}

std::uint32_t Stream::read_u32le() {
  char b[4];
  read_exact(b);
  return load_u32le(b);
}

std::string Stream::read_length_prefixed() {
  try {
    return read_length_prefixed_body();
  } catch (const WireError& e) {
    // The status promised an answer: a peer that closes before it is whole
    // broke the exchange, it did not just go away.
    if (e.kind() != WireErrorKind::Closed) throw;
    throw cut_short();
  }
}

std::string Stream::read_length_prefixed_body() {
  auto hex = read_exact(4);
  std::size_t len = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw WireError(WireErrorKind::Protocol, fmt::format("invalid length prefix '{}'", hex));
    len = len * 16 + static_cast<std::size_t>(d);
  }
  return read_exact(len);
}

void Stream::read_status() {
  std::string status(4, '\0');
  std::size_t got = 0;
  while (got < status.size()) {
    auto n = read_some(std::span<char>(status.data() + got, status.size() - got));
    if (n == 0 && got == 0) throw WireError(WireErrorKind::Closed, "connection closed by the peer");
    if (n == 0) throw cut_short();
    got += n;
  }
  if (status == "OKAY") return;
  if (status == "FAIL") throw WireError(WireErrorKind::ServerFail, read_length_prefixed());
  throw WireError(WireErrorKind::Protocol, fmt::format("unexpected reply '{}'", status));
}

}  // namespace vorn::adb::wire
