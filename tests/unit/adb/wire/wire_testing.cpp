/*
 * Isolates the environment that a test's adb children run in, and links loopback ports to sockets
 * and processes. bind_loopback lets the kernel choose a port and reads it back, while
 * listening_pid goes the other way, from a port to the process that holds the listening socket,
 * using Linux's /proc.
 */
#include "wire_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorn::adb::wire::testing {

PrivateHome::PrivateHome(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  env_.set("HOME", dir.string());
  env_.set("TMPDIR", dir.string());
  for (auto name : {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_ADB_SERVER_PORT",
                    "ANDROID_SERIAL"}) {
    env_.set(name, std::nullopt);
  }
}

int bind_loopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // sin_port stays 0 here, which asks the kernel for a free port; getsockname then fills in the
  // one it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

std::optional<int> listening_pid(std::uint16_t port) {
  // The socket's inode from /proc/net/tcp, then the process holding it.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, node;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    auto colon = local.find(':');
    // Addresses are listed as hex, so port 8080 appears as 0100007F:1F90 on a little-endian
    // machine, and state 0A is a listening socket.
    if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) inode = node;
  }
  if (inode.empty()) return std::nullopt;
  std::string target = "socket:[" + inode + "]";
  for (auto& proc : std::filesystem::directory_iterator("/proc")) {
    auto name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error code keeps a process that has exited, or whose fd directory is unreadable, from
    // throwing here; its loop is simply empty.
    for (auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(fd.path(), ec2).string() == target) return std::stoi(name);
    }
  }
  return std::nullopt;
}

}  // namespace vorn::adb::wire::testing
