// Helpers of the built-in client's tests on top of the shared test support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "adb/wire/net.hpp"
#include "adb/wire/stream.hpp"
#include "support/scoped_env.hpp"

namespace vorn::adb::wire::testing {

// Points HOME and TMPDIR of this test process (and so of every child it
// starts, `adb start-server` included) into `dir`, and clears the variables
// that would choose another adb server, for the life of the object.
class PrivateHome {
 public:
  explicit PrivateHome(const std::filesystem::path& dir);

 private:
  vorn::test::ScopedEnv env_;
};

// Little-endian words as the wire carries them.
inline std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  store_u32le(s.data(), v);
  return s;
}

inline std::string u32s(std::initializer_list<std::uint32_t> values) {
  std::string s;
  for (auto v : values) s += u32(v);
  return s;
}

inline SocketAddressV4 loopback(int port) {
  return SocketAddressV4{{127, 0, 0, 1}, static_cast<std::uint16_t>(port)};
}

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback
// port; the port is stored in `port`.
int bind_loopback(int type, std::uint16_t& port);

// The pid of the process listening on the loopback TCP port, if any.
std::optional<int> listening_pid(std::uint16_t port);

}  // namespace vorn::adb::wire::testing
