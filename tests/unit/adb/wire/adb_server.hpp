// A private host ADB server (Debian's adb) for one test: its own port, HOME
// and TMPDIR in a temporary folder, ended by pid when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "adb/wire/net.hpp"
#include "platform/process.hpp"

namespace vorn::adb::wire::testing {

// A loopback port that nothing listened on a moment ago (never 5555-5585,
// which the server adopts as emulators).
std::uint16_t free_port();

// A temporary folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and TMPDIR of this test process (and so of every child it
// starts) into the folder, so no test touches the user's keys.
void isolate_home(const std::filesystem::path& dir);

// The pid of the process listening on the loopback TCP port, if any.
std::optional<int> listening_pid(std::uint16_t port);

class PrivateAdbServer {
 public:
  // Starts `adb -P PORT nodaemon server` with HOME and TMPDIR set to `home`.
  explicit PrivateAdbServer(const std::filesystem::path& home);
  ~PrivateAdbServer();
  std::uint16_t port() const { return port_; }
  SocketAddressV4 address() const { return SocketAddressV4{{127, 0, 0, 1}, port_}; }

 private:
  std::uint16_t port_;
  platform::Child child_;
};

}  // namespace vorn::adb::wire::testing
