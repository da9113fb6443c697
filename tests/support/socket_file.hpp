// A Unix socket bound at a name, as a program that serves one leaves it: for
// tests of what vorn does with a socket where it expects a file.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "platform/fs.hpp"

namespace vorn::test {

// Binds a socket at `path` (at most 107 bytes long: see kShortFolderParent);
// the socket's descriptor, -1 when it could not be bound.
inline platform::FileHandle bind_socket(const std::filesystem::path& path) {
  platform::FileHandle bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (bound.get() < 0 || path.string().size() >= sizeof address.sun_path) return {};
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return bound;
}

}  // namespace vorn::test
